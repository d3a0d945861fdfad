#include "core/traffic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/account_directory.h"
#include "core/gateway_state.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_mode.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"

namespace gw {
namespace {

constexpr const char* kInternalAccount = "internalsys";

std::atomic<std::FILE*> g_console{stdout};

// Lines echoed to the console, written out by a thread of their own, as many
// at a time as have gathered. A thread that logs traffic only adds its line:
// it neither waits for the console nor for the other threads that log (the
// links and the sessions all did, on the console's lock, around a write each).
class ConsoleEcho {
 public:
  static ConsoleEcho& Echo() {
    static ConsoleEcho* echo = new ConsoleEcho;  // its writer runs until the process ends
    return *echo;
  }

  // Adds a line (its own line end included) for console.
  void Add(std::FILE* console, std::string_view line) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!StartLocked()) {
      // No thread to be had (the system's thread limit, no memory for its
      // stack): the writer echoes its line itself, as it did before the
      // echo had a thread, and a later line tries the thread again. Nothing
      // gathers for a writer that is not there.
      std::fwrite(line.data(), 1, line.size(), console);
      std::fflush(console);
      ++added_;
      ++written_;
      return;
    }
    // A console that cannot keep up holds its writers back, as the console
    // itself would, rather than gather without end.
    room_.wait(lock, [&] { return pending_.size() < kMaxPending; });
    if (console != console_) {
      // Each console gets the lines that were added for it.
      room_.wait(lock, [&] { return pending_.empty() && !writing_; });
      console_ = console;
    }
    const bool was_empty = pending_.empty();
    pending_.append(line);
    ++added_;
    // The writer is woken once for what gathers, not for each line.
    if (was_empty) work_.notify_one();
  }

  // Waits (at most timeout) until every line added so far is written.
  void Flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t target = added_;
    written_cv_.wait_for(lock, timeout, [&] { return written_ >= target; });
  }

 private:
  static constexpr size_t kMaxPending = 1 << 20;
  static constexpr std::chrono::milliseconds kGatherTime{5};

  // Whether the writer runs (started now or before).
  bool StartLocked() {
    if (started_) return true;
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
    // What is still to be written when the program ends goes out first.
    std::atexit([] { Echo().Flush(std::chrono::seconds(2)); });
    return true;
  }

  void Run() {
    std::string batch;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !pending_.empty(); });
      // Lines that come meanwhile go with this write.
      lock.unlock();
      std::this_thread::sleep_for(kGatherTime);
      lock.lock();
      batch.swap(pending_);
      const uint64_t through = added_;
      std::FILE* console = console_;
      writing_ = true;
      room_.notify_all();
      lock.unlock();
      std::fwrite(batch.data(), 1, batch.size(), console);
      std::fflush(console);
      batch.clear();
      lock.lock();
      writing_ = false;
      written_ = through;
      written_cv_.notify_all();
      room_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, room_, written_cv_;
  std::string pending_;
  std::FILE* console_ = nullptr;
  bool writing_ = false;
  uint64_t added_ = 0, written_ = 0;
  bool started_ = false;
};

std::string Cut(std::string text, size_t max) {
  if (text.size() > max) text.resize(max);
  return text;
}

// A number in decimal, at least width digits (zeros in front).
void AppendNumber(std::string& out, unsigned value, int width) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < static_cast<int>(sizeof digits));
  while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
  while (n > 0) out.push_back(digits[--n]);
}

// "YYYY-MM-DD hh:mm:ss" (the year as it is, the others in two digits).
std::string TimePrefix(const platform::LocalTime& t) {
  std::string out;
  out.reserve(80);
  AppendNumber(out, static_cast<unsigned>(t.year), 1);
  out.push_back('-');
  AppendNumber(out, static_cast<unsigned>(t.month), 2);
  out.push_back('-');
  AppendNumber(out, static_cast<unsigned>(t.day), 2);
  out.push_back(' ');
  AppendNumber(out, static_cast<unsigned>(t.hour), 2);
  out.push_back(':');
  AppendNumber(out, static_cast<unsigned>(t.minute), 2);
  out.push_back(':');
  AppendNumber(out, static_cast<unsigned>(t.second), 2);
  return out;
}

// The time prefix followed by ",field" for each field, line breaks escaped.
std::string Fields(const platform::LocalTime& t, std::initializer_list<std::string_view> fields) {
  std::string out = TimePrefix(t);
  for (std::string_view f : fields) {
    out.push_back(',');
    AppendEscapedLineBreaks(out, f);
  }
  return out;
}

// The message details that ExcludeSmsDetailsFromLog leaves out; the text in
// double quotes when quote_text is set.
void AppendMessageDetails(std::vector<std::string>& items, const MessageDetails& d,
                          bool quote_text) {
  if (d.binary) items.push_back("Binary=1");
  if ((d.pid & 0xFF) != 0) items.push_back(StringPrintf("PID=%X", d.pid & 0xFF));
  if ((d.dcs & 0xFF) != 0) items.push_back(StringPrintf("DCS=%X", d.dcs & 0xFF));
  if (!d.udh.empty()) items.push_back("UDH=" + EscapeLineBreaks(d.udh));
  if (d.data.empty()) return;
  if (d.binary) {
    items.push_back("Data=" + EscapeLineBreaks(d.data));
  } else if (quote_text) {
    items.push_back("Text=\"" + EscapeLineBreaks(d.data) + "\"");
  } else {
    items.push_back("Text=" + EscapeLineBreaks(d.data));
  }
}

std::string Join(const std::vector<std::string>& items, size_t item_max) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(';');
    out += Cut(items[i], item_max);
  }
  return out;
}

// Makes every write of the file go to its end, with no seek per line, even
// when another process wrote to it meanwhile. False when that cannot be set.
bool AppendOnly(platform::ShareFile& file) {
  const int flags = ::fcntl(file.fd(), F_GETFL);
  return flags >= 0 && ::fcntl(file.fd(), F_SETFL, flags | O_APPEND) == 0;
}

long DateOf(const platform::LocalTime& t) {
  return (t.year * 100L + t.month) * 100 + t.day;
}

std::string GatewayLogDirectory() {
  return Gateway().settings.log_directory;
}

DailyTrafficLog& SmsOutLog() {
  static DailyTrafficLog log("SMSOUT", GatewayLogDirectory,
                             [] { return Gateway().settings.flush_out_log; });
  return log;
}
DailyTrafficLog& SmsInLog() {
  static DailyTrafficLog log("SMSIN", GatewayLogDirectory);
  return log;
}
DailyTrafficLog& SmsWebLog() {
  static DailyTrafficLog log("SMSWEB", GatewayLogDirectory);
  return log;
}

// The per-account log: one open file, for whichever account wrote last.
struct UserLog {
  std::mutex mu;
  std::optional<platform::ShareFile> file;
  std::string path;
};

UserLog& TheUserLog() {
  static UserLog log;
  return log;
}

}  // namespace

DailyTrafficLog::DailyTrafficLog(std::string prefix, std::function<std::string()> directory,
                                 std::function<bool()> flush)
    : prefix_(std::move(prefix)), directory_(std::move(directory)), flush_(std::move(flush)) {}

DailyTrafficLog::~DailyTrafficLog() = default;

bool DailyTrafficLog::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  return OpenLocked(platform::LocalNow());
}

bool DailyTrafficLog::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return file_.has_value();
}

void DailyTrafficLog::Append(std::string_view line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const platform::LocalTime now = platform::LocalNow();
    if (DateOf(now) != date_) {
      file_.reset();
      OpenLocked(now);
    }
    if (file_) {
      file_->Append(line);  // whole or not at all; the file is open for appending
      if (flush_ && flush_()) ::fdatasync(file_->fd());
    }
  }
  if (!echo_.load()) return;
  if (std::FILE* console = g_console.load()) {
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string out(text);
    out.push_back('\n');
    ConsoleEcho::Echo().Add(console, out);
  }
}

void DailyTrafficLog::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  file_.reset();
  date_ = -1;
}

bool DailyTrafficLog::OpenLocked(const platform::LocalTime& t) {
  if (file_) return true;
  date_ = DateOf(t);
  std::string dir = directory_ ? directory_() : std::string();
  if (dir.empty()) dir = ProgramDirectory();
  const std::string path = platform::JoinPath(
      dir, StringPrintf("%s-%04u%02u%02u.LOG", prefix_.c_str(), static_cast<unsigned>(t.year),
                        static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)));
  file_ = platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareRead,
                                    platform::FileDisposition::kOpenAlways);
  if (!file_) return false;
  // The day's log may come from an earlier version that made it readable
  // to all.
  platform::MakeFilePrivate(file_->fd());
  if (!AppendOnly(*file_)) file_->Seek(0, SEEK_END);
  return true;
}

std::string FormatSmsOutLine(const platform::LocalTime& t, std::string_view field1,
                             std::string_view field2, std::string_view field3,
                             std::string_view field4, const MessageDetails& details,
                             bool exclude_details) {
  std::string line = Cut(Fields(t, {field1, field2, field3, field4}), kTrafficFieldsMax);
  std::vector<std::string> items;
  if (!details.submit_user.empty()) {
    items.push_back("SubmitUser=" + EscapeLineBreaks(details.submit_user));
  }
  if (!details.sender.empty()) items.push_back("Sender=" + EscapeLineBreaks(details.sender));
  if (!details.smsc_msg_id.empty()) {
    items.push_back("SMSCMsgId=" + EscapeLineBreaks(details.smsc_msg_id));
  }
  if (!exclude_details) AppendMessageDetails(items, details, true);
  if (!items.empty()) line += "," + Join(items, kTrafficFieldsMax);
  return Cut(std::move(line), kSmsOutLineMax) + "\r\n";
}

std::string FormatSmsInLine(const platform::LocalTime& t, std::string_view sender,
                            std::string_view kind, std::string_view message,
                            std::string_view recipient, std::string_view receipt_msg_id) {
  std::string line = Cut(Fields(t, {sender, kind, message, recipient}), kTrafficFieldsMax);
  if (!receipt_msg_id.empty()) line += ",SMSCReceiptMsgId=" + EscapeLineBreaks(receipt_msg_id);
  return Cut(std::move(line), kSmsInLineMax) + "\r\n";
}

std::string FormatSmsWebLine(const platform::LocalTime& t, std::string_view client,
                             std::string_view account, std::string_view subject,
                             std::string_view request_type) {
  return Cut(Fields(t, {client, account, subject, request_type}), kTrafficFieldsMax) + "\r\n";
}

std::string FormatUserSmsLine(const platform::LocalTime& t, std::string_view account,
                              std::string_view action, std::string_view party,
                              std::string_view submitter, std::string_view reference,
                              std::string_view kind, const MessageDetails& details,
                              bool exclude_details) {
  if (account.empty() || platform::EqualsNoCase(account, kInternalAccount)) return {};
  std::string line = Fields(t, {account, action, party, submitter, reference, kind});
  std::vector<std::string> items;
  if (!details.sender.empty()) items.push_back("Sender=" + EscapeLineBreaks(details.sender));
  if (!exclude_details) AppendMessageDetails(items, details, false);
  if (!items.empty()) line += "," + Cut(Join(items, kUserLogDetailsMax), kUserLogDetailsMax);
  return Cut(std::move(line), kUserLogLineMax - 2) + "\r\n";
}

void WriteSmsOutLog(std::string_view field1, std::string_view field2, std::string_view field3,
                    std::string_view field4, const MessageDetails& details) {
  AppendSmsOutLog(FormatSmsOutLine(platform::LocalNow(), field1, field2, field3, field4, details,
                                   Gateway().settings.exclude_sms_details_from_log));
}

void WriteSmsInLog(std::string_view sender, std::string_view kind, std::string_view message,
                   std::string_view recipient, std::string_view receipt_msg_id) {
  AppendSmsInLog(
      FormatSmsInLine(platform::LocalNow(), sender, kind, message, recipient, receipt_msg_id));
}

void WriteSmsWebLog(std::string_view client, std::string_view account, std::string_view subject,
                    std::string_view request_type) {
  AppendSmsWebLog(FormatSmsWebLine(platform::LocalNow(), client, account, subject, request_type));
}

void WriteUserSmsLog(std::string_view account, std::string_view action, std::string_view party,
                     std::string_view submitter, std::string_view reference, std::string_view kind,
                     const MessageDetails& details) {
  const platform::LocalTime now = platform::LocalNow();
  const std::string line =
      FormatUserSmsLine(now, account, action, party, submitter, reference, kind, details,
                        Gateway().settings.exclude_sms_details_from_log);
  if (line.empty()) return;
  const std::string name = StringPrintf("SMS-%04d%02d%02d.LOG", now.year, now.month, now.day);
  UserLog& log = TheUserLog();
  std::lock_guard<std::mutex> lock(log.mu);
  const std::string path = KnownAccountDirectory(account, AccountDirCreate::kAccount) + name;
  // A log whose name is gone (its directory removed) is made again.
  struct stat st {};
  if (!log.file || !platform::EqualsNoCase(log.path, path) ||
      (::fstat(log.file->fd(), &st) == 0 && st.st_nlink == 0)) {
    log.file.reset();
    log.path.clear();
    WithAccountDirectory(account, AccountDirCreate::kAccount, [&](const std::string& dir) {
      log.file = OpenUserSmsLogFile(dir + name);
      if (log.file) log.path = dir + name;
      return log.file.has_value();
    });
  }
  if (log.file) log.file->Append(line);
}

std::optional<platform::ShareFile> OpenUserSmsLogFile(const std::string& path) {
  std::optional<platform::ShareFile> file =
      CreateFileRetry(path, platform::FileAccess::kReadWrite, platform::kShareReadWrite,
                      platform::FileDisposition::kOpenAlways, kUserLogOpenDeadlineMs);
  if (file) platform::MakeFilePrivate(file->fd());
  if (file && !AppendOnly(*file)) file.reset();
  return file;
}

bool OpenSmsOutLog() {
  return SmsOutLog().Open();
}
bool OpenSmsInLog() {
  return SmsInLog().Open();
}
bool OpenSmsWebLog() {
  return SmsWebLog().Open();
}
void AppendSmsOutLog(std::string_view line) {
  SmsOutLog().Append(line);
}
void AppendSmsInLog(std::string_view line) {
  SmsInLog().Append(line);
}
void AppendSmsWebLog(std::string_view line) {
  SmsWebLog().Append(line);
}
void CloseSmsOutLog() {
  SmsOutLog().Close();
}
void CloseSmsInLog() {
  SmsInLog().Close();
}
void CloseSmsWebLog() {
  SmsWebLog().Close();
}

void CloseUserSmsLog() {
  UserLog& log = TheUserLog();
  std::lock_guard<std::mutex> lock(log.mu);
  log.file.reset();
  log.path.clear();
}

void CloseTrafficLogs() {
  CloseSmsOutLog();
  CloseSmsInLog();
  CloseSmsWebLog();
  CloseUserSmsLog();
}

void SetTrafficLogConsole(std::FILE* console) {
  FlushTrafficLogConsole();
  g_console.store(console);
}

void FlushTrafficLogConsole() {
  ConsoleEcho::Echo().Flush(std::chrono::seconds(10));
}

}  // namespace gw
