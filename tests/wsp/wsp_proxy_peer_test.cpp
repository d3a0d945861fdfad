// The WSP library's proxy mode end to end: the shared library bound as the
// hosts bind it, a TCP socket of the test's own, and an HTTP proxy stand-in
// in Python.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/library_binding.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/free_port.h"
#include "wsp/varsk_api.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

// The proxy as a child process; its first stdout line names the port.
class ProxyPeer {
 public:
  ~ProxyPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Start() {
    int out[2];
    if (pipe(out) != 0) return false;
    const std::string port = std::to_string(::testing_support::FreePort());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", GW_PROXY_PEER, "--port", port.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return false;
    }
    // One line, read with a deadline.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    char c;
    while (std::chrono::steady_clock::now() < until) {
      if (platform::WaitReadable(out[0], 250) != platform::WaitResult::kReady) continue;
      if (read(out[0], &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    close(out[0]);
    if (line.rfind("LISTEN ", 0) != 0) return false;
    port_ = std::stoi(line.substr(7));
    return true;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class WspProxy : public testing::Test {
 protected:
  void SetUp() override {
    // Found in the program directory, as the hosts find it; its files
    // (VARSK.INI, the log) then come from a directory of the test's own.
    platform::SetProgramDirectoryForTesting(GW_OUT_DIR);
    lib_ = gw::BoundLibrary::Bind("VARSK.DLL", gw::WspLibraryEntryPoints());
    platform::SetProgramDirectoryForTesting(dir_.path());
    ASSERT_TRUE(lib_.has_value());
    connect_ = lib_->Function<WSPConnectFn>("WSPConnect");
    request_ = lib_->Function<WSPRequestFn>("WSPRequest");
    disconnect_ = lib_->Function<WSPDisconnectFn>("WSPDisconnect");
    ASSERT_TRUE(proxy_.Start()) << "python3 did not start the proxy";
    std::snprintf(gateway_, sizeof gateway_, "http://127.0.0.1:%d", proxy_.port());
  }
  void TearDown() override { platform::SetProgramDirectoryForTesting(""); }

  // The response text of one request, "<failed>" when the call fails.
  std::string Request(int socket, const std::string& text) {
    char* response = nullptr;
    int length = 0;
    const int result = request_(socket, gateway_, session_, text.data(),
                                static_cast<int>(text.size()), &response, &length, nullptr);
    if (result == 0 || response == nullptr) return "<failed>";
    EXPECT_EQ(result, length);  // through a proxy the result is the length
    std::string answer(response, static_cast<size_t>(length));
    std::free(response);
    return answer;
  }

  platform::TempDir dir_;
  std::optional<gw::BoundLibrary> lib_;
  WSPConnectFn connect_ = nullptr;
  WSPRequestFn request_ = nullptr;
  WSPDisconnectFn disconnect_ = nullptr;
  ProxyPeer proxy_;
  char gateway_[64] = {};
  unsigned char session_[VARSK_SESSION_SIZE] = {};
};

std::string Body(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

TEST_F(WspProxy, RequestsOnOneConnectionAndAReconnect) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  ASSERT_EQ(connect_(s, gateway_, nullptr, session_, nullptr), 1);

  const std::string chunked =
      Request(s, "GET http://mms.example/chunked HTTP/1.1\r\nHost: mms.example\r\n\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << chunked;
  EXPECT_EQ(Body(chunked), "hello world");

  EXPECT_EQ(Request(s, "GET http://mms.example/continue HTTP/1.1\r\nHost: mms.example\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nafter continue");

  // A Post goes out as it stands, binary body included.
  const std::string body(
      "\x8C\x80\x98\x00\xFF"
      "abc",
      8);
  const std::string post =
      Request(s,
              "POST http://mms.example/echo HTTP/1.1\r\nHost: mms.example\r\n"
              "Content-Type: application/vnd.wap.mms-message\r\nContent-Length: 8\r\n\r\n" +
                  body);
  EXPECT_NE(post.find("X-Request-Line: POST http://mms.example/echo HTTP/1.1\r\n"),
            std::string::npos);
  EXPECT_NE(post.find("X-Content-Type: application/vnd.wap.mms-message\r\n"), std::string::npos);
  EXPECT_EQ(Body(post), body);

  // The proxy closes after this answer; the next request finds the socket
  // dead and goes over a new connection of its own.
  EXPECT_EQ(Body(Request(s, "GET http://mms.example/close HTTP/1.1\r\n\r\n")), "until the end");
  EXPECT_EQ(Body(Request(s, "GET http://mms.example/chunked HTTP/1.1\r\n\r\n")), "hello world");

  EXPECT_EQ(disconnect_(s, gateway_, session_, nullptr), 1);  // closes the socket
}

TEST_F(WspProxy, RefusedConnectAndRequest) {
  // A port nobody listens on: take a free one and close it again.
  std::optional<platform::TcpListener> listener =
      platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
  ASSERT_TRUE(listener.has_value());
  std::snprintf(gateway_, sizeof gateway_, "HTTP:127.0.0.1:%u",
                static_cast<unsigned>(listener->port()));
  listener.reset();

  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(connect_(s, gateway_, nullptr, session_, nullptr), 0);
  // The request cannot reconnect either and fails without a response.
  EXPECT_EQ(Request(s, "GET http://mms.example/chunked HTTP/1.1\r\n\r\n"), "<failed>");
  ::close(s);
}

}  // namespace
