#include "relay/core/content_screening.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "core/mms_headers.h"
#include "core/spool_test_support.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"

namespace gw {
namespace {

using testing_support::WriteFile;

// Gives the file a last-write time of its own, so that an edit is seen as one
// whatever the file system's time resolution.
void Touch(const std::string& path, long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class BlockListTest : public testing_support::SpoolTest {
 protected:
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
};

TEST_F(BlockListTest, TokensMatchTheMediaTypeIgnoringCase) {
  WriteFile(Path(kBlockListFileName), "image/bmp\r\n\taudio/wav  video/x-long \"text/x-q\"\n");
  struct Case {
    const char* type;
    bool blocked;
  } cases[] = {
      {"image/bmp", true},
      {"IMAGE/BMP", true},
      {"Audio/Wav", true},
      {"video/x-long", true},
      {"image/bmp ", true},
      {" image/bmp", true},
      {"image/bmp;x=1", true},
      {"image/bmp ; name=a", true},
      {"\"image/bmp \"", true},
      {"'image/bmp'", true},
      {"image/ bmp", true},
      {"text/x-q", true},
      {"image/bmpx", false},
      {"image/bm", false},
      {"audio", false},
      {"", false},
      {";image/bmp", false},
      {"image/jpeg", false},
      {"image/jpeg;x=image/bmp", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsContentTypeBlocked(c.type), c.blocked) << c.type;
  }
}

TEST_F(BlockListTest, EditsCountAfterTheLookInterval) {
  const std::string path = Path("own.txt");
  ContentBlockList list(path);
  // No file: nothing is blocked, and the file is looked for on every call.
  EXPECT_FALSE(list.IsBlocked("image/bmp"));
  WriteFile(path, "image/bmp");
  Touch(path, 1000);
  EXPECT_TRUE(list.IsBlocked("image/bmp"));

  WriteFile(path, "audio/wav");
  Touch(path, 2000);
  clock_.Advance(std::chrono::milliseconds(kBlockListLookIntervalMs));
  EXPECT_TRUE(list.IsBlocked("image/bmp")) << "looked at again too early";
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(list.IsBlocked("image/bmp"));
  EXPECT_TRUE(list.IsBlocked("audio/wav"));

  // A file that has gone leaves the last list in force.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  clock_.Advance(std::chrono::milliseconds(kBlockListLookIntervalMs + 1));
  EXPECT_TRUE(list.IsBlocked("audio/wav"));
}

TEST_F(BlockListTest, OverlongTokensAreCut) {
  const std::string path = Path("long.txt");
  const std::string type = "x/" + std::string(kMaxBlockedTypeLength + 20, 'a');
  WriteFile(path, type + " y/z");
  ContentBlockList list(path);
  EXPECT_TRUE(list.IsBlocked("y/z"));
  EXPECT_FALSE(list.IsBlocked(type));
}

// A binary MMS: a few headers ending with Content-Type, then the body.
struct Pdu {
  Pdu() {
    static const char kHeaders[] =
        "\x8C\x84"   // m-retrieve-conf
        "\x98T1\0"   // transaction id
        "X-A\0b\0"   // a header named by text
        "\x84\xB3";  // multipart/related
    bytes.assign(kHeaders, kHeaders + sizeof(kHeaders) - 1);
  }
  std::vector<uint8_t> bytes;
  Pdu& Count(uint8_t n) {
    bytes.push_back(n);
    return *this;
  }
  // An entry with the content-type octets given and data of the given size.
  Pdu& Entry(std::vector<uint8_t> type, size_t data_size) {
    bytes.push_back(static_cast<uint8_t>(type.size()));
    bytes.push_back(static_cast<uint8_t>(data_size));
    bytes.insert(bytes.end(), type.begin(), type.end());
    bytes.insert(bytes.end(), data_size, 'd');
    return *this;
  }
};

std::vector<uint8_t> Text(std::string_view s, bool with_length = false) {
  std::vector<uint8_t> out;
  if (with_length) out.push_back(static_cast<uint8_t>(s.size() + 1));
  for (char c : s) out.push_back(static_cast<uint8_t>(c));
  out.push_back(0);
  return out;
}

TEST_F(BlockListTest, CheckWalksTheBodyParts) {
  WriteFile(Path(kBlockListFileName), "image/bmp video/3gpp");
  const std::vector<uint8_t> jpeg = {0x9E};  // image/jpeg
  struct Case {
    const char* what;
    std::vector<uint8_t> pdu;
    bool blocked;
    std::vector<std::string> logged;
  } cases[] = {
      {"second part blocked",
       Pdu().Count(2).Entry(jpeg, 3).Entry(Text("image/bmp"), 2).bytes,
       true,
       {"body part #1 Content-Type = image/jpeg", "body part #2 Content-Type = image/bmp"}},
      {"type after a value length",
       Pdu().Count(1).Entry(Text("video/3gpp", true), 0).bytes,
       true,
       {"body part #1 Content-Type = video/3gpp"}},
      {"nothing blocked",
       Pdu().Count(2).Entry(jpeg, 1).Entry(Text("text/plain"), 1).bytes,
       false,
       {"body part #2 Content-Type = text/plain"}},
      {"no body", Pdu().bytes, false, {}},
      {"count only", Pdu().Count(1).bytes, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CheckMMSBlockedContent(c.pdu), c.blocked);
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const std::string& line : c.logged) {
      EXPECT_NE(log.find("CheckMMSBlockedContent: " + line + "\n"), std::string::npos) << log;
    }
  }
}

TEST_F(BlockListTest, ABodyTheScreenCannotWalkIsRefused) {
  WriteFile(Path(kBlockListFileName), "image/bmp");
  const std::vector<uint8_t> whole =
      Pdu().Count(2).Entry({0x9E}, 4).Entry(Text("image/jpeg"), 4).bytes;
  ASSERT_FALSE(CheckMMSBlockedContent(whole));
  // A body cut inside an entry hides what follows: refused, and nothing is
  // read past the end. Cut right behind the first entry it walks cleanly.
  const size_t second = whole.size() - 4 - 11 - 2;
  EXPECT_FALSE(CheckMMSBlockedContent(std::vector<uint8_t>(whole.begin(), whole.begin() + second)));
  for (size_t cut = second + 1; cut < whole.size(); ++cut) {
    const std::vector<uint8_t> pdu(whole.begin(), whole.begin() + static_cast<long>(cut));
    EXPECT_TRUE(CheckMMSBlockedContent(pdu)) << cut;
  }
  // Lengths that wrap around or run past the end; a count cut short.
  std::vector<uint8_t> huge = Pdu().Count(1).bytes;
  huge.insert(huge.end(), {0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x9E});
  EXPECT_TRUE(CheckMMSBlockedContent(huge));
  EXPECT_TRUE(CheckMMSBlockedContent(Pdu().Count(0x81).bytes));
}

// Without a list there is nothing a part could hide from: bodies that end a
// byte off pass, as phones have always had them taken.
TEST_F(BlockListTest, WithoutAListAnUnreadableBodyPasses) {
  const std::vector<uint8_t> whole = Pdu().Count(1).Entry({0x83}, 2).bytes;
  std::vector<uint8_t> extra = whole;
  extra.push_back('!');
  std::vector<uint8_t> too_long = whole;
  too_long[too_long.size() - 4] = 3;  // the data length
  const std::vector<uint8_t> cut_count = Pdu().Count(0x81).bytes;
  for (const char* content : std::initializer_list<const char*>{"", " \r\n\t", nullptr}) {
    SCOPED_TRACE(content ? "list without entries" : "no list");
    const std::string path = Path(content ? "empty.txt" : "none.txt");
    if (content) WriteFile(path, content);
    ContentBlockList list(path);
    EXPECT_FALSE(list.HasEntries());
    for (const auto& pdu : {whole, extra, too_long, cut_count}) {
      EXPECT_FALSE(CheckMMSBlockedContent(pdu, list));
    }
  }
  ContentBlockList list(Path("some.txt"));
  WriteFile(Path("some.txt"), "image/bmp");
  EXPECT_TRUE(list.HasEntries());
  // Bytes behind the counted entries that read as no entry are no part of
  // the message.
  EXPECT_FALSE(CheckMMSBlockedContent(whole, list));
  EXPECT_FALSE(CheckMMSBlockedContent(extra, list));
  for (const auto& pdu : {too_long, cut_count}) EXPECT_TRUE(CheckMMSBlockedContent(pdu, list));
}

// Entries behind the counted ones are screened, since the store reads them
// as parts; bytes there that read as no entry are not refused. Parts of
// multipart bodies inside parts are screened, as deep as kMaxScreenedNesting
// levels, and a body nested deeper is refused.
TEST_F(BlockListTest, CountedEntriesAndNestedBodiesAreScreened) {
  WriteFile(Path(kBlockListFileName), "image/bmp");
  const std::vector<uint8_t> jpeg = {0x9E};
  const std::vector<uint8_t> mixed = {0xA3};  // application/vnd.wap.multipart.mixed
  // A multipart body of one entry of the given type (its data one byte).
  const auto body = [](const std::vector<uint8_t>& type) {
    std::vector<uint8_t> out = {1, static_cast<uint8_t>(type.size()), 1};
    out.insert(out.end(), type.begin(), type.end());
    out.push_back('d');
    return out;
  };
  // The entry's data: the body given.
  const auto entry_with = [](Pdu pdu, const std::vector<uint8_t>& type,
                             const std::vector<uint8_t>& data) {
    pdu.bytes.push_back(static_cast<uint8_t>(type.size()));
    pdu.bytes.push_back(static_cast<uint8_t>(data.size()));
    pdu.bytes.insert(pdu.bytes.end(), type.begin(), type.end());
    pdu.bytes.insert(pdu.bytes.end(), data.begin(), data.end());
    return pdu;
  };
  // Multipart bodies nested the given number of levels around one part.
  const auto nested = [&](int levels, const std::vector<uint8_t>& type) {
    std::vector<uint8_t> inner = body(type);
    for (int i = 1; i < levels; ++i) {
      std::vector<uint8_t> outer = {1, static_cast<uint8_t>(mixed.size()),
                                    static_cast<uint8_t>(inner.size())};
      outer.insert(outer.end(), mixed.begin(), mixed.end());
      outer.insert(outer.end(), inner.begin(), inner.end());
      inner = outer;
    }
    return inner;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> pdu;
    bool blocked;
  } cases[] = {
      {"bytes behind the counted entry",
       [&] {
         Pdu p = Pdu().Count(1).Entry(jpeg, 2);
         p.bytes.push_back('!');
         return p.bytes;
       }(),
       false},
      {"a bmp behind the counted ones",
       Pdu().Count(1).Entry(jpeg, 2).Entry(Text("image/bmp"), 2).bytes, true},
      {"a jpeg behind the counted ones", Pdu().Count(1).Entry(jpeg, 2).Entry(jpeg, 2).bytes, false},
      {"a bmp behind a count of none", Pdu().Count(0).Entry(Text("image/bmp"), 2).bytes, true},
      {"a nested jpeg", entry_with(Pdu().Count(1), mixed, body(jpeg)).bytes, false},
      {"a nested bmp", entry_with(Pdu().Count(1), mixed, body(Text("image/bmp"))).bytes, true},
      {"a nested bmp, by a textual type",
       entry_with(Pdu().Count(2).Entry(jpeg, 1), Text("multipart/mixed"), body(Text("image/bmp")))
           .bytes,
       true},
      {"a nested body that cannot be walked",
       entry_with(Pdu().Count(1), mixed, {1, 1, 5, 0x9E, 'd'}).bytes, true},
      {"a bmp as deep as screened",
       entry_with(Pdu().Count(1), mixed, nested(kMaxScreenedNesting, Text("image/bmp"))).bytes,
       true},
      {"a jpeg as deep as screened",
       entry_with(Pdu().Count(1), mixed, nested(kMaxScreenedNesting, jpeg)).bytes, false},
      {"a jpeg deeper than screened",
       entry_with(Pdu().Count(1), mixed, nested(kMaxScreenedNesting + 1, jpeg)).bytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckMMSBlockedContent(c.pdu), c.blocked);
  }
}

// Bodies inside parts of more entries than a message holds, one alone or
// two together, are no phone's: while the list blocks anything they are
// refused, however innocent the entries the screen walked; as many as a
// message holds are screened.
TEST_F(BlockListTest, NestedBodiesOfMorePartsThanAMessageHoldsAreRefused) {
  WriteFile(Path(kBlockListFileName), "image/bmp");
  // A message of one part, a multipart body of jpeg entries, the count given.
  const auto message = [](size_t entries, size_t parts_inside) {
    std::vector<uint8_t> inner;
    EncodeUintvar(static_cast<uint32_t>(entries), inner);
    for (size_t i = 0; i < entries; ++i) inner.insert(inner.end(), {1, 1, 0x9E, 'd'});
    std::vector<uint8_t> pdu = Pdu().Count(static_cast<uint8_t>(parts_inside)).bytes;
    for (size_t i = 0; i < parts_inside; ++i) {
      pdu.push_back(1);
      EncodeUintvar(static_cast<uint32_t>(inner.size()), pdu);
      pdu.push_back(0xA3);  // application/vnd.wap.multipart.mixed
      pdu.insert(pdu.end(), inner.begin(), inner.end());
    }
    return pdu;
  };
  EXPECT_FALSE(CheckMMSBlockedContent(message(kMaxMessageParts, 1)));
  EXPECT_TRUE(CheckMMSBlockedContent(message(kMaxMessageParts + 1, 1)));
  EXPECT_TRUE(CheckMMSBlockedContent(message(kMaxMessageParts / 2 + 1, 2)));
}

// A multipart body is read to its end by the store, whatever it counts, at
// most kMaxMessageParts entries of it: that many are screened, and one more
// is refused while the list blocks anything, a blocked part behind it or
// not; without a list it passes. A single body is one part of its own type,
// whatever entries its bytes spell.
TEST_F(BlockListTest, EntriesToTheEndOfTheBodyAreScreened) {
  // A message whose Content-Type octets are given, its count and entries.
  const auto message = [](uint8_t type, uint32_t count, size_t entries, bool bmp_last) {
    Pdu pdu;
    pdu.bytes.back() = type;
    EncodeUintvar(count, pdu.bytes);
    for (size_t i = 0; i < entries; ++i) pdu.Entry({0x83}, 1);  // text/plain
    if (bmp_last) pdu.Entry(Text("image/bmp"), 1);
    return pdu.bytes;
  };
  constexpr uint8_t kAny = 0x80;    // */*: a single body
  constexpr uint8_t kMixed = 0xA3;  // application/vnd.wap.multipart.mixed
  const uint32_t kMost = kMaxMessageParts;
  struct Case {
    const char* what;
    std::vector<uint8_t> pdu;
    bool blocked;
  } cases[] = {
      {"single body, as many as a message holds", message(kAny, kMost, kMost, false), false},
      {"single body, one more", message(kAny, kMost + 1, kMost + 1, false), false},
      {"single body, a bmp past the bound", message(kAny, kMost + 2, kMost + 1, true), false},
      {"single body, a bmp past a count of one", message(kAny, 1, 5, true), false},
      {"multipart, as many as a message holds behind a count of one",
       message(kMixed, 1, kMost, false), false},
      {"multipart, one more behind a count of one", message(kMixed, 1, kMost + 1, false), true},
      {"multipart, a bmp past the bound", message(kMixed, kMost + 2, kMost + 1, true), true},
  };
  WriteFile(Path(kBlockListFileName), "image/bmp");
  ContentBlockList none(Path("none.txt"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckMMSBlockedContent(c.pdu), c.blocked);
    EXPECT_FALSE(CheckMMSBlockedContent(c.pdu, none));
  }
}

TEST_F(BlockListTest, TheEntryCountIsAUintvar) {
  WriteFile(Path(kBlockListFileName), "image/bmp");
  // 129 parts, the blocked one last: the count takes two octets.
  Pdu many;
  many.Count(0x81).Count(0x01);
  for (int i = 0; i < 128; ++i) many.Entry({0x9E}, 1);
  many.Entry(Text("image/bmp"), 1);
  EXPECT_TRUE(CheckMMSBlockedContent(many.bytes));
  // A count written with a needless leading octet.
  EXPECT_TRUE(CheckMMSBlockedContent(
      Pdu().Count(0x80).Count(0x02).Entry({0x9E}, 3).Entry(Text("image/bmp"), 2).bytes));
}

TEST_F(BlockListTest, ASingleBodyIsScreenedByItsOwnType) {
  WriteFile(Path(kBlockListFileName), "image/bmp image/jpeg");
  const std::vector<uint8_t> head = {0x8C, 0x80, 0x98, 'T', 0, 0x84};
  auto pdu = [&](std::vector<uint8_t> type, std::vector<uint8_t> body) {
    std::vector<uint8_t> out = head;
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // One entry, a bmp: a single body of these bytes is no bmp to any reader.
  std::vector<uint8_t> bmp_entry = {0x01, 10, 1};
  const std::vector<uint8_t> bmp = Text("image/bmp");
  bmp_entry.insert(bmp_entry.end(), bmp.begin(), bmp.end());
  bmp_entry.push_back('d');
  const struct {
    const char* what;
    std::vector<uint8_t> type;
    std::vector<uint8_t> body;
    bool blocked;
  } cases[] = {
      {"a text", {0x83}, {'H', 'e', 'l', 'l', 'o'}, false},
      {"a bmp", Text("image/bmp"), {'B', 'M'}, true},
      {"a bmp with a charset",
       {0x0C, 'i', 'm', 'a', 'g', 'e', '/', 'b', 'm', 'p', 0, 0x81, 0xEA},
       {'B', 'M'},
       true},
      {"a text spelling a bmp entry", {0x83}, bmp_entry, false},
      {"zeros", {0x83}, std::vector<uint8_t>(4096, 0), false},
      // Types as a Long-integer, as mail names them: image/jpeg, multipart.related.
      {"a jpeg coded as a long integer", {0x02, 0x01, 0x1E}, {0xFF, 0xD8}, true},
      {"a multipart coded as a long integer", {0x02, 0x01, 0x33}, bmp_entry, true},
      {"a multipart type in quotes", Text("\"multipart/mixed\""), bmp_entry, true},
      {"a multipart type behind a blank", Text(" application/vnd.wap.multipart.mixed"), bmp_entry,
       true},
      {"a multipart type behind more blanks than a type is long",
       Text(std::string(600, ' ') + "application/vnd.wap.multipart.mixed"), bmp_entry, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckMMSBlockedContent(pdu(c.type, c.body)), c.blocked) << c.what;
  }
}

// A field whose first octet is below 0x20 (neither a field code nor a
// name) before the Content-Type: the screen finds the body where the
// store's text form reads it, and the blocked part there is refused.
// (The two once stepped over such a field apart, and a blocked part the
// store read went past the screen.)
TEST_F(BlockListTest, OddFieldsAreSteppedOverAsTheStoreDoes) {
  WriteFile(Path(kBlockListFileName), "image/bmp");
  const std::vector<std::vector<uint8_t>> odd_fields = {
      {0x02, 0x81, 0x81},        // a length of two, and its two octets
      {0x02, 0x81, 0x81, 0x00},  // the same, and an empty value
      {0x00, 0x00},              // two empty values
      {0x1F, 0x02, 'a', 'b', 0x81},
  };
  for (const std::vector<uint8_t>& odd : odd_fields) {
    SCOPED_TRACE(::testing::PrintToString(odd));
    std::vector<uint8_t> pdu = {0x8C, 0x80, 0x98, 'T', '1', 0, 0x8D, 0x90};
    pdu.insert(pdu.end(), odd.begin(), odd.end());
    pdu.insert(pdu.end(), {0x84, 0xA3, 0x01});  // multipart/mixed, one entry
    const std::vector<uint8_t> bmp = Text("image/bmp");
    pdu.push_back(static_cast<uint8_t>(bmp.size()));
    pdu.push_back(2);
    pdu.insert(pdu.end(), bmp.begin(), bmp.end());
    pdu.insert(pdu.end(), {'B', 'M'});

    MmsHeaderLineOptions options;
    options.dialect = MmsTextDialect::kRelay;
    size_t store_body = 0;
    DecodeMmsHeaderLines(pdu, options, &store_body);
    // Without a Content-Type the store reads fields to the end: no body.
    EXPECT_EQ(FindMmsBodyOffset(pdu), store_body < pdu.size() ? store_body : std::string::npos);
    if (store_body < pdu.size()) {
      EXPECT_TRUE(CheckMMSBlockedContent(pdu));
    }
  }
  // The layout a fuzzer may build on: the store read a bmp part the screen
  // did not see.
  const std::vector<uint8_t> found = {
      0x8C, 0x80, 0x98, 'T',  '1',  0,   0x8D, 0x90, 0x97, '+', '1', '2', '3', 0,   0x02, 0x81,
      0x81, 0x84, 0xA3, 0x1F, 0x0A, 0x04, 'i', 'm', 'a', 'g', 'e', '/', 'b', 'm', 'p', 0,
      0x80, 0x84, 0x80, 0x00};
  MmsHeaderLineOptions options;
  options.dialect = MmsTextDialect::kRelay;
  size_t store_body = 0;
  DecodeMmsHeaderLines(found, options, &store_body);
  EXPECT_EQ(FindMmsBodyOffset(found),
            store_body < found.size() ? store_body : std::string::npos);
}

TEST(MatchContentTypeList, Table) {
  const std::vector<std::string> mixed = {"image/*", "text/plain"};
  const std::vector<std::string> any = {"*/*"};
  struct Case {
    const std::vector<std::string>* list;
    const char* type;
    bool accepted;
  } cases[] = {
      {&mixed, "image/png", true}, {&mixed, "TEXT/PLAIN", true}, {&mixed, "audio/amr", false},
      {&mixed, "imagex", false},   {&any, "image/png", false},   {&any, "*/*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchContentTypeList(c.type, *c.list), c.accepted) << c.type;
  }
  EXPECT_TRUE(MatchContentTypeList("anything/at-all", {}));
  EXPECT_TRUE(MatchContentTypeList("application/vnd.x", {"application/vnd.*"}));
}

}  // namespace
}  // namespace gw
