#include "relay/delivery/sms_recipients.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http_server.h"
#include "core/http_test_support.h"
#include "core/spool.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/delivery_test_support.h"

namespace gw {
namespace {

using testing_support::Cat;
using testing_support::Entry;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::Text;
using testing_support::WriteFile;
using Bytes = testing_support::Bytes;

// A message with a text, an image, a sound and two DRM messages.
Bytes Message() {
  return Cat(
      {{0x8C, 0x80, 0x8D, 0x90, 0x96},
       Text("Hi <you>"),
       {0x86, 0x80, 0x84, 0xA3, 0x05},
       Entry(Cat({{0x03, 0x83, 0x81, 0xEA, 0x8E}, Text("t.txt")}), "hello & bye"),
       Entry(Cat({{0x9E, 0x8E}, Text("pic.jpg")}), "\xFF\xD8\xFF\xD9"),
       Entry(Cat({Text("audio/amr"), {0x8E}, Text("s.amr")}), "#!AMR\n"),
       Entry(Cat({Text("application/vnd.oma.drm.message"), {0x8E}, Text("song.mid")}), "--b\r\n"),
       Entry(Cat({Text("application/vnd.oma.drm.message"), {0x8E}, Text("photo.dm")}),
             "--b\r\nContent-type: image/jpeg\r\nContent-location: ../x.jpg\r\n\r\n"
             "\xFF\xD8\xFF\xD9\r\n--b--\r\n")});
}

class SmsRecipientsTest : public testing_support::RelayTextTest {
 protected:
  MmsDelivery Delivery(const Bytes& pdu) {
    MmsDelivery d;
    d.recipients = &recipients_;
    d.sender = "+4955/TYPE=PLMN";
    d.message_number = 0x10;
    d.store_path = "20261212/10/00000010";
    d.message_id = "20261212/10/00000010@relay.example";
    d.host_name = "relay.example";
    d.pdu = pdu;
    return d;
  }
  // The one directory of the store that holds files of base.
  std::string FindStoreDir(const std::string& base) {
    const std::string store = GetMmsSmsDataDirectory();
    for (const auto& a : platform::ListDirectory(store)) {
      if (!a.is_directory) continue;
      for (const auto& b : platform::ListDirectory(store + a.name + "/")) {
        const std::string dir = store + a.name + "/" + b.name + "/";
        if (b.is_directory && Exists(dir + base + ".HDR")) return dir;
      }
    }
    return {};
  }
  std::vector<std::string> recipients_;
};

TEST_F(SmsRecipientsTest, SmsRecipientGetsPagesUnderACodeAndATextSms) {
  testing::HttpPeer gateway(dir_);
  ASSERT_NE(gateway.port(), 0) << gateway.output();
  SetIni("[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(gateway.port()) + "\r\n",
         "[PLENKO]\r\nHostName=relay.example\r\n");
  platform::EnsureDirectory(Path("VASPOUT/smsroute"));
  WriteFile(Path("VASPOUT/smsroute/VASP.INI"),
            "[MMSSMS]\r\nServerURL=http://view.example\r\nUseMMSSender=Yes\r\n");
  recipients_ = {"TO: +4912345678/TYPE=SMS::smsroute", "D-TO: +4999999999/TYPE=SMS::smsroute",
                 "TO: +4911111/TYPE=PLMN"};
  const Bytes pdu = Message();
  MmsDelivery d = Delivery(pdu);
  DeliverToSmsRecipients(d);

  const std::string dir = FindStoreDir("345678");
  ASSERT_FALSE(dir.empty());
  const std::string store = GetMmsSmsDataDirectory();
  const std::string short_name = dir.substr(store.size()) + "345678";
  const unsigned code = static_cast<unsigned>(std::stoul(short_name.substr(0, 2)) * 100 +
                                              std::stoul(short_name.substr(3, 2)));
  const std::string query =
      StringPrintf("?PhoneNumber=%%2B4912345678&amp;Code=%04u&amp;Ref=", code);

  const std::string wml = ReadFile(dir + "345678.WML");
  for (const std::string& piece : std::vector<std::string>{
           "<card title=\"Hi &lt;you&gt;\">",
           "<b>From:</b> +4955<br/>",
           "hello &amp; bye\r\n<br/>",
           "<a href=\"pic.jpg" + query + "pic.jpg\">Download image pic.jpg</a>",
           "Download audio:  <a href=\"s.amr" + query + "s.amr\">s.amr</a>",
           // A DRM message is kept as such and linked under its content's name.
           "Download file:  <a href=\"song.mid" + query + "song.mid\">song.mid</a>",
           "Download image:  <a href=\"photo" + query + "photo\">photo</a>",
           "</p>\r\n</card>\r\n</wml>\r\n",
       }) {
    EXPECT_NE(wml.find(piece), std::string::npos) << piece << "\n---\n" << wml;
  }
  EXPECT_TRUE(Exists(dir + "345678/song.mid.dm"));
  EXPECT_TRUE(Exists(dir + "345678/photo.dm"));
  for (const auto& e : platform::ListDirectory(dir + "345678/")) {
    EXPECT_FALSE(e.name.starts_with("temp-")) << e.name;  // the scratch copy is gone
  }
  const std::string htm = ReadFile(dir + "345678.HTM");
  EXPECT_NE(htm.find("hello &amp; bye"), std::string::npos) << htm;
  EXPECT_NE(htm.find("<title>Multimedia Message</title>"), std::string::npos) << htm;
  EXPECT_EQ(FindStoreDir("999999"), "");  // listed-only entries get nothing

  // The status entry and the text SMS through the gateway.
  const std::string status = store + short_name + ".INI";
  EXPECT_EQ(platform::GetProfileString(status, "Message", "Recipient", ""), "+4912345678");
  EXPECT_EQ(platform::GetProfileString(status, "Message", "Status", ""), "Pending");
  EXPECT_EQ(platform::GetProfileString(status, "Message", "DeliveryNotification", ""), "Yes");
  EXPECT_TRUE(testing::WaitUntil([&] { return !gateway.requests().empty(); }));
  const std::string request = gateway.requests();
  const std::string text = StringPrintf(
      "Multimedia%%20message%%20from%%20%%2B4955.%%20%%20To%%20view%%2C%%20go%%20to%%20"
      "http://view.example%%20and%%20enter%%20code%%20number%%20%04u.",
      code);
  EXPECT_NE(request.find("GET /?PhoneNumber=%2B4912345678&Text=" + text + "&Sender=%2B4955 "),
            std::string::npos)
      << request;
  EXPECT_NE(request.find("Authorization: Basic " + EncodeBase64String("internalsys:zulk")),
            std::string::npos)
      << request;
}

// A recipient whose SMS the gateway does not take (nothing listens on its
// port) has not been reached: no status entry records it, and the delivery
// counts it as not handed over.
TEST_F(SmsRecipientsTest, RecipientWhoseSmsTheGatewayDoesNotTakeIsNotRecorded) {
  uint16_t closed = 0;
  {
    testing::HttpPeer gone(dir_, "gone");
    closed = gone.port();
  }
  ASSERT_NE(closed, 0);
  SetIni("[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(closed) + "\r\n",
         "[PLENKO]\r\nHostName=relay.example\r\n");
  recipients_ = {"TO: +4912345678/TYPE=SMS::smsroute"};
  const Bytes pdu = Message();
  MmsDelivery d = Delivery(pdu);
  DeliverToSmsRecipients(d);
  EXPECT_EQ(d.sms_not_handed, 1);
  const std::string dir = FindStoreDir("345678");
  ASSERT_FALSE(dir.empty());
  EXPECT_FALSE(Exists(dir + "345678.INI"));
}

// An answer that did not come whole is told by what ended it and what came
// of it; the gateway's bytes never put a line break or a control byte into
// the line.
TEST(SendTextSmsFailure, IncompleteAnswerIsToldWithWhatCame) {
  struct Case {
    bool timed_out;
    std::string came;
    const char* told;
  };
  for (const Case& c : std::vector<Case>{
           {true, "", "Timed out waiting for the SMS Gateway's answer; nothing came"},
           {true, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nMess",
            "Timed out waiting for the SMS Gateway's answer; 42 bytes came: HTTP/1.1 200 OK"},
           {false, "HTTP/1.1 2\x01\xFF",
            "The SMS Gateway's answer broke off; 12 bytes came: HTTP/1.1 2??"},
       }) {
    IncompleteAnswer answer;
    answer.timed_out = c.timed_out;
    answer.received = c.came.size();
    answer.start = c.came;
    EXPECT_EQ(DescribeIncompleteGatewayAnswer(answer), c.told) << c.came;
  }
}

TEST_F(SmsRecipientsTest, TemplatesSplitIntoTheirPieces) {
  const PageTemplate builtin = SplitPageTemplate(BuiltInSmsWmlTemplate());
  ASSERT_TRUE(builtin.valid);
  EXPECT_TRUE(builtin.head.ends_with("<br/>\r\n<br/>\r\n")) << builtin.head;
  EXPECT_EQ(builtin.text, "@@TEXT@@\r\n<br/>\r\n");
  EXPECT_EQ(builtin.content, "@@CONTENTPREVIEW@@\r\n<br/>\r\n@@CONTENTLINK@@\r\n<br/>\r\n");
  EXPECT_EQ(builtin.tails, "</p>\r\n</card>\r\n</wml>\r\n");

  // Tails follow the template's order of the end markers.
  const PageTemplate reversed = SplitPageTemplate(
      "H@@BEGINCONTENT@@ C @@ENDCONTENT@@ tail-c @@BEGINTEXT@@T@@ENDTEXT@@tail-t");
  EXPECT_EQ(reversed.head, "H");
  EXPECT_EQ(reversed.content, "C ");
  EXPECT_EQ(reversed.text, "T");
  EXPECT_EQ(reversed.tails, "tail-c tail-t");
  EXPECT_TRUE(SplitPageTemplate("@@BEGINTEXT@@x@@ENDCONTENT@@").valid == false);

  // A template file without its content marker leaves that page empty.
  WriteFile(GetMmsSmsDataDirectory() + "msgtemplate.htm", "<html>@@BEGINTEXT@@@@TEXT@@</html>");
  recipients_ = {"TO: 1234/TYPE=SMS::none"};
  const Bytes pdu = Message();
  MmsDelivery d = Delivery(pdu);
  d.sender = "";
  DeliverToSmsRecipients(d);
  const std::string dir = FindStoreDir("1234");
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(Exists(dir + "1234.HTM"));
  EXPECT_EQ(ReadFile(dir + "1234.HTM"), "");
  // Without sender, display text and account the From line is gone.
  const std::string wml = ReadFile(dir + "1234.WML");
  EXPECT_EQ(wml.find("From:"), std::string::npos) << wml;
  EXPECT_NE(wml.find("hello &amp; bye"), std::string::npos) << wml;
}

TEST_F(SmsRecipientsTest, WapPushRecipientGetsAPageAndAServiceIndication) {
  SetIni("", "[PLENKO]\r\nHostName=relay.example\r\n[IPNotify]\r\n+491=127.0.0.1\r\n");
  platform::EnsureDirectory(GetRelayDataDirectory() + "20261212/10");
  recipients_ = {"TO: +491/TYPE=WAPP", "TO: +492/TYPE=PLMN"};
  const Bytes pdu = Message();
  MmsDelivery d = Delivery(pdu);
  d.sender_display = "Ann";
  DeliverToWapPushRecipients(d);

  const std::string base = GetRelayDataDirectory() + "20261212/10/00000010";
  const std::string page = ReadFile(base + ".WML");
  EXPECT_NE(page.find("<b>From:</b> Ann (+4955)<br/>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"/20261212/10/00000010/pic.jpg\">Download image pic.jpg</a>"),
            std::string::npos)
      << page;
  EXPECT_EQ(platform::GetProfileString(base + ".INI", "Recipient Status", "+491", ""), "Pending");

  const std::string url = "relay.example/20261212/10/00000010.WML?id=%2b491";
  std::string url_hex;
  for (unsigned char c : url) url_hex += StringPrintf("%02X", c);
  const std::vector<platform::DirEntry> queued =
      platform::ListDirectory(Path("IPNOTIFY/"), "*.IPN");
  ASSERT_EQ(queued.size(), 1u);
  const std::string entry = ReadFile(Path("IPNOTIFY/") + queued[0].name);
  EXPECT_NE(entry.find("AE"), std::string::npos);
  EXPECT_NE(entry.find("02056A0045C60C03" + url_hex + "000103"), std::string::npos) << entry;

  // URL only: the page, no push; the recipient is recorded, so that the
  // page's address (which names the recipient) opens it.
  const std::vector<std::string> extra = {"MMWAPURLOnly=Yes"};
  d.wap_url_only = true;
  d.extra = &extra;
  platform::DeleteFileShared(Path("IPNOTIFY/") + queued[0].name);
  const std::string status = GetRelayDataDirectory() + "20261212/10/00000010.INI";
  platform::DeleteFileShared(status);
  DeliverToWapPushRecipients(d);
  EXPECT_TRUE(platform::ListDirectory(Path("IPNOTIFY/"), "*.IPN").empty());
  EXPECT_NE(ReadFile(status).find("+491=Pending"), std::string::npos) << ReadFile(status);
}

TEST_F(SmsRecipientsTest, PagesShowTheSendersTextAsTextInUtf8) {
  SetIni("", "[PLENKO]\r\nHostName=relay.example\r\n");
  // Subject, text and display name of the sender's making: markup brackets,
  // quotes, a WML variable and UTF-8.
  const std::string subject = "[[[a href=\"http://evil.example\"]]]Win[[[/a]]] $x \xC3\xA9";
  const Bytes pdu = Cat({{0x8C, 0x80, 0x8D, 0x90, 0x96},
                         Text(subject),
                         {0x84, 0xA3, 0x01},
                         Entry(Cat({{0x03, 0x83, 0x81, 0xEA}}), "<i>caf\xC3\xA9</i> $y")});
  const std::string want_subject =
      "[[[a href=&quot;http://evil.example&quot;]]]Win[[[/a]]] $$x \xC3\xA9";
  recipients_ = {"TO: +4912345678/TYPE=SMS::none", "TO: +491/TYPE=WAPP"};
  MmsDelivery d = Delivery(pdu);
  d.sender_display = "<Ann> & \xC3\xA9";
  DeliverToSmsRecipients(d);
  const std::string dir = FindStoreDir("345678");
  ASSERT_FALSE(dir.empty());
  const std::string wml = ReadFile(dir + "345678.WML");
  for (const std::string& piece :
       {"<card title=\"" + want_subject + "\">", "<b>Subject:</b> " + want_subject,
        std::string("&lt;i&gt;caf\xC3\xA9&lt;/i&gt; $$y"),
        std::string("<b>From:</b> &lt;Ann&gt; &amp; \xC3\xA9 (+4955)")}) {
    EXPECT_NE(wml.find(piece), std::string::npos) << piece << "\n---\n" << wml;
  }
  EXPECT_EQ(wml.find("<a href=\"http://evil"), std::string::npos) << wml;
  EXPECT_EQ(wml.find("&#195;"), std::string::npos) << wml;

  // The page a WAP-push recipient gets without a template.
  platform::EnsureDirectory(GetRelayDataDirectory() + "20261212/10");
  d.wap_url_only = true;
  DeliverToWapPushRecipients(d);
  const std::string page = ReadFile(GetRelayDataDirectory() + "20261212/10/00000010.WML");
  EXPECT_NE(page.find("<card title=\"" + want_subject + "\">"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;Ann&gt; &amp; \xC3\xA9"), std::string::npos) << page;
  EXPECT_EQ(page.find("<a href=\"http://evil"), std::string::npos) << page;
}

TEST(SmsRecipientsUnitTest, ServiceIndicationsAndUrls) {
  EXPECT_EQ(BuildWapPageUrl("relay.example", 80, "20261212/10/00000010", "+49 1/TYPE=WAPP"),
            "http://relay.example/20261212/10/00000010.WML?id=%2b49%201");
  EXPECT_EQ(BuildWapPageUrl("relay.example", 8080, "p", "1"),
            "http://relay.example:8080/p.WML?id=1");
  struct Case {
    const char* url;
    const char* head;
  };
  for (const Case& c : std::vector<Case>{{"http://www.a",
                                          "02056A0045C60D03"
                                          "61"
                                          "00"},
                                         {"http://a",
                                          "02056A0045C60C03"
                                          "61"
                                          "00"},
                                         {"https://www.a",
                                          "02056A0045C60F03"
                                          "61"
                                          "00"},
                                         {"https://a",
                                          "02056A0045C60E03"
                                          "61"
                                          "00"}}) {
    EXPECT_EQ(BuildServiceIndication(c.url, "Hi"), std::string(c.head) +
                                                       "0103"
                                                       "4869"
                                                       "00"
                                                       "0101")
        << c.url;
  }
  EXPECT_EQ(MmsSmsBaseName("+4912345678/TYPE=SMS::r"), "345678");
  EXPECT_EQ(MmsSmsBaseName("12/4"), "12_4");
  EXPECT_EQ(MmsSmsShortName(4711, "345678"), "47/11/345678");
  EXPECT_EQ(BuildMmsSmsText("From @@PhoneNumber@@ at @@Server@@: @@Code@@", "+491", "srv", 7),
            "From +491 at srv: 0007");

  MmsDelivery d;
  d.account = "VASP:shop";
  EXPECT_EQ(ServiceIndicationText(d, "Sale"), "VASP:shop - Sale");
  d.account = "";
  EXPECT_EQ(ServiceIndicationText(d, "Sale"), "Sale");
}

}  // namespace
}  // namespace gw
