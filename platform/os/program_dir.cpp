#include "platform/os/program_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {
std::mutex g_mu;
std::string g_override;

std::string ExecutableDirectory() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string StripTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string GetProgramDirectory() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_override.empty()) return g_override;
  }
  const char* env = std::getenv(kProgramDirEnv);
  if (env && *env) return StripTrailingSlash(env);
  return GetExecutableDirectory();
}

std::string GetExecutableDirectory() {
  static const std::string exe_dir = ExecutableDirectory();
  return exe_dir;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out.append(name);
  return out;
}

std::string ProgramPath(std::string_view relative) {
  return JoinPath(GetProgramDirectory(), relative);
}

void SetProgramDirectoryForTesting(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_override = StripTrailingSlash(dir);
}

}  // namespace platform
