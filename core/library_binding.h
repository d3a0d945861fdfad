// Libraries bound by name at run time: the module and its entry points,
// looked up in a fixed order. When a required entry point is missing the
// module is freed and the binding counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/shared_library.h"

namespace gw {

struct EntryPointSpec {
  const char* name;
  bool required;
};

class BoundLibrary {
 public:
  // Loads file ("OSKELT.DLL" and the like) and looks up every entry point in
  // order; nullopt when the file cannot be loaded or a required entry is missing.
  static std::optional<BoundLibrary> Bind(std::string_view file,
                                          const std::vector<EntryPointSpec>& entries);

  // The entry point, nullptr when the library lacks it.
  void* Entry(std::string_view name) const;
  template <typename F>
  F Function(std::string_view name) const {
    return reinterpret_cast<F>(Entry(name));
  }

 private:
  explicit BoundLibrary(platform::SharedLibrary module) : module_(std::move(module)) {}
  platform::SharedLibrary module_;
  std::vector<std::pair<std::string, void*>> entries_;
};

// The entry points of the SMPP library, in the order looked up.
const std::vector<EntryPointSpec>& SmppLibraryEntryPoints();
// The fourteen of the WSP library (the first eleven required).
const std::vector<EntryPointSpec>& WspLibraryEntryPoints();
// The nine of the UCP and of the CIMD library.
const std::vector<EntryPointSpec>& UcpLibraryEntryPoints();
const std::vector<EntryPointSpec>& CimdLibraryEntryPoints();

// Binds the WSP, dial-up and modem-sharing library once per process: the
// first call binds while any others wait for its result; every later call
// returns that result without touching the file system, even after a
// failure. nullptr when the library is missing or incomplete.
const BoundLibrary* LoadWspLibrary();

}  // namespace gw
