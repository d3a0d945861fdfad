#include "platform/os/dir_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/os/file_mode.h"
#include "platform/os/program_dir.h"

namespace platform {
namespace {
// ASCII letters only, whatever the locale.
inline unsigned char Fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}
}  // namespace

int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*" || pattern == "*") return true;
  // Iterative matcher with back-tracking to the last '*'.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // "name.*" also matches "name" without an extension, as on Windows.
  if (p + 2 == pattern.size() && pattern[p] == '.' && pattern[p + 1] == '*') return true;
  return p == pattern.size();
}

namespace {

std::vector<DirEntry> List(const std::string& dir, std::string_view pattern, bool details) {
  std::vector<DirEntry> out;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!WildcardMatch(pattern, name)) continue;
    DirEntry entry;
    entry.name = std::string(name);
    if (!details && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) {
      entry.is_directory = e->d_type == DT_DIR;
      out.push_back(std::move(entry));
      continue;
    }
    struct stat st{};
    std::string full = dir.empty() ? entry.name : dir + "/" + entry.name;
    if (stat(full.c_str(), &st) == 0) {
      entry.is_directory = S_ISDIR(st.st_mode);
      entry.size = static_cast<uint64_t>(st.st_size);
      entry.modified = SystemTime{} + std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::duration_cast<SystemTime::duration>(
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    } else {
      continue;  // vanished while listing
    }
    out.push_back(std::move(entry));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    int c = CompareNoCase(a.name, b.name);
    return c != 0 ? c < 0 : a.name < b.name;
  });
  return out;
}

}  // namespace

std::vector<DirEntry> ListDirectory(const std::string& dir, std::string_view pattern) {
  return List(dir, pattern, true);
}

std::vector<DirEntry> ListDirectoryNames(const std::string& dir, std::string_view pattern) {
  return List(dir, pattern, false);
}

std::vector<DirEntry> ListMatching(const std::string& path_with_pattern) {
  auto slash = path_with_pattern.rfind('/');
  if (slash == std::string::npos) return ListDirectory(".", path_with_pattern);
  std::string dir = slash == 0 ? "/" : path_with_pattern.substr(0, slash);
  return ListDirectory(dir, std::string_view(path_with_pattern).substr(slash + 1));
}

std::optional<std::string> FindNameNoCase(const std::string& dir, std::string_view name) {
  // An entry of exactly that name wins whatever else the directory holds:
  // one look-up tells, and the directory is read only when there is none.
  if (!name.empty() && name.find('/') == std::string_view::npos &&
      name.find('\0') == std::string_view::npos) {
    struct stat st {};
    if (::lstat(JoinPath(dir.empty() ? "." : dir, name).c_str(), &st) == 0) {
      return std::string(name);
    }
  }
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = readdir(d)) {
    if (EqualsNoCase(e->d_name, name)) {
      found = e->d_name;
      if (name == e->d_name) break;  // exact match wins
    }
  }
  closedir(d);
  return found;
}

std::string ResolvePathNoCase(const std::string& base, std::string_view relative) {
  // A path that exists as written is what every piece would resolve to; the
  // directories are read only for one that does not.
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (relative.empty()) return base;
  std::string exact = base;
  if (!exact.empty() && exact.back() != '/') exact.push_back('/');
  exact.append(relative);
  struct stat st {};
  if (::lstat(exact.c_str(), &st) == 0) return exact;
  std::string path = base;
  size_t i = 0;
  while (i <= relative.size()) {
    size_t slash = relative.find('/', i);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view piece = relative.substr(i, slash - i);
    if (!piece.empty()) {
      std::optional<std::string> found = FindNameNoCase(path, piece);
      path = JoinPath(path, found ? *found : std::string(piece));
    }
    i = slash + 1;
  }
  return path;
}

namespace {

bool IsDirectoryPath(const std::string& dir) {
  struct stat st{};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Syncs the directory that holds path (its entry for path).
bool SyncParent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int r;
  while ((r = fsync(fd)) != 0 && errno == EINTR) {
  }
  const int error = errno;
  close(fd);
  errno = error;
  return r == 0;
}

}  // namespace

bool MakeDirectory(const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  if (mkdir(path.c_str(), kPrivateDirectoryMode) != 0) {
    return errno == EEXIST && IsDirectoryPath(path);
  }
  if (SyncParent(path)) return true;
  // Its entry may not outlive a crash of the machine: nothing is to be kept
  // in it. Made again by the next call.
  const int error = errno;
  rmdir(path.c_str());
  errno = error;
  return false;
}

bool EnsureDirectory(const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  if (IsDirectoryPath(path)) return true;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !EnsureDirectory(path.substr(0, slash))) {
    return false;
  }
  return MakeDirectory(path);
}

bool MakeNewDirectory(const std::string& dir) {
  return mkdir(dir.c_str(), kPrivateDirectoryMode) == 0;
}

}  // namespace platform
