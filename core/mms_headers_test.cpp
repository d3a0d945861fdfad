#include "core/mms_headers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gw {
namespace {

std::vector<uint8_t> Text(std::string_view t) {
  std::vector<uint8_t> v(t.begin(), t.end());
  v.push_back(0);
  return v;
}

// A value of the general form: its Value-length, then the octets.
std::vector<uint8_t> General(std::vector<uint8_t> inner) {
  inner.insert(inner.begin(), static_cast<uint8_t>(inner.size()));
  return inner;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One Content-Type value in each form a message or a part may give it: the
// type read (as the stores keep it), the type every road writes
// (WrittenMediaType), whether it is a multipart, and the relay's header line
// of a message of that type.
TEST(MmsMediaTypes, EveryFormIsReadAlike) {
  const struct {
    const char* what;
    std::vector<uint8_t> value;
    std::string read, written;
    bool multipart;
    std::string line;
  } cases[] = {
      {"a well-known code", {0x9E}, "image/jpeg", "image/jpeg", false, "image/jpeg"},
      {"a Long-integer", {0x02, 0x01, 0x1E}, "image/jpeg", "image/jpeg", false, "image/jpeg"},
      {"a Long-integer and a charset",
       {0x04, 0x01, 0x03, 0x81, 0xEA},
       "text/plain",
       "text/plain",
       false,
       "text/plain; charset=utf-8"},
      {"a Long-integer of two octets",
       {0x03, 0x02, 0x00, 0x1E},
       "image/jpeg",
       "image/jpeg",
       false,
       "image/jpeg"},
      {"a Long-integer beyond the table",
       {0x03, 0x02, 0x02, 0x01},
       "application/unknown",
       "application/unknown",
       false,
       "application/unknown"},
      {"a Long-integer beyond 32 bits",
       {0x06, 0x05, 0x01, 0x00, 0x00, 0x00, 0x1E},
       "application/unknown",
       "application/unknown",
       false,
       "application/unknown"},
      {"a Long-integer multipart",
       {0x02, 0x01, 0x23},
       "application/vnd.wap.multipart.mixed",
       "application/vnd.wap.multipart.mixed",
       true,
       "application/vnd.wap.multipart.mixed"},
      {"a text in quotes", Text("\"Audio/AMR\""), "\"Audio/AMR\"", "audio/amr", false,
       "\"Audio/AMR\""},
      {"a text behind blanks", Text("  image/gif"), "image/gif", "image/gif", false, "  image/gif"},
      {"a text in quotes with a charset", General(Cat(Text("\"text/plain\""), {0x81, 0xEA})),
       "\"text/plain\"", "text/plain", false, "\"text/plain\"; charset=utf-8"},
      {"a text holding its parameters", Text("text/plain; charset=utf-8"),
       "text/plain; charset=utf-8", "text/plain; charset=utf-8", false,
       "text/plain; charset=utf-8"},
      {"a multipart text in quotes", Text("\"multipart/mixed\""), "\"multipart/mixed\"",
       "multipart/mixed", true, "\"multipart/mixed\""},
      {"a general form that names nothing", {0x01, 0x1F}, "", "", false, ""},
      {"a general form of nothing", {0x00}, "", "", false, ""},
      {"a general form of an empty text", {0x01, 0x00}, "", "", false, ""},
  };
  for (const auto& c : cases) {
    const MmsPartHeaders part = ReadMmsPartHeaders(c.value, MmsTextDialect::kRelay);
    EXPECT_EQ(part.content_type, c.read) << c.what;
    EXPECT_EQ(WrittenMediaType(part.content_type), c.written) << c.what;
    EXPECT_EQ(IsMultipartMediaType(part.content_type), c.multipart) << c.what;

    // A message of that type: its body is read under it, and its header
    // line names it.
    const std::vector<uint8_t> pdu = Cat(Cat({0x8C, 0x84, 0x84}, c.value), {'x', 'y'});
    const std::optional<MmsMessageBody> body = FindMmsMessageBody(pdu, MmsTextDialect::kRelay);
    ASSERT_TRUE(body) << c.what;
    EXPECT_EQ(body->type.content_type, c.read) << c.what;
    EXPECT_EQ(body->multipart, c.multipart) << c.what;
    MmsHeaderLineOptions options;
    options.dialect = MmsTextDialect::kRelay;
    EXPECT_EQ(DecodeMmsHeaderLines(pdu, options),
              "Message-type: m-retrieve-conf\r\nContent-Type: " + c.line + "\r\n")
        << c.what;
  }
  // A part of a multipart body coded so is read alike.
  const std::vector<uint8_t> part = Cat({0x02, 0x01, 0x1E}, Cat({0x8E}, Text("p.jpg")));
  const MmsPartHeaders read = ReadMmsPartHeaders(part, MmsTextDialect::kGateway);
  EXPECT_EQ(read.content_type, "image/jpeg");
  EXPECT_EQ(read.content_location, "p.jpg");
}

TEST(MmsMediaTypes, WrittenTypesKeepToOneLine) {
  EXPECT_EQ(WrittenMediaType("text/plain;\r\nBcc: x"), "text/plain; Bcc: x");
  EXPECT_EQ(WrittenMediaType("text/plain ; "), "text/plain");
  EXPECT_EQ(WrittenMediaType("\"\""), "");
  EXPECT_EQ(WrittenMediaType("; charset=utf-8"), "");
}

}  // namespace
}  // namespace gw
