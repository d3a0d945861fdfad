#include "platform/os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/test_dir.h"

namespace platform {
namespace {

constexpr int kLongWaitMs = 20000;  // a limit for waits that should end early

// The helper program beside this test, quoted for the command line.
std::string Child(const std::string& args) {
  auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "os_test_child";
  return "\"" + path.string() + "\" " + args;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the helper to its end and returns what it wrote.
std::string RunForOutput(const std::string& args, bool with_stderr = true) {
  TempDir dir;
  ProcessOptions options;
  options.output_path = dir.file("out.txt");
  options.redirect_stderr = with_stderr;
  auto child = ChildProcess::Start(Child(args), options);
  EXPECT_TRUE(child) << strerror(errno);
  if (!child) return {};
  auto r = child->Wait(kLongWaitMs);
  EXPECT_EQ(r.state, ChildProcess::State::kExited);
  EXPECT_EQ(r.exit_code, 0);
  return ReadFile(options.output_path);
}

TEST(SplitCommandLine, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* line;
    V args;
  } cases[] = {
      {"", V{}},
      {"prog", V{"prog"}},
      {"prog  a\tb  ", V{"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" -q", V{"C:\\Program Files\\x.exe", "-q"}},
      // The program name takes no escapes and ends at its closing quote.
      {"\"a\\\"b c", V{"a\\", "b", "c"}},
      {"p \"a b\" c", V{"p", "a b", "c"}},
      {"p -format \"%wx%h\" img.gif", V{"p", "-format", "%wx%h", "img.gif"}},
      {"p a\"b c\"d", V{"p", "ab cd"}},
      {"p \"\"", V{"p", ""}},
      {"p \"\" x", V{"p", "", "x"}},
      // Backslashes count only before a quote.
      {"p a\\b a\\\\b", V{"p", "a\\b", "a\\\\b"}},
      {"p a\\\"b", V{"p", "a\"b"}},
      {"p a\\\\\"b c\"", V{"p", "a\\b c"}},
      {"p a\\\\\\\"b", V{"p", "a\\\"b"}},
      {"p \"a\\\\\" b", V{"p", "a\\", "b"}},
      // Quotes in a row.
      {"p \"a\"\"b c\"", V{"p", "a\"b", "c"}},
      {"p \"\"\"", V{"p", "\""}},
      {"p \"\"\"\"\"\" x", V{"p", "\"\"", "x"}},
      {"p \"unterminated arg", V{"p", "unterminated arg"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
  }
}

TEST(ChildProcess, ArgumentsReachTheProgramAsSplit) {
  EXPECT_EQ(RunForOutput("args \"two words\" a\\\"q \"\" tab\\x"),
            "[two words]\n[a\"q]\n[]\n[tab\\x]\n");
}

TEST(ChildProcess, OutputGoesToTheNamedFile) {
  EXPECT_EQ(RunForOutput("out to-stdout to-stderr"), "to-stdout\nto-stderr\n");
  EXPECT_EQ(RunForOutput("out to-stdout to-stderr", false), "to-stdout\n");

  // An earlier content of the file does not survive.
  TempDir dir;
  std::ofstream(dir.file("old.txt")) << "old content that is longer";
  auto child = ChildProcess::Start(Child("out new err"), {dir.file("old.txt"), false});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->Wait(kLongWaitMs).state, ChildProcess::State::kExited);
  EXPECT_EQ(ReadFile(dir.file("old.txt")), "new\n");
}

TEST(ChildProcess, ExitCodesAndStartFailures) {
  for (int code : {0, 7, 255}) {
    auto child = ChildProcess::Start(Child("exit " + std::to_string(code)));
    ASSERT_TRUE(child);
    auto r = child->Wait(-1);
    EXPECT_EQ(r.state, ChildProcess::State::kExited);
    EXPECT_EQ(r.exit_code, code);
    EXPECT_EQ(child->Wait(0).exit_code, code) << "asked again";
  }
  errno = 0;
  EXPECT_FALSE(ChildProcess::Start("/no/such/program arg"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(ChildProcess::Start("no-such-program-in-path"));
  EXPECT_FALSE(ChildProcess::Start(""));
  EXPECT_FALSE(ChildProcess::Start(Child("exit 0"), {"/no/such/dir/out.txt"}));
}

TEST(ChildProcess, BoundedWaitLeavesTheChildRunningAndItIsReapedLater) {
  auto child = ChildProcess::Start(Child("sleep 60000"));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  EXPECT_EQ(child->Wait(30).state, ChildProcess::State::kStillRunning);
  EXPECT_EQ(child->Wait(0).state, ChildProcess::State::kStillRunning);
  child.reset();  // given up on: it runs on
  EXPECT_EQ(kill(pid, 0), 0);

  // Once it ends, nobody waits for it here, yet it must not stay a zombie
  // (a zombie still answers kill 0).
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, StartsWithCleanSignalsAndNoStrayDescriptors) {
  // This program blocks and ignores signals and holds a descriptor without
  // close-on-exec, as the gateway does; the child sees none of it.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);

  EXPECT_EQ(RunForOutput("signals"), "blocked=0 ignored=0\n");
  auto child = ChildProcess::Start(Child("fd " + std::to_string(stray)));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(kLongWaitMs).exit_code, 0) << "descriptor leaked into the child";

  close(stray);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace platform
