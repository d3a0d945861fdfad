#include "relay/external/mail_to_sms.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/gsm7.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/external/mail_in.h"
#include "relay/external/mail_parts.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

class MailToSmsTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    ResetRelayTextCacheForTesting();
    SetIni("", "[PLENKO]\r\nDomainName=relay.test\r\n");
  }
  void TearDown() override {
    Relay().settings = RelaySettings{};
    SpoolTest::TearDown();
  }
  MailPart TextPart(const std::string& name, const std::string& text,
                    const std::string& charset = "") {
    WriteFile(Path(name), text);
    return MailPart{Path(name), name, "text/plain", charset};
  }
  std::vector<std::string> QueueFiles() {
    std::vector<std::string> out;
    for (const auto& e : platform::ListDirectory(Path("Q/"), "*.req")) {
      out.push_back(e.name + "\n" + ReadFile(Path("Q/" + e.name)));
    }
    return out;
  }
};

TEST_F(MailToSmsTest, TextOfTheMail) {
  const std::vector<MailPart> parts = {
      TextPart("a.txt", "Hello\r\n   world\r\n"),
      TextPart("b.txt",
               "Gr\xFC\xDF"
               "e",
               "iso-8859-1"),
      MailPart{Path("c.jpg"), "c.jpg", "image/jpeg", ""},
  };
  struct Case {
    std::string header;
    bool text_only;
    std::string text;
  } cases[] = {
      {"From: Joe Bloggs <joe@x.example>\r\nSubject: Hi\r\n", false,
       "Joe Bloggs /Hi /Hello world Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"From: joe@x.example\r\n", false,
       "joe /Hello world Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"From: joe@x.example\r\nSubject: =?utf-8?Q?=C3=9Cber?=\r\n", false,
       "joe /\xC3\x9C"
       "ber /Hello world Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"From: Joe Bloggs <joe@x.example>\r\nSubject: Hi\r\n", true,
       "Hello world Gr\xC3\xBC\xC3\x9F"
       "e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildMailSmsText(c.header, parts, c.text_only), c.text) << c.header;
  }
  // The text is bounded whatever the parts hold.
  const std::vector<MailPart> big = {TextPart("big.txt", std::string(10000, 'x'))};
  EXPECT_EQ(BuildMailSmsText("From: a@b\r\n", big, false).size(), kMailSmsTextMax);
}

TEST_F(MailToSmsTest, CuttingIntoMessages) {
  const std::string gsm400(400, 'a');
  const std::string ucs100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xD0\x96";  // a Cyrillic letter
    return s;
  }();
  struct Case {
    std::string text;
    unsigned per_mail;
    bool as_is;
    bool ucs2;
    std::vector<size_t> sizes;  // septets or units per message
  } cases[] = {
      {"short", 1, false, false, {5}},       {gsm400, 1, false, false, {160}},
      {gsm400, 0, false, false, {160}},      {gsm400, 3, false, false, {153, 153, 94}},
      {gsm400, 2, false, false, {153, 153}}, {gsm400, 3, true, false, {400}},
      {ucs100, 1, false, true, {70}},        {ucs100, 2, false, true, {63, 37}},
  };
  for (const Case& c : cases) {
    const MailSmsMessages m = CutMailSmsText(c.text, c.per_mail, c.as_is);
    EXPECT_EQ(m.ucs2, c.ucs2);
    std::vector<size_t> sizes;
    for (const std::string& t : m.texts)
      sizes.push_back(m.ucs2 ? t.size() / 2 : CountGsmSeptets(t));
    EXPECT_EQ(sizes, c.sizes) << c.text.size() << " " << c.per_mail;
    EXPECT_EQ(m.segmented, c.sizes.size() > 1);
  }
  // An escaped character is never split between two segments.
  const std::string euro = std::string(152, 'a') + "\xE2\x82\xAC" + std::string(10, 'b');
  const MailSmsMessages m = CutMailSmsText(euro, 2, false);
  ASSERT_EQ(m.texts.size(), 2u);
  EXPECT_EQ(m.texts[0], std::string(152, 'a'));
  EXPECT_EQ(m.texts[1], "\xE2\x82\xAC" + std::string(10, 'b'));
  EXPECT_EQ(SegmentHeader(0x3F, 3, 2), "0500033F0302");
}

TEST_F(MailToSmsTest, QueueFilesPerRecipient) {
  InboundMail mail;
  mail.sms = {"+4477001", "+4477002"};
  mail.sender = "joe@x.example";
  mail.source = "10.0.0.1";
  const std::vector<MailPart> parts = {TextPart("a.txt", "Body text")};
  EXPECT_EQ(SendMailAsSms(mail, "From: Joe <joe@x.example>\r\nSubject: Hi\r\n", parts), 2u);
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string body = files[i].substr(files[i].find('\n') + 1);
    EXPECT_EQ(body, "[SMS]\r\nSubmittedBy=SMTP sender joe@x.example to " + mail.sms[i] +
                        "\r\nSubmitUser=internalsys-plenko\r\nPhoneNumber=" + mail.sms[i] +
                        "\r\nData=Joe /Hi /Body text\r\npid=0\r\ndcs=0\r\nBinary=0\r\n")
        << body;
  }

  // Long text in segments; a sender override (with a line break that must
  // not start a key of its own) goes first.
  std::filesystem::remove_all(Path("Q"));
  SetIni("", "[PLENKO]\r\nSMSPerEMail=3\r\n");
  Relay().settings.email_sms_text_only = true;
  mail.sms = {"+4477003"};
  mail.sender_override = "+4400\r\nPhoneNumber=666";
  const std::vector<MailPart> long_parts = {TextPart("l.txt", std::string(400, 'z'))};
  EXPECT_EQ(SendMailAsSms(mail, "From: joe@x.example\r\n", long_parts), 3u);
  files = QueueFiles();
  ASSERT_EQ(files.size(), 3u);
  std::string reference;
  for (size_t i = 0; i < 3; ++i) {
    const std::string& f = files[i];
    EXPECT_TRUE(f.starts_with("SAR-")) << f;
    EXPECT_NE(f.find("[SMS]\r\nSender=+4400PhoneNumber=666\r\n"), std::string::npos) << f;
    EXPECT_EQ(f.find("\r\nPhoneNumber=666"), std::string::npos);
    const size_t udh = f.find("\r\nUDH=050003");
    ASSERT_NE(udh, std::string::npos) << f;
    if (i == 0) reference = f.substr(udh + 12, 2);
    EXPECT_EQ(f.substr(udh + 12, 6), reference + "030" + std::to_string(i + 1));
    EXPECT_LT(udh, f.find("\r\nData="));
    EXPECT_NE(f.find("dcs=0\r\nBinary=1\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace gw
