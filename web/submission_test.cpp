#include "web/submission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/spool_test_support.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

using testing_support::WriteFile;

class SubmissionTest : public testing_support::SpoolTest {
 protected:
  std::string Read(const std::string& query, Submission& s,
                   const Submitter& who = {"", "", "10.0.0.9"}) {
    return ReadSubmission(WebRequest("GET /?" + query + " HTTP/1.0\r\n\r\n"), who, s);
  }
  std::vector<std::string> Recipients(const std::string& text, const std::string& account = "") {
    std::vector<std::string> list;
    LoadDistributionList(account, text, list);
    return list;
  }
};

TEST_F(SubmissionTest, RecipientsAreSplitAndCleaned) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Recipients("+44-7700 900,(0)1234;; 10.1.2.3\t+1 "),
            (V{"+447700", "900", "01234", "10.1.2.3", "+1"}));
  EXPECT_EQ(Recipients("abc, ,"), V{});
  // Entries longer than 100 characters keep their first 100.
  EXPECT_EQ(Recipients(std::string(120, '7')), V{std::string(100, '7')});
}

TEST_F(SubmissionTest, DistributionListsPerAccount) {
  std::filesystem::create_directories(Path("DLists/Acme"));
  WriteFile(Path("DLists/Acme/team.TXT"),
            "\xEF\xBB\xBF+111 Alice\r\n222 Bob\r\n\r\n10.0.0.5 phone\r\n");
  WriteFile(Path("DLists/TEAM.txt"), "+999\r\n");
  using V = std::vector<std::string>;
  EXPECT_EQ(Recipients("team,+5", "acme"), (V{"+111", "222", "10.0.0.5", "+5"}));
  EXPECT_EQ(Recipients("team", ""), V{"+999"});
  // Another account has no list of that name: the entry is a number.
  EXPECT_EQ(Recipients("team4", "other"), V{"4"});
  // A path is never a list name.
  EXPECT_EQ(Recipients("../DLists/team", "acme"), V{});
}

TEST_F(SubmissionTest, CommonValues) {
  Submission s;
  ASSERT_EQ(Read("Phone=1,2&Text=Hi&Sender=Shop&Validity=2H&ServiceType=CMT&BillingInfo=b"
                 "&ReplyRequested=Yes&Receipt=1&ReceiptIntransit=on&LocalUser=bob&pid=3f&dcs=F0"
                 "&SMPPOption_a=1&SMPPOption_b=2&ContinueURL=example.com/back",
                 s),
            "");
  EXPECT_EQ(s.recipients, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(s.text, "Hi");
  EXPECT_FALSE(s.binary);
  EXPECT_EQ(s.sender, "Shop");
  EXPECT_EQ(s.validity, "2H");
  EXPECT_EQ(s.service_type, "CMT");
  EXPECT_EQ(s.billing_info, "b");
  EXPECT_TRUE(s.reply_requested);
  EXPECT_TRUE(s.receipt_requested);
  EXPECT_TRUE(s.receipt_intransit);
  EXPECT_FALSE(s.receipt_delivered);
  EXPECT_EQ(s.local_user, "bob");
  EXPECT_EQ(s.pid, 0x3F);
  EXPECT_EQ(s.dcs, 0xF0);
  EXPECT_EQ(s.smpp_options, "SMPPOption_a=1; SMPPOption_b=2");
  EXPECT_EQ(s.continue_url, "http://example.com/back");
  EXPECT_EQ(s.who.peer, "10.0.0.9");

  ASSERT_EQ(Read("PhoneNumber=5&Text=x", s), "");
  EXPECT_EQ(s.continue_url, "javascript:history.back()");
  EXPECT_EQ(s.recipients, std::vector<std::string>{"5"});
  EXPECT_FALSE(s.receipt_requested);
  SetIni("[GORVAN]\r\nReceiptRequested=Yes\r\n");
  ASSERT_EQ(Read("Phone=5&Text=x", s), "");
  EXPECT_TRUE(s.receipt_requested);
}

TEST_F(SubmissionTest, ForcedSenders) {
  Submission s;
  Submitter who{"acme", "+111,+222", "10.0.0.9"};
  ASSERT_EQ(Read("Phone=1&Text=x&Sender=%2B222", s, who), "");
  EXPECT_EQ(s.sender, "+222");
  ASSERT_EQ(Read("Phone=1&Text=x&Sender=Other", s, who), "");
  EXPECT_EQ(s.sender, "+111");
}

TEST_F(SubmissionTest, BinaryDataAndHeaderEncoding) {
  Submission s;
  // Empty Text: Data is used and binary set, even when Data is empty.
  ASSERT_EQ(Read("Phone=1&Text=&Data=", s), "");
  EXPECT_TRUE(s.binary);
  EXPECT_EQ(s.text, "");
  ASSERT_EQ(Read("Phone=1&Data=0A0b", s), "");
  EXPECT_EQ(s.text, "0A0b");
  // A plain text with a UDH goes as packed septets behind the header.
  ASSERT_EQ(Read("Phone=1&Text=Hello&UDH=050003AB0201&dcs=F0", s), "");
  EXPECT_TRUE(s.binary);
  EXPECT_EQ(s.text, "906536FB0D");  // as node-pdu packs it
  EXPECT_EQ(s.dcs, 0xF0);
  // ... or as UCS-2 when the text needs it.
  ASSERT_EQ(Read("Phone=1&Text=%D0%96a&UDH=0401020304&dcs=F0", s), "");
  EXPECT_EQ(s.text, "04160061");
  EXPECT_EQ(s.dcs, 0xF8);
  ASSERT_EQ(Read("Phone=1&Text=%D0%96&UDH=0401020304&dcs=41", s), "");
  EXPECT_EQ(s.dcs, 0x08);
}

TEST_F(SubmissionTest, CharsetConvertsText) {
  Submission s;
  ASSERT_EQ(Read("Phone=1&Text=caf%E9&charset=iso-8859-1", s), "");
  EXPECT_EQ(s.text, "caf\xC3\xA9");
  ASSERT_EQ(Read("Phone=1&Text=caf%C3%A9&charset=UTF-8", s), "");
  EXPECT_EQ(s.text, "caf\xC3\xA9");
}

TEST_F(SubmissionTest, ErrorsInCheckOrder) {
  SetIni(
      "[GORVAN]\r\nModem1=SMPP - smsc:2775\r\nModem2=COM1:\r\n[Modem - "
      "COM1:]\r\nRouteName=Cheap\r\n");
  struct Case {
    const char* query;
    const char* error;
  };
  const Case cases[] = {
      {"Phone=&Text=x", "Invalid format for telephone number."},
      {"Phone=abc&Text=x", "Invalid format for telephone number."},
      {"Phone=1&Text=x&SMSCRoute=Nowhere", "Unknown smscRoute=Nowhere"},
      {"Phone=1&Text=x&SMSCRoute=smpp+-+SMSC:2775", ""},
      {"Phone=1&Text=x&SMSCRoute=cheap", ""},
      {"Phone=1&Text=x&UDH=05000zAB0201",
       "Invalid format for UDH (hexadecimal digit characters only)."},
      {"Phone=1&Data=xyz",
       "Invalid format for Text/Data parameter when binary flag is set (hexadecimal digit "
       "characters only)."},
      {"Phone=&Data=xyz&SMSCRoute=Nowhere", "Invalid format for telephone number."},
      {"Phone=1&Text=x&ReceiptMessageId=unknown-id",
       "ReceiptMessageId not found in our local database"},
  };
  for (const Case& c : cases) {
    Submission s;
    EXPECT_EQ(Read(c.query, s), c.error) << c.query;
  }
}

// A text beyond the bound is refused, never taken cut: as given, or once
// its character set made it longer.
TEST_F(SubmissionTest, TextBeyondTheBoundIsRefused) {
  const std::string too_long = "Message too long (Text/Data may hold at most 8191 bytes).";
  std::string latin1;
  for (int i = 0; i < 5000; ++i) latin1 += "%E9";
  struct Case {
    std::string query;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Phone=1&Text=" + std::string(kSubmissionTextMax, 'a'), ""},
      {"Phone=1&Text=" + std::string(kSubmissionTextMax + 1, 'a'), too_long},
      {"Phone=1&Text=" + std::string(20000, 'a'), too_long},
      {"Phone=1&Data=" + std::string(kSubmissionTextMax + 1, 'A'), too_long},
      {"Phone=1&Text=" + latin1 + "&charset=iso-8859-1", too_long},  // 10000 bytes in UTF-8
  };
  for (const Case& c : cases) {
    Submission s;
    EXPECT_EQ(Read(c.query, s), c.error) << c.query.size();
  }
}

TEST_F(SubmissionTest, ReceiptForAnEarlierMessage) {
  ASSERT_NE(SMSCMessageIdAdd("HTTP", "smsc-77", "5F3A1B2C", "acme", "+999", "+4479"), 0);
  const std::regex shape(
      "id:5F3A1B2C sub:001 dlvrd:(\\d{3}) submit date:\\d{10} done date:\\d{10} stat:(\\w+) "
      "err:(\\w{3})");
  Submission s;
  ASSERT_EQ(Read("Phone=1&Text=x&Data=00&pid=7f&dcs=4&ReceiptMessageId=smsc-77", s), "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(s.text, m, shape)) << s.text;
  EXPECT_EQ(m[1], "001");
  EXPECT_EQ(m[2], "DELIVRD");
  EXPECT_EQ(m[3], "000");
  EXPECT_TRUE(s.receipt_delivered);
  EXPECT_FALSE(s.binary);
  EXPECT_EQ(s.pid, 0);
  EXPECT_EQ(s.dcs, 0);
  EXPECT_EQ(s.receipt_message_id, "5F3A1B2C");
  EXPECT_EQ(s.recipients, std::vector<std::string>{"+4479"});
  EXPECT_EQ(s.sender, "+999");
  EXPECT_EQ(s.local_user, "acme");

  ASSERT_EQ(Read("Phone=1&Text=x&ReceiptFailed=1&ReceiptMessageId=smsc-77", s), "");
  ASSERT_TRUE(std::regex_match(s.text, m, shape)) << s.text;
  EXPECT_EQ(m[1], "000");
  EXPECT_EQ(m[2], "REJECTD");
  EXPECT_EQ(m[3], "3E7");
  ASSERT_EQ(Read("Phone=1&Text=x&ReceiptIntransit=1&ReceiptMessageId=smsc-77", s), "");
  ASSERT_TRUE(std::regex_match(s.text, m, shape)) << s.text;
  EXPECT_EQ(m[2], "ENROUTE");
  EXPECT_EQ(m[3], "000");
}

TEST(SubmissionTypeTest, FirstMatchWins) {
  struct Case {
    const char* query;
    SubmissionType type;
  };
  const Case cases[] = {
      {"Phone=1&Text=x", SubmissionType::kTextOrBinary},
      {"Phone=1&RingToneDataText=x&EMSText=y", SubmissionType::kRingTone},
      {"Phone=1&RingToneDataText=&EMSText=y", SubmissionType::kEms},
      {"Phone=1&PictureMessageDataURL=u", SubmissionType::kPicture},
      {"Phone=1&VoiceMail=1", SubmissionType::kVoiceMail},
      {"Phone=1&WAPURL=u", SubmissionType::kWapPush},
      {"Phone=1&MMSText=", SubmissionType::kMms},  // found counts, empty or not
      {"Phone=1&MMSURL=u", SubmissionType::kMmsNotification},
      {"Phone=1&WAPBookmark=u", SubmissionType::kWapBookmark},
      {"Phone=1&OTA=", SubmissionType::kOtaSettings},
      {"Phone=1&OTA_NAME=", SubmissionType::kOtaBrowser},
      {"Phone=1&OTASYNCML_NAME=", SubmissionType::kSyncMl},
      {"Phone=1&OTAIMPS_HOSTADDR=", SubmissionType::kImps},
      {"Phone=1&OTAOMA_NAPDEF_NAME=", SubmissionType::kOmaProvisioning},
  };
  for (const Case& c : cases) {
    WebRequest r(std::string("GET /?") + c.query + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ChooseSubmissionType(r), c.type) << c.query;
  }
}

TEST(SubmissionPagesTest, InvalidParameterPageEscapesTheError) {
  const std::string page = InvalidParameterPage(false, "Unknown smscRoute=<script>");
  EXPECT_EQ(page.rfind("HTTP/1.0 400 Bad Request\r\nContent-type: text/html\r\n"
                       "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n"
                       "<HTML><HEAD><TITLE>\r\nInvalid Parameter\r\n</TITLE></HEAD><BODY><H1>\r\n"
                       "Error:  Invalid Parameter\r\n</H1>\r\n"
                       "Unknown smscRoute=&lt;script&gt;\r\n</BODY></HTML>\r\n",
                       0),
            0u);
  EXPECT_EQ(InvalidParameterPage(true, "x").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(NotAvailablePage(false, "EMS messages").rfind("HTTP/1.0 501 Not Implemented\r\n", 0),
            0u);
}

}  // namespace
}  // namespace gw
