#include "core/name_index.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/os/dir_list.h"

namespace gw {
namespace {

// Entries appearing and going, and the directory itself going away.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string Fold(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return folded;
}

// File systems shared between machines: inotify sees only this machine's
// writes there.
bool IsNetworkFileSystem(decltype(statfs::f_type) type) {
  switch (static_cast<uint32_t>(type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs and the like)
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x01021997:  // 9P
    case 0x73757245:  // Coda
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x0BD00BD0:  // Lustre
      return true;
    default:
      return false;
  }
}

std::string WithoutTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

DirectoryNameIndex::DirectoryNameIndex(std::string family) : family_(Fold(family)) {}

DirectoryNameIndex::~DirectoryNameIndex() {
  std::lock_guard<std::mutex> lock(mu_);
  ResetLocked();
}

void DirectoryNameIndex::ResetLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  failed_ = false;
  watched_.clear();
  watch_of_path_.clear();
}

void DirectoryNameIndex::StartLocked() {
  if (fd_ >= 0 || failed_) return;
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  failed_ = fd_ < 0;
}

bool DirectoryNameIndex::ReadLocked(const std::string& dir, Names& names) const {
  names.clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    std::string folded = Fold(e->d_name);
    if (folded.starts_with(family_)) names.emplace(std::move(folded), e->d_name);
  }
  const bool ok = errno == 0;
  ::closedir(d);
  return ok;
}

void DirectoryNameIndex::ListBeginningWith(
    const std::string& dir, std::string_view prefix,
    const std::function<bool(std::string_view name)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    if (platform::StartsWithNoCase(e->d_name, prefix) && !visit(e->d_name)) break;
  }
  ::closedir(d);
}

bool DirectoryNameIndex::WatchedLocked(const std::string& dir) const {
  const auto p = watch_of_path_.find(dir);
  return p != watch_of_path_.end() && p->second >= 0 && watched_.contains(p->second);
}

void DirectoryNameIndex::ForgetLocked(int wd) {
  watched_.erase(wd);
  std::erase_if(watch_of_path_, [wd](const auto& entry) { return entry.second == wd; });
}

void DirectoryNameIndex::DrainLocked() {
  alignas(inotify_event) char buf[16 * 1024];
  bool lost = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (size_t off = 0; off + sizeof(inotify_event) <= static_cast<size_t>(n);) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof ev;
      const size_t name_room = std::min<size_t>(ev.len, static_cast<size_t>(n) - off - sizeof ev);
      off += sizeof ev + ev.len;
      if (ev.mask & IN_Q_OVERFLOW) {
        lost = true;
        continue;
      }
      // After a lost event the queued ones tell nothing that the new
      // reading below does not.
      if (lost) continue;
      if (ev.mask & IN_IGNORED) {
        ForgetLocked(ev.wd);
        continue;
      }
      auto w = watched_.find(ev.wd);
      if (w == watched_.end()) continue;
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // Its path now names another directory, or none.
        ::inotify_rm_watch(fd_, ev.wd);
        ForgetLocked(ev.wd);
        continue;
      }
      const std::string_view entry(name, ::strnlen(name, name_room));
      std::string folded = Fold(entry);
      if (!folded.starts_with(family_)) continue;
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        w->second.names.emplace(std::move(folded), entry);
      } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        w->second.names.erase({std::move(folded), std::string(entry)});
      }
    }
  }
  if (!lost) return;
  // Every directory is watched and read afresh when next asked about (a
  // lost event may have been the end of a watch).
  for (const auto& [wd, watched] : watched_) ::inotify_rm_watch(fd_, wd);
  watched_.clear();
  watch_of_path_.clear();
}

DirectoryNameIndex::Watched* DirectoryNameIndex::WatchLocked(const std::string& dir) {
  if (auto p = watch_of_path_.find(dir); p != watch_of_path_.end()) {
    if (p->second < 0) return nullptr;
    if (auto w = watched_.find(p->second); w != watched_.end()) return &w->second;
    watch_of_path_.erase(p);
  }
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return nullptr;
  if (IsNetworkFileSystem(fs.f_type)) {
    watch_of_path_[dir] = -1;
    return nullptr;
  }
  // Watched before it is read: what changes while it is read comes as
  // events afterwards, and applying them in order ends in the truth.
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
  if (wd < 0) return nullptr;
  auto [w, fresh] = watched_.try_emplace(wd);
  if (fresh) {
    w->second.path = dir;
    if (!ReadLocked(dir, w->second.names)) {
      ::inotify_rm_watch(fd_, wd);
      watched_.erase(w);
      return nullptr;
    }
  }
  watch_of_path_[dir] = wd;
  return &w->second;
}

void DirectoryNameIndex::ForEachBeginningWith(
    const std::string& directory, std::string_view prefix,
    const std::function<bool(std::string_view name)>& visit) {
  const std::string dir = WithoutTrailingSlashes(directory.empty() ? "." : directory);
  {
    std::lock_guard<std::mutex> lock(mu_);
    StartLocked();
    if (!failed_) {
      DrainLocked();
      if (const Watched* w = WatchLocked(dir)) {
        const std::string folded = Fold(prefix);
        for (auto it = w->names.lower_bound({folded, std::string()});
             it != w->names.end() && it->first.starts_with(folded); ++it) {
          if (!visit(it->second)) break;
        }
        return;
      }
    }
  }
  ListBeginningWith(dir, prefix, visit);
}

bool DirectoryNameIndex::AnyBeginningWith(const std::string& directory, std::string_view prefix) {
  bool any = false;
  ForEachBeginningWith(directory, prefix, [&any](std::string_view) {
    any = true;
    return false;
  });
  return any;
}

size_t DirectoryNameIndex::WatchedDirectories() {
  std::lock_guard<std::mutex> lock(mu_);
  DrainLocked();
  return watched_.size();
}

DirectoryNameIndex& QueuedSegmentNames() {
  static auto* index = new DirectoryNameIndex("SAR-");  // used until the process ends
  return *index;
}

}  // namespace gw
