// The gateway's spool: where its directories are, the message-id counter and
// the concatenation reference, the names of queue files, the one writer of
// key=value lines, and the life of a spool file from its making to its
// removal. Every program of the system (the gateway, the relay) makes,
// claims and removes queue files only through this module.
//
// The life of a queue file ("*.req": the outbound queue, segment files,
// account mailboxes), one step a call:
//
//  1. written: the content goes into a file of its directory's file system
//     that has no name there: a new unnamed file (O_TMPFILE), or one of this
//     program's spare files (KeepSpareFiles), written over from its start.
//     It is readable by its owner only, its creation time recorded, and
//     nobody else can see or claim it.
//  2. data synced (fdatasync), and only then
//  3. named: linked under a free name, the next message id (a taken name
//     refuses the link and the id after it is tried) or its segment name (a
//     segment still queued under that name is never replaced). From now on a
//     link may claim it. A directory made for it was synced into its parent
//     when it was made (a directory whose entry cannot be synced is removed
//     again, and the file goes where the directory could not be made).
//  4. directory synced: an fsync of the directory that began after the name
//     was made, shared with the other writers whose names it covers (a group
//     commit). Only now does the writer answer for the message.
//  5. claimed: a link opens it for reading and writing with read sharing
//     only; the claim is a lock of that open, which the kernel drops when the
//     descriptor closes or the process ends.
//  6. settled: sent, or failed for good, it is removed from its directory by
//     the link that holds it (into the program's spare files, its content
//     overwritten with zeros, or for good), before the link sends another
//     message beyond its window. A link with a window of outstanding submits
//     may leave the removal to a thread of its own: it first marks the file
//     settled, still claimed, by writing a NUL and a word over its first
//     bytes (a write into the file's cached page, cheap beside a removal);
//     a claim that finds a file so marked, or empty, removes it unsent. To
//     be tried again, its [ErrorDetail] section is rewritten in place and
//     the claim given up.
// A queue file's state is its name and the claim on it. The one list in
// memory is that of the program's spare files, which are no queue files
// any more; none is written before its removal from its queue directory is
// durable (a sync of that directory covered it).
//
// A process that dies (kill -9, a crash) leaves what its calls did in the
// kernel: a file of steps 1 and 2 goes with its descriptor (a spare file
// stays a spare file); a named file is whole, and the next pass of any link
// claims it; a message whose file a link had neither removed nor marked
// settled when it died goes again: at most the messages in flight on that
// link, its window of outstanding submits (one for a link without a
// window); a file marked settled is removed unsent by the next claim. A
// writer that dies between steps 3 and 4 has answered nothing for a file
// that will still be sent. Spare files left behind are removed at the
// program's next start.
//
// A machine that loses power keeps what was synced: every answered message
// (step 4) is there, whole. A file named but not yet synced (step 3) is
// there or not, and never holds anything but its own content, as its data
// was synced before its name existed. Removals and marks (step 6) are not
// synced: a message sent in the last seconds before the power went may go
// again, and a retry count rewritten then may come back one lower; but a
// removed name never comes back leading to another message, as a spare
// file is written (over its first bytes too, so no settled mark survives)
// and its data synced only once its removal is durable. A segment lock file (links/eligibility) is
// an ordinary new file: after a power loss it is missing, empty or holds a link's name; none of
// these keeps segments from being sent.
//
// Batches: a writer that answers several submissions after one commit (an
// SMPP server session, QueueFileCommitBatch) writes each submission's file
// as it comes (step 1) without a name (CreateQueueFileNamedAtCommit,
// CreateSegmentQueueFiles). At the commit the files of the batch that are
// no queue files (CommitNewFile: a stored message the queue files tell of)
// are made durable first, data and name; then the data of all the queue
// files is synced side by side (step 2); then,
// submission after submission, each file is named (step 3) and charged
// right after (core/quota), so that the name and the charge of a
// submission follow each other; then one directory sync covers all the
// names (step 4), and the answers follow it. No queue file of the batch
// is named, nor a link woken for it, before what it tells of is there
// after a power loss; when that cannot be synced, none of them is named.
// A kill thus splits the name
// and the charge of at most the one submission in hand; the named and
// charged submissions whose answers it stopped go out unanswered (a client
// that sends them again has them twice), and a file not yet named goes
// with its descriptor, neither charged nor answered. A submission that
// needs its charge checked against a limit or a credit file is named and
// charged as it comes instead. When the commit's sync fails, the batch's
// files are removed again (but those a link holds already: they are on
// their way) and their charges taken back; those submissions are answered
// as failures. The last segment of a segmented message is named after the
// others' names are durable, as below.
//
// Segmented messages: the segment files of one message
// (CreateSegmentQueueFiles) reach the links all or none. Their writer
// publishes the last segment first under the message's naming name
// (SegmentNamingFileName), which no link sends, and holds it claimed; that
// name is made durable before any other segment is named (with the files
// the batch tells of, or at once). Then the other segments are named,
// their names made durable, and the last segment renamed to its own name
// in one step: only then is the message whole, and the rename wakes the
// links as a new file does. A link that claims a segment while the naming
// file is there and held leaves it (SegmentFileMayGo). A writer that dies
// in between leaves the naming file held by nobody: the first link that
// claims a segment of the message, or the relay's next start
// (TakeBackUnfinishedSegmentFiles), removes the segments named and the
// naming file unsent. So a kill at any point leaves the message queued
// whole or not at all, and once it is taken back its reference is free
// again; a power loss keeps the same order, the naming name being durable
// before the other names and those before the rename. A commit whose last
// directory sync fails takes the segments back as it takes any queue file
// back: one that a link holds by then is on its way. (Segments written one
// at a time, CreateSegmentQueueFile, have no naming file: each is a queue
// file of its own.)
//
// Kept files: a writer that records, before its queue files are named, that
// the submission they belong to is done with (the relay's mail worker: a
// mail whose message is stored must be neither stored nor notified again)
// would lose them to a crash between its record and their names: the
// record stops a second pass, and what was not named yet is gone. Such a
// writer has its queue files kept (KeepBeforeNaming): before its record each
// is published under its kept name, its own name and ".kept", which no link
// sends, and the last segment of a segmented message goes from its naming
// name to its kept name, whose presence keeps the links off the segments
// named (SegmentFileMayGo leaves them, whether or not anyone holds it);
// those names are durable with the files they tell of. The record names
// them; then each is renamed to its own name, the last segment of a message
// last. A writer that ends after its record leaves the rest to its next
// start, which renames what is still kept (FinishKeptQueueFiles): every
// file once, whole, a message of several SMS whole. One that ends before
// its record leaves kept files no record claims, which that start takes
// back unsent (TakeBackUnfinishedSegmentFiles).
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
// time. A queue file ("req") goes through steps 1 to 4 above before this
// returns (step 4 at the commit of the thread's batch); a file of another
// kind has its data synced before it is named, its name is not synced. The published file,
// still open and claimed (the caller may read it back or close it); nullopt
// when no name was free or the directory cannot take a file.
std::optional<platform::ShareFile> CreateUniqueFileClaimed(const std::string& directory,
                                                           std::string_view extension,
                                                           std::string_view content);
// The same, closed again; the path of the new file.
std::optional<std::string> CreateUniqueFile(const std::string& directory,
                                            std::string_view extension, std::string_view content);

// A stored message of several files (a header file "XXXXXXXX.<extension>"
// beside a directory "XXXXXXXX" of its parts) appears whole to anyone who
// watches for header files: the directory is made first under a name whose
// header file is free too (eight upper-case hexadecimal digits of
// NextMessageId, up to kMaxUniqueFileTries ids), the parts are written into
// it, and the header file is published last (PublishWholeFile). A process
// that dies before that leaves a directory without its header file, which
// nobody reading header files takes for a message. The path of the new
// directory, without a final '/'; nullopt when none could be made.
std::optional<std::string> CreateUniqueStemDirectory(const std::string& directory,
                                                     std::string_view extension);
// Writes content into a new file of path's directory and names it path only
// once it is whole and its data synced, never over an existing file: false
// with errno set (EEXIST when the name is taken). durable: the name is
// synced too before this returns true (a name whose sync failed is taken
// away again).
bool PublishWholeFile(const std::string& path, std::string_view content, bool durable = false);

// Spare files: where freeing an inode and finding a new one are dear (ext4
// without a journal passes over every inode freed in the last minutes for
// each new one; a file system that discards freed blocks waits for the disk
// at the last close of a removed file), and on a journalled file system
// too, where a file written over in place commits less than a new one, a
// queue file that this program's links are done with is kept for its next
// new queue file. From this call on, RemoveSettledQueueFile moves such a
// file (of at most kMaxSpareFileSize bytes, on the file system of the
// program directory) into a directory of this program's own,
// ".spare-<program>", and overwrites its content with zeros; a new queue
// file (step 1) is written into the oldest spare file whose removal from its
// queue directory a sync of that directory has made durable (one is made for
// a spare file that waited kSpareSyncWaitMs; one whose queue directory is
// gone by then is removed for good), so that after a power loss its old name
// can never come back leading to the new content. Only files of the
// program's own user are kept, and a spare file becomes its owner's alone
// before it is written (NewFile::Reuse). The directory,
// and ".spare" of older versions, is emptied now: what is left there after a
// crash is removed whatever it holds. An empty program_dir keeps none from
// now on.
inline constexpr const char* kLeftoverSpareDirectory = ".spare";
inline constexpr size_t kMaxSpareFiles = 1024;
inline constexpr uint64_t kMaxSpareFileSize = 16 * 1024;
inline constexpr int64_t kSpareSyncWaitMs = 1000;
void KeepSpareFiles(const std::string& program_dir, std::string_view program);
// The spare files older versions kept for both programs in ".spare" hold old
// messages: removed (KeepSpareFiles does it too).
void RemoveLeftoverSpareFiles(const std::string& program_dir);

// While one lives on a thread, the queue files that thread makes are named
// at once (steps 1 to 3 above), but the sync of their directories waits for
// Commit (or the end of the batch), so that a writer that answers for several
// messages at once (an SMPP server session) pays for one sync. The writer
// answers only after Commit.
class QueueFileCommitBatch {
 public:
  QueueFileCommitBatch();
  ~QueueFileCommitBatch();
  QueueFileCommitBatch(const QueueFileCommitBatch&) = delete;
  QueueFileCommitBatch& operator=(const QueueFileCommitBatch&) = delete;
  // Syncs what the thread's batch made since the last commit; nothing
  // without a batch.
  static void Commit();
  // The same; false when a sync failed: the writer must not answer as if
  // its files were safe.
  static bool CommitChecked();
  // For a writer that answers several submissions after one commit: the
  // submission whose files were made since the last call is accepted (the
  // files made next belong to the next one).
  static void NoteAccepted();
  // Has undo run should the files of the submission in hand be taken back
  // at the commit (its charge, given back). Runs nothing without a batch.
  static void UndoIfTakenBack(std::function<void()> undo);
  // Has fn run once at the next commit, after the batch's files that are no
  // queue files are durable and before its queue files are named: a writer
  // records there that what those files hold is kept, before anyone is
  // told of it. When fn returns false (or those files could not be
  // synced, and fn does not run), the batch's queue files written without a
  // name are dropped, their submissions lost. Without a batch fn runs at
  // once; its result, or true.
  static bool BeforeNaming(std::function<bool()> fn);
  // The same for a writer whose record stands for the queue files too (see
  // "Kept files" above): at the next commit the batch's queue files written
  // without a name get their kept names and are made durable with the files
  // they tell of, then record runs with those kept names (in the order
  // FinishKeptQueueFiles names them), then they are named. A record that
  // fails drops them as BeforeNaming's does. Without a batch record runs at
  // once with no names.
  static bool KeepBeforeNaming(std::function<bool(const std::vector<std::string>&)> record);
  // Has fn run once right after the files of the next commit are named
  // (CreateQueueFileNamedAtCommit), before their directories are synced:
  // the end of what their named() began. Runs it at once without a batch.
  static void AfterNaming(std::function<void()> fn);
  // Commits as Commit does and returns how many of the submissions accepted
  // since the last commit (numbered from 0) lost their files to a failed
  // sync, their numbers in failed (at most capacity). Such files are taken
  // back, unless a link holds one already: it is on its way then.
  static int CommitForAnswers(int* failed, int capacity);
};

// A new queue file ("XXXXXXXX.req") of a writer that answers after the
// commit of its QueueFileCommitBatch, named at that commit: its content is
// written now without a name, and the name it will have is returned now (no
// file has it). At the commit the data of all such files is synced side by
// side; then, submission after submission, each is named and its named()
// runs (the submission's charge), so that a kill between two of them
// leaves every named file charged; then the directories are synced. A
// submission whose file cannot be named then (its sync failed, or another
// program took the name meanwhile) is among those CommitForAnswers counts
// as lost, and undo gives back what named() did when the commit takes a
// named file back. Outside a batch: CreateUniqueFile, then named(). Another
// extension than "req" names a file of another queue (the relay's IP
// notifications) in the same way.
std::optional<std::string> CreateQueueFileNamedAtCommit(const std::string& directory,
                                                        std::string_view content,
                                                        std::function<void()> named,
                                                        std::function<void()> undo,
                                                        std::string_view extension = "req");

// A new file that is not a queue file (a stored message, its status file)
// and must be on stable storage, data and directory entry, before the
// writer answers: synced with the thread's QueueFileCommitBatch (before its
// queue files are named), or at once without one. Takes the descriptor and
// closes it. False when a sync at once failed. data_synced: the file's data
// is on stable storage already (as it must be once it has a name).
bool CommitNewFile(int fd, const std::string& directory, bool data_synced = false);

// ---- Queue files claimed by the links ----

// Claims a queue file for sending (step 5): nullopt when another thread or
// program holds it (EBUSY) or it is gone (ENOENT).
std::optional<platform::ShareFile> ClaimQueueFile(const std::string& path);
// Removes a claimed file whose message is settled (step 6), at once. Should
// the removal fail (someone reads the file), it is emptied instead: the next
// claim finds an empty file and removes it unsent.
void RemoveSettledQueueFile(platform::ShareFile& file);
// Marks a claimed file settled (step 6) whose removal is to come later,
// from another thread: its first bytes become a NUL and the word SETTLED (no
// queue file begins with a NUL). False when the mark could not be written
// (remove it at once then).
bool MarkQueueFileSettled(platform::ShareFile& file);
// The text of a settled file that a claim found (IsSettled...: remove it
// unsent): empty, or marked by MarkQueueFileSettled.
bool IsSettledQueueFileText(std::string_view text);

// The file name (without directory) of one segment of a concatenated message:
// "SAR-<recipient>-<reference in lower-case hex>-<count>-<number>.req", the
// reference whole (8 or 16 bits; taken modulo 65536), count and number
// modulo 256. Two messages whose 16-bit references share their low octet
// have names of their own. (Files named by the low octet alone, as earlier
// versions named them, are one message's segments all the same: whoever
// joins or pins segments finds a segment's siblings by its own name.) The
// recipient is made safe with SafeFileName, so the name stays inside its
// directory whatever the address holds.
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
// contents.size() holds contents[i]. A link sends them all or none: see
// "Segmented messages" above. The path of each segment, or nullopt for all
// of them when one could not be written, a name is still queued (a segment
// name, or the naming name of a message being named) or a sync failed.
// With a QueueFileCommitBatch on the thread they are named at its commit
// (as CreateQueueFileNamedAtCommit's files are): the paths are those they
// will have, and a name taken by then costs the submission.
std::vector<std::optional<std::string>> CreateSegmentQueueFiles(
    const std::string& directory, std::string_view recipient, uint32_t reference,
    const std::vector<std::string>& contents);

// The name under which the last segment of a message waits while its
// writer names the others: SegmentQueueFileName(recipient, reference, count,
// count) with the extension kSegmentNamingExtension. No link sends a file
// of this name.
inline constexpr const char* kSegmentNamingExtension = "naming";
// Appended to the name of a queue file kept for a writer's record
// (KeepBeforeNaming): "XXXXXXXX.req.kept".
inline constexpr const char* kKeptExtension = "kept";
std::string SegmentNamingFileName(std::string_view recipient, uint32_t reference, uint32_t count);
// For a queue file a link claimed (file, named name in directory): whether
// it may be sent. A segment file whose message's naming file is there may
// not: while the writer holds it, the segment is left for a later pass;
// once nobody does (its writer ended before it named them all), the
// message is taken back: this file (closed then), the other segments named
// and the naming file are removed unsent, and the debug log says so.
bool SegmentFileMayGo(platform::ShareFile& file, const std::string& directory,
                      std::string_view name);
// At the start of a program that writes segmented messages: the messages
// whose writer ended while it named their segment files, in the queue
// directory and its first-level sub-directories, are taken back as
// SegmentFileMayGo takes one back (naming files that their writers hold are
// left alone); so are the kept files there that no record claimed
// (FinishKeptQueueFiles of every record runs first), a last segment under
// its kept name with the segments named.
void TakeBackUnfinishedSegmentFiles(const std::string& queue_directory);

// The kept names of a writer's record (KeepBeforeNaming) whose writer ended
// before it named them all: each still there is given its own name, in
// order (the kept name goes as the name comes), so that every queue file
// the record stands for is named once; the directories are synced. A file
// whose name is taken meanwhile is taken back unsent, with the whole
// message for a segment, and the debug log says so.
void FinishKeptQueueFiles(const std::vector<std::string>& kept);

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
