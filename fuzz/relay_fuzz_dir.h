// The relay's fuzz targets read settings and accounts from a program
// directory and write queue files, stores and indexes into it. Each process
// makes one temporary program directory of its own; what an input leaves
// behind is removed before the next input, and the directory goes when the
// process ends normally.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <system_error>

#include "core/ini.h"
#include "platform/os/program_dir.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"

namespace gw::fuzz {

class RelayFuzzDir {
 public:
  // Made on first use with the given PLENKO.INI text; setup then creates the
  // accounts and files that every input may rely on.
  static RelayFuzzDir& Get(const std::string& relay_ini,
                           const std::function<void()>& setup = nullptr) {
    static RelayFuzzDir dir(relay_ini, setup);
    return dir;
  }

  // The directory with a final '/'.
  const std::string& path() const { return path_; }

  // Removes every file and directory that was not there after the setup.
  void Clear() const {
    std::error_code ec;
    std::set<std::filesystem::path> extra;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!kept_.count(it->path())) {
        extra.insert(it->path());
        if (it->is_directory(ec)) it.disable_recursion_pending();
      }
    }
    for (const auto& p : extra) std::filesystem::remove_all(p, ec);
  }

 private:
  RelayFuzzDir(const std::string& relay_ini, const std::function<void()>& setup) {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay_fuzz.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    root_ = pattern;
    path_ = pattern + "/";
    ::setenv("TZ", "UTC0", 1);
    platform::SetProgramDirectoryForTesting(pattern);
    // Libraries with their own copy of the platform layer look here.
    ::setenv(platform::kProgramDirEnv, pattern.c_str(), 1);
    std::ofstream(path_ + "GORVAN.INI", std::ios::binary) << "";
    std::ofstream(path_ + "PLENKO.INI", std::ios::binary) << relay_ini;
    SetIniFiles(path_ + "GORVAN.INI", path_ + "PLENKO.INI");
    Relay().settings = RelaySettings{};
    Relay().settings.convert_email_wav_amr = false;
    Relay().settings.convert_email_bmp_jpg = false;
    Relay().stop.store(false);
    ResetRelayTextCacheForTesting();
    if (setup) setup();
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      kept_.insert(it->path());
    }
  }

 public:
  ~RelayFuzzDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
  std::string path_;
  std::set<std::filesystem::path> kept_;
};

}  // namespace gw::fuzz
