#include "wsp/request_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varsk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> octets) {
  Bytes b;
  for (int o : octets) b.push_back(static_cast<uint8_t>(o));
  return b;
}
Bytes T(std::string_view text, bool zero = true) {
  Bytes b(text.begin(), text.end());
  if (zero) b.push_back(0);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes Headers(std::string_view block, std::string* content_type = nullptr) {
  Bytes out;
  std::string type;
  EncodeWspRequestHeaders(block, out, type);
  if (content_type) *content_type = type;
  return out;
}

TEST(EncodeWspRequestHeaders, KnownLines) {
  struct Case {
    const char* line;
    Bytes octets;
  };
  const Case cases[] = {
      // Short codes up to 0x34, the rest as text.
      {"Accept: text/plain, application/vnd.wap.mms-message\r\n",
       Cat({B({0x80, 0x83, 0x80}), T("application/vnd.wap.mms-message")})},
      {"accept:  ,application/vnd.wap.sia ,\r\n", B({0x80, 0xB4})},
      {"Accept-charset: utf-8, koi8-r, big5\r\n", B({0x81, 0xEA, 0x81, 0x02, 0x07, 0xEA})},
      {"Cache-Control: Max-Age=300\r\n", B({0x88, 0x04, 0x82, 0x02, 0x01, 0x2C})},
      {"Cache-Control: Max-Age=100\r\n", B({0x88, 0x02, 0x82, 0xE4})},
      {"Cache-Control: no-cache\r\n", B({0x88, 0x80})},
      {"Cache-Control: Private\r\n", B({0x88, 0x87})},
      {"Cache-Control: must-revalidate\r\n", B({0x88, 0x89})},
      {"Cache-Control: no-store\r\n", B({})},
      {"User-Agent: Phone/1.0\r\n", Cat({B({0xA9}), T("Phone/1.0")})},
      {"x-wap-profile: http://p/x.rdf\r\n", Cat({B({0xB5}), T("http://p/x.rdf")})},
      {"Profile: http://p/y.rdf\r\n", Cat({B({0xB5}), T("http://p/y.rdf")})},
      {"Content-base: http://b/\r\n", Cat({B({0x8A}), T("http://b/")})},
      {"Referer: http://r/\r\n", Cat({B({0xA4}), T("http://r/")})},
      {"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", B({0x92, 0x04, 0x2E, 0xBC, 0x98, 0xA1})},
      {"Expires: Sun, 06 Nov 1994 08:49:37 GMT\r\n", B({0x94, 0x04, 0x2E, 0xBC, 0x98, 0xA1})},
      {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       B({0x97, 0x04, 0x2E, 0xBC, 0x98, 0xA1})},
      {"Last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n", B({0x9D, 0x04, 0x2E, 0xBC, 0x98, 0xA1})},
      // A date before 1970 cannot be sent: the header is left out.
      {"Date: Mon, 01 Jan 1900 00:00:00 GMT\r\n", B({})},
      // "bob:secret" and "justuser" in Base64.
      {"Authorization: Basic Ym9iOnNlY3JldA==\r\n",
       Cat({B({0x87, 0x0C, 0x80}), T("bob"), T("secret")})},
      {"Authorization: Basic anVzdHVzZXI=\r\n", Cat({B({0x87, 0x0B, 0x80}), T("justuser"), T("")})},
      {"WWW-Authenticate: Basic realm=\"mms\"\r\n", Cat({B({0xAD, 0x05, 0x80}), T("mms")})},
      {"WWW-Authenticate: Basic\r\n", Cat({B({0xAD, 0x07, 0x80}), T("Basic")})},
      {"WWW-Authenticate: Digest realm=x\r\n", B({})},
      // Never sent.
      {"Host: mms.example\r\nContent-Length: 10\r\nConnection: close\r\n", B({})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Headers(c.line), c.octets) << c.line;
  }
  std::string type;
  EXPECT_EQ(Headers("Content-Type: image/gif\r\nUser-Agent: a\r\n", &type),
            Cat({B({0xA9}), T("a")}));
  EXPECT_EQ(type, "image/gif");
}

TEST(EncodeWspContentType, MediaTypeAndParameters) {
  struct Case {
    const char* text;
    Bytes octets;
  };
  const Case cases[] = {
      {"", B({0x80})},  // taken as */*
      {"text/plain", B({0x83})},
      {"application/vnd.wap.sia", T("application/vnd.wap.sia")},  // 0x34 goes as text
      {"application/vnd.wap.multipart.related; type=application/smil; start=<s>",
       Cat({B({0x18, 0xB3, 0x89}), T("application/smil"), B({0x8A}), T("<s>")})},
      // A known type parameter goes as a code of any size.
      {"application/vnd.wap.multipart.related;type=application/vnd.wap.mms-message",
       B({0x03, 0xB3, 0x89, 0xBE})},
      {"text/plain; charset=utf-8", B({0x03, 0x83, 0x81, 0xEA})},
      {"text/plain; charset=big5", B({0x05, 0x83, 0x81, 0x02, 0x07, 0xEA})},
      // Unknown charsets and other parameters are left out.
      {"text/plain; charset=koi8-r; format=flowed", B({0x83})},
      {"image/jpeg; name=a.jpg; filename='b.jpg'",
       Cat({B({0x0F, 0x9E, 0x85}), T("a.jpg"), B({0x86}), T("b.jpg")})},
      // Quoted values keep their blanks and ';', and parameters behind a
      // closing quote are still read.
      {"application/vnd.wap.multipart.related; start=\"<a b;c>\"; type=\"application/smil\"",
       Cat({B({0x1C, 0xB3, 0x8A}), T("<a b;c>"), B({0x89}), T("application/smil")})},
  };
  for (const Case& c : cases) {
    Bytes out;
    EncodeWspContentType(c.text, out);
    EXPECT_EQ(out, c.octets) << c.text;
  }
  // A value is cut to 250 characters; a value length of 31 or more goes as
  // 0x1F and a uintvar.
  Bytes out;
  EncodeWspContentType("text/plain; name=" + std::string(300, 'n'), out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], 0x1F);
  EXPECT_EQ(out[1], 0x81);  // 1 + 1 + 250 + 1 = 253
  EXPECT_EQ(out[2], 0x7D);
  EXPECT_EQ(out.size(), 3u + 253u);
}

TEST(SplitHttpRequest, MethodUriHeadersAndBody) {
  WspRequestParts p = SplitHttpRequest("post /mms HTTP/1.1\r\nA: 1\r\n\r\nBODY");
  EXPECT_TRUE(p.post);
  EXPECT_EQ(p.uri, "/mms");
  EXPECT_EQ(p.header_block, "A: 1\r\n\r\n");
  EXPECT_EQ(p.body, "BODY");

  // HEAD and PUT go as Gets and send no body.
  for (const char* method : {"HEAD", "PUT", "GET"}) {
    p = SplitHttpRequest(std::string(method) + " http://h.example HTTP/1.1\r\n\r\nBODY");
    EXPECT_FALSE(p.post) << method;
    EXPECT_EQ(p.uri, "http://h.example/") << method;
    EXPECT_TRUE(p.body.empty()) << method;
  }
  EXPECT_EQ(SplitHttpRequest("GET http://h/x HTTP/1.1\r\n\r\n").uri, "http://h/x");
  EXPECT_EQ(SplitHttpRequest("GET http://h\\x HTTP/1.1\r\n\r\n").uri, "http://h\\x");

  // Without a blank line everything after the request line is header block.
  p = SplitHttpRequest("POST /x HTTP/1.1\r\nA: 1\r\nB: 2");
  EXPECT_EQ(p.header_block, "A: 1\r\nB: 2");
  EXPECT_TRUE(p.body.empty());
  // A line of blanks and tabs ends the block too.
  p = SplitHttpRequest("POST /x HTTP/1.1\nA: 1\n \t\r\nrest");
  EXPECT_EQ(p.header_block, "A: 1\n \t\r\n");
  EXPECT_EQ(p.body, "rest");
  // The URI is cut to 4095 characters.
  p = SplitHttpRequest("GET /" + std::string(5000, 'u') + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(p.uri.size(), kMaxUriLength);
}

TEST(BuildWspRequestPdu, GetAndPost) {
  Bytes get =
      BuildWspRequestPdu("GET /m?id=1 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n", 0x1234, 0);
  EXPECT_EQ(get,
            Cat({B({0x0A, 0x12, 0x34, 0x12, 0x40, 0x07}), T("/m?id=1", false), B({0x80, 0x80})}));

  Bytes post = BuildWspRequestPdu(
      "POST /s HTTP/1.1\r\nContent-Type: application/vnd.wap.mms-message\r\n"
      "User-Agent: u\r\n\r\n\x8C\x80",
      0x0001, 0);
  EXPECT_EQ(post, Cat({B({0x0A, 0x00, 0x01, 0x12, 0x60, 0x02, 0x23}), T("/s", false),
                       T("application/vnd.wap.mms-message"), B({0xA9}), T("u"), B({0x8C, 0x80})}));
}

TEST(BuildWspRequestPdu, MaximumGroupOption) {
  struct Case {
    long setting;
    Bytes head;
  };
  const Case cases[] = {
      {0, B({0x0A, 0x00, 0x05, 0x12, 0x40})},
      {-3, B({0x0A, 0x00, 0x05, 0x12, 0x40})},
      {600, B({0x8A, 0x00, 0x05, 0x12, 0x13, 0x04, 0x02, 0x58, 0x40})},
      {40000, B({0x8A, 0x00, 0x05, 0x12, 0x13, 0x04, 0x80, 0x00, 0x40})},
  };
  for (const Case& c : cases) {
    Bytes pdu = BuildWspRequestPdu("GET / HTTP/1.1\r\n\r\n", 5, c.setting);
    ASSERT_GE(pdu.size(), c.head.size());
    EXPECT_EQ(Bytes(pdu.begin(), pdu.begin() + static_cast<long>(c.head.size())), c.head)
        << c.setting;
  }
}

}  // namespace
}  // namespace varsk
