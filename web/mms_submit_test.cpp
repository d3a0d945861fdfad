#include "web/mms_submit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "tests/support/gateway_process.h"
#include "web/mms_test_support.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::FieldValue;
using testing_support::FieldValues;
using testing_support::FilesBelow;
using testing_support::ReadFile;
using testing_support::ReadMmsFields;
using testing_support::Text;
using testing_support::WriteFile;

TEST(DrmSettingsTest, DatesAndIntervals) {
  struct Case {
    std::string in, out;
  } dates[] = {
      {"2024/1/2 3:4:5", "2024-01-02T03:04:05"},
      {"2024-12-31", "2024-12-31T00:00:00"},
      {"20241231", ""},   // all one year; month and day missing
      {" 2024-1-1", ""},  // the year must begin the text
      {"2024-0-1", ""},
      {"", ""},
  };
  for (const Case& c : dates) EXPECT_EQ(NormaliseDrmDate(c.in), c.out) << c.in;
  Case intervals[] = {{"30", "P30D"}, {"p2d", "P2D"}, {"P10D", "P10D"}, {"10h", "P10H"}};
  for (const Case& c : intervals) EXPECT_EQ(NormaliseDrmInterval(c.in), c.out) << c.in;

  const WebRequest plain("GET /?MMSForwardLock=Yes&DRMPermissionPlay=Yes HTTP/1.0\r\n\r\n");
  DrmRequestOptions d = ReadDrmSettings(plain);
  EXPECT_TRUE(d.mms_forward_lock);
  EXPECT_FALSE(d.permission_play);  // read only with DRMRestrict
  const WebRequest restricted(
      "GET /?DRMRestrict=1&DRMPermissionPlay=Yes&DRMConstraintCount=3&DRMConstraintStart=2024/1/2"
      "&DRMConstraintInterval=30 HTTP/1.0\r\n\r\n");
  d = ReadDrmSettings(restricted);
  EXPECT_TRUE(d.drm_restrict);
  EXPECT_TRUE(d.permission_play);
  EXPECT_FALSE(d.permission_print);
  EXPECT_EQ(d.constraint_count, 3u);
  EXPECT_EQ(d.constraint_start, "2024-01-02T00:00:00");
  EXPECT_EQ(d.constraint_interval, "P30D");
}

TEST(ComposeHeaderTest, LinesInOrder) {
  MmsComposeHeaders h;
  h.relay_routing = true;
  h.transaction_number = 0xAB;
  h.recipients = {"+1", "+2"};
  h.mm_over_wap = true;
  h.push_template = "tpl";
  h.subject = "Hi";
  h.from = "J\xC3\xB6rg";
  h.delivery_report = true;
  h.read_report = false;
  h.priority = "high";
  h.message_class = "Info";
  EXPECT_EQ(ComposeHeaderLines(h),
            "X-MMS-Message-type: m-send-req\r\n"
            "X-MMS-Transaction-ID: 000000AB\r\n"
            "X-MMS-MMS-Version: 1.0\r\n"
            "To: +1/TYPE=WAPP:tpl\r\n"
            "To: +2/TYPE=WAPP:tpl\r\n"
            "Subject: Hi\r\n"
            "From: =?utf-8?Q?J=C3=B6rg?=\r\n"
            "X-MMS-Delivery-Report: Yes\r\n"
            "X-MMS-Read-Reply: No\r\n"
            "X-MMS-Priority: High\r\n"
            "X-MMS-Message-Class: Informational\r\n");

  MmsComposeHeaders direct;
  direct.recipients = {"+1"};
  direct.priority = "urgent";
  direct.message_class = "Ad";
  EXPECT_EQ(ComposeHeaderLines(direct),
            "X-MMS-Message-type: m-retrieve-conf\r\n"
            "X-MMS-Transaction-ID: 00000000\r\n"
            "X-MMS-MMS-Version: 1.0\r\n"
            "X-MMS-Message-Class: Advertisement\r\n");
}

TEST(ComposeHeaderTest, RequestValuesCannotAddLines) {
  MmsComposeHeaders h;
  h.relay_routing = true;
  h.recipients = {"+1"};
  h.mm_over_wap = true;
  h.push_template = "t\r\nTo: +999/TYPE=PLMN";
  h.subject = "Hi\r\nTo: +998/TYPE=PLMN";
  h.from = std::string("a\0b", 3);
  const std::string text = ComposeHeaderLines(h);
  EXPECT_EQ(text.find("\r\nTo: +99"), std::string::npos) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_NE(text.find("Subject: =?utf-8?Q?Hi=0D=0ATo: +998/TYPE=3DPLMN?=\r\n"), std::string::npos);
  EXPECT_NE(text.find("To: +1/TYPE=WAPP:tTo: +999/TYPE=PLMN\r\n"), std::string::npos);
  // '_' and '?' would read as a blank and the word's end.
  h.subject = "a_b \xC3\xA4?";
  EXPECT_NE(ComposeHeaderLines(h).find("Subject: =?utf-8?Q?a=5Fb =C3=A4=3F?=\r\n"),
            std::string::npos);
}

TEST(AutoSmilTest, Slides) {
  const SmilSettings settings;
  const std::string head =
      "<smil>\r\n<head>\r\n<layout>\r\n"
      "<region id=\"Image\" height=\"100%\" width=\"100%\" fit=\"meet\"/>\r\n"
      "<region id=\"Text\" height=\"100%\" width=\"100%\" fit=\"scroll\"/>\r\n"
      "</layout>\r\n</head>\r\n<body>\r\n";
  const std::string tail = "</body>\r\n</smil>\r\n";
  EXPECT_EQ(
      BuildAutoSmil({{"A.txt", "text/plain"}}, settings),
      head + "<par dur=\"3s\">\r\n<text src=\"A.txt\" region=\"Text\"/>\r\n</par>\r\n" + tail);
  // Text alone, then the image and the audio together.
  EXPECT_EQ(
      BuildAutoSmil({{"A.txt", "text/plain"}, {"b.jpg", "image/jpeg"}, {"c.amr", "audio/amr"}},
                    settings),
      head + "<par dur=\"3s\">\r\n<text src=\"A.txt\" region=\"Text\"/>\r\n</par>\r\n" +
          "<par dur=\"5s\">\r\n<img src=\"b.jpg\" region=\"Image\"/>\r\n" +
          "<audio src=\"c.amr\"/>\r\n</par>\r\n" + tail);
  // Two audio parts, a video, another kind and an existing SMIL part.
  EXPECT_EQ(BuildAutoSmil({{"a.amr", "audio/amr"},
                           {"b.amr", "audio/amr"},
                           {"v.3gp", "video/3gpp"},
                           {"p.smil", "application/smil"},
                           {"x\"y.bin", "application/octet-stream"}},
                          settings),
            head + "<par dur=\"5s\">\r\n<audio src=\"a.amr\"/>\r\n</par>\r\n" +
                "<par dur=\"5s\">\r\n<audio src=\"b.amr\"/>\r\n" +
                "<video src=\"v.3gp\" region=\"Image\"/>\r\n</par>\r\n" +
                "<par dur=\"5s\">\r\n<ref src=\"x&quot;y.bin\" region=\"Image\"/>\r\n</par>\r\n" +
                tail);

  SmilSettings old;
  old.old_format = true;
  EXPECT_EQ(BuildAutoSmil({{"A.txt", "text/plain"}}, old),
            "<smil>\r\n<body>\r\n<par dur=\"3s\">\r\n<text src=\"A.txt\"/>\r\n</par>\r\n" + tail);
}

TEST(AutoSmilTest, ContentLineTypes) {
  EXPECT_EQ(ContentLineType("A.txt;text/plain;charset=utf-8"), "text/plain");
  EXPECT_EQ(ContentLineType("w/b.jpg.dm"), "image/jpeg");
  EXPECT_EQ(ContentLineType("show.smil"), "application/smil");
}

class MmsSubmitTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    relay_.emplace(peer_dir_);
    ASSERT_NE(relay_->port(), 0);
    SetRelay("");
    settings_.relay_active = [] { return true; };
    settings_.compose_timeout_ms = 30000;
    ASSERT_TRUE(::testing_support::InstallProgram("skiffel", dir_.path()));
    std::filesystem::create_directories(Path("TEMP"));
  }
  void TearDown() override {
    Gateway().relay_ini_path.clear();
    SpoolTest::TearDown();
  }
  // The relay's settings: its web port is the stand-in, whose files are the
  // relay's data directory; extra lines follow.
  void SetRelay(const std::string& extra) {
    SetIni("", "[PLENKO]\r\nIPAddress=127.0.0.1\r\nHostName=127.0.0.1\r\nWebPort=" +
                   std::to_string(relay_->port()) + "\r\nDataDir=" + relay_->dir() + "/files/\r\n" +
                   extra);
    Gateway().relay_ini_path = Path("PLENKO" + std::to_string(ini_generation_) + ".INI");
  }
  MmsOutcome Submit(const std::string& query, std::vector<std::string> recipients = {"+4479"}) {
    Submission s;
    s.recipients = std::move(recipients);
    s.who.peer = "127.0.0.1";  // on this machine: its URLs may name this host
    return SubmitMms(WebRequest("GET /?" + query + " HTTP/1.0\r\nHost: gw\r\n\r\n"), s, settings_,
                     {});
  }
  // Stored messages of the relay's data directory.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (const std::string& f : FilesBelow(relay_->dir() + "/files")) {
      if (f.size() > 5 && f.substr(f.size() - 5) == "a.MMS") out.push_back(f);
    }
    return out;
  }
  bool TempIsClean() { return std::filesystem::is_empty(Path("TEMP")); }

  platform::TempDir peer_dir_;
  std::optional<testing_support::RelayPeer> relay_;
  MmsSubmitSettings settings_;
};

TEST_F(MmsSubmitTest, RelayNotActive) {
  settings_.relay_active = [] { return false; };
  WriteFile(Path("TEMP/up.jpg"), "jpeg");  // an upload of the refused request
  const MmsOutcome o = Submit("MMSText=hello&MMSFile=up.jpg&MMSFile=http://127.0.0.1:1/x.jpg");
  EXPECT_EQ(o.page.substr(0, 29), "HTTP/1.0 500 Internal Error\r\n");
  EXPECT_NE(o.page.find("<BODY><H1>Error: PLENKO Service Not Active</H1></BODY></HTML>\r\n"),
            std::string::npos);
  EXPECT_TRUE(TempIsClean());
  EXPECT_TRUE(Stored().empty());
}

// An MMS of more contents than a message holds is refused before anything
// is composed, its uploads removed; one of as many as fit beside the SMIL
// made for them is composed.
TEST_F(MmsSubmitTest, MoreContentsThanAMessageHoldsAreRefused) {
  WriteFile(Path("TEMP/up.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + "upload");
  std::string contents = "MMSImageFile=" + relay_->url("/img/first.jpg");
  for (size_t i = 1; i <= kMaxMessageParts; ++i) contents += "&MMSFile=up.jpg";
  MmsOutcome o = Submit(contents);
  EXPECT_EQ(o.page.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << o.page.substr(0, 100);
  EXPECT_NE(o.page.find("Too many contents (at most " + std::to_string(kMaxMessageParts) +
                        " in one MMS)."),
            std::string::npos)
      << o.page;
  EXPECT_TRUE(TempIsClean());
  EXPECT_TRUE(Stored().empty());

  WriteFile(Path("TEMP/up.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + "upload");
  contents.clear();
  for (size_t i = 1; i < kMaxMessageParts; ++i) contents += "MMSFile=up.jpg&";
  o = Submit(contents);
  ASSERT_TRUE(o.page.empty()) << o.page.substr(0, 300);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(testing_support::ReadMmsParts(ReadFile(relay_->dir() + "/files/" + stored[0])).size(),
            kMaxMessageParts);
  EXPECT_TRUE(TempIsClean());
}

TEST_F(MmsSubmitTest, TextComposedAndAnnouncedWithoutRelayRouting) {
  // A compose parameter the program does not know does not stop it.
  settings_.compose_parameters = "-q";
  const MmsOutcome o = Submit("MMSText=Hello%20there&MMSSUBJECT=a_b%3F%20%C3%A4");
  ASSERT_TRUE(o.page.empty()) << o.page;
  ASSERT_EQ(o.answers.size(), 1u);  // the notification's queue file
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  const std::string mms = ReadFile(relay_->dir() + "/files/" + stored[0]);
  const auto stored_fields = ReadMmsFields(mms);
  EXPECT_EQ(FieldValue(stored_fields, 0x8C), "\x84");
  EXPECT_TRUE(FieldValues(stored_fields, 0x97).empty());
  EXPECT_EQ(FieldValue(stored_fields, 0x96),
            "\x09\xEA"
            "a_b? \xC3\xA4" +
                std::string(1, '\0'));
  // The presentation first, then the text, in a slide of the text duration.
  const auto parts = testing_support::ReadMmsParts(mms);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].type, "application/smil; charset=utf-8");
  EXPECT_NE(parts[0].data.find("<par dur=\"3s\">\r\n<text src=\"" + parts[1].name + "\""),
            std::string::npos)
      << parts[0].data;
  EXPECT_EQ(parts[1].type, "text/plain");
  EXPECT_EQ(parts[1].data, "Hello there");
  EXPECT_TRUE(TempIsClean());

  // The notification points at the stored message through the relay's host.
  const auto queued = FilesBelow(Path("Q"));
  ASSERT_EQ(queued.size(), 1u);
  const std::string q = ReadFile(Path("Q/" + queued[0]));
  const size_t data = q.find("\r\nData=") + 7;
  const std::vector<uint8_t> pdu = PushHexToBytes(q.substr(data, q.find("\r\n", data) - data));
  ASSERT_GT(pdu.size(), 37u);
  const auto fields = ReadMmsFields(std::string(pdu.begin() + 37, pdu.end()));
  EXPECT_EQ(Text(FieldValue(fields, 0x83).value_or("")),
            "http://127.0.0.1:" + std::to_string(relay_->port()) + "/" + stored[0]);
  // The notification copies the transaction id of the message it fetched.
  EXPECT_EQ(FieldValue(fields, 0x98), FieldValue(stored_fields, 0x98));
  EXPECT_TRUE(FieldValue(fields, 0x98).has_value());
}

TEST_F(MmsSubmitTest, UploadsAndUrlsWrappedAndHandedToTheRelay) {
  relay_->SetMessageId("id7@relay");
  relay_->Serve("img/b.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg");
  WriteFile(Path("TEMP/pic.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + "upload");
  const MmsOutcome o = Submit(
      "MMSWAPPush=No&MMWAPTemplate=tpl&MMSForwardLock=Yes&MMSFile=pic.jpg"
      "&MMSImageFile=" +
          relay_->url("/img/b.jpg?size=1"),
      {"+1", "+2"});
  ASSERT_TRUE(o.page.empty()) << o.page;
  EXPECT_EQ(o.answers, std::vector<std::string>{"MMSMessageID=id7, Recipient=+1,+2"});
  ASSERT_TRUE(relay_->HasPost(1));
  const std::string body = relay_->PostBody(1);
  const auto fields = ReadMmsFields(body);
  EXPECT_EQ(FieldValue(fields, 0x8C), "\x80");
  const auto to = FieldValues(fields, 0x97);
  ASSERT_EQ(to.size(), 2u);
  EXPECT_EQ(Text(to[0]), "+1/TYPE=WAPP:tpl");
  EXPECT_EQ(Text(to[1]), "+2/TYPE=WAPP:tpl");
  // Both pictures travel wrapped for forward lock.
  const auto parts = testing_support::ReadMmsParts(body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].name, "pic.jpg.dm");
  EXPECT_EQ(parts[1].type, "application/vnd.oma.drm.message");
  EXPECT_NE(parts[1].data.find("upload"), std::string::npos);
  EXPECT_EQ(parts[2].name, "b.jpg.dm");
  EXPECT_EQ(parts[2].type, "application/vnd.oma.drm.message");
  EXPECT_NE(parts[2].data.find("jpeg"), std::string::npos);
  // Hand-over deletes the stored message; the temporary files are gone.
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(TempIsClean()) << ::testing::PrintToString(FilesBelow(Path("TEMP")));
}

TEST_F(MmsSubmitTest, FinishedMessageStoredWithoutComposing) {
  SetRelay("[Outbound MMS Routing]\r\n*=route1\r\n");
  std::filesystem::remove(Path("skiffel"));
  const std::string upload = std::string(
                                 "\x8C\x84\x98"
                                 "U1",
                                 5) +
                             '\0' + "\x8D\x90" +
                             "\x97"
                             "+9/TYPE=PLMN" +
                             '\0' + "\x84\xA3" + "body";
  WriteFile(Path("TEMP/msg.MMS"), upload);
  WriteFile(Path("TEMP/extra.jpg"), "jpeg");
  const MmsOutcome o =
      Submit("MMSFile=msg.MMS&MMSText=ignored&MMSImageFile=extra.jpg", {"+1", "+2"});
  ASSERT_TRUE(o.page.empty()) << o.page;
  ASSERT_TRUE(relay_->HasPost(1));
  const auto fields = ReadMmsFields(relay_->PostBody(1));
  EXPECT_EQ(FieldValue(fields, 0x8C), "\x80");
  EXPECT_EQ(Text(FieldValue(fields, 0x98).value_or("")), "U1");
  const auto to = FieldValues(fields, 0x97);
  ASSERT_EQ(to.size(), 2u);
  EXPECT_EQ(Text(to[0]), "+1/TYPE=PLMN");
  EXPECT_EQ(Text(to[1]), "+2/TYPE=PLMN");
  EXPECT_TRUE(FieldValue(fields, 0x85).has_value());  // Date added
  EXPECT_TRUE(TempIsClean());
}

TEST_F(MmsSubmitTest, RelayRoutingSettings) {
  struct Case {
    std::string extra;
    bool routing;
  } cases[] = {
      {"", false},
      {"[Outbound MMS Routing]\r\n", false},
      {"[Outbound MMS Routing]\r\n*=r\r\n", true},
      {"DefaultOutboundRoute=r\r\n", true},
      {"WAPPushToExternalUsers=No\r\n", false},
      {"WAPPushToExternalUsers=Yes\r\n", true},
      {"ExpireDynamicLinks=0\r\n", false},
      {"ExpireDynamicLinks=30\r\n", true},
      {"[IPNotify]\r\n+1=10.0.0.1\r\n", true},
      {"MMSRoutingURL=http://r/\r\n", true},
  };
  for (const Case& c : cases) {
    SetRelay(c.extra);
    EXPECT_EQ(RelayRoutingConfigured(), c.routing) << c.extra;
  }
}

TEST_F(MmsSubmitTest, ContentNamesStayInsideTemp) {
  SetRelay("DefaultOutboundRoute=r\r\n");
  WriteFile(Path("secret.mms"), std::string("\x8C\x84\x84\xA3", 4));
  WriteFile(Path("keep.jpg"), "jpeg");
  const MmsOutcome o =
      Submit("MMSText=x&MMSFile=../secret.mms&MMSFile=../keep.jpg&MMSFile=" + Path("keep.jpg") +
             "&MMSFile=a%3Bimage/gif&MMSFile=..");
  ASSERT_TRUE(o.page.empty()) << o.page;
  EXPECT_TRUE(Exists(Path("secret.mms")));
  EXPECT_TRUE(Exists(Path("keep.jpg")));
  ASSERT_TRUE(relay_->HasPost(1));
  const std::string body = relay_->PostBody(1);
  // Only the text part and the presentation were composed.
  const auto parts = testing_support::ReadMmsParts(body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].type, "application/smil; charset=utf-8");
  EXPECT_EQ(parts[1].type, "text/plain");
  EXPECT_EQ(parts[1].data, "x");
  EXPECT_EQ(body.find("jpeg"), std::string::npos) << body;
}

TEST_F(MmsSubmitTest, ContentTheComposerRefusesIsAnInternalErrorWithItsReasonLogged) {
  // A content parameter naming an upload that is not there.
  DefaultDebugLog().SetEnabled(true);
  const MmsOutcome o = Submit("MMSText=x&MMSFile=gone.jpg");
  CloseDebugLog();
  DefaultDebugLog().SetEnabled(false);
  EXPECT_EQ(o.page.substr(0, 29), "HTTP/1.0 500 Internal Error\r\n");
  EXPECT_NE(o.page.find("<BODY><H1>Error:  Internal Error</H1></BODY></HTML>"), std::string::npos);
  const std::string log = ReadFile(Path("SMSDEBUG.LOG"));
  EXPECT_NE(log.find("part \"gone.jpg\": file not found"), std::string::npos) << log;
  EXPECT_TRUE(TempIsClean());
  EXPECT_TRUE(Stored().empty());
}

TEST_F(MmsSubmitTest, NoComposeProgramIsAnInternalError) {
  std::filesystem::remove(Path("skiffel"));
  WriteFile(Path("TEMP/pic.jpg"), "jpeg");
  const MmsOutcome o = Submit("MMSText=x&MMSFile=pic.jpg");
  EXPECT_EQ(o.page.substr(0, 29), "HTTP/1.0 500 Internal Error\r\n");
  EXPECT_NE(o.page.find("<BODY><H1>Error:  Internal Error</H1></BODY></HTML>"), std::string::npos);
  EXPECT_TRUE(TempIsClean());
  EXPECT_TRUE(Stored().empty());
}

}  // namespace
}  // namespace gw
