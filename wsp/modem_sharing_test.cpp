#include "wsp/modem_sharing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/shared_memory.h"

namespace varsk {
namespace {

class ModemSharingTest : public testing::Test {
 protected:
  void SetUp() override {
    prefix_ = "h33test" + std::to_string(::getpid()) + "_";
    ::setenv(platform::kShmPrefixEnv, prefix_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(platform::kShmPrefixEnv); }
  std::string prefix_;
};

TEST_F(ModemSharingTest, AreaNames) {
  EXPECT_EQ(ModemAreaName("COM3:"), "TirzelSMS_ModemAllocate_COM3_");
  EXPECT_EQ(ModemAreaName("a/b\\c*d?e\xC3\xA9"), "TirzelSMS_ModemAllocate_a_b_c_d_e__");
}

TEST_F(ModemSharingTest, OwnerWaiterRequestAndRelease) {
  platform::FakeClock clock;  // the pauses between attempts pass at once
  platform::ScopedClock scoped(&clock);
  void* owner = ModemAllocate("COM3:", 300000, nullptr);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(ModemRequested(owner), 0);

  // A second allocation waits out its 2 seconds and marks the area.
  const int64_t start = clock.MonotonicMs();
  EXPECT_EQ(ModemAllocate("COM3:", 2000, nullptr), nullptr);
  EXPECT_GE(clock.MonotonicMs() - start, 2000);
  EXPECT_EQ(ModemRequested(owner), 1);

  // A set cancel flag ends after one attempt.
  volatile int cancel = 1;
  const int64_t before = clock.MonotonicMs();
  EXPECT_EQ(ModemAllocate("COM3:", 300000, &cancel), nullptr);
  EXPECT_EQ(clock.MonotonicMs(), before);

  // After the release the next allocation owns a fresh area.
  ModemRelease(owner);
  void* next = ModemAllocate("COM3:", 0, nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(ModemRequested(next), 0);
  ModemRelease(next);

  // Null and stale handles are harmless.
  EXPECT_EQ(ModemRequested(nullptr), 0);
  ModemRelease(nullptr);
  EXPECT_EQ(ModemRequested(owner), 0);
  ModemRelease(owner);
}

TEST_F(ModemSharingTest, ModemOfAProcessThatDiedIsFree) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Takes the modem and ends without releasing it.
    const char ok = ModemAllocate("GPRS Modem", 0, nullptr) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    char wait;
    (void)!::read(ready[1], &wait, 0);
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  void* handle = ModemAllocate("GPRS Modem", 0, nullptr);
  EXPECT_NE(handle, nullptr);
  ModemRelease(handle);
}

}  // namespace
}  // namespace varsk
