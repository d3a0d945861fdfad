#include "core/http_client.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/http_test_support.h"
#include "core/template.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"

namespace gw {
namespace {

using testing::CapturedLog;
using testing::HttpPeer;
using testing::PeerProcess;
using testing::WaitUntil;

// The peers, started once for all tests: Python's http.server plain and with
// TLS, openssl s_server, and tinyproxy. A missing peer fails the tests.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testing::SslEnvironment ssl;
    ssl_ = &ssl;
    dir_ = std::make_unique<platform::TempDir>();
    plain_ = std::make_unique<HttpPeer>(*dir_, "plain");
    cert_ = testing::MakeCertificate(*dir_);
    if (!cert_.first.empty()) tls_ = std::make_unique<HttpPeer>(*dir_, "tls", cert_);

    // A port that another test took in the meantime makes the peer exit:
    // then try another.
    for (int attempt = 0; attempt < 5 && !cert_.first.empty(); ++attempt) {
      s_server_.reset();
      s_server_port_ = testing::FreePort();
      s_server_ = std::make_unique<PeerProcess>(
          "openssl s_server -accept 127.0.0.1:" + std::to_string(s_server_port_) + " -cert " +
              cert_.first + " -key " + cert_.second + " -www -quiet",
          dir_->file("s_server.out"));
      if (testing::WaitForListener(s_server_port_, *s_server_)) break;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      proxy_.reset();
      proxy_port_ = testing::FreePort();
      std::string config = "Port " + std::to_string(proxy_port_) +
                           "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                           "LogLevel Connect\n";
      if (tls_ && tls_->port()) config += "ConnectPort " + std::to_string(tls_->port()) + "\n";
      testing::WriteWholeFile(dir_->file("tinyproxy.conf"), config);
      proxy_ = std::make_unique<PeerProcess>("tinyproxy -d -c " + dir_->file("tinyproxy.conf"),
                                             dir_->file("tinyproxy.out"));
      if (testing::WaitForListener(proxy_port_, *proxy_)) break;
    }
  }
  static void TearDownTestSuite() {
    proxy_.reset();
    s_server_.reset();
    tls_.reset();
    plain_.reset();
    dir_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(ssl_->available()) << "libkemblat.so must be built beside the tests";
    ASSERT_NE(plain_->port(), 0) << "python3 http.server: " << plain_->output();
    ASSERT_TRUE(tls_ && tls_->port() != 0)
        << "TLS peer or openssl: " << (tls_ ? tls_->output() : "");
    ASSERT_TRUE(s_server_ && s_server_->running()) << "openssl s_server did not start";
    ASSERT_TRUE(proxy_->running()) << "tinyproxy did not start: " << proxy_->output();
  }
  static std::string Proxy() { return "127.0.0.1:" + std::to_string(proxy_port_); }

  // Fetches path from peer on a clock of the test's that stands until the
  // peer has the request and then runs a second per look; whether the fetch
  // ended within a minute of looks (it is waited for anyway). ok: what
  // RetrieveURL answered.
  static bool FetchAsTheClockRuns(HttpPeer& peer, const std::string& path,
                                  const std::string& scheme, UrlResponse& r, bool& ok) {
    platform::FakeClock clock;
    platform::ScopedClock scoped(&clock);
    std::atomic<bool> done{false};
    std::thread fetch([&] {
      ok = RetrieveURL(peer.url(path, scheme), "", r);
      done = true;
    });
    const bool asked =
        WaitUntil([&] { return peer.requests().find("GET " + path) != std::string::npos; });
    const bool ended = WaitUntil(
        [&] {
          clock.Advance(std::chrono::seconds(1));
          return done.load();
        },
        60000);
    fetch.join();
    return asked && ended;
  }

  static inline testing::SslEnvironment* ssl_ = nullptr;  // lives as long as the process
  static inline std::unique_ptr<platform::TempDir> dir_;
  static inline std::unique_ptr<HttpPeer> plain_;
  static inline std::unique_ptr<HttpPeer> tls_;
  static inline std::unique_ptr<PeerProcess> s_server_;
  static inline std::unique_ptr<PeerProcess> proxy_;
  static inline std::pair<std::string, std::string> cert_;
  static inline uint16_t s_server_port_ = 0;
  static inline uint16_t proxy_port_ = 0;
};

TEST_F(HttpClientTest, ResponseFramings) {
  struct Case {
    std::string path;
    bool accept_errors;
    bool ok;
    std::string body;
  } cases[] = {
      // keep=1: the peer keeps the connection open, so the framing must end it.
      {"/say/framed%20by%20length?keep=1", false, true, "framed by length"},
      {"/chunked?keep=1", false, true, "hello world"},
      {"/close", false, true, "until the end"},
      {"/nocontent?keep=1", false, true, ""},
      {"/continue?keep=1", false, true, "after continue"},
      {"/redirect/3", false, true, "arrived"},
      {"/redirect/9", false, true, "arrived"},     // nine redirects are followed
      {"/redirect/10", false, false, ""},          // the tenth is one too many
      {"/redirect-to/%2Fecho", false, false, ""},  // a bare path names no host
      {"/status/404", false, false, ""},
      {"/status/503", true, true, "status body"},
      {"/badchunk?keep=1", false, false, ""},
  };
  for (const auto& c : cases) {
    UrlResponse r;
    EXPECT_EQ(RetrieveURL(plain_->url(c.path), "", r, 0, c.accept_errors), c.ok) << c.path;
    if (!c.ok) continue;
    EXPECT_EQ(r.body(), c.body) << c.path;
    EXPECT_EQ(r.body_offset + r.body_length, r.data.size()) << c.path;
    EXPECT_EQ(r.data.rfind("HTTP/1.", 0), 0u) << c.path;  // interim answers are gone
  }
}

TEST_F(HttpClientTest, RequestCarriesTargetHostAgentAndCredentials) {
  UrlResponse r;
  ASSERT_TRUE(RetrieveURL(
      "http://user:pw@127.0.0.1:" + std::to_string(plain_->port()) + "/echo/path?a=1", "", r));
  std::string seen(r.body());
  EXPECT_EQ(seen.rfind("GET /echo/path?a=1 HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\nHost: 127.0.0.1:" + std::to_string(plain_->port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(seen.find("\r\nAuthorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nUser-Agent: Tirzel Messaging Gateway v7.3.1\r\n"), std::string::npos);
  EXPECT_EQ(r.content_type, "text/plain");

  // Without a scheme the URL is fetched as http://.
  ASSERT_TRUE(RetrieveURL("127.0.0.1:" + std::to_string(plain_->port()) + "/echo", "", r));
  EXPECT_EQ(std::string(r.body()).rfind("GET /echo HTTP/1.1", 0), 0u);
}

TEST_F(HttpClientTest, CredentialsFollowRedirectsToTheSameHostOnly) {
  const std::string port = std::to_string(plain_->port());
  struct Case {
    std::string location;
    bool credentials;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/echo", true},
      {"http://localhost:" + port + "/echo", false},
  };
  for (const auto& c : cases) {
    UrlResponse r;
    ASSERT_TRUE(RetrieveURL(
        "http://user:pw@127.0.0.1:" + port + "/redirect-to/" + UrlEncodeValue(c.location), "", r))
        << c.location;
    EXPECT_EQ(std::string(r.body()).find("Authorization: Basic dXNlcjpwdw==") != std::string::npos,
              c.credentials)
        << c.location;
  }
}

TEST_F(HttpClientTest, RefusedUrls) {
  const std::string port = std::to_string(plain_->port());
  const std::string urls[] = {
      "ftp://127.0.0.1:" + port + "/echo",
      "http://127.0.0.1:" + port + "/echo\r\nX-Injected: 1",
      "http://127.0.0.1:" + port + "/echo\nX-Injected: 1",
      "http://127.0.0.1:99999/echo",
      "http://no-such-host.invalid/",
  };
  for (const auto& url : urls) {
    UrlResponse r;
    EXPECT_FALSE(RetrieveURL(url, "", r)) << url;
  }
  EXPECT_EQ(plain_->requests().find("X-Injected"), std::string::npos);
  UrlResponse r;
  EXPECT_FALSE(RetrieveURL(plain_->url("/echo"), "127.0.0.1:1\r\nX-Injected: 1", r));
}

// Adds path at port on every IPv4 address of this host's interfaces.
void AddUrlsOnEveryAddress(const std::string& port, const std::string& path,
                           std::vector<std::string>* urls) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    urls->push_back("http://" + platform::FormatIPv4(a) + ":" + port + path);
  }
  ::freeifaddrs(list);
}

// Each of urls is refused under context as not allowed, and the log says so.
void ExpectNotAllowed(const std::vector<std::string>& urls, const UrlClientContext& context) {
  for (const std::string& url : urls) {
    CapturedLog log;
    UrlResponse r;
    EXPECT_FALSE(RetrieveURL(url, "", r, context)) << url;
    EXPECT_TRUE(r.not_allowed) << url;
    EXPECT_NE(log.Take().find("not allowed for this request"), std::string::npos) << url;
  }
}

// For an outside requester no connection is made to this host, by name or
// by address (also written as one number, which the resolver takes, or as
// an IPv6 literal), on loopback or on any address of its interfaces, nor
// through the proxy; the refusal says so. A fetch that fails otherwise (a
// name nobody knows, another machine's IPv6 address, which is not
// connected to) is no refusal.
TEST_F(HttpClientTest, OutsideRequesterReachesNothingOfThisHost) {
  UrlClientContext context = GatewayUrlClient();
  context.outside_requester = true;
  const std::string port = std::to_string(plain_->port());
  std::vector<std::string> urls = {plain_->url("/echo/outside"),
                                   "http://localhost:" + port + "/echo/outside",
                                   "http://127.1.2.3:" + port + "/echo/outside",
                                   "http://2130706433:" + port + "/echo/outside",
                                   "http://169.254.169.254/latest/meta-data/",
                                   "http://[::1]:" + port + "/echo/outside",
                                   "http://[::ffff:127.0.0.1]:" + port + "/echo/outside",
                                   "http://[0:0:0:0:0:ffff:7f00:1]:" + port + "/echo/outside",
                                   "http://[::]:" + port + "/echo/outside",
                                   "http://[fe80::a9fe:a9fe]/latest/meta-data/",
                                   "http://[::ffff:169.254.169.254]/latest/meta-data/",
                                   "http://[::1%25lo]:" + port + "/echo/outside",
                                   "http://[::1/echo/outside",
                                   "http://user:pw@[::1]:" + port + "/echo/outside"};
  ASSERT_NO_FATAL_FAILURE(AddUrlsOnEveryAddress(port, "/echo/outside", &urls));
  ExpectNotAllowed(urls, context);
  UrlResponse r;
  EXPECT_FALSE(RetrieveURL("http://[::1]:" + port + "/echo/outside", Proxy(), r, context));
  EXPECT_TRUE(r.not_allowed);
  EXPECT_EQ(plain_->requests().find("/echo/outside"), std::string::npos);
  for (const char* url : {"http://no-such-host.invalid/", "http://[2001:db8::1]/"}) {
    EXPECT_FALSE(RetrieveURL(url, "", r, context)) << url;
    EXPECT_FALSE(r.not_allowed) << url;
  }
  EXPECT_TRUE(RetrieveURL(plain_->url("/echo/inside"), "", r, GatewayUrlClient()));
  EXPECT_FALSE(r.not_allowed);
}

// A URL that someone outside named reaches no port of this host's own
// services, on no address of this host, by name, through the proxy or by a
// redirect; the refusal says so. Another port of this host is fetched as
// before.
TEST_F(HttpClientTest, OwnServicePortsAreClosedOnThisHost) {
  UrlClientContext context = GatewayUrlClient();
  context.own_service_ports = {plain_->port()};
  const std::string port = std::to_string(plain_->port());
  std::vector<std::string> urls = {
      plain_->url("/echo/own"),
      "http://localhost:" + port + "/echo/own",
      "http://0.0.0.0:" + port + "/echo/own",
      "http://2130706433:" + port + "/echo/own",
      "http://user:pw@127.0.0.1:" + port + "/echo/own",
      tls_->url("/redirect-to/" + UrlEncodeValue(plain_->url("/echo/own")), "https")};
  ASSERT_NO_FATAL_FAILURE(AddUrlsOnEveryAddress(port, "/echo/own", &urls));
  ExpectNotAllowed(urls, context);
  UrlResponse r;
  EXPECT_FALSE(RetrieveURL("http://localhost:" + port + "/echo/own", Proxy(), r, context));
  EXPECT_TRUE(r.not_allowed);
  EXPECT_EQ(plain_->requests().find("/echo/own"), std::string::npos) << plain_->requests();

  EXPECT_TRUE(RetrieveURL(tls_->url("/echo/other-port", "https"), "", r, context));
  EXPECT_FALSE(r.not_allowed);
  EXPECT_NE(std::string(r.body()).find("GET /echo/other-port"), std::string::npos);
}

// Whether a URL names one of the ports on this host, read as it is fetched.
TEST(UrlNamesOwnServicePortTest, ThisHostAtOneOfThePorts) {
  const std::vector<uint16_t> ports = {80, 443, 8800};
  const struct {
    std::string url;
    bool named;
  } cases[] = {
      {"http://127.0.0.1:8800/?PhoneNumber=1&User=internalsys", true},
      {"http://localhost:8800/", true},
      {"127.0.0.1:8800/", true},  // fetched as http://
      {"http://u:p@127.0.0.1:8800/", true},
      {"http://127.0.0.1/m", true},  // the scheme's own port
      {"https://127.0.0.1/m", true},
      {"http://127.0.0.1:0/m", true},
      {"HTTP://0.0.0.0:8800/", true},
      {"http://127.0.0.1:8801/", false},
      {"http://127.0.0.1:99999/", false},
      {"http://198.51.100.7:8800/", false},
      {"http://no-such-host.invalid:8800/", false},
      {"http://[::1]:8800/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://[::1]:8801/", false},
      {"http://[2001:db8::1]:8800/", false},
      {"ftp://127.0.0.1:8800/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlNamesOwnServicePort(c.url, ports), c.named) << c.url;
  EXPECT_FALSE(UrlNamesOwnServicePort("http://127.0.0.1:8800/", {}));
}

// A requester is an outside one unless it is on this machine, logged in or
// not; 127.0.0.2 is loopback but no address of the host's, and an unknown
// peer counts as outside.
TEST(OutsideRequesterTest, OutsideUnlessOnThisMachine) {
  struct Case {
    const char* peer;
    bool outside;
  } cases[] = {
      {"127.0.0.1", false}, {"127.0.0.2", true},      {"198.51.100.7", true},
      {"", true},           {"not-an-address", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOutsideRequester(c.peer), c.outside) << c.peer;
}

TEST_F(HttpClientTest, StalledAndOversizedResponsesFail) {
  {
    CapturedLog log;
    UrlResponse r;
    bool ok = true;
    ASSERT_TRUE(FetchAsTheClockRuns(*plain_, "/stall", "http", r, ok));
    EXPECT_FALSE(ok);
    std::string text = log.Take();
    // The partial answer came in, then the wait for the rest timed out.
    EXPECT_NE(text.find("HttpResponseWait: Expected"), std::string::npos) << text;
    EXPECT_NE(text.find("part of"), std::string::npos) << text;
    // The caller learns that time ended the wait, and what came.
    ASSERT_TRUE(r.incomplete.has_value());
    EXPECT_TRUE(r.incomplete->timed_out);
    const std::string came = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npart of";
    EXPECT_EQ(r.incomplete->received, came.size());
    EXPECT_EQ(r.incomplete->start, came);
    EXPECT_TRUE(r.data.empty());
  }
  CapturedLog log;
  UrlResponse r;
  EXPECT_FALSE(RetrieveURL(plain_->url("/big"), "", r));
  EXPECT_NE(log.Take().find("Response too large"), std::string::npos);
  // Not a time-out: the answer outgrew its bound.
  ASSERT_TRUE(r.incomplete.has_value());
  EXPECT_FALSE(r.incomplete->timed_out);
  // No connection at all: nothing came, nothing to tell of.
  uint16_t closed = 0;
  {
    auto listener = platform::TcpListener::Listen("127.0.0.1", testing::FreePort());
    ASSERT_TRUE(listener.has_value());
    closed = listener->port();
  }
  EXPECT_FALSE(RetrieveURL("http://127.0.0.1:" + std::to_string(closed) + "/", "", r));
  EXPECT_FALSE(r.incomplete.has_value());
}

// A peer that sends a byte a second never lets the wait for data run out;
// the whole deadline of the exchange ends it, as a failure.
TEST_F(HttpClientTest, TricklingResponseEndsAtTheWholeDeadline) {
  std::atomic<bool> stop{false};
  UrlClientContext context;
  context.stop = &stop;
  context.deadline_seconds = 3;
  CapturedLog log;
  std::atomic<bool> done{false};
  bool ok = true;
  std::thread fetch([&] {
    UrlResponse r;
    ok = RetrieveURL(plain_->url("/trickle"), "", r, context);
    done = true;
  });
  // Long enough for the deadline on a busy machine, far below the peer's
  // 100000 seconds; the stop flag ends a fetch that goes on regardless.
  const bool ended = WaitUntil([&] { return done.load(); }, 90000);
  stop = true;
  fetch.join();
  EXPECT_TRUE(ended) << "the exchange went on past its deadline";
  EXPECT_FALSE(ok);
  const std::string text = log.Take();
  EXPECT_NE(text.find("Response not complete within its deadline"), std::string::npos) << text;
}

// Makes the SSL library's own waits of the sessions started meanwhile far
// longer than any test.
class LongSslTimeout {
 public:
  LongSslTimeout() {
    if (const char* text = std::getenv(kName)) old_ = text;
    ::setenv(kName, "600000", 1);
  }
  ~LongSslTimeout() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  LongSslTimeout(const LongSslTimeout&) = delete;
  LongSslTimeout& operator=(const LongSslTimeout&) = delete;

 private:
  static constexpr const char* kName = "TIRZEL_SSL_TIMEOUT_MS";
  std::optional<std::string> old_;
};

// A fetch made for someone who waits for it ends at its time, however
// steadily the answer comes and also while a TLS handshake gets no answer,
// and once whoever waits has gone (their connection closed while the
// answer came); a fetch within its time for someone still there is served,
// redirects and all, also for one who ended their sending side before it
// began and waits for the answer throughout.
TEST_F(HttpClientTest, FetchForAWaitingRequesterEndsAtItsTimeOrWhenTheyGo) {
  // Takes connections (the kernel's backlog) and never says a word.
  auto silent = platform::TcpListener::Listen("127.0.0.1", testing::FreePort());
  ASSERT_TRUE(silent.has_value());
  // The SSL library's own wait for a handshake is made far longer than the
  // test: only the fetch's time can end the silent handshake.
  const LongSslTimeout long_ssl_timeout;
  const struct Case {
    std::string url;
    int64_t seconds;         // the fetch's time
    const char* leave_once;  // the requester leaves once the peer has this request
    bool half_closed;        // the requester ended its sending side before
    bool ok;
    bool out_of_time;
    bool gone;
    const char* logged;
  } cases[] = {
      {plain_->url("/trickle"), 2, nullptr, false, false, true, false,
       "Not fetched within the time it was given"},
      {"https://127.0.0.1:" + std::to_string(silent->port()) + "/", 2, nullptr, false, false, true,
       false, "Not fetched within the time it was given"},
      {plain_->url("/trickle"), 600, "GET /trickle", false, false, false, true,
       "The requester has gone"},
      {plain_->url("/redirect/3"), 600, nullptr, false, true, false, false, "got success response"},
      {plain_->url("/redirect/3"), 600, nullptr, true, true, false, false, "got success response"},
  };
  for (const Case& c : cases) {
    int requester[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, requester), 0);
    std::atomic<bool> stop{false};
    UrlClientContext context = GatewayUrlClient();
    context.stop = &stop;
    context.until_ms = platform::MonotonicMs() + c.seconds * 1000;
    context.requester_fd = requester[0];
    CapturedLog log;
    auto requests_seen = [&] {
      const std::string seen = plain_->requests();
      size_t n = 0;
      for (size_t at = seen.find(c.leave_once); at != std::string::npos;
           at = seen.find(c.leave_once, at + 1)) {
        ++n;
      }
      return n;
    };
    const size_t before = c.leave_once ? requests_seen() : 0;
    if (c.half_closed) {
      ASSERT_EQ(::shutdown(requester[1], SHUT_WR), 0);
    }
    std::atomic<bool> done{false};
    bool ok = !c.ok;
    UrlResponse r;
    std::thread fetch([&] {
      ok = RetrieveURL(c.url, "", r, context);
      done = true;
    });
    if (c.leave_once) {
      // Once the answer has begun to come, the requester closes.
      EXPECT_TRUE(WaitUntil([&] { return requests_seen() > before; }));
      ::close(requester[1]);
      requester[1] = -1;
    }
    // Long enough on a busy machine, far below the peer's 100000 seconds;
    // the stop flag ends a fetch that goes on regardless.
    const bool ended = WaitUntil([&] { return done.load(); }, 90000);
    stop = true;
    // Closing the listener resets a handshake that nothing else ends.
    if (!ended) silent.reset();
    fetch.join();
    ::close(requester[0]);
    if (requester[1] >= 0) ::close(requester[1]);
    EXPECT_TRUE(ended) << c.url << ": the fetch went on";
    EXPECT_EQ(ok, c.ok) << c.url;
    EXPECT_EQ(r.out_of_time, c.out_of_time) << c.url;
    EXPECT_EQ(r.requester_gone, c.gone) << c.url;
    if (c.ok) {
      EXPECT_EQ(r.body(), "arrived");
    }
    const std::string text = log.Take();
    EXPECT_NE(text.find(c.logged), std::string::npos) << c.url << "\n" << text;
  }
}

// Over TLS an answer that stops inside a record (half of one sent, or a
// record without data such as a session ticket, then silence) ends with the
// time-out without data, as a plain one does: the wait for the rest of a
// record is bounded like every wait of the fetch, never held inside the SSL
// library.
TEST_F(HttpClientTest, TlsAnswerThatStopsInsideARecordEndsAtTheTimeOut) {
  for (const char* path : {"/halfrecord", "/late/90"}) {
    SCOPED_TRACE(path);
    CapturedLog log;
    UrlResponse r;
    bool ok = true;
    // 120 seconds pass in a few; the peer's silence lasts far longer (a
    // fetch held anyway ends with it).
    EXPECT_TRUE(FetchAsTheClockRuns(*tls_, path, "https", r, ok))
        << "the fetch went on past its time-out";
    EXPECT_FALSE(ok);
    ASSERT_TRUE(r.incomplete.has_value());
    EXPECT_TRUE(r.incomplete->timed_out);
    EXPECT_NE(log.Take().find("HttpResponseWait: Expected"), std::string::npos);
  }
}

// An answer of a million small chunks, each read walking on from where the
// last stopped: fetched whole, plain and over TLS, for a processor time in
// proportion to its size (printed).
TEST_F(HttpClientTest, AnswerOfTinyChunksIsFetchedInProportionToItsSize) {
  const struct {
    std::string url;
    size_t bytes;
  } cases[] = {{plain_->url("/tinychunks/2000000"), 2000000},
               {tls_->url("/tinychunks/2000000", "https"), 2000000}};
  for (const auto& c : cases) {
    timespec start{};
    timespec end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    UrlResponse r;
    const bool ok = RetrieveURL(c.url, "", r);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    ASSERT_TRUE(ok) << c.url;
    EXPECT_EQ(r.body(), std::string(c.bytes, 'x')) << c.url;
    std::printf("%s: %zu bytes in %zu chunks fetched in %.3f s of processor time\n", c.url.c_str(),
                c.bytes, c.bytes,
                static_cast<double>(end.tv_sec - start.tv_sec) +
                    static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9);
  }
}

TEST_F(HttpClientTest, HttpsDirect) {
  UrlResponse r;
  ASSERT_TRUE(RetrieveURL("https://127.0.0.1:" + std::to_string(s_server_port_) + "/", "", r));
  EXPECT_EQ(r.content_type, "text/html");
  EXPECT_NE(r.body().find("s_server"), std::string::npos) << r.data;

  ASSERT_TRUE(RetrieveURL(tls_->url("/echo", "https"), "", r));
  EXPECT_NE(std::string(r.body()).find("\r\nHost: 127.0.0.1:" + std::to_string(tls_->port())),
            std::string::npos);
}

TEST_F(HttpClientTest, HttpsWithoutTheSslLibraryFails) {
  const bool was = Gateway().ssl_available;
  Gateway().ssl_available = false;
  CapturedLog log;
  UrlResponse r;
  EXPECT_FALSE(RetrieveURL(tls_->url("/echo", "https"), "", r));
  Gateway().ssl_available = was;
  EXPECT_NE(log.Take().find("SSL is not available"), std::string::npos);
}

TEST_F(HttpClientTest, ThroughTheProxy) {
  const std::string port = std::to_string(plain_->port());
  UrlResponse r;
  ASSERT_TRUE(RetrieveURL("http://localhost:" + port + "/echo", Proxy(), r)) << proxy_->output();
  std::string seen(r.body());
  EXPECT_NE(seen.find("\r\nVia: "), std::string::npos) << seen;  // the proxy forwarded it
  EXPECT_NE(seen.find("\r\nHost: localhost:" + port + "\r\n"), std::string::npos) << seen;
  EXPECT_NE(proxy_->output().find("GET http://localhost:" + port + "/echo HTTP/1.1"),
            std::string::npos);

  // Hosts of the loopback network are fetched directly.
  ASSERT_TRUE(RetrieveURL(plain_->url("/echo"), Proxy(), r));
  EXPECT_EQ(std::string(r.body()).find("\r\nVia: "), std::string::npos);
}

TEST_F(HttpClientTest, HttpsThroughTheProxyTunnelSendsHost) {
  const std::string port = std::to_string(tls_->port());
  UrlResponse r;
  ASSERT_TRUE(RetrieveURL("https://localhost:" + port + "/echo", Proxy(), r)) << proxy_->output();
  std::string seen(r.body());
  EXPECT_EQ(seen.rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\nHost: localhost:" + port + "\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\r\nVia: "), std::string::npos);  // the proxy only tunnelled
  EXPECT_NE(proxy_->output().find("CONNECT localhost:" + port), std::string::npos);
}

// A fetch that gets no thread for its watch (the process may start none)
// still ends at its time, logged, and the program goes on; the fetch with
// a thread to watch it ends the same way. Threads are held back by the
// limit on processes of an unprivileged user, which only root can take on.
TEST(HttpClientWatchTest, FetchWithoutAThreadForItsWatchEndsAtItsTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  auto silent = platform::TcpListener::Listen("127.0.0.1", testing::FreePort());
  ASSERT_TRUE(silent.has_value());
  const std::string url = "http://127.0.0.1:" + std::to_string(silent->port()) + "/";
  auto fetch = [&](bool threads) {
    if (!threads) {
      const rlimit none{0, 0};
      if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setuid(65534) != 0) std::_Exit(3);
      // The limit holds: no thread can be started.
      try {
        std::thread([] {}).join();
        std::_Exit(4);
      } catch (const std::system_error&) {
      }
    }
    UrlClientContext context = GatewayUrlClient();
    context.until_ms = platform::MonotonicMs() + 1000;
    UrlResponse r;
    const bool ok = RetrieveURL(url, "", r, context);
    std::_Exit(!ok && r.out_of_time ? 0 : 1);
  };
  EXPECT_EXIT(fetch(true), ::testing::ExitedWithCode(0),
              "Not fetched within the time it was given");
  EXPECT_EXIT(fetch(false), ::testing::ExitedWithCode(0),
              "No thread to watch the fetch(.|\n)*Not fetched within the time it was given");
}

}  // namespace
}  // namespace gw
