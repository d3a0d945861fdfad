#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kemblat/kemblat_api.h"
#include "platform/os/process.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/free_port.h"

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct SessionDeleter {
  void operator()(void* s) const { sslFreeSession(s); }
};
using SessionPtr = std::unique_ptr<void, SessionDeleter>;

struct Handshaken {
  SessionPtr client;
  SessionPtr server;
  std::string client_text;
  std::string server_text;
};

// Runs the server side on a thread of its own and the client side here.
Handshaken HandshakeOver(int client_fd, int server_fd) {
  char server_text[2048] = "x";
  char client_text[1024] = "x";
  void* server = nullptr;
  std::thread t([&] { server = sslAcceptSession(server_fd, server_text, sizeof(server_text)); });
  void* client = sslInitSession(client_fd, client_text, sizeof(client_text));
  t.join();
  return {SessionPtr(client), SessionPtr(server), client_text, server_text};
}

std::pair<platform::Socket, platform::Socket> SocketPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {platform::Socket(fds[0]), platform::Socket(fds[1])};
}

std::string Pattern(size_t size, unsigned start) {
  std::string out(size, '\0');
  unsigned x = start * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// Receives until size bytes came, the peer closed or an error.
std::string RecvUpTo(void* session, size_t size) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (out.size() < size) {
    int want = static_cast<int>(std::min(buf.size(), size - out.size()));
    int n = sslRecv(session, buf.data(), want);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

std::string RecvLine(void* session) {
  std::string out;
  char c;
  while (out.size() < 4096 && sslRecv(session, &c, 1) == 1) {
    out.push_back(c);
    if (c == '\n') break;
  }
  return out;
}

bool SendText(void* session, std::string_view text) {
  return sslSend(session, text.data(), static_cast<int>(text.size())) ==
         static_cast<int>(text.size());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs an outside program to its end; its exit code, or -1.
int RunTool(const std::string& command_line, const std::string& output_path) {
  platform::ProcessOptions options;
  options.output_path = output_path;
  auto child = platform::ChildProcess::Start(command_line, options);
  if (!child) return -1;
  auto r = child->Wait(120000);
  if (r.state != platform::ChildProcess::State::kExited) {
    ::kill(child->pid(), SIGKILL);
    return -1;
  }
  return r.exit_code;
}

bool HaveOpensslTool() {
  platform::TempDir tmp;
  return RunTool("openssl version", tmp.file("version.txt")) == 0;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using X509ReqPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

X509Ptr LoadCert(const std::string& path) {
  std::string pem = ReadFile(path);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

X509ReqPtr LoadRequest(const std::string& path) {
  std::string pem = ReadFile(path);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return X509ReqPtr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
}

// Text of a name entry, "" when absent.
std::string NameEntry(const X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// Type of the first subject alternative name (GEN_DNS, GEN_IPADD), -1 for none.
int AltNameType(X509* cert) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return -1;
  int type = sk_GENERAL_NAME_num(names) > 0 ? sk_GENERAL_NAME_value(names, 0)->type : -1;
  GENERAL_NAMES_free(names);
  return type;
}

void Generate(const char* host = "gw.example.com") {
  sslGenerateCertificate("us", "Texas", "Austin", "Example Co", "Messaging", host,
                         "admin@example.com", "secret");
}

// A fresh, empty program directory for each test.
class KemblatCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sslInitLib(), 1); }
  std::string File(const char* name) const { return dir_.file(name); }

  platform::TempDir dir_;
  ScopedEnv program_dir_{platform::kProgramDirEnv, dir_.path()};
};

// A program directory with a server certificate, made once for the suite.
class KemblatSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<platform::TempDir>();
    ScopedEnv env(platform::kProgramDirEnv, dir_->path());
    Generate();
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    ASSERT_EQ(sslInitLib(), 1);
    ASSERT_EQ(sslServerCertExists(), 1);
  }
  static std::string CertDir() { return dir_->path(); }

  static inline std::unique_ptr<platform::TempDir> dir_;
  ScopedEnv program_dir_{platform::kProgramDirEnv, dir_->path()};
};

TEST(KemblatLibrary, LoadsByNameAndExportsOnlyTheEntryPoints) {
  void* lib = ::dlopen(GW_OUT_DIR "/" KEMBLAT_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  for (const char* name :
       {"sslInitSession", "sslAcceptSession", "sslFreeSession", "sslSend", "sslRecv",
        "sslDataPending", "sslInitLib", "sslTermLib", "sslServerCertExists", "sslSignedCertExists",
        "sslGenerateCertificate", "sslAcceptSessionStep", "sslRecvNoWait"}) {
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  }
  // The library's own copy of the platform layer stays private.
  EXPECT_EQ(::dlsym(lib, "_ZN8platform19GetProgramDirectoryB5cxx11Ev"), nullptr);
  EXPECT_EQ(::dlsym(lib, "_ZN8platform19GetProgramDirectoryEv"), nullptr);
  auto init = reinterpret_cast<SslInitLibFn>(::dlsym(lib, "sslInitLib"));
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init(), 1);
  EXPECT_EQ(init(), 1);  // a second start changes nothing
  ::dlclose(lib);
}

TEST_F(KemblatCertificateTest, GeneratesKeyCertificateAndSignRequest) {
  EXPECT_EQ(sslServerCertExists(), 0);
  EXPECT_EQ(sslSignedCertExists(), 0);

  Generate();
  ASSERT_EQ(sslServerCertExists(), 1);
  EXPECT_EQ(sslSignedCertExists(), 0);

  struct stat st;
  ASSERT_EQ(::stat(File("SSL.KEY").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  X509Ptr cert = LoadCert(File("SSL.CRT"));
  X509ReqPtr req = LoadRequest(File("SSL.CSR"));
  ASSERT_TRUE(cert);
  ASSERT_TRUE(req);
  // The request is signed by the key of the certificate and names the same subject.
  EVP_PKEY* req_key = X509_REQ_get0_pubkey(req.get());
  EXPECT_EQ(X509_REQ_verify(req.get(), req_key), 1);
  EXPECT_EQ(EVP_PKEY_eq(req_key, X509_get0_pubkey(cert.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_REQ_get_subject_name(req.get()), X509_get_subject_name(cert.get())),
            0);
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(NameEntry(subject, NID_countryName), "US");
  EXPECT_EQ(NameEntry(subject, NID_stateOrProvinceName), "Texas");
  EXPECT_EQ(NameEntry(subject, NID_localityName), "Austin");
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "Example Co");
  EXPECT_EQ(NameEntry(subject, NID_organizationalUnitName), "Messaging");
  EXPECT_EQ(NameEntry(subject, NID_commonName), "gw.example.com");
  EXPECT_EQ(NameEntry(subject, NID_pkcs9_emailAddress), "admin@example.com");
  EXPECT_EQ(AltNameType(cert.get()), GEN_DNS);
  EXPECT_EQ(X509_check_host(cert.get(), "gw.example.com", 0, 0, nullptr), 1);
  EXPECT_GE(X509_REQ_get_attr_by_NID(req.get(), NID_pkcs9_challengePassword, -1), 0);
  EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
}

TEST_F(KemblatCertificateTest, OddIdentityTextsStillGiveACertificate) {
  const std::string long_host(300, 'h');
  struct Case {
    const char* label;
    const char* country;
    const char* city;
    const char* host;
    std::string want_country;
    std::string want_cn;
    int want_alt;
  } cases[] = {
      {"lower-case country, DNS name", "de", "Berlin", "sms.example.net", "DE", "sms.example.net",
       GEN_DNS},
      {"three-letter country left out, IP host", "USA", "Austin", "10.1.2.3", "", "10.1.2.3",
       GEN_IPADD},
      {"host too long for the common name", "US", "", long_host.c_str(), "US", std::string(64, 'h'),
       GEN_DNS},
      {"list separators in the host give no alternative name", "US", "", "a.example,IP:1.2.3.4",
       "US", "a.example,IP:1.2.3.4", -1},
      {"Latin-1 city", "AT", "Wien \xF6st", "gw.example.at", "AT", "gw.example.at", GEN_DNS},
      {"nothing at all", nullptr, nullptr, nullptr, "", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(File("SSL.CRT").c_str());
    sslGenerateCertificate(c.country, nullptr, c.city, "", nullptr, c.host, nullptr, nullptr);
    EXPECT_EQ(sslServerCertExists(), 1);
    X509Ptr cert = LoadCert(File("SSL.CRT"));
    ASSERT_TRUE(cert);
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(NameEntry(subject, NID_countryName), c.want_country);
    EXPECT_EQ(NameEntry(subject, NID_commonName), c.want_cn);
    EXPECT_EQ(AltNameType(cert.get()), c.want_alt);
  }
}

TEST_F(KemblatCertificateTest, ServesTheCertificateSignedByAnAuthorityWhileItFitsTheKey) {
  if (!HaveOpensslTool()) GTEST_SKIP() << "openssl program not installed";
  platform::TempDir ca;
  const std::string log = ca.file("tool.log");
  ASSERT_EQ(RunTool("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ca.file("ca.key") +
                        " -out " + ca.file("ca.crt") + " -subj \"/CN=Test Authority\" -days 2",
                    log),
            0)
      << ReadFile(log);
  auto sign_request = [&] {
    return RunTool("openssl x509 -req -in " + File("SSL.CSR") + " -CA " + ca.file("ca.crt") +
                       " -CAkey " + ca.file("ca.key") + " -CAcreateserial -days 2 -out " +
                       ca.file("signed.pem"),
                   log) == 0 &&
           RunTool("openssl x509 -in " + ca.file("signed.pem") + " -outform DER -out " +
                       ca.file("signed.der"),
                   log) == 0;
  };
  // Whether a client that trusts only the test authority accepts our server.
  auto verified_by_client = [&] {
    auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    if (!listener) return false;
    WriteFile(ca.file("in.txt"), "");
    auto client = platform::ChildProcess::Start(
        "sh -c \"openssl s_client -connect 127.0.0.1:" + std::to_string(listener->port()) +
            " -CAfile " + ca.file("ca.crt") + " -verify_return_error -brief < " +
            ca.file("in.txt") + "\"",
        {ca.file("client.txt"), true});
    if (!client) return false;
    auto accepted = listener->Accept(60000);
    if (accepted.status != platform::TcpListener::AcceptStatus::kAccepted) return false;
    char text[2048];
    SessionPtr session(sslAcceptSession(accepted.socket.fd(), text, sizeof(text)));
    session.reset();
    accepted.socket.Close();
    client->Wait(60000);
    return ReadFile(ca.file("client.txt")).find("Verification: OK") != std::string::npos;
  };

  Generate();
  ASSERT_TRUE(sign_request()) << ReadFile(log);
  const std::string signed_pem = ReadFile(ca.file("signed.pem"));
  const std::string signed_der = ReadFile(ca.file("signed.der"));
  const std::string ca_pem = ReadFile(ca.file("ca.crt"));
  EXPECT_FALSE(verified_by_client());

  struct Case {
    const char* label;
    const char* file_name;
    std::string contents;
    bool want_signed;
  } cases[] = {
      {"PEM with the authority after it", "SSL.CA", signed_pem + ca_pem, true},
      {"authority first, then ours", "SSL.CA", ca_pem + signed_pem, true},
      {"DER", "SSL.CA", signed_der, true},
      {"name in another case", "ssl.ca", signed_pem, true},
      {"not a certificate", "SSL.CA", "-----BEGIN CERTIFICATE-----\nbm9wZQ==\n", false},
      {"only the authority's certificate", "SSL.CA", ca_pem, false},
      {"empty", "SSL.CA", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(File("SSL.CA").c_str());
    ::unlink(File("ssl.ca").c_str());
    WriteFile(File(c.file_name), c.contents);
    EXPECT_EQ(sslSignedCertExists(), c.want_signed ? 1 : 0);
    EXPECT_EQ(sslServerCertExists(), 1);
    EXPECT_EQ(verified_by_client(), c.want_signed);
  }

  // A new key makes the signed certificate useless: the self-signed one serves.
  ::unlink(File("ssl.ca").c_str());
  WriteFile(File("SSL.CA"), signed_pem);
  ASSERT_EQ(sslSignedCertExists(), 1);
  Generate();
  EXPECT_EQ(sslSignedCertExists(), 0);
  EXPECT_EQ(sslServerCertExists(), 1);
  EXPECT_FALSE(verified_by_client());
}

TEST_F(KemblatCertificateTest, AcceptWithoutCertificateFailsWithAReason) {
  auto [a, b] = SocketPair();
  char text[2048] = "";
  EXPECT_EQ(sslAcceptSession(b.fd(), text, sizeof(text)), nullptr);
  EXPECT_NE(std::string(text).find("certificate"), std::string::npos) << text;
}

TEST_F(KemblatCertificateTest, BadArgumentsFailWithoutHarm) {
  char text[16];
  std::memset(text, 'X', sizeof(text));
  // The text is cut to the size given, and nothing after it is touched.
  EXPECT_EQ(sslAcceptSession(-1, text, 8), nullptr);
  EXPECT_EQ(std::strlen(text), 7u);
  for (size_t i = 8; i < sizeof(text); ++i) EXPECT_EQ(text[i], 'X');
  EXPECT_EQ(sslInitSession(-1, nullptr, 0), nullptr);
  EXPECT_EQ(sslInitSession(-1, text, 0), nullptr);
  EXPECT_EQ(text[0], 'I');  // a size of 0 means: write nothing

  void* session = nullptr;
  int wait_ms = 0;
  EXPECT_EQ(sslAcceptSessionStep(-1, &session, &wait_ms, text, sizeof(text)), KEMBLAT_STEP_FAILED);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(sslAcceptSessionStep(0, nullptr, &wait_ms, text, sizeof(text)), KEMBLAT_STEP_FAILED);

  char buf[4];
  EXPECT_EQ(sslSend(nullptr, "x", 1), -1);
  EXPECT_EQ(sslRecv(nullptr, buf, sizeof(buf)), -1);
  EXPECT_EQ(sslRecvNoWait(nullptr, buf, sizeof(buf), 0), -1);
  EXPECT_EQ(sslDataPending(nullptr), -1);
  sslFreeSession(nullptr);
}

TEST_F(KemblatSessionTest, CarriesDataBothWays) {
  auto [c, s] = SocketPair();
  Handshaken h = HandshakeOver(c.fd(), s.fd());
  ASSERT_TRUE(h.client) << h.client_text;
  ASSERT_TRUE(h.server) << h.server_text;
  EXPECT_NE(h.client_text.find("TLSv1."), std::string::npos) << h.client_text;
  EXPECT_EQ(h.server_text, "");

  // Shared state may be dropped while sessions are open.
  sslTermLib();

  const std::string up = Pattern(1 << 20, 1);
  const std::string down = Pattern(1 << 20, 2);
  std::string got_up;
  std::thread server([&] {
    got_up = RecvUpTo(h.server.get(), up.size());
    EXPECT_TRUE(SendText(h.server.get(), down));
    EXPECT_TRUE(SendText(h.server.get(), std::string(100, 'p')));
  });
  EXPECT_TRUE(SendText(h.client.get(), up));
  std::string got_down = RecvUpTo(h.client.get(), down.size());
  server.join();
  EXPECT_TRUE(got_up == up) << "received " << got_up.size() << " bytes";
  EXPECT_TRUE(got_down == down) << "received " << got_down.size() << " bytes";

  // A partial read leaves the rest of the record waiting inside the session.
  char buf[200];
  ASSERT_EQ(sslRecv(h.client.get(), buf, 10), 10);
  EXPECT_EQ(sslDataPending(h.client.get()), 90);
  EXPECT_EQ(sslRecv(h.client.get(), buf, sizeof(buf)), 90);
  EXPECT_EQ(sslDataPending(h.client.get()), 0);
  EXPECT_EQ(sslSend(h.client.get(), buf, 0), 0);

  // An orderly end reads as 0; the socket stays with its owner.
  h.client.reset();
  EXPECT_EQ(sslRecv(h.server.get(), buf, sizeof(buf)), 0);
  EXPECT_EQ(::write(c.fd(), "x", 1), 1);
  EXPECT_EQ(sslInitLib(), 1);
}

TEST_F(KemblatSessionTest, ManyConnectionsAtOnce) {
  constexpr int kConnections = 8;
  std::vector<std::thread> threads;
  std::vector<int> ok(kConnections, 0);
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([i, &ok] {
      auto [c, s] = SocketPair();
      Handshaken h = HandshakeOver(c.fd(), s.fd());
      if (!h.client || !h.server) return;
      const std::string data = Pattern(64 * 1024, 10 + unsigned(i));
      std::thread echo([&] { SendText(h.server.get(), RecvUpTo(h.server.get(), data.size())); });
      bool sent = SendText(h.client.get(), data);
      std::string back = RecvUpTo(h.client.get(), data.size());
      echo.join();
      ok[size_t(i)] = sent && back == data;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(ok[size_t(i)], 1) << "connection " << i;
}

// A peer that stalls or speaks something else costs a handshake only the time
// limit, and the reason comes back in the text.
TEST_F(KemblatSessionTest, HostileHandshakesEndWithAReason) {
  ScopedEnv limit(KEMBLAT_TIMEOUT_ENV, "300");
  enum class Peer { kSilent, kGarbage, kHangUp };
  struct Case {
    const char* label;
    bool we_accept;
    Peer peer;
    const char* want;
  } cases[] = {
      {"silent client", true, Peer::kSilent, "timed out after 300 ms"},
      {"client speaks HTTP", true, Peer::kGarbage, "handshake failed"},
      {"client hangs up", true, Peer::kHangUp, "handshake failed"},
      {"silent server", false, Peer::kSilent, "timed out after 300 ms"},
      {"server speaks SMTP", false, Peer::kGarbage, "handshake failed"},
      {"server hangs up", false, Peer::kHangUp, "handshake failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [ours, theirs] = SocketPair();
    if (c.peer == Peer::kGarbage) {
      std::string junk = c.we_accept ? "GET / HTTP/1.0\r\n\r\n" : "220 mail ready\r\n";
      junk += std::string(2000, 'z');
      ASSERT_TRUE(platform::SendAll(theirs.fd(), junk, 1000));
    } else if (c.peer == Peer::kHangUp) {
      theirs.Close();
    }
    char text[2048] = "";
    void* session = c.we_accept ? sslAcceptSession(ours.fd(), text, sizeof(text))
                                : sslInitSession(ours.fd(), text, sizeof(text));
    EXPECT_EQ(session, nullptr);
    sslFreeSession(session);
    EXPECT_NE(std::string(text).find(c.want), std::string::npos) << text;
  }
}

// After the handshake, a peer that breaks the stream never leaves a receive
// hanging for good.
TEST_F(KemblatSessionTest, BrokenStreamsAfterTheHandshake) {
  ScopedEnv limit(KEMBLAT_TIMEOUT_ENV, "300");
  struct Case {
    const char* label;
    std::string raw;  // bytes the peer writes past its session
    bool hang_up;
    int want;
  } cases[] = {
      {"part of a record header, then silence", std::string("\x17\x03\x03", 3), false, -1},
      {"part of a record body, then silence",
       std::string("\x17\x03\x03\x00\x40"
                   "abc",
                   8),
       false, -1},
      {"a record that does not decrypt",
       std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'g'), false, -1},
      {"hang-up without a close notice", "", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [cl, sv] = SocketPair();
    Handshaken h = HandshakeOver(cl.fd(), sv.fd());
    ASSERT_TRUE(h.client && h.server) << h.client_text << h.server_text;
    // Let the server's session tickets arrive first.
    ASSERT_TRUE(SendText(h.server.get(), "ready\n"));
    ASSERT_EQ(RecvLine(h.client.get()), "ready\n");
    if (!c.raw.empty()) {
      ASSERT_TRUE(platform::SendAll(sv.fd(), c.raw, 1000));
    }
    if (c.hang_up) {
      // Gone without a close notice: the session cannot send one any more.
      ::shutdown(sv.fd(), SHUT_RDWR);
      h.server.reset();
    }
    char buf[256];
    EXPECT_EQ(sslRecv(h.client.get(), buf, sizeof(buf)), c.want);
    if (c.want < 0) {
      EXPECT_EQ(sslRecv(h.client.get(), buf, sizeof(buf)), -1);
      EXPECT_EQ(sslSend(h.client.get(), "x", 1), -1);
    }
  }
}

// openssl s_client against 127.0.0.1:port, sending dir's in.txt and keeping
// its output in dir's out.txt.
std::optional<platform::ChildProcess> StartOpensslClient(uint16_t port,
                                                         const platform::TempDir& dir) {
  return platform::ChildProcess::Start("sh -c \"openssl s_client -connect 127.0.0.1:" +
                                           std::to_string(port) + " -brief -ign_eof < " +
                                           dir.file("in.txt") + "\"",
                                       {dir.file("out.txt"), true});
}

TEST_F(KemblatSessionTest, AnswersAnOpensslClient) {
  if (!HaveOpensslTool()) GTEST_SKIP() << "openssl program not installed";
  platform::TempDir tmp;
  WriteFile(tmp.file("in.txt"), "hello from the client\n");
  auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
  ASSERT_TRUE(listener);
  auto client = StartOpensslClient(listener->port(), tmp);
  ASSERT_TRUE(client);
  auto accepted = listener->Accept(60000);
  ASSERT_EQ(accepted.status, platform::TcpListener::AcceptStatus::kAccepted);
  char text[2048];
  SessionPtr session(sslAcceptSession(accepted.socket.fd(), text, sizeof(text)));
  ASSERT_TRUE(session) << text;
  EXPECT_EQ(RecvLine(session.get()), "hello from the client\n");
  EXPECT_TRUE(SendText(session.get(), "hello from the server\n"));
  session.reset();
  accepted.socket.Close();
  auto done = client->Wait(60000);
  EXPECT_EQ(done.state, platform::ChildProcess::State::kExited);
  std::string out = ReadFile(tmp.file("out.txt"));
  EXPECT_NE(out.find("hello from the server"), std::string::npos) << out;
  EXPECT_NE(out.find("Protocol version: TLSv1."), std::string::npos) << out;
}

// Runs the server side of a handshake in steps, waiting on the socket here
// as a server's own loop would; the last step's result.
int AcceptInSteps(int fd, void** session, std::string* text) {
  char message[2048] = "";
  for (;;) {
    int wait_ms = -1;
    const int r = sslAcceptSessionStep(fd, session, &wait_ms, message, sizeof message);
    if (r != KEMBLAT_STEP_WAIT) {
      *text = message;
      return r;
    }
    EXPECT_GT(wait_ms, 0);
    EXPECT_NE(*session, nullptr);
    platform::WaitReadable(fd, wait_ms);
  }
}

// An openssl client against a server that never waits inside the library:
// the handshake in steps, then reads that return what has come or say that
// nothing has.
TEST_F(KemblatSessionTest, StepsServeAnOpensslClientWithoutWaiting) {
  if (!HaveOpensslTool()) GTEST_SKIP() << "openssl program not installed";
  platform::TempDir tmp;
  WriteFile(tmp.file("in.txt"), "hello from the client\n");
  auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
  ASSERT_TRUE(listener);
  auto client = StartOpensslClient(listener->port(), tmp);
  ASSERT_TRUE(client);
  auto accepted = listener->Accept(60000);
  ASSERT_EQ(accepted.status, platform::TcpListener::AcceptStatus::kAccepted);
  const int fd = accepted.socket.fd();
  void* raw = nullptr;
  std::string text;
  ASSERT_EQ(AcceptInSteps(fd, &raw, &text), KEMBLAT_STEP_DONE) << text;
  SessionPtr session(raw);

  // The line, looked at first and then taken, as it comes.
  std::string peeked, got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    const int p = sslRecvNoWait(session.get(), buf, sizeof buf, 1);
    if (p == KEMBLAT_NOTHING_YET) {
      ASSERT_EQ(platform::WaitReadable(fd, 60000), platform::WaitResult::kReady);
      continue;
    }
    ASSERT_GT(p, 0);
    peeked.assign(buf, static_cast<size_t>(p));
    const int n = sslRecvNoWait(session.get(), buf, sizeof buf, 0);
    ASSERT_EQ(n, p);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), peeked);
    got += peeked;
  }
  EXPECT_EQ(got, "hello from the client\n");
  EXPECT_EQ(sslRecvNoWait(session.get(), buf, sizeof buf, 0), KEMBLAT_NOTHING_YET);
  EXPECT_TRUE(SendText(session.get(), "hello from the server\n"));
  session.reset();
  accepted.socket.Close();
  auto done = client->Wait(60000);
  EXPECT_EQ(done.state, platform::ChildProcess::State::kExited);
  EXPECT_NE(ReadFile(tmp.file("out.txt")).find("hello from the server"), std::string::npos);
}

// A client that stalls in the middle of the handshake costs no wait: each
// step returns at once, and a step after the handshake's time fails with the
// reason; one that speaks something else fails at once.
TEST_F(KemblatSessionTest, StepsOfAHostileHandshakeEndWithAReason) {
  ScopedEnv limit(KEMBLAT_TIMEOUT_ENV, "300");
  struct Case {
    const char* label;
    std::string sent;
    const char* want;
  } cases[] = {
      // A record header announcing 512 bytes of a ClientHello, and 3 of them.
      {"part of a client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8),
       "timed out after 300 ms"},
      {"client speaks HTTP", "GET / HTTP/1.0\r\n\r\n", "handshake failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [ours, theirs] = SocketPair();
    ASSERT_TRUE(platform::SendAll(theirs.fd(), c.sent, 1000));
    void* session = nullptr;
    std::string text;
    EXPECT_EQ(AcceptInSteps(ours.fd(), &session, &text), KEMBLAT_STEP_FAILED);
    EXPECT_EQ(session, nullptr);
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
}

TEST_F(KemblatSessionTest, TalksToAnOpensslServer) {
  if (!HaveOpensslTool()) GTEST_SKIP() << "openssl program not installed";
  platform::TempDir tmp;
  const uint16_t port = ::testing_support::FreePort();
  // The server turns every line round and sends it back.
  auto server = platform::ChildProcess::Start(
      "openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
          platform::JoinPath(CertDir(), "SSL.CRT") + " -key " +
          platform::JoinPath(CertDir(), "SSL.KEY") + " -naccept 1 -rev -quiet",
      {tmp.file("server.txt"), true});
  ASSERT_TRUE(server);
  std::optional<platform::Socket> sock;
  for (int i = 0; i < 600 && !sock; ++i) {
    sock = platform::ConnectTcp("127.0.0.1", port, 1000);
    if (!sock && server->Wait(100).state != platform::ChildProcess::State::kStillRunning) break;
  }
  ASSERT_TRUE(sock) << ReadFile(tmp.file("server.txt"));
  char text[1024];
  SessionPtr session(sslInitSession(sock->fd(), text, sizeof(text)));
  ASSERT_TRUE(session) << text;
  EXPECT_TRUE(SendText(session.get(), "hello server\n"));
  EXPECT_EQ(RecvLine(session.get()), "revres olleh\n");
  session.reset();
  sock->Close();
  auto done = server->Wait(60000);
  EXPECT_EQ(done.state, platform::ChildProcess::State::kExited);
  if (done.state != platform::ChildProcess::State::kExited) ::kill(server->pid(), SIGKILL);
}

}  // namespace
