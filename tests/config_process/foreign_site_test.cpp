// gorvan's pages against other web sites that the operator's browser visits:
// another site's name pointed at 127.0.0.1, a form of another site posted to
// the pages, the pages framed by another site, and markup in a link name
// written into GORVAN.INI by hand. curl sends what such a browser would send;
// headless Chromium (foreign_site.py) opens the pages under the other name and
// shows the link name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::Curl;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WaitFor;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The value of a hidden field of the page.
std::string Hidden(const std::string& page, const std::string& name) {
  const std::string marker = "name=\"" + name + "\" value=\"";
  const size_t at = page.find(marker);
  if (at == std::string::npos) return {};
  const size_t from = at + marker.size();
  return page.substr(from, page.find('"', from) - from);
}

constexpr const char* kMarkupLink = "<img src=x onerror=document.title='owned'>";

TEST(ForeignSiteTest, PagesAnswerOnlyTheirOwnAddressAndShowMarkupAsText) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  platform::TempDir dir, profile;
  std::ofstream(dir.file("GORVAN.INI")) << "[GORVAN]\r\nModem1=" << kMarkupLink << "\r\n";
  ProgramProcess gorvan("gorvan", dir.path(), "foreign" + std::to_string(getpid()));
  ASSERT_TRUE(gorvan.Start());
  ASSERT_TRUE(WaitFor([&] { return Has(ReadFile(dir.file("GORVAN.URL")), "key="); }))
      << gorvan.Output();
  std::string url = ReadFile(dir.file("GORVAN.URL"));
  url.erase(url.find_last_not_of("\r\n") + 1);
  const std::string base = url.substr(0, url.find("/?"));
  const std::string port = base.substr(base.rfind(':') + 1);
  const std::string jar = dir.file("jar");

  // Another site's name that now leads to 127.0.0.1: even with the key, no
  // page and no token.
  const std::string rebound = Curl("-H 'Host: evil.example:" + port + "' '" + url + "'");
  EXPECT_TRUE(Has(rebound, "HTTP/1.0 403")) << rebound;
  EXPECT_TRUE(Has(rebound, "the configuration pages answer only at 127.0.0.1:" + port +
                               " or localhost:" + port))
      << rebound;
  EXPECT_FALSE(Has(rebound, "token")) << rebound;

  // At its own address the page comes, and no other site may frame it.
  std::string page = Curl("-c " + jar + " '" + url + "'");
  ASSERT_TRUE(Has(page, "HTTP/1.0 200")) << page;
  EXPECT_TRUE(Has(page, "X-Frame-Options: DENY")) << page;
  EXPECT_TRUE(Has(page, "frame-ancestors 'none'")) << page;

  // A post that carries everything of the operator's page (cookie, view,
  // token) but comes from a page of another site is refused and changes
  // nothing; from our own page it is taken.
  auto post = [&](const std::string& origin, const std::string& fields) {
    return Curl("-b " + jar + " -H 'Origin: " + origin + "' --data '" + fields + "&view=" +
                Hidden(page, "view") + "&token=" + Hidden(page, "token") + "' " + base + "/");
  };
  for (const std::string& origin : {"http://evil.example:" + port, std::string("null")}) {
    const std::string refused = post(origin, "tab=1");
    EXPECT_TRUE(Has(refused, "HTTP/1.0 403")) << refused;
    EXPECT_TRUE(Has(refused, "the form was posted from another site")) << refused;
  }
  page = Curl("-b " + jar + " " + base + "/");
  EXPECT_TRUE(Has(page, "class=\"active\">Service</button>")) << page;
  page = post(base, "tab=1");
  ASSERT_TRUE(Has(page, "HTTP/1.0 200")) << page;
  EXPECT_TRUE(Has(page, "class=\"active\">SMSC</button>")) << page;
  // The link name hand-written into the settings is shown as text.
  EXPECT_TRUE(Has(page, "&lt;img src=x onerror=document.title=&#39;owned&#39;&gt;")) << page;
  EXPECT_FALSE(Has(page, "<img")) << page;

  // The same in a browser: under the other name it is refused; at its own
  // address the markup stays text.
  if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") != 0) {
    GTEST_SKIP() << "headless Chromium is missing: run scripts/setup.sh";
  }
  const std::string browser = RunCommand("/usr/bin/python3 '" GW_FOREIGN_SITE_SCRIPT "' '" + url +
                                         "' '" + profile.path() + "' \"" + kMarkupLink + "\" " +
                                         std::to_string(testing_support::FreePort()) + " 2>&1");
  EXPECT_TRUE(Has(browser, "foreign: done")) << browser << "\n--- gorvan:\n" << gorvan.Output();
}

}  // namespace
