#include "web/pap.h"

#include <gtest/gtest.h>

#include "core/quota.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

using testing_support::ReadFile;

const std::string kControl =
    "<?xml version=\"1.0\"?>\r\n"
    "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\r\n"
    "<pap><push-message push-id=\"id-1\" deliver-before-timestamp=\"2030-01-01T00:00:00Z\">"
    "<address address-value=\"WAPPUSH=+44770/TYPE=PLMN@ppg.example.com\"/>"
    "</push-message></pap>\r\n";

const std::string kSi =
    "<?xml version=\"1.0\"?><si><indication href=\"http://www.example.com/\">Hi</indication></si>";

std::string Post(const std::string& content_type, const std::string& body) {
  return "POST /pap HTTP/1.0\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Body(const std::string& control, const std::string& part_headers,
                 const std::string& content, const std::string& boundary = "abc") {
  return "--" + boundary + "\r\nContent-Type: application/xml\r\n\r\n" + control + "\r\n--" +
         boundary + "\r\n" + part_headers + "\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

// The request lives until the next call: content.body points into it.
std::string Parse(const std::string& text, PapSubmission& out) {
  static WebRequest request;
  request = WebRequest(text);
  return ParsePapRequest(request, out);
}

TEST(PapParseTest, FirstFailingStepNamesTheError) {
  const std::string good = Body(kControl, "Content-Type: text/vnd.wap.si\r\n", kSi);
  const std::string multipart = "multipart/related; boundary=abc";
  struct Case {
    std::string request;
    const char* error;
  };
  const Case cases[] = {
      {"GET /pap HTTP/1.0\r\nContent-Type: " + multipart + "\r\n\r\n",
       "Unsupported or invalid Push Access Protocol (PAP) request - missing content type"},
      {"POST /pap HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
       "Unsupported or invalid Push Access Protocol (PAP) request - missing content type"},
      {Post("application/xml", good),
       "Unsupported or invalid Push Access Protocol (PAP) request - request is not multipart"},
      {Post("multipart/related", good), "Multipart MIME boundary invalid or missing"},
      {Post("multipart/related; boundary=\"\"", good),
       "Multipart MIME boundary invalid or missing"},
      {Post(multipart, "no boundary at all"), "Invalid MIME boundary"},
      {Post(multipart, "--abc\r\n" + kControl), "Closing MIME boundary not found"},
      {Post(multipart, "--abc\r\n" + kControl + "--abc"), "Push MIME content part not found"},
      {Post(multipart, "--abc\r\n" + kControl + "--abc\r\nContent-Type: text/plain\r\n\r\nx"),
       "Closing MIME boundary for push content part not found"},
      {Post(multipart, Body("<pap><push-message push-id=\"x\"/></pap>",
                            "Content-Type: text/plain\r\n", "x")),
       "No valid push recipients"},
      {Post(multipart, Body(kControl, "X-Other: 1\r\n", "x")), "Invalid push content"},
      {Post(multipart, Body(kControl, "Content-Type: text/plain\r\n", "")),
       "Invalid push content"},
  };
  for (const Case& c : cases) {
    PapSubmission out;
    EXPECT_EQ(Parse(c.request, out), c.error) << c.request;
  }
  PapSubmission out;
  EXPECT_EQ(Parse(Post(multipart, good), out), "");
}

TEST(PapParseTest, BoundaryWrittenBareOrQuoted) {
  for (const char* type : {"multipart/related; boundary=abc; type=\"application/xml\"",
                           "Multipart/Related; boundary=\"abc\"", "multipart/related;boundary='abc'"}) {
    PapSubmission out;
    const std::string content = "hello";
    ASSERT_EQ(Parse(Post(type, Body(kControl, "Content-Type: text/plain\r\n", content)), out), "")
        << type;
    EXPECT_EQ(out.push_id, "id-1");
    EXPECT_EQ(out.recipients, std::vector<std::string>{"+44770"});
    EXPECT_EQ(out.content.content_type, "text/plain");
    // Without a length the content ends before the line break of the boundary.
    EXPECT_EQ(out.content.body, content);
  }
}

TEST(PapParseTest, Addresses) {
  const std::pair<const char*, const char*> reduced[] = {
      {"WAPPUSH=+44770/TYPE=PLMN@ppg.example.com", "+44770"},
      {"wappush=10.0.0.5/type=ipv4@ppg", "10.0.0.5"},
      {"WAPPUSH=+1@a/TYPE=PLMN", "+1"},
      {"+44/TYPE=USER@x", "+44"},
      {"wappush=@ppg", ""},
  };
  for (const auto& [in, out] : reduced) EXPECT_EQ(PapRecipient(in), out) << in;

  // Duplicates stay, empty addresses are skipped, a later push-message keeps
  // the first push id, and address elements without address-value count not.
  const std::string control =
      "<pap><push-message push-id='first'>"
      "<address address-value=\"+1/TYPE=PLMN@x\"/><address address-value=\"+1/TYPE=PLMN@x\"/>"
      "<address address-value=\"@x\"/><address other=\"+2\"/>"
      "<![CDATA[<address address-value=\"+3\"/>]]>"
      "</push-message><push-message push-id=\"second\"/></pap>";
  PapSubmission out;
  ASSERT_EQ(Parse(Post("multipart/related; boundary=abc",
                       Body(control, "Content-Type: text/plain\r\n", "x")),
                  out),
            "");
  EXPECT_EQ(out.push_id, "first");
  EXPECT_EQ(out.recipients, (std::vector<std::string>{"+1", "+1"}));

  // No push-message at all: no push id.
  ASSERT_EQ(Parse(Post("multipart/related; boundary=abc",
                       Body("<address address-value=\"+1\"/>", "Content-Type: text/plain\r\n",
                            "x")),
                  out),
            "");
  EXPECT_EQ(out.push_id, "");
}

TEST(PapParseTest, RecipientListIsBounded) {
  std::string control = "<pap><push-message push-id=\"many\">";
  for (size_t i = 0; i <= kPapRecipientsMax; ++i) {
    control += "<address address-value=\"+" + std::to_string(i) + "\"/>";
  }
  control += "</push-message></pap>";
  PapSubmission out;
  ASSERT_EQ(Parse(Post("multipart/related; boundary=abc",
                       Body(control, "Content-Type: text/plain\r\n", "x")),
                  out),
            "");
  ASSERT_EQ(out.recipients.size(), kPapRecipientsMax);
  EXPECT_EQ(out.recipients.back(), "+9999");
}

TEST(PapParseTest, ContentHeaders) {
  const std::string headers =
      "Content-Type: \"text/plain\"; charset=\"utf-8\"; SEC=USERPIN; MAC='1234'\r\n"
      "X-Wap-Application-ID: x-wap-application:mms.ua\r\n"
      "X-Wap-Initiator-URI: http://init.example/\r\n"
      "Push-Flag: 259\r\n"
      "Content-Length: 3\r\n";
  PapSubmission out;
  ASSERT_EQ(Parse(Post("multipart/related; boundary=abc", Body(kControl, headers, "abcdef")), out),
            "");
  EXPECT_EQ(out.content.content_type, "text/plain");
  EXPECT_EQ(out.content.charset, "utf-8");
  EXPECT_EQ(out.content.sec, "USERPIN");
  EXPECT_EQ(out.content.mac, "1234");
  EXPECT_EQ(out.content.application_id, "4");
  EXPECT_EQ(out.content.initiator_uri, "http://init.example/");
  EXPECT_EQ(out.content.push_flag, 3);  // 259 kept in one octet
  EXPECT_EQ(out.content.body, "abc");

  // A length beyond the closing boundary ends there; binary content with NUL
  // bytes is taken whole.
  const std::string binary("\x00\x01--ab\x00", 7);
  ASSERT_EQ(Parse(Post("multipart/related; boundary=abc",
                       Body(kControl, "Content-Type: application/octet-stream\r\n"
                                      "Content-Length: 99999\r\n",
                            binary)),
                  out),
            "");
  EXPECT_EQ(out.content.body, binary + "\r\n");
}

TEST(PapAnswerTest, Responses) {
  const std::string ok = PapPushResponse("id\"<x\r\nX-Evil: 1");
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
      "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\r\n"
      "<pap>\r\n"
      "<push-response push-id=\"id&quot;&lt;x&#13;&#10;X-Evil: 1\">\r\n"
      "<response-result code=\"1001\"/>\r\n"
      "</push-response>\r\n"
      "</pap>\r\n";
  EXPECT_EQ(ok, "HTTP/1.0 202 Accepted\r\nContent-type: application/xml\r\nConnection: close\r\n"
                "Content-length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(PapPushResponse("").find("push-id=\"unknown\""), std::string::npos);

  const std::string bad = PapBadMessageResponse("User account over quota:  a&b\r\nX: \"1\"");
  const std::string bad_body =
      "<pap>\r\n<badmessage-response code=\"2000\" "
      "desc=\"User account over quota:  a&amp;b&#13;&#10;X: &quot;1&quot;\"/>\r\n</pap>\r\n";
  EXPECT_EQ(bad, "HTTP/1.0 200 OK\r\nContent-type: application/xml\r\nConnection: close\r\n"
                 "Content-length: " +
                     std::to_string(bad_body.size()) + "\r\n\r\n" + bad_body);
}

class PapRequestTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Gateway().settings.max_qdir_entries = 10000;
    Gateway().settings.default_msg_limit_per_day = kUnlimited;
    Gateway().settings.default_msg_limit_per_month = kUnlimited;
  }
  std::vector<std::string> QueueFiles() {
    std::vector<std::string> names;
    for (const auto& e : platform::ListDirectory(Path("Q"), "*.req")) names.push_back(e.name);
    return names;
  }
};

TEST_F(PapRequestTest, PushIsQueuedAndAnswered) {
  const std::string request = Post("multipart/related; boundary=abc",
                                   Body(kControl, "Content-Type: text/vnd.wap.si\r\n", kSi));
  const std::string answer = AnswerPapRequest(WebRequest(request), "", "10.0.0.9");
  EXPECT_EQ(answer.rfind("HTTP/1.0 202 Accepted\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("<push-response push-id=\"id-1\">"), std::string::npos);
  const std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ReadFile(Path("Q/" + files[0]));
  EXPECT_EQ(text.rfind("[SMS]\r\nSubmittedBy=10.0.0.9\r\nPhoneNumber=+44770\r\nData=", 0), 0u);
  // Transaction id, Push, headers 01 AE, then the compiled SI.
  EXPECT_EQ(text.substr(text.find("Data=") + 7, 12), "0601AE02056A") << text;
  EXPECT_NE(text.find("\r\nUDH=0605040B8423F0\r\ndcs=F5\r\nBinary=1\r\n"), std::string::npos);
}

TEST_F(PapRequestTest, RefusalsAnswerBadMessage) {
  const std::string request = Post("multipart/related; boundary=abc",
                                   Body(kControl, "Content-Type: text/vnd.wap.si\r\n", kSi));
  EnableCreditLimit("poor");
  std::string answer = AnswerPapRequest(WebRequest(request), "poor", "10.0.0.9");
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("desc=\"User account over quota:  poor\""), std::string::npos) << answer;

  // An SI document that does not compile is no push.
  const std::string broken = Post("multipart/related; boundary=abc",
                                  Body(kControl, "Content-Type: text/vnd.wap.si\r\n", "<x/>"));
  answer = AnswerPapRequest(WebRequest(broken), "", "10.0.0.9");
  EXPECT_NE(answer.find("desc=\"Invalid push content\""), std::string::npos) << answer;
  EXPECT_TRUE(QueueFiles().empty());
}

}  // namespace
}  // namespace gw
