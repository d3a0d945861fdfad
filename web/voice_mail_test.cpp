#include "web/voice_mail.h"

#include <gtest/gtest.h>

#include "core/gsm7.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

using testing_support::ReadFile;

std::string Packed(const std::string& text, size_t start) {
  std::vector<uint8_t> septets(200);
  septets.resize(Utf8ToGsm(text, septets, 140));
  return PackSeptetsToHex(septets, start);
}

Submission WithText(const std::string& text, bool binary = false) {
  Submission s;
  s.text = text;
  s.binary = binary;
  s.recipients = {"+4479"};
  s.who.peer = "10.0.0.9";
  return s;
}

TEST(VoiceMailTest, IndicationsCountsAndTexts) {
  std::string cyrillic;
  for (int i = 0; i < 70; ++i) cyrillic += "\xD0\x96";
  struct Case {
    const char* value;
    const char* count;
    Submission s;
    uint8_t dcs;
    std::string udh;
    std::string data;
  } cases[] = {
      {"Yes", "", WithText(""), 0xC8, "0401020001", ""},
      {"FaxOn", "300", WithText(""), 0xC9, "04010201FF", ""},
      {"faxon", "  7", WithText(""), 0xC9, "0401020107", ""},
      {"No", "5", WithText(""), 0xC0, "0401020000", ""},
      {"VideoOff", "", WithText(""), 0xC3, "0401020700", ""},
      {"OtherOn", "0", WithText(""), 0xCB, "0401020301", ""},
      {"EMailOn", "2", WithText("You have mail"), 0xDA, "0401020202", Packed("You have mail", 5)},
      // At most 60 UCS-2 units go with the indication.
      {"Yes", "", WithText(cyrillic), 0xE8, "0401020001", "(checked below)"},
      // The data of a binary request is no text for the phone.
      {"Yes", "", WithText("0102", true), 0xC8, "0401020001", ""},
      // At most 140 septets.
      {"On", "", WithText(std::string(200, 'a')), 0xD8, "0401020001",
       Packed(std::string(140, 'a'), 5)},
  };
  for (const Case& c : cases) {
    QueuedMessage m = PlanVoiceMail(c.value, c.count, c.s);
    ASSERT_EQ(m.parts.size(), 1u);
    EXPECT_EQ(m.dcs, c.dcs) << c.value << " " << c.s.text;
    EXPECT_EQ(m.PartUdh(0, 0), c.udh) << c.value;
    EXPECT_EQ(m.pid, 0);
    if (c.dcs == 0xE8) {
      EXPECT_EQ(m.parts[0].data.size(), 60u * 4);
      EXPECT_EQ(m.parts[0].data.substr(0, 4), "0416");
    } else {
      EXPECT_EQ(m.parts[0].data, c.data) << c.value << " " << c.s.text;
    }
    EXPECT_TRUE(m.admit_binary);
    EXPECT_EQ(m.admit_udh, c.udh);
  }
}

class VoiceMailSubmitTest : public testing_support::SpoolTest {};

TEST_F(VoiceMailSubmitTest, OneFilePerRecipientInTheIndicationKeyOrder) {
  Submission s = WithText("");
  s.binary = true;
  s.recipients = {"+4479", "+4480"};
  s.validity = "1D";
  s.receipt_requested = true;
  s.udh = "050003010101";  // the request's own header is replaced
  WebRequest request("GET /?Phone=1&VoiceMail=FaxOn&VoiceMailMessageCount=3 HTTP/1.0\r\n\r\n");
  SubmitOutcome out = SubmitVoiceMail(request, s, SmsSettings{});
  ASSERT_EQ(out.answers.size(), 2u);
  const auto files = platform::ListDirectory(Path("Q"), "*.req");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(ReadFile(Path("Q/" + files[0].name)),
            "[SMS]\r\nSubmittedBy=10.0.0.9\r\nPhoneNumber=+4479\r\nValidity=1D\r\n"
            "ReceiptRequested=Yes\r\nData=\r\nUDH=0401020103\r\npid=00\r\ndcs=C9\r\nBinary=1\r\n");
}

}  // namespace
}  // namespace gw
