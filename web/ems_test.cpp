#include "web/ems.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "core/gateway_state.h"
#include "core/gsm7.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

using testing_support::ReadFile;

const std::string kZhe = "\xD0\x96";  // Cyrillic capital Zhe

std::string Packed(const std::string& text, size_t start) {
  std::vector<uint8_t> septets(text.size() * 2 + 2);
  septets.resize(Utf8ToGsm(text, septets));
  return PackSeptetsToHex(septets, start);
}

TEST(EmsParseTest, TagsBecomeElements) {
  struct Case {
    std::string text;
    std::string header;
    std::string characters;
  } cases[] = {
      {"Hello", "", "Hello"},
      // start 1, length 1, bold
      {"a<b>b</b>c", "0A03010110", "abc"},
      // red for x; the closing tag makes y black
      {"<color=red>x</color>y",
       "0A040001000A"
       "0A04010100"
       "00",
       "xy"},
      {"<COLOUR='Blue'>z", "0A040001000E", "z"},
      {"<sound=tada>hi", "0B020003", "hi"},
      {"h<animation=\"love\">", "0D020109", "h"},
      {"<sound 5>x", "0B020005", "x"},
      // unknown names and tags leave nothing behind
      {"<sound=bogus><color=pink>x<blink>y</blink>", "", "xy"},
      {"ab<unclosed", "", "ab"},
      // a format that covers nothing leaves no element...
      {"<b></b>x", "", "x"},
      // ...but a sound placed behind it stays
      {"<b><sound=ding></b>x", "0B020002", "x"},
      // nested: italic for x, italic and underline for y, nothing for the end
      {"<i>x<u>y</u></i>",
       "0A03000120"
       "0A03010160",
       "xy"},
      // big replaces small
      {"<small><big>x", "0A03000104", "x"},
  };
  for (const Case& c : cases) {
    EmsMessage m = ParseEmsText(c.text);
    EXPECT_FALSE(m.ucs2) << c.text;
    ASSERT_EQ(m.segments.size(), 1u) << c.text;
    EXPECT_EQ(m.segments[0].header, c.header) << c.text;
    EXPECT_EQ(m.segments[0].text, c.characters) << c.text;
  }
}

// Octets of header and data that one segment gives the phone.
size_t UserDataOctets(const QueuedMessage& m, size_t index) {
  return (m.PartUdh(0x42, index).size() + m.parts[index].data.size()) / 2;
}

TEST(EmsParseTest, LongTextsAreCutIntoSegmentsThatFit) {
  // 7-bit: 147 septets fit beside the concatenation element.
  EmsMessage plain = ParseEmsText(std::string(300, 'a'));
  ASSERT_EQ(plain.segments.size(), 3u);
  EXPECT_EQ(plain.segments[0].text.size(), 147u);
  EXPECT_EQ(plain.segments[2].text.size(), 6u);

  // An active format is carried into every segment from its start.
  EmsMessage bold = ParseEmsText("<b>" + std::string(300, 'a'));
  size_t total = 0;
  for (const EmsSegment& s : bold.segments) {
    EXPECT_EQ(s.header, StringPrintf("0A0300%02X10", static_cast<unsigned>(s.text.size())));
    total += s.text.size();
  }
  EXPECT_EQ(total, 300u);

  // Characters with escape septets take two septets of room each.
  EmsMessage braces = ParseEmsText(std::string(200, '{'));
  EXPECT_EQ(braces.segments.size(), 3u);
  QueuedMessage planned = PlanEmsMessage(braces, "", 0, 0);
  for (size_t i = 0; i < planned.parts.size(); ++i) EXPECT_LE(UserDataOctets(planned, i), 140u);

  // UCS-2: 64 units a segment; dcs 08 whatever the request said.
  std::string cyrillic;
  for (int i = 0; i < 130; ++i) cyrillic += kZhe;
  EmsMessage wide = ParseEmsText(cyrillic);
  EXPECT_TRUE(wide.ucs2);
  ASSERT_EQ(wide.segments.size(), 3u);
  EXPECT_EQ(wide.segments[0].text.size(), 64u * 4);
  EXPECT_EQ(wide.segments[0].text.substr(0, 4), "0416");
  EXPECT_EQ(wide.segments[2].text.size(), 2u * 4);
  QueuedMessage w = PlanEmsMessage(wide, cyrillic, 0, 0xF1);
  EXPECT_EQ(w.dcs, 0x08);
  for (size_t i = 0; i < w.parts.size(); ++i) EXPECT_LE(UserDataOctets(w, i), 140u);

  // Beyond twenty segments the text is dropped.
  EmsMessage huge = ParseEmsText(std::string(21 * 147, 'a'));
  EXPECT_EQ(huge.segments.size(), kEmsSegmentsMax);
  EXPECT_EQ(huge.segments.back().text.size(), 147u);
}

TEST(EmsPlanTest, HeadersAndPackedData) {
  QueuedMessage one = PlanEmsMessage(ParseEmsText("Hello"), "Hello", 0x00, 0xF1);
  ASSERT_EQ(one.parts.size(), 1u);
  EXPECT_EQ(one.PartUdh(9, 0), "00");
  EXPECT_EQ(one.parts[0].data, Packed("Hello", 1));
  EXPECT_EQ(one.dcs, 0xF1);  // 7-bit keeps the request's dcs
  EXPECT_FALSE(one.admit_binary);
  EXPECT_EQ(one.admit_data, "Hello");

  QueuedMessage sound = PlanEmsMessage(ParseEmsText("<sound=tada>Hi"), "", 0, 0);
  EXPECT_EQ(sound.PartUdh(9, 0), "040B020003");
  EXPECT_EQ(sound.parts[0].data, Packed("Hi", 5));

  // Several segments: the concatenation element first, the data packed
  // behind the whole header.
  QueuedMessage two = PlanEmsMessage(ParseEmsText("<b>" + std::string(200, 'x')), "", 0, 0);
  ASSERT_EQ(two.parts.size(), 2u);
  const std::string udh = two.PartUdh(0x1F, 1);
  EXPECT_EQ(udh.substr(0, 12),
            "0A0003"
            "1F0202");
  EXPECT_EQ(udh.substr(12, 6), "0A0300");
  const size_t second = 200 - ParseEmsText("<b>" + std::string(200, 'x')).segments[0].text.size();
  EXPECT_EQ(two.parts[1].data, Packed(std::string(second, 'x'), 11));
}

class EmsSubmitTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Gateway().settings.max_qdir_entries = 10000;
  }

  std::vector<std::string> QueueFiles() {
    std::vector<std::string> names;
    for (const auto& e : platform::ListDirectory(Path("Q"), "*.req")) names.push_back(e.name);
    return names;
  }
};

TEST_F(EmsSubmitTest, SegmentsForEveryRecipient) {
  Submission s;
  s.recipients = {"+4479", "+4480"};
  s.who.peer = "10.0.0.9";
  s.sender = "Shop";
  s.pid = 0x00;
  s.dcs = 0x00;
  WebRequest request("GET /?Phone=%2B4479,%2B4480&EMSText=%3Cb%3E" + std::string(200, 'x') +
                     " HTTP/1.0\r\n\r\n");
  SubmitOutcome out = SubmitEmsMessage(request, s, SmsSettings{});
  EXPECT_TRUE(out.invalid.empty());
  EXPECT_FALSE(out.refused);
  ASSERT_EQ(out.answers.size(), 4u);
  EXPECT_EQ(out.answers[0].rfind("MessageID=SAR-+4479-", 0), 0u) << out.answers[0];
  const std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 4u);
  const std::string first = ReadFile(Path("Q/" + files[0]));
  // The key order of message parts; UDH with the concatenation element and
  // the bold element; binary data.
  std::istringstream in(first);
  std::vector<std::string> keys;
  std::string line;
  while (std::getline(in, line)) keys.push_back(line.substr(0, line.find_first_of("=\r")));
  EXPECT_EQ(keys, (std::vector<std::string>{"[SMS]", "SubmittedBy", "PhoneNumber", "Sender", "Data",
                                            "UDH", "pid", "dcs", "Binary"}));
  EXPECT_NE(first.find("\r\nUDH=0A0003"), std::string::npos) << first;
  EXPECT_NE(first.find("02010A0300"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nBinary=1\r\n"), std::string::npos);
  EXPECT_NE(first.find("\r\ndcs=00\r\n"), std::string::npos);
  const auto logs = platform::ListDirectory(dir_.path(), "SMSWEB-*.LOG");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(ReadFile(Path(logs[0].name)).find(",EMSText\r\n"), std::string::npos);
}

}  // namespace
}  // namespace gw
