#include "core/account_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/os/program_dir.h"

namespace gw {
namespace {

// The directories seen to exist, under "<USERS path>\n<account>" so that a
// change of program directory (tests) starts afresh.
struct KnownDirectories {
  std::mutex mu;
  std::unordered_map<std::string, std::string> dirs;
};

// More accounts than this are not kept: the set is emptied and refilled.
constexpr size_t kMaxKnownDirectories = 4096;

KnownDirectories& Known() {
  static KnownDirectories* known = new KnownDirectories;  // outlives every thread
  return *known;
}

std::string Key(std::string_view account) {
  std::string key = platform::ProgramPath("USERS");
  key.push_back('\n');
  key.append(account);
  return key;
}

}  // namespace

std::string KnownAccountDirectory(std::string_view account, AccountDirCreate create) {
  const std::string key = Key(account);
  KnownDirectories& known = Known();
  {
    std::lock_guard<std::mutex> lock(known.mu);
    auto it = known.dirs.find(key);
    if (it != known.dirs.end()) return it->second;
  }
  std::string dir = AccountDirectory(account, create);
  if (DirectoryExists(dir)) {
    std::lock_guard<std::mutex> lock(known.mu);
    if (known.dirs.size() >= kMaxKnownDirectories) known.dirs.clear();
    known.dirs.emplace(key, dir);
  }
  return dir;
}

bool DirectoryExists(const std::string& dir) {
  const int saved = errno;
  struct stat st {};
  const bool exists = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  errno = saved;
  return exists;
}

void ForgetAccountDirectory(std::string_view account) {
  const std::string key = Key(account);
  KnownDirectories& known = Known();
  std::lock_guard<std::mutex> lock(known.mu);
  known.dirs.erase(key);
}

}  // namespace gw
