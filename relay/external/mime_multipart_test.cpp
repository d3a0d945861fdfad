#include "relay/external/mime_multipart.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/wsp_values.h"
#include "relay/core/relay_codecs.h"

namespace gw {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// An entry as the relay frames it: uintvar header length, uintvar data
// length, content type and headers, data.
std::vector<uint8_t> Entry(const std::vector<uint8_t>& type_and_headers, std::string_view data) {
  std::vector<uint8_t> e;
  EncodeUintvar(static_cast<uint32_t>(type_and_headers.size()), e);
  EncodeUintvar(static_cast<uint32_t>(data.size()), e);
  e.insert(e.end(), type_and_headers.begin(), type_and_headers.end());
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

TEST(MimeMultipart, QuotedPrintableDecoding) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"=41=0D=0A", "A\r\n"},
      {"a=\r\nb", "ab"},
      {"a=\nb", "ab"},
      {"a=ZZb", "aZZb"},
      {"=4a=4A", "JJ"},
      {"x=", "x"},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeQuotedPrintable(c.in), c.out) << c.in;
}

TEST(MimeMultipart, SinglePartHeadersAndGeneratedName) {
  const WspMultipart jpeg = ConvertMimeToWSPMultipart(
      "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\n"
      "X-Extra: v\r\nSubject: dropped\r\n\r\nQUJD\r\n");
  EXPECT_EQ(jpeg.content_type, (std::vector<uint8_t>{static_cast<uint8_t>(
                                   ContentTypeNameToCodeRelay("image/jpeg") | 0x80)}));
  EXPECT_EQ(jpeg.body, Bytes("ABC"));
  EXPECT_EQ(jpeg.part_count, 0u);
  // "X-Extra" name and value, then the generated location: 8 hex digits + ".jpg".
  const std::string h(jpeg.headers.begin(), jpeg.headers.end());
  ASSERT_EQ(h.substr(0, 10), std::string("X-Extra\0v\0", 10));
  ASSERT_EQ(h.size(), 10u + 1 + 12 + 1);
  EXPECT_EQ(static_cast<uint8_t>(h[10]), 0x8E);
  EXPECT_EQ(h.substr(11 + 8), std::string(".jpg\0", 5));

  // A folded Content-Type keeps its name parameter, so no name is generated;
  // Content-Length limits the body.
  const WspMultipart text = ConvertMimeToWSPMultipart(
      "Content-Type: text/plain;\r\n\tname=\"a.txt\"; charset=utf-8\r\nContent-Length: 2\r\n"
      "Content-ID: <x>\r\n\r\nhello");
  std::vector<uint8_t> type = {0};
  type.push_back(ContentTypeNameToCodeRelay("text/plain") | 0x80);
  type.insert(type.end(), {0x81, 0xEA, 0x85, 'a', '.', 't', 'x', 't', 0});
  type[0] = static_cast<uint8_t>(type.size() - 1);
  EXPECT_EQ(text.content_type, type);
  EXPECT_EQ(text.headers, (std::vector<uint8_t>{0xC0, 0x22, '<', 'x', '>', 0}));
  EXPECT_EQ(text.body, Bytes("he"));
}

TEST(MimeMultipart, LongDispositionUsesLongLength) {
  const std::string name(40, 'f');
  const WspMultipart w = ConvertMimeToWSPMultipart(
      "Content-Disposition: attachment; filename=" + name + "\r\n\r\nx");
  std::vector<uint8_t> expected = {0xAE, 0x1F, 43, 0x81, 0x86};
  expected.insert(expected.end(), name.begin(), name.end());
  expected.push_back(0);
  EXPECT_EQ(w.headers, expected);
  EXPECT_TRUE(w.content_type.empty());
}

TEST(MimeMultipart, MultipartRoundTripThroughBothDirections) {
  const std::string mime =
      "Content-Type: multipart/related; type=\"application/smil\"; start=\"<s>\";"
      " boundary=\"b1\"\r\n\r\n"
      "preamble\r\n--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n"
      "Content-location: t.txt\r\n\r\nHello\r\n"
      "--b1\r\nContent-Type: image/jpeg\r\nContent-location: p.jpg\r\n\r\n\xFF\xD8\xFF\r\n"
      "--b1--\r\nepilogue";
  const WspMultipart w = ConvertMimeToWSPMultipart(mime);
  ASSERT_EQ(w.part_count, 2u);
  ASSERT_FALSE(w.content_type.empty());
  EXPECT_EQ(w.content_type[1],
            ContentTypeNameToCodeRelay("application/vnd.wap.multipart.related") | 0x80);
  EXPECT_EQ(w.content_type[0] + 1u, w.content_type.size());

  std::vector<uint8_t> field = {kMmsContentTypeField};
  field.insert(field.end(), w.content_type.begin(), w.content_type.end());
  EXPECT_EQ(DecodeWSPParameters(field.data(), field.data() + field.size(), 500),
            "application/vnd.wap.multipart.related; type=application/smil; start=<s>");

  std::vector<uint8_t> entry = Entry(w.content_type, {});
  entry = Entry(w.content_type, std::string(w.body.begin(), w.body.end()));
  const auto m = ConvertMMSToMIME(entry, "BND");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->content_type,
            "multipart/related; type=\"application/smil\"; start=\"<s>\"; boundary=\"BND\"");
  EXPECT_EQ(m->body,
            "--BND\r\nContent-Type: text/plain; charset=us-ascii\r\n"
            "Content-location: t.txt\r\n\r\nHello\r\n--BND"
            "\r\nContent-Type: image/jpeg\r\nContent-location: p.jpg\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\n=FF=D8=FF\r\n--BND--\r\n");

  const auto f = ConvertMMSToFormData(entry, "F");
  ASSERT_TRUE(f);
  EXPECT_NE(f->body.find("Content-Type: image/jpeg\r\nContent-location: p.jpg\r\n"
                         "Content-Disposition: form-data; name=\"MMSFile[]\"; "
                         "filename=\"p.jpg\"\r\nContent-Length: 3\r\n\r\n\xFF\xD8\xFF\r\n--F"),
            std::string::npos);
}

TEST(MimeMultipart, SinglePartToMimeWithAndWithoutBoundary) {
  std::vector<uint8_t> th = {0x83, 0x8E, 'a', 0};  // text/plain, location "a"
  const auto plain = ConvertMMSToMIME(Entry(th, "hi"), "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->content_type, "text/plain");
  EXPECT_EQ(plain->headers, "Content-location: a\r\n");
  EXPECT_EQ(plain->body, "hi");
  const auto wrapped = ConvertMMSToMIME(Entry(th, "hi"), "X");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->body, "--X\r\nContent-Type: text/plain\r\nContent-location: a\r\n\r\nhi\r\n--X--\r\n");
}

// The type of a single part as the MM7, MM4 and form-post conversions write
// it, whatever form its binary value takes; one that names nothing stays
// empty, which the callers take as content they cannot send.
TEST(MimeMultipart, MediaTypesOfEveryForm) {
  const auto text = [](std::string_view t) {
    std::vector<uint8_t> v(t.begin(), t.end());
    v.push_back(0);
    return v;
  };
  const auto general = [](std::vector<uint8_t> inner) {
    inner.insert(inner.begin(), static_cast<uint8_t>(inner.size()));
    return inner;
  };
  const auto with = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> type;
    std::string mime, form;
  } cases[] = {
      {"a well-known code", {0x9E}, "image/jpeg", "image/jpeg"},
      {"a Long-integer", {0x02, 0x01, 0x1E}, "image/jpeg", "image/jpeg"},
      {"a Long-integer and a charset",
       {0x04, 0x01, 0x03, 0x81, 0xEA},
       "text/plain; charset=utf-8",
       "text/plain"},
      {"a Long-integer of two octets", {0x03, 0x02, 0x00, 0x1E}, "image/jpeg", "image/jpeg"},
      {"a Long-integer beyond the table",
       {0x03, 0x02, 0x02, 0x01},
       "application/unknown",
       "application/unknown"},
      {"a Long-integer whose high octets are set",
       {0x06, 0x05, 0x01, 0x00, 0x00, 0x00, 0x1E},
       "application/unknown",
       "application/unknown"},
      {"a text", text("audio/amr"), "audio/amr", "audio/amr"},
      {"a text in quotes", text("\"Audio/AMR\""), "audio/amr", "audio/amr"},
      {"a text in quotes with a charset", general(with(text(" \"text/plain\""), {0x81, 0xEA})),
       "text/plain; charset=utf-8", "text/plain"},
      {"a text holding its parameters", text("text/plain; charset=utf-8"),
       "text/plain; charset=utf-8", "text/plain"},
      {"a general form that names nothing", {0x01, 0x1F}, "", ""},
      {"an empty general form", {0x00}, "", ""},
  };
  for (const auto& c : cases) {
    const auto mime = ConvertMMSToMIME(Entry(c.type, "data"), "");
    ASSERT_TRUE(mime) << c.what;
    EXPECT_EQ(mime->content_type, c.mime) << c.what;
    EXPECT_EQ(mime->body, "data") << c.what;
    const auto form = ConvertMMSToFormData(Entry(c.type, "data"), "F");
    ASSERT_TRUE(form) << c.what;
    EXPECT_EQ(form->content_type, c.form) << c.what;
  }

  // A multipart type in quotes, or as a Long-integer, is a multipart: its
  // entries become the parts.
  std::vector<uint8_t> body = {1};
  const auto part = Entry({0x83}, "ok");
  body.insert(body.end(), part.begin(), part.end());
  for (const auto& type :
       {text("\"application/vnd.wap.multipart.mixed\""), std::vector<uint8_t>{0x02, 0x01, 0x23}}) {
    const auto m = ConvertMMSToMIME(Entry(type, std::string(body.begin(), body.end())), "B");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->content_type, "multipart/mixed; boundary=\"B\"");
    EXPECT_EQ(m->body, "--B\r\nContent-Type: text/plain\r\n\r\nok\r\n--B--\r\n");
  }
}

TEST(MimeMultipart, HostileEntriesStayBounded) {
  // Lengths past the end give nothing.
  EXPECT_FALSE(ConvertMMSToMIME(std::vector<uint8_t>{0x05, 0x05, 0x83}, ""));
  EXPECT_FALSE(ConvertMMSToMIME(std::vector<uint8_t>{}, ""));
  // A multipart whose second entry runs past the end keeps the first part.
  std::vector<uint8_t> body = {2};
  const auto first = Entry({0x83}, "ok");
  body.insert(body.end(), first.begin(), first.end());
  body.insert(body.end(), {0x01, 0x7F, 0x83});
  const auto m = ConvertMMSToMIME(Entry({0xB3}, std::string(body.begin(), body.end())), "B");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "--B\r\nContent-Type: text/plain\r\n\r\nok\r\n--B--\r\n");
  // Header text with line breaks cannot add header lines.
  std::vector<uint8_t> th = {0x83, 0x8E};
  const std::string evil = "a\r\nBcc: x";
  th.insert(th.end(), evil.begin(), evil.end());
  th.push_back(0);
  const auto safe = ConvertMMSToFormData(Entry(th, "z"), "");
  ASSERT_TRUE(safe);
  EXPECT_EQ(safe->headers.find("\r\nBcc"), std::string::npos);
  // Deep MIME nesting stops converting at the limit instead of recursing on.
  std::string nested = "x";
  for (int i = 0; i < 50; ++i) {
    nested = "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
             std::to_string(i) + "\r\n" + nested + "\r\n--b" + std::to_string(i) + "--";
  }
  EXPECT_EQ(ConvertMimeToWSPMultipart(nested).part_count, 1u);
  // Parts beyond the limit are ignored.
  std::string many = "Content-Type: multipart/mixed; boundary=q\r\n\r\n";
  for (size_t i = 0; i < kMaxMultipartParts + 20; ++i) many += "--q\r\nContent-Type: text/plain\r\n\r\nx\r\n";
  EXPECT_EQ(ConvertMimeToWSPMultipart(many).part_count, kMaxMultipartParts);
}

TEST(MimeMultipart, DecodeParametersTable) {
  const struct {
    std::vector<uint8_t> field;
    std::string text;
  } cases[] = {
      {{0x84, 0x83}, "text/plain"},
      {{0x84, 'a', '/', 'b', 0}, "a/b"},
      {{0x84, 0x03, 0x83, 0x81, 0xEA}, "text/plain; charset=utf-8"},
      {{0x84, 0x03, 0x83, 0x82, 0x92}, "text/plain; version=1.2"},
      {{0x84, 0x03, 0x83, 0x82, 0x9F}, "text/plain; version=1"},
      {{0x84, 0x03, 0x83, 0x80, 0x0B}, "text/plain; Q=0.10"},
      {{0x84, 0x04, 0x83, 0x93, 0x01, 0x00}, "text/plain; creation-date=Thu, 01 Jan 1970 00:00:00 GMT"},
      {{0x84, 0x03, 0x83, 0x90, 0x96}, "text/plain; secure"},  // 0x96 lacks a value
      {{0x84, 0x09, 0x83, 0x85, 'n', 0}, "text/plain; name=n"},  // length past the end
      {{0x84, 0x03, 0x83, 0xFF, 0x81}, "text/plain"},          // unknown code ends
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeWSPParameters(c.field.data(), c.field.data() + c.field.size(), 500), c.text);
  }
  const std::vector<uint8_t> f = {0x84, 0x83};
  EXPECT_EQ(DecodeWSPParameters(f.data(), f.data() + f.size(), 5), "text");
}

}  // namespace
}  // namespace gw
