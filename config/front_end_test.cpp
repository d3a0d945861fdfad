#include "config/front_end.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/free_port.h"

#include <fstream>

namespace gorvan {
namespace {

using platform::ui::ControlKind;

class NamePage : public platform::ui::Page {
 public:
  explicit NamePage(platform::ui::PropertySheet& s) : Page(s, "Names") {
    Add(ControlKind::kText, "name", "Name:");
  }
};

TEST(FrontEndParsing, FormFieldsAndRequests) {
  EXPECT_EQ(ParseFormFields("a=1+2&b=%41%zz&&c"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1 2"}, {"b", "A%zz"}, {"c", ""}}));
  auto r = ParseFrontEndRequest("POST /x?y HTTP/1.1\r\nhost: h:1\r\nCookie: a=b\r\n\r\nbody");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "/x?y");
  EXPECT_EQ(r->host, "h:1");
  EXPECT_EQ(r->cookie, "a=b");
  EXPECT_EQ(r->body, "body");
  EXPECT_FALSE(ParseFrontEndRequest("garbage\r\n\r\n"));
  EXPECT_FALSE(ParseFrontEndRequest("GET / HTTP/1.0\r\n"));  // head not ended
}

struct FrontEndTest : ::testing::Test {
  platform::TempDir dir;
  platform::ui::WebHost host{"Program"};
  FrontEndServer server{host};
  NamePage* page = nullptr;
  std::thread ui;

  void SetUp() override {
    std::atomic<bool> ready{false};
    ui = std::thread([&] {
      host.Run([&] {
        platform::ui::PropertySheet sheet(host, "Sheet");
        page = static_cast<NamePage*>(&sheet.AddPage(std::make_unique<NamePage>(sheet)));
        ready = true;
        host.RunSheet(sheet);
        return 0;
      });
    });
    while (!ready) std::this_thread::yield();
    std::ofstream(dir.file("manual.pdf")) << "%PDF-manual";
    server.set_manual(dir.file("manual.pdf"));
    ASSERT_TRUE(server.Start(::testing_support::FreePort()));
  }
  void TearDown() override {
    Send("POST / HTTP/1.0\r\nHost: " + HostHeader() + "\r\nCookie: gorvan=" + host.token() +
         "\r\nContent-Length: 1000\r\n\r\n" + Form("press=sheet.cancel"));
    ui.join();
    server.Stop();
  }
  std::string HostHeader() const { return "127.0.0.1:" + std::to_string(server.port()); }
  std::string ViewNow() {
    std::string page = Send("GET / HTTP/1.0\r\nHost: " + HostHeader() + "\r\nCookie: gorvan=" + host.token() + "\r\n\r\n");
    size_t at = page.find("name=\"view\" value=\"") + 19;
    return page.substr(at, page.find('"', at) - at);
  }
  std::string Form(const std::string& fields) {
    std::string body = "view=" + ViewNow() + "&token=" + host.token() + "&" + fields;
    return body;
  }
  // Sends one request and returns the whole answer.
  std::string Send(std::string request) {
    // A body announced with the placeholder length gets its real one.
    if (size_t at = request.find("Content-Length: 1000\r\n\r\n"); at != std::string::npos) {
      std::string body = request.substr(at + 24);
      request = request.substr(0, at) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    auto s = platform::ConnectTcp("127.0.0.1", server.port(), 5000);
    if (!s) return {};
    platform::SendAll(s->fd(), request, 5000);
    std::string answer;
    char buf[4096];
    long n;
    while ((n = platform::Receive(s->fd(), buf, sizeof buf, 10000)) > 0) answer.append(buf, static_cast<size_t>(n));
    return answer;
  }
};

TEST_F(FrontEndTest, OnlyTheKeyHolderGetsThePages) {
  const std::string h = "Host: " + HostHeader() + "\r\n";
  const std::string cookie = "Cookie: gorvan=" + host.token() + "\r\n";
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.0\r\n" + h + "\r\n", "HTTP/1.0 403"},
      {"GET /?key=wrong HTTP/1.0\r\n" + h + "\r\n", "HTTP/1.0 403"},
      {"GET /?key=" + host.token() +
           " HTTP/1.0\r\nHost: evil.example:" + std::to_string(server.port()) + "\r\n\r\n",
       "HTTP/1.0 403"},
      {"GET / HTTP/1.0\r\n" + h + cookie + "\r\n", "HTTP/1.0 200"},
      {"GET /?key=" + host.token() +
           " HTTP/1.0\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n\r\n",
       "HTTP/1.0 200"},
      {"POST / HTTP/1.0\r\n" + h + cookie + "Content-Length: 1000\r\n\r\nview=1&v.name=x",
       "HTTP/1.0 403"},
      {"nonsense\r\n\r\n", "HTTP/1.0 400"},
      {"GET /manual HTTP/1.0\r\n" + h + "\r\n", "HTTP/1.0 403"},
      {"GET /manual HTTP/1.0\r\n" + h + cookie + "\r\n", "HTTP/1.0 200"},
      // The script, the stylesheet and the long poll want the key as well.
      {"GET /ui.js HTTP/1.0\r\n" + h + "\r\n", "HTTP/1.0 403"},
      {"GET /ui.js HTTP/1.0\r\n" + h + cookie + "\r\n", "HTTP/1.0 200"},
      {"GET /wait?view=0 HTTP/1.0\r\n" + h + "\r\n", "HTTP/1.0 403"},
      {"GET /wait?view=0 HTTP/1.0\r\n" + h + cookie + "\r\n", "HTTP/1.0 200"},
  };
  for (const auto& c : cases) {
    std::string answer = Send(c.request);
    EXPECT_EQ(answer.substr(0, 12), c.status) << c.request;
  }
  std::string with_key = Send("GET /?key=" + host.token() + " HTTP/1.0\r\n" + h + "\r\n");
  EXPECT_NE(with_key.find("Set-Cookie: gorvan=" + host.token() + "; Path=/; HttpOnly; SameSite=Strict"),
            std::string::npos);
  EXPECT_NE(with_key.find("X-Frame-Options: DENY"), std::string::npos);
  // Only our own stylesheet and script run in the page.
  EXPECT_NE(
      with_key.find(
          "Content-Security-Policy: default-src 'none'; style-src 'self'; script-src 'self';"),
      std::string::npos);
  EXPECT_NE(server.Url().find("/?key=" + host.token()), std::string::npos);
  std::string manual = Send("GET /manual HTTP/1.0\r\n" + h + cookie + "\r\n");
  EXPECT_NE(manual.find("Content-Type: application/pdf"), std::string::npos);
  EXPECT_EQ(manual.substr(manual.size() - 11), "%PDF-manual");
}

TEST_F(FrontEndTest, PostedFormsReachTheModel) {
  std::string answer = Send("POST / HTTP/1.0\r\nHost: " + HostHeader() + "\r\nCookie: gorvan=" + host.token() +
                            "\r\nContent-Length: 1000\r\n\r\n" + Form("v.name=A%26B+C"));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.0 200");
  EXPECT_NE(answer.find("value=\"A&amp;B C\""), std::string::npos);
}

}  // namespace
}  // namespace gorvan
