#include "platform/os/profile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/os/dir_list.h"
#include "platform/os/file_cache.h"
#include "platform/os/file_time.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// Lines

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

enum class LineKind { kOther, kSection, kKey };

// One line of a profile file: [begin, end) is its text without the line end,
// next where the following line starts.
struct Line {
  size_t begin = 0;
  size_t end = 0;
  size_t next = 0;
  LineKind kind = LineKind::kOther;
  std::string_view name;   // section name or key, trimmed
  std::string_view value;  // key lines: the value, trimmed, quotes kept
};

size_t SkipByteOrderMark(std::string_view text) {
  return text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

void Classify(std::string_view content, Line& line) {
  std::string_view t = Trim(content);
  if (t.empty() || t.front() == ';') return;
  if (t.front() == '[') {
    size_t close = t.rfind(']');
    if (close == std::string_view::npos) return;  // a broken header belongs to nothing
    line.kind = LineKind::kSection;
    line.name = Trim(t.substr(1, close - 1));
    return;
  }
  size_t eq = t.find('=');
  std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return;
  line.kind = LineKind::kKey;
  line.name = key;
  if (eq != std::string_view::npos) line.value = Trim(t.substr(eq + 1));
}

// Calls fn(const Line&) for each line of text.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t pos = SkipByteOrderMark(text);
  while (pos < text.size()) {
    Line line;
    line.begin = pos;
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) {
      line.end = line.next = text.size();
    } else {
      line.end = eol;
      line.next =
          (text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n') ? eol + 2 : eol + 1;
    }
    Classify(text.substr(line.begin, line.end - line.begin), line);
    fn(line);
    pos = line.next;
  }
}

std::string_view StripQuotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// ---------------------------------------------------------------------------
// Parsed files

struct NoCaseHash {
  size_t operator()(std::string_view s) const {
    uint64_t h = 1469598103934665603ull;
    for (char c : s) {
      h ^= static_cast<unsigned char>(FoldCase(c));
      h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
  }
};
struct NoCaseEq {
  bool operator()(std::string_view a, std::string_view b) const { return EqualsNoCase(a, b); }
};

struct SectionKey {
  uint32_t section;
  std::string_view key;
};
struct SectionKeyHash {
  size_t operator()(const SectionKey& k) const {
    return NoCaseHash()(k.key) ^ (static_cast<size_t>(k.section) * 0x9E3779B97F4A7C15ull);
  }
};
struct SectionKeyEq {
  bool operator()(const SectionKey& a, const SectionKey& b) const {
    return a.section == b.section && EqualsNoCase(a.key, b.key);
  }
};

// A file's text with an index over it. Views point into text, so the object
// is built in place and never moved.
struct ProfileData {
  struct Entry {
    std::string_view key;
    std::string_view value;
  };
  struct Section {
    std::string_view name;
    uint32_t first = 0;  // range in entries
    uint32_t count = 0;
  };

  std::string text;
  std::vector<Entry> entries;
  std::vector<Section> sections;  // sections that reads can reach, in file order
  std::unordered_map<std::string_view, uint32_t, NoCaseHash, NoCaseEq> section_index;
  std::unordered_map<SectionKey, uint32_t, SectionKeyHash, SectionKeyEq> key_index;

  ProfileData() = default;
  ProfileData(const ProfileData&) = delete;
  ProfileData& operator=(const ProfileData&) = delete;

  void Build() {
    // Lines of a later section with an earlier section's name are
    // unreachable and not indexed.
    bool in_section = false;
    ForEachLine(text, [&](const Line& line) {
      if (line.kind == LineKind::kSection) {
        in_section = !line.name.empty() && !section_index.contains(line.name);
        if (in_section) {
          section_index.emplace(line.name, static_cast<uint32_t>(sections.size()));
          sections.push_back({line.name, static_cast<uint32_t>(entries.size()), 0});
        }
      } else if (line.kind == LineKind::kKey && in_section) {
        uint32_t s = static_cast<uint32_t>(sections.size() - 1);
        key_index.try_emplace(SectionKey{s, line.name}, static_cast<uint32_t>(entries.size()));
        entries.push_back({line.name, line.value});
        ++sections.back().count;
      }
    });
  }

  const Section* FindSection(std::string_view name) const {
    auto it = section_index.find(name);
    return it == section_index.end() ? nullptr : &sections[it->second];
  }

  const Entry* FindKey(std::string_view section, std::string_view key) const {
    auto s = section_index.find(section);
    if (s == section_index.end()) return nullptr;
    auto k = key_index.find(SectionKey{s->second, key});
    return k == key_index.end() ? nullptr : &entries[k->second];
  }
};

// Closes a descriptor when it leaves scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor over; this object holds none afterwards.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; false when the close reports an error.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Opens an existing regular file for reading; -1 otherwise.
int OpenRegularForRead(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// What a thread inside a ProfileReadScope has looked at.
struct ScopeState {
  int depth = 0;
  int64_t refresh_ms = 0;
  struct Seen {
    std::shared_ptr<const ProfileData> data;
    std::chrono::steady_clock::time_point at;
  };
  std::unordered_map<std::string, Seen> files;
};

ScopeState& Scope() {
  thread_local ScopeState state;
  return state;
}

class ProfileCache {
 public:
  // The parsed file; nullptr when it is missing or cannot be read. Inside a
  // read scope, what the thread saw lately.
  std::shared_ptr<const ProfileData> Get(const std::string& path) {
    ScopeState& scope = Scope();
    if (scope.depth == 0) return Load(path);
    const auto now = std::chrono::steady_clock::now();
    auto it = scope.files.find(path);
    if (it != scope.files.end() &&
        now - it->second.at < std::chrono::milliseconds(scope.refresh_ms)) {
      return it->second.data;
    }
    std::shared_ptr<const ProfileData> data = Load(path);
    if (scope.files.size() >= kMaxFiles) scope.files.clear();
    scope.files[path] = ScopeState::Seen{data, now};
    return data;
  }

  // What a write changed is read afresh by this thread.
  static void Forget(const std::string& path) {
    ScopeState& scope = Scope();
    if (scope.depth > 0) scope.files.erase(path);
  }

 private:
  std::shared_ptr<const ProfileData> Load(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    FileIdentity now = IdentityOf(st);
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      auto it = files_.find(path);
      if (it != files_.end() && it->second.id == now) return it->second.data;
    }
    FileIdentity id;
    auto data = Read(path, id);
    if (!data) return nullptr;
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto old = files_.find(path);
    if (old != files_.end()) {
      cached_bytes_ -= old->second.data->text.size();
      files_.erase(old);
    }
    if (files_.size() >= kMaxFiles || cached_bytes_ + data->text.size() > kMaxCachedBytes) {
      files_.clear();
      cached_bytes_ = 0;
    }
    files_.emplace(path, Entry{id, data});
    cached_bytes_ += data->text.size();
    return data;
  }

  // Bounds of what the cache keeps; past them it starts afresh.
  static constexpr size_t kMaxFiles = 128;
  static constexpr size_t kMaxCachedBytes = 32 * 1024 * 1024;

  struct Entry {
    FileIdentity id;
    std::shared_ptr<const ProfileData> data;
  };

  // Reads and parses the file, with the identity of what was read.
  static std::shared_ptr<const ProfileData> Read(const std::string& path, FileIdentity& id) {
    auto data = std::make_shared<ProfileData>();
    if (!ReadRegularFile(path, kMaxProfileFileBytes, data->text, id)) return nullptr;
    data->Build();
    return data;
  }

  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> files_;
  size_t cached_bytes_ = 0;
};

ProfileCache& Cache() {
  static ProfileCache cache;
  return cache;
}

}  // namespace

void BeginProfileReadScope(int64_t refresh_ms) {
  ScopeState& scope = Scope();
  if (scope.depth++ == 0) {
    scope.refresh_ms = refresh_ms;
    scope.files.clear();
  }
}

bool InProfileReadScope() {
  return Scope().depth > 0;
}

void EndProfileReadScope() {
  ScopeState& scope = Scope();
  if (scope.depth > 0 && --scope.depth == 0) scope.files.clear();
}

namespace {

// ---------------------------------------------------------------------------
// Writing

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool ValidSection(std::string_view section) {
  return !section.empty() && !HasLineBreakOrNul(section) &&
         section.find(']') == std::string_view::npos;
}

bool ValidKey(std::string_view key) {
  return !key.empty() && !HasLineBreakOrNul(key) && key.find('=') == std::string_view::npos &&
         key.front() != ';' && key.front() != '[';
}

bool EndsWithLineBreak(std::string_view text) {
  return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

// The new text after setting or deleting a key; nullopt when nothing changes.
std::optional<std::string> EditKey(std::string_view text, std::string_view section,
                                   std::string_view key, std::optional<std::string_view> value) {
  std::vector<Line> lines;
  ForEachLine(text, [&](const Line& line) { lines.push_back(line); });
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == LineKind::kSection && EqualsNoCase(lines[i].name, section)) {
      header = i;
      break;
    }
  }
  std::string out;
  if (header == lines.size()) {
    if (!value) return std::nullopt;
    out.reserve(text.size() + section.size() + key.size() + value->size() + 10);
    out.append(text);
    if (text.size() > SkipByteOrderMark(text) && !EndsWithLineBreak(text)) out.append("\r\n");
    out.append("[").append(section).append("]\r\n");
    out.append(key).append("=").append(*value).append("\r\n");
    return out;
  }
  size_t body_end = header + 1;
  while (body_end < lines.size() && lines[body_end].kind != LineKind::kSection) ++body_end;

  if (!value) {
    size_t copied = 0;
    bool removed = false;
    for (size_t i = header + 1; i < body_end; ++i) {
      if (lines[i].kind == LineKind::kKey && EqualsNoCase(lines[i].name, key)) {
        out.append(text.substr(copied, lines[i].begin - copied));
        copied = lines[i].next;
        removed = true;
      }
    }
    if (!removed) return std::nullopt;
    out.append(text.substr(copied));
    return out;
  }

  size_t last_key = header;
  for (size_t i = header + 1; i < body_end; ++i) {
    if (lines[i].kind != LineKind::kKey) continue;
    if (EqualsNoCase(lines[i].name, key)) {
      // Keep the spelling the file has.
      out.append(text.substr(0, lines[i].begin));
      out.append(lines[i].name).append("=").append(*value).append("\r\n");
      out.append(text.substr(lines[i].next));
      return out;
    }
    last_key = i;
  }
  const Line& after = lines[last_key];
  out.append(text.substr(0, after.next));
  if (after.next == after.end) out.append("\r\n");  // that line had no line end
  out.append(key).append("=").append(*value).append("\r\n");
  out.append(text.substr(after.next));
  return out;
}

std::optional<std::string> EditDeleteSection(std::string_view text, std::string_view section) {
  std::string out;
  size_t copied = 0;
  bool removing = false;
  bool removed = false;
  ForEachLine(text, [&](const Line& line) {
    if (line.kind != LineKind::kSection) return;
    bool match = EqualsNoCase(line.name, section);
    if (match && !removing) {
      out.append(text.substr(copied, line.begin - copied));
      removing = removed = true;
    } else if (!match && removing) {
      copied = line.begin;
      removing = false;
    }
  });
  if (!removed) return std::nullopt;
  if (!removing) out.append(text.substr(copied));
  return out;
}

// Strictly later than t, and at least now.
struct timespec NextModificationTime(const struct timespec& t) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec next = t;
  if (++next.tv_nsec >= 1000000000L) {
    next.tv_nsec = 0;
    ++next.tv_sec;
  }
  if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
    return now;
  return next;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string TempNameFor(const std::string& path) {
  static std::atomic<uint32_t> counter{0};
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".~%d-%u-%ld.tmp", static_cast<int>(getpid()),
           counter.fetch_add(1), static_cast<long>(now.tv_nsec));
  return path + suffix;
}

// Reads the file, lets edit produce the new text, and swaps that in; all
// under the file's lock. edit returns nullopt when nothing is to change.
// With kept_fd given, the new file stays open for the caller (-1 when
// nothing was written).
bool ModifyProfile(const std::string& path,
                   const std::function<std::optional<std::string>(std::string_view)>& edit,
                   int* kept_fd = nullptr) {
  if (kept_fd) *kept_fd = -1;
  // The directory is the lock: it stays while the file is replaced, and
  // needs no file of its own.
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  Fd lock(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.get() < 0) return false;

  // The new file is made before the lock is taken: making a file is the
  // dear part of a write, and writers of other files of the directory need
  // not wait for it. Nobody else knows its name.
  std::string temp;
  Fd out;
  for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
    temp = TempNameFor(path);
    out.Reset(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
    if (out.get() < 0 && errno != EEXIST) return false;
  }
  if (out.get() < 0) return false;
  bool renamed = false;
  auto drop_temp = [&] {
    if (renamed) return;
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
  };

  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      drop_temp();
      return false;
    }
  }
  ProfileCache::Forget(path);

  std::string old;
  struct stat st;
  bool existed = false;
  std::optional<SystemTime> created;
  {
    Fd in(OpenRegularForRead(path, st));
    if (in.get() >= 0) {
      existed = true;
      created = GetFileCreationTime(in.get());
      bool fits = static_cast<uint64_t>(st.st_size) <= kMaxProfileFileBytes &&
                  ReadUpTo(in.get(), kMaxProfileFileBytes + 1, old) &&
                  old.size() <= kMaxProfileFileBytes;
      if (!fits) {
        drop_temp();
        return false;
      }
    } else if (errno != ENOENT) {
      drop_temp();
      return false;
    }
  }
  std::optional<std::string> text = edit(old);
  if (!text || *text == old) {
    drop_temp();
    return true;
  }
  if (text->size() > kMaxProfileFileBytes) {
    drop_temp();
    return false;
  }

  bool ok = WriteAll(out.get(), *text);
  // Profile files hold passwords: the owner's alone, whatever an earlier
  // writer left for the group and others.
  if (ok && existed) ok = ::fchmod(out.get(), (st.st_mode & 0700) | 0600) == 0;
  if (ok) {
    // Readers cache by time stamp, so every write moves it forward.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    struct timespec zero {};
    times[1] = NextModificationTime(existed ? st.st_mtim : zero);
    ok = ::futimens(out.get(), times) == 0;
  }
  // The file is the one it was, rewritten: it keeps the creation time it
  // had (as a file rewritten in place would), which readers take for when
  // it was made. A file system without extended attributes cannot keep it.
  if (ok && created) SetFileCreationTime(out.get(), *created);
  // A kept file is closed by the caller; any other is closed before it is
  // swapped in, so that an error of the close keeps the old file.
  if (!kept_fd) ok = out.Close() && ok;
  // A kept file is one its caller makes durable: its data is, before the
  // rename can put it in the old file's place.
  if (ok && kept_fd) {
    int synced;
    while ((synced = ::fdatasync(out.get())) != 0 && errno == EINTR) {
    }
    ok = synced == 0;
  }
  if (ok) {
    ok = ::rename(temp.c_str(), path.c_str()) == 0;
    renamed = ok;
  }
  if (ok && kept_fd) {
    *kept_fd = out.Release();
    return true;
  }
  drop_temp();
  return ok;
}

bool ValidEdit(std::string_view section, std::string_view key,
               const std::optional<std::string_view>& value) {
  return ValidSection(section) && ValidKey(key) && (!value || !HasLineBreakOrNul(*value));
}

}  // namespace

std::string GetProfileString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view def, size_t size) {
  std::string result;
  auto data = Cache().Get(path);
  const ProfileData::Entry* entry = data ? data->FindKey(Trim(section), Trim(key)) : nullptr;
  if (entry) {
    result = StripQuotes(entry->value);
  } else {
    while (!def.empty() && def.back() == ' ') def.remove_suffix(1);
    result = def;
  }
  if (size > 0 && result.size() > size - 1) result.resize(size - 1);
  return result;
}

long GetProfileInt(const std::string& path, std::string_view section, std::string_view key,
                   long def) {
  std::string text = GetProfileString(path, section, key, "");
  if (text.empty()) return def;
  std::string_view s = Trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Accumulate toward the sign so that LONG_MIN is reachable.
  long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    int digit = c - '0';
    if (negative) {
      n = (n < (LONG_MIN + digit) / 10) ? LONG_MIN : n * 10 - digit;
    } else {
      n = (n > (LONG_MAX - digit) / 10) ? LONG_MAX : n * 10 + digit;
    }
  }
  return n;
}

bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::optional<std::string_view> value) {
  section = Trim(section);
  key = Trim(key);
  if (!ValidEdit(section, key, value)) {
    errno = EINVAL;
    return false;
  }
  return ModifyProfile(path,
                       [&](std::string_view text) { return EditKey(text, section, key, value); });
}

namespace {

bool ValidEdits(const std::vector<ProfileEdit>& edits) {
  for (const ProfileEdit& e : edits) {
    const bool valid = e.value ? ValidEdit(Trim(e.section), Trim(e.key), std::string_view(*e.value))
                               : ValidEdit(Trim(e.section), Trim(e.key), std::nullopt);
    if (!valid) return false;
  }
  return true;
}

// The text after the edits in their order; nullopt when none changes it.
std::optional<std::string> ApplyEdits(std::string_view text,
                                      const std::vector<ProfileEdit>& edits) {
  std::optional<std::string> changed;
  for (const ProfileEdit& e : edits) {
    const std::string_view current = changed ? std::string_view(*changed) : text;
    std::optional<std::string> next =
        e.value ? EditKey(current, Trim(e.section), Trim(e.key), std::string_view(*e.value))
                : EditKey(current, Trim(e.section), Trim(e.key), std::nullopt);
    if (next) changed = std::move(next);
  }
  return changed;
}

}  // namespace

bool WriteProfileStrings(const std::string& path, const std::vector<ProfileEdit>& edits,
                         int* kept_fd) {
  if (kept_fd) *kept_fd = -1;
  if (!ValidEdits(edits)) {
    errno = EINVAL;
    return false;
  }
  return ModifyProfile(
      path, [&](std::string_view text) { return ApplyEdits(text, edits); }, kept_fd);
}

bool CreateProfileFile(const std::string& path, const std::vector<ProfileEdit>& edits,
                       int* kept_fd) {
  *kept_fd = -1;
  if (!ValidEdits(edits)) {
    errno = EINVAL;
    return false;
  }
  const std::string text = ApplyEdits("", edits).value_or(std::string());
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // Profile files hold passwords: the owner's alone, as every new file.
  std::optional<NewFile> file = NewFile::CreateWithContent(directory, text);
  if (!file) return false;
  {
    // The directory's lock, as ModifyProfile takes it: a writer that found
    // the file missing has its file in place before this one is named.
    Fd lock(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock.get() < 0) return false;
    while (::flock(lock.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    ProfileCache::Forget(path);
    if (!file->Publish(path)) return false;
  }
  *kept_fd = file->file().ReleaseDescriptor();
  return true;
}

namespace {

// The process id in a temporary name "...~<pid>-<n>-<n>.tmp" or
// "...~new-<pid>-<n>-<n>.tmp" (TempNameFor, and HiddenTempName of
// platform/os/share_file.cpp); 0 for other names.
pid_t TempFileWriter(std::string_view name) {
  constexpr std::string_view kTail = ".tmp";
  const size_t tilde = name.rfind(".~");
  if (tilde == std::string_view::npos || name.size() < kTail.size() ||
      name.substr(name.size() - kTail.size()) != kTail) {
    return 0;
  }
  std::string_view rest = name.substr(tilde + 2, name.size() - kTail.size() - tilde - 2);
  if (rest.starts_with("new-")) rest.remove_prefix(4);
  // Three numbers: the writer's id, a count and a time.
  uint64_t numbers[3] = {};
  for (int i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? rest.find('-') : rest.size();
    if (end == 0 || end == std::string_view::npos || end > 20) return 0;
    for (char c : rest.substr(0, end)) {
      if (c < '0' || c > '9') return 0;
      numbers[i] = numbers[i] * 10 + static_cast<uint64_t>(c - '0');
    }
    rest.remove_prefix(i < 2 ? end + 1 : end);
  }
  return numbers[0] > 0 && numbers[0] <= static_cast<uint64_t>(INT_MAX)
             ? static_cast<pid_t>(numbers[0])
             : 0;
}

}  // namespace

size_t RemoveTempFilesOfEndedWriters(const std::string& directory) {
  size_t removed = 0;
  for (const DirEntry& e : ListDirectoryNames(directory, "*.tmp")) {
    const pid_t writer = TempFileWriter(e.name);
    if (e.is_directory || writer == 0 || writer == ::getpid()) continue;
    // A process that runs (or one of another user's) keeps its file.
    if (::kill(writer, 0) == 0 || errno != ESRCH) continue;
    if (::unlink(JoinPath(directory, e.name).c_str()) == 0) ++removed;
  }
  return removed;
}

bool DeleteProfileSection(const std::string& path, std::string_view section) {
  section = Trim(section);
  if (section.empty()) {
    errno = EINVAL;
    return false;
  }
  return ModifyProfile(path,
                       [&](std::string_view text) { return EditDeleteSection(text, section); });
}

std::vector<std::string> GetProfileSectionNames(const std::string& path) {
  std::vector<std::string> names;
  auto data = Cache().Get(path);
  if (!data) return names;
  names.reserve(data->sections.size());
  for (const auto& s : data->sections) names.emplace_back(s.name);
  return names;
}

std::vector<std::string> GetProfileKeys(const std::string& path, std::string_view section) {
  std::vector<std::string> keys;
  auto data = Cache().Get(path);
  const ProfileData::Section* s = data ? data->FindSection(Trim(section)) : nullptr;
  if (!s) return keys;
  uint32_t index = static_cast<uint32_t>(s - data->sections.data());
  for (uint32_t i = s->first; i < s->first + s->count; ++i) {
    // Only the first of duplicate keys: the one the index points to.
    auto it = data->key_index.find(SectionKey{index, data->entries[i].key});
    if (it != data->key_index.end() && it->second == i) keys.emplace_back(data->entries[i].key);
  }
  return keys;
}

std::vector<std::pair<std::string, std::string>> GetProfileSection(const std::string& path,
                                                                   std::string_view section) {
  std::vector<std::pair<std::string, std::string>> lines;
  auto data = Cache().Get(path);
  const ProfileData::Section* s = data ? data->FindSection(Trim(section)) : nullptr;
  if (!s) return lines;
  for (uint32_t i = s->first; i < s->first + s->count; ++i)
    lines.emplace_back(data->entries[i].key, data->entries[i].value);
  return lines;
}

}  // namespace platform
