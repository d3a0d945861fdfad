// gorvan's command line from the outside: the real program, started in a
// fresh program directory with the services in the hands of a systemctl
// stand-in, installs and removes the services only for switches given
// whole; any other argument prints the usage and changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/test_dir.h"
#include "platform/service/fake_systemctl.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::OutputDirectory;
using testing_support::ReadFile;
using testing_support::RunCommand;

struct CommandLineProcessTest : ::testing::Test {
  platform::TempDir dir, bin;
  std::string units = dir.file("units");

  void SetUp() override {
    std::filesystem::create_directories(units);
    platform::WriteFakeSystemctl(bin.path(), bin.file("log"), bin.file("state"));
  }
  // Runs gorvan with the arguments; its output and exit code.
  std::pair<std::string, int> Run(const std::vector<std::string>& args) {
    std::string line = "cd '" + dir.path() + "' && PATH='" + bin.path() +
                       "':\"$PATH\" TIRZEL_PROGRAM_DIR='" + dir.path() +
                       "' TIRZEL_SHM_PREFIX=cmdline" + std::to_string(getpid()) +
                       " TIRZEL_SERVICE_MANAGER=systemd TIRZEL_SERVICE_UNIT_DIR='" + units + "' '" +
                       OutputDirectory() + "/gorvan'";
    for (const auto& a : args) line += " '" + a + "'";
    std::string out = RunCommand(line + " 2>&1; echo \"exit=$?\"");
    size_t at = out.rfind("exit=");
    return {out.substr(0, at), at == std::string::npos ? -1 : std::stoi(out.substr(at + 5))};
  }
  std::vector<std::string> Units() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(units))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Calls() { return ReadFile(bin.file("log")); }
};

TEST_F(CommandLineProcessTest, ArgumentsHoldingASwitchChangeNoServiceAndShowTheUsage) {
  const std::vector<std::vector<std::string>> refused = {{"--run-in-foreground"},    {"--init"},
                                                         {"/opt/tirzel/i"},          {"/var/r"},
                                                         {"-quiet", "-i", "/srv/x"}, {"-iq"}};
  for (const auto& args : refused) {
    SCOPED_TRACE(args.back());
    auto [out, code] = Run(args);
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("unknown argument \"" + args.back() + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("usage: gorvan [-INSTALLSERVICE | -REMOVESERVICE] [-QUIET]"),
              std::string::npos)
        << out;
    EXPECT_EQ(Calls(), "");  // systemctl was never asked anything
    EXPECT_TRUE(Units().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("GORVAN.URL")));  // and no sheet was served
  }

  // The switches given whole, in any case and either spelling, still work.
  auto [installed, code] = Run({"/Q", "-InstallService"});
  EXPECT_EQ(code, 0) << installed;
  EXPECT_EQ(Units(), (std::vector<std::string>{"TirzelPlenko.service", "TirzelSMS.service"}))
      << installed;
  EXPECT_NE(Calls().find("enable TirzelSMS.service"), std::string::npos) << Calls();
  auto [removed, code2] = Run({"/r", "-QUIET"});
  EXPECT_EQ(code2, 0) << removed;
  EXPECT_TRUE(Units().empty()) << removed;
}

}  // namespace
