// Storing received MMS: header lines from binary headers, one file per part,
// safe part names, and the callback.
#include "links/mms_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "core/mms_headers.h"
#include "core/spool_test_support.h"
#include "links/links_test_support.h"
#include "links/mms_test_support.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

using testing_support::Append;
using testing_support::AppendField;
using testing_support::AppendMultipart;
using testing_support::AppendText;
using testing_support::Part;
using testing_support::Pdu;
using testing_support::ReadFile;

std::string Decode(const Pdu& block) {
  return DecodeMMSHeaders(block);
}

TEST(DecodeMmsHeaders, FieldsBecomeHeaderLines) {
  struct Case {
    Pdu block;
    const char* lines;
  };
  const Case cases[] = {
      {{0x8C, 0x84}, "Message-type: m-retrieve-conf\r\n"},
      {{0x8C, 0x99}, ""},  // outside the list: nothing
      {{0x8D, 0x92}, "MMS-version: 1.2\r\n"},
      {{0x8D, 0x9F}, "MMS-version: 1\r\n"},
      {{0x85, 0x04, 0x5E, 0x0B, 0xE1, 0x00}, "Date: Wed, 01 Jan 2020 00:00:00 GMT\r\n"},
      {{0x88, 0x03, 0x81, 0x01, 0x3C}, "Expiry: 60\r\n"},
      {{0x89, 0x01, 0x81}, "From: Insert-address-token\r\n"},
      {{0x89, 0x06, 0x80, 0x04, 0xEA, 'a', 'b', 0}, "From: ?utf-8?ab\r\n"},
      {{0x92, 0xE2}, "Response-status: Error-permanent-message-format-corrupt\r\n"},
      {{0x92, 0x10}, "Response-status: 16\r\n"},
      {{0x95, 0x81}, "Status: Retrieved\r\n"},
      {{0x96, 0x05, 0xEA, 'h', 'i', ' ', 0}, "Subject: hi \r\n"},
      {{0x96, 0x05, 0x84, 'a', '=', 'b', 0}, "Subject: =?iso-8859-1?Q?a=3Db?=\r\n"},
      {{0x9A, 0x04, 0xEA, 'o', 'k', 0}, "X-Mms-Retrieve-Text: =?utf-8?Q?ok?=\r\n"},
      {{0xAA, 0x03, 0x81, 0x01, 0x10}, "X-Mms-Mbox-Totals: Size-total-token,16\r\n"},
      {{0xA4, 0x04, 0x80, 'f', 'l', 0}, "X-Mms-MM-Flags: Add-token,fl\r\n"},
      {{0xA8, 0x80, 0x86, 0x80}, "Delivery-report: Yes\r\n"},  // 0xA8 skipped
      // A text header name is written with its text value.
      {{'X', '-', 'A', 0, 'v', 0}, "X-A: v\r\n"},
      // Control bytes inside texts cannot start a line of their own.
      {{0x98, 'a', '\r', '\n', 'B', 'c', 'c', ':', 'x', 0}, "Transaction-id: a  Bcc:x\r\n"},
      // Content-type ends the text; general form with parameters.
      {{0x84, 0x0B, 0xB3, 0x89, 'a', '/', 'b', 0, 0x8A, '<', 's', '>', 0, 0x97, 'x', 0},
       "Content-type: application/vnd.wap.multipart.related; type=a/b; start=<s>\r\n"},
      {{0x84, 0xA3, 0x97, 'a', 0}, "Content-type: application/vnd.wap.multipart.mixed\r\n"},
      // Lengths running past the end decode nothing and do not overrun.
      {{0x89, 0x1F, 0x85}, ""},
      {{0x96, 0x1E, 0x84, 'a'}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.block), c.lines) << testing::PrintToString(c.block);
  }
}

TEST(MmsFileNames, QuotesNamesAndExtensions) {
  const std::pair<const char*, const char*> quotes[] = {
      {"<logo>", "logo"}, {"\"'a'\"", "a"}, {"\"", ""}, {"<", "<"}, {"a>", "a>"}};
  for (const auto& [in, out] : quotes) {
    std::string s = in;
    StripQuotes(s);
    EXPECT_EQ(s, out) << in;
  }
  EXPECT_TRUE(IsValidFileName("photo.jpg"));
  for (const char* bad : {"a/b", "a\\b", "c:", "a?", "*", "a|b"}) EXPECT_FALSE(IsValidFileName(bad));
  std::string name = "a:b/c";
  ReplaceFileNameChars(name);
  EXPECT_EQ(name, "a-b-c");
  EXPECT_EQ(ContentTypeToExtension("IMAGE/GIF"), ".gif");
  EXPECT_EQ(ContentTypeToExtension("application/smil"), ".smil");
  EXPECT_EQ(ContentTypeToExtension("x-unknown/nothing"), "");
}

class ParseInboundMmsTest : public testing_support::LinksTest {
 protected:
  std::string MmsIn() { return GetMmsInDirectory(); }
  std::string Only(const char* pattern) {
    auto entries = platform::ListDirectory(MmsIn(), pattern);
    EXPECT_EQ(entries.size(), 1u) << pattern;
    return entries.empty() ? std::string() : entries[0].name;
  }
};

TEST_F(ParseInboundMmsTest, PartsAreStoredUnderSafeNamesAndListed) {
  SetIni("[GORVAN]\r\nReceiveMMSCallback=/usr/bin/touch " + Path("called-@@Filename@@") + "\r\n");
  Pdu notification;
  Append(notification, {0x8C, 0x82});
  AppendField(notification, 0x98, "tid-1");
  Append(notification, {0x8D, 0x92});
  Pdu message;
  Append(message, {0x8C, 0x84});
  AppendField(message, 0x98, "other");
  AppendField(message, 0x97, "111/TYPE=PLMN");
  AppendField(message, 0x96, "hello");
  std::vector<Part> parts(6);
  // Content-Location names the file; the differing Content-ID is listed.
  Append(parts[0].headers, {0x9D, 0x8E});
  AppendText(parts[0].headers, "logo.gif");
  Append(parts[0].headers, {0xC0, '"'});
  AppendText(parts[0].headers, "<logo>");
  parts[0].data = "GIF";
  // No name at all: unk<n> and the type's extension; an X- header is kept.
  Append(parts[1].headers, {0x9D});
  AppendField(parts[1].headers, 'X', "-Foo");
  AppendText(parts[1].headers, "bar");
  parts[1].data = "G2";
  // A path in Content-Location is not a name; the Content-ID is taken.
  Append(parts[2].headers, {0x83, 0x8E});
  AppendText(parts[2].headers, "../../evil.txt");
  Append(parts[2].headers, {0xC0});
  AppendText(parts[2].headers, "a.txt");
  parts[2].data = "one";
  // Same name again: numbered.
  Append(parts[3].headers, {0x83, 0x8E});
  AppendText(parts[3].headers, "a.txt");
  parts[3].data = "two";
  // Names of dots only or with control bytes are not taken either.
  Append(parts[4].headers, {0x83, 0xC0});
  AppendText(parts[4].headers, "..");
  parts[4].data = "dots";
  Append(parts[5].headers, {0x83, 0x8E});
  AppendText(parts[5].headers, "x\r\nX-Injected: 1");
  parts[5].data = "crlf";
  AppendMultipart(message, parts);
  // A seventh part claims more data than there is: not written.
  const size_t count_at = message.size() - [&] {
    size_t n = 0;
    for (const Part& part : parts) n += 2 + part.headers.size() + part.data.size();
    return n + 1;
  }();
  message[count_at] = 7;
  Append(message, {0x01, 0x32, 0x83, 's', 'h', 'o', 'r', 't'});

  ASSERT_TRUE(ParseInboundMMS("222/TYPE=PLMN", notification, message));
  const std::string header_name = Only("*.hdr");
  const std::string stem = header_name.substr(0, header_name.size() - 4);
  const std::string header = ReadFile(MmsIn() + header_name);
  EXPECT_EQ(header,
            "Message-type: m-retrieve-conf\r\n"
            "Transaction-id: tid-1\r\n"
            "MMS-version: 1.2\r\n"
            "To: 222/TYPE=PLMN\r\n"
            "Subject: hello\r\n"
            "Content-type: application/vnd.wap.multipart.related\r\n"
            "X-TirzelMMS-Content-Location: " + stem + "/logo.gif\r\n"
            "X-TirzelMMS-Content-ID: logo\r\n"
            "X-TirzelMMS-Content-Location: " + stem + "/unk2.gif\r\n"
            "X-TirzelMMS-Content-Header: X-Foo: bar\r\n"
            "X-TirzelMMS-Content-Location: " + stem + "/a.txt\r\n"
            "X-TirzelMMS-Content-Location: " + stem + "/a1.txt\r\n"
            "X-TirzelMMS-Content-Location: " + stem + "/unk5.txt\r\n"
            "X-TirzelMMS-Content-ID: ..\r\n"
            "X-TirzelMMS-Content-Location: " + stem + "/unk6.txt\r\n");
  const std::string dir = MmsIn() + stem + "/";
  EXPECT_EQ(ReadFile(dir + "logo.gif"), "GIF");
  EXPECT_EQ(ReadFile(dir + "a.txt"), "one");
  EXPECT_EQ(ReadFile(dir + "a1.txt"), "two");
  EXPECT_EQ(ReadFile(dir + "unk5.txt"), "dots");
  EXPECT_EQ(platform::ListDirectory(dir).size(), 6u);
  EXPECT_EQ(platform::ListDirectory(MmsIn()).size(), 2u);  // the .hdr and its directory
  EXPECT_FALSE(testing_support::Exists(Path("evil.txt")));
  EXPECT_TRUE(testing_support::Exists(Path("called-" + header_name)));
}

TEST_F(ParseInboundMmsTest, MessageWithoutBodyKeepsItsHeaders) {
  Pdu report;
  Append(report, {0x8C, 0x86, 0x8D, 0x90});
  AppendField(report, 0x8B, "id-9");
  Append(report, {0x95, 0x81});
  ASSERT_TRUE(ParseInboundMMS("", report, report));
  EXPECT_EQ(ReadFile(MmsIn() + Only("*.hdr")),
            "Message-type: m-delivery-ind\r\nMMS-version: 1.0\r\nMessage-id: id-9\r\n"
            "Status: Retrieved\r\n");
}

// A message whose Content-Type is not multipart is stored as the one part
// it is, named by the type's Name parameter, whatever entries its bytes
// would spell.
TEST_F(ParseInboundMmsTest, ASingleBodyIsStoredWholeAsOnePart) {
  Pdu message;
  Append(message, {0x8C, 0x84, 0x84, 0x0B, 0x83, 0x85});  // text/plain; Name=note.txt
  AppendText(message, "note.txt");
  const std::string body = std::string("\x01\x02\x03\x9Ex", 5) + std::string(300, '\0');
  message.insert(message.end(), body.begin(), body.end());
  ASSERT_TRUE(ParseInboundMMS("", message, message));
  const std::string header_name = Only("*.hdr");
  const std::string stem = header_name.substr(0, header_name.size() - 4);
  const std::string header = ReadFile(MmsIn() + header_name);
  const std::string line = "X-TirzelMMS-Content-Location: ";
  ASSERT_NE(header.find(line), std::string::npos) << header;
  EXPECT_EQ(header.substr(header.find(line)), line + stem + "/note.txt\r\n");
  EXPECT_TRUE(ReadFile(MmsIn() + stem + "/note.txt") == body);
  EXPECT_EQ(platform::ListDirectory(MmsIn() + stem).size(), 1u);

  // A type coded as a Long-integer (0x1E, image/jpeg): the part is a picture.
  Pdu picture;
  Append(picture, {0x8C, 0x84, 0x84, 0x02, 0x01, 0x1E, 0xFF, 0xD8, 0xFF, 0xE0});
  ASSERT_TRUE(ParseInboundMMS("", picture, picture));
  std::string listed;
  for (const platform::DirEntry& e : platform::ListDirectory(MmsIn())) {
    if (e.name.ends_with(".hdr") && e.name != header_name) listed = ReadFile(MmsIn() + e.name);
  }
  EXPECT_NE(listed.find(".jpg\r\n"), std::string::npos) << listed;
}

// A body of more entries than a message holds: the first are stored and
// listed, the others read no further.
TEST_F(ParseInboundMmsTest, EntriesBeyondWhatAMessageHoldsAreNotStored) {
  Pdu message;
  Append(message, {0x8C, 0x84, 0x84, 0xB3, 0x01});
  for (size_t i = 0; i < kMaxMessageParts + 20; ++i) Append(message, {0x01, 0x01, 0x83, 'x'});
  ASSERT_TRUE(ParseInboundMMS("", message, message));
  const std::string header_name = Only("*.hdr");
  const std::string header = ReadFile(MmsIn() + header_name);
  EXPECT_EQ(platform::ListDirectory(MmsIn() + header_name.substr(0, header_name.size() - 4)).size(),
            kMaxMessageParts);
  EXPECT_NE(header.find("/unk" + std::to_string(kMaxMessageParts) + ".txt\r\n"), std::string::npos);
  EXPECT_EQ(header.find("/unk" + std::to_string(kMaxMessageParts + 1) + ".txt"), std::string::npos);
}

// A program that watches MMS-IN for header files (inotify) and reads each at
// once finds the whole message: the header's lines and every part listed.
TEST_F(ParseInboundMmsTest, AWatcherOfMmsInFindsTheMessageWhole) {
  Pdu message;
  Append(message, {0x8C, 0x84});
  AppendField(message, 0x96, "many parts");
  std::vector<Part> parts(120);  // storing them takes a while
  for (size_t i = 0; i < parts.size(); ++i) {
    Append(parts[i].headers, {0x83, 0x8E});
    AppendText(parts[i].headers, "p" + std::to_string(i) + ".txt");
    parts[i].data = std::string(100, 'x');
  }
  AppendMultipart(message, parts);

  bool stored = false;
  const std::string seen = testing_support::ReadAsItAppears(
      MmsIn(), ".hdr", [&] { stored = ParseInboundMMS("", message, message); });
  ASSERT_TRUE(stored);
  EXPECT_TRUE(seen == ReadFile(MmsIn() + Only("*.hdr"))) << "the watcher read " << seen.size()
                                                       << " bytes";
  size_t listed = 0;
  for (size_t at = seen.find("X-TirzelMMS-Content-Location: "); at != std::string::npos;
       at = seen.find("X-TirzelMMS-Content-Location: ", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, parts.size());
}

}  // namespace
}  // namespace gw
