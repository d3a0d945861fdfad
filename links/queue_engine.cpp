#include "links/queue_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/address_lists.h"
#include "core/alerts.h"
#include "core/crash_point.h"
#include "core/debug_log.h"
#include "core/error_receipt.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/quota.h"
#include "core/retry.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/traffic_log.h"
#include "core/unusable_setting.h"
#include "links/eligibility.h"
#include "links/local_delivery.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

constexpr const char* kThreadName = "ThreadProcessModem";
constexpr std::string_view kQueueFilePattern = "*.REQ";
constexpr auto kOneSecond = std::chrono::milliseconds(1000);

bool Stopping() {
  return Gateway().stop.load();
}

long UserQueueThreshold() {
  const long t = Gateway().settings.user_queue_threshold;
  return t > 0 ? t : kDefaultUserQueueThreshold;
}

// Whether the directory has not changed for kEmptyDirectoryGrace. File times
// are the kernel's, so they are compared with the system's own clock.
bool DirectoryIsSettled(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::now() - changed >= kEmptyDirectoryGrace;
}

bool AnyQueueFileIn(const std::string& directory) {
  for (const platform::DirEntry& e : platform::ListDirectoryNames(directory, kQueueFilePattern)) {
    if (!e.is_directory) return true;
  }
  return false;
}

// Route names that files in the queue are pinned to by SMSCRoute, as the
// links that had to leave those files found them: an SDK link scans when
// one names it.
struct PinNotes {
  std::mutex mu;
  std::set<std::string> routes;  // lower case
};

PinNotes& Pins() {
  static PinNotes* notes = new PinNotes;  // outlives every thread
  return *notes;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr size_t kMaxPinNotes = 1000;

void NotePinnedRoute(std::string_view route) {
  PinNotes& p = Pins();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.routes.size() < kMaxPinNotes && p.routes.insert(Lower(route)).second) NotifyQueueWork();
}

// Takes the notes naming the link or its route name; whether there were any.
bool TakePinNotes(std::string_view link, std::string_view route_name) {
  PinNotes& p = Pins();
  std::lock_guard<std::mutex> lock(p.mu);
  const bool by_name = p.routes.erase(Lower(link)) > 0;
  const bool by_route = !route_name.empty() && p.routes.erase(Lower(route_name)) > 0;
  return by_name || by_route;
}

// Link threads other than SDK links whose connection is up: each reads the
// whole queue, and so delivers what is for local accounts and notes the
// files pinned to SDK links. While none is up (no such link configured, or
// an SMSC outage), the SDK links read the queue for those files themselves.
std::atomic<int> g_queue_readers{0};

// Counts a link thread among the queue readers while its connection is up.
class QueueReader {
 public:
  explicit QueueReader(bool counts) : counts_(counts) {
    if (counts_) g_queue_readers.fetch_add(1);
  }
  ~QueueReader() {
    // The last one gone: the SDK links take over at once.
    if (counts_ && g_queue_readers.fetch_sub(1) == 1) NotifyQueueWork();
  }
  QueueReader(const QueueReader&) = delete;
  QueueReader& operator=(const QueueReader&) = delete;

 private:
  const bool counts_;
};

MessageDetails DetailsOf(const QueuedSms& sms, std::string_view sender, bool binary) {
  MessageDetails d;
  d.binary = binary;
  d.pid = sms.pid;
  d.dcs = sms.dcs;
  d.udh = sms.udh;
  d.data = sms.data;
  d.submit_user = sms.submit_user;
  d.sender = sender;
  return d;
}

}  // namespace

uint32_t ReadRetryMaxAttempts() {
  // Compared unsigned: -1 is 4294967295 attempts.
  return static_cast<uint32_t>(GatewayNumberSetting(
      "GORVAN", "RetryMaxAttempts", NumberReading::Unsigned32(), kDefaultRetryMaxAttempts));
}

int64_t WaitUntilElapsed(int64_t ms, int64_t since) {
  if (ms <= 0) return platform::MonotonicMs();
  int64_t steps = 0;
  while (!Stopping() && platform::MonotonicMs() - since < ms && steps < 2 * ms) {
    platform::SleepFor(std::chrono::milliseconds(1));
    ++steps;
  }
  return platform::MonotonicMs();
}

void ReportSMSCInterfaceError(std::string_view link) {
  ReportServiceEvent(kAlertError,
                     StringPrintf("Error initializing SMSC Interface '%s'.  Interface is not "
                                  "available.",
                                  std::string(link).c_str()));
}

void ReportSMSCInterfaceResolved(std::string_view link) {
  ReportServiceEvent(kAlertInformation,
                     StringPrintf("SMSC Interface '%s' successfully initialized.  Error "
                                  "condition resolved.",
                                  std::string(link).c_str()));
}

std::string BadQueueFilePath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path + kBadQueueFileExtension;
  }
  return path.substr(0, dot) + kBadQueueFileExtension;
}

void ThreadProcessModem(int n) {
  const uint32_t retry_max_attempts = ReadRetryMaxAttempts();
  const std::string name = LinkNameFromIndex(n);
  if (name.empty()) return;
  WriteDebugLog(kThreadName, name);
  const LinkSettings settings = ReadLinkSettings(n, name);
  std::unique_ptr<LinkSender> sender = CreateLinkSender(settings);
  if (!sender) {
    // Nothing can send for this kind yet: its messages stay queued.
    WriteDebugLog(name, "No sender for this kind of link; its messages wait in the queue");
    while (!Stopping()) platform::SleepFor(kOneSecond, &Gateway().stop);
    return;
  }
  QueueWorker worker(settings, *sender, retry_max_attempts);
  worker.Run();
}

QueueWorker::QueueWorker(LinkSettings settings, LinkSender& sender, uint32_t retry_max_attempts)
    : settings_(std::move(settings)), sender_(sender), retry_max_attempts_(retry_max_attempts) {}

SentFileRemover::~SentFileRemover() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    wanted_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SentFileRemover::Add(platform::ShareFile file) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the link removes the file itself, as a link
      // without a window does, and a later file tries the thread again.
      lock.unlock();
      RemoveSettledQueueFile(file);
      return;
    }
  }
  queue_.push_back(std::move(file));
  // Woken for a batch, not for each file.
  if (queue_.size() >= kRemoveBatch) WakeLocked();
}

void SentFileRemover::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!queue_.empty()) WakeLocked();
}

void SentFileRemover::WakeLocked() {
  if (wanted_) return;
  wanted_ = true;
  work_.notify_one();
}

size_t SentFileRemover::Waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size() + busy_;
}

void SentFileRemover::WaitBelow(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!queue_.empty()) WakeLocked();
  done_.wait(lock, [&] { return queue_.size() + busy_ < n; });
}

void SentFileRemover::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || wanted_; });
    wanted_ = false;
    if (queue_.empty()) {
      if (stop_) return;
      continue;
    }
    std::vector<platform::ShareFile> files;
    files.swap(queue_);
    busy_ = files.size();
    lock.unlock();
    for (platform::ShareFile& file : files) {
      RemoveSettledQueueFile(file);
      lock.lock();
      --busy_;
      done_.notify_all();
      lock.unlock();
    }
    lock.lock();
  }
}

void QueueWorker::WaitForRoom() {
  while (!Stopping()) {
    if (!sender_.HasRoom()) {
      sender_.AwaitResults();
      SettleCompleted();
      continue;
    }
    // The files handed to the remover are settled already; only their
    // number is bounded.
    if (remover_.Waiting() < SentFileRemover::kMaxWaiting) return;
    remover_.WaitBelow(SentFileRemover::kMaxWaiting);
  }
}

void QueueWorker::Run() {
  const std::string& link = settings_.name;
  // Settings are looked at once a second, not at every read.
  IniReadScope settings_scope;
  while (!Stopping()) {
    const std::string failure = sender_.Open();
    if (failure.empty()) {
      if (interface_error_reported_) {
        interface_error_reported_ = false;
        ReportSMSCInterfaceResolved(link);
      }
      connect_failures_ = 0;
      link_failed_ = false;
      const QueueReader reader(settings_.kind != LinkKind::kSdk);
      while (!Stopping()) {
        const uint64_t seen = QueueWorkGeneration();
        if (!ScanPass()) break;
        WaitForWork(seen);
        if (sender_.LinkBroken() && !sender_.EndOfPass(true)) break;
      }
      DrainOutstanding();
      remover_.WaitBelow(1);
      sender_.Close();
    } else {
      ++connect_failures_;
      WriteSmsOutLog("System", "", link, failure);
      WriteDebugLog(link, failure);
    }
    if (connect_failures_ == 0) {
      platform::SleepFor(kOneSecond, &Gateway().stop);
      continue;
    }
    const int64_t next_attempt = GetInitialRetryTime(connect_failures_);
    if (connect_failures_ > 2 && !interface_error_reported_) {
      interface_error_reported_ = true;
      ReportSMSCInterfaceError(link);
    }
    while (!Stopping() && platform::UnixSeconds(platform::Now()) < next_attempt) {
      platform::SleepFor(kOneSecond, &Gateway().stop);
    }
  }
}

void QueueWorker::WaitForWork(uint64_t seen) {
  if (files_left_) {
    files_left_ = false;
    return;
  }
  // Real time: a test's fake clock must not hold the link.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdlePassMs);
  while (!Stopping()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const QueueWake::Woke woke = sender_.WaitForWork(wake_, seen, static_cast<int>(left.count()));
    SettleCompleted();
    if (woke != QueueWake::Woke::kReady || sender_.LinkBroken()) break;
  }
}

bool QueueWorker::ShouldScan() {
  if (settings_.kind != LinkKind::kSdk) return true;
  // An SDK link carries only what [SDKLink] lists or SMSCRoute pins to it,
  // and, while no other link reads the queue, what is for local accounts.
  if (TakePinNotes(settings_.name, settings_.route_name)) return true;
  return g_queue_readers.load() == 0 || SdkRecipientsListed();
}

bool QueueWorker::MayCarry(const std::string& path) {
  if (settings_.kind != LinkKind::kSdk) return true;
  // A file looked at and left a moment ago is left again without a look.
  const int64_t now = platform::MonotonicMs();
  if (const auto it = left_.find(path); it != left_.end() && now < it->second) {
    left_next_.insert(*it);
    return false;
  }
  // A look at the file without claiming it, so that the link that will send
  // it is the one that claims it. What the look misses, the claim finds.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return true;
  std::string text(kPeekBytes, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  if (n <= 0) return true;
  text.resize(static_cast<size_t>(n));
  QueuedSms sms;
  if (ParseQueueFile(text, sms) != QueueFileStatus::kOk || sms.recipient.empty()) return true;
  bool may;
  if (!sms.smsc_route.empty()) {
    may = platform::EqualsNoCase(sms.smsc_route, settings_.route_name) ||
          platform::EqualsNoCase(sms.smsc_route, settings_.name);
  } else {
    // Delivery to a local account comes before the link's own checks.
    std::string account;
    may = FindLocalUserRoute(sms.recipient, sms.route_to_local_user, account) ||
          IsLinkEligible(sms.submit_user, sms.sender, sms, sms.binary, settings_.name, nullptr);
  }
  if (!may) left_next_.emplace(path, now + kSdkLookAgainMs);
  return may;
}

bool QueueWorker::ScanPass() {
  const std::string root = GetQueueDirectory();
  wake_.Watch(root);
  if (!ShouldScan()) {
    const bool usable = sender_.EndOfPass(link_failed_);
    return usable;
  }
  // The files left in the last pass; those no longer listed are forgotten.
  left_.swap(left_next_);
  left_next_.clear();
  // One listing of the queue directory serves its files and its
  // sub-directories.
  std::vector<platform::DirEntry> files = platform::ListDirectoryNames(root, "*");
  std::vector<platform::DirEntry> directories;
  std::erase_if(files, [&](platform::DirEntry& e) {
    if (!e.is_directory) return !platform::WildcardMatch(kQueueFilePattern, e.name);
    directories.push_back(std::move(e));
    return true;
  });
  ScanDirectory(root, "", files);
  for (const platform::DirEntry& e : directories) {
    if (link_failed_ || Stopping()) break;
    const std::string directory = root + e.name + "/";
    wake_.Watch(directory);
    ScanDirectory(directory, e.name, platform::ListDirectoryNames(directory, kQueueFilePattern));
    // An emptied sub-directory goes; one that holds other files stays, as
    // removing a directory that is not empty fails. One changed in the last
    // moments stays too: a writer may have just made it for a file it is
    // about to publish there.
    if (!AnyQueueFileIn(directory) && DirectoryIsSettled(root + e.name)) {
      ::rmdir((root + e.name).c_str());
    }
  }
  SettleCompleted();
  remover_.Flush();
  const bool usable = sender_.EndOfPass(link_failed_);
  SettleCompleted();
  remover_.Flush();
  return usable;
}

void QueueWorker::ScanDirectory(const std::string& directory, const std::string& sub_directory,
                                const std::vector<platform::DirEntry>& files) {
  sub_directory_ = sub_directory;
  sent_in_sub_directory_ = 0;
  const long threshold = UserQueueThreshold();
  for (const platform::DirEntry& e : files) {
    if (e.is_directory) continue;
    if (!pending_paths_.empty() && pending_paths_.contains(directory + e.name)) continue;
    if (Gateway().settings.debug2) WriteDebugLog(settings_.name, e.name);
    if (ProcessFile(directory, e.name) == FileStep::kFailed && !sender_.TestLink()) {
      link_failed_ = true;
    }
    SettleCompleted();
    // A connection found broken carries nothing more in this pass.
    if (sender_.LinkBroken()) link_failed_ = true;
    if (!sub_directory.empty() && sent_in_sub_directory_ > threshold) {
      files_left_ = true;
      break;
    }
    if (link_failed_ || Stopping()) break;
  }
}

void QueueWorker::Leave() {
  std::this_thread::yield();
}

void QueueWorker::MoveAside(platform::ShareFile file, const std::string& path,
                            QueueFileStatus status) {
  file.Close();
  const std::string aside = BadQueueFilePath(path);
  if (platform::RenameFileShared(path, aside, true)) {
    WriteDebugLog(settings_.name,
                  StringPrintf("Invalid queue file %s (%s), moved to %s", path.c_str(),
                               QueueFileStatusText(status), aside.c_str()));
  }
}

QueueWorker::FileStep QueueWorker::ProcessFile(const std::string& directory,
                                               const std::string& name) {
  const std::string& link = settings_.name;
  const std::string path = directory + name;
  if (!MayCarry(path)) return FileStep::kSkipped;
  std::optional<platform::ShareFile> file = ClaimQueueFile(path);
  if (!file) return FileStep::kSkipped;  // another thread holds it, or it is gone
  // A segment of a message whose writer is naming its segments still, or
  // ended before it named them all (taken back then).
  if (!SegmentFileMayGo(*file, directory, name)) return FileStep::kSkipped;
  QueuedSms sms;
  std::string text;
  const QueueFileStatus status = ReadQueueFile(*file, sms, &text);
  // A settled message whose removal failed or did not come: already done.
  if (status != QueueFileStatus::kReadError && status != QueueFileStatus::kTooLarge &&
      IsSettledQueueFileText(text)) {
    RemoveSettledQueueFile(*file);
    return FileStep::kSkipped;
  }
  if (status != QueueFileStatus::kOk) {
    MoveAside(std::move(*file), path, status);
    return FileStep::kSkipped;
  }
  if (settings_.kind == LinkKind::kSmpp && sms.validity.empty()) sms.validity = settings_.validity;
  if (settings_.disable_delivery_receipt) {
    sms.flags &= ~static_cast<uint32_t>(kFlagReceiptRequested | kFlagNonDeliveryReceipt);
  }
  if (sms.recipient.empty()) {
    RemoveSettledQueueFile(*file);
    return FileStep::kSkipped;
  }
  if (!sms.smsc_route.empty() && !platform::EqualsNoCase(sms.smsc_route, settings_.route_name) &&
      !platform::EqualsNoCase(sms.smsc_route, link)) {
    NotePinnedRoute(sms.smsc_route);
    file->Close();
    Leave();
    return FileStep::kSkipped;
  }
  if (sms.retry_count != 0 && !IsSendRetryDue(sms.retry_count, sms.last_retry_time)) {
    return FileStep::kSkipped;
  }

  std::string account;
  if (FindLocalUserRoute(sms.recipient, sms.route_to_local_user, account)) {
    if (DeliverToLocalUser(sms, account, name)) RemoveSettledQueueFile(*file);
    return FileStep::kSkipped;
  }
  // No link can send to a number without a digit: its SMS would leave with
  // an empty destination.
  if (!HasDialableDigits(sms.recipient)) {
    WriteDebugLog(
        link, StringPrintf("%s:  \"%s\" is no phone number", name.c_str(), sms.recipient.c_str()));
    FailForGood(path, name, sms, WithoutErrorDetail(text), sms.sender, sms.binary, kBadNumberError,
                kBadNumberStatus, sms.sender);
    RemoveSettledQueueFile(*file);
    return FileStep::kSkipped;
  }

  bool no_route = false;
  SarLock lock;
  bool go = sms.smsc_route.empty()
                ? IsLinkEligible(sms.submit_user, sms.sender, sms, sms.binary, link, &no_route)
                : true;
  if (go) go = LockSARSegments(name, directory, link, lock);
  if (!go) {
    if (Gateway().settings.debug2) {
      WriteDebugLog(link, StringPrintf("%s not a supported route for %s", sms.recipient.c_str(),
                                       link.c_str()));
    }
    if (no_route) {
      FailForGood(path, name, sms, WithoutErrorDetail(text), sms.sender, sms.binary, kNoRouteError,
                  kNoRouteStatus, sms.sender);
      RemoveSettledQueueFile(*file);
    } else {
      file->Close();
      Leave();
    }
    return FileStep::kSkipped;
  }

  const OutboundMessage message{
      .sms = sms,
      .path = path,
      .file_name = name,
      .sub_directory = sub_directory_,
      .message_id = MessageIdFromPath(path),
      .sender = !sms.sender.empty() && settings_.sender_address_override ? sms.sender
                                                                         : settings_.sender_address,
      .binary = sms.binary || !sms.udh.empty(),
  };

  WaitForRoom();
  WriteDebugLog(link, StringPrintf("Processing %s...", name.c_str()));
  last_submission_tick_ = WaitUntilElapsed(settings_.send_spacing_ms, last_submission_tick_);
  const SendResult result = sender_.Send(message);

  if (result.outcome == SendOutcome::kPending) {
    ++sent_in_sub_directory_;
    PendingFile p;
    p.file = std::move(*file);
    p.text = std::move(text);
    p.directory = directory;
    p.path = message.path;
    p.name = name;
    p.sub_directory = message.sub_directory;
    p.message_id = message.message_id;
    p.sender = message.sender;
    p.binary = message.binary;
    p.lock = std::move(lock);
    p.sms = std::make_unique<QueuedSms>(std::move(sms));
    pending_paths_.insert(p.path);
    pending_[result.pending_id] = std::move(p);
    return FileStep::kSent;
  }
  return Settle(*file, message, result, text, directory, lock, sms.sender, true);
}

QueueWorker::FileStep QueueWorker::Settle(platform::ShareFile& file, const OutboundMessage& message,
                                          const SendResult& result, const std::string& text,
                                          const std::string& directory, SarLock& lock,
                                          std::string_view receipt_sender, bool count_success) {
  const std::string& link = settings_.name;
  const std::string& name = message.file_name;
  const QueuedSms& sms = message.sms;
  switch (result.outcome) {
    case SendOutcome::kLeave:
    case SendOutcome::kPending:
      file.Close();
      ReleaseSARSegments(name, directory, link, true, lock);
      return FileStep::kSkipped;
    case SendOutcome::kSent:
      if (!count_success) --sent_in_sub_directory_;  // counted when it was handed over
      Succeed(file, message, result, lock.held());
      ReleaseSARSegments(name, directory, link, false, lock);
      return FileStep::kSent;
    case SendOutcome::kFailed:
      break;
  }

  if (!result.error_text.empty()) {
    WriteDebugLog(link, StringPrintf("Error:  %s", result.error_text.c_str()));
  }
  const std::string error = result.error_text.empty() ? "ERROR" : result.error_text;
  uint32_t retry_count = sms.retry_count;
  if (sender_.GivesUp(result, retry_count, retry_max_attempts_, message.path)) {
    FailForGood(message.path, name, sms, WithoutErrorDetail(text), message.sender, message.binary,
                error, sender_.ReceiptStatus(result), receipt_sender);
    RemoveSettledQueueFile(file);
    ReleaseSARSegments(name, directory, link, false, lock);
  } else {
    Retry(file, text, message, retry_count, error);
    file.Close();
    ReleaseSARSegments(name, directory, link, true, lock);
  }
  return FileStep::kFailed;
}

void QueueWorker::SettleCompleted() {
  if (pending_.empty()) return;
  for (CompletedSend& done : sender_.TakeCompleted()) {
    auto it = pending_.find(done.pending_id);
    if (it == pending_.end()) continue;
    PendingFile p = std::move(it->second);
    pending_.erase(it);
    pending_paths_.erase(p.path);
    const OutboundMessage message{
        .sms = *p.sms,
        .path = p.path,
        .file_name = p.name,
        .sub_directory = p.sub_directory,
        .message_id = p.message_id,
        .sender = p.sender,
        .binary = p.binary,
    };
    if (done.result.outcome != SendOutcome::kSent && done.result.outcome != SendOutcome::kFailed) {
      done.result.outcome = SendOutcome::kFailed;
    }
    // The error receipt names the sender that was actually used.
    Settle(*p.file, message, done.result, p.text, p.directory, p.lock, p.sender, false);
  }
}

void QueueWorker::DrainOutstanding() {
  if (!sender_.HasOutstanding() && pending_.empty()) return;
  sender_.CancelOutstanding();
  while (sender_.HasOutstanding()) {
    sender_.Pump();
    SettleCompleted();
    if (sender_.HasOutstanding()) platform::SleepFor(std::chrono::milliseconds(100));
  }
  SettleCompleted();
  // Nothing can answer for what is left: the files stay queued as they are.
  for (auto& [id, p] : pending_) {
    p.file->Close();
    ReleaseSARSegments(p.name, p.directory, settings_.name, true, p.lock);
  }
  pending_.clear();
  pending_paths_.clear();
}

void QueueWorker::Succeed(platform::ShareFile& file, const OutboundMessage& message,
                          const SendResult& result, bool segment) {
  const QueuedSms& sms = message.sms;
  AddConnectionDayCount(settings_.name, 1);
  ++sent_in_sub_directory_;
  MessageDetails details = DetailsOf(sms, message.sender, message.binary);
  details.smsc_msg_id = result.smsc_message_id;
  WriteSmsOutLog(message.file_name, sms.submitted_by, sms.recipient,
                 StringPrintf("OK -- %s", settings_.name.c_str()), details);
  CrashPoint("queue-file-sent");
  // Settled before the window lets another message out: a crash resends at
  // most what is in flight. A link with a window marks the file settled and
  // leaves its removal to the remover's thread; a link without one removes
  // it itself before the next send, and so does every link a segment's
  // file, whose pin goes only with the last segment file.
  if (sender_.WindowSize() > 1 && !segment && MarkQueueFileSettled(file)) {
    CrashPoint("queue-file-marked-settled");
    remover_.Add(std::move(file));
  } else {
    RemoveSettledQueueFile(file);
  }
}

void QueueWorker::FailForGood(const std::string& path, const std::string& name,
                              const QueuedSms& sms, std::string_view content,
                              std::string_view sender, bool binary, std::string_view error,
                              uint32_t receipt_status, std::string_view receipt_sender) {
  const std::string error_text(error);
  WriteSmsOutLog(name, sms.submitted_by, sms.recipient,
                 StringPrintf("%s -- %s", error_text.c_str(), settings_.name.c_str()),
                 DetailsOf(sms, sender, binary));
  ReportServiceEvent(kAlertWarning, StringPrintf("SMS message could not be sent to %s, %s",
                                                 sms.recipient.c_str(), error_text.c_str()));
  SaveFailedMessage(content, path);
  if (sms.flags & (kFlagReceiptRequested | kFlagNonDeliveryReceipt)) {
    QueueDeliveryErrorReceipt(path, sms.submit_user, receipt_sender, sms.recipient, receipt_status,
                              sms.data);
  }
}

void QueueWorker::Retry(platform::ShareFile& file, const std::string& text,
                        const OutboundMessage& message, uint32_t retry_count,
                        std::string_view error) {
  const QueuedSms& sms = message.sms;
  std::string content = WithoutErrorDetail(text);
  // The section must start a line of its own.
  if (!content.empty() && content.back() != '\n' && content.back() != '\r') content += "\r\n";
  content += FormatErrorDetail(NextRetryCount(retry_count), platform::LocalNow());
  RewriteQueueFile(file, text, content);
  MessageDetails details;
  details.submit_user = sms.submit_user;
  details.sender = message.sender;
  WriteSmsOutLog(
      message.file_name, sms.submitted_by, sms.recipient,
      StringPrintf("Retry Pending - %s -- %s", std::string(error).c_str(), settings_.name.c_str()),
      details);
}

}  // namespace gw
