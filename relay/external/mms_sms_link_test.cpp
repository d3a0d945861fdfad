#include "relay/external/mms_sms_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/http_server.h"
#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_state.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kLoginHtm =
    "<html><!@@BeginIfError@@>\r\n<b>@@ErrorMessage@@</b><!@@EndIfError@@>\r\n"
    "<input value=\"@@PhoneNumber@@\">@@Code@@</html>";

class MmsSmsLinkTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    Relay().settings.convert_images = false;
    ResetRetrievalCodesForTesting();
    store_ = Path("MMSSMS/");
    platform::EnsureDirectory(store_ + "12/34/123456");
    WriteFile(store_ + "LOGIN.HTM", kLoginHtm);
    WriteFile(store_ + "LOGIN.WML",
              "<wml><!@@BeginIfError@@> @@ErrorMessage@@<!@@EndIfError@@> x</wml>");
    WriteFile(store_ + "LOGO.GIF", "GIF89a");
    WriteFile(store_ + "12/34/123456.HTM", "<html>page</html>");
    WriteFile(store_ + "12/34/123456/photo.jpg", "JPEGDATA");
    WriteFile(store_ + "12/34/123456.INI",
              "[Message]\r\nSender=+111\r\nRecipient=+447700123456\r\nStatus=Pending\r\n");
  }
  void TearDown() override {
    Relay().settings = RelaySettings{};
    ResetRetrievalCodesForTesting();
    SpoolTest::TearDown();
  }
  // The whole answer to one request from peer, its waits passed on the
  // test's clock.
  std::string Ask(const std::string& request, const std::string& peer = "127.0.0.1") {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
      Connection c = Connection::Borrow(fds[0]);
      MmsSmsAnswer a = ProcessMmsSmsRequest(c, request, peer);
      for (int turns = 0; a.hold.count() > 0 && turns < 10; ++turns) {
        platform::SleepFor(a.hold);
        a = ProcessMmsSmsRequest(c, request, peer);
      }
      if (a.put_off.pending()) {
        platform::SleepFor(a.put_off.delay);
        SendData(c, a.put_off.answer);
      }
    }
    ::close(fds[0]);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
    ::close(fds[1]);
    return answer;
  }
  std::string Get(const std::string& target, const std::string& accept = "text/html",
                  const std::string& peer = "127.0.0.1") {
    return Ask("GET " + target + " HTTP/1.1\r\nAccept: " + accept + "\r\n\r\n", peer);
  }
  platform::FakeClock clock_;
  platform::ScopedClock scoped_clock_{&clock_};
  std::string store_;
};

TEST_F(MmsSmsLinkTest, BareNameServesStoreFileAndDeeperPathFallsToLogin) {
  EXPECT_EQ(Get("/LOGO.GIF"),
            "HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 6\r\n\r\nGIF89a");
  EXPECT_EQ(Get("/NOSUCH.GIF"), "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  const std::string deeper = Get("/12/34/123456.INI");
  EXPECT_NE(deeper.find("Content-Type: text/html"), std::string::npos);
  EXPECT_EQ(deeper.find("Status="), std::string::npos);
}

TEST_F(MmsSmsLinkTest, WmlBrowserGetsWmlLoginWithoutErrorBlock) {
  const std::string a = Get("/", "text/vnd.wap.wml, text/html");
  EXPECT_EQ(a,
            "HTTP/1.0 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: 12\r\n\r\n"
            "<wml>x</wml>");
}

TEST_F(MmsSmsLinkTest, PageFetchMarksDeliveredAndPartsAreServed) {
  const std::string a = Get("/?PhoneNumber=%2B447700123456&Code=1234");
  EXPECT_EQ(a,
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 17\r\n\r\n"
            "<html>page</html>");
  EXPECT_NE(ReadFile(store_ + "12/34/123456.INI").find("Status=Delivered"), std::string::npos);
  const std::string part = Get("/?PhoneNumber=447700123456&Code=1234&Ref=photo.jpg");
  EXPECT_EQ(part,
            "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 8\r\n\r\nJPEGDATA");
}

TEST_F(MmsSmsLinkTest, BadCodesGiveLoginWithErrorAndBadRefsGive404) {
  for (const char* code : {"12a4", "123", "9934"}) {
    const std::string a = Get(std::string("/?PhoneNumber=447700123456&Code=") + code);
    EXPECT_NE(a.find("<html><b>Invalid Code</b><input value=\"447700123456\">"), std::string::npos)
        << code << "\n"
        << a;
  }
  for (const char* ref : {"nosuch.jpg", "..%2F123456.HTM", "..", "%2Fetc%2Fpasswd"}) {
    EXPECT_EQ(Get(std::string("/?PhoneNumber=447700123456&Code=1234&Ref=") + ref),
              "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        << ref;
  }
  // A phone number cannot climb out of the code's directory either.
  EXPECT_NE(Get("/?PhoneNumber=..&Code=1234").find("Invalid Code"), std::string::npos);
  EXPECT_NE(ReadFile(store_ + "12/34/123456.INI").find("Status=Pending"), std::string::npos);
}

// A guesser's tries at a number wait their turn, longer after each wrong
// code: once the wait is beyond what is waited out, its next try, the right
// code too, is answered "try again later" unchecked (a part: not found).
// The owner, from another address, gets the page with the right code.
TEST_F(MmsSmsLinkTest, GuessedCodesWaitTheirTurnWhileTheOwnerIsServed) {
  const std::string guesser = "192.0.2.1";
  const std::string query = "/?PhoneNumber=447700123456&Code=";
  for (int code = 9910; code < 9915; ++code) {
    EXPECT_NE(Get(query + std::to_string(code), "text/html", guesser).find("<b>Invalid Code</b>"),
              std::string::npos)
        << code;
  }
  EXPECT_NE(Get(query + "1234", "text/html", guesser)
                .find("<b>Too many wrong codes.  Please try again later</b>"),
            std::string::npos);
  EXPECT_EQ(Get(query + "1234&Ref=photo.jpg", "text/html", guesser),
            "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(ReadFile(store_ + "12/34/123456.INI").find("Status=Pending"), std::string::npos);
  EXPECT_EQ(Get("/?PhoneNumber=%2B447700123456&Code=1234", "text/html", "192.0.2.2"),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 17\r\n\r\n"
            "<html>page</html>");
}

TEST_F(MmsSmsLinkTest, LoginValuesAreHtmlEscaped) {
  const std::string a = Get("/?PhoneNumber=%3Cscript%3E");
  EXPECT_NE(a.find("value=\"&lt;script&gt;\""), std::string::npos) << a;
  EXPECT_EQ(a.find("<b>"), std::string::npos);
}

TEST_F(MmsSmsLinkTest, ListenerServesEachConnectionUntilClosed) {
  auto made = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
  ASSERT_TRUE(made.has_value());
  auto listener = std::make_shared<platform::TcpListener>(std::move(*made));
  std::thread accept([listener] { ThreadListenForConnectionsMMSSMS(listener); });
  for (int i = 0; i < 2; ++i) {
    auto client = platform::ConnectTcp("127.0.0.1", listener->port(), 5000);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(platform::SendAll(client->fd(), "GET /LOGO.GIF HTTP/1.0\r\n\r\n", 5000));
    std::string answer;
    char buf[1024];
    for (long n; (n = platform::Receive(client->fd(), buf, sizeof buf, 5000)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(answer,
              "HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 6\r\n\r\nGIF89a");
  }
  listener->Close();
  accept.join();
}

}  // namespace
}  // namespace gw
