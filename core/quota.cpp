#include "core/quota.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/account_directory.h"
#include "core/account_record.h"
#include "core/alerts.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_mode.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool IsInternalAccount(std::string_view account) {
  return platform::EqualsNoCase(account, kInternalSystemAccount);
}

// Up to max bytes from the start of the file.
std::string ReadHead(platform::ShareFile& file, size_t max) {
  std::string out;
  if (!file.Seek(0)) return out;
  char buf[kDayCounterFileSize];
  while (out.size() < max) {
    ssize_t n = file.Read(buf, std::min(sizeof(buf), max - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool WriteHead(platform::ShareFile& file, std::string_view bytes) {
  return file.Seek(0).has_value() && file.Write(bytes);
}

std::string CreditFilePath(std::string_view account) {
  return KnownAccountDirectory(account, AccountDirCreate::kAll) + kCreditFileName;
}

}  // namespace

int DayNumber(int year, int month, int day) {
  if (month < 1 || month > 12) return 0;
  int n = kDaysBeforeMonth[month - 1] + day;
  if (year % 4 == 0 && month > 2) ++n;
  return n;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && year % 4 == 0) return 29;
  return kDays[month - 1];
}

uint64_t MonthTotal(const DayCounters& counters, int year, int month) {
  if (month < 1 || month > 12) return 0;
  const int first = DayNumber(year, month, 1);
  const int last = DayNumber(year, month, DaysInMonth(year, month));
  uint64_t total = 0;
  for (int k = first; k <= last; ++k) total += counters[k - 1];
  return total;
}

DayCounters ParseDayCounters(std::string_view bytes) {
  DayCounters counters{};
  for (size_t k = 0; k < kDayCounterCount && (k + 1) * 4 <= bytes.size(); ++k) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + k * 4);
    counters[k] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                  static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  }
  return counters;
}

std::string SerializeDayCounters(const DayCounters& counters) {
  std::string out(kDayCounterFileSize, '\0');
  for (size_t k = 0; k < kDayCounterCount; ++k) {
    for (int i = 0; i < 4; ++i) out[k * 4 + i] = static_cast<char>((counters[k] >> (8 * i)) & 0xFF);
  }
  return out;
}

namespace {

// The in-process lock of each counter file that a charge holds or waits
// for; an entry lives while someone uses it.
class ChargeLocks {
 public:
  struct Entry {
    std::mutex mu;
    int users = 0;
  };
  Entry* Acquire(const std::string& path) {
    Entry* e;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::unique_ptr<Entry>& slot = entries_[path];
      if (!slot) slot = std::make_unique<Entry>();
      e = slot.get();
      ++e->users;
    }
    e->mu.lock();
    return e;
  }
  void Release(const std::string& path, Entry* e) {
    e->mu.unlock();
    std::lock_guard<std::mutex> lock(mu_);
    if (--e->users == 0) entries_.erase(path);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

ChargeLocks& TheChargeLocks() {
  static ChargeLocks* locks = new ChargeLocks;  // outlives every thread
  return *locks;
}

// The byte whose open-file-description write lock a charge holds between
// processes: far beyond any data, and below the markers of the share rules.
constexpr off_t kChargeLockByte = (off_t{1} << 62) - 1;

// What a charge holds: the file's lock in this process, then its lock
// between processes (on a descriptor of its own).
class ChargeHold {
 public:
  ChargeHold(std::string path, ChargeLocks::Entry* entry) : path_(std::move(path)), entry_(entry) {}
  ~ChargeHold() {
    if (fd_ >= 0) ::close(fd_);  // lets the lock between processes go
    TheChargeLocks().Release(path_, entry_);
  }
  ChargeHold(const ChargeHold&) = delete;
  ChargeHold& operator=(const ChargeHold&) = delete;

  // Waits for the lock between processes. False when the file cannot be
  // opened (missing, for a file that is not to be created).
  bool LockBetweenProcesses(bool create) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0),
                 platform::kPrivateFileMode);
    if (fd_ < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kChargeLockByte;
    fl.l_len = 1;
    while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) return true;  // no lock to be had: the claim still excludes
    }
    return true;
  }

 private:
  std::string path_;
  ChargeLocks::Entry* entry_;
  int fd_ = -1;
};

}  // namespace

std::optional<CounterFile> OpenCounterFile(const std::string& path, bool check_only,
                                           platform::FileDisposition disposition,
                                           int64_t deadline_ms) {
  if (check_only) {
    std::optional<platform::ShareFile> file = CreateFileRetry(
        path, platform::FileAccess::kRead, platform::kShareReadWrite, disposition, deadline_ms);
    if (!file) return std::nullopt;
    return CounterFile(std::move(*file), nullptr);
  }
  auto hold = std::make_shared<ChargeHold>(path, TheChargeLocks().Acquire(path));
  const bool create = disposition == platform::FileDisposition::kOpenAlways ||
                      disposition == platform::FileDisposition::kCreateAlways;
  if (!hold->LockBetweenProcesses(create) && errno == ENOENT) return std::nullopt;
  std::optional<platform::ShareFile> file = CreateFileRetry(
      path, platform::FileAccess::kReadWrite, platform::kShareRead, disposition, deadline_ms);
  if (!file) return std::nullopt;
  return CounterFile(std::move(*file), std::move(hold));
}

DayCounters ReadDayCounters(platform::ShareFile& file) {
  return ParseDayCounters(ReadHead(file, kDayCounterFileSize));
}

bool WriteDayCounters(platform::ShareFile& file, const DayCounters& counters) {
  return WriteHead(file, SerializeDayCounters(counters));
}

int32_t ReadCreditBalance(platform::ShareFile& file) {
  const std::string head = ReadHead(file, 4);
  if (head.size() < 4) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 |
                              static_cast<uint32_t>(b[3]) << 24);
}

bool WriteCreditBalance(platform::ShareFile& file, int32_t balance) {
  const uint32_t v = static_cast<uint32_t>(balance);
  const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                         static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  return WriteHead(file, std::string_view(bytes, 4));
}

int32_t ChargeCreditFile(platform::ShareFile& file, int32_t n, bool check_only) {
  const int64_t left = static_cast<int64_t>(ReadCreditBalance(file)) - n;
  const int32_t result = static_cast<int32_t>(std::clamp<int64_t>(
      left, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  if (!check_only) WriteCreditBalance(file, result);
  return result;
}

namespace {

// The defaults; true when the account's own limits may take their place.
bool DefaultMessageLimits(uint32_t& daily, uint32_t& monthly) {
  const GatewaySettings& s = Gateway().settings;
  daily = s.default_msg_limit_per_day;
  monthly = s.default_msg_limit_per_month;
  return daily != kUnlimited && monthly != kUnlimited;
}

void ApplyRecordMessageLimits(const SmsAccountRecord& record, uint32_t& daily, uint32_t& monthly) {
  if (uint32_t v = platform::MessagesPerDay(record)) daily = v;
  if (uint32_t v = platform::MessagesPerMonth(record)) monthly = v;
}

}  // namespace

void GetMessageLimits(std::string_view account, uint32_t& daily, uint32_t& monthly) {
  if (DefaultMessageLimits(daily, monthly)) ApplyAccountMessageLimits(account, daily, monthly);
}

void GetMessageLimits(const SmsAccountRecord* record, uint32_t& daily, uint32_t& monthly) {
  if (DefaultMessageLimits(daily, monthly) && record) {
    ApplyRecordMessageLimits(*record, daily, monthly);
  }
}

void ApplyAccountMessageLimits(std::string_view account, uint32_t& daily, uint32_t& monthly) {
  SmsAccountRecord record;
  if (FindAccountRecord(account, record)) ApplyRecordMessageLimits(record, daily, monthly);
}

namespace {

struct QuotaDay {
  int year;
  int month;
  int d;  // day number
};

QuotaDay Today() {
  const platform::LocalTime now = platform::LocalNow();
  return {now.year, now.month, DayNumber(now.year, now.month, now.day)};
}

// The account's quota file of the year, opened for a check or for a charge
// (created when missing).
std::optional<CounterFile> OpenQuotaFile(std::string_view account, int year, bool check_only) {
  return WithAccountDirectory(account, AccountDirCreate::kAll, [&](const std::string& dir) {
    return OpenCounterFile(dir + StringPrintf("%d.QTA", year), check_only,
                           platform::FileDisposition::kOpenAlways, kQuotaOpenDeadlineMs);
  });
}

// Whether n more messages keep the counts within the limits; else message
// holds the reason.
bool WithinLimits(std::string_view account, const DayCounters& counters, const QuotaDay& today,
                  uint32_t daily, uint32_t monthly, uint32_t n, std::string& message) {
  const uint64_t today_count = counters[today.d - 1];
  const uint64_t month_count = MonthTotal(counters, today.year, today.month);
  const std::string name(account);
  if (daily != kUnlimited && today_count + n > daily) {
    message = StringPrintf(
        "Account %s:  message quota exceeded.  Account can send no more than %d messages per day.",
        name.c_str(), static_cast<int>(daily));
    return false;
  }
  if (monthly != kUnlimited && month_count + n > monthly) {
    message = StringPrintf(
        "Account %s:  message quota exceeded.  Account can send no more than %d messages per "
        "month.",
        name.c_str(), static_cast<int>(monthly));
    return false;
  }
  return true;
}

// Charges of one account's quota file of one year that need no check (the
// account has no limit), written together: a charge that comes while
// another is being written waits for the next write, which counts all the
// charges waiting then under one claim of the file. Each returns once its
// count is in the file, as a charge of its own would.
class UnlimitedQuotaCharges {
 public:
  void Charge(std::string_view account, const QuotaDay& today, uint32_t n) {
    std::string key = platform::ProgramPath("USERS");
    key += '\n';
    key += std::to_string(today.year);
    key += '\n';
    key.append(account);
    std::unique_lock<std::mutex> lock(mu_);
    std::unique_ptr<Group>& slot = groups_[key];
    if (!slot) slot = std::make_unique<Group>();
    Group& g = *slot;
    ++g.users;
    g.pending[today.d] += n;
    const uint64_t mine = ++g.queued;
    while (g.written < mine) {
      if (g.writing) {
        g.cv.wait(lock);
        continue;
      }
      g.writing = true;
      std::map<int, uint64_t> counts;
      counts.swap(g.pending);
      const uint64_t upto = g.queued;
      lock.unlock();
      Write(account, today.year, counts);
      lock.lock();
      g.writing = false;
      g.written = upto;
      g.cv.notify_all();
    }
    if (--g.users == 0) groups_.erase(key);
  }

 private:
  struct Group {
    std::condition_variable cv;
    std::map<int, uint64_t> pending;  // day number, messages
    uint64_t queued = 0;              // charges so far
    uint64_t written = 0;             // charges in the file so far
    bool writing = false;
    int users = 0;
  };

  // A file that cannot be opened counts nothing.
  static void Write(std::string_view account, int year, const std::map<int, uint64_t>& counts) {
    std::optional<CounterFile> file = OpenQuotaFile(account, year, false);
    if (!file) return;
    char bytes[kDayCounterFileSize];
    ssize_t got;
    do {
      got = ::pread(file->fd(), bytes, sizeof bytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // Counts it cannot read are not written over: this charge counts nothing.
      file->Close();
      return;
    }
    if (got == static_cast<ssize_t>(kDayCounterFileSize)) {
      // A whole file: only the counters of the days charged change.
      for (const auto& [d, n] : counts) {
        if (d < 1 || d > static_cast<int>(kDayCounterCount)) continue;
        const size_t at = static_cast<size_t>(d - 1) * 4;
        unsigned char counter[4];
        std::memcpy(counter, bytes + at, sizeof counter);
        platform::WriteLe32(counter, platform::ReadLe32(counter) + static_cast<uint32_t>(n));
        if (::pwrite(file->fd(), counter, sizeof counter, static_cast<off_t>(at)) !=
            static_cast<ssize_t>(sizeof counter)) {
          break;
        }
      }
      file->Close();
      return;
    }
    // A shorter file is written whole, at its full length.
    DayCounters counters = ParseDayCounters(std::string_view(bytes, static_cast<size_t>(got)));
    for (const auto& [d, n] : counts) {
      if (d >= 1 && d <= static_cast<int>(kDayCounterCount)) {
        counters[static_cast<size_t>(d - 1)] += static_cast<uint32_t>(n);
      }
    }
    WriteDayCounters(*file, counters);
    file->Close();
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Group>> groups_;
};

UnlimitedQuotaCharges& TheUnlimitedQuotaCharges() {
  static UnlimitedQuotaCharges* charges = new UnlimitedQuotaCharges;  // outlives every thread
  return *charges;
}

// Charges without limits: written at once (with those of other threads
// that come meanwhile), so that a message is charged right after its name
// is made.
void ChargeUnlimited(std::string_view account, const QuotaDay& today, uint32_t n) {
  TheUnlimitedQuotaCharges().Charge(account, today, n);
}

// CheckMessageQuota with the account's limits known. With keep, an allowed
// check leaves its file open (claimed for the charge) in *keep.
bool QuotaWithLimits(std::string_view account, std::string& message, uint32_t n, bool check_only,
                     uint32_t daily, uint32_t monthly, std::optional<CounterFile>* keep = nullptr,
                     DayCounters* kept_counters = nullptr, int* kept_year = nullptr) {
  // Without a limit the counts cannot refuse: a check need not read them,
  // and a charge only adds.
  if (daily == kUnlimited && monthly == kUnlimited) {
    if (!check_only) ChargeUnlimited(account, Today(), n);
    return true;
  }
  const QuotaDay today = Today();
  std::optional<CounterFile> file = OpenQuotaFile(account, today.year, check_only && !keep);
  if (!file) return true;
  DayCounters counters = ReadDayCounters(*file);
  const bool allowed = WithinLimits(account, counters, today, daily, monthly, n, message);
  if (allowed && keep) {
    *keep = std::move(file);
    *kept_counters = counters;
    *kept_year = today.year;
    return true;
  }
  if (allowed && !check_only) {
    counters[today.d - 1] += n;
    WriteDayCounters(*file, counters);
  }
  file->Close();
  if (!allowed) ReportQuotaErrorOncePerDay(account, message);
  return allowed;
}

// The account's credit file.
std::optional<CounterFile> OpenCreditFile(std::string_view account, bool check_only) {
  return OpenCounterFile(CreditFilePath(account), check_only,
                         platform::FileDisposition::kOpenExisting, kCreditOpenDeadlineMs);
}

void ReportCreditRefusal(std::string_view account, std::string* message) {
  if (!message) return;
  *message = StringPrintf("Account %s:  credit limit exceeded.", std::string(account).c_str());
  ReportQuotaErrorOncePerDay(account, *message);
}

}  // namespace

bool CheckMessageQuota(std::string_view account, std::string& message, uint32_t n,
                       bool check_only) {
  if (IsInternalAccount(account)) return true;
  uint32_t daily = kUnlimited;
  uint32_t monthly = kUnlimited;
  GetMessageLimits(account, daily, monthly);
  return QuotaWithLimits(account, message, n, check_only, daily, monthly);
}

bool CreditFileExists(std::string_view account) {
  return WithAccountDirectory(account, AccountDirCreate::kAll, [](const std::string& dir) {
    struct stat st {};
    return ::stat((dir + kCreditFileName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}

int32_t CheckCredit(std::string_view account, std::string* message, int32_t n, bool check_only) {
  if (IsInternalAccount(account)) return kCreditInternalAccount;
  if (!CreditFileExists(account)) return kCreditNoLimit;
  std::optional<CounterFile> file = OpenCreditFile(account, check_only);
  if (!file) return kCreditNoLimit;
  const int32_t result = ChargeCreditFile(*file, n, check_only);
  file->Close();
  if (result < 0) ReportCreditRefusal(account, message);
  return result;
}

SubmissionCharge::SubmissionCharge(std::string_view account, uint32_t n, bool hold)
    : account_(account), n_(n), hold_(hold), internal_(IsInternalAccount(account)) {}

SubmissionCharge::~SubmissionCharge() = default;

void SubmissionCharge::KnowLimits() {
  if (limits_known_) return;
  if (record_given_) {
    GetMessageLimits(record_, daily_, monthly_);
  } else {
    GetMessageLimits(account_, daily_, monthly_);
  }
  limits_known_ = true;
}

bool SubmissionCharge::CheckQuota(std::string& message) {
  if (internal_) return true;
  limits_known_ = false;  // each check takes the limits in force now
  KnowLimits();
  return QuotaWithLimits(account_, message, n_, true, daily_, monthly_,
                         hold_ ? &quota_file_ : nullptr, &counters_, &quota_year_);
}

int32_t SubmissionCharge::CheckCredit(std::string* message) {
  if (internal_) return kCreditInternalAccount;
  credit_ = Credit::kNoFile;
  if (!CreditFileExists(account_)) return kCreditNoLimit;
  std::optional<CounterFile> file = OpenCreditFile(account_, !hold_);
  // Not opened: the charge tries again, as one on its own would.
  credit_ = Credit::kUnchecked;
  if (!file) return kCreditNoLimit;
  const int32_t result = ChargeCreditFile(*file, static_cast<int32_t>(n_), true);
  if (hold_) {
    credit_file_ = std::move(file);
    credit_ = Credit::kHeld;
    credit_left_ = result;
  } else {
    file->Close();
  }
  if (result < 0) ReportCreditRefusal(account_, message);
  return result;
}

bool SubmissionCharge::CountsOnly() const {
  return internal_ || (limits_known_ && daily_ == kUnlimited && monthly_ == kUnlimited &&
                       credit_ == Credit::kNoFile);
}

void SubmissionCharge::Charge(std::string& message) {
  if (internal_ || charged_) return;
  charged_ = true;
  const int32_t n = static_cast<int32_t>(n_);
  if (credit_ == Credit::kHeld) {
    WriteCreditBalance(*credit_file_, credit_left_);
    credit_file_->Close();
    credit_file_.reset();
  } else if (credit_ == Credit::kUnchecked) {
    gw::CheckCredit(account_, &message, n, false);
  }

  KnowLimits();
  const QuotaDay today = Today();
  if (quota_file_ && quota_year_ == today.year) {
    // Counted within the claim of the check: nothing came between.
    if (WithinLimits(account_, counters_, today, daily_, monthly_, n_, message)) {
      counters_[today.d - 1] += n_;
      WriteDayCounters(*quota_file_, counters_);
      quota_file_->Close();
    } else {
      quota_file_->Close();
      ReportQuotaErrorOncePerDay(account_, message);
    }
  } else {
    if (quota_file_) quota_file_->Close();
    QuotaWithLimits(account_, message, n_, false, daily_, monthly_);
  }
  quota_file_.reset();
}

void QuotaChargeRun::Charge(std::string_view account, uint32_t n) {
  if (IsInternalAccount(account) || n == 0) return;
  const QuotaDay today = Today();
  auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) {
    return h.year == today.year && platform::EqualsNoCase(h.account, account);
  });
  if (it == held_.end()) {
    Held h;
    h.account = std::string(account);
    h.year = today.year;
    h.file = OpenQuotaFile(account, today.year, false);
    if (h.file) {
      h.counters = ReadDayCounters(*h.file);
      h.whole = h.file->Size() == std::optional<uint64_t>(kDayCounterFileSize);
    }
    held_.push_back(std::move(h));
    it = held_.end() - 1;
  }
  if (!it->file) return;
  uint32_t& counter = it->counters[static_cast<size_t>(today.d - 1)];
  counter += n;
  if (!it->whole) {
    // A shorter file is written whole once, at its full length.
    it->whole = WriteDayCounters(*it->file, it->counters);
    return;
  }
  unsigned char bytes[4];
  platform::WriteLe32(bytes, counter);
  const off_t at = static_cast<off_t>(today.d - 1) * 4;
  if (::pwrite(it->file->fd(), bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes)) {
    counter -= n;
  }
}

void QuotaChargeRun::Release() {
  for (Held& h : held_) {
    if (h.file) h.file->Close();
  }
  held_.clear();
}

void GiveBackCharge(std::string_view account, uint32_t n) {
  if (IsInternalAccount(account) || n == 0) return;
  if (CreditFileExists(account)) gw::CheckCredit(account, nullptr, -static_cast<int32_t>(n), false);
  const QuotaDay today = Today();
  std::optional<CounterFile> file = OpenQuotaFile(account, today.year, false);
  if (!file) return;
  DayCounters counters = ReadDayCounters(*file);
  uint32_t& counter = counters[static_cast<size_t>(today.d - 1)];
  counter -= std::min(counter, n);
  WriteDayCounters(*file, counters);
}

void EnableCreditLimit(std::string_view account) {
  // The account's directory is made again when it went away (the account
  // deleted and added anew): the file must be there once this returns.
  WithAccountDirectory(account, AccountDirCreate::kAll, [](const std::string& dir) {
    return platform::ShareFile::Open(dir + kCreditFileName, platform::FileAccess::kReadWrite,
                                     platform::kShareRead, platform::FileDisposition::kCreateNew)
               .has_value() ||
           errno == EEXIST;
  });
}

void DisableCreditLimit(std::string_view account) {
  const std::string path = CreditFilePath(account);
  // A charge in progress holds the file for a moment; wait for it as a
  // charge would.
  const int64_t start = platform::MonotonicMs();
  while (!platform::DeleteFileShared(path) && errno == EBUSY &&
         platform::MonotonicMs() - start < kCreditOpenDeadlineMs) {
    if (!platform::SleepFor(std::chrono::milliseconds(kCreateFileRetryStepMs), &Gateway().stop)) {
      break;
    }
  }
}

namespace {

std::string ConnectionCounterPath(std::string_view link, int year) {
  std::string name(link);
  for (char& c : name) {
    if (c == ':' || c == '/' || c == '\\') c = '-';
  }
  return ProgramDirectory() + StringPrintf("%s-%d.CTR", SafeFileName(name, '-').c_str(), year);
}

// Link day counts not yet in their files: link, then year and day number.
struct PendingDayCounts {
  std::mutex mu;
  std::map<std::string, std::map<std::pair<int, int>, uint64_t>> counts;
  std::chrono::steady_clock::time_point last_flush{};
};

PendingDayCounts& Pending() {
  static PendingDayCounts* p = new PendingDayCounts;  // outlives every thread
  return *p;
}

}  // namespace

std::string GetConnectionCounterPath(std::string_view link) {
  return ConnectionCounterPath(link, platform::LocalNow().year);
}

void AddConnectionDayCount(std::string_view link, uint32_t count) {
  const platform::LocalTime today = platform::LocalNow();
  PendingDayCounts& p = Pending();
  bool due;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.counts[std::string(link)][{today.year, DayNumber(today.year, today.month, today.day)}] +=
        count;
    due = std::chrono::steady_clock::now() - p.last_flush >= kDayCountFlushInterval;
  }
  if (due) FlushConnectionDayCounts();
}

void FlushConnectionDayCounts() {
  PendingDayCounts& p = Pending();
  std::map<std::string, std::map<std::pair<int, int>, uint64_t>> counts;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.last_flush = std::chrono::steady_clock::now();
    counts.swap(p.counts);
  }
  for (const auto& [link, days] : counts) {
    for (auto it = days.begin(); it != days.end();) {
      const int year = it->first.first;
      std::optional<CounterFile> file =
          OpenCounterFile(ConnectionCounterPath(link, year), false,
                          platform::FileDisposition::kOpenAlways, kQuotaOpenDeadlineMs);
      DayCounters counters{};
      if (file) counters = ReadDayCounters(*file);
      for (; it != days.end() && it->first.first == year; ++it) {
        const int day = it->first.second;
        if (day >= 1 && day <= static_cast<int>(kDayCounterCount)) {
          counters[static_cast<size_t>(day - 1)] += static_cast<uint32_t>(it->second);
        }
      }
      // A file that cannot be opened counts nothing.
      if (file) WriteDayCounters(*file, counters);
    }
  }
}

}  // namespace gw
