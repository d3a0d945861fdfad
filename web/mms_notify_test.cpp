#include "web/mms_notify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/gateway_state.h"
#include "core/quota.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/socket.h"
#include "tests/support/free_port.h"
#include "web/mms_test_support.h"

namespace gw {
namespace {

using testing_support::FieldValue;
using testing_support::FieldValues;
using testing_support::FilesBelow;
using testing_support::ReadFile;
using testing_support::ReadMmsFields;
using testing_support::Text;

std::string Bytes(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

TEST(MmsNotificationTest, BuiltFromParametersAlone) {
  MmsNotificationInput in;
  in.url = "http://h/m";
  in.transaction_number = 0x12AB34CD;
  const std::string expected = std::string("\x8C\x82", 2) +
                               "\x98"
                               "12AB34CD" +
                               '\0' +
                               "\x8D\x90"
                               "\x96"
                               "(no subject)" +
                               '\0' + "\x8A\x80" + "\x8E\x02\x75\x30" +  // 30000
                               "\x88\x05\x81\x03\x09\x3A\x80" +
                               "\x83"
                               "http://h/m" +
                               '\0';
  EXPECT_EQ(Bytes(BuildMmsNotification(in, {})), expected);
}

TEST(MmsNotificationTest, SenderAndSubjectOptions) {
  MmsNotificationInput in;
  in.url = "http://h/m";
  in.from = "Bob";
  in.subject = std::string("Hi\0there", 8);  // a NUL would end the text early
  struct Case {
    bool short_form, no_subject, no_sender;
    bool has_from, has_subject;
  } cases[] = {
      {false, false, false, true, true},
      {true, false, false, false, false},
      {false, true, false, true, false},
      {false, false, true, false, true},
  };
  for (const Case& c : cases) {
    MmsNotifySettings s;
    s.short_notification = c.short_form;
    s.no_subject = c.no_subject;
    s.no_sender = c.no_sender;
    const auto fields = ReadMmsFields(Bytes(BuildMmsNotification(in, s)));
    EXPECT_EQ(FieldValue(fields, 0x89).has_value(), c.has_from);
    EXPECT_EQ(FieldValue(fields, 0x96).has_value(), c.has_subject);
    if (c.has_from) {
      EXPECT_EQ(*FieldValue(fields, 0x89), std::string("\x05\x80"
                                                       "Bob",
                                                       5) +
                                               '\0');
    }
    if (c.has_subject) {
      EXPECT_EQ(*FieldValue(fields, 0x96), std::string("Hi") + '\0');
    }
    // Every field after the sender still reads in place.
    EXPECT_EQ(Text(FieldValue(fields, 0x83).value_or("")), "http://h/m");
  }
}

TEST(MmsNotificationTest, LongAndEightBitSendersKeepTheirLength) {
  MmsNotificationInput in;
  in.url = "http://h/m";
  // More than 30 octets of value need the length quote and a uintvar.
  in.from = std::string(40, 'a');
  auto fields = ReadMmsFields(Bytes(BuildMmsNotification(in, {})));
  ASSERT_TRUE(FieldValue(fields, 0x89));
  EXPECT_EQ(*FieldValue(fields, 0x89), "\x1F\x2A\x80" + std::string(40, 'a') + '\0');
  EXPECT_EQ(Text(FieldValue(fields, 0x83).value_or("")), "http://h/m");

  in.from = "J\xC3\xB6rg";  // UTF-8: length, charset utf-8, text
  fields = ReadMmsFields(Bytes(BuildMmsNotification(in, {})));
  EXPECT_EQ(*FieldValue(fields, 0x89), std::string("\x09\x80\x07\xEA"
                                                   "J\xC3\xB6rg",
                                                   9) +
                                           '\0');
}

TEST(MmsNotificationTest, AnnouncedSize) {
  struct Case {
    bool fetched;
    size_t n;
    uint32_t max;
    bool convert;
    uint32_t expected;
  } cases[] = {
      {false, 0, 0, false, 30000},    {false, 0, 5000, false, 5000},
      {true, 45000, 0, false, 45000}, {true, 45000, 0, true, 30000},
      {true, 1000, 0, true, 1000},    {true, 1000, 5000, false, 1000},
      {true, 9000, 5000, true, 5000},
  };
  for (const Case& c : cases) {
    MmsNotifySettings s;
    s.header_max_size = c.max;
    s.convert_images = c.convert;
    EXPECT_EQ(AnnouncedMessageSize(c.fetched, c.n, s), c.expected) << c.n << " " << c.max;
  }
}

TEST(MmsNotificationTest, PushHeaderBlocks) {
  const std::vector<uint8_t> n = {0x8C, 0x82};
  size_t offset = 0;
  const std::string nokia = BuildMmsPushHex(0x5A, true, n, &offset);
  // 34 octets of headers: the type as text, its NUL, X-Wap-Application-Id.
  std::string type_hex;
  for (char c : std::string("application/vnd.wap.mms-message")) {
    type_hex += StringPrintf("%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
  }
  EXPECT_EQ(nokia, "5A0622" + type_hex + "00AF84" + "8C82");
  EXPECT_EQ(nokia.substr(offset), "8C82");
  EXPECT_EQ(BuildMmsPushHex(0x01, false, n, &offset), "010603BEAF848C82");
  EXPECT_EQ(offset, 12u);
}

TEST(MmsNotificationTest, UrlForms) {
  EXPECT_EQ(MmsNotificationUrl("host/x.mms"), "http://host/x.mms");
  EXPECT_EQ(MmsNotificationUrl("https://a/b \r\n"), "https://a/b");
  EXPECT_EQ(MmsNotificationUrl(std::string(2000, 'a')), "http://" + std::string(1017, 'a'));
}

class MmsNotifySubmitTest : public testing_support::SpoolTest {
 protected:
  Submission Recipients(std::vector<std::string> r) {
    Submission s;
    s.recipients = std::move(r);
    s.who.peer = "127.0.0.1";  // on this machine: its URLs may name this host
    return s;
  }
  WebRequest Request(const std::string& query) {
    return WebRequest("GET /?" + query + " HTTP/1.0\r\nHost: gw\r\n\r\n");
  }
  std::vector<std::string> QueueFiles() { return FilesBelow(Path("Q")); }
  std::string Key(const std::string& file_text, const std::string& key) {
    const size_t at = file_text.find("\r\n" + key + "=");
    if (at == std::string::npos) return "";
    const size_t start = at + key.size() + 3;
    return file_text.substr(start, file_text.find("\r\n", start) - start);
  }
};

TEST_F(MmsNotifySubmitTest, QueuedAsOneBinaryMessage) {
  const MmsOutcome o =
      SubmitMmsNotification(Request("MMSURL=mms.example/a.mms&MMSURLValidate=No&MMSSUBJECT=Hello"),
                            Recipients({"+4479"}), MmsNotifySettings{});
  ASSERT_TRUE(o.page.empty()) << o.page;
  const auto files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(o.answers.size(), 1u);
  EXPECT_EQ(o.answers[0], "MessageID=" + files[0] + ", Recipient=+4479");
  const std::string text = ReadFile(Path("Q/" + files[0]));
  EXPECT_EQ(Key(text, "UDH"), "0605040B8423F0");
  EXPECT_EQ(Key(text, "dcs"), "F5");
  EXPECT_EQ(Key(text, "Binary"), "1");
  const std::vector<uint8_t> pdu = PushHexToBytes(Key(text, "Data"));
  ASSERT_GT(pdu.size(), 37u);
  EXPECT_EQ(pdu[1], 0x06);
  EXPECT_EQ(pdu[2], 34);
  const auto fields = ReadMmsFields(Bytes(std::vector<uint8_t>(pdu.begin() + 37, pdu.end())));
  EXPECT_EQ(FieldValue(fields, 0x8C), "\x82");
  EXPECT_EQ(FieldValue(fields, 0x8D), "\x90");
  EXPECT_EQ(Text(FieldValue(fields, 0x96).value_or("")), "Hello");
  EXPECT_EQ(Text(FieldValue(fields, 0x83).value_or("")), "http://mms.example/a.mms");
}

TEST_F(MmsNotifySubmitTest, PartsBeginPastOneHundredThirtyThreeOctets) {
  // The URL length at which the PDU is 133 octets.
  MmsNotificationInput in;
  in.url = "http://h/";
  const size_t base = BuildMmsPushHex(0, true, BuildMmsNotification(in, {})).size() / 2;
  ASSERT_LT(base, 133u);
  const std::string fits = "h/" + std::string(133 - base, 'a');  // "http://" put in front
  SubmitMmsNotification(Request("MMSURL=" + fits + "&MMSURLValidate=No"), Recipients({"+4479"}),
                        MmsNotifySettings{});
  auto files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Key(ReadFile(Path("Q/" + files[0])), "Data").size(), 266u);
  std::filesystem::remove_all(Path("Q"));

  SubmitMmsNotification(Request("MMSURL=" + fits + "a&MMSURLValidate=No"), Recipients({"+4479"}),
                        MmsNotifySettings{});
  files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  const std::string first = ReadFile(Path("Q/" + files[0]));
  const std::string second = ReadFile(Path("Q/" + files[1]));
  EXPECT_EQ(Key(first, "Data").size(), 256u);
  EXPECT_EQ(Key(second, "Data").size(), 12u);
  EXPECT_EQ(Key(first, "UDH").substr(0, 18), "0B05040B8423F00003");
  EXPECT_EQ(Key(first, "UDH").substr(20), "0201");
  EXPECT_EQ(Key(second, "UDH").substr(20), "0202");
}

TEST_F(MmsNotifySubmitTest, IpRecipientsByUdpAndPhonesThroughThePushProxy) {
  platform::Socket udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(::testing_support::FreePort());
  ASSERT_EQ(::bind(udp.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(udp.fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);

  EnableCreditLimit("acme");
  CheckCredit("acme", nullptr, -10, false);
  Submission s = Recipients({"127.0.0.1", "+4479"});
  s.who.account = "acme";
  MmsNotifySettings settings;
  settings.transport.destination_port = ntohs(a.sin_port);
  settings.transport.source_port = 0;
  settings.push_proxy_url = "http://ppg.example/";
  const MmsOutcome o =
      SubmitMmsNotification(Request("MMSURL=http://h/x.mms&MMSURLValidate=No"), s, settings);
  ASSERT_TRUE(o.page.empty()) << o.page;

  timeval tv{10, 0};
  ::setsockopt(udp.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[4096];
  const ssize_t n = ::recv(udp.fd(), buffer, sizeof buffer, 0);
  ASSERT_GT(n, 37);
  EXPECT_EQ(static_cast<uint8_t>(buffer[1]), 0x06);
  const auto fields = ReadMmsFields(std::string_view(buffer + 37, static_cast<size_t>(n) - 37));
  EXPECT_EQ(Text(FieldValue(fields, 0x83).value_or("")), "http://h/x.mms");

  EXPECT_TRUE(QueueFiles().empty());
  const auto proxied = FilesBelow(Path("OUTPPGQ"));
  ASSERT_EQ(proxied.size(), 1u);
  const std::string q = ReadFile(Path("OUTPPGQ/" + proxied[0]));
  EXPECT_EQ(q.substr(0, 11), "[WAPPUSH]\r\n");
  EXPECT_EQ(Key(q, "PhoneNumber"), "+4479");
  EXPECT_EQ(Key(q, "ContentType"), "application/vnd.wap.mms-message");
  EXPECT_EQ(Key(q, "XWapApplicationId"), "x-wap-application:mms.ua");
  EXPECT_EQ(Key(q, "Data").substr(0, 4), "8C82");  // the notification alone
  // Only the proxied phone is charged.
  EXPECT_EQ(CheckCredit("acme", nullptr, 0, true), 9);
}

TEST_F(MmsNotifySubmitTest, FetchedMessagesAreChecked) {
  platform::TempDir peer_dir;
  testing_support::RelayPeer relay(peer_dir);
  ASSERT_NE(relay.port(), 0);
  const std::string conf = std::string(
                               "\x8C\x84\x98"
                               "abc",
                               6) +
                           '\0' +
                           "\x8D\x92"
                           "\x89\x05\x80" +
                           "Ann" + '\0' + "\x84\xA3" + std::string(1000, 'x');
  relay.Serve("good.mms", conf);
  relay.Serve("send.mms", std::string("\x8C\x80\x8D\x90\x84\xA3", 6));
  relay.Serve("nover.mms", std::string("\x8C\x84\x84\xA3", 4));
  relay.Serve("page.html", "<html></html>");
  struct Case {
    std::string path;
    std::string expected;
  } refused[] = {
      {"/page.html", "Error: Invalid Content Type for URL:"},
      {"/send.mms", "MMS Message Type missing or invalid (should be m-retrieve-conf)"},
      {"/nover.mms", "Error: MMS Version header missing or invalid"},
      {"/missing<b>.mms", "Error: Unable to fetch URL:"},
  };
  for (const Case& c : refused) {
    const MmsOutcome o = SubmitMmsNotification(Request("MMSURL=" + relay.url(c.path)),
                                               Recipients({"+4479"}), MmsNotifySettings{});
    EXPECT_EQ(o.page.substr(0, 24), "HTTP/1.0 400 Bad Request") << c.path;
    EXPECT_NE(o.page.find(c.expected), std::string::npos) << o.page;
    EXPECT_EQ(o.page.find("<b>"), std::string::npos) << "URL shown unescaped";
  }
  EXPECT_TRUE(QueueFiles().empty());

  const MmsOutcome o = SubmitMmsNotification(Request("MMSURL=" + relay.url("/good.mms")),
                                             Recipients({"+4479"}), MmsNotifySettings{});
  ASSERT_TRUE(o.page.empty()) << o.page;
  const auto files = QueueFiles();
  ASSERT_FALSE(files.empty());
  std::string hex;
  for (const std::string& f : files) {
    const std::string text = ReadFile(Path("Q/" + f));
    hex += Key(text, "Data");
  }
  const std::vector<uint8_t> pdu = PushHexToBytes(hex);
  const auto fields = ReadMmsFields(Bytes(std::vector<uint8_t>(pdu.begin() + 37, pdu.end())));
  EXPECT_EQ(Text(FieldValue(fields, 0x98).value_or("")), "abc");
  EXPECT_EQ(FieldValue(fields, 0x8D), "\x92");
  EXPECT_EQ(Text(FieldValue(fields, 0x89).value_or("")), std::string("\x05\x80"
                                                                     "Ann",
                                                                     5));
  const uint32_t size = static_cast<uint32_t>(conf.size());
  EXPECT_EQ(FieldValue(fields, 0x8E),
            std::string("\x02", 1) + static_cast<char>(size >> 8) + static_cast<char>(size & 0xFF));
}

// A URL is fetched for a requester from another machine, logged in or not,
// only when it leads away from this host, and the refusal says that the URL
// is not allowed; one on this machine fetches it, logged in or not. The
// address of a message the gateway stored itself is fetched as its own,
// whoever submitted it.
TEST_F(MmsNotifySubmitTest, OutsideRequesterCannotFetchFromThisHost) {
  platform::TempDir peer_dir;
  testing_support::RelayPeer relay(peer_dir);
  ASSERT_NE(relay.port(), 0);
  relay.Serve("page.html", "<html></html>");
  const std::string url = relay.url("/page.html");
  struct Case {
    std::string account;
    std::string peer;
    bool own_message;
    bool fetched;
  } cases[] = {
      {"", "10.0.0.9", false, false}, {"acme", "10.0.0.9", false, false},
      {"", "127.0.0.1", false, true}, {"acme", "127.0.0.1", false, true},
      {"", "10.0.0.9", true, true},
  };
  for (const Case& c : cases) {
    Submission s = Recipients({"+4479"});
    s.who.account = c.account;
    s.who.peer = c.peer;
    const MmsOutcome o =
        SubmitMmsNotification(Request("MMSURL=" + url), s, MmsNotifySettings{}, c.own_message);
    // A page that was fetched is refused for its type.
    EXPECT_NE(
        o.page.find(c.fetched ? "Error: Invalid Content Type for URL:" : "URL not allowed: " + url),
        std::string::npos)
        << c.account << " " << c.peer << "\n"
        << o.page;
    if (!c.fetched) {
      EXPECT_EQ(o.page.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << o.page;
    }
  }
}

TEST_F(MmsNotifySubmitTest, ComposedMessageAnnouncedThroughTheRelayHost) {
  const std::string stored = GetRelayDataDirectory() + "20261212/08/0000ABCDa.MMS";
  Submission s = Recipients({"+4479"});
  s.sender = "Shop";
  // Without a host name set (missing or empty), the machine's own: a URL
  // without a host reaches nothing.
  const std::string machine = platform::MachineHostName();
  ASSERT_FALSE(machine.empty());
  struct Case {
    std::string relay_ini;
    std::string query;
    std::string expected_url;
  } cases[] = {
      {"", "Phone=%2B4479", machine + "/20261212/08/0000ABCDa.MMS"},
      {"[PLENKO]\r\nHostName=\r\nWebPort=25182\r\n", "Phone=%2B4479",
       machine + ":25182/20261212/08/0000ABCDa.MMS"},
      {"[PLENKO]\r\nHostName=mms.example\r\nWebPort=8080\r\n", "Phone=%2B4479",
       "mms.example:8080/20261212/08/0000ABCDa.MMS"},
      {"[PLENKO]\r\nHostName=mms.example\r\n[HostNameSenderOverride]\r\nAnn=ann.example\r\n",
       "Phone=%2B4479&MMSFROM=Ann", "ann.example/20261212/08/0000ABCDa.MMS"},
  };
  for (const Case& c : cases) {
    SetIni("", c.relay_ini);
    const WebRequest original("GET /?" + c.query +
                              " HTTP/1.0\r\nHost: gw.example?MMSURL=evil&\r\n\r\n");
    const WebRequest next(ComposedMmsRequest(original, s, stored, {}, {}));
    EXPECT_EQ(next.text().substr(0, 26), "GET http://gw.exampleMMSUR") << next.text();
    EXPECT_EQ(RequestValue(next, "MMSURL"), c.expected_url);
    EXPECT_EQ(RequestValue(next, "PhoneNumber"), "+4479");
    EXPECT_EQ(RequestValue(next, "SENDER"), "Shop");
  }
}

}  // namespace
}  // namespace gw
