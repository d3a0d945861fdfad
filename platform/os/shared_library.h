// Libraries loaded by name at run time. A name such as "OSKELT.DLL" or
// "oskelt" is looked for as liboskelt.so in the program directory first, then
// beside the executable, then through the ordinary search.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class SharedLibrary {
 public:
  // Loads the library; nullopt when it cannot be found or loaded (error() of
  // the failed attempt is in *error when given).
  static std::optional<SharedLibrary> Open(std::string_view name, std::string* error = nullptr);
  // The file name a library name maps to: "OSKELT.DLL" -> "liboskelt.so".
  static std::string FileNameFor(std::string_view name);

  SharedLibrary(SharedLibrary&&) noexcept = default;
  SharedLibrary& operator=(SharedLibrary&&) noexcept = default;

  // Address of an exported symbol, nullptr when absent.
  void* Symbol(const char* name) const;
  template <typename F>
  F Function(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }
  const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(void* handle) const;
  };
  SharedLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::unique_ptr<void, Closer> handle_;
  std::string path_;
};

}  // namespace platform
