// Test fixture of the spool, log, alert and quota tests: a program directory
// of its own, fresh gateway settings, a fixed time zone and settings files
// written by the test.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "core/gateway_state.h"
#include "core/ini.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"

namespace gw::testing_support {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline void SetTimeZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Runs write while another thread watches directory (inotify) and reads the
// first file whose name ends in suffix the moment it appears, as a program
// that waits for such files would; what that reader found ("" when none
// appeared).
inline std::string ReadAsItAppears(const std::string& directory, std::string_view suffix,
                                   const std::function<void()>& write) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return "";
  std::string seen;
  std::atomic<bool> written{false};
  if (::inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {
    std::thread reader([&] {
      alignas(struct inotify_event) char buffer[4096];
      while (true) {
        const bool last = written.load();
        struct pollfd p {watch, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          const ssize_t n = ::read(watch, buffer, sizeof buffer);
          for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            const std::string_view name = event->len ? event->name : "";
            if (name.size() > suffix.size() && name.ends_with(suffix)) {
              seen = ReadFile(directory + "/" + std::string(name));
              return;
            }
          }
        } else if (last) {
          return;
        }
      }
    });
    write();
    written = true;
    reader.join();
  }
  ::close(watch);
  return seen;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    SetTimeZone("UTC0");
    platform::SetProgramDirectoryForTesting(dir_.path());
    // The settings library keeps its own copy of the platform layer, which
    // finds the program directory through the environment.
    ::setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    GatewayState& g = Gateway();
    g.settings = GatewaySettings{};
    g.settings.log_directory = dir_.path() + "/";
    g.stop.store(false);
    g.last_queue_alert.store(0);
    SetIni("");
  }

  void TearDown() override {
    SetIniFiles("", "");
    platform::SetProgramDirectoryForTesting("");
    ::unsetenv(platform::kProgramDirEnv);
  }

  // Writes new GORVAN.INI and PLENKO.INI contents (under fresh names, so no
  // cache can hold the old ones) and names them for the process.
  void SetIni(const std::string& gateway, const std::string& relay = "") {
    ++ini_generation_;
    const std::string g = Path("GORVAN" + std::to_string(ini_generation_) + ".INI");
    const std::string r = Path("PLENKO" + std::to_string(ini_generation_) + ".INI");
    WriteFile(g, gateway);
    WriteFile(r, relay);
    SetIniFiles(g, r);
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  platform::TempDir dir_;
  int ini_generation_ = 0;
};

}  // namespace gw::testing_support
