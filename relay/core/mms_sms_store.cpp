#include "relay/core/mms_sms_store.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/os/dir_list.h"

namespace gw {
namespace {

struct InUse {
  std::mutex mutex;
  std::map<std::string, int> directories;  // path without a final '/': holders
};

InUse& Store() {
  static InUse in_use;
  return in_use;
}

// One spelling of a path: no repeated '/', none at the end.
std::string Normalised(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Whether a is b or a directory above it.
bool AtOrAbove(std::string_view a, std::string_view b) {
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '/');
}

}  // namespace

MmsSmsStoreUse::~MmsSmsStoreUse() {
  InUse& s = Store();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const std::string& dir : held_) {
    auto it = s.directories.find(dir);
    if (it != s.directories.end() && --it->second == 0) s.directories.erase(it);
  }
}

bool MmsSmsStoreUse::MakeDirectory(const std::string& directory) {
  std::string dir = Normalised(directory);
  {
    InUse& s = Store();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.directories[dir];
  }
  held_.push_back(std::move(dir));
  return platform::EnsureDirectory(held_.back());
}

bool RemoveMmsSmsDirectoryUnlessInUse(const std::string& directory) {
  const std::string dir = Normalised(directory);
  InUse& s = Store();
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool in_use = std::any_of(s.directories.begin(), s.directories.end(), [&](const auto& e) {
    return AtOrAbove(dir, e.first) || AtOrAbove(e.first, dir);
  });
  return !in_use && ::rmdir(dir.c_str()) == 0;
}

}  // namespace gw
