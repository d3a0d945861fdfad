// The WSP library over WTP end to end: the shared library bound as the hosts
// bind it, a UDP socket of the test's own, and a WAP gateway stand-in in
// Python that speaks WTP with segmentation and connection-mode WSP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "core/library_binding.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/free_port.h"
#include "wsp/varsk_api.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

class GatewayPeer {
 public:
  ~GatewayPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Start() {
    int out[2];
    if (pipe(out) != 0) return false;
    const std::string port = std::to_string(testing_support::FreePort());
    const std::string redirect_port = std::to_string(testing_support::FreePort());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", GW_WAP_GATEWAY, "--ports", port.c_str(), redirect_port.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return false;
    }
    std::string line;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    char c;
    while (std::chrono::steady_clock::now() < until) {
      if (platform::WaitReadable(out[0], 250) != platform::WaitResult::kReady) continue;
      if (read(out[0], &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    close(out[0]);
    std::istringstream in(line);
    std::string word;
    in >> word >> port_ >> redirect_port_;
    return word == "LISTEN" && port_ > 0 && redirect_port_ > 0;
  }
  int port() const { return port_; }
  int redirect_port() const { return redirect_port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int redirect_port_ = 0;
};

class WtpGateway : public testing::Test {
 protected:
  void SetUp() override {
    platform::SetProgramDirectoryForTesting(GW_OUT_DIR);
    lib_ = gw::BoundLibrary::Bind("VARSK.DLL", gw::WspLibraryEntryPoints());
    platform::SetProgramDirectoryForTesting(dir_.path());
    ASSERT_TRUE(lib_.has_value());
    connect_ = lib_->Function<WSPConnectFn>("WSPConnect");
    request_ = lib_->Function<WSPRequestFn>("WSPRequest");
    disconnect_ = lib_->Function<WSPDisconnectFn>("WSPDisconnect");
    ASSERT_TRUE(peer_.Start()) << "python3 did not start the gateway";
    std::snprintf(gateway_, sizeof gateway_, "127.0.0.1:%d", peer_.port());
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket_, 0);
  }
  void TearDown() override {
    if (socket_ >= 0) ::close(socket_);
    platform::SetProgramDirectoryForTesting("");
  }

  // The response text of one request, "<failed>" when the call fails.
  std::string Request(const std::string& text) {
    char* response = nullptr;
    int length = -1;
    const int result = request_(socket_, gateway_, session_, text.data(),
                                static_cast<int>(text.size()), &response, &length, nullptr);
    if (result == 0) {
      EXPECT_EQ(response, nullptr);
      return "<failed>";
    }
    EXPECT_EQ(result, 1);
    std::string answer(response, static_cast<size_t>(length));
    std::free(response);
    return answer;
  }
  std::string Get(const std::string& path) {
    return Request("GET http://mms.example" + path + " HTTP/1.1\r\nHost: mms.example\r\n\r\n");
  }

  platform::TempDir dir_;
  std::optional<gw::BoundLibrary> lib_;
  WSPConnectFn connect_ = nullptr;
  WSPRequestFn request_ = nullptr;
  WSPDisconnectFn disconnect_ = nullptr;
  GatewayPeer peer_;
  int socket_ = -1;
  char gateway_[VARSK_GATEWAY_TEXT_SIZE] = {};
  unsigned char session_[VARSK_SESSION_SIZE] = {};
};

std::string Body(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xFF);
  return s;
}

TEST_F(WtpGateway, SessionWithSingleAndSegmentedTransactions) {
  ASSERT_EQ(connect_(socket_, gateway_, nullptr, session_, nullptr), 1);
  // The session id as the gateway sent it: 0x81 0x00, then a zero octet.
  EXPECT_EQ(session_[0], 0x81);
  EXPECT_EQ(session_[1], 0x00);
  EXPECT_EQ(session_[2], 0x00);

  EXPECT_EQ(Get("/hello"),
            "HTTP/1.0 200 Ok\r\nContent-type: text/plain\r\nContent-length: 5\r\n\r\nhello");

  // A Result in five packets, acknowledged group by group.
  EXPECT_EQ(Body(Get("/big?n=4800")), Pattern(4800));
  // The same with packet 1 held back: the gap is asked for and filled.
  EXPECT_EQ(Body(Get("/gap?n=4800")), Pattern(4800));

  // A Post of 5000 octets goes as a segmented Invoke (packets of 1400).
  const std::string body = Pattern(5000);
  const std::string post = Request(
      "post http://mms.example/send HTTP/1.1\r\nContent-Type: application/vnd.wap.mms-message\r\n"
      "Content-Length: 5000\r\n\r\n" +
      body);
  EXPECT_EQ(Body(post).rfind("post /send 5000 ", 0), 0u) << post;
  // application/vnd.wap.mms-message is code 0x3E, written as a text.
  EXPECT_NE(Body(post).find(" 6170706c69636174696f6e2f766e642e7761702e6d6d732d6d65737361676500"),
            std::string::npos)
      << post;

  // The gateway aborts: no response.
  EXPECT_EQ(Get("/abort"), "<failed>");

  const std::string log = Body(Get("/log"));
  EXPECT_NE(log.find("nack 1"), std::string::npos) << log;
  EXPECT_NE(log.find("invoke-packets 4"), std::string::npos) << log;

  EXPECT_EQ(disconnect_(socket_, gateway_, session_, nullptr), 1);
  // The Disconnect carried the session id whole; a new session shows it.
  ASSERT_EQ(connect_(socket_, gateway_, "Accept: text/plain", session_, nullptr), 1);
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  std::string after;
  while (std::chrono::steady_clock::now() < until) {
    after = Body(Get("/log"));
    if (after.find("disconnect 8100") != std::string::npos) break;
  }
  EXPECT_NE(after.find("disconnect 8100"), std::string::npos) << after;
}

TEST_F(WtpGateway, RedirectRewritesTheGatewayText) {
  std::snprintf(gateway_, sizeof gateway_, "127.0.0.1:%d", peer_.redirect_port());
  ASSERT_EQ(connect_(socket_, gateway_, nullptr, session_, nullptr), 1);
  EXPECT_EQ(std::string(gateway_), "127.0.0.1:" + std::to_string(peer_.port()));
  // Requests now go to the gateway the redirect named.
  EXPECT_EQ(Body(Get("/hello")), "hello");
}

}  // namespace
