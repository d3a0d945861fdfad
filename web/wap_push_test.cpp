#include "web/wap_push.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <regex>

#include "core/quota.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/socket.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

using testing_support::ReadFile;

std::string Hex(std::string_view text) {
  return PushBytesToHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                 text.size()));
}

class WapPushTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Gateway().settings.max_qdir_entries = 10000;
    Gateway().settings.default_msg_limit_per_day = kUnlimited;
    Gateway().settings.default_msg_limit_per_month = kUnlimited;
    receiver_ = platform::Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(::testing_support::FreePort());
    ASSERT_EQ(::bind(receiver_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(receiver_.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    settings_.delivery.transport.destination_port = ntohs(a.sin_port);
    settings_.delivery.transport.source_port = 0;
  }

  // The next datagram to 127.0.0.1, waiting at most 20 seconds.
  std::string NextDatagramHex() {
    pollfd p{receiver_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return "(none)";
    std::vector<uint8_t> buf(70000);
    const ssize_t n = ::recv(receiver_.fd(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return PushBytesToHex(buf);
  }

  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : platform::ListDirectory(Path(dir), "*.req")) names.push_back(e.name);
    return names;
  }

  Submission Recipients(std::vector<std::string> recipients, const std::string& text,
                        const std::string& account = "") {
    Submission s;
    s.recipients = std::move(recipients);
    s.text = text;
    s.who.peer = "10.0.0.9";
    s.who.account = account;
    return s;
  }

  platform::Socket receiver_;
  WapPushSettings settings_;
};

TEST_F(WapPushTest, ServiceLoadingAndUrlTokens) {
  EXPECT_EQ(BuildServiceLoading(0x12, WapPushUrl("www.example.com/x"), "EXECUTE-HIGH", "", "").hex,
            "120601B0" "02066A0085" "0A03" + Hex("example.com/x") + "00" "06" "01");
  struct Case {
    const char* url;
    const char* sl;
    const char* si;
    const char* rest;
  };
  const Case cases[] = {
      {"http://www.a/", "0A", "0D", "a/"},  {"HTTP://a/", "09", "0C", "a/"},
      {"https://www.a/", "0C", "0F", "a/"}, {"https://a/", "0B", "0E", "a/"},
      {"ftp://a/", "08", "0B", "ftp://a/"},
  };
  for (const Case& c : cases) {
    const WapPushMessage sl = BuildServiceLoading(1, c.url, "fast", "", "");
    EXPECT_EQ(sl.hex.substr(sl.document_offset),
              "02066A0085" + std::string(c.sl) + "03" + Hex(c.rest) + "00" "01")
        << c.url;
    ServiceIndication si;
    si.url = c.url;
    const WapPushMessage m = BuildServiceIndication(1, si, "", "");
    EXPECT_EQ(m.hex.substr(m.document_offset, 14), "02056A0045C6" + std::string(c.si)) << c.url;
  }
  EXPECT_EQ(WapPushUrl("a.b"), "http://a.b");
  EXPECT_EQ(WapPushUrl("x://" + std::string(2000, 'a')).size(), kWapValueMax);
}

TEST_F(WapPushTest, ServiceIndicationAttributes) {
  ServiceIndication si;
  si.url = "http://a.b/";
  si.text = "Hi";
  si.id = "id7";
  si.action = "signal-high";
  si.expires = "2030-12-31 00:00:00";
  si.created = "no digits";
  EXPECT_EQ(BuildServiceIndication(0x12, si, "", "").hex,
            "120601AE" "02056A0045C6" "0C03" + Hex("a.b/") + "00" "1103" + Hex("id7") +
                "00" "08" "10C30420301231" "01" "03" + Hex("Hi") + "00" "0101");
  // Initiator and push flag headers; an accented text asks for UTF-8.
  si = ServiceIndication{};
  si.url = "http://a/";
  si.text = "caf\xC3\xA9";
  si.action = "nonsense";
  EXPECT_EQ(BuildServiceIndication(0x12, si, "u", "1").hex,
            "1206" "09" "03AE81EA" "B17500" "B481" "02056A0045C6" "0C03" + Hex("a/") +
                "00" "01" "03" + Hex(si.text) + "00" "0101");
}

TEST_F(WapPushTest, Bookmark) {
  const WapPushMessage m = BuildBookmark(0x12, "Home", "http://x/");
  EXPECT_EQ(m.hex,
            "12062D1F2B"
            "6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D626F6F6B6D61726B73"
            "0081EA"
            "01016A0045C67F01" "87151103" + Hex("Home") + "0001" "87171103" + Hex("http://x/") +
                "0001" "0101");
  EXPECT_EQ(m.hex.substr(m.document_offset, 8), "01016A00");
}

TEST_F(WapPushTest, PushToPhoneAndIpRecipients) {
  Submission s = Recipients({"+4479", "127.0.0.1"}, "Hi");
  s.sender = "Shop";
  const WebRequest request("GET /?Phone=1&WAPURL=www.example.com HTTP/1.0\r\n\r\n");
  const SubmitOutcome out = SubmitWapPush(request, s, settings_);
  EXPECT_FALSE(out.refused);
  const std::vector<std::string> files = Files("Q");
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(out.answers, std::vector<std::string>{"MessageID=" + files[0] + ", Recipient=+4479"});
  const std::string text = ReadFile(Path("Q/" + files[0]));
  const std::regex file(
      "\\[SMS\\]\r\nSubmittedBy=10\\.0\\.0\\.9\r\nPhoneNumber=\\+4479\r\nSender=Shop\r\n"
      "Data=([0-9A-F]{2})(0601AE02056A0045C60D03[0-9A-F]+)\r\n"
      "UDH=0605040B8423F0\r\npid=00\r\ndcs=F5\r\nBinary=1\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, file)) << text;
  EXPECT_EQ(NextDatagramHex(), m[1].str() + m[2].str());
}

TEST_F(WapPushTest, PushProxyQueueTakesPhoneRecipients) {
  settings_.push_proxy_url = "http://ppg.example/";
  EnableCreditLimit("acme");
  CheckCredit("acme", nullptr, -10, false);
  Submission s = Recipients({"+4479", "127.0.0.1"}, "", "acme");
  const WebRequest request("GET /?Phone=1&WAPURL=http://a/&WAPSL=1 HTTP/1.0\r\n\r\n");
  const SubmitOutcome out = SubmitWapPush(request, s, settings_);
  EXPECT_TRUE(out.answers.empty());
  EXPECT_TRUE(Files("Q").empty());
  const std::vector<std::string> queued = Files("OUTPPGQ");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(ReadFile(Path("OUTPPGQ/" + queued[0])),
            "[WAPPUSH]\r\nPhoneNumber=+4479\r\nContentType=application/vnd.wap.slc\r\n"
            "Data=02066A00850903" + Hex("a/") + "0001\r\n");
  EXPECT_EQ(NextDatagramHex().substr(2), "0601B002066A00850903" + Hex("a/") + "0001");
  EXPECT_EQ(CheckCredit("acme", nullptr, 0, true), 9);  // the IP recipient is free
}

TEST_F(WapPushTest, LongBookmarkGoesInPartsToEveryRecipient) {
  EnableCreditLimit("acme");
  CheckCredit("acme", nullptr, -100, false);
  const std::string name(100, 'n');
  const size_t hex = BuildBookmark(0, name, "http://x/").hex.size();
  const size_t parts = (hex - 1) / 256 + 1;
  ASSERT_EQ(parts, 2u);
  Submission s = Recipients({"+4479", "10.0.0.5"}, name, "acme");
  const WebRequest request("GET /?Phone=1&WAPBookmark=x/ HTTP/1.0\r\n\r\n");
  const SubmitOutcome out = SubmitWapBookmark(request, s, settings_);
  EXPECT_EQ(out.answers.size(), 4u);
  const std::vector<std::string> files = Files("Q");
  ASSERT_EQ(files.size(), 4u);
  const std::regex part_name("SAR-(\\+4479|10\\.0\\.0\\.5)-[0-9a-f]{1,2}-2-[12]\\.req");
  for (const std::string& f : files) {
    EXPECT_TRUE(std::regex_match(f, part_name)) << f;
    const std::string text = ReadFile(Path("Q/" + f));
    const std::string number = f.substr(f.size() - 5, 1);
    EXPECT_TRUE(std::regex_search(text, std::regex("\r\nUDH=0B0504C34FC0020003[0-9A-F]{2}020" +
                                                   number + "\r\n")))
        << text;
  }
  EXPECT_EQ(CheckCredit("acme", nullptr, 0, true), 96);

  // Sent as it stands, the bookmark is one message.
  settings_.sms.send_long_messages_as_is = true;
  Submission one = Recipients({"+4480"}, name);
  EXPECT_EQ(SubmitWapBookmark(request, one, settings_).answers.size(), 1u);
  EXPECT_EQ(Files("Q").size(), 5u);
}

TEST_F(WapPushTest, RefusedAccountGetsNothing) {
  EnableCreditLimit("poor");
  Submission s = Recipients({"+4479", "127.0.0.1"}, "Hi", "poor");
  const WebRequest request("GET /?Phone=1&WAPURL=a HTTP/1.0\r\n\r\n");
  const SubmitOutcome out = SubmitWapPush(request, s, settings_);
  EXPECT_TRUE(out.refused);
  EXPECT_EQ(out.reason, "Account poor:  credit limit exceeded.");
  EXPECT_TRUE(Files("Q").empty());
}

}  // namespace
}  // namespace gw
