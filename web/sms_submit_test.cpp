#include "web/sms_submit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "core/gateway_state.h"
#include "core/quota.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

using testing_support::ReadFile;

const std::string kEuro = "\xE2\x82\xAC";
const std::string kZhe = "\xD0\x96";  // Cyrillic capital Zhe

Submission Text(const std::string& text, std::vector<std::string> recipients = {"+4479"}) {
  Submission s;
  s.text = text;
  s.recipients = std::move(recipients);
  s.who.peer = "10.0.0.9";
  return s;
}

Submission Binary(const std::string& data, const std::string& udh) {
  Submission s = Text(data);
  s.binary = true;
  s.udh = udh;
  s.dcs = 0xF5;
  return s;
}

SmsPlan Plan(Submission s, const SmsSettings& settings = {}) {
  return PlanSmsMessage(s, settings);
}

TEST(SmsPlanTest, SevenBitSplitting) {
  SmsPlan one = Plan(Text(std::string(160, 'a')));
  EXPECT_EQ(one.path, SmsPath::kSingle);
  EXPECT_EQ(one.parts(), 1u);
  EXPECT_EQ(one.data[0], std::string(160, 'a'));
  EXPECT_FALSE(one.file_binary);
  EXPECT_EQ(one.PartUdh(0x1F, 0), "");

  SmsPlan two = Plan(Text(std::string(161, 'a')));
  EXPECT_EQ(two.path, SmsPath::kLong7Bit);
  ASSERT_EQ(two.parts(), 2u);
  EXPECT_TRUE(two.file_binary);
  EXPECT_EQ(two.type_word, std::string("LongText"));
  EXPECT_EQ(two.PartUdh(0x1F, 0), "0500031F0201");
  EXPECT_EQ(two.PartUdh(0x1F, 1), "0500031F0202");
  // 153 septets after the 6-octet header: 1 fill bit + 153 * 7 bits = 134 octets.
  EXPECT_EQ(two.data[0].size(), 2u * 134);
  EXPECT_EQ(two.data[1].size(), 2u * 8);  // 1 + 8 * 7 = 57 bits

  // A euro sign counts two septets: 159 + 2 is one too many.
  EXPECT_EQ(Plan(Text(std::string(158, 'a') + kEuro)).parts(), 1u);
  EXPECT_EQ(Plan(Text(std::string(159, 'a') + kEuro)).parts(), 2u);

  SmsSettings alt;
  alt.alt_long_text = true;
  alt.long_text_dcs = 0xF0;
  SmsPlan a = Plan(Text(std::string(161, 'a')), alt);
  ASSERT_EQ(a.parts(), 2u);
  EXPECT_EQ(a.dcs, 0xF0);                 // dcs 0 takes LongTextDCS
  EXPECT_EQ(a.data[0].size(), 2u * 134);  // CR + 152
  EXPECT_EQ(a.data[1].size(), 2u * 9);    // CR + 9: 1 + 10 * 7 = 71 bits
  // Packed after one fill bit, the carriage return 0x0D comes first: 0x0D << 1.
  EXPECT_EQ(a.data[0].substr(0, 2), "1A");
  EXPECT_EQ(a.data[1].substr(0, 2), "1A");
}

TEST(SmsPlanTest, EscapePairNeverSplitAcrossParts) {
  // The euro's escape would be septet 153 of the first part.
  SmsPlan p = Plan(Text(std::string(152, 'a') + kEuro + std::string(10, 'b')));
  ASSERT_EQ(p.parts(), 2u);
  // The second part holds escape, euro and ten b: 1 + 12 * 7 = 85 bits.
  EXPECT_EQ(p.data[1].size(), 2u * 11);
  EXPECT_EQ(p.data[1].substr(0, 4), "3665");  // 0x1B after the fill bit, then 0x65
}

TEST(SmsPlanTest, Ucs2Splitting) {
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += kZhe;
  SmsPlan one = Plan(Text(seventy));
  EXPECT_EQ(one.path, SmsPath::kUcs2);
  ASSERT_EQ(one.parts(), 1u);
  EXPECT_EQ(one.dcs, 0x08);
  EXPECT_EQ(one.order, QueueKeyOrder::kParts);
  EXPECT_EQ(one.type_word, std::string("Text"));
  EXPECT_EQ(one.data[0].size(), 70u * 4);
  EXPECT_EQ(one.data[0].substr(0, 4), "0416");
  EXPECT_EQ(one.admit_data, seventy);
  EXPECT_FALSE(one.admit_binary);

  SmsPlan two = Plan(Text(seventy + kZhe));
  ASSERT_EQ(two.parts(), 2u);
  EXPECT_EQ(two.order, QueueKeyOrder::kUcs2Parts);
  EXPECT_EQ(two.data[0].size(), 63u * 4);
  EXPECT_EQ(two.data[1].size(), 8u * 4);
  EXPECT_EQ(two.PartUdh(7, 1), "050003070202");

  Submission other = Text(kZhe);
  other.dcs = 0x41;  // neither the general nor the 0xC0-0xFF groups: becomes 0x08
  EXPECT_EQ(Plan(other).dcs, 0x08);
  Submission flash = Text(kZhe);
  flash.dcs = 0xF0;
  EXPECT_EQ(Plan(flash).dcs, 0xF8);
  Submission general = Text(kZhe);
  general.dcs = 0x10;
  EXPECT_EQ(Plan(general).dcs, 0x18);
}

// UCS-2 text is cut between characters: the two units of a character above
// U+FFFF (an emoji) never end up in two parts or half in a cut-short message,
// and UCS-2 binary data (dcs 0x08) is cut into whole units.
TEST(SmsPlanTest, Ucs2IsCutBetweenCharacters) {
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, units D83D DE00
  std::string text;
  for (int i = 0; i < 62; ++i) text += kZhe;
  text += grin;  // the pair would be units 63 and 64
  for (int i = 0; i < 10; ++i) text += kZhe;
  SmsPlan long_text = Plan(Text(text));
  ASSERT_EQ(long_text.parts(), 2u);
  EXPECT_EQ(long_text.data[0].size(), 62u * 4);
  EXPECT_EQ(long_text.data[1].substr(0, 8), "D83DDE00");
  EXPECT_EQ(long_text.data[1].size(), 12u * 4);

  SmsSettings as_is;
  as_is.send_long_messages_as_is = true;
  text.clear();
  for (int i = 0; i < 69; ++i) text += kZhe;
  EXPECT_EQ(Plan(Text(text + grin), as_is).data[0].size(), 69u * 4);

  struct Case {
    const char* udh;  // the user's elements: 6 (even) or 3 (odd) octets kept
    size_t first_units;
  };
  for (const Case& c : {Case{"0605040B8423F0", 64}, Case{"03220100", 65}}) {
    SCOPED_TRACE(c.udh);
    std::string data;
    for (size_t i = 0; i < c.first_units - 1; ++i) data += "0416";
    data += "D83DDE00";
    for (int i = 0; i < 10; ++i) data += "0416";
    Submission s = Binary(data, c.udh);
    s.dcs = 0x08;
    SmsPlan p = Plan(s);
    ASSERT_EQ(p.parts(), 2u);
    EXPECT_EQ(p.data[0].size() % 4, 0u);
    EXPECT_EQ(p.data[0].substr(p.data[0].size() - 4), "0416");
    EXPECT_EQ(p.data[1].substr(0, 4), "D83D");
    EXPECT_EQ(p.data[0] + p.data[1], data);
  }
}

TEST(SmsPlanTest, SendLongMessagesAsIs) {
  SmsSettings as_is;
  as_is.send_long_messages_as_is = true;
  SmsPlan seven = Plan(Text(std::string(300, 'a')), as_is);
  EXPECT_EQ(seven.path, SmsPath::kSingle);
  EXPECT_EQ(seven.data[0], std::string(300, 'a'));
  EXPECT_EQ(Plan(Text(std::string(2000, 'a')), as_is).data[0].size(), 1023u);
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += kZhe;
  SmsPlan ucs2 = Plan(Text(hundred), as_is);
  ASSERT_EQ(ucs2.parts(), 1u);
  EXPECT_EQ(ucs2.data[0].size(), 70u * 4);
}

TEST(SmsPlanTest, LongBinaryReplacesTheUsersConcatenation) {
  // The user's header: a concatenation element and a port element (05 04 ...).
  const std::string udh =
      "0C"
      "0003AA0201"
      "05040B8423F0";
  const std::string data(400, 'C');
  SmsPlan p = Plan(Binary(data, udh));
  EXPECT_EQ(p.path, SmsPath::kLongBinary);
  EXPECT_EQ(p.type_word, std::string("Binary"));
  EXPECT_EQ(p.udh, "05040B8423F0");  // L = 6 octets kept
  // 268 - 12 = 256 data characters a part.
  ASSERT_EQ(p.parts(), 2u);
  EXPECT_EQ(p.data[0], std::string(256, 'C'));
  EXPECT_EQ(p.data[1], std::string(144, 'C'));
  EXPECT_EQ(p.PartUdh(0x42, 0), "0B000342020105040B8423F0");
  EXPECT_EQ(p.admit_udh, udh);
  // 6 + 6 octets of header and 128 of data: a whole message.
  EXPECT_EQ((p.PartUdh(0x42, 0).size() + p.data[0].size()) / 2, 140u);

  // A concatenation element at the end of the header cuts it there.
  EXPECT_EQ(Plan(Binary(data, "0A05040B8423F0080400")).udh, "05040B8423F0");
}

TEST(SmsPlanTest, BinaryHeaderWithoutRoomIsRefused) {
  // 134 octets of the user's own elements leave nothing for data.
  std::string element = "7080" + std::string(2 * 0x80, '0');  // 130 octets
  std::string udh = "86" + element + "01020304";              // + 4 = 134 octets
  SmsPlan p = Plan(Binary(std::string(200, 'A'), udh));
  EXPECT_EQ(p.path, SmsPath::kLongBinary);
  EXPECT_FALSE(p.error.empty());
  EXPECT_EQ(p.parts(), 0u);
  // 133 octets leave one octet a part.
  udh = "85" + element + "010203";
  SmsPlan q = Plan(Binary(std::string(20, 'A'), udh));
  EXPECT_TRUE(q.error.empty());
  EXPECT_EQ(q.parts(), 10u);
  // A header that is all concatenation element, and no data: one part.
  SmsPlan r = Plan(Binary("",
                          "96"
                          "0093" +
                              std::string(2 * 148, '1')));
  EXPECT_TRUE(r.error.empty());
  EXPECT_EQ(r.parts(), 1u);
}

// A user header of 127 octets of other elements: 14 data characters a part.
const std::string kBigHeader = "7F707D" + std::string(2 * 0x7D, '1');

TEST(SmsPlanTest, AtMost255BinaryParts) {
  SmsPlan p = Plan(Binary(std::string(255 * 14, 'A'), kBigHeader));
  EXPECT_TRUE(p.error.empty()) << p.error;
  ASSERT_EQ(p.parts(), 255u);
  EXPECT_EQ(p.PartUdh(0x42, 254).substr(0, 12), "84000342FFFF");
  // One more part would be number 0 of 0 again: refused.
  SmsPlan q = Plan(Binary(std::string(255 * 14 + 1, 'A'), kBigHeader));
  EXPECT_EQ(q.error, "Message too long (the data needs 256 parts, at most 255 are possible).");
  EXPECT_EQ(q.parts(), 0u);
}

class SmsSubmitTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Gateway().settings.max_qdir_entries = 10000;
    Gateway().settings.default_msg_limit_per_day = kUnlimited;
    Gateway().settings.default_msg_limit_per_month = kUnlimited;
    Gateway().message_id_started.store(false);
  }

  SubmitOutcome Submit(Submission& s, const SmsSettings& settings = {},
                       const std::string& query = "Phone=1") {
    WebRequest request("GET /?" + query + " HTTP/1.0\r\n\r\n");
    return SubmitSmsMessage(request, s, settings);
  }

  std::vector<std::string> QueueFiles(const std::string& sub = "Q") {
    std::vector<std::string> names;
    for (const auto& e : platform::ListDirectory(Path(sub), "*.req")) names.push_back(e.name);
    return names;
  }
};

TEST_F(SmsSubmitTest, SingleMessageFilesAnswersAndLogs) {
  Submission s = Text("a\r\nb", {"+4479", "123"});
  s.sender = "Shop";
  SubmitOutcome out = Submit(s, {}, "Phone=1&Campaign=x");
  ASSERT_EQ(out.answers.size(), 2u);
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(out.answers[0], "MessageID=" + files[0] + ", Recipient=+4479");
  EXPECT_EQ(out.answers[1], "MessageID=" + files[1] + ", Recipient=123");
  EXPECT_EQ(ReadFile(Path("Q/" + files[0])),
            "[SMS]\r\nSubmittedBy=10.0.0.9\r\nSender=Shop\r\nData=a\\r\\nb\r\npid=00\r\ndcs=00\r\n"
            "Binary=0\r\nPhoneNumber=+4479\r\n");
  const std::string web_log = ReadFile(Path("SMSWEB-" + [] {
    platform::LocalTime t = platform::LocalNow();
    return StringPrintf("%04d%02d%02d", t.year, t.month, t.day);
  }() + ".LOG"));
  EXPECT_NE(web_log.find(",10.0.0.9,," + files[0] + ",Text\r\n"), std::string::npos) << web_log;
}

TEST_F(SmsSubmitTest, PartsOfEveryRecipientAndTheCharge) {
  EnableCreditLimit("acme");
  CheckCredit("acme", nullptr, -100, false);  // 100 credits
  std::string text(400, 'x');                 // three parts
  Submission s = Text(text, {"+4479", "+4480"});
  s.who.account = "acme";
  SubmitOutcome out = Submit(s);
  EXPECT_FALSE(out.refused);
  ASSERT_EQ(out.answers.size(), 6u);
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 6u);
  // SAR-<recipient>-<reference>-<count>-<number>.req, one reference per message.
  const std::regex name("(SAR-\\+44(79|80)-[0-9a-f]{1,2})-3-[123]\\.req");
  std::set<std::string> messages;
  for (const std::string& f : files) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(f, m, name)) << f;
    messages.insert(m[1]);
  }
  EXPECT_EQ(messages.size(), 2u);  // one reference for the parts of each recipient
  const std::string first = ReadFile(Path("Q/" + files[0]));
  EXPECT_EQ(first.rfind("[SMS]\r\nSubmitUser=acme\r\nSubmittedBy=10.0.0.9\r\nPhoneNumber=+44", 0),
            0u);
  EXPECT_NE(first.find("\r\nUDH=050003"), std::string::npos);
  EXPECT_NE(first.find("\r\nBinary=1\r\n"), std::string::npos);
  EXPECT_EQ(CheckCredit("acme", nullptr, 0, true), 94);
}

TEST_F(SmsSubmitTest, RefusalsWriteNothing) {
  EnableCreditLimit("poor");  // zero credits
  Submission s = Text("hello", {"1", "2"});
  s.who.account = "poor";
  SubmitOutcome out = Submit(s);
  EXPECT_TRUE(out.refused);
  EXPECT_EQ(out.reason, "Account poor:  credit limit exceeded.");
  EXPECT_TRUE(out.answers.empty());
  EXPECT_TRUE(QueueFiles().empty());

  Gateway().settings.default_msg_limit_per_day = 1;
  Gateway().settings.default_msg_limit_per_month = 100;
  Submission q = Text("hello", {"1", "2"});
  q.who.account = "busy";
  out = Submit(q);
  EXPECT_TRUE(out.refused);
  EXPECT_NE(out.reason.find("message quota exceeded"), std::string::npos) << out.reason;
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_EQ(QuotaExceededPage(false, "Account busy:  x").rfind("HTTP/1.0 403 Forbidden\r\n", 0),
            0u);
}

TEST_F(SmsSubmitTest, AnonymousNeedsNoAdmissionAndHasNoSubmitUser) {
  Gateway().settings.default_msg_limit_per_day = 0;
  Submission s = Text("hi");
  SubmitOutcome out = Submit(s);
  ASSERT_EQ(out.answers.size(), 1u);
  EXPECT_EQ(ReadFile(Path("Q/" + QueueFiles()[0])).find("SubmitUser"), std::string::npos);
}

TEST_F(SmsSubmitTest, SeparateUserQueues) {
  SmsSettings settings;
  settings.separate_user_queues = true;
  Submission s = Text("hi");
  s.who.account = "acme:x/y";
  Submit(s, settings);
  EXPECT_EQ(platform::ListDirectory(Path("Q/acme-x-y"), "*.req").size(), 1u);
}

// 300 parts: refused before admission, so nothing is written or charged.
TEST_F(SmsSubmitTest, TooManyPartsAnswersWithoutFilesOrCharge) {
  EnableCreditLimit("acme");
  CheckCredit("acme", nullptr, -1000, false);  // 1000 credits
  Submission s = Binary(std::string(300 * 14, 'A'), kBigHeader);
  s.who.account = "acme";
  SubmitOutcome out = Submit(s);
  EXPECT_EQ(out.invalid, "Message too long (the data needs 300 parts, at most 255 are possible).");
  EXPECT_FALSE(out.refused);
  EXPECT_TRUE(out.answers.empty());
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_EQ(CheckCredit("acme", nullptr, 0, true), 1000);
}

TEST_F(SmsSubmitTest, InvalidBinaryHeaderAnswersWithoutFiles) {
  Submission s = Binary(std::string(300, 'A'), "86" + std::string(2 * 0x86, '7'));
  SubmitOutcome out = Submit(s);
  EXPECT_FALSE(out.invalid.empty());
  EXPECT_TRUE(QueueFiles().empty());
}

}  // namespace
}  // namespace gw
