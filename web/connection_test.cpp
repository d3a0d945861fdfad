#include "web/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/socket.h"
#include "platform/sulmo/sulmo_api.h"
#include "tests/support/free_port.h"
#include "web/web_auth.h"

namespace gw {
namespace {

using testing_support::ReadFile;

class ConnectionTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    GatewayState& g = Gateway();
    g.tables = GatewayTables{};
    g.ssl_available = false;
    g.web_port_ssl = 0;
    g.ssl_redirect = false;
    g.settings.max_qdir_entries = 10000;
    g.message_id_started.store(false);
    WebRefusedLogins().Clear();
    auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    ASSERT_TRUE(listener);
    listener_.emplace(std::move(*listener));
  }
  void TearDown() override {
    GatewayState& g = Gateway();
    g.tables = GatewayTables{};
    g.ssl_available = false;
    g.web_port_ssl = 0;
    g.ssl_redirect = false;
    SpoolTest::TearDown();
  }

  // Sends the request from local_address and returns everything the
  // handler answered before it closed the connection.
  std::string Exchange(const std::string& request, const std::string& local_address = "127.0.0.1",
                       bool close_early = false) {
    auto client = platform::ConnectTcp("127.0.0.1", listener_->port(), 5000, local_address);
    EXPECT_TRUE(client);
    if (!client) return {};
    auto accepted = listener_->Accept(5000);
    EXPECT_EQ(accepted.status, platform::TcpListener::AcceptStatus::kAccepted);
    std::thread server([s = std::move(accepted.socket)]() mutable {
      ThreadProcessConnection(std::move(s), false);
    });
    platform::SendAll(client->fd(), request, 5000);
    if (close_early) ::shutdown(client->fd(), SHUT_WR);
    std::string reply;
    char buf[4096];
    long n;
    while ((n = platform::Receive(client->fd(), buf, sizeof buf, 30000)) > 0) {
      reply.append(buf, static_cast<size_t>(n));
    }
    client->Close();
    server.join();
    return reply;
  }

  static std::string Get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n";
  }

  void AddAccount(const char* name, const char* password) {
    void* h = nullptr;
    ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
    SmsAccountRecord r{};
    std::strncpy(r.name, name, sizeof r.name - 1);
    std::strncpy(r.password, password, sizeof r.password - 1);
    ASSERT_NE(SMSAddUser(h, &r), 0);
    SMSCloseUserFile(h);
  }

  std::vector<std::string> QueueFiles() {
    std::vector<std::string> out;
    for (const auto& e : platform::ListDirectory(Path("Q"), "*.req")) out.push_back(e.name);
    return out;
  }

  std::optional<platform::TcpListener> listener_;
};

TEST_F(ConnectionTest, RedirectsToTheSslPort) {
  GatewayState& g = Gateway();
  g.ssl_available = true;
  g.web_port_ssl = 443;
  EXPECT_EQ(Exchange(Get("/admin/x", "Host: gw.example:8800\r\n")),
            "HTTP/1.0 302 Redirect\r\nContent-length: 0\r\nLocation: https://gw.example/ADMIN\r\n"
            "Connection: close\r\n\r\n");
  g.web_port_ssl = 8443;
  EXPECT_EQ(
      Exchange(Get("/ADMIN", "Host: gw.example\r\n")),
      "HTTP/1.0 302 Redirect\r\nContent-length: 0\r\nLocation: https://gw.example:8443/ADMIN\r\n"
      "Connection: close\r\n\r\n");
  // Without SSLRedirect other requests stay on the plain port.
  EXPECT_EQ(Exchange(Get("/?Phone=", "Host: gw.example\r\n")).rfind("HTTP/1.0 400", 0), 0u);
  g.ssl_redirect = true;
  EXPECT_EQ(Exchange(Get("/x", "Host: gw.example\r\n")),
            "HTTP/1.0 302 Redirect\r\nContent-length: 0\r\nLocation: https://gw.example:8443/\r\n"
            "Connection: close\r\n\r\n");
  // No Host: the SSL-required page, even for a peer the IP restrictions refuse.
  g.tables.ip_block = {"127.0.0.2"};
  std::string page = Exchange(Get("/x"), "127.0.0.2");
  EXPECT_EQ(page.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u);
  EXPECT_NE(page.find("SSL must be used to access this server"), std::string::npos);
}

TEST_F(ConnectionTest, IpRestrictionsComeBeforeEverythingElse) {
  Gateway().tables.ip_block = {"127.0.0.*"};
  for (const char* target : {"/ADMIN", "/PROVISION?Type=SMS", "/?Phone=1&Text=x"}) {
    std::string page = Exchange(Get(target), "127.0.0.2");
    EXPECT_EQ(page.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << target;
    EXPECT_NE(page.find("ERROR:  Connection not allowed from 127.0.0.2.\r\n"), std::string::npos);
  }
  // 127.0.0.1 always passes.
  EXPECT_EQ(Exchange(Get("/?Phone=1&Text=x")).rfind("HTTP/1.0 200 OK", 0), 0u);
  Gateway().tables.ip_block.clear();
  Gateway().tables.ip_allow = {"10.*.*.*"};
  EXPECT_EQ(Exchange(Get("/"), "127.0.0.3").rfind("HTTP/1.0 403", 0), 0u);
}

TEST_F(ConnectionTest, AuthenticationRefusalWaitsLongerEachTime) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  SetIni("[GORVAN]\r\nWebAuth=Yes\r\n", "[PLENKO]\r\nHostName=sms.example\r\n");
  AddAccount("acme", "Secret");
  DefaultDebugLog().SetEnabled(true);
  WriteDebugLog("test", "start");  // the log's first line of a run rolls it over first
  const int64_t start = clock.MonotonicMs();
  std::string page = Exchange(Get("/?Phone=1&Text=x&User=acme&Password=wrong"));
  EXPECT_EQ(page.rfind("HTTP/1.0 401 Authorization Required\r\n"
                       "WWW-Authenticate: Basic realm=\"sms.example\"\r\n",
                       0),
            0u);
  EXPECT_EQ(clock.MonotonicMs() - start, 1000);
  Exchange(Get("/", "Authorization: Basic YWNtZTp4\r\n"));  // acme:x
  EXPECT_EQ(clock.MonotonicMs() - start, 3000);
  // No user name: answered at once, not counted.
  EXPECT_EQ(Exchange(Get("/")).rfind("HTTP/1.0 401", 0), 0u);
  EXPECT_EQ(clock.MonotonicMs() - start, 3000);
  EXPECT_TRUE(QueueFiles().empty());

  // Accepted: the account submits, and the count starts again.
  EXPECT_EQ(Exchange(Get("/?Phone=1&Text=x", "Authorization: Basic YWNtZTpzZWNyZXQ=\r\n"))
                .rfind("HTTP/1.0 200 OK", 0),
            0u);  // acme:secret
  ASSERT_EQ(QueueFiles().size(), 1u);
  EXPECT_NE(ReadFile(Path("Q/" + QueueFiles()[0])).find("SubmitUser=acme\r\n"), std::string::npos);
  Exchange(Get("/?User=acme&Password=bad"));
  EXPECT_EQ(clock.MonotonicMs() - start, 4000);
  // Refusals count per client address: another address's first mistyped
  // log-in waits one second.
  Exchange(Get("/?User=acme&Password=typo"), "127.0.0.2");
  EXPECT_EQ(clock.MonotonicMs() - start, 5000);
  // Guesses at another account between the client's own good log-ins keep
  // growing; the good log-ins do not wait for them.
  Exchange(Get("/?User=bob&Password=guess1"));
  EXPECT_EQ(clock.MonotonicMs() - start, 6000);
  Exchange(Get("/?Phone=1&Text=x&User=acme&Password=secret"));
  EXPECT_EQ(clock.MonotonicMs() - start, 6000);
  Exchange(Get("/?User=bob&Password=guess2"));
  EXPECT_EQ(clock.MonotonicMs() - start, 8000);
  // The internal account from this host.
  EXPECT_EQ(
      Exchange(Get("/?Phone=2&Text=y&User=internalsys&Password=ZULK")).rfind("HTTP/1.0 200", 0),
      0u);
  // The debug log never shows the passwords.
  CloseDebugLog();
  DefaultDebugLog().SetEnabled(false);
  const std::string log = ReadFile(Path("SMSDEBUG.LOG"));
  EXPECT_NE(log.find("Processing request /?Phone=2&Text=y&User=internalsys&Password=****"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos);
  EXPECT_EQ(log.find("ZULK"), std::string::npos);
}

TEST_F(ConnectionTest, CrLfInTheSenderStaysHarmless) {
  std::string page = Exchange(
      Get("/?Phone=%2B4479&Text=hi&Sender=Shop%0D%0ASubmitUser%3Dvictim%0ARouteToLocalUser%3Dthief"
          "&Validity=1D%0D%0ASMSCRoute%3Dx"));
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK", 0), 0u);
  ASSERT_EQ(QueueFiles().size(), 1u);
  EXPECT_EQ(
      ReadFile(Path("Q/" + QueueFiles()[0])),
      "[SMS]\r\nSubmittedBy=127.0.0.1\r\nSender=ShopSubmitUser=victimRouteToLocalUser=thief\r\n"
      "Validity=1DSMSCRoute=x\r\nData=hi\r\npid=00\r\ndcs=00\r\nBinary=0\r\n"
      "PhoneNumber=+4479\r\n");
}

TEST_F(ConnectionTest, OtaRequestsAreServed) {
  // A stored settings file that does not exist.
  std::string page = Exchange(Get("/?Phone=1&OTA="));
  EXPECT_EQ(page.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("OTA File Not Found"), std::string::npos) << page;
  // A browser gets its error pages with status 200.
  EXPECT_EQ(Exchange(Get("/?Phone=1&OTA=", "User-agent: Mozilla/5.0\r\n")).rfind("HTTP/1.0 200 OK", 0),
            0u);
  EXPECT_TRUE(QueueFiles().empty());
  // Settings built from parameters are queued.
  page = Exchange(Get("/?Phone=%2B4479&OTAIMPS_HOSTADDR=http://im/"));
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK", 0), 0u) << page;
  EXPECT_EQ(QueueFiles().size(), 1u);
}

TEST_F(ConnectionTest, ListsEmsAndVoiceMailAreServed) {
  // The list families answer with their pages (404 without templates) and
  // never fall through to a submission.
  EXPECT_EQ(Exchange(Get("/dlistsx?Phone=1&Text=x")), "HTTP/1.0 404 Not Found\r\n\r\n");
  EXPECT_EQ(Exchange(Get("/AddrBook?AddrBookMemberAction=List")).rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_EQ(Exchange(Get("/?Phone=1&EMSText=x")).rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_EQ(Exchange(Get("/?Phone=2&VoiceMail=Yes")).rfind("HTTP/1.0 200 OK", 0), 0u);
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(ReadFile(Path("Q/" + files[0])).find("UDH=00\r\n"), std::string::npos);
  EXPECT_NE(ReadFile(Path("Q/" + files[1])).find("UDH=0401020001\r\n"), std::string::npos);
}

TEST_F(ConnectionTest, PostedFormsAndMultipart) {
  const std::string body = "Phone=%2B4479&Text=posted+text";
  EXPECT_EQ(Exchange("POST / HTTP/1.0\r\nContent-length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body)
                .rfind("HTTP/1.0 200 OK", 0),
            0u);
  const std::string form =
      "--b0\r\nContent-Disposition: form-data; name=\"Phone\"\r\n\r\n+4480\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"Text\"\r\n\r\nform & text\r\n--b0--\r\n";
  EXPECT_EQ(Exchange("POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b0\r\n"
                     "Content-length: " +
                     std::to_string(form.size()) + "\r\n\r\n" + form)
                .rfind("HTTP/1.0 200 OK", 0),
            0u);
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(ReadFile(Path("Q/" + files[0])).find("Data=posted text\r\n"), std::string::npos);
  EXPECT_NE(ReadFile(Path("Q/" + files[1])).find("Data=form & text\r\n"), std::string::npos);
}

TEST_F(ConnectionTest, MenuOffAndIncompleteRequests) {
  SetIni("[GORVAN]\r\nWebMenu=No\r\n");
  std::string page = Exchange(Get("/index.htm"));
  EXPECT_EQ(page.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u);
  EXPECT_NE(page.find("Error: No valid parameters specified, menu not enabled"), std::string::npos);
  // A body shorter than its Content-length gets no answer at all.
  EXPECT_EQ(Exchange("POST / HTTP/1.0\r\nContent-length: 10\r\n\r\nPhone=1", "127.0.0.1", true),
            "");
  EXPECT_TRUE(QueueFiles().empty());
}

}  // namespace
}  // namespace gw
