#include "relay/core/relay_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "core/http_test_support.h"
#include "platform/os/socket.h"
#include "relay/core/relay_state.h"

namespace gw {
namespace {

std::string Req(std::string_view head, std::string_view body) {
  return std::string(head) + "\r\n\r\n" + std::string(body);
}

TEST(RelayFormValueTest, PostValues) {
  const std::string request = Req("POST /x HTTP/1.1\r\nX-Name=Header: no",
                                  "FullName=Jo&Name=A+B%21&Item=1&Item=%32 &Empty=");
  struct Case {
    const char* name;
    int n;
    size_t size;
    bool found;
    const char* value;
  };
  const Case cases[] = {
      {"Name", 1, 100, true, "Jo"},    // the first match lies inside FullName
      {"Name", 2, 100, true, "A B!"},  // '+' is a blank, %21 a '!'
      {"name", 2, 3, true, "A B"},     // cut to the size, matched in any case
      {"Item", 2, 100, true, "2"},    {"Item", 3, 100, false, ""},  // only two
      {"Empty", 1, 100, false, ""},   {"Missing", 1, 100, false, ""},
      {"X-Name", 1, 100, false, ""},  // only the body counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.n));
    std::string value = "old";
    EXPECT_EQ(ParsePostValueMulti(request, c.name, c.n, value, c.size), c.found);
    EXPECT_EQ(value, c.value);
  }
  std::string value;
  EXPECT_TRUE(ParsePostValue(request, "Name", value, 100));
  EXPECT_EQ(value, "Jo");
  // A value never grows beyond 1000 characters, whatever the caller's size.
  EXPECT_TRUE(
      ParsePostValue(Req("POST / HTTP/1.0", "V=" + std::string(5000, 'a')), "V", value, 9999));
  EXPECT_EQ(value.size(), kRelayValueMax);
  // A percent sign without two hexadecimal digits stays as it is.
  EXPECT_TRUE(ParsePostValue(Req("POST / HTTP/1.0", "V=50%+off%4"), "V", value, 100));
  EXPECT_EQ(value, "50% off%4");
}

TEST(RelayFormValueTest, RequestParameters) {
  struct Case {
    const char* request;
    const char* name;
    bool found;
    const char* value;
  };
  const Case cases[] = {
      {"GET /x?FullName=Jo&Name=A+B HTTP/1.1\r\n\r\n", "Name", true, "A B"},
      {"GET /x?UserName=Jo HTTP/1.1\r\n\r\n", "Name", false, ""},
      {"GET /Name=%41 HTTP/1.1\r\n\r\n", "name", true, "A"},
      // From the body: a blank does not end the value and '+' stays.
      {"POST /x HTTP/1.1\r\n\r\nUserName=a b+c&x=1", "Name", true, "a b+c"},
      {"POST /x?Name=line HTTP/1.1\r\n\r\nName=body", "Name", true, "line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string value;
    EXPECT_EQ(GetRequestParameterRelay(c.request, c.name, value, 100), c.found);
    EXPECT_EQ(value, c.value);
  }
}

TEST(RelayHeaderTest, UaProfAndUserAgent) {
  EXPECT_EQ(GetUaProfUrl("GET / HTTP/1.1\r\nx-wap-profile: \"http://p/x.xml\" junk\r\n\r\n"),
            "http://p/x.xml");
  EXPECT_EQ(GetUaProfUrl("GET / HTTP/1.1\r\nProfile: http://a/b\r\n\r\n"), "http://a/b");
  // Nothing in the body passes for a header.
  EXPECT_EQ(GetUaProfUrl("POST / HTTP/1.1\r\n\r\nProfile: http://evil/\r\n"), "");
  EXPECT_EQ(GetUserAgentRelay("GET / HTTP/1.1\r\nUser-Agent:  Nokia 6600 (x)\r\nHost: h\r\n\r\n"),
            "Nokia 6600 (x)");
  EXPECT_EQ(GetUserAgentRelay("GET / HTTP/1.1\r\nUser-Agent: " + std::string(400, 'u') + "\r\n\r\n")
                .size(),
            kRelayHeaderTextMax);
}

TEST(RelayMsisdnTest, HeaderForms) {
  struct Case {
    const char* what;
    bool nokia;
    bool ericsson;
    const char* convert;
    const char* header;
    const char* number;
  };
  const Case cases[] = {
      {"plain", false, false, "", "X-MSISDN: 447700900123", "447700900123"},
      {"second name", false, false, "", "X-Up-Calling-Line-Id: 4477", "4477"},
      {"nokia number", true, false, "", "X-MSISDN: 10.1.2.3, 447700900123", "447700900123"},
      {"nokia address", true, false, "", "X-MSISDN: 10.1.2.3, 10.1.2.4", ""},
      {"nokia no comma", true, false, "", "X-MSISDN: 447700900123", ""},
      {"nokia letters", true, false, "", "X-MSISDN: 10.1.2.3, 44abc", ""},
      {"ericsson hex", false, true, "", "X-MSISDN: 10.1.2.3 2B343437373030", "+447700"},
      {"ericsson digits", false, true, "", "X-MSISDN: 10.1.2.3 447700", "447700"},
      {"prefix rule", false, false, "9:,0:+44", "X-MSISDN: 07700900123", "+447700900123"},
      {"absent", false, false, "", "X-Other: 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelaySettings s;
    s.msisdn_header_nokia_format = c.nokia;
    s.msisdn_header_ericsson_format = c.ericsson;
    s.msisdn_header_prefix_convert = c.convert;
    const std::string request = Req(std::string("GET / HTTP/1.1\r\n") + c.header, "");
    EXPECT_EQ(ParseMsisdnHeader(request, "X-MSISDN, X-Up-Calling-Line-Id:", s, 100), c.number);
  }
  // A number in the body cannot pose as the operator's header.
  RelaySettings plain;
  EXPECT_EQ(ParseMsisdnHeader(Req("POST / HTTP/1.1", "X-MSISDN: 4477"), "X-MSISDN", plain, 100),
            "");
}

TEST(RelayMsisdnTest, Normalize) {
  RelaySettings s;
  s.msisdn_header_default_country_code = "44";
  for (const char* in : {"07700900123", "00447700900123", "447700900123", "+447700900123"}) {
    std::string number = in;
    NormalizeMsisdn(number, s);
    EXPECT_EQ(number, "+447700900123") << in;
  }
  std::string other = "3312345";
  NormalizeMsisdn(other, s);
  EXPECT_EQ(other, "+443312345");
  s.msisdn_header_default_country_code.clear();
  std::string unchanged = "07700";
  NormalizeMsisdn(unchanged, s);
  EXPECT_EQ(unchanged, "07700");
}

TEST(RelayAllowListTest, Patterns) {
  EXPECT_TRUE(IsAddressAllowedRelay("10.9.9.9", {}));
  const std::vector<std::string> list = {"10.0.0.* ", "192.168.1.5"};
  EXPECT_TRUE(IsAddressAllowedRelay("10.0.0.7", list));
  EXPECT_TRUE(IsAddressAllowedRelay("192.168.1.5", list));
  EXPECT_FALSE(IsAddressAllowedRelay("10.0.1.7", list));
  EXPECT_FALSE(IsAddressAllowedRelay("not-an-address", list));
  Relay().settings.admin_ip_address_list = {"127.0.0.*"};
  EXPECT_TRUE(IsAdminAddressAllowedRelay("127.0.0.1"));
  EXPECT_FALSE(IsAdminAddressAllowedRelay("10.0.0.1"));
  EXPECT_TRUE(IsWebAddressAllowed("10.0.0.1"));  // its own list is empty
  Relay().settings.admin_ip_address_list.clear();
}

// m-retrieve-conf header fields: type, transaction id, version, then the
// content type and a body that happens to hold the version field's code.
const std::vector<uint8_t> kStoredMms = {0x8C, 0x84, 0x98, 'T',  '1',  0x00, 0x8D,
                                         0x92, 0x84, 0xA3, 0x01, 0x8D, 0x92};

TEST(RelayMmsVersionTest, OnlyTheHeaderFieldIsSet) {
  std::vector<uint8_t> pdu = kStoredMms;
  ASSERT_TRUE(SetMmsVersionField(reinterpret_cast<char*>(pdu.data()), pdu.size(), 0x90));
  std::vector<uint8_t> expected = kStoredMms;
  expected[7] = 0x90;
  EXPECT_EQ(pdu, expected);
  // A version byte without its top bit, or a field cut off, changes nothing.
  EXPECT_FALSE(SetMmsVersionField(reinterpret_cast<char*>(pdu.data()), pdu.size(), 0x10));
  EXPECT_FALSE(SetMmsVersionField(reinterpret_cast<char*>(pdu.data()), 7, 0x91));
  std::vector<uint8_t> body_only = {0x84, 0xA3, 0x8D, 0x92};
  EXPECT_FALSE(
      SetMmsVersionField(reinterpret_cast<char*>(body_only.data()), body_only.size(), 0x90));
}

TEST(RelayMmsVersionTest, SendsHeaderAndFile) {
  char name[] = "/tmp/relaymmsXXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(::write(fd, kStoredMms.data(), kStoredMms.size()),
            static_cast<ssize_t>(kStoredMms.size()));
  auto send = [&](const std::string* header, uint8_t version) {
    testing::SocketPair pair = testing::ConnectedPair();
    Connection server = Connection::Borrow(pair.server.fd());
    EXPECT_TRUE(SendMMSFileSetVersion(server, fd, header, version));
    pair.server.Close();
    std::string got;
    char buffer[256];
    long n;
    while ((n = platform::Receive(pair.client.fd(), buffer, sizeof buffer, 5000)) > 0) {
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  };
  const std::string stored(kStoredMms.begin(), kStoredMms.end());
  const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
  std::string changed = stored;
  changed[7] = static_cast<char>(0x90);
  EXPECT_EQ(send(&header, 0x90), header + changed);
  EXPECT_EQ(send(&header, 0), header + stored);
  EXPECT_EQ(send(nullptr, 0x90), stored);
  ::close(fd);
}

}  // namespace
}  // namespace gw
