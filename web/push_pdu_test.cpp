#include "web/push_pdu.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/quota.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/socket.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

using testing_support::ReadFile;

constexpr std::string_view kSi =
    "<?xml version=\"1.0\"?><si><indication href=\"http://www.example.com/\">Hi</indication></si>";

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The PDU as hexadecimal without its body.
std::string HeaderHex(const PushContent& c, size_t body_octets) {
  std::optional<std::vector<uint8_t>> pdu = BuildPushPdu(c, 0x42);
  if (!pdu) return "(none)";
  std::string hex = PushBytesToHex(*pdu);
  return hex.substr(0, hex.size() - 2 * body_octets);
}

TEST(PushPduTest, HeaderForms) {
  struct Case {
    const char* type;
    const char* charset;
    const char* sec;
    const char* mac;
    const char* application_id;
    const char* initiator;
    uint8_t flag;
    const char* expected;  // without the body "hi"
  };
  const Case cases[] = {
      // Simple form: a known code and nothing else.
      {"text/plain", "", "", "", "", "", 0, "42060183"},
      {"TEXT/PLAIN", "unknown-charset", "", "", "", "", 0, "42060183"},
      // Charset as a parameter: value length, code, 81, MIBenum.
      {"text/plain", "utf-8", "", "", "", "", 0, "42060403" "8381EA"},
      {"text/plain", "gb2312", "", "", "", "", 0, "42060605" "8381" "0207E9"},
      // SEC: known values add their octet; an unknown one leaves the code alone.
      {"text/plain", "", "userpin", "", "", "", 0, "42060403" "839181"},
      {"text/plain", "", "bogus", "", "", "", 0, "42060183"},
      {"text/plain", "", "", "ab", "", "", 0, "4206060583" "9261" "6200"},
      // Application id as an Integer-value or as text; initiator; push flag.
      {"text/plain", "", "", "", "2", "", 0, "42060383AF82"},
      {"text/plain", "", "", "", "200", "", 0, "42060483AF01C8"},
      {"text/plain", "", "", "", "x-app", "", 0, "42060883AF782D61707000"},
      {"text/plain", "", "", "", "", "u:/", 0, "42060683B1753A2F00"},
      {"text/plain", "", "", "", "", "", 3, "42060383B483"},
      {"text/plain", "", "", "", "", "\xE9", 0, "42060583B17FE900"},
      // Types sent by name.
      {"application/x-foo", "", "", "", "", "", 0,
       "420612" "6170706C69636174696F6E2F782D666F6F00"},
      {"application/vnd.wap.mms-message", "", "", "", "", "", 0,
       "420620" "6170706C69636174696F6E2F766E642E7761702E6D6D732D6D65737361676500"},
      // A value of 31 octets or more: length quote and uintvar.
      {"application/x-a-rather-long-content-type", "utf-8", "", "", "", "", 0,
       "42062D1F2B"
       "6170706C69636174696F6E2F782D612D7261746865722D6C6F6E672D636F6E74656E742D74797065"
       "00" "81EA"},
  };
  for (const Case& c : cases) {
    PushContent content;
    content.body = "hi";
    content.content_type = c.type;
    content.charset = c.charset;
    content.sec = c.sec;
    content.mac = c.mac;
    content.application_id = c.application_id;
    content.initiator_uri = c.initiator;
    content.push_flag = c.flag;
    EXPECT_EQ(HeaderHex(content, 2), c.expected) << c.type << " " << c.charset << c.sec << c.mac
                                                 << c.application_id << c.initiator;
  }
}

TEST(PushPduTest, CompiledContent) {
  PushContent c;
  c.body = kSi;
  c.content_type = "text/vnd.wap.si";
  std::optional<std::vector<uint8_t>> pdu = BuildPushPdu(c, 7);
  ASSERT_TRUE(pdu);
  EXPECT_EQ(PushBytesToHex(*pdu).substr(0, 14), "070601AE02056A");

  c.application_id = TranslatePushApplicationId("x-wap-application:wml.ua");
  EXPECT_EQ(PushBytesToHex(*BuildPushPdu(c, 7)).substr(0, 14), "070603AEAF8202");
  c.application_id.clear();
  c.charset = "UTF-8";
  EXPECT_EQ(PushBytesToHex(*BuildPushPdu(c, 7)).substr(0, 16), "07060403AE81EA02");

  // E-mail notifications go as their WBXML type's name.
  PushContent emn;
  emn.body = "<emn mailbox=\"mailat:a@b.c\"/>";
  emn.content_type = "text/vnd.wap.emn+xml";
  pdu = BuildPushPdu(emn, 1);
  ASSERT_TRUE(pdu);
  const std::string name = "application/vnd.wap.emn+wbxml";
  ASSERT_GT(pdu->size(), 3 + name.size());
  EXPECT_EQ((*pdu)[2], name.size() + 1);
  EXPECT_EQ(std::string(pdu->begin() + 3, pdu->begin() + 3 + static_cast<long>(name.size())),
            name);
}

TEST(PushPduTest, ContentThatCannotGoIsRefused) {
  std::string error;
  PushContent c;
  c.content_type = "text/vnd.wap.si";
  c.body = "<sl href=\"http://a\"/>";  // no si element: nothing to compile
  EXPECT_FALSE(BuildPushPdu(c, 1, &error));
  EXPECT_EQ(error, kInvalidPushContent);

  c.content_type = "text/vnd.wap.connectivity-xml";  // not a provisioning document
  c.body = "<characteristic type=\"APPLICATION\"/>";
  error.clear();
  EXPECT_FALSE(BuildPushPdu(c, 1, &error));
  EXPECT_EQ(error, kInvalidPushContent);
  c.body = "<wap-provisioningdoc><characteristic type=\"APPLICATION\"/></wap-provisioningdoc>";
  EXPECT_TRUE(BuildPushPdu(c, 1));

  const std::string big(kPushPduMax, 'x');
  c.content_type = "text/plain";
  c.body = big;
  error.clear();
  EXPECT_FALSE(BuildPushPdu(c, 1, &error));
  EXPECT_EQ(error, kPushContentTooLarge);
  c.body = std::string_view(big).substr(0, kPushPduMax - 4);  // tid, type, 01, code
  std::optional<std::vector<uint8_t>> pdu = BuildPushPdu(c, 1);
  ASSERT_TRUE(pdu);
  EXPECT_EQ(pdu->size(), kPushPduMax);
}

TEST(PushPduTest, ApplicationIds) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-wap-application:push.sia", "1"}, {"X-WAP-APPLICATION:MMS.UA", "4"},
      {"x-wap-application:wv.ua", "10"},   {"0x04", "4"},
      {"0X1f", "31"},                      {"0x0", ""},
      {"0xzz", ""},                        {"0x2Bg7", "43"},
      {"x-wap-application:other", "x-wap-application:other"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TranslatePushApplicationId(in), out) << in;
}

TEST(PushPduTest, SegmentHelpers) {
  EXPECT_EQ(PushPartUdh(kWapPushPortElement, 0x1F, 2, 1), "0B05040B8423F000031F0201");
  const std::vector<std::string_view> parts = CutHex(std::string(600, 'A'), kPushPartHex);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].size(), 88u);
  EXPECT_EQ(CutHex("", kPushPartHex).size(), 1u);
  EXPECT_EQ(PushHexToBytes("00FfA"), (std::vector<uint8_t>{0x00, 0xFF}));
}

// A UDP socket on 127.0.0.1 that takes the pushes of a test.
class PushReceiver {
 public:
  PushReceiver() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(::testing_support::FreePort());
    ::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }
  // The next datagram, waiting at most 20 seconds; empty when none came.
  std::vector<uint8_t> Next() {
    pollfd p{socket_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return {};
    std::vector<uint8_t> buf(70000);
    const ssize_t n = ::recv(socket_.fd(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  platform::Socket socket_;
  uint16_t port_ = 0;
};

class PushDeliveryTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Gateway().settings.max_qdir_entries = 10000;
    Gateway().settings.default_msg_limit_per_day = kUnlimited;
    Gateway().settings.default_msg_limit_per_month = kUnlimited;
    settings_.transport.destination_port = receiver_.port();
    settings_.transport.source_port = 0;
  }

  std::vector<std::string> QueueFiles() {
    std::vector<std::string> names;
    for (const auto& e : platform::ListDirectory(Path("Q"), "*.req")) names.push_back(e.name);
    return names;
  }

  PushReceiver receiver_;
  PushDeliverySettings settings_;
};

TEST_F(PushDeliveryTest, WholePushToPhoneAndIpRecipients) {
  EnableCreditLimit("acme");
  CheckCredit("acme", nullptr, -10, false);  // 10 credits
  const std::vector<uint8_t> pdu(133, 0xAB);
  EXPECT_EQ(DeliverPushPdu(pdu, {"+4479", "127.0.0.1", "+4480"}, "acme", "10.0.0.9", settings_),
            "");
  EXPECT_EQ(receiver_.Next(), pdu);
  const std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(ReadFile(Path("Q/" + files[0])),
            "[SMS]\r\nSubmitUser=acme\r\nSubmittedBy=10.0.0.9\r\nPhoneNumber=+4479\r\nData=" +
                Repeat("AB", 133) +
                "\r\nUDH=0605040B8423F0\r\ndcs=F5\r\nBinary=1\r\n");
  EXPECT_EQ(CheckCredit("acme", nullptr, 0, true), 8);  // the IP recipient is free
}

TEST_F(PushDeliveryTest, LongPushGoesInParts) {
  const std::vector<uint8_t> pdu(134, 0x01);
  EXPECT_EQ(DeliverPushPdu(pdu, {"+4479"}, "", "10.0.0.9", settings_), "");
  const std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const std::string text = ReadFile(Path("Q/" + files[k]));
    EXPECT_EQ(text.find("SubmitUser"), std::string::npos);
    const size_t udh = text.find("\r\nUDH=0B05040B8423F00003");
    ASSERT_NE(udh, std::string::npos) << text;
    EXPECT_EQ(text.substr(udh + 26, 4), k == 0 ? "0201" : "0202");
    EXPECT_NE(text.find("\r\nData=" + Repeat("01", k == 0 ? 128 : 6) + "\r\n"),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(files[0].rfind("SAR-+4479-", 0), 0u);
}

TEST_F(PushDeliveryTest, RefusedAccountGetsNothing) {
  EnableCreditLimit("poor");
  const std::vector<uint8_t> pdu(10, 0x01);
  EXPECT_EQ(DeliverPushPdu(pdu, {"+4479"}, "poor", "10.0.0.9", settings_),
            "User account over quota:  poor");
  EXPECT_TRUE(QueueFiles().empty());

  Gateway().settings.default_msg_limit_per_day = 1;
  Gateway().settings.default_msg_limit_per_month = 100;
  EXPECT_EQ(DeliverPushPdu(pdu, {"+4479", "+4480"}, "busy", "10.0.0.9", settings_),
            "User account over quota:  busy");
  EXPECT_TRUE(QueueFiles().empty());
}

}  // namespace
}  // namespace gw
