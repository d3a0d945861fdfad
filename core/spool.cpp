#include "core/spool.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/alerts.h"
#include "core/crash_point.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/group_commit.h"
#include "core/ini.h"
#include "core/name_index.h"
#include "core/queue_wake.h"
#include "core/strings.h"
#include "core/write_outages.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/program_dir.h"
#include "platform/os/whole_number.h"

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

// Makes the directory, its entry in its parent on stable storage
// (platform::MakeDirectory); true when it exists afterwards.
bool MakeDirectory(const std::string& path) {
  return platform::MakeDirectory(WithoutSlash(path));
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
  std::string setting = GatewayIniString("GORVAN", "QDir", "", kDirSettingMax + 1);
  const bool configured = !setting.empty();
  std::string root = SettingDirectory(std::move(setting), "Q");
  // SettingDirectory makes the program's own Q when it is missing; a
  // configured directory is made here.
  if (configured) platform::EnsureDirectory(root);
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
  if (!g.message_id_started.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(CounterMutex());
    if (!g.message_id_started.load()) {
      // The first id is the time in seconds.
      g.message_id_counter.store(static_cast<uint32_t>(platform::UnixSeconds(platform::Now())) - 1);
      g.message_id_started.store(true, std::memory_order_release);
    }
  }
  // Every writer of queue files takes one: no lock for it.
  return g.message_id_counter.fetch_add(1) + 1;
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

void AppendEscapedLineBreaks(std::string& out, std::string_view text) {
  for (;;) {
    const size_t brk = text.find_first_of("\r\n");
    out.append(text.substr(0, brk));
    if (brk == std::string_view::npos) return;
    out += text[brk] == '\r' ? "\\r" : "\\n";
    text.remove_prefix(brk + 1);
  }
}

std::string EscapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedLineBreaks(out, text);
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

// Whether a file of this extension is a message for the queue engine (an
// outbound queue file or an account's mailbox entry).
bool IsQueueFileExtension(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  return platform::EqualsNoCase(extension, "req");
}

// ---- Spare files ----

// Directories whose device is remembered at most (then forgotten at once).
constexpr size_t kMaxKnownDirectories = 4096;

// A queue file removed by its holder, kept to be written anew.
struct SpareFile {
  std::string path;       // in the spare directory
  std::string directory;  // where it was a queue file
  uint64_t change = 0;    // its removal there (NoteDirectoryChange)
  int64_t since_ms = 0;   // when it was kept
};

struct SpareFiles {
  std::mutex mu;
  std::string dir;  // empty: none are kept
  dev_t dev = 0;
  uint64_t next = 0;
  std::deque<SpareFile> ready;  // oldest first
  // Whether a directory new files are made in is on the spare files' device.
  std::unordered_map<std::string, bool> same_device;
};

SpareFiles& Spares() {
  static SpareFiles* spares = new SpareFiles;  // used until the process ends
  return *spares;
}

// Removes every entry of dir (not its sub-directories).
void EmptyDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

// Keeps a queue file that its holder is done with as a spare file: moved
// into the spare directory and its content overwritten with zeros (no block
// is freed), then closed. False (the file untouched) when it is not kept.
bool KeepAsSpare(platform::ShareFile& file) {
  SpareFiles& s = Spares();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.dir.empty() || s.ready.size() >= kMaxSpareFiles) return false;
    path = s.dir + "/" + std::to_string(++s.next);
  }
  struct stat st {};
  // Only this program's own files: one another program dropped into a queue
  // directory keeps its owner wherever it goes.
  if (::fstat(file.fd(), &st) != 0 || st.st_dev != s.dev || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || static_cast<uint64_t>(st.st_size) > kMaxSpareFileSize) {
    return false;
  }
  const std::string directory = WithoutSlash(file.path().substr(0, file.path().rfind('/') + 1));
  if (!file.MoveTo(path)) return false;
  const uint64_t change = NoteDirectoryChange(directory);
  const std::string zeros(static_cast<size_t>(st.st_size), '\0');
  const bool scrubbed =
      ::pwrite(file.fd(), zeros.data(), zeros.size(), 0) == static_cast<ssize_t>(zeros.size());
  if (!scrubbed) {
    // Not kept holding what it held: removed for good.
    if (!file.DeleteAndClose()) file.Close();
    return true;
  }
  file.Close();
  std::lock_guard<std::mutex> lock(s.mu);
  s.ready.push_back(SpareFile{path, directory, change, platform::MonotonicMs()});
  return true;
}

// A spare file whose removal from its queue directory is durable, for a new
// queue file of directory; nullopt when there is none (or directory is not on
// the spare files' device).
std::optional<SpareFile> TakeSpare(const std::string& directory) {
  SpareFiles& s = Spares();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.dir.empty() || s.ready.empty()) return std::nullopt;
  auto known = s.same_device.find(directory);
  if (known == s.same_device.end()) {
    if (s.same_device.size() >= kMaxKnownDirectories) s.same_device.clear();
    struct stat st {};
    const bool same = ::stat(directory.c_str(), &st) == 0 && st.st_dev == s.dev;
    known = s.same_device.emplace(directory, same).first;
  }
  if (!known->second) return std::nullopt;
  while (!s.ready.empty()) {
    SpareFile spare = s.ready.front();
    if (!DirectoryChangeDurable(spare.directory, spare.change)) {
      // Nobody synced its old directory since: unless it waited long, a new
      // file is made instead; one that waited long has the sync made for it.
      if (platform::MonotonicMs() - spare.since_ms < kSpareSyncWaitMs) return std::nullopt;
      lock.unlock();
      struct stat st {};
      if (::stat(spare.directory.c_str(), &st) != 0 && errno == ENOENT) {
        // Its old directory is gone (a link removes an account's emptied
        // queue directory): no sync can show its removal durable there, so
        // it is no spare any more, and the next one is looked at.
        lock.lock();
        if (s.ready.empty() || s.ready.front().path != spare.path) return std::nullopt;
        s.ready.pop_front();
        lock.unlock();
        ::unlink(spare.path.c_str());
        lock.lock();
        continue;
      }
      if (!SyncNewFile(-1, spare.directory, true)) return std::nullopt;
      lock.lock();
      if (s.ready.empty() || s.ready.front().path != spare.path) return std::nullopt;
    }
    s.ready.pop_front();
    return spare;
  }
  return std::nullopt;
}

// Steps 1 and 2 of a file's life: a new file of directory holding content,
// without a name, its creation time recorded, its data synced when sync is
// set: for a queue file a spare file where one may be taken, else a file
// made unnamed. nullopt with errno set when it cannot be made, written or
// synced.
std::optional<platform::NewFile> WriteNewFile(const std::string& directory,
                                              std::string_view content, bool queue_file,
                                              bool sync) {
  const std::string dir = WithoutSlash(directory);
  std::optional<platform::NewFile> file;
  if (queue_file) {
    if (std::optional<SpareFile> spare = TakeSpare(dir)) {
      file = platform::NewFile::Reuse(spare->path, content, sync);
      if (!file) ::unlink(spare->path.c_str());
      if (file && sync) file->NoteContentSynced();
    }
  }
  if (file) {
    platform::SetFileCreationTime(file->file().fd(), platform::Now());
    CrashPoint("queue-file-written");
    return file;
  }
  file = platform::NewFile::Create(dir);
  if (!file || !file->file().Write(content)) return std::nullopt;
  platform::SetFileCreationTime(file->file().fd(), platform::Now());
  CrashPoint("queue-file-written");
  if (sync && !file->SyncContent()) {
    const int error = errno;
    WriteDebugLog("SyncNewFile",
                  StringPrintf("Error %d syncing a new file in %s", error, directory.c_str()));
    errno = error;
    return std::nullopt;
  }
  return file;
}

// Step 3: names the file under the next free unique name; it stays claimed.
std::optional<platform::ShareFile> NameUnique(platform::NewFile& file, const std::string& directory,
                                              std::string_view extension) {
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
    if (file.Publish(path_of(NextMessageId()))) return std::move(file.file());
    if (errno != EEXIST) return std::nullopt;
  }
  // Another process counting from the same second can keep a step ahead of
  // this one for a long run of ids. Rather than lose the message, leave that
  // run: try ids drawn at random, and count on from the one that is free.
  thread_local std::mt19937 random{std::random_device{}()};
  for (int attempt = 0; attempt < kMaxUniqueFileTries; ++attempt) {
    const uint32_t id = static_cast<uint32_t>(random());
    if (file.Publish(path_of(id))) {
      RestartMessageIdsAt(id);
      return std::move(file.file());
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// A file the batch made, waiting for the commit.
struct BatchFile {
  NewFileToSync sync;
  std::string path;  // a queue file to take back if the commit fails; else ""
  int submission = 0;
};

class SegmentNaming;

// The files of the thread's QueueFileCommitBatch waiting for their commit.
// A queue file of the batch written without a name, named at the commit.
struct UnnamedFile {
  platform::NewFile file;
  std::string directory;  // without its final '/'
  std::string path;       // the name it gets
  int submission = 0;
  std::function<void()> named;  // run once it is named
  std::function<void()> undo;   // gives back what named did
  // The naming file of the message whose segment this is; nullptr for a
  // file of its own.
  std::shared_ptr<SegmentNaming> naming;
  // Published under its kept name (path + ".kept") for the batch's record.
  bool kept = false;
};

struct ThreadBatch {
  int depth = 0;
  std::vector<UnnamedFile> unnamed;
  std::vector<BatchFile> files;
  // What gives back the charges of a submission whose files are taken back.
  std::vector<std::pair<int, std::function<void()>>> undo;
  std::vector<std::function<bool()>> before_naming;
  std::vector<std::function<bool(const std::vector<std::string>&)>> keep_before_naming;
  std::vector<std::function<void()>> after_naming;
  int accepted = 0;
};

// The kept name of a queue file named path (KeepBeforeNaming).
std::string KeptName(const std::string& path) {
  return path + "." + kKeptExtension;
}

ThreadBatch& Batch() {
  thread_local ThreadBatch batch;
  return batch;
}

// The spool directories whose last file with content could not be written:
// the event of an outage (a full disk, a failing device) is raised once for
// each directory, and its end once more, with the number of files refused in
// between. A file written in another directory says nothing of this one.
WriteOutages& Outages() {
  static WriteOutages outages;
  return outages;
}

// Notes how writing a spool file (with content) in directory went.
void NoteSpoolWrite(bool written, const std::string& directory, int error) {
  const std::string dir = WithoutSlash(directory);
  if (written) {
    if (const std::optional<uint32_t> refused = Outages().Written(dir)) {
      const std::string text =
          StringPrintf("Spool files are written again in %s; %u could not be written before",
                       directory.c_str(), *refused);
      WriteDebugLog(kSpoolLogName, text);
      ReportServiceEvent(kAlertInformation, text);
    }
    return;
  }
  const std::string text =
      StringPrintf("Unable to write a spool file in %s: %s (error %d); the message is not queued",
                   directory.c_str(), std::strerror(error), error);
  WriteDebugLog(kSpoolLogName, text);
  if (Outages().Failed(dir)) ReportServiceEvent(kAlertError, text);
  errno = error;
}

// Takes a queue file back whose commit failed: removed unless a link holds
// it already (it is on its way then, and counts as written). Whether it was
// taken back.
bool TakeBackQueueFile(const std::string& path) {
  return platform::DeleteFileShared(path);
}

// Step 4 for a file of directory whose data is synced (fd: its descriptor,
// or -1), or its place in the thread's batch; then the file is closed.
// path: a queue file to take back should the sync fail ("" for others).
// False when the sync failed and the file was taken back.
bool CommitFile(int fd, const std::string& directory, bool data_synced, const std::string& path) {
  ThreadBatch& batch = Batch();
  if (batch.depth > 0) {
    batch.files.push_back(
        BatchFile{NewFileToSync{fd, WithoutSlash(directory), data_synced}, path, batch.accepted});
    return true;
  }
  const bool synced = SyncNewFile(fd, WithoutSlash(directory), data_synced);
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (synced) {
    CrashPoint("queue-file-committed");
    return true;
  }
  const bool taken_back = !path.empty() && TakeBackQueueFile(path);
  errno = error;
  return !taken_back && !path.empty();
}

// Steps 3 and 4 of a queue file named path whose data is synced: the links
// may take it at once; it is on stable storage before the writer goes on
// (or before its batch commits). False when the sync failed and the file was
// taken back.
bool CommitQueueFile(platform::ShareFile file, const std::string& directory) {
  const std::string path = file.path();
  file.Close();
  CrashPoint("queue-file-named");
  NotifyQueueWork();
  return CommitFile(-1, directory, true, path);
}

// The last segment file of a message of several while its writer names the
// others: published first under the message's naming name
// (SegmentNamingFileName), which no link sends, and held until, the others
// named, it is renamed to its own segment name in one step. A link that
// claims a segment of the message meanwhile finds the naming file held and
// leaves the segment; once the rename is done the message is whole, and the
// rename wakes the links as a new file does. A writer that ends before
// leaves the naming file behind, held by nobody: whoever claims a segment of
// the message then, or the relay's next start, takes the message back
// (TakeBackUnfinishedSegments). The naming name's entry is durable before
// any other segment is named (synced with the files its batch tells of, or
// at once without a batch), and the others' entries before the rename.
class SegmentNaming {
 public:
  // last: the last segment, written without a name (its data is synced
  // with the others' before it gets its own name). nullptr, errno set, when
  // the naming name is taken or cannot be made durable.
  static std::shared_ptr<SegmentNaming> Begin(platform::NewFile last, const std::string& directory,
                                              std::string_view recipient, uint32_t reference,
                                              uint32_t count, int submission) {
    const std::string dir = WithSlash(directory);
    // Under the naming name nobody sends it: its data may wait.
    last.NoteContentSynced();
    if (!last.Publish(dir + SegmentNamingFileName(recipient, reference, count))) return nullptr;
    const bool durable = Batch().depth > 0 ? CommitFile(-1, directory, true, std::string())
                                           : SyncNewFile(-1, WithoutSlash(directory), true);
    if (!durable) {
      const int error = errno;
      last.file().DeleteAndClose();
      errno = error;
      return nullptr;
    }
    return std::shared_ptr<SegmentNaming>(new SegmentNaming(
        std::move(last), WithoutSlash(directory),
        dir + SegmentQueueFileName(recipient, reference, count, count), count - 1, submission));
  }
  SegmentNaming(const SegmentNaming&) = delete;
  SegmentNaming& operator=(const SegmentNaming&) = delete;

  int fd() { return last_.file().fd(); }
  int submission() const { return submission_; }
  const std::string& directory() const { return directory_; }
  const std::string& last_path() const { return last_path_; }
  // Another segment of the message got its name.
  void Named(const std::string& path) { named_.push_back(path); }
  // The last segment, still held, goes from its naming name to its kept
  // name (KeptName of its own), which keeps the links off the others even
  // once nobody holds it. False (errno set) when it cannot.
  bool Keep() {
    if (kept_) return true;
    kept_ = last_.file().RenameTo(KeptName(last_path_));
    return kept_;
  }
  const std::string& held_path() { return last_.file().path(); }
  bool AllOthersNamed() const { return named_.size() == others_; }

  // The last segment gets its own name, the naming name going at the same
  // moment, and is let go: the message is whole. False (errno set) when it
  // cannot have that name.
  bool Finish() {
    if (!last_.file().RenameTo(last_path_)) return false;
    last_.file().Close();
    finished_ = true;
    return true;
  }

  // Unfinished: the segments named are taken back, and the naming file
  // with them (it stays while a link holds one of them: the link's next
  // claim takes the rest back).
  ~SegmentNaming() {
    if (finished_) return;
    bool left = false;
    for (const std::string& path : named_) {
      if (!TakeBackQueueFile(path) && errno != ENOENT) left = true;
    }
    if (!left) left = !last_.file().DeleteAndClose();
    if (left) {
      WriteDebugLog(kSpoolLogName,
                    StringPrintf("Segment files of %s could not all be taken back; taken back "
                                 "when a link finds them",
                                 last_.file().path().c_str()));
    }
  }

 private:
  SegmentNaming(platform::NewFile last, std::string directory, std::string last_path, size_t others,
                int submission)
      : last_(std::move(last)),
        directory_(std::move(directory)),
        last_path_(std::move(last_path)),
        others_(others),
        submission_(submission) {}

  platform::NewFile last_;  // published under the naming name, held
  std::string directory_;   // without its final '/'
  std::string last_path_;   // its own segment name
  size_t others_;           // segments besides the last
  int submission_;
  std::vector<std::string> named_;
  bool finished_ = false;
  bool kept_ = false;
};

}  // namespace

void RemoveLeftoverSpareFiles(const std::string& program_dir) {
  const std::string shared = platform::JoinPath(program_dir, kLeftoverSpareDirectory);
  EmptyDirectory(shared);
  ::rmdir(shared.c_str());
}

void KeepSpareFiles(const std::string& program_dir, std::string_view program) {
  if (program_dir.empty()) {
    SpareFiles& s = Spares();
    std::lock_guard<std::mutex> lock(s.mu);
    s.dir.clear();
    s.ready.clear();
    return;
  }
  RemoveLeftoverSpareFiles(program_dir);
  const std::string dir = platform::JoinPath(
      program_dir, std::string(kLeftoverSpareDirectory) + "-" + std::string(program));
  SpareFiles& s = Spares();
  std::lock_guard<std::mutex> lock(s.mu);
  s.dir.clear();
  s.ready.clear();
  s.same_device.clear();
  // What a run before left: removed, whatever it holds.
  EmptyDirectory(dir);
  if (!platform::MakeNewDirectory(dir) && errno != EEXIST) return;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  s.dir = dir;
  s.dev = st.st_dev;
}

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

// Gives the batch's queue files written without a name their kept names
// (KeepBeforeNaming): their data synced side by side, each published under
// KeptName of its own name, the last segment of a segmented message moved
// from its naming name to its kept name; kept gets those names in the order
// they are to be named (a message's last segment after the others), syncs
// their directories. False (the files kept so far still held by the batch,
// dropped with it) when a sync or a name failed.
bool KeepUnnamedFiles(ThreadBatch& batch, std::vector<std::string>& kept,
                      std::vector<NewFileToSync>& syncs) {
  std::vector<NewFileToSync> data;
  std::vector<SegmentNaming*> namings;
  for (UnnamedFile& u : batch.unnamed) {
    data.push_back(NewFileToSync{u.file.file().fd(), u.directory});
    if (u.naming && std::find(namings.begin(), namings.end(), u.naming.get()) == namings.end()) {
      namings.push_back(u.naming.get());
    }
  }
  const std::string directory = batch.unnamed.front().directory;
  for (const char synced : SyncFilesData(data)) {
    if (!synced) {
      NoteSpoolWrite(false, directory, EIO);
      return false;
    }
  }
  for (UnnamedFile& u : batch.unnamed) {
    u.file.NoteContentSynced();
    if (!u.file.Publish(KeptName(u.path))) {
      const int error = errno;
      WriteDebugLog(kSpoolLogName, StringPrintf("Unable to keep queue file %s: %s (error %d)",
                                                u.path.c_str(), std::strerror(error), error));
      if (error != EEXIST) NoteSpoolWrite(false, u.directory, error);
      return false;
    }
    u.kept = true;
    kept.push_back(KeptName(u.path));
    syncs.push_back(NewFileToSync{-1, u.directory, true});
  }
  for (SegmentNaming* naming : namings) {
    if (!naming->Keep()) {
      NoteSpoolWrite(false, naming->directory(), errno);
      return false;
    }
    kept.push_back(naming->held_path());
  }
  return true;
}

// Makes the batch's files that are no queue files (a stored message, its
// status file) durable, data and name, before any queue file written
// without a name is named: such a queue file (a notification) tells of
// them, and a link may send it as soon as it has its name. Then the work
// before the naming runs. False when a sync failed or that work did: the
// queue files waiting for their names are then dropped unnamed, their
// submissions lost, and the other files stay as they are.
bool CommitToldFiles(ThreadBatch& batch, std::set<int>* lost) {
  std::vector<std::function<bool()>> before;
  before.swap(batch.before_naming);
  std::vector<std::function<bool(const std::vector<std::string>&)>> keep;
  keep.swap(batch.keep_before_naming);
  std::vector<std::string> kept;
  auto drop_unnamed = [&] {
    for (UnnamedFile& u : batch.unnamed) {
      lost->insert(u.submission);
      if (u.kept) u.file.file().DeleteAndClose();
    }
    batch.unnamed.clear();
  };
  auto run_before = [&] {
    bool ok = true;
    for (const std::function<bool()>& fn : before) ok = fn() && ok;
    for (const auto& fn : keep) ok = fn(kept) && ok;
    if (!ok) drop_unnamed();
    if (ok && !kept.empty()) CrashPoint("kept-files-recorded");
    return ok;
  };
  std::vector<NewFileToSync> syncs;
  std::vector<BatchFile> queue_files;
  for (BatchFile& f : batch.files) {
    if (f.path.empty()) {
      syncs.push_back(f.sync);
    } else {
      queue_files.push_back(std::move(f));
    }
  }
  batch.files.swap(queue_files);
  if (!keep.empty() && !batch.unnamed.empty() && !KeepUnnamedFiles(batch, kept, syncs)) {
    drop_unnamed();
    for (const NewFileToSync& f : syncs) {
      if (f.fd >= 0) ::close(f.fd);
    }
    return false;
  }
  if (syncs.empty()) return run_before();
  const bool synced = SyncNewFiles(syncs);
  const int error = errno;
  for (const NewFileToSync& f : syncs) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (synced) {
    CrashPoint("told-files-committed");
    return run_before();
  }
  drop_unnamed();
  NoteSpoolWrite(false, syncs.front().directory, error);
  return false;
}

// Names the batch's files written without a name: their data synced side
// by side first, then each named and its named() run, in the order of the
// submissions, then the work after the naming. A submission is named whole
// or not at all: when one of its files cannot be named (its sync failed, or
// another program took its name), the submission is lost, those of its
// files named already are taken back at once (their undo runs with the
// submission's at the commit) and the rest stay unnamed. The named ones
// join the batch's files for the directory syncs. The last segment of a
// segmented message waits under its naming name until the others are named
// and their names durable (one directory sync for all such messages of the
// batch); then it is renamed to its own name. A message that is not named
// whole is taken back, its naming file with it.
void NameUnnamedFiles(ThreadBatch& batch, std::set<int>* lost) {
  std::vector<UnnamedFile> unnamed;
  unnamed.swap(batch.unnamed);
  std::vector<std::function<void()>> after;
  after.swap(batch.after_naming);
  if (!unnamed.empty()) {
    // The data of every file, the last segments of segmented messages
    // among them, side by side.
    std::vector<NewFileToSync> data;
    for (UnnamedFile& u : unnamed) data.push_back(NewFileToSync{u.file.file().fd(), u.directory});
    std::vector<SegmentNaming*> namings;  // a message's segments follow each other
    for (UnnamedFile& u : unnamed) {
      if (!u.naming || (!namings.empty() && namings.back() == u.naming.get())) continue;
      namings.push_back(u.naming.get());
      data.push_back(NewFileToSync{u.naming->fd(), u.directory});
    }
    const std::vector<char> synced = SyncFilesData(data);
    const size_t first_named = batch.files.size();
    auto fail = [&](int submission, const std::string& path, const std::string& directory,
                    int error) {
      WriteDebugLog(kSpoolLogName, StringPrintf("Unable to name queue file %s: %s (error %d)",
                                                path.c_str(), std::strerror(error), error));
      if (error != EEXIST) NoteSpoolWrite(false, directory, error);
      lost->insert(submission);
      for (size_t k = first_named; k < batch.files.size(); ++k) {
        BatchFile& f = batch.files[k];
        if (f.submission != submission || f.path.empty()) continue;
        TakeBackQueueFile(f.path);
        f.path.clear();
      }
    };
    for (size_t k = 0; k < namings.size(); ++k) {
      if (!synced[unnamed.size() + k]) {
        fail(namings[k]->submission(), namings[k]->last_path(), namings[k]->directory(), EIO);
      }
    }
    // Segmented messages whose other segments have their names.
    std::vector<std::shared_ptr<SegmentNaming>> named_but_last;
    for (size_t i = 0; i < unnamed.size(); ++i) {
      UnnamedFile& u = unnamed[i];
      // A message's naming ends with the last reference to it: one named
      // whole is finished below, one that is not takes its segments back.
      const std::shared_ptr<SegmentNaming> naming = std::move(u.naming);
      if (lost->contains(u.submission)) {
        if (u.kept) u.file.file().DeleteAndClose();
        continue;
      }
      if (synced[i]) u.file.NoteContentSynced();
      if (!synced[i] || !(u.kept ? u.file.file().RenameTo(u.path) : u.file.Publish(u.path))) {
        const int error = synced[i] ? errno : EIO;
        if (u.kept) u.file.file().DeleteAndClose();
        fail(u.submission, u.path, u.directory, error);
        continue;
      }
      u.file.file().Close();
      CrashPoint("queue-file-named");
      batch.files.push_back(BatchFile{NewFileToSync{-1, u.directory, true}, u.path, u.submission});
      if (naming) {
        naming->Named(u.path);
        if (naming->AllOthersNamed()) named_but_last.push_back(naming);
      }
      if (u.named) u.named();
      if (u.undo) batch.undo.emplace_back(u.submission, std::move(u.undo));
    }
    unnamed.clear();
    // Their last segments get their names once the others' are durable.
    if (!named_but_last.empty()) {
      std::vector<NewFileToSync> directories;
      for (const auto& naming : named_but_last) {
        directories.push_back(NewFileToSync{-1, naming->directory(), true});
      }
      const bool durable = SyncNewFiles(directories);
      const int error = errno;
      for (const auto& naming : named_but_last) {
        if (lost->contains(naming->submission())) continue;
        if (!durable || !naming->Finish()) {
          fail(naming->submission(), naming->last_path(), naming->directory(),
               durable ? errno : error);
          continue;
        }
        CrashPoint("queue-file-named");
        batch.files.push_back(BatchFile{NewFileToSync{-1, naming->directory(), true},
                                        naming->last_path(), naming->submission()});
      }
      named_but_last.clear();
    }
    NotifyQueueWork();
  }
  for (const std::function<void()>& fn : after) fn();
}

// Commits the thread's batch: makes its files that are no queue files
// durable, names its files written without a name, then syncs the
// directories of all its queue files: false when a sync failed or a file
// could not be named. Then every queue file of it that can still be
// taken back is (which file the failed sync left unsafe is not known), and
// lost gets the submissions those files belonged to, whose charges are
// given back. A file a link holds already is on its way and counts as
// written.
bool CommitBatch(std::set<int>* lost) {
  ThreadBatch& batch = Batch();
  batch.accepted = 0;
  const bool told_files_kept = CommitToldFiles(batch, lost);
  NameUnnamedFiles(batch, lost);
  std::vector<BatchFile> files;
  files.swap(batch.files);
  std::vector<std::pair<int, std::function<void()>>> undo;
  undo.swap(batch.undo);
  // What the lost submissions' named() did (and their writers' charges) is
  // given back.
  auto give_back = [&] {
    for (auto& [submission, fn] : undo) {
      if (lost->contains(submission)) fn();
    }
  };
  if (files.empty()) {
    give_back();
    return told_files_kept && lost->empty();
  }
  std::vector<NewFileToSync> syncs;
  for (const BatchFile& f : files) syncs.push_back(f.sync);
  const bool synced = SyncNewFiles(syncs);
  const int error = errno;
  for (const BatchFile& f : files) {
    if (f.sync.fd >= 0) ::close(f.sync.fd);
  }
  if (!synced) {
    for (const BatchFile& f : files) {
      if (f.path.empty() || TakeBackQueueFile(f.path)) lost->insert(f.submission);
    }
  } else {
    CrashPoint("queue-file-committed");
  }
  give_back();
  if (synced) return told_files_kept && lost->empty();
  NoteSpoolWrite(false, files.front().sync.directory, error);
  return false;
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

bool QueueFileCommitBatch::KeepBeforeNaming(
    std::function<bool(const std::vector<std::string>&)> record) {
  ThreadBatch& batch = Batch();
  if (batch.depth == 0) return record({});
  batch.keep_before_naming.push_back(std::move(record));
  return true;
}

bool QueueFileCommitBatch::BeforeNaming(std::function<bool()> fn) {
  ThreadBatch& batch = Batch();
  if (batch.depth == 0) return fn();
  batch.before_naming.push_back(std::move(fn));
  return true;
}

void QueueFileCommitBatch::AfterNaming(std::function<void()> fn) {
  ThreadBatch& batch = Batch();
  if (batch.depth == 0) {
    fn();
    return;
  }
  batch.after_naming.push_back(std::move(fn));
}

void QueueFileCommitBatch::UndoIfTakenBack(std::function<void()> undo) {
  ThreadBatch& batch = Batch();
  if (batch.depth > 0) batch.undo.emplace_back(batch.accepted, std::move(undo));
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
  if (fd < 0) return false;
  return CommitFile(fd, directory, data_synced, std::string());
}

std::optional<platform::ShareFile> ClaimQueueFile(const std::string& path) {
  return platform::ShareFile::OpenClaim(path);
}

void RemoveSettledQueueFile(platform::ShareFile& file) {
  if (KeepAsSpare(file) || file.DeleteAndClose()) return;
  // Someone reads it: emptied, it counts as done when it is found again.
  file.Truncate(0);
  file.Close();
}

namespace {
// Written over the start of a settled file: a NUL, which no queue file
// begins with, and a word that no file of other bytes is likely to begin
// with either (binary junk is moved aside, not taken for settled).
constexpr std::string_view kSettledMark{"\0SETTLED", 8};
}  // namespace

bool MarkQueueFileSettled(platform::ShareFile& file) {
  return ::pwrite(file.fd(), kSettledMark.data(), kSettledMark.size(), 0) ==
         static_cast<ssize_t>(kSettledMark.size());
}

bool IsSettledQueueFileText(std::string_view text) {
  return text.empty() || text.starts_with(kSettledMark);
}

std::optional<platform::ShareFile> CreateUniqueFileClaimed(const std::string& directory,
                                                           std::string_view extension,
                                                           std::string_view content) {
  const bool queue_file = IsQueueFileExtension(extension);
  std::optional<platform::ShareFile> file;
  if (std::optional<platform::NewFile> made =
          WriteNewFile(directory, content, queue_file, !content.empty())) {
    file = NameUnique(*made, directory, extension);
  }
  if (file && queue_file) {
    CrashPoint("queue-file-named");
    // Synced at once: the caller goes on with the file in hand.
    if (!SyncNewFile(-1, WithoutSlash(directory), true)) {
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
  std::optional<platform::ShareFile> file;
  if (std::optional<platform::NewFile> made =
          WriteNewFile(directory, content, queue_file, !content.empty())) {
    file = NameUnique(*made, directory, extension);
  }
  std::optional<std::string> path;
  if (file) {
    path = file->path();
    if (queue_file) {
      if (!CommitQueueFile(std::move(*file), directory)) path.reset();
    } else {
      file->Close();
    }
  }
  if (!content.empty() && (path || errno != EEXIST)) {
    NoteSpoolWrite(path.has_value(), directory, errno);
  }
  return path;
}

std::optional<std::string> CreateUniqueStemDirectory(const std::string& directory,
                                                     std::string_view extension) {
  const std::string dir = WithSlash(directory);
  for (int attempt = 0; attempt < kMaxUniqueFileTries; ++attempt) {
    const std::string stem = dir + StringPrintf("%08X", NextMessageId());
    struct stat st {};
    if (::lstat((stem + "." + std::string(extension)).c_str(), &st) == 0) continue;
    if (platform::MakeNewDirectory(stem)) return stem;
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

bool PublishWholeFile(const std::string& path, std::string_view content, bool durable) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::optional<platform::NewFile> file = platform::NewFile::CreateWithContent(dir, content);
  if (!file || !file->Publish(path)) return false;
  if (durable && !SyncNewFile(file->file().fd(), dir, true)) {
    const int error = errno;
    ::unlink(path.c_str());
    errno = error;
    return false;
  }
  file->file().Close();
  return true;
}

std::optional<std::string> CreateQueueFileNamedAtCommit(const std::string& directory,
                                                        std::string_view content,
                                                        std::function<void()> named,
                                                        std::function<void()> undo,
                                                        std::string_view extension) {
  ThreadBatch& batch = Batch();
  if (batch.depth == 0) {
    std::optional<std::string> path = CreateUniqueFile(directory, extension, content);
    if (path && named) named();
    return path;
  }
  const std::string dir = WithoutSlash(directory);
  std::optional<platform::NewFile> file =
      WriteNewFile(dir, content, IsQueueFileExtension(extension), false);
  if (!file) {
    NoteSpoolWrite(false, directory, errno);
    return std::nullopt;
  }
  // A name no file has now: one that another program takes before the
  // commit costs the submission then.
  for (int attempt = 0; attempt < kMaxUniqueFileTries; ++attempt) {
    std::string path = WithSlash(dir) + StringPrintf("%08X.", NextMessageId());
    path.append(extension);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
    batch.unnamed.push_back(UnnamedFile{std::move(*file), dir, path, batch.accepted,
                                        std::move(named), std::move(undo), nullptr});
    NoteSpoolWrite(true, directory, 0);
    return path;
  }
  // Ids taken for a long run: the usual way leaves it.
  std::optional<std::string> path = CreateUniqueFile(directory, extension, content);
  if (path && named) named();
  return path;
}

std::string SegmentQueueFileName(std::string_view recipient, uint32_t reference, uint32_t count,
                                 uint32_t number) {
  return StringPrintf("SAR-%s-%x-%u-%u.req", SafeFileName(recipient).c_str(), reference & 0xFFFF,
                      count & 0xFF, number & 0xFF);
}

std::string SegmentNamingFileName(std::string_view recipient, uint32_t reference, uint32_t count) {
  std::string name = SegmentQueueFileName(recipient, reference, count, count);
  name.resize(name.size() - 3);  // "req"
  return name + kSegmentNamingExtension;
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

namespace {

// Names a segment file whose data is synced (nullopt: it could not be
// written) and commits it: the path, or nullopt with errno set (EEXIST: a
// segment file of that name is still queued).
std::optional<std::string> NameSegmentFile(std::optional<platform::NewFile>& file,
                                           const std::string& directory, const std::string& path) {
  if (file && file->Publish(path) && CommitQueueFile(std::move(file->file()), directory)) {
    NoteSpoolWrite(true, directory, 0);
    return path;
  }
  if (errno != EEXIST) NoteSpoolWrite(false, directory, errno);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CreateSegmentQueueFile(const std::string& directory,
                                                  std::string_view recipient, uint32_t reference,
                                                  uint32_t count, uint32_t number,
                                                  std::string_view content, std::string* error) {
  const std::string path =
      WithSlash(directory) + SegmentQueueFileName(recipient, reference, count, number);
  std::optional<platform::NewFile> file = WriteNewFile(directory, content, true, true);
  std::optional<std::string> named = NameSegmentFile(file, directory, path);
  if (!named && error) {
    *error = errno == EEXIST
                 ? StringPrintf("Segment file %s is still queued", path.c_str())
                 : StringPrintf("Error %d creating segment file %s", errno, path.c_str());
  }
  return named;
}

std::vector<std::optional<std::string>> CreateSegmentQueueFiles(
    const std::string& directory, std::string_view recipient, uint32_t reference,
    const std::vector<std::string>& contents) {
  const std::string dir = WithoutSlash(directory);
  const uint32_t count = static_cast<uint32_t>(contents.size());
  auto path_of = [&](size_t i) {
    return WithSlash(directory) +
           SegmentQueueFileName(recipient, reference, count, static_cast<uint32_t>(i + 1));
  };
  std::vector<std::optional<std::string>> paths(contents.size());
  // Every segment is written first; a message is queued whole or not at all.
  std::vector<platform::NewFile> files;
  for (const std::string& content : contents) {
    std::optional<platform::NewFile> file = WriteNewFile(dir, content, true, false);
    if (!file) {
      NoteSpoolWrite(false, directory, errno);
      return paths;
    }
    files.push_back(std::move(*file));
  }
  if (files.size() == 1) {
    std::optional<platform::NewFile> file = std::move(files.front());
    if (Batch().depth == 0) {
      paths[0] = NameSegmentFile(file, directory, path_of(0));
    } else {
      paths[0] = path_of(0);
      Batch().unnamed.push_back(UnnamedFile{std::move(*file), dir, *paths[0], Batch().accepted,
                                            nullptr, nullptr, nullptr});
    }
    return paths;
  }
  ThreadBatch& batch = Batch();
  std::shared_ptr<SegmentNaming> naming = SegmentNaming::Begin(
      std::move(files.back()), dir, recipient, reference, count, batch.accepted);
  files.pop_back();
  if (!naming) {
    const int error = errno;
    WriteDebugLog(kSpoolLogName,
                  StringPrintf("Unable to begin naming segment files %s: %s (error %d)",
                               path_of(count - 1).c_str(), std::strerror(error), error));
    if (error != EEXIST) NoteSpoolWrite(false, directory, error);
    return paths;
  }
  if (batch.depth > 0) {
    // Named at the commit, after what they tell of is durable.
    for (size_t i = 0; i < files.size(); ++i) {
      paths[i] = path_of(i);
      batch.unnamed.push_back(UnnamedFile{std::move(files[i]), dir, *paths[i], batch.accepted,
                                          nullptr, nullptr, naming});
    }
    paths.back() = path_of(count - 1);
    return paths;
  }
  // The segments' data is synced side by side, so that the message waits for
  // one sync instead of one per segment; then the others are named, their
  // names made durable, and the last one named.
  std::vector<NewFileToSync> data;
  for (platform::NewFile& file : files) data.push_back(NewFileToSync{file.file().fd(), dir});
  data.push_back(NewFileToSync{naming->fd(), dir});
  for (const char synced : SyncFilesData(data)) {
    if (!synced) {
      NoteSpoolWrite(false, directory, EIO);
      return paths;  // the naming goes unnamed with the rest
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].NoteContentSynced();
    const std::string path = path_of(i);
    if (!files[i].Publish(path)) {
      if (errno != EEXIST) NoteSpoolWrite(false, directory, errno);
      return paths;  // the segments named are taken back with the naming
    }
    files[i].file().Close();
    naming->Named(path);
    CrashPoint("queue-file-named");
  }
  if (!SyncNewFile(-1, dir, true) || !naming->Finish()) {
    if (errno != EEXIST) NoteSpoolWrite(false, directory, errno);
    return paths;
  }
  CrashPoint("queue-file-named");
  naming.reset();
  NotifyQueueWork();
  if (!SyncNewFile(-1, dir, true)) {
    // As any queue file whose name could not be made durable: taken back
    // unless a link holds it already.
    const int error = errno;
    for (size_t i = 0; i < contents.size(); ++i) TakeBackQueueFile(path_of(i));
    NoteSpoolWrite(false, directory, error);
    return paths;
  }
  CrashPoint("queue-file-committed");
  NoteSpoolWrite(true, directory, 0);
  for (size_t i = 0; i < contents.size(); ++i) paths[i] = path_of(i);
  return paths;
}

namespace {

// A segment file's name "<group>-<number>.<extension>", the group being
// "SAR-<recipient>-<reference>-<count>".
struct SegmentFileName {
  std::string group;
  uint32_t count = 0;
  uint32_t number = 0;
};

// A segment count or number: at most 255.
std::optional<uint32_t> DecimalOf(std::string_view text) {
  const std::optional<long> value = platform::ParseWholeNumber(text);
  if (!value || *value > 255) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<SegmentFileName> ParseSegmentFileName(std::string_view name) {
  if (!platform::StartsWithNoCase(name, "SAR-")) return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view base = name.substr(0, dot);
  const size_t number_dash = base.rfind('-');
  if (number_dash == std::string_view::npos || number_dash < 4) return std::nullopt;
  const size_t count_dash = base.rfind('-', number_dash - 1);
  if (count_dash == std::string_view::npos || count_dash < 4) return std::nullopt;
  const std::optional<uint32_t> count =
      DecimalOf(base.substr(count_dash + 1, number_dash - count_dash - 1));
  const std::optional<uint32_t> number = DecimalOf(base.substr(number_dash + 1));
  if (!count || !number) return std::nullopt;
  return SegmentFileName{std::string(base.substr(0, number_dash)), *count, *number};
}

// The naming file of the message of a segment (SegmentNamingFileName).
std::string NamingFileOf(const SegmentFileName& segment) {
  return segment.group + StringPrintf("-%u.", segment.count) + kSegmentNamingExtension;
}

// Takes back a message whose writer ended while it named the segment
// files: every other segment named is removed unsent (in_hand, the one the
// caller claimed, named in_hand_name, among them), then the naming file
// (claimed; it holds the last segment). One that a link holds at this
// moment stays, and so does the naming file: the next claim of a segment
// takes the rest.
void TakeBackUnfinishedSegments(platform::ShareFile naming, const std::string& directory,
                                const SegmentFileName& segment, platform::ShareFile* in_hand,
                                std::string_view in_hand_name) {
  const std::string dir = WithSlash(directory);
  bool left = false;
  for (uint32_t i = 1; i < segment.count; ++i) {
    const std::string name = segment.group + StringPrintf("-%u.req", i);
    if (in_hand && platform::EqualsNoCase(name, in_hand_name)) {
      RemoveSettledQueueFile(*in_hand);
      continue;
    }
    std::optional<platform::ShareFile> file = ClaimQueueFile(dir + name);
    if (file) {
      RemoveSettledQueueFile(*file);
    } else if (errno != ENOENT) {
      left = true;
    }
  }
  const std::string path = naming.path();
  if (left || !naming.DeleteAndClose()) {
    naming.Close();
    return;
  }
  WriteDebugLog(kSpoolLogName,
                StringPrintf("Segment files of %s taken back unsent: their writer ended before "
                             "it had named them all",
                             path.c_str()));
}

}  // namespace

bool SegmentFileMayGo(platform::ShareFile& file, const std::string& directory,
                      std::string_view name) {
  const std::optional<SegmentFileName> segment = ParseSegmentFileName(name);
  if (!segment || segment->count < 2) return true;
  const std::string naming = WithSlash(directory) + NamingFileOf(*segment);
  struct stat st {};
  if (::lstat(naming.c_str(), &st) != 0) {
    // The last segment under its kept name: its writer, or the writer's
    // next start, names it.
    return ::lstat(KeptName(WithSlash(directory) + segment->group +
                            StringPrintf("-%u.req", segment->count))
                       .c_str(),
                   &st) != 0;
  }
  std::optional<platform::ShareFile> held = ClaimQueueFile(naming);
  // Gone meanwhile: the message is whole. Held: its writer names it still.
  if (!held) return errno == ENOENT;
  TakeBackUnfinishedSegments(std::move(*held), directory, *segment, &file, name);
  return false;
}

void TakeBackUnfinishedSegmentFiles(const std::string& queue_directory) {
  const std::string root = WithSlash(queue_directory);
  std::vector<std::string> directories{root};
  for (const platform::DirEntry& e : platform::ListDirectoryNames(root, "*")) {
    if (e.is_directory) directories.push_back(root + e.name + "/");
  }
  const std::string pattern = std::string("SAR-*.") + kSegmentNamingExtension;
  const std::string kept_pattern = std::string("*.") + kKeptExtension;
  for (const std::string& directory : directories) {
    for (const platform::DirEntry& e : platform::ListDirectoryNames(directory, pattern)) {
      const std::optional<SegmentFileName> segment = ParseSegmentFileName(e.name);
      if (e.is_directory || !segment || segment->number != segment->count) continue;
      // Held: its writer names the message still.
      if (std::optional<platform::ShareFile> held = ClaimQueueFile(directory + e.name)) {
        TakeBackUnfinishedSegments(std::move(*held), directory, *segment, nullptr, "");
      }
    }
    // Kept files no record named: their writer ended before it recorded them.
    for (const platform::DirEntry& e : platform::ListDirectoryNames(directory, kept_pattern)) {
      if (e.is_directory) continue;
      std::optional<platform::ShareFile> held = ClaimQueueFile(directory + e.name);
      if (!held) continue;
      const std::string own = e.name.substr(0, e.name.size() - std::strlen(kKeptExtension) - 1);
      const std::optional<SegmentFileName> segment = ParseSegmentFileName(own);
      if (segment && segment->count >= 2 && segment->number == segment->count) {
        TakeBackUnfinishedSegments(std::move(*held), directory, *segment, nullptr, "");
      } else if (held->DeleteAndClose()) {
        WriteDebugLog(kSpoolLogName, "Kept queue file " + directory + e.name +
                                         " taken back unsent: its writer ended before it "
                                         "recorded it");
      }
    }
  }
}

void FinishKeptQueueFiles(const std::vector<std::string>& kept) {
  std::vector<NewFileToSync> directories;
  const std::string suffix = std::string(".") + kKeptExtension;
  // Messages of several segments one of which could not be named: their
  // last segment takes them back.
  std::set<std::string> broken;
  for (const std::string& path : kept) {
    if (!path.ends_with(suffix)) continue;
    std::optional<platform::ShareFile> file = ClaimQueueFile(path);
    if (!file) continue;  // named already
    const std::string own = path.substr(0, path.size() - suffix.size());
    const size_t slash = own.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : own.substr(0, slash);
    const std::optional<SegmentFileName> segment =
        ParseSegmentFileName(own.substr(slash == std::string::npos ? 0 : slash + 1));
    const bool last = segment && segment->count >= 2 && segment->number == segment->count;
    if (!(last && broken.contains(directory + "/" + segment->group)) && file->RenameTo(own)) {
      file->Close();
      WriteDebugLog(kSpoolLogName, "Kept queue file " + own + " named after its writer's end");
      if (directories.empty() || directories.back().directory != directory) {
        directories.push_back(NewFileToSync{-1, directory, true});
      }
      continue;
    }
    const int error = errno;
    WriteDebugLog(kSpoolLogName, StringPrintf("Unable to name kept queue file %s: %s (error %d)",
                                              path.c_str(), std::strerror(error), error));
    if (last) {
      TakeBackUnfinishedSegments(std::move(*file), directory, *segment, nullptr, "");
    } else {
      if (segment && segment->count >= 2) broken.insert(directory + "/" + segment->group);
      file->DeleteAndClose();
    }
  }
  if (!directories.empty()) {
    SyncNewFiles(directories);
    NotifyQueueWork();
  }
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
