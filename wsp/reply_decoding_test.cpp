#include "wsp/reply_decoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wsp_values.h"

namespace varsk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> octets) {
  Bytes b;
  for (int o : octets) b.push_back(static_cast<uint8_t>(o));
  return b;
}
Bytes T(std::string_view text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A Reply PDU: status, headers length, content type and headers, data.
Bytes Reply(uint8_t status, const Bytes& type_and_headers, std::string_view data) {
  Bytes pdu{kWspReply, status, static_cast<uint8_t>(type_and_headers.size())};
  pdu.insert(pdu.end(), type_and_headers.begin(), type_and_headers.end());
  pdu.insert(pdu.end(), data.begin(), data.end());
  return pdu;
}

std::string Convert(const Bytes& pdu) {
  std::optional<std::string> text = ConvertWspReply(pdu);
  return text ? *text : "<none>";
}

TEST(ConvertWspReply, MmsReply) {
  EXPECT_EQ(Convert(Reply(0x20, B({0xBE}), "0123456789")),
            "HTTP/1.0 200 Ok\r\nContent-type: application/vnd.wap.mms-message\r\n"
            "Content-length: 10\r\n\r\n0123456789");
  // Data octets pass unchanged, zero octets included.
  const Bytes binary = Reply(0x20, B({0x83}), std::string_view("\0\x01\xFF", 3));
  EXPECT_EQ(Convert(binary),
            "HTTP/1.0 200 Ok\r\nContent-type: text/plain\r\n"
            "Content-length: 3\r\n\r\n" +
                std::string("\0\x01\xFF", 3));
}

TEST(ConvertWspReply, StatusLines) {
  struct Case {
    uint8_t status;
    const char* line;
  };
  const Case cases[] = {{0x10, "100 Continue"},
                        {0x23, "203 Non-Authoritive Information"},
                        {0x37, "307 Temporary Redirect"},
                        {0x44, "404 Not Found"},
                        {0x65, "505 HTTP version not supported"},
                        {0x36, "500 Invalid Response"},
                        {0x00, "500 Invalid Response"},
                        {0xFF, "500 Invalid Response"}};
  for (const Case& c : cases) {
    EXPECT_EQ(WspStatusToHttpLine(c.status), std::string("HTTP/1.0 ") + c.line + "\r\n");
  }
}

TEST(ConvertWspReply, HeadersThatAreWritten) {
  // Date 784111777 = Sun, 06 Nov 1994 08:49:37 GMT.
  const Bytes date = B({0x04, 0x2E, 0xBC, 0x98, 0xA1});
  const Bytes headers =
      Cat({B({0x83, 0x92}), date, B({0x9C}), T("http://x/y"), B({0x94}), date, B({0x9D}), date,
           // Unknown well-known and text headers are skipped.
           B({0xA9}), T("agent"), T("X-Own"), T("v"), B({0x8E, 0x81}), B({0xAD, 0x07, 0x80}),
           T("realm"), B({0xAD, 0x0A}), T("Digest"), T("r2")});
  EXPECT_EQ(Convert(Reply(0x20, headers, "")),
            "HTTP/1.0 200 Ok\r\nContent-type: text/plain\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Location: http://x/y\r\n"
            "Expires: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "WWW-Authenticate: Basic Realm=\"realm\"\r\n"
            "WWW-Authenticate: Digest Realm=\"r2\"\r\n"
            "Content-length: 0\r\n\r\n");
}

TEST(ConvertWspReply, TextsFromTheReplyCannotAddHeaderLines) {
  const Bytes headers =
      Cat({T("text/html\r\nX-Evil: 1"), B({0x9C}), T("http://a/\r\nSet-Cookie: x")});
  EXPECT_EQ(Convert(Reply(0x20, headers, "")),
            "HTTP/1.0 200 Ok\r\nContent-type: text/html\r\nLocation: http://a/\r\n"
            "Content-length: 0\r\n\r\n");
}

TEST(ConvertWspReply, HostileLengths) {
  // Not a Reply, too short, or a headers length beyond the PDU: the
  // invalid-response text.
  const Bytes invalid[] = {B({0x05, 0x20, 0x01, 0x83}),
                           B({0x04}),
                           B({}),
                           B({0x04, 0x20}),
                           B({0x04, 0x20, 0x05, 0x83}),
                           B({0x04, 0x20, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}),
                           B({0x04, 0x20, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81})};
  for (const Bytes& pdu : invalid) EXPECT_EQ(Convert(pdu), std::string(kInvalidResponse));

  // Values that run past the headers' end are cut there; the data starts at
  // the headers' end all the same.
  EXPECT_EQ(Convert(Reply(0x20, B({0x1F, 0x7F, 0xB3}), "d")),
            "HTTP/1.0 200 Ok\r\nContent-type: application/vnd.wap.multipart.related\r\n"
            "Content-length: 1\r\n\r\nd");
  EXPECT_EQ(Convert(Reply(0x20, B({0x83, 0x92, 0x1E, 0x01}), "")),
            "HTTP/1.0 200 Ok\r\nContent-type: text/plain\r\nContent-length: 0\r\n\r\n");
  EXPECT_EQ(Convert(Reply(0x20, Cat({B({0x83, 0xAD, 0x09, 0x80}), T("r")}), "")),
            "HTTP/1.0 200 Ok\r\nContent-type: text/plain\r\nContent-length: 0\r\n\r\n");
}

TEST(ConvertWspReply, TooLargeForTheResponseBuffer) {
  Bytes pdu = Reply(0x20, B({0x83}), "");
  pdu.resize(kResponseBufferSize, 'x');
  EXPECT_FALSE(ConvertWspReply(pdu).has_value());
  pdu.resize(kResponseBufferSize - 80);
  std::optional<std::string> text = ConvertWspReply(pdu);
  ASSERT_TRUE(text.has_value());
  EXPECT_LE(text->size(), kResponseBufferSize);
}

std::string ContentType(const Bytes& value) {
  std::string out;
  DecodeWspContentType(value.data(), value.data() + value.size(), out);
  return out;
}

TEST(DecodeWspContentType, Parameters) {
  struct Case {
    Bytes value;
    const char* text;
  };
  const Case cases[] = {
      {B({0xBE}), "application/vnd.wap.mms-message"},
      {B({0xC7}), "application/unknown"},
      {T("image/x-own"), "image/x-own"},
      {Cat({B({0x1F, 0x08, 0xB3, 0x89, 0xA6, 0x8A}), T("<x>")}),
       "application/vnd.wap.multipart.related; type=application/vnd.wap.multipart.alternative"
       "; start=<x>"},
      {B({0x03, 0x83, 0x80, 0x06}), "text/plain; Q=0.05"},
      {B({0x04, 0x83, 0x80, 0x83, 0x31}), "text/plain; Q=0.333"},
      {B({0x03, 0x83, 0x81, 0xEA}), "text/plain; charset=utf-8"},
      {B({0x05, 0x83, 0x81, 0x02, 0x03, 0xE9}), "text/plain; charset=unknown"},
      {B({0x03, 0x83, 0x82, 0x9F}), "text/plain; version=1"},
      {B({0x03, 0x83, 0x82, 0x92}), "text/plain; version=1.2"},
      {B({0x05, 0x83, 0x83, 0x02, 0x01, 0x00}), "text/plain; type=256"},
      {Cat({B({0x0D, 0x83, 0x85}), T("a"), B({0x98}), T("b"),
            B({0x87, 0x81, 0x90, 0x00, 0x96, 0x8A})}),
       "text/plain; name=a; filename=b; secure; size=10"},
      {B({0x07, 0x83, 0x93, 0x04, 0x2E, 0xBC, 0x98, 0xA1}),
       "text/plain; creation-date=Sun, 06 Nov 1994 08:49:37 GMT"},
      // An unknown parameter ends the list.
      {Cat({B({0x08, 0x83, 0x84, 0x85}), T("a"), B({0x85}), T("b")}), "text/plain"},
      // A Long-integer media type is skipped without a name.
      {B({0x05, 0x02, 0x01, 0x00, 0x81, 0xEA}), "; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentType(c.value), c.text);

  // The whole text stays within its limit.
  Bytes params = B({0x83});
  for (int i = 0; i < 120; ++i) {
    Bytes p = Cat({B({0x85}), T(std::string(20, 'n'))});
    params.insert(params.end(), p.begin(), p.end());
  }
  Bytes big = B({0x1F});
  gw::EncodeUintvar(static_cast<uint32_t>(params.size()), big);
  big.insert(big.end(), params.begin(), params.end());
  const std::string text = ContentType(big);
  EXPECT_GT(text.size(), kMaxContentTypeText - 30);
  EXPECT_LE(text.size(), kMaxContentTypeText);
}

}  // namespace
}  // namespace varsk
