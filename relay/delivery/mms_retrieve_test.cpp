#include "relay/delivery/mms_retrieve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/spool.h"
#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kMessage = "20261212/10/0000ABCD";

TEST(CompactMessageName, ExpandsOnlyItsOwnForm) {
  EXPECT_EQ(ExpandCompactMessageName("09CVN0000ABCD", "I4912345"),
            "20091231/23/0000ABCD.mms?id=+4912345");
  EXPECT_EQ(ExpandCompactMessageName("1A1100000000F", ""), "20260101/00/0000000F.mms?id=");
  for (const char* bad :
       {"09CVN0000ABC", "09CVN0000ABCDE", "G9CVN0000ABCD", "09C-N0000ABCD", "09CVN0000ABCZ"}) {
    EXPECT_FALSE(ExpandCompactMessageName(bad, "I1")) << bad;
  }
}

TEST(RetrievalPath, DecodingConfinementAndQuery) {
  platform::TempDir dir;
  const std::string data = dir.path() + "/";
  struct Case {
    std::string path;
    std::string relative;
    bool has_id;
    std::string recipient;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"/20261212/10/0000ABCD.mms?id=+491", "20261212/10/0000ABCD.mms", true, "+491", ""},
      {"/a.mms?ID=+491&replytext=Hi%20there", "a.mms", true, "+491", "Hi there"},
      {"/a.mms?id=+491?x", "a.mms", true, "+491", ""},
      {"/a.mms?id=+491&other=1", "a.mms", true, "+491", ""},
      {"/a.mms?foo=1", "a.mms", false, "", ""},
      {"/../../etc/passwd", "etc/passwd", false, "", ""},
      {"/..\\..\\x", "x", false, "", ""},
      {"/%2E%2E/%2e%2e/etc/passwd", "etc/passwd", false, "", ""},
      {"/....//x", "x", false, "", ""},
      {"/a%00b", "a", false, "", ""},
      {"/a b", "a", false, "", ""},
      {"/", "", false, "", ""},
      {"/09CVN0000ABCD?I4912345", "20091231/23/0000ABCD.mms", true, "+4912345", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RetrievalTarget t = ParseRetrievalPath(c.path, data);
    EXPECT_EQ(t.relative_path, c.relative);
    EXPECT_EQ(t.has_id, c.has_id);
    EXPECT_EQ(t.recipient, c.recipient);
    EXPECT_EQ(t.reply_text, c.reply);
  }
  // An existing file of a compact name is not converted; an empty path
  // names index.htm when there is one.
  WriteFile(data + "09CVN0000ABCD", "x");
  WriteFile(data + "index.htm", "x");
  EXPECT_EQ(ParseRetrievalPath("/09CVN0000ABCD?I1", data).relative_path, "09CVN0000ABCD");
  EXPECT_EQ(ParseRetrievalPath("/", data).relative_path, "index.htm");
  // The whole file path is bounded.
  const RetrievalTarget longest = ParseRetrievalPath("/" + std::string(1000, 'a'), data);
  EXPECT_EQ(data.size() + longest.relative_path.size(), kRetrievePathMax);
}

class MmsRetrieveTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    Relay().settings.convert_images = false;
    Relay().stop.store(false);
    SetIni("", "[PLENKO]\r\nIPAddress=10.0.0.1\r\n");
    ResetRelayTextCacheForTesting();
    data_ = GetRelayDataDirectory();
    platform::EnsureDirectory(data_ + "20261212/10");
    // A stored message of version 1.2 whose recipient speaks 1.0.
    message_ = std::string("\x8C\x84\x98x\0\x8D\x92\x84\xA3\x00", 10);
    WriteFile(data_ + kMessage + ".mms", message_);
    WriteFile(data_ + kMessage + ".INI",
              "[Message]\r\nSender=+4911111\r\n[Recipient Status]\r\n+4912345=Pending\r\n"
              "[Recipient MMS Version]\r\n+4912345=1.0\r\n");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = Connection(platform::Socket(fds[0]));
    client_ = fds[1];
    ::fcntl(client_, F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    ::close(client_);
    Relay().settings = RelaySettings{};
    ResetRelayTextCacheForTesting();
    SpoolTest::TearDown();
  }

  std::string Get(const std::string& path, const std::string& peer = "10.5.5.5", bool head = false,
                  bool keep_alive = true) {
    RelayRequest r;
    r.connection = &server_;
    r.peer = peer;
    r.text = (head ? "HEAD " : "GET ") + path + " HTTP/1.1\r\n\r\n";
    r.keep_alive = keep_alive;
    r.http11 = keep_alive;
    r.head = head;
    ServeRelayFile(r, path);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(client_, buffer, sizeof buffer, 0)) > 0;) {
      out.append(buffer, static_cast<size_t>(n));
    }
    // An answer put off is the connection's to send; it must not be sent too.
    put_off_ = r.put_off;
    if (put_off_.pending()) {
      EXPECT_EQ(out, "");
    }
    return put_off_.pending() ? put_off_.answer : out;
  }
  std::string Status() { return ReadFile(data_ + kMessage + ".INI"); }

  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
  std::string data_;
  std::string message_;
  Connection server_;
  int client_ = -1;
  PutOffAnswer put_off_;
};

TEST_F(MmsRetrieveTest, RecipientFetchesStoredMessage) {
  const std::string answer = Get(std::string("/") + kMessage + ".mms?id=+4912345");
  std::string expected_pdu = message_;
  expected_pdu[6] = '\x90';  // the recipient's version
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: "
            "application/vnd.wap.mms-message\r\n\r\n" +
                expected_pdu);
  EXPECT_NE(Status().find("+4912345=Delivered"), std::string::npos) << Status();
}

TEST_F(MmsRetrieveTest, HeadSendsHeaderOnlyAndMarksNothing) {
  const std::string answer =
      Get(std::string("/") + kMessage + ".mms?id=+4912345", "10.5.5.5", true, false);
  EXPECT_EQ(answer,
            "HTTP/1.0 200 OK\r\nContent-Length: 10\r\nContent-Type: "
            "application/vnd.wap.mms-message\r\nConnection: close\r\n\r\n");
  EXPECT_NE(Status().find("+4912345=Pending"), std::string::npos);
}

TEST_F(MmsRetrieveTest, RefusalsAndMissingFilesAnswerNotFound) {
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: "
      "Keep-Alive\r\n\r\n";
  struct Case {
    std::string path;
    std::string peer;
    std::string answer_start;
    bool refused;  // answered only after the pause
  };
  const std::vector<Case> cases = {
      // Not a recipient of the message, or no recipient from a foreign address.
      {std::string("/") + kMessage + ".mms?id=+4999999", "10.5.5.5", not_found, true},
      {std::string("/") + kMessage + ".mms", "10.5.5.5", not_found, true},
      // The relay's own address may fetch without a recipient.
      {std::string("/") + kMessage + ".mms", "10.0.0.1", "HTTP/1.1 200 OK", false},
      {"/nothing.mms", "10.5.5.5", not_found, false},
      {"/../PLENKO1.INI", "10.5.5.5", not_found, false},
      {"/%2e%2e/PLENKO1.INI", "10.5.5.5", not_found, false},
      {"/20261212/..", "10.5.5.5", not_found, false},
      {"/", "10.5.5.5", not_found, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " from " + c.peer);
    const std::string answer = Get(c.path, c.peer);
    EXPECT_EQ(answer.substr(0, c.answer_start.size()), c.answer_start) << answer;
    EXPECT_EQ(put_off_.pending(), c.refused);
    if (c.refused) {
      EXPECT_EQ(put_off_.delay, kRefusedRetrievalPause);
    }
  }
  EXPECT_NE(Status().find("+4912345=Pending"), std::string::npos);

  // With the check off, anyone may fetch.
  Relay().settings.msisdn_match_required_for_receive = false;
  EXPECT_EQ(Get(std::string("/") + kMessage + ".mms").rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(MmsRetrieveTest, MsisdnHeaderRequired) {
  Relay().settings.msisdn_header_required_for_receive = true;
  Relay().settings.msisdn_header = "X-MSISDN";
  Relay().settings.msisdn_header_gateways = {"10.5.5.*"};
  auto fetch = [this](const std::string& header) {
    RelayRequest r;
    r.connection = &server_;
    r.peer = "10.5.5.5";
    const std::string path = std::string("/") + kMessage + ".mms?id=+4912345";
    r.text = "GET " + path + " HTTP/1.1\r\n" + header + "\r\n";
    ServeRelayFile(r, path);
    char buffer[64] = {};
    std::string out = r.put_off.answer;
    for (ssize_t n; (n = ::recv(client_, buffer, sizeof buffer, 0)) > 0;) {
      out.append(buffer, static_cast<size_t>(n));
    }
    return out.substr(0, 15);
  };
  EXPECT_EQ(fetch(""), "HTTP/1.0 404 No");
  EXPECT_EQ(fetch("X-MSISDN: 0049999954321\r\n"), "HTTP/1.0 404 No");
  EXPECT_EQ(fetch("X-MSISDN: 004912345\r\n"), "HTTP/1.0 200 OK");
}

TEST_F(MmsRetrieveTest, ReplyPageEscapesWhatTheRequestGave) {
  // Not a recipient of the message: the reply is not sent. The page shows
  // the path and recipient as text, never as markup.
  const std::string answer =
      Get(std::string("/") + kMessage + ".mms?id=%22%3E%3Cx%3E&replytext=Thanks");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: "
                         "text/vnd.wap.wml\r\nContent-Length: ",
                         0),
            0u)
      << answer;
  EXPECT_NE(answer.find("<card title=\"Reply Not Sent\">"), std::string::npos);
  EXPECT_NE(answer.find("<postfield name=\"id\" value=\"&quot;&gt;&lt;x&gt;\"/>"),
            std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("<x>"), std::string::npos);
  const size_t length_at = answer.find("Content-Length: ") + 16;
  const size_t length = std::stoul(answer.substr(length_at));
  EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, length);
}

TEST_F(MmsRetrieveTest, WmlPagesAndDrmBoundary) {
  WriteFile(data_ + "page.wml", "<p>@@msisdn@@ and @@MSISDN@@</p>");
  std::string answer = Get("/page.wml?id=+491");
  const std::string body = "<p>+491 and +491</p>";
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos)
      << answer;
  EXPECT_EQ(answer.substr(answer.size() - body.size()), body);

  WriteFile(data_ + "song.dm", "--b0undary\r\nContent-Type: audio/midi\r\n\r\nx\r\n--b0undary--");
  Relay().settings.msisdn_match_required_for_receive = false;
  answer = Get("/song.dm");
  EXPECT_NE(answer.find("Content-Type: application/vnd.oma.drm.message; boundary=\"b0undary\"\r\n"),
            std::string::npos)
      << answer;
}

// The recipient that fetching one of the relay's own URLs is checked
// against: that of its query, also of a compact name; none without one.
TEST_F(MmsRetrieveTest, RecipientOfAnOwnUrl) {
  const struct {
    const char* url;
    const char* recipient;
  } cases[] = {
      {"http://relay.test:8080/20261212/10/0000ABCD.MMS?id=%2B491", "+491"},
      {"http://relay.test/09CVN0000ABCD?I4912345", "+4912345"},
      {"https://relay.test/20261212/10/0000ABCD.MMS?ID=491&replytext=x", "491"},
      {"http://relay.test/20261212/10/0000ABCD.MMS", ""},
      {"http://relay.test/20261212/10/0000ABCD.MMS?id=", ""},
      {"http://relay.test/20261212/10/0000ABCD.MMS?x=1&id=491", ""},
      {"http://relay.test/09CVN0000ABCD?", ""},
      {"http://relay.test", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RetrievalRecipient(c.url), c.recipient) << c.url;
}

}  // namespace
}  // namespace gw
