// For tests: spare files kept in a directory for the life of a scope.
#pragma once

#include <cstddef>
#include <string>

#include "platform/os/share_file.h"

namespace platform {

// Keeps spare files in dir while it lives; the process keeps none after.
class SpareFilesKept {
 public:
  SpareFilesKept(const std::string& dir, size_t max_files) { KeepSpareFiles(dir, max_files); }
  ~SpareFilesKept() { KeepSpareFiles("", 0); }
  SpareFilesKept(const SpareFilesKept&) = delete;
  SpareFilesKept& operator=(const SpareFilesKept&) = delete;
};

}  // namespace platform
