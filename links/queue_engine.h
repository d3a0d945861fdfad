// The outbound queue engine: the link threads that turn queue files into sent
// messages.
//
// Every configured link is served by one or more threads running
// ThreadProcessModem. A thread opens its link's connection, then scans the
// queue directory and its first-level sub-directories again and again. It
// claims each *.REQ file by opening it for reading and writing with read
// sharing only (a file it cannot open belongs to another thread), leaves a
// segment whose message is not named whole yet (core/spool.h: segmented
// messages; one whose writer ended is taken back), reads it,
// decides whether this link may and should carry it, sends it and settles it:
// success (logged, deleted), permanent failure (logged, reported, copied to
// .ERR, answered with an error receipt when one was asked for) or retry (the
// [ErrorDetail] section rewritten, the file stays). A broken connection is
// opened again on the connection retry schedule; after the third failure in a
// row the interface error is reported once, and its end once.
//
// [GORVAN] keys: RetryMaxAttempts (empty: 20; read when the thread starts),
// and through the functions called: QDir, the retry delays, RetryMaxAge,
// SMPPRejectErrorCodes. UserQueueThreshold and Debug2 come from the start-up
// settings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/queue_wake.h"
#include "core/spool.h"
#include "links/eligibility.h"
#include "links/link_kinds.h"
#include "links/queue_file.h"
#include "platform/os/dir_list.h"

namespace gw {

inline constexpr uint32_t kDefaultRetryMaxAttempts = 20;
// Messages sent from one sub-directory in one pass: more than this ends the
// sub-directory's turn. Used when UserQueueThreshold is 0.
inline constexpr long kDefaultUserQueueThreshold = 10;
// Longest wait between two passes of a link that is up: new files wake it
// sooner; this pass finds files whose retry has become due.
inline constexpr int kIdlePassMs = 1000;
// An emptied account sub-directory is removed once it has not changed for
// this long.
inline constexpr std::chrono::seconds kEmptyDirectoryGrace{2};
// How much of a queue file an SDK link reads to see whether it may carry it.
inline constexpr size_t kPeekBytes = 16384;
// How long an SDK link leaves a file it looked at and may not carry before it
// looks again (the settings that decide may change meanwhile).
inline constexpr int64_t kSdkLookAgainMs = 5000;
// The status of the error receipt of a message that no link can carry.
inline constexpr uint32_t kNoRouteStatus = 0x0B;
inline constexpr const char* kNoRouteError = "Error:  No SMSC defined to route message";
// The status of the error receipt of a message whose number holds no digit
// (a link would send it to an empty destination), and its error text.
inline constexpr uint32_t kBadNumberStatus = 0x0B;
inline constexpr const char* kBadNumberError = "Error:  Invalid destination number";
// The extension under which a file that is no queue file is moved aside.
inline constexpr const char* kBadQueueFileExtension = ".BAD";

// Thread procedure of link n (0: the virtual SDK link; n >= 1: [GORVAN]
// Modem<n>); runs until the gateway stops. An unconfigured link ends at once;
// a link whose kind has no sender registered waits without touching the
// queue. The thread frame is the starter's (StartGatewayThread).
void ThreadProcessModem(int n);

// [GORVAN] RetryMaxAttempts: 20 when empty, else the number as it stands.
uint32_t ReadRetryMaxAttempts();

// Sleeps in 1 ms steps until ms have passed since the tick since (monotonic
// milliseconds), the gateway stops, or 2 * ms steps were taken; returns the
// current tick. Returns at once for 0.
int64_t WaitUntilElapsed(int64_t ms, int64_t since);

// "Error initializing SMSC Interface '<link>'.  Interface is not available."
// as an error alert mail and event.
void ReportSMSCInterfaceError(std::string_view link);
// "SMSC Interface '<link>' successfully initialized.  Error condition
// resolved." as an information alert mail and event.
void ReportSMSCInterfaceResolved(std::string_view link);

// The path under which a file that is no queue file is kept: its extension
// replaced by ".BAD".
std::string BadQueueFilePath(const std::string& path);

// Sent files of a link with a window, removed on a thread of their own
// while the link goes on sending: the removal is the dearest part of a sent
// message for the link's thread. Each is marked settled before it is handed
// over (MarkQueueFileSettled), so a kill resends none of them: only the
// window's messages in flight.
class SentFileRemover {
 public:
  // The link waits while this many files wait for their removal.
  static constexpr size_t kMaxWaiting = 256;

  SentFileRemover() = default;
  SentFileRemover(const SentFileRemover&) = delete;
  SentFileRemover& operator=(const SentFileRemover&) = delete;
  // Removes every file handed over first.
  ~SentFileRemover();

  // Takes a claimed file to remove (RemoveSettledQueueFile). The thread
  // starts on a batch of kRemoveBatch files, or at Flush; while no thread
  // can be had, the file is removed at once on the calling thread.
  void Add(platform::ShareFile file);
  // Has the files taken so far removed.
  void Flush();
  // Files handed over and not yet removed.
  size_t Waiting();
  // Returns once fewer than n wait.
  void WaitBelow(size_t n);

 private:
  static constexpr size_t kRemoveBatch = 32;

  void Run();
  void WakeLocked();

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<platform::ShareFile> queue_;
  size_t busy_ = 0;      // taken by the thread and not yet removed
  bool wanted_ = false;  // the thread is to take what waits
  bool stop_ = false;
  std::thread thread_;
};

// The engine of one link thread.
class QueueWorker {
 public:
  QueueWorker(LinkSettings settings, LinkSender& sender, uint32_t retry_max_attempts);

  // Connections and scan passes until the gateway stops.
  void Run();
  // One scan pass: the queue root, then each first-level sub-directory.
  // Whether the link is usable for another pass.
  bool ScanPass();

 private:
  enum class FileStep { kSkipped, kSent, kFailed };

  // A message the sender took as pending: its file stays claimed (and its
  // segment pin held) until the result is settled.
  struct PendingFile {
    std::unique_ptr<QueuedSms> sms;
    std::optional<platform::ShareFile> file;
    std::string text;
    std::string directory;
    std::string path;
    std::string name;
    std::string sub_directory;
    std::string message_id;
    std::string sender;
    bool binary = false;
    SarLock lock;
  };

  // Whether this pass reads the queue at all (SDK links only when a message
  // can be for them).
  bool ShouldScan();
  // Whether the file may be for this link or a local account, by a look
  // that does not claim it (SDK links; true for the others).
  bool MayCarry(const std::string& path);
  // Sends the queue files listed of one directory (files: its "*.REQ").
  void ScanDirectory(const std::string& directory, const std::string& sub_directory,
                     const std::vector<platform::DirEntry>& files);
  // After a pass: waits for new work, settling results as they come.
  void WaitForWork(uint64_t seen);
  FileStep ProcessFile(const std::string& directory, const std::string& name);
  // Settles a result: success, permanent failure or retry; releases the pin.
  FileStep Settle(platform::ShareFile& file, const OutboundMessage& message,
                  const SendResult& result, const std::string& text, const std::string& directory,
                  SarLock& lock, std::string_view receipt_sender, bool count_success);
  // Settles every pending message whose result has come in.
  void SettleCompleted();
  // Before the connection closes: cancels what is outstanding and settles
  // every pending message.
  void DrainOutstanding();
  // Waits until the link may send one more message: fewer than its window
  // outstanding (the results that came in settled first), and the remover
  // not too far behind.
  void WaitForRoom();
  void Leave();
  void MoveAside(platform::ShareFile file, const std::string& path, QueueFileStatus status);
  // Logs a success and removes the file (segment: one of a long message
  // pinned to the link, whose file must be gone before the pin is released).
  void Succeed(platform::ShareFile& file, const OutboundMessage& message, const SendResult& result,
               bool segment);
  void FailForGood(const std::string& path, const std::string& name, const QueuedSms& sms,
                   std::string_view content, std::string_view sender, bool binary,
                   std::string_view error, uint32_t receipt_status,
                   std::string_view receipt_sender);
  void Retry(platform::ShareFile& file, const std::string& text, const OutboundMessage& message,
             uint32_t retry_count, std::string_view error);

  const LinkSettings settings_;
  LinkSender& sender_;
  const uint32_t retry_max_attempts_;
  int64_t last_submission_tick_ = 0;
  uint32_t connect_failures_ = 0;
  bool interface_error_reported_ = false;
  bool link_failed_ = false;
  std::string sub_directory_;
  long sent_in_sub_directory_ = 0;
  // A sub-directory's turn ended with files left: the next pass starts at
  // once.
  bool files_left_ = false;
  std::map<uint64_t, PendingFile> pending_;
  // Paths of the pending files: a pass leaves them alone.
  std::unordered_set<std::string> pending_paths_;
  // Files an SDK link looked at and may not carry, with the time to look
  // again: those of the last pass, and those of this pass.
  std::unordered_map<std::string, int64_t> left_;
  std::unordered_map<std::string, int64_t> left_next_;
  QueueWake wake_;
  // Declared last, so destroyed first: its files are gone before the rest.
  SentFileRemover remover_;
};

}  // namespace gw
