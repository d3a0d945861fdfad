#include "platform/os/shared_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>

#include "platform/os/program_dir.h"

namespace platform {
namespace {
// A library stays mapped once loaded, even after it is released: its own
// process-wide state then lives as long as the process, as it does where the
// system first ran, and no thread can run into code that has gone.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
}  // namespace

void SharedLibrary::Closer::operator()(void* handle) const {
  if (handle) dlclose(handle);
}

std::string SharedLibrary::FileNameFor(std::string_view name) {
  std::string base(name);
  auto slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  if (base.size() > 4) {
    std::string ext = base.substr(base.size() - 4);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".dll") base.resize(base.size() - 4);
  }
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".so") == 0) return base;
  for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (base.rfind("lib", 0) != 0) base = "lib" + base;
  return base + ".so";
}

std::optional<SharedLibrary> SharedLibrary::Open(std::string_view name, std::string* error) {
  std::string file = FileNameFor(name);
  void* handle = nullptr;
  std::string used;
  // The executable's directory is tried by its path rather than left to the
  // run path, which a sanitizer's interposed dlopen does not see.
  for (const std::string& dir : {GetProgramDirectory(), GetExecutableDirectory()}) {
    std::string local = JoinPath(dir, file);
    if (access(local.c_str(), F_OK) == 0) {
      handle = dlopen(local.c_str(), kOpenFlags);
      used = local;
      break;
    }
  }
  if (!handle) {
    // A library that exists in the program directory but fails to load is
    // reported as such rather than silently replaced by another copy.
    if (!used.empty()) {
      if (error) {
        const char* e = dlerror();
        *error = e ? e : "cannot load " + used;
      }
      return std::nullopt;
    }
    handle = dlopen(file.c_str(), kOpenFlags);
    used = file;
  }
  if (!handle) {
    if (error) {
      const char* e = dlerror();
      *error = e ? e : "cannot load " + file;
    }
    return std::nullopt;
  }
  return SharedLibrary(handle, used);
}

void* SharedLibrary::Symbol(const char* name) const {
  if (!handle_) return nullptr;
  return dlsym(handle_.get(), name);
}

}  // namespace platform
