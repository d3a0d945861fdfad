#include "core/spool.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <unordered_map>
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
#include "platform/os/process_instance.h"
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
    std::string content;  // handed to the links with the file
  };
  std::vector<Unnamed> unnamed;
  int accepted = 0;
  // Work for the next commit (QueueFileCommitBatch::AtNextCommit).
  std::vector<std::function<void()>> at_commit;
};

ThreadBatch& Batch() {
  thread_local ThreadBatch batch;
  return batch;
}

// A new file (not a spare one) of dir holding content, its creation time
// recorded; its data is not synced.
std::optional<platform::NewFile> NewFileHolding(const std::string& dir, std::string_view content) {
  std::optional<platform::NewFile> file = platform::NewFile::Create(dir);
  if (!file || !file->file().Write(content)) return std::nullopt;
  platform::SetFileCreationTime(file->file().fd(), platform::Now());
  return file;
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
  std::optional<platform::NewFile> file = NewFileHolding(dir, content);
  if (!file) return std::nullopt;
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
  // A file whose data is synced needs no descriptor here (a queue file
  // handed to the links keeps its own).
  if (fd < 0 && !data_synced) return false;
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

// ---- Queue files handed to the links ----

struct HandedOverFile {
  platform::ShareFile file;
  std::string content;
  uint64_t number = 0;
};

struct HandedOverFiles {
  std::mutex mu;
  std::multiset<std::string> roots;  // of the takers that scan; one each
  uint64_t next = 0;
  std::unordered_map<std::string, HandedOverFile> files;
  // Hand-over times, oldest first, with each file's number; an entry whose
  // file was taken meanwhile is passed over.
  std::deque<std::tuple<int64_t, uint64_t, std::string>> order;
};

// A forked child starts without any (it has no link threads).
HandedOverFiles& HandedOver() {
  return platform::ProcessInstance<HandedOverFiles>();
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One spelling of a path for writers and links alike ("a//b" is "a/b").
std::string OneSlash(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

// Whether a directory (with a final '/') is a queue root a taker scans, or
// a first-level sub-directory of one.
bool ScannedByTakers(const HandedOverFiles& h, const std::string& directory) {
  if (h.roots.contains(directory)) return true;
  const size_t slash = directory.rfind('/', directory.size() - 2);
  return slash != std::string::npos && h.roots.contains(directory.substr(0, slash + 1));
}

// Takes out the files that waited longer than max_age_ms; the caller closes
// them (outside the lock).
void TakeStaleLocked(HandedOverFiles& h, int64_t max_age_ms,
                     std::vector<platform::ShareFile>& stale) {
  const int64_t now = SteadyMs();
  while (!h.order.empty()) {
    auto& [since, number, path] = h.order.front();
    auto it = h.files.find(path);
    const bool waiting = it != h.files.end() && it->second.number == number;
    if (waiting && now - since < max_age_ms) break;
    if (waiting) {
      stale.push_back(std::move(it->second.file));
      h.files.erase(it);
    }
    h.order.pop_front();
  }
}

void CloseAll(std::vector<platform::ShareFile>& files) {
  for (platform::ShareFile& f : files) f.Close();
}

// Files that may wait at once: kMaxHandedOverFiles, and never more than a
// sixteenth of the descriptors the process may open, so that its
// connections still find theirs.
size_t MaxHandedOverFiles() {
  static const size_t max = [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return kMaxHandedOverFiles;
    }
    return std::min(kMaxHandedOverFiles, static_cast<size_t>(limit.rlim_cur / 16));
  }();
  return max;
}

// Hands a queue file just published, claimed, to the link threads (see
// QueueFileTaker); false (file untouched) when it is not handed over.
bool HandOverQueueFile(platform::ShareFile& file, const std::string& directory,
                       std::string_view content) {
  HandedOverFiles& h = HandedOver();
  std::vector<platform::ShareFile> stale;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    if (h.roots.empty()) return false;
    TakeStaleLocked(h, kHandOverMaxAgeMs, stale);
    const std::string path = OneSlash(file.path());
    if (h.files.size() < MaxHandedOverFiles() &&
        ScannedByTakers(h, OneSlash(WithSlash(directory))) && !h.files.contains(path)) {
      const uint64_t number = ++h.next;
      h.order.emplace_back(SteadyMs(), number, path);
      h.files.emplace(path, HandedOverFile{std::move(file), std::string(content), number});
      taken = true;
    }
  }
  CloseAll(stale);
  return taken;
}

// A queue file whose commit failed, taken back: removed unless a link holds
// it already (it is on its way then, and counts as written). Whether it was
// taken back.
bool TakeBackQueueFile(const std::string& path) {
  std::string content;
  if (std::optional<platform::ShareFile> file = TakeHandedOverQueueFile(path, &content)) {
    if (file->DeleteAndClose()) return true;
    file->Close();
  }
  return platform::DeleteFileShared(path);
}

// A queue file just published: the links may take it at once (so the claim
// is given up first, or handed to them with the content when one is given
// and the data is synced), and it is on stable storage before the writer
// goes on (or before its batch commits). False when the sync failed: the
// file is then taken back unless a link holds it already (it is on its way,
// and so counts as written).
bool CommitQueueFile(platform::ShareFile file, const std::string& directory, bool data_synced,
                     std::optional<std::string_view> content = std::nullopt) {
  const std::string path = file.path();
  // A file whose data is synced needs no descriptor for its commit.
  const bool handed_over = data_synced && content && HandOverQueueFile(file, directory, *content);
  const int fd = handed_over ? -1 : file.ReleaseDescriptor();
  NotifyQueueWork();
  if (CommitNewFileOf(fd, directory, data_synced, path)) return true;
  const int error = errno;
  const bool taken_back = TakeBackQueueFile(path);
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

QueueFileTaker::QueueFileTaker() = default;

QueueFileTaker::~QueueFileTaker() {
  Scans("");
}

void QueueFileTaker::Scans(const std::string& root) {
  const std::string spelled = root.empty() ? std::string() : OneSlash(WithSlash(root));
  if (spelled == root_) return;
  HandedOverFiles& h = HandedOver();
  std::vector<platform::ShareFile> released;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    if (!root_.empty()) {
      auto it = h.roots.find(root_);
      if (it != h.roots.end()) h.roots.erase(it);
    }
    if (!spelled.empty()) h.roots.insert(spelled);
    // Nobody takes them any more: every claim is given up.
    if (h.roots.empty()) {
      for (auto& [path, f] : h.files) released.push_back(std::move(f.file));
      h.files.clear();
      h.order.clear();
    }
  }
  root_ = spelled;
  CloseAll(released);
}

std::optional<platform::ShareFile> TakeHandedOverQueueFile(const std::string& path,
                                                           std::string* content) {
  HandedOverFiles& h = HandedOver();
  std::lock_guard<std::mutex> lock(h.mu);
  if (h.files.empty()) return std::nullopt;
  auto it = h.files.find(OneSlash(path));
  if (it == h.files.end()) return std::nullopt;
  std::optional<platform::ShareFile> file(std::move(it->second.file));
  if (content) *content = std::move(it->second.content);
  h.files.erase(it);
  return file;
}

void ReleaseHandedOverQueueFiles(int64_t max_age_ms) {
  HandedOverFiles& h = HandedOver();
  std::vector<platform::ShareFile> stale;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    TakeStaleLocked(h, max_age_ms, stale);
  }
  CloseAll(stale);
}

size_t HandedOverQueueFiles() {
  HandedOverFiles& h = HandedOver();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.files.size();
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

// Syncs the thread's batch: false when a sync failed. Then every file of it
// that can still be taken back is (which file the failed sync left unsafe is
// not known), and lost gets the submissions those files belonged to. A file
// a link holds already is on its way and counts as written.
bool CommitBatch(std::set<int>* lost) {
  ThreadBatch& batch = Batch();
  batch.accepted = 0;
  if (!batch.at_commit.empty()) {
    std::vector<std::function<void()>> work;
    work.swap(batch.at_commit);
    for (const std::function<void()>& fn : work) fn();
  }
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
        const int fd = HandOverQueueFile(u.file.file(), u.directory, u.content)
                           ? -1
                           : u.file.file().ReleaseDescriptor();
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
      if (path.empty() || TakeBackQueueFile(path)) lost->insert(submission);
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

bool QueueFileCommitBatch::AtNextCommit(std::function<void()> fn) {
  ThreadBatch& batch = Batch();
  if (batch.depth == 0) return false;
  batch.at_commit.push_back(std::move(fn));
  return true;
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
      if (!CommitQueueFile(std::move(*file), directory, synced, content)) path.reset();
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
  // the submission is refused then. The index answers from memory: asking
  // the directory for a name it does not hold waits for every change the
  // links and the other sessions are making to it meanwhile, and that wait
  // was most of a session's time per submission.
  for (int attempt = 0; attempt < kMaxUniqueFileTries; ++attempt) {
    std::string name = StringPrintf("%08X.req", NextMessageId());
    std::string path = WithSlash(dir) + name;
    if (const std::optional<bool> held = QueuedFileNames().Holds(dir, name)) {
      if (*held) continue;
    } else if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
      continue;
    }
    batch.unnamed.push_back(
        ThreadBatch::Unnamed{std::move(*spare), dir, path, batch.accepted, std::string(content)});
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

namespace {

// Names a segment file whose data is synced (nullopt: it could not be
// written) and commits it: the path, or nullopt with errno set (EEXIST: a
// segment file of that name is still queued).
std::optional<std::string> NameSegmentFile(std::optional<platform::NewFile>& file,
                                           const std::string& directory,
                                           const std::string& path) {
  if (file && file->Publish(path) && CommitQueueFile(std::move(file->file()), directory, true)) {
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
  bool synced = false;
  std::optional<platform::NewFile> file = WriteNewFile(directory, content, &synced);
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
  // Every segment is written first and their data synced side by side, so
  // that the message waits for one sync instead of one per segment; only
  // then is each named, so that no name leads to what a spare file or new
  // blocks held before.
  std::vector<std::optional<platform::NewFile>> files(contents.size());
  std::vector<int> errors(contents.size(), 0);  // of the files that failed
  std::vector<NewFileToSync> data;
  std::vector<size_t> segment_of;  // of each entry of data
  for (size_t i = 0; i < contents.size(); ++i) {
    files[i] = platform::NewFile::CreateFromSpareUnsynced(dir, contents[i]);
    if (files[i]) {
      platform::SetFileCreationTime(files[i]->file().fd(), platform::Now());
    } else {
      files[i] = NewFileHolding(dir, contents[i]);
    }
    if (!files[i]) {
      errors[i] = errno;
      continue;
    }
    data.push_back(NewFileToSync{files[i]->file().fd(), dir, false});
    segment_of.push_back(i);
  }
  const std::vector<char> synced = SyncFilesData(data);
  for (size_t k = 0; k < synced.size(); ++k) {
    if (!synced[k]) {
      errors[segment_of[k]] = EIO;
      files[segment_of[k]].reset();
    }
  }
  std::vector<std::optional<std::string>> paths(contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    if (!files[i]) errno = errors[i] != 0 && errors[i] != EEXIST ? errors[i] : EIO;
    paths[i] = NameSegmentFile(files[i], directory,
                               WithSlash(directory) + SegmentQueueFileName(
                                                          recipient, reference, count,
                                                          static_cast<uint32_t>(i + 1)));
  }
  return paths;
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
