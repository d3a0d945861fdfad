#include "platform/os/shared_memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os/process.h"
#include "platform/os/test_dir.h"

namespace platform {
namespace {

constexpr size_t kAreaSize = 512;

// The helper program beside this test, quoted for the command line.
std::string ChildProgram() {
  auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "os_test_child";
  return "\"" + path.string() + "\"";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Every test gets its own name prefix, so runs in parallel never meet.
class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prefix = "gwtest_" + std::to_string(getpid()) + "_";
    setenv(kShmPrefixEnv, prefix.c_str(), 1);
  }
  void TearDown() override { unsetenv(kShmPrefixEnv); }
};

TEST_F(SharedMemoryTest, OwnerLifecycleInOneProcess) {
  bool exists = true;
  auto owner = SharedMemory::Create("Area", kAreaSize, &exists);
  ASSERT_TRUE(owner) << strerror(errno);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(owner->owner());
  ASSERT_EQ(owner->size(), kAreaSize);
  for (size_t i = 0; i < kAreaSize; ++i) ASSERT_EQ(owner->data()[i], 0) << i;

  // A second owner is refused while the first lives.
  EXPECT_FALSE(SharedMemory::Create("Area", kAreaSize, &exists));
  EXPECT_TRUE(exists);

  // An opener sees the owner's bytes and the owner sees the opener's.
  owner->data()[3] = 7;
  auto opened = SharedMemory::Open("Area", kAreaSize);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->owner());
  EXPECT_EQ(opened->data()[3], 7);
  opened->data()[0] = 1;
  EXPECT_EQ(owner->data()[0], 1);
  EXPECT_FALSE(SharedMemory::Open("Area", kAreaSize + 1)) << "larger than the area";

  // Moving keeps one owner; ending it removes the name.
  SharedMemory moved = std::move(*owner);
  owner.reset();
  EXPECT_FALSE(SharedMemory::Create("Area", kAreaSize, &exists));
  const std::string path = SharedMemory::PathFor("Area");
  EXPECT_TRUE(std::filesystem::exists(path));
  { SharedMemory gone = std::move(moved); }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  EXPECT_FALSE(SharedMemory::Open("Area", kAreaSize));

  auto again = SharedMemory::Create("Area", kAreaSize, &exists);
  ASSERT_TRUE(again);
  EXPECT_FALSE(exists);
  EXPECT_EQ(again->data()[0], 0);
  EXPECT_EQ(again->data()[3], 0);
}

TEST_F(SharedMemoryTest, KilledOwnerNeverBlocksTheNextCreation) {
  TempDir dir;
  const std::string out = dir.file("child.out");
  auto child = ChildProcess::Start(ChildProgram() + " shm-hold Status 512", {out});
  ASSERT_TRUE(child) << strerror(errno);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out) == "ready\n"; })) << ReadFile(out);

  // The child is the live owner: no second owner, but it can be opened.
  bool exists = false;
  EXPECT_FALSE(SharedMemory::Create("Status", kAreaSize, &exists));
  EXPECT_TRUE(exists);
  {
    auto opened = SharedMemory::Open("Status", kAreaSize);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data()[1], 0xAA);
  }

  ASSERT_EQ(kill(child->pid(), SIGKILL), 0);
  auto ended = child->Wait(20000);
  ASSERT_EQ(ended.state, ChildProcess::State::kExited);
  EXPECT_EQ(ended.exit_code, 128 + SIGKILL);

  // Its files are left behind, yet nobody owns them any more.
  EXPECT_TRUE(std::filesystem::exists(SharedMemory::PathFor("Status")));
  EXPECT_FALSE(SharedMemory::Open("Status", kAreaSize));
  auto next = SharedMemory::Create("Status", kAreaSize, &exists);
  ASSERT_TRUE(next) << strerror(errno);
  EXPECT_FALSE(exists);
  EXPECT_EQ(next->data()[1], 0) << "the new area starts zeroed";
}

TEST_F(SharedMemoryTest, AnotherProcessAsksTheOwnerToStop) {
  auto owner = SharedMemory::Create("Stop", kAreaSize);
  ASSERT_TRUE(owner);
  auto child = ChildProcess::Start(ChildProgram() + " shm-stop Stop 512");
  ASSERT_TRUE(child);
  auto r = child->Wait(20000);
  ASSERT_EQ(r.state, ChildProcess::State::kExited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(owner->data()[0], 1);

  // Without a live owner the other process finds nothing to open.
  owner.reset();
  auto late = ChildProcess::Start(ChildProgram() + " shm-stop Stop 512");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Wait(20000).exit_code, 1);
}

TEST_F(SharedMemoryTest, NamesStayInsideTheSharedMemoryDirectory) {
  unsetenv(kShmPrefixEnv);
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"TIRZEL_GORVAN_ShMem", "TIRZEL_GORVAN_ShMem"},
      {"Global\\Modem 1", "Global_Modem 1"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"..", "_.."},
      {"", "_"},
      {"a\nb", "a_b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharedMemory::PathFor(c.name), std::string("/dev/shm/") + c.file) << c.name;
  }
  setenv(kShmPrefixEnv, "test1/", 1);
  EXPECT_EQ(SharedMemory::PathFor("X"), "/dev/shm/test1_X");
}

}  // namespace
}  // namespace platform
