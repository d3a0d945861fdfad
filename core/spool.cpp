#include "core/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "core/alerts.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/group_commit.h"
#include "core/ini.h"
#include "core/name_index.h"
#include "core/queue_wake.h"
#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/program_dir.h"

namespace gw {
namespace {

constexpr size_t kDirSettingMax = 259;
constexpr const char* kSpoolLogName = "CreateUniqueFile";

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string WithoutSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(const std::string& path) {
  return ::mkdir(WithoutSlash(path).c_str(), 0755) == 0 || IsDirectory(path);
}

// A directory setting of GORVAN.INI or PLENKO.INI relative to the program
// directory, with a final '/'; or the named directory of the program
// directory, created when missing.
std::string SettingDirectory(std::string setting, std::string_view fallback) {
  if (setting.empty()) {
    std::string dir = platform::ProgramPath(fallback);
    platform::EnsureDirectory(dir);
    return WithSlash(dir);
  }
  return WithSlash(platform::JoinPath(platform::GetProgramDirectory(), setting));
}

std::mutex& CounterMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string ProgramDirectory() {
  return WithSlash(platform::GetProgramDirectory());
}

void ReplaceFileNameChars(std::string& name) {
  for (char& c : name) {
    if (std::string_view("?*:/\\|").find(c) != std::string_view::npos) c = '-';
  }
}

std::string SafeFileName(std::string_view name, char replacement) {
  std::string out;
  out.reserve(name.size());
  bool dots_only = true;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = replacement;
    if (c != '.') dots_only = false;
    out.push_back(c);
  }
  if (dots_only) {
    for (char& c : out) c = replacement;
    if (out.empty()) out.push_back(replacement);
  }
  return out;
}

std::string GetQueueDirectory(std::string_view sub_directory, uint32_t index) {
  std::string root =
      SettingDirectory(GatewayIniString("GORVAN", "QDir", "", kDirSettingMax + 1), "Q");
  platform::EnsureDirectory(root);
  const uint32_t per_dir = Gateway().settings.max_qdir_entries;
  const bool batch = per_dir != 0 && index >= per_dir;
  if (sub_directory.empty() && (per_dir == 0 || index <= per_dir)) return root;

  std::string dir = root;
  if (!sub_directory.empty()) {
    std::string sub(sub_directory);
    for (char& c : sub) {
      if (c == ':' || c == '/' || c == '\\') c = '-';
    }
    dir += SafeFileName(sub, '-');
  }
  std::string with_batch = dir;
  if (batch) with_batch += "###" + std::to_string(index / per_dir);
  if (MakeDirectory(with_batch)) return WithSlash(with_batch);
  if (dir != root && MakeDirectory(dir)) return WithSlash(dir);
  return root;
}

std::string GetMmsInDirectory() {
  return SettingDirectory(GatewayIniString("GORVAN", "MMSDir", "", kDirSettingMax + 1), "MMS-IN");
}

std::string GetRelayDataDirectory() {
  return SettingDirectory(RelayIniString("PLENKO", "DataDir", "", kDirSettingMax + 1),
                          "PLENKODATA");
}

std::string GetPushProxyGatewayURL() {
  static const std::string url = RelayIniString("WAPPPG", "URL", "", kPushGatewayUrlMax + 1);
  return url;
}

std::string AccountDirectory(std::string_view account, AccountDirCreate create) {
  const std::string users = platform::ProgramPath("USERS");
  std::string name = SafeFileName(account);
  if (!IsDirectory(platform::JoinPath(users, name))) {
    if (auto found = platform::FindNameNoCase(users, name)) name = *found;
  }
  const std::string dir = platform::JoinPath(users, name);
  if (create == AccountDirCreate::kAll) {
    platform::EnsureDirectory(dir);
  } else if (create == AccountDirCreate::kAccount) {
    MakeDirectory(dir);
  }
  return WithSlash(dir);
}

uint32_t NextMessageId() {
  GatewayState& g = Gateway();
  std::lock_guard<std::mutex> lock(CounterMutex());
  uint32_t id;
  if (!g.message_id_started.load()) {
    id = static_cast<uint32_t>(platform::UnixSeconds(platform::Now()));
    g.message_id_started.store(true);
  } else {
    id = g.message_id_counter.load() + 1;
  }
  g.message_id_counter.store(id);
  return id;
}

namespace {

// Makes the message-id counter go on after id.
void RestartMessageIdsAt(uint32_t id) {
  GatewayState& g = Gateway();
  std::lock_guard<std::mutex> lock(CounterMutex());
  g.message_id_counter.store(id);
  g.message_id_started.store(true);
}

}  // namespace

uint8_t NextConcatReference() {
  GatewayState& g = Gateway();
  std::lock_guard<std::mutex> lock(CounterMutex());
  uint32_t ref;
  if (!g.concat_reference_started.load()) {
    ref = static_cast<uint32_t>(platform::UnixSeconds(platform::Now())) & 0xFF;
    g.concat_reference_started.store(true);
  } else {
    ref = (g.concat_reference.load() + 1) & 0xFF;
  }
  g.concat_reference.store(ref);
  return static_cast<uint8_t>(ref);
}

std::string EscapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

void AppendStripped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
}

}  // namespace

SpoolText& SpoolText::Section(std::string_view name) {
  text_.push_back('[');
  AppendStripped(text_, name);
  text_ += "]\r\n";
  return *this;
}

SpoolText& SpoolText::Key(std::string_view key, std::string_view value) {
  AppendStripped(text_, key);
  text_.push_back('=');
  AppendStripped(text_, value);
  text_ += "\r\n";
  return *this;
}

SpoolText& SpoolText::EscapedKey(std::string_view key, std::string_view value) {
  return Key(key, EscapeLineBreaks(value));
}

SpoolText& SpoolText::Line(std::string_view text) {
  AppendStripped(text_, text);
  text_ += "\r\n";
  return *this;
}

namespace {

// A new unnamed file of directory holding content, with its creation time
// recorded; nullopt when it cannot be made or written. A queue file (synced
// before its writer answers) may be made from a spare file; its content is
// synced before it gets a name (*synced is then set), so that the name never
// leads to what the file or its blocks held before.
std::optional<platform::NewFile> WriteNewFile(const std::string& directory,
                                              std::string_view content, bool* synced = nullptr);

// Whether a file of this extension is a message for the queue engine (an
// outbound queue file or an account's mailbox entry).
bool IsQueueFileExtension(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  return platform::EqualsNoCase(extension, "req");
}

}  // namespace

namespace {

// Publishes content under the next free unique name; the file stays claimed.
// *synced (when given) tells whether the content is on stable storage already.
std::optional<platform::ShareFile> PublishUnique(const std::string& directory,
                                                 std::string_view extension,
                                                 std::string_view content,
                                                 bool* synced = nullptr) {
  std::optional<platform::NewFile> file = WriteNewFile(directory, content, synced);
  if (!file) return std::nullopt;
  const std::string dir = WithSlash(directory);
  auto path_of = [&](uint32_t id) {
    std::string path = dir + StringPrintf("%08X", id);
    if (!extension.empty()) {
      path.push_back('.');
      path.append(extension);
    }
    return path;
  };
  for (int attempt = 0; attempt < kMaxUniqueFileTries; ++attempt) {
    if (file->Publish(path_of(NextMessageId()))) return std::move(file->file());
    if (errno != EEXIST) return std::nullopt;
  }
  // Another process counting from the same second can keep a step ahead of
  // this one for a long run of ids. Rather than lose the message, leave that
  // run: try ids drawn at random, and count on from the one that is free.
  thread_local std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < kMaxUniqueFileTries; ++attempt) {
    const uint32_t id = static_cast<uint32_t>(random());
    if (file->Publish(path_of(id))) {
      RestartMessageIdsAt(id);
      return std::move(file->file());
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The files of the thread's QueueFileCommitBatch waiting for their sync.
struct ThreadBatch {
  int depth = 0;
  std::vector<NewFileToSync> files;
  // Beside each file: its name when it can be taken back (a queue file),
  // and the submission it belongs to (QueueFileCommitBatch::NoteAccepted).
  std::vector<std::pair<std::string, int>> owners;
  // Queue files written into spare files, each with the name kept for it
  // and its submission: named at the commit, once their data is synced.
  struct Unnamed {
    platform::NewFile file;
    std::string directory;
    std::string path;
    int submission = 0;
  };
  std::vector<Unnamed> unnamed;
  int accepted = 0;
};

ThreadBatch& Batch() {
  thread_local ThreadBatch batch;
  return batch;
}

std::optional<platform::NewFile> WriteNewFile(const std::string& directory,
                                              std::string_view content, bool* synced) {
  const std::string dir = WithoutSlash(directory);
  if (synced) {
    *synced = false;
    if (std::optional<platform::NewFile> spare = platform::NewFile::CreateFromSpare(dir, content)) {
      *synced = true;
      platform::SetFileCreationTime(spare->file().fd(), platform::Now());
      return spare;
    }
  }
  std::optional<platform::NewFile> file = platform::NewFile::Create(dir);
  if (!file) return std::nullopt;
  if (!file->file().Write(content)) return std::nullopt;
  platform::SetFileCreationTime(file->file().fd(), platform::Now());
  if (synced) {
    // A new file's blocks may have held a deleted file: on a file system
    // that does not order data before metadata, a name made durable first
    // could lead to that content after a crash. Its data goes first too.
    int r;
    while ((r = ::fdatasync(file->file().fd())) != 0 && errno == EINTR) {
    }
    if (r != 0) return std::nullopt;
    *synced = true;
  }
  return file;
}

// CommitNewFile for a file named path (empty: one that is not taken back
// when its batch fails).
bool CommitNewFileOf(int fd, const std::string& directory, bool data_synced,
                     const std::string& path) {
  if (fd < 0) return false;
  ThreadBatch& batch = Batch();
  if (batch.depth > 0) {
    batch.files.push_back(NewFileToSync{fd, WithoutSlash(directory), data_synced});
    batch.owners.emplace_back(path, batch.accepted);
    return true;
  }
  const bool ok = SyncNewFile(fd, WithoutSlash(directory), data_synced);
  // A link may have sent and deleted the file meanwhile: then this close
  // frees it.
  const int error = errno;
  platform::CloseInBackground(fd);
  errno = error;
  return ok;
}

// A queue file just published: the links may take it at once (so the claim
// is given up first), and it is on stable storage before the writer goes on
// (or before its batch commits). False when the sync failed: the file is
// then taken back unless a link holds it already (it is on its way, and so
// counts as written).
bool CommitQueueFile(platform::ShareFile file, const std::string& directory,
                     bool data_synced = false) {
  const std::string path = file.path();
  const int fd = file.ReleaseDescriptor();
  NotifyQueueWork();
  if (CommitNewFileOf(fd, directory, data_synced, path)) return true;
  const int error = errno;
  const bool taken_back = platform::DeleteFileShared(path);
  errno = error;
  return !taken_back;
}

// Whether the last spool file with content could not be written: the event
// of an outage (a full disk, a failing device) is raised once, and its end
// once more, with the number of files refused in between.
std::atomic<bool> g_spool_failing{false};
std::atomic<uint32_t> g_spool_failures{0};

// Notes how writing a spool file (with content) in directory went.
void NoteSpoolWrite(bool written, const std::string& directory, int error) {
  if (written) {
    if (g_spool_failing.load(std::memory_order_relaxed) && g_spool_failing.exchange(false)) {
      const std::string text =
          StringPrintf("Spool files are written again in %s; %u could not be written before",
                       directory.c_str(), g_spool_failures.exchange(0));
      WriteDebugLog(kSpoolLogName, text);
      ReportServiceEvent(kAlertInformation, text);
    }
    return;
  }
  ++g_spool_failures;
  const std::string text =
      StringPrintf("Unable to write a spool file in %s: %s (error %d); the message is not queued",
                   directory.c_str(), std::strerror(error), error);
  WriteDebugLog(kSpoolLogName, text);
  if (!g_spool_failing.exchange(true)) ReportServiceEvent(kAlertError, text);
  errno = error;
}

}  // namespace

QueueFileCommitBatch::QueueFileCommitBatch() {
  ++Batch().depth;
}

QueueFileCommitBatch::~QueueFileCommitBatch() {
  Commit();
  --Batch().depth;
}

void QueueFileCommitBatch::Commit() {
  CommitChecked();
}

namespace {

// Syncs the thread's batch: false when a sync failed. Then every file of it
// that can still be taken back is (which file the failed sync left unsafe is
// not known), and lost gets the submissions those files belonged to. A file
// a link holds already is on its way and counts as written.
bool CommitBatch(std::set<int>* lost) {
  ThreadBatch& batch = Batch();
  batch.accepted = 0;
  bool named_ok = true;
  if (!batch.unnamed.empty()) {
    // Their data first, side by side; only then their names, which can so
    // never lead to what a spare file held before.
    std::vector<NewFileToSync> data;
    for (ThreadBatch::Unnamed& u : batch.unnamed) {
      data.push_back(NewFileToSync{u.file.file().fd(), u.directory, false});
    }
    const std::vector<char> synced = SyncFilesData(data);
    for (size_t i = 0; i < batch.unnamed.size(); ++i) {
      ThreadBatch::Unnamed& u = batch.unnamed[i];
      if (synced[i] && u.file.Publish(u.path)) {
        const int fd = u.file.file().ReleaseDescriptor();
        batch.files.push_back(NewFileToSync{fd, u.directory, true});
        batch.owners.emplace_back(u.path, u.submission);
        continue;
      }
      // Its sync failed, or another process took the name meanwhile: the
      // submission is refused and the spare file goes.
      const int error = errno;
      WriteDebugLog(kSpoolLogName, StringPrintf("Unable to name queue file %s: %s (error %d)",
                                                u.path.c_str(), std::strerror(error), error));
      if (error != EEXIST) NoteSpoolWrite(false, u.directory, error);
      lost->insert(u.submission);
      named_ok = false;
    }
    const bool any = !batch.files.empty();
    batch.unnamed.clear();
    if (any) NotifyQueueWork();
  }
  if (batch.files.empty()) return named_ok;
  const bool synced = SyncNewFiles(batch.files);
  const int error = errno;
  if (!synced) {
    for (const auto& [path, submission] : batch.owners) {
      if (path.empty() || platform::DeleteFileShared(path)) lost->insert(submission);
    }
  }
  for (const NewFileToSync& f : batch.files) platform::CloseInBackground(f.fd);
  if (!synced) NoteSpoolWrite(false, batch.files.front().directory, error);
  batch.files.clear();
  batch.owners.clear();
  return synced && named_ok;
}

}  // namespace

bool QueueFileCommitBatch::CommitChecked() {
  std::set<int> lost;
  return CommitBatch(&lost);
}

void QueueFileCommitBatch::NoteAccepted() {
  ThreadBatch& batch = Batch();
  if (batch.depth > 0) ++batch.accepted;
}

int QueueFileCommitBatch::CommitForAnswers(int* failed, int capacity) {
  std::set<int> lost;
  CommitBatch(&lost);
  int n = 0;
  for (int submission : lost) {
    if (n >= capacity) break;
    failed[n++] = submission;
  }
  return n;
}

bool CommitNewFile(int fd, const std::string& directory, bool data_synced) {
  return CommitNewFileOf(fd, directory, data_synced, std::string());
}

std::optional<platform::ShareFile> CreateUniqueFileClaimed(const std::string& directory,
                                                           std::string_view extension,
                                                           std::string_view content) {
  const bool queue_file = IsQueueFileExtension(extension);
  bool synced = false;
  std::optional<platform::ShareFile> file =
      PublishUnique(directory, extension, content, queue_file ? &synced : nullptr);
  if (file && queue_file) {
    if (!SyncNewFile(file->fd(), WithoutSlash(directory), synced)) {
      const int error = errno;
      file->DeleteAndClose();
      file.reset();
      errno = error;
    } else {
      NotifyQueueWork();
    }
  }
  if (!content.empty() && (file || errno != EEXIST)) {
    NoteSpoolWrite(file.has_value(), directory, errno);
  }
  return file;
}

std::optional<std::string> CreateUniqueFile(const std::string& directory,
                                            std::string_view extension, std::string_view content) {
  const bool queue_file = IsQueueFileExtension(extension);
  bool synced = false;
  std::optional<platform::ShareFile> file =
      PublishUnique(directory, extension, content, queue_file ? &synced : nullptr);
  std::optional<std::string> path;
  if (file) {
    path = file->path();
    if (queue_file) {
      if (!CommitQueueFile(std::move(*file), directory, synced)) path.reset();
    } else {
      file->Close();
    }
  }
  if (!content.empty() && (path || errno != EEXIST)) {
    NoteSpoolWrite(path.has_value(), directory, errno);
  }
  return path;
}

std::optional<std::string> CreateUniqueQueueFileInBatch(const std::string& directory,
                                                        std::string_view content) {
  ThreadBatch& batch = Batch();
  if (batch.depth == 0) return CreateUniqueFile(directory, "req", content);
  const std::string dir = WithoutSlash(directory);
  std::optional<platform::NewFile> spare =
      platform::NewFile::CreateFromSpareUnsynced(dir, content);
  if (!spare) return CreateUniqueFile(directory, "req", content);
  platform::SetFileCreationTime(spare->file().fd(), platform::Now());
  // A name free now; should another process take it before the commit,
  // the submission is refused then.
  for (int attempt = 0; attempt < kMaxUniqueFileTries; ++attempt) {
    std::string path = WithSlash(dir) + StringPrintf("%08X.req", NextMessageId());
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
    batch.unnamed.push_back(
        ThreadBatch::Unnamed{std::move(*spare), dir, path, batch.accepted});
    NoteSpoolWrite(true, directory, 0);
    return path;
  }
  // Ids taken for a long run: the usual way leaves it.
  return CreateUniqueFile(directory, "req", content);
}

std::string SegmentQueueFileName(std::string_view recipient, uint32_t reference, uint32_t count,
                                 uint32_t number) {
  return StringPrintf("SAR-%s-%x-%u-%u.req", SafeFileName(recipient).c_str(), reference & 0xFF,
                      count & 0xFF, number & 0xFF);
}

uint8_t NextFreeConcatReference(const std::string& directory, std::string_view recipient) {
  const std::string dir = WithoutSlash(directory);
  const std::string safe = SafeFileName(recipient);
  uint8_t first = NextConcatReference();
  uint8_t ref = first;
  // Asked of an index kept by inotify: listing the whole queue for every
  // message cost more than anything else its writer did.
  DirectoryNameIndex& segments = QueuedSegmentNames();
  for (int tries = 0; tries < 256; ++tries) {
    if (!segments.AnyBeginningWith(dir, StringPrintf("SAR-%s-%x-", safe.c_str(), ref))) {
      return ref;
    }
    ref = NextConcatReference();
  }
  return first;
}

std::optional<std::string> CreateSegmentQueueFile(const std::string& directory,
                                                  std::string_view recipient, uint32_t reference,
                                                  uint32_t count, uint32_t number,
                                                  std::string_view content, std::string* error) {
  const std::string path =
      WithSlash(directory) + SegmentQueueFileName(recipient, reference, count, number);
  bool synced = false;
  std::optional<platform::NewFile> file = WriteNewFile(directory, content, &synced);
  if (file && file->Publish(path)) {
    if (CommitQueueFile(std::move(file->file()), directory, synced)) {
      NoteSpoolWrite(true, directory, 0);
      return path;
    }
  }
  if (errno != EEXIST) NoteSpoolWrite(false, directory, errno);
  if (error) {
    *error = errno == EEXIST
                 ? StringPrintf("Segment file %s is still queued", path.c_str())
                 : StringPrintf("Error %d creating segment file %s", errno, path.c_str());
  }
  return std::nullopt;
}

std::string MessageIdFromPath(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) path = path.substr(0, dot);
  return std::string(path);
}

std::optional<platform::ShareFile> CreateFileRetry(const std::string& path,
                                                   platform::FileAccess access, unsigned share,
                                                   platform::FileDisposition disposition,
                                                   int64_t deadline_ms) {
  const int64_t start = platform::MonotonicMs();
  for (;;) {
    std::optional<platform::ShareFile> file =
        platform::ShareFile::Open(path, access, share, disposition);
    if (file) return file;
    // Only an open that someone else's hold refuses is worth another try.
    if (errno != EBUSY) return std::nullopt;
    if (platform::MonotonicMs() - start >= deadline_ms) return std::nullopt;
    if (!platform::SleepFor(std::chrono::milliseconds(kCreateFileRetryStepMs), &Gateway().stop)) {
      return std::nullopt;
    }
  }
}

}  // namespace gw
