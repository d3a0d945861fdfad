// TLS sessions over the callers' sockets, and the C entry points of the library.
//
// Sessions read and write their socket through a BIO of our own so that every
// wait goes through poll with a limit where one is due: a handshake has a
// limit in all (a peer that stalls or sends garbage costs its thread a bounded
// time), and once part of a record has arrived the rest must follow within the
// limit. Waiting for the first byte of new data has no limit, as with a plain
// receive; the callers poll the socket with their own time-outs before that.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/kemblat/kemblat_api.h"
#include "platform/kemblat/openssl_ptr.h"
#include "platform/kemblat/ssl_files.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"

namespace kemblat {
namespace {

constexpr int kDefaultTimeoutMs = 30000;
constexpr long kMaxTimeoutMs = 3600L * 1000;

// Socket waits are real waits on the kernel, so they are timed by the steady
// clock itself rather than by the program's replaceable clock.
using SteadyClock = std::chrono::steady_clock;

int TimeoutMs() {
  const char* text = std::getenv(KEMBLAT_TIMEOUT_ENV);
  if (!text || !*text) return kDefaultTimeoutMs;
  char* end = nullptr;
  errno = 0;
  long ms = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || ms < 1 || ms > kMaxTimeoutMs) return kDefaultTimeoutMs;
  return static_cast<int>(ms);
}

std::string DescribeTimeout(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

// How the socket of one session is read and written.
struct SocketIo {
  int fd = -1;
  int limit_ms = kDefaultTimeoutMs;
  std::optional<SteadyClock::time_point> deadline;  // for the whole handshake
  bool first_wait_unlimited = false;  // waiting for new data: no limit until bytes come
  bool no_wait = false;               // give up rather than wait (closing)
  bool read_no_wait = false;          // a read with nothing there asks to be retried
  bool timed_out = false;
  bool eof = false;  // the peer ended the stream
  int error = 0;     // errno of a failed socket call
};

// Waits until the socket is ready for reading or writing; false on time-out or
// error.
bool WaitForSocket(SocketIo& io, bool for_reading, bool unlimited) {
  if (io.no_wait) {
    io.timed_out = true;
    return false;
  }
  int timeout = platform::kWaitForever;
  if (!unlimited || io.deadline) {
    auto limit = SteadyClock::now() + std::chrono::milliseconds(io.limit_ms);
    if (io.deadline && *io.deadline < limit) limit = *io.deadline;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - SteadyClock::now()).count();
    if (left <= 0) {
      io.timed_out = true;
      return false;
    }
    timeout = static_cast<int>(left);
  }
  platform::WaitResult r =
      for_reading ? platform::WaitReadable(io.fd, timeout) : platform::WaitWritable(io.fd, timeout);
  if (r == platform::WaitResult::kTimeout) io.timed_out = true;
  if (r == platform::WaitResult::kError) io.error = errno;
  return r == platform::WaitResult::kReady;
}

int SocketBioRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  if (!io || len <= 0) return 0;
  for (;;) {
    ssize_t n = ::recv(io->fd, out, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n > 0) {
      io->first_wait_unlimited = false;
      return static_cast<int>(n);
    }
    if (n == 0) {
      io->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      io->error = errno;
      return -1;
    }
    if (io->read_no_wait) {
      BIO_set_retry_read(bio);
      return -1;
    }
    if (!WaitForSocket(*io, true, io->first_wait_unlimited)) return -1;
  }
}

int SocketBioWrite(BIO* bio, const char* in, int len) {
  BIO_clear_retry_flags(bio);
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  if (!io || len <= 0) return 0;
  for (;;) {
    // MSG_NOSIGNAL: a peer that is gone must not raise SIGPIPE in the host.
    ssize_t n = ::send(io->fd, in, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      io->error = errno;
      return -1;
    }
    if (!WaitForSocket(*io, false, false)) return -1;
  }
}

long SocketBioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF: {
      auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
      return io && io->eof ? 1 : 0;
    }
    default:
      return 0;
  }
}

int SocketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int SocketBioDestroy(BIO*) {
  return 1;
}

// The method lives as long as the process: sessions may outlast sslTermLib.
const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kemblat socket");
    if (m &&
        (BIO_meth_set_read(m, SocketBioRead) != 1 || BIO_meth_set_write(m, SocketBioWrite) != 1 ||
         BIO_meth_set_ctrl(m, SocketBioCtrl) != 1 || BIO_meth_set_create(m, SocketBioCreate) != 1 ||
         BIO_meth_set_destroy(m, SocketBioDestroy) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

struct Session {
  SocketIo io;  // the BIO points here: a session never moves
  SslPtr ssl;
  bool broken = false;  // after a fatal error no close notice is sent
};

// The text of the first OpenSSL error queued on this thread, or "".
std::string TakeSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

std::string HandshakeFailureText(const Session& s) {
  if (s.io.timed_out) return "SSL/TLS handshake timed out after " + DescribeTimeout(s.io.limit_ms);
  std::string reason = TakeSslError();
  if (reason.empty() && s.io.error != 0) {
    reason = std::error_code(s.io.error, std::system_category()).message();
  }
  if (reason.empty()) reason = "connection closed by peer";
  return "SSL/TLS handshake failed: " + reason;
}

void PutMessage(char* message, int size, std::string_view text) {
  if (!message || size <= 0) return;
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

void ApplyCommonOptions(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Peers often close without a close notice (HTTP/1.0 answers end with the
  // connection); that reads as an orderly close, as on a plain socket.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Records without application data (session tickets) hand control back to
  // sslRecv, which then waits for new data without a limit again.
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
}

SslCtxShared MakeClientContext() {
  SslCtxShared ctx = WrapContext(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  ApplyCommonOptions(ctx.get());
  // The peer's certificate is not verified: the system connects to message
  // centres and providers that commonly present self-signed certificates, and
  // the callers give no host name to check a certificate against.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

SslCtxShared MakeServerContext(const ServerIdentity& id) {
  SslCtxShared ctx = WrapContext(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return nullptr;
  ApplyCommonOptions(ctx.get());
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  static const unsigned char kSessionContext[] = "kemblat";
  bool ok =
      SSL_CTX_use_certificate(ctx.get(), id.chain.front().get()) == 1 &&
      SSL_CTX_use_PrivateKey(ctx.get(), id.key.get()) == 1 &&
      SSL_CTX_check_private_key(ctx.get()) == 1 &&
      SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof(kSessionContext) - 1) == 1;
  for (size_t i = 1; ok && i < id.chain.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(ctx.get(), id.chain[i].get()) == 1;
  }
  ERR_clear_error();
  return ok ? ctx : nullptr;
}

// Identity of a file's contents as far as the cache cares.
struct FileSignature {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const FileSignature&) const = default;
};

FileSignature Signature(const std::string& path) {
  FileSignature sig;
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return sig;
  sig.present = true;
  sig.dev = st.st_dev;
  sig.ino = st.st_ino;
  sig.size = st.st_size;
  sig.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return sig;
}

struct ServerContextCache {
  bool valid = false;
  std::string dir;
  FileSignature dir_sig;  // names can only change when the directory does
  CredentialPaths paths;
  FileSignature key_sig, cert_sig, ca_sig;
  SslCtxShared ctx;
  bool signed_by_ca = false;
};

struct ServerContext {
  SslCtxShared ctx;
  bool signed_by_ca = false;
};

std::mutex g_mu;
SslCtxShared g_client_ctx;
ServerContextCache g_server;

// The server context for the credentials in the program directory now, loaded
// again whenever one of the files changed.
ServerContext CurrentServerContext() {
  std::string dir = platform::GetProgramDirectory();
  FileSignature dir_sig = Signature(dir);
  std::lock_guard<std::mutex> lock(g_mu);
  ServerContextCache& c = g_server;
  CredentialPaths paths =
      (c.valid && c.dir == dir && c.dir_sig == dir_sig) ? c.paths : FindCredentialPaths(dir);
  FileSignature key_sig = Signature(paths.key);
  FileSignature cert_sig = Signature(paths.cert);
  FileSignature ca_sig = Signature(paths.ca);
  if (!(c.valid && c.dir == dir && c.dir_sig == dir_sig && c.paths == paths &&
        c.key_sig == key_sig && c.cert_sig == cert_sig && c.ca_sig == ca_sig)) {
    c = ServerContextCache{};
    if (auto id = LoadServerIdentity(paths)) {
      c.ctx = MakeServerContext(*id);
      c.signed_by_ca = c.ctx && id->signed_by_ca;
    }
    c.valid = true;
    c.dir = dir;
    c.dir_sig = dir_sig;
    c.paths = paths;
    c.key_sig = key_sig;
    c.cert_sig = cert_sig;
    c.ca_sig = ca_sig;
  }
  ERR_clear_error();
  return ServerContext{c.ctx, c.signed_by_ca};
}

SslCtxShared ClientContext() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_client_ctx) g_client_ctx = MakeClientContext();
  ERR_clear_error();
  return g_client_ctx;
}

// Makes a session on fd whose handshake is due within the time limit from
// now; null with a text on failure.
std::unique_ptr<Session> NewSession(int fd, const SslCtxShared& ctx, std::string* text) {
  const BIO_METHOD* method = SocketBioMethod();
  if (!method) {
    *text = "SSL/TLS library not available";
    return nullptr;
  }
  auto s = std::make_unique<Session>();
  s->io.fd = fd;
  s->io.limit_ms = TimeoutMs();
  ERR_clear_error();
  s->ssl.reset(SSL_new(ctx.get()));
  BIO* bio = s->ssl ? BIO_new(method) : nullptr;
  if (!bio) {
    *text = "Unable to create SSL/TLS session: " + TakeSslError();
    return nullptr;
  }
  BIO_set_data(bio, &s->io);
  SSL_set_bio(s->ssl.get(), bio, bio);  // the session owns the BIO now
  s->io.deadline = SteadyClock::now() + std::chrono::milliseconds(s->io.limit_ms);
  return s;
}

// Makes a session on fd and runs its handshake; null with a text on failure.
std::unique_ptr<Session> Handshake(int fd, const SslCtxShared& ctx, bool server,
                                   std::string* text) {
  std::unique_ptr<Session> s = NewSession(fd, ctx, text);
  if (!s) return nullptr;
  int r = server ? SSL_accept(s->ssl.get()) : SSL_connect(s->ssl.get());
  s->io.deadline.reset();
  if (r != 1) {
    *text = HandshakeFailureText(*s);
    s->broken = true;
    return nullptr;
  }
  if (!server) {
    *text = std::string(SSL_get_version(s->ssl.get())) + ", " +
            SSL_CIPHER_get_name(SSL_get_current_cipher(s->ssl.get()));
  }
  return s;
}

constexpr std::string_view kNoServerCertificate =
    "No usable server certificate and key in the program directory";

void* StartSession(int socket, char* message, int message_size, bool server) {
  PutMessage(message, message_size, "");
  try {
    if (socket < 0) {
      PutMessage(message, message_size, "Invalid socket");
      return nullptr;
    }
    SslCtxShared ctx;
    if (server) {
      ctx = CurrentServerContext().ctx;
      if (!ctx) {
        PutMessage(message, message_size, kNoServerCertificate);
        return nullptr;
      }
    } else {
      ctx = ClientContext();
      if (!ctx) {
        PutMessage(message, message_size, "Unable to set up SSL/TLS: " + TakeSslError());
        return nullptr;
      }
    }
    std::string text;
    std::unique_ptr<Session> s = Handshake(socket, ctx, server, &text);
    PutMessage(message, message_size, text);
    ERR_clear_error();
    return s.release();  // handed to the caller until sslFreeSession
  } catch (...) {
    PutMessage(message, message_size, "Out of memory");
    ERR_clear_error();
    return nullptr;
  }
}

Session* AsSession(void* handle) {
  return static_cast<Session*>(handle);
}

// One step of the server side of a handshake (sslAcceptSessionStep).
int AcceptStep(int socket, void** handle, int* wait_ms, std::string* text) {
  if (!handle || !wait_ms || socket < 0) {
    *text = "Invalid socket";
    return KEMBLAT_STEP_FAILED;
  }
  std::unique_ptr<Session> s(AsSession(*handle));
  *handle = nullptr;
  if (!s) {
    SslCtxShared ctx = CurrentServerContext().ctx;
    if (!ctx) {
      *text = kNoServerCertificate;
      return KEMBLAT_STEP_FAILED;
    }
    s = NewSession(socket, ctx, text);
    if (!s) return KEMBLAT_STEP_FAILED;
  }
  if (s->io.fd != socket) {
    *text = "Invalid socket";
    return KEMBLAT_STEP_FAILED;
  }
  auto left = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(*s->io.deadline - SteadyClock::now())
        .count();
  };
  if (!s->io.deadline || left() <= 0) {
    s->io.timed_out = true;
  } else {
    s->io.read_no_wait = true;
    ERR_clear_error();
    const int r = SSL_accept(s->ssl.get());
    s->io.read_no_wait = false;
    if (r == 1) {
      s->io.deadline.reset();
      *handle = s.release();
      return KEMBLAT_STEP_DONE;
    }
    if (SSL_get_error(s->ssl.get(), r) == SSL_ERROR_WANT_READ && !s->io.timed_out &&
        s->io.error == 0) {
      const long long remaining = left();
      if (remaining > 0) {
        ERR_clear_error();
        *wait_ms = static_cast<int>(std::min<long long>(remaining, kMaxTimeoutMs));
        *handle = s.release();
        return KEMBLAT_STEP_WAIT;
      }
      // The handshake's time ran out during this step.
      s->io.timed_out = true;
    }
  }
  *text = HandshakeFailureText(*s);
  s->broken = true;
  return KEMBLAT_STEP_FAILED;
}

}  // namespace
}  // namespace kemblat

using kemblat::AsSession;
using kemblat::Session;

extern "C" {

int sslInitLib(void) {
  try {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1) {
      return 0;
    }
    if (!kemblat::SocketBioMethod()) return 0;
    return kemblat::ClientContext() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void sslTermLib(void) {
  try {
    std::lock_guard<std::mutex> lock(kemblat::g_mu);
    kemblat::g_client_ctx.reset();
    kemblat::g_server = kemblat::ServerContextCache{};
  } catch (...) {
  }
}

int sslServerCertExists(void) {
  try {
    return kemblat::CurrentServerContext().ctx ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int sslSignedCertExists(void) {
  try {
    return kemblat::CurrentServerContext().signed_by_ca ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void sslGenerateCertificate(const char* country, const char* state, const char* city,
                            const char* company, const char* department, const char* host_name,
                            const char* email, const char* challenge_password) {
  try {
    auto text = [](const char* s) {
      if (!s) return std::string();
      // Bytes beyond the longest text are never looked at; four bytes per
      // character at most.
      size_t len = strnlen(s, kemblat::kMaxCertText * 4);
      return kemblat::CutText(std::string_view(s, len), kemblat::kMaxCertText);
    };
    kemblat::CertificateIdentity id{
        text(country),    text(state),     text(city),  text(company),
        text(department), text(host_name), text(email), text(challenge_password)};
    kemblat::GenerateCertificate(platform::GetProgramDirectory(), id);
  } catch (...) {
  }
  ERR_clear_error();
}

void* sslInitSession(int socket, char* message, int message_size) {
  return kemblat::StartSession(socket, message, message_size, false);
}

void* sslAcceptSession(int socket, char* message, int message_size) {
  return kemblat::StartSession(socket, message, message_size, true);
}

void sslFreeSession(void* session) {
  std::unique_ptr<Session> s(AsSession(session));
  if (!s) return;
  if (!s->broken && SSL_is_init_finished(s->ssl.get())) {
    // Send the close notice if the socket takes it at once; never wait here.
    s->io.no_wait = true;
    SSL_shutdown(s->ssl.get());
  }
  ERR_clear_error();
}

int sslSend(void* session, const char* data, int length) {
  Session* s = AsSession(session);
  if (!s || length < 0 || (!data && length > 0) || s->broken) return -1;
  if (length == 0) return 0;
  s->io.first_wait_unlimited = false;
  s->io.timed_out = false;
  ERR_clear_error();
  // A write only asks to be repeated when a record without application data
  // came in between; a few repeats are plenty.
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t written = 0;
    if (SSL_write_ex(s->ssl.get(), data, static_cast<size_t>(length), &written) == 1) {
      return written == static_cast<size_t>(length) ? length : -1;
    }
    int e = SSL_get_error(s->ssl.get(), 0);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
  }
  s->broken = true;
  ERR_clear_error();
  return -1;
}

int sslRecv(void* session, char* buffer, int size) {
  Session* s = AsSession(session);
  if (!s || !buffer || size <= 0 || s->broken) return -1;
  for (;;) {
    s->io.first_wait_unlimited = true;
    s->io.timed_out = false;
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(s->ssl.get(), buffer, static_cast<size_t>(size), &got) == 1) {
      return static_cast<int>(got);
    }
    int e = SSL_get_error(s->ssl.get(), 0);
    if (e == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return 0;
    }
    // A record without application data was handled: wait for the next one.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
    s->broken = true;
    ERR_clear_error();
    return -1;
  }
}

int sslDataPending(void* session) {
  Session* s = AsSession(session);
  if (!s) return -1;
  if (s->broken) return 0;
  return SSL_pending(s->ssl.get());
}

int sslAcceptSessionStep(int socket, void** session, int* wait_ms, char* message,
                         int message_size) {
  kemblat::PutMessage(message, message_size, "");
  try {
    std::string text;
    const int r = kemblat::AcceptStep(socket, session, wait_ms, &text);
    kemblat::PutMessage(message, message_size, text);
    ERR_clear_error();
    return r;
  } catch (...) {
    if (session) {
      sslFreeSession(*session);
      *session = nullptr;
    }
    kemblat::PutMessage(message, message_size, "Out of memory");
    ERR_clear_error();
    return KEMBLAT_STEP_FAILED;
  }
}

int sslRecvNoWait(void* session, char* buffer, int size, int peek) {
  Session* s = AsSession(session);
  if (!s || !buffer || size <= 0 || s->broken) return -1;
  s->io.read_no_wait = true;
  s->io.timed_out = false;
  ERR_clear_error();
  size_t got = 0;
  const int ok = peek ? SSL_peek_ex(s->ssl.get(), buffer, static_cast<size_t>(size), &got)
                      : SSL_read_ex(s->ssl.get(), buffer, static_cast<size_t>(size), &got);
  s->io.read_no_wait = false;
  if (ok == 1) return static_cast<int>(got);
  const int e = SSL_get_error(s->ssl.get(), 0);
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  if (e == SSL_ERROR_WANT_READ) return KEMBLAT_NOTHING_YET;
  s->broken = true;
  return -1;
}

}  // extern "C"
