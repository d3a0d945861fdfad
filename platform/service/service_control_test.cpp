#include "platform/service/service_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "platform/service/fake_systemctl.h"

namespace platform {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ServiceUnitText, ProgramPathSurvivesQuoting) {
  for (const char* path : {"/opt/gw/gorvans", "/opt/my gw/gorvans", "/opt/a\"b\\c/x",
                           "/opt/100%/$HOME/p"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(UnitProgramPath(MakeUnitText("Tirzel", path)), path);
  }
  EXPECT_EQ(UnitProgramPath("[Service]\nExecStart=\"/unterminated\n"), "");
  EXPECT_EQ(UnitProgramPath("[Service]\nType=simple\n"), "");
}

TEST(ServiceActive, LiveStatusAreaCountsOnlyWhenTheDefinitionSaysSo) {
  TempDir units;
  setenv(kShmPrefixEnv, ("svcalive" + std::to_string(getpid()) + "_").c_str(), 1);
  ServiceDefinition def;
  def.name = "TirzelPlenko";
  def.program_path = units.file("plenko");
  def.status_area = "alive_area";
  def.status_area_size = 16;
  ServiceOptions options;
  options.manager = ServiceManagerKind::kDetached;
  options.unit_directory = units.path();
  const ServiceControl plain(def, options);
  def.active_while_status_area_owned = true;
  const ServiceControl alive(def, options);
  EXPECT_FALSE(alive.IsActive());
  {
    auto area = SharedMemory::Create("alive_area", 16);
    ASSERT_TRUE(area.has_value());
    EXPECT_TRUE(alive.IsActive());
    EXPECT_FALSE(plain.IsActive());
    EXPECT_FALSE(alive.IsInstalled());
  }
  EXPECT_FALSE(alive.IsActive());
  unsetenv(kShmPrefixEnv);
}

// A systemctl stand-in on PATH: it logs its arguments and keeps the unit's
// state in a file; FAKE_START_FAIL makes "start" fail with that exit code.
class FakeSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    WriteFakeSystemctl(bin_.path(), bin_.file("log"), bin_.file("state"));
    setenv("PATH", (bin_.path() + ":" + old_path_).c_str(), 1);
    options_.manager = ServiceManagerKind::kSystemd;
    options_.unit_directory = units_.path();
    options_.caption = "Caption";
    options_.messages = [this](std::string_view c, std::string_view t) {
      messages_.push_back(std::string(c) + "|" + std::string(t));
    };
    def_.name = "TirzelSMS";
    def_.display_name = "Tirzel Messaging Gateway";
    def_.program_path = "/opt/gw/gorvans";
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_START_FAIL");
  }
  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(bin_.file("log")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  void SetState(const char* s) { WriteAll(bin_.file("state"), std::string(s) + "\n"); }

  TempDir bin_, units_;
  std::string old_path_;
  ServiceOptions options_;
  ServiceDefinition def_;
  std::vector<std::string> messages_;
  FakeClock clock_;
  ScopedClock scoped_{&clock_};
};

TEST_F(FakeSystemctl, InstallCreatesThenReconfiguresAndRequestsStart) {
  ServiceControl svc(def_, options_);
  EXPECT_FALSE(svc.IsInstalled());
  ASSERT_TRUE(svc.Install().ok());
  std::string unit = ReadAll(units_.file("TirzelSMS.service"));
  EXPECT_NE(unit.find("Description=Tirzel Messaging Gateway\n"), std::string::npos);
  EXPECT_EQ(UnitProgramPath(unit), "/opt/gw/gorvans");
  EXPECT_EQ(Log(), (std::vector<std::string>{"--version", "daemon-reload", "enable TirzelSMS.service",
                                             "is-active TirzelSMS.service",
                                             "start --no-block TirzelSMS.service"}));
  EXPECT_TRUE(svc.IsActive());

  // A reinstall with another program keeps the unit, takes the new path and
  // the service name as description.
  def_.program_path = "/srv/other/gorvans";
  ASSERT_TRUE(ServiceControl(def_, options_).Install().ok());
  unit = ReadAll(units_.file("TirzelSMS.service"));
  EXPECT_NE(unit.find("Description=TirzelSMS\n"), std::string::npos);
  EXPECT_EQ(UnitProgramPath(unit), "/srv/other/gorvans");
  EXPECT_TRUE(messages_.empty());
}

// A detached service's unit and pid file are files of the program
// directory, its owner's only (a unit an earlier version left readable to
// all too, once written again); a unit that systemd reads is as readable as
// the system's own units.
TEST_F(FakeSystemctl, ServiceFilesAreReadableAsTheirReadersNeed) {
  const auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  ASSERT_TRUE(ServiceControl(def_, options_).Install().ok());
  EXPECT_EQ(mode(units_.file("TirzelSMS.service")), 0644u);

  TempDir program_dir;
  options_.manager = ServiceManagerKind::kDetached;
  options_.unit_directory = program_dir.path();
  def_.program_path = "/bin/true";
  WriteAll(program_dir.file("TirzelSMS.service"), MakeUnitText("x", "/bin/true"));
  ASSERT_EQ(::chmod(program_dir.file("TirzelSMS.service").c_str(), 0644), 0);
  ASSERT_TRUE(ServiceControl(def_, options_).Install().ok());
  EXPECT_EQ(mode(program_dir.file("TirzelSMS.service")), 0600u);
  EXPECT_EQ(mode(program_dir.file("TirzelSMS.pid")), 0600u);
  EXPECT_EQ(UnitProgramPath(ReadAll(program_dir.file("TirzelSMS.service"))), "/bin/true");
  EXPECT_NE(ReadAll(program_dir.file("TirzelSMS.pid")), "");
}

TEST_F(FakeSystemctl, ActiveStates) {
  ServiceControl svc(def_, options_);
  EXPECT_FALSE(svc.IsActive());  // not installed: systemctl is not even asked
  EXPECT_TRUE(Log().empty());
  WriteAll(units_.file("TirzelSMS.service"), MakeUnitText("x", "/opt/gw/gorvans"));
  struct Case {
    const char* state;
    bool active;
  } cases[] = {{"active", true},    {"activating", true}, {"deactivating", true},
               {"inactive", false}, {"failed", false},    {"unknown", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    SetState(c.state);
    EXPECT_EQ(svc.IsActive(), c.active);
  }
}

TEST_F(FakeSystemctl, FailedStartIsShownAndStillWaits) {
  setenv("FAKE_START_FAIL", "5", 1);
  options_.waits.attempts = 7;
  ServiceControl svc(def_, options_);
  WriteAll(units_.file("TirzelSMS.service"), MakeUnitText("x", "/opt/gw/gorvans"));
  int64_t before = clock_.MonotonicMs();
  EXPECT_FALSE(svc.StartAndWait());
  EXPECT_EQ(messages_, std::vector<std::string>{"Caption|Error 5 starting service"});
  EXPECT_EQ(clock_.MonotonicMs() - before, 7 * 1000);
}

TEST_F(FakeSystemctl, StopOfStoppedServiceReturnsAtOnce) {
  ServiceControl svc(def_, options_);
  WriteAll(units_.file("TirzelSMS.service"), MakeUnitText("x", "/opt/gw/gorvans"));
  SetState("inactive");
  int64_t before = clock_.MonotonicMs();
  EXPECT_FALSE(svc.StopAndWait());
  EXPECT_EQ(clock_.MonotonicMs(), before);
  for (const auto& l : Log()) EXPECT_EQ(l.rfind("stop", 0), std::string::npos) << l;
}

TEST_F(FakeSystemctl, StopWithoutStatusAreaAsksSystemd) {
  def_.status_area = "h39_no_such_area";
  def_.status_area_size = 16;
  ServiceControl svc(def_, options_);
  WriteAll(units_.file("TirzelSMS.service"), MakeUnitText("x", "/opt/gw/gorvans"));
  SetState("active");
  EXPECT_FALSE(svc.StopAndWait());
  auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "stop --no-block TirzelSMS.service"), log.end());
}

TEST_F(FakeSystemctl, RemoveAndManagerUnavailable) {
  ServiceControl svc(def_, options_);
  EXPECT_TRUE(svc.Remove().ok());  // nothing to remove
  ASSERT_TRUE(svc.Install().ok());
  EXPECT_TRUE(svc.Remove().ok());
  EXPECT_FALSE(svc.IsInstalled());
  auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "disable TirzelSMS.service"), log.end());

  options_.unit_directory = units_.file("missing");
  ServiceControl nowhere(def_, options_);
  EXPECT_EQ(nowhere.Install().kind, ServiceResult::kManagerUnavailable);
  EXPECT_EQ(nowhere.Remove().kind, ServiceResult::kManagerUnavailable);
}

}  // namespace
}  // namespace platform
