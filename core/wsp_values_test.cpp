#include "core/wsp_values.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace gw {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(WspValues, IntegerEncodings) {
  struct Case {
    void (*encode)(uint32_t, Bytes&);
    uint32_t value;
    Bytes octets;
  } cases[] = {
      {EncodeWspLongInteger, 0, {0x01, 0x00}},
      {EncodeWspLongInteger, 255, {0x01, 0xFF}},
      {EncodeWspLongInteger, 256, {0x02, 0x01, 0x00}},
      {EncodeWspLongInteger, 0x12345678, {0x04, 0x12, 0x34, 0x56, 0x78}},
      {EncodeWspIntegerValue, 0, {0x80}},
      {EncodeWspIntegerValue, 126, {0xFE}},
      {EncodeWspIntegerValue, 127, {0x01, 0x7F}},
      {EncodeWspIntegerValue, 1000, {0x02, 0x03, 0xE8}},
      {EncodeUintvar, 0, {0x00}},
      {EncodeUintvar, 127, {0x7F}},
      {EncodeUintvar, 128, {0x81, 0x00}},
      {EncodeUintvar, 16384, {0x81, 0x80, 0x00}},
      {EncodeUintvar, 0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    Bytes out = {0xAA};  // writers append
    c.encode(c.value, out);
    Bytes expected = {0xAA};
    expected.insert(expected.end(), c.octets.begin(), c.octets.end());
    EXPECT_EQ(out, expected) << c.value;
  }
}

// Every reader reads back what its writer wrote, and fails cleanly when the
// data ends anywhere inside the value.
TEST(WspValues, ReadersRoundTripAndStopAtTheEnd) {
  using Decode = bool (*)(const uint8_t*&, const uint8_t*, uint32_t&);
  struct Pair {
    void (*encode)(uint32_t, Bytes&);
    Decode decode;
  } pairs[] = {{EncodeWspLongInteger, DecodeWspLongInteger},
               {EncodeWspIntegerValue, DecodeWspIntegerValue},
               {EncodeUintvar, DecodeUintvar}};
  for (const auto& pair : pairs) {
    for (uint32_t value :
         {0u, 1u, 126u, 127u, 128u, 255u, 256u, 16383u, 16384u, 0x12345678u, 0xFFFFFFFFu}) {
      Bytes data;
      pair.encode(value, data);
      const size_t size = data.size();
      data.push_back(0x55);  // what follows is not read
      const uint8_t* p = data.data();
      uint32_t got = 0;
      ASSERT_TRUE(pair.decode(p, data.data() + data.size(), got));
      EXPECT_EQ(got, value);
      EXPECT_EQ(p, data.data() + size);
      for (size_t cut = 0; cut < size; ++cut) {
        // The value ends at the cut: a copy on the heap lets the sanitizer see any overread.
        Bytes part(data.begin(), data.begin() + cut);
        const uint8_t* q = part.data();
        EXPECT_FALSE(pair.decode(q, part.data() + cut, got)) << value << " cut at " << cut;
        EXPECT_EQ(q, part.data());
      }
    }
  }
}

TEST(WspValues, MalformedIntegers) {
  struct Case {
    bool (*decode)(const uint8_t*&, const uint8_t*, uint32_t&);
    Bytes data;
    bool ok;
    uint32_t value;
    size_t used;
  } cases[] = {
      {DecodeWspIntegerValue, {0x8A}, true, 10, 1},
      {DecodeWspIntegerValue, {0x02, 0x01, 0x00}, true, 256, 3},
      {DecodeUintvar, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, 0, 0},  // six octets
      {DecodeUintvar, {0x80, 0x80, 0x80, 0x80, 0x01}, true, 1, 5},
      {DecodeUintvar, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, 0xFFFFFFFF, 5},  // low 32 bits
      {DecodeWspLongInteger, {0x1F, 0x00}, false, 0, 0},                     // not a length
      {DecodeWspLongInteger, {0x05, 0x01, 0x02, 0x03, 0x04, 0x05}, true, 0x02030405, 6},
      {DecodeWspIntegerValue, {0x20, 0x00}, false, 0, 0},
  };
  for (const auto& c : cases) {
    const uint8_t* p = c.data.data();
    uint32_t value = 99;
    EXPECT_EQ(c.decode(p, c.data.data() + c.data.size(), value), c.ok);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(static_cast<size_t>(p - c.data.data()), c.used);
  }
}

TEST(WspValues, SkipValue) {
  struct Case {
    Bytes data;
    size_t after;
  } cases[] = {
      {{0x81, 0x82}, 1},                                // Short-integer
      {{'a', 'b', 0, 'c'}, 3},                          // text with its zero octet
      {{'a', 'b'}, 2},                                  // unterminated text: the end
      {{0x02, 0x11, 0x22, 0x33}, 3},                    // length 2
      {{0x1E}, 1},                                      // length past the end: the end
      {{0x1F, 0x81, 0x00, 0x00}, 4},                    // uintvar length 128 past the end
      {{0x1F, 0x03, 1, 2, 3, 4}, 5},                    // uintvar length 3
      {{0x1F, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 7},  // broken uintvar: the end
      {{0x00, 0x99}, 1},                                // empty value
      {{}, 0},
  };
  for (const auto& c : cases) {
    Bytes data = c.data;
    const uint8_t* end = data.data() + data.size();
    EXPECT_EQ(SkipWspValue(data.data(), end) - data.data(), static_cast<ptrdiff_t>(c.after));
  }
  Bytes two = {0x81};
  EXPECT_EQ(SkipWspValue(two.data() + 1, two.data() + 1), two.data() + 1);
}

TEST(WspValues, FindMmsHeader) {
  // X-Mms-Message-Type, Transaction-Id (text), a length-prefixed Date, an
  // application header with a text name, Content-Type, then Subject.
  const Bytes block = {0x8C, 0x80, 0x98, 'T',  '1',  0x00, 0x85, 0x02, 0x12, 0x34, 'X', '-',
                       'a',  0x00, 'v',  0x00, 0x84, 0xA3, 0x96, 'S',  'u',  'b',  0x00};
  struct Case {
    uint8_t field;
    size_t room;
    bool found;
    Bytes copy;
  } cases[] = {
      {0x8C, 10, true, {0x8C, 0x80}},
      {0x98, 10, true, {0x98, 'T', '1', 0x00}},
      {0x98, 4, true, {0x98, 'T', '1', 0x00}},
      {0x98, 3, false, {}},  // does not fit: not copied
      {0x85, 10, true, {0x85, 0x02, 0x12, 0x34}},
      {'X', 10, true, {'X', '-', 'a', 0x00, 'v', 0x00}},
      {0x84, 10, true, {0x84, 0xA3}},
      {0x96, 10, false, {}},  // behind Content-Type
      {0x89, 10, false, {}},
  };
  for (const auto& c : cases) {
    Bytes out = {0xEE};
    EXPECT_EQ(FindMmsHeader(block, c.field, out, c.room), c.found) << int(c.field);
    EXPECT_EQ(out, c.copy) << int(c.field);
  }
  Bytes out;
  EXPECT_FALSE(FindMmsHeader({}, 0x8C, out, 10));
  // A field that runs past the end of the block is not found, nor anything behind it.
  const Bytes cut = {0x8C, 0x80, 0x96, 0x1F, 0x81, 0x00, 'x', 0x00};
  EXPECT_FALSE(FindMmsHeader(cut, 0x96, out, 100));
  const Bytes unterminated = {0x98, 'T', '1'};
  EXPECT_FALSE(FindMmsHeader(unterminated, 0x98, out, 100));
  const Bytes name_only = {0x8C};
  EXPECT_FALSE(FindMmsHeader(name_only, 0x8C, out, 100));
}

TEST(WspValues, TextValue) {
  struct Case {
    std::string text;
    Bytes head;  // what comes before the text
  } cases[] = {
      {"plain", {}},
      {std::string(28, 'a') + "\xC3", {0x1F, 0x1F, 0xEA}},  // 29 + 2 = 31: uintvar
      {std::string(27, 'a') + "\xC3", {0x1E, 0xEA}},        // 28 + 2 = 30: one octet
      {std::string(200, 'a') + "\xC3", {0x1F, 0x81, 0x4B, 0xEA}},
  };
  for (const auto& c : cases) {
    Bytes out;
    WriteWspTextValue(out, c.text);
    Bytes expected = c.head;
    expected.insert(expected.end(), c.text.begin(), c.text.end());
    expected.push_back(0);
    EXPECT_EQ(out, expected) << c.text.size();
  }
  // Control octets, which would read as a length or a quote, become blanks.
  Bytes out;
  WriteWspTextValue(out, std::string("\tNews\r\n\x7F\x1F\xC3\xA9"));
  EXPECT_EQ(out, (Bytes{0x0D, 0xEA, ' ', 'N', 'e', 'w', 's', ' ', ' ', ' ', ' ', 0xC3, 0xA9, 0}));
}

Bytes FromText(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(WspValues, EncodedWordsToWspString) {
  EXPECT_EQ(EncodedWordsToWspString("plain"), FromText(std::string("plain\0", 6)));
  // Each word in UTF-8 whatever its charset, labelled utf-8 (0xEA): one Q
  // word in iso-8859-1, words of two charsets, a KOI8-R word, and one of a
  // charset nobody knows (its octets as they are).
  EXPECT_EQ(EncodedWordsToWspString("=?iso-8859-1?Q?caf=E9_au_lait?="),
            FromText(std::string("\x0F\xEA"
                                 "caf\xC3\xA9 au lait\0",
                                 16)));
  EXPECT_EQ(EncodedWordsToWspString("=?iso-8859-1?Q?Caf=E9?= =?utf-8?B?IPCfmIA=?="),
            FromText(std::string("\x0C\xEA"
                                 "Caf\xC3\xA9 \xF0\x9F\x98\x80\0",
                                 13)));
  EXPECT_EQ(EncodedWordsToWspString("=?koi8-r?B?8NLJ18XU?= =?x-unknown?Q?=E9?="),
            FromText(std::string("\x0F\xEA"
                                 "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xE9\0",
                                 16)));
  // A Q word runs to its "?=", so a '?' inside it is text.
  EXPECT_EQ(EncodedWordsToWspString("=?utf-8?Q?Why? =C3=A9?="),
            FromText(std::string("\x09\xEAWhy? \xC3\xA9\0", 10)));
  // A B word in utf-8 between plain text; the charset is the last word's.
  EXPECT_EQ(EncodedWordsToWspString("Re: =?UTF-8?B?w6k=?= x"),
            FromText(std::string("\x0A\xEARe: \xC3\xA9 x\0", 11)));
  // Blanks and folds between encoded words are no part of the text (a
  // folded header joined with blanks); other text between them stays.
  EXPECT_EQ(EncodedWordsToWspString("=?utf-8?B?0J/R?=  \t =?utf-8?Q?=80_a?= b =?utf-8?Q?c?="),
            FromText(std::string("\x0C\xEA\xD0\x9F\xD1\x80 a b c\0", 13)));
  // Words of 16-bit units (a zero octet in most letters) are read whole,
  // as UTF-8: big-endian with and without a byte-order mark, little-endian
  // by its mark, a surrogate pair, and a Q word.
  EXPECT_EQ(EncodedWordsToWspString("=?UTF-16?B?/v8ARwByAPwA3wBlACAgrA==?="),
            FromText(std::string("\x0D\xEAGr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\0", 14)));
  EXPECT_EQ(EncodedWordsToWspString("Re: =?ISO-10646-UCS-2?B?AEcAcgD8AN8AZQAgIKw=?="),
            FromText(std::string("\x11\xEARe: Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\0", 18)));
  EXPECT_EQ(EncodedWordsToWspString("=?utf-16?B?//5BAD3YAN4=?= =?utf-16be?Q?=00x?="),
            FromText(std::string("\x08\xEA" "A\xF0\x9F\x98\x80x\0", 9)));
  // 8-bit text without encoded words is taken as utf-8; a long one gets a
  // uintvar length.
  const Bytes raw = EncodedWordsToWspString(std::string(40, '\xE9'));
  ASSERT_GE(raw.size(), 3u);
  EXPECT_EQ(raw[0], 0x1F);
  EXPECT_EQ(raw[1], 42);
  EXPECT_EQ(raw[2], 0xEA);
  // Broken encoded words end without reading past the text.
  for (const char* broken : {"=?", "=?x", "=?x?", "=?x?B", "=?x?B?QQ", "=?x?Q?=4"}) {
    EXPECT_FALSE(EncodedWordsToWspString(broken).empty()) << broken;
  }
}

TEST(WspValues, ContentTypeValues) {
  EXPECT_EQ(HeaderValueParameter("text/plain; charset=\"utf-8\"; x=1", "charset", 250), "utf-8");
  EXPECT_EQ(HeaderValueParameter("a/b;name='x y.jpg'", "name", 250), "x y.jpg");
  EXPECT_EQ(HeaderValueParameter("a/b; filename=abcdef", "filename", 3), "abc");
  EXPECT_EQ(HeaderValueParameter("a/b; xname=y", "name", 250), std::nullopt);
  struct Case {
    std::string media;
    std::string value;
    Bytes encoded;
  } cases[] = {
      {"image/jpeg", "image/jpeg", {0x9E}},
      {"text/plain", "text/plain;charset=utf-8", {0x03, 0x83, 0x81, 0xEA}},
      {"text/plain", "text/plain;charset=koi8-zz", {0x83}},  // unknown charset left out
      {"application/smil", "", FromText(std::string("application/smil\0", 17))},
      {"application/vnd.wap.multipart.related", "x; type=application/smil; start=<s>",
       FromText(std::string("\x18\xB3\x89"
                            "application/smil\0\x8A<s>\0",
                            25))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeWspContentType(c.media, c.value, 250), c.encoded) << c.value;
  }
}

TEST(WspValues, Tables) {
  EXPECT_EQ(CharsetNameToCode("UTF-8"), 106u);
  EXPECT_EQ(CharsetNameToCode("ISO-8859-5"), 8u);
  EXPECT_EQ(CharsetNameToCode("Shift_JIS"), 17u);
  EXPECT_EQ(CharsetNameToCode("koi8-r"), 0u);
  EXPECT_EQ(CharsetCodeToName(0), "unknown");
  EXPECT_EQ(CharsetCodeToName(12), "iso-8859-9");
  EXPECT_EQ(CharsetCodeToName(1000), "iso-10646-ucs-2");
  EXPECT_EQ(CharsetCodeToName(2026), "big5");
  for (uint32_t mib : {3u, 4u, 7u, 12u, 17u, 106u, 1000u, 2025u, 2026u}) {
    EXPECT_EQ(CharsetNameToCode(CharsetCodeToName(mib)), mib);
  }

  EXPECT_EQ(ContentTypeCodeToName(0x3E), "application/vnd.wap.mms-message");
  EXPECT_EQ(ContentTypeCodeToName(0xBE), "application/vnd.wap.mms-message");
  EXPECT_EQ(ContentTypeCodeToName(0x48), "application/unknown");
  EXPECT_EQ(ContentTypeCodeToName(0x1BE), "application/unknown");
  EXPECT_EQ(ContentTypeCodeToName(0x0E), "multipart/byteranges");
  EXPECT_EQ(ContentTypeCodeToName(0x00), "*/*");
  EXPECT_EQ(ContentTypeCodeToName(0x46), "application/vnd.wv.csp.cir");
  EXPECT_EQ(ContentTypeCodeToName(0x33), "application/vnd.wap.multipart.related");
  EXPECT_EQ(ContentTypeNameToCode("application/vnd.oma.drm.message"), 0x48);
  EXPECT_EQ(ContentTypeNameToCode("APPLICATION/VND.WAP.MMS-MESSAGE"), 0x3E);
  EXPECT_EQ(ContentTypeNameToCode("application/vnd.syncml.ds.notification"), 0x4E);
  EXPECT_EQ(ContentTypeNameToCode("multipart/byteranges"), 0x0E);
  EXPECT_EQ(ContentTypeNameToCode("text/plain; charset=utf-8"), 255);  // compared whole
  EXPECT_EQ(ContentTypeNameToCode("image/jpe"), 255);
  for (uint8_t code = 0; code <= 0x46; ++code) {
    EXPECT_EQ(ContentTypeNameToCode(ContentTypeCodeToName(code)), code);
  }
}

}  // namespace
}  // namespace gw
