// A fresh program directory with GORVAN.INI and a scripted host, for the
// tests of the configuration program's pages.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "config/config_shared.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "platform/ui/scripted_host.h"

namespace gorvan {

struct ConfigFixture {
  platform::TempDir dir;
  platform::ui::ScriptedHost host;
  ConfigProgram program;
  platform::ui::PropertySheet sheet{host, kProgramTitle};

  ConfigFixture() {
    platform::SetProgramDirectoryForTesting(dir.path());
    // The account library has its own copy of the platform layer: it learns
    // the directory from the environment.
    setenv(platform::kProgramDirEnv, dir.path().c_str(), 1);
    // Status areas of this test's own: a gateway running on the machine
    // counts as running, so it must not be seen here.
    setenv(platform::kShmPrefixEnv, ("cfgtest" + std::to_string(::getpid()) + "_").c_str(), 1);
    program.host = &host;
    program.program_dir = dir.path();
    program.ini_path = dir.file("GORVAN.INI");
    SMSIniSetFilename(program.ini_path.c_str());
    // A service manager of our own in the directory: never the machine's.
    program.service.manager = platform::ServiceManagerKind::kDetached;
    program.service.unit_directory = dir.path();
    program.service.waits.attempts = 3;
    program.service.waits.interval = platform::Millis(1);
  }
  ~ConfigFixture() {
    platform::SetProgramDirectoryForTesting("");
    unsetenv(platform::kProgramDirEnv);
    unsetenv(platform::kShmPrefixEnv);
  }

  void WriteIni(const std::string& text) const { WriteFile("GORVAN.INI", text); }
  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(dir.file(name), std::ios::binary) << text;
  }
  std::string Ini(std::string_view section, std::string_view key) const {
    return platform::GetProfileString(program.ini_path, section, key, "<absent>");
  }
  std::string Ini(std::string_view key) const { return Ini(kMainSection, key); }
};

}  // namespace gorvan
