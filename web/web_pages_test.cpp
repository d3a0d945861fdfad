#include "web/web_pages.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/spool_test_support.h"

namespace gw {
namespace {

using testing_support::WriteFile;

constexpr const char* kHead =
    "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n"
    "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n";

class WebPagesTest : public testing_support::SpoolTest {
 protected:
  void Site(const std::string& relative, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
    WriteFile(Path(relative), content);
  }
};

TEST_F(WebPagesTest, BuiltInResultPage) {
  const std::string page =
      SubmitResultPage("javascript:history.back()", {"MessageID=1.req, Recipient=<+1>"});
  EXPECT_EQ(page, std::string(kHead) +
                      "<HTML>\r\n<HEAD><TITLE>Message Submitted</TITLE></HEAD>\r\n<BODY>\r\n"
                      "<p>Message Submitted<p>\r\n"
                      "<a href=\"javascript:history.back()\">Continue</a>\r\n"
                      "MessageID=1.req, Recipient=&lt;+1&gt;\r\n<p>\r\n</BODY></HTML>\r\n");
}

TEST_F(WebPagesTest, ResultPageFromTemplate) {
  Site("HTML/SUBMITOK.HTM",
       "<html>\r\n<a href=\"@@ContinueURL@@\">back</a> @@SubmitInfo@@\r\n"
       "<li>@@SubmitInfo@@</li>\r\n</html>");
  const std::string page = SubmitResultPage(
      "http://x/a b\"", {"MessageID=A.req, Recipient=1", "MessageID=B.req, Recipient=<2>"});
  EXPECT_EQ(page, std::string(kHead) +
                      "<html>\r\n"
                      // Only the continue URL is handled on its line.
                      "<a href=\"http://x/a%20b%22\">back</a> @@SubmitInfo@@\r\n"
                      "<li>MessageID=A.req, Recipient=1</li>\r\n"
                      "<li>MessageID=B.req, Recipient=&lt;2&gt;</li>\r\n"
                      "</html>\r\n");
  // Without answer lines the repeated line is left out.
  EXPECT_EQ(SubmitResultPage("u", {}).find("<li>"), std::string::npos);
}

TEST(WebSitePathTest, TargetsStayInside) {
  struct Case {
    const char* target;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/", ""},
      {"/index.htm?User=x", "index.htm"},
      {"/a/b.htm", "a/b.htm"},
      {"/%2E%2E%5C%2E%2E%5Csecret", "secret"},
      {"/....//..\\../x", "..../x"},
      {"/./a/../../b", "a/b"},
      {"/x%00.htm", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(WebSiteRelativePath(c.target), c.path) << c.target;
}

TEST(MenuBlocksTest, OptionsDecideWhatShows) {
  const std::string page =
      "A<!@@StartBlockTextSMS@@>t<!@@EndBlockTextSMS@@>"
      "<!@@StartBlockMMS@@>m<!@@EndBlockMMS@@>"
      "<!@@StartBlockWAPMM@@>w<!@@EndBlockWAPMM@@>"
      "<!@@StartBlockAdvanced@@>a<!@@EndBlockAdvanced@@>"
      "<!@@StartBlockAvailableCredits@@>c=@@AvailableCredits@@<!@@EndBlockAvailableCredits@@>Z";
  struct Case {
    uint8_t options;
    const char* shown;
  };
  const Case cases[] = {{0, "AtmwaZ"}, {176, "AtmwaZ"}, {177, "AtZ"},
                        {178, "AtmZ"}, {179, "AtwZ"},   {180, "AtmwZ"}};
  for (const Case& c : cases) {
    MenuViewer v;
    v.web_options = c.options;
    EXPECT_EQ(ApplyMenuBlocks(page, v), c.shown) << int(c.options);
  }
  MenuViewer with_credit{"acme", 177, true, -5};
  EXPECT_EQ(ApplyMenuBlocks(page, with_credit), "Atc=-5Z");
  // A start marker without its end is dropped alone.
  EXPECT_EQ(ApplyMenuBlocks("x<!@@StartBlockMMS@@>y", MenuViewer{"", 177, false, 0}), "xy");
}

TEST_F(WebPagesTest, MenuFilesAccountFirstThenDefault) {
  Site("html/default.htm", "home");
  Site("html/index.htm", "global<!@@StartBlockMMS@@>mms<!@@EndBlockMMS@@>");
  Site("html/logo.GIF", "GIF89a");
  Site("USERS/acme/html/index.htm", "mine");
  EXPECT_EQ(WebMenuResponse("/index.htm", {"acme", 0, false, 0}),
            "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\nmine");
  EXPECT_EQ(WebMenuResponse("/INDEX.HTM", {"other", 177, false, 0}),
            "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\nglobal");
  EXPECT_EQ(WebMenuResponse("/logo.gif", {}),
            "HTTP/1.0 200 OK\r\nContent-type: image/gif\r\n\r\nGIF89a");
  EXPECT_EQ(WebMenuResponse("/", {}), "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\nhome");
  EXPECT_EQ(WebMenuResponse("/missing.htm", {}),
            "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\nhome");
  // Outside the html directory nothing is served: the parent references go.
  WriteFile(Path("GORVAN.INI"), "[GORVAN]\r\nsecret=1\r\n");
  EXPECT_EQ(WebMenuResponse("/..%2FGORVAN.INI", {}),
            "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\nhome");
  std::filesystem::remove(Path("html/default.htm"));
  EXPECT_EQ(WebMenuResponse("/nothing", {}), "HTTP/1.0 404 Not Found\r\n\r\n");
  EXPECT_EQ(UnknownRequestPage(false).rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u);
}

}  // namespace
}  // namespace gw
