// The gateway's spool: where its directories are, the message-id counter and
// the concatenation reference, the names of queue files, the one writer of
// key=value lines, and the creation of new spool files.
//
// Spool directories are queues between threads and between programs: a link
// worker claims a file in the queue directory by opening it for reading and
// writing with read sharing only (platform::ShareFile::OpenClaim). Every new
// spool file is therefore written first and named afterwards: it is created
// unnamed in its directory, filled, and published under a free name, so that
// a scanner sees the whole file or nothing.
//
// A new queue file (extension "req": the outbound queue, segment files and
// account mailboxes) wakes the link threads (NotifyQueueWork) and is on
// stable storage, data and directory entry, before its creation returns
// (SyncNewFile, a group commit shared by the writers of all threads), so a
// writer that answers afterwards never answers for a message that a crash of
// the machine could lose.
//
// Directory names returned here always end in '/'.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/share_file.h"

namespace gw {

// A new unique name is looked for this many times counting on, and as many
// times more at random.
inline constexpr int kMaxUniqueFileTries = 1000;
// Longest [WAPPPG] URL kept.
inline constexpr size_t kPushGatewayUrlMax = 149;
// The wait of CreateFileRetry between attempts.
inline constexpr int64_t kCreateFileRetryStepMs = 100;

// ---- Directories ----

// The program directory with a final '/'.
std::string ProgramDirectory();

// The queue directory for one recipient of a submission, created when
// missing. The root is [GORVAN] QDir, or Q in the program directory. Without a
// sub-directory, indexes up to MaxQDirEntries use the root and higher ones
// the batch directory "###n" (n = index / MaxQDirEntries) of the root; with a
// sub-directory (an account's name, its ':', '/' and '\' turned into '-'),
// indexes below MaxQDirEntries use the sub-directory and the others the
// sub-directory's name followed by "###n". A directory that cannot be made
// falls back to the sub-directory, then the root.
std::string GetQueueDirectory(std::string_view sub_directory = {}, uint32_t index = 0);

// [GORVAN] MMSDir, else MMS-IN in the program directory (created).
std::string GetMmsInDirectory();
// [PLENKO] DataDir of the relay's settings, else PLENKODATA in the program
// directory (created).
std::string GetRelayDataDirectory();
// [WAPPPG] URL of the relay's settings, read once per process.
std::string GetPushProxyGatewayURL();

// How much of an account directory AccountDirectory makes.
enum class AccountDirCreate {
  kNone,     // nothing
  kAccount,  // the account's directory, when USERS exists
  kAll,      // USERS and the account's directory
};
// USERS/<account>/ in the program directory. An existing directory whose name
// equals the account without regard to case is used, so "Bob" and "bob" meet
// in one directory. The name is made safe with SafeFileName.
std::string AccountDirectory(std::string_view account, AccountDirCreate create);

// A name that cannot leave its directory: '/', '\' and control characters
// become replacement, and a name of dots only (or an empty one) has each dot
// replaced as well ("" becomes one replacement character).
std::string SafeFileName(std::string_view name, char replacement = '_');

// The characters '?', '*', ':', '/', '\' and '|' of a name turned into '-'.
void ReplaceFileNameChars(std::string& name);

// ---- Counters ----

// The message-id counter: the first call of the process returns the Unix time,
// every later one the previous value plus 1 (wrapping).
uint32_t NextMessageId();
// The concatenation reference: the low 8 bits of the Unix time first, then
// plus 1 (wrapping from 255 to 0).
uint8_t NextConcatReference();

// ---- Queue-file text ----

// CR written as backslash 'r', LF as backslash 'n'; backslashes themselves
// stay (UnescapeLineBreaks in core/gateway_settings.h reverses it).
std::string EscapeLineBreaks(std::string_view text);
// The same, appended to out.
void AppendEscapedLineBreaks(std::string& out, std::string_view text);

// The text of an INI-like spool file, lines ended by CR LF. Keys and values
// never carry a CR, LF or NUL into the file, so no value can start a line (a
// key or a section) of its own: Key strips those bytes, EscapedKey writes CR
// and LF as \r and \n.
class SpoolText {
 public:
  // "[name]"
  SpoolText& Section(std::string_view name);
  // "key=value"
  SpoolText& Key(std::string_view key, std::string_view value);
  // "key=value" with the value's line breaks escaped (EscapeLineBreaks).
  SpoolText& EscapedKey(std::string_view key, std::string_view value);
  // A line of its own; CR, LF and NUL are stripped.
  SpoolText& Line(std::string_view text);

  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// ---- Spool files ----

// Writes content into a new file of directory (which must exist) and publishes
// it whole under directory + eight upper-case hexadecimal digits of
// NextMessageId + "." + extension (no dot for an empty extension), skipping
// names that exist, up to 1000 ids. Should all of them be taken (another
// process counting the same ids), up to 1000 ids drawn at random are tried,
// and the counter goes on from the one used. The file keeps its creation
// time. The
// published file, still open and claimed (the caller may read it back or
// close it); nullopt when no name was free or the directory cannot take a
// file.
std::optional<platform::ShareFile> CreateUniqueFileClaimed(const std::string& directory,
                                                           std::string_view extension,
                                                           std::string_view content);
// The same, closed again; the path of the new file.
std::optional<std::string> CreateUniqueFile(const std::string& directory,
                                            std::string_view extension, std::string_view content);

// A new queue file ("XXXXXXXX.req") as CreateUniqueFile makes it, for a
// writer that answers after its QueueFileCommitBatch commits. Inside a batch
// the content goes into a spare file now, and the file gets the returned
// name at the commit, once its data is synced side by side with the other
// files of the batch (a spare's data must be durable before its name is);
// should the sync fail or another process take the name meanwhile, the
// commit counts the submission among those that lost their files. Outside a
// batch, or with no spare file, it is CreateUniqueFile.
std::optional<std::string> CreateUniqueQueueFileInBatch(const std::string& directory,
                                                        std::string_view content);

// Where a program keeps the spool files it deleted, to make its next new
// files from (platform::KeepSpareFiles), and how many it keeps: enough for
// the queue that a burst of submissions leaves behind, whose new files would
// otherwise each cost a new inode (dear on a file system that has just
// deleted many).
inline constexpr const char* kSpareFilesDirectory = ".spare";
inline constexpr size_t kMaxSpareFiles = 8192;

// While one lives on a thread, the queue files that thread creates are
// published and announced at once, but their sync waits for Commit (or the
// end of the batch), so that a writer that answers for several messages at
// once (an SMPP server session) pays for one sync. The writer answers only
// after Commit.
class QueueFileCommitBatch {
 public:
  QueueFileCommitBatch();
  ~QueueFileCommitBatch();
  QueueFileCommitBatch(const QueueFileCommitBatch&) = delete;
  QueueFileCommitBatch& operator=(const QueueFileCommitBatch&) = delete;
  // Syncs the files of the thread's batch created since the last commit;
  // nothing without a batch.
  static void Commit();
  // The same; false when a sync failed: the writer must not answer as if
  // its files were safe.
  static bool CommitChecked();
  // For a writer that answers several submissions after one commit: the
  // submission whose files were created since the last call is accepted
  // (the files created next belong to the next one).
  static void NoteAccepted();
  // Commits as Commit does and returns how many of the submissions accepted
  // since the last commit (numbered from 0) lost their files to a failed
  // sync, their numbers in failed (at most capacity). Such files are taken
  // back, unless a link holds one already: it is on its way then.
  static int CommitForAnswers(int* failed, int capacity);
  // Has fn run at the thread's next commit, before its files are synced
  // (so before the writer answers): work that the submissions of a batch
  // share, done once for all of them. False when the thread has no batch
  // (the caller does the work itself then).
  static bool AtNextCommit(std::function<void()> fn);
};

// ---- Queue files handed to the links ----
//
// A queue file this process has just written in a directory its links scan
// goes to them still claimed, with its content: the link thread that comes
// to the file in its scan takes the claim as it stands, instead of opening,
// testing and reading the file again. The claim is never given up in
// between, so no other process or thread can take the file meanwhile.
// Files are handed over only while a link thread of the process takes them
// (QueueFileTaker), only in the queue root those threads scan and its
// first-level sub-directories, and only files with a unique name (not
// segment files, which a link may claim beside the one it sends). A file
// nobody takes within kHandOverMaxAgeMs (a link that does not carry it, or
// that is busy elsewhere) has its claim given up and is claimed as any other
// file; so does every file waiting when the last taker goes.
inline constexpr int64_t kHandOverMaxAgeMs = 1000;
// Files that wait for a link at most (fewer where the process may open few
// descriptors); the writer of one more gives its claim up at once, as
// without takers.
inline constexpr size_t kMaxHandedOverFiles = 512;

// A link thread that takes handed-over queue files while it lives.
class QueueFileTaker {
 public:
  QueueFileTaker();
  ~QueueFileTaker();
  QueueFileTaker(const QueueFileTaker&) = delete;
  QueueFileTaker& operator=(const QueueFileTaker&) = delete;
  // The queue root (GetQueueDirectory()) the thread scans, and so where
  // files are handed over; none until it is set.
  void Scans(const std::string& root);

 private:
  std::string root_;
};

// The handed-over file named path, still claimed, its content in *content;
// nullopt when none waits under that name.
std::optional<platform::ShareFile> TakeHandedOverQueueFile(const std::string& path,
                                                           std::string* content);
// Gives up the claims of the handed-over files that waited longer than
// max_age_ms (ms of the steady clock).
void ReleaseHandedOverQueueFiles(int64_t max_age_ms = kHandOverMaxAgeMs);
// How many wait (for tests).
size_t HandedOverQueueFiles();

// A new file that is not a queue file (a stored message, its status file)
// and must be on stable storage, data and directory entry, before the
// writer answers: synced with the thread's QueueFileCommitBatch, or at once
// without one. Takes the descriptor and closes it. False when a sync at
// once failed. data_synced: the file's data is on stable storage already.
bool CommitNewFile(int fd, const std::string& directory, bool data_synced = false);

// The file name (without directory) of one segment of a concatenated message:
// "SAR-<recipient>-<reference in lower-case hex>-<count>-<number>.req", each
// number taken modulo 256. The recipient is made safe with SafeFileName, so
// the name stays inside its directory whatever the address holds.
std::string SegmentQueueFileName(std::string_view recipient, uint32_t reference, uint32_t count,
                                 uint32_t number);
// A concatenation reference (NextConcatReference) under which directory holds
// no segment file of the recipient, so the segments of a new message cannot
// meet those of a message still queued. When all 256 are in use, the next
// reference (the exclusive create then refuses the clash).
uint8_t NextFreeConcatReference(const std::string& directory, std::string_view recipient);
// Publishes one segment file with the content under SegmentQueueFileName in
// directory. A segment file of that name still queued is never replaced: the
// result is then nullopt and error says so. The path on success.
std::optional<std::string> CreateSegmentQueueFile(const std::string& directory,
                                                  std::string_view recipient, uint32_t reference,
                                                  uint32_t count, uint32_t number,
                                                  std::string_view content,
                                                  std::string* error = nullptr);

// The segment files of one message at once: segment i + 1 of
// contents.size() holds contents[i]. Their data is synced side by side
// before any of them is named; each is then named as CreateSegmentQueueFile
// names one. The path of each segment, or nullopt for one that could not be
// written or whose name is still queued.
std::vector<std::optional<std::string>> CreateSegmentQueueFiles(
    const std::string& directory, std::string_view recipient, uint32_t reference,
    const std::vector<std::string>& contents);

// The message id of a queue file: its name without directory and without the
// text from its last '.' on.
std::string MessageIdFromPath(std::string_view path);

// Opens the file as ShareFile::Open does, and while the open is refused
// because someone holds the file, tries again every 100 ms until deadline_ms
// have passed since the first attempt (or the gateway stops). A file that does
// not exist (and is not to be created), or a bad path, fails at once.
std::optional<platform::ShareFile> CreateFileRetry(const std::string& path,
                                                   platform::FileAccess access, unsigned share,
                                                   platform::FileDisposition disposition,
                                                   int64_t deadline_ms);

}  // namespace gw
