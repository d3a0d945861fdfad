#include "core/http_client.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/debug_log.h"
#include "core/file_lines.h"
#include "core/http_message.h"
#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"

namespace gw {
namespace {

constexpr size_t npos = std::string::npos;
constexpr size_t kInitialResponseBuffer = 4096;
// Most characters of a received text copied into a log line.
constexpr size_t kMaxLoggedText = 4096;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && FindTextNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

// A byte that would end or split a request line or header line.
bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

std::string_view Loggable(std::string_view text) {
  return text.substr(0, kMaxLoggedText);
}

// The URL fetched for url_in: "http://" put in front of one without "://",
// the whole within kMaxUrlLength, trailing blanks removed.
std::string FetchedUrlText(std::string_view url_in) {
  std::string url;
  if (url_in.find("://") != npos) {
    url.assign(url_in.substr(0, kMaxUrlLength));
  } else {
    url.assign("http://");
    url.append(url_in.substr(0, kMaxUrlLength - 7));
  }
  TrimTrailingWhitespace(url);
  return url;
}

// What a fetched URL names: scheme, host, port (the scheme's own when none
// or 0 is given), the path after the first '/' (or, without one, '\\') and
// the credentials of "user:password@" before the host.
struct UrlParts {
  bool ssl = false;
  std::string host;
  unsigned port = 0;
  std::string path;
  std::string user;
  std::string password;
};

enum class UrlReading { kOk, kUnsupportedScheme, kInvalidPort };

UrlReading ReadUrlParts(std::string_view url, UrlParts& parts) {
  parts = UrlParts{};
  std::string_view rest(url);
  if (StartsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else if (StartsWithNoCase(rest, "https://")) {
    rest.remove_prefix(8);
    parts.ssl = true;
  } else {
    return UrlReading::kUnsupportedScheme;
  }

  size_t cut = rest.find('/');
  if (cut == npos) cut = rest.find('\\');
  std::string host_part(rest.substr(0, cut));
  parts.path.assign(cut == npos ? std::string_view() : rest.substr(cut + 1));

  if (size_t at = host_part.find('@'); at != npos) {
    std::string_view info = std::string_view(host_part).substr(0, at);
    size_t colon = info.find(':');
    parts.user.assign(info.substr(0, std::min(colon, kMaxUrlCredential)));
    if (colon != npos) parts.password.assign(info.substr(colon + 1, kMaxUrlCredential));
    host_part.erase(0, at + 1);
  }

  parts.port = parts.ssl ? 443 : 80;
  parts.host = host_part;
  // An IPv6 literal keeps its brackets; a port follows the closing one.
  size_t colon = npos;
  if (!host_part.empty() && host_part.front() == '[') {
    if (const size_t close = host_part.find(']'); close != npos) {
      parts.host.resize(close + 1);
      if (close + 1 < host_part.size() && host_part[close + 1] == ':') colon = close + 1;
    }
  } else if (colon = host_part.find(':'); colon != npos) {
    parts.host.resize(colon);
  }
  if (colon != npos) {
    unsigned long value = 0;
    for (size_t i = colon + 1; i < host_part.size() && host_part[i] >= '0' && host_part[i] <= '9';
         ++i) {
      value = value * 10 + static_cast<unsigned long>(host_part[i] - '0');
      if (value > 65535) return UrlReading::kInvalidPort;
    }
    if (value != 0) parts.port = static_cast<unsigned>(value);
  }
  return UrlReading::kOk;
}

// A host written in brackets: an IPv6 literal, which is never looked up.
bool IsBracketedHost(std::string_view host) {
  return !host.empty() && host.front() == '[';
}

// Whether a host in brackets names this host or its link
// (platform::IsThisHostAddress6). One whose address cannot be read (a zone,
// a future form) counts as this host's: nothing tells that it is not.
bool BracketedHostIsThisHost(std::string_view host) {
  if (host.size() < 2 || host.back() != ']') return true;
  const std::optional<std::array<uint8_t, 16>> address =
      platform::ParseIPv6(host.substr(1, host.size() - 2));
  return !address || platform::IsThisHostAddress6(*address);
}

bool IsOneOf(unsigned port, const std::vector<uint16_t>& ports) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace

int WaitSocketReadable(const Connection& connection, int seconds) {
  switch (connection.WaitReadable(std::max(seconds, 0) * 1000)) {
    case platform::WaitResult::kReady:
      return 1;
    case platform::WaitResult::kTimeout:
      return 0;
    case platform::WaitResult::kError:
      break;
  }
  return -1;
}

namespace {

// The whole deadline of a response from now, as HttpResponseWait takes it.
int64_t ResponseDeadline(int timeout_seconds, int deadline_seconds) {
  const int64_t timeout_ms =
      int64_t{timeout_seconds > 0 ? timeout_seconds : kHttpReadTimeoutSeconds} * 1000;
  const int64_t whole_ms =
      deadline_seconds > 0
          ? int64_t{deadline_seconds} * 1000
          : std::max<int64_t>(int64_t{kHttpExchangeDeadlineSeconds} * 1000, timeout_ms);
  return platform::MonotonicMs() + whole_ms;
}

// HttpResponseWait with the whole deadline as a time of the program's clock.
size_t ResponseWait(Connection& connection, std::string& response, bool head,
                    const std::atomic<bool>& stop, int timeout_seconds, int64_t deadline,
                    IncompleteAnswer* incomplete) {
  constexpr const char* kLog = "HttpResponseWait";
  response.clear();
  response.reserve(kInitialResponseBuffer);
  size_t body_offset = 0;
  uint64_t content_length = 0;
  int status = 0;
  bool chunked = false;
  // How far the chunks were walked: each read walks on from there.
  ChunkedProgress chunk_progress;
  bool length_known = false;
  const int64_t timeout_ms =
      int64_t{timeout_seconds > 0 ? timeout_seconds : kHttpReadTimeoutSeconds} * 1000;
  int64_t last_data = platform::MonotonicMs();
  bool ok = false;
  bool timed_out = false;

  while (!stop.load()) {
    if (platform::MonotonicMs() - last_data > timeout_ms) {
      timed_out = true;
      break;
    }
    if (platform::MonotonicMs() > deadline) {
      WriteDebugLog(kLog, "Response not complete within its deadline");
      timed_out = true;
      break;
    }
    if (body_offset == 0) {
      body_offset = FindBodyStart(response);
      if (body_offset != 0) {
        std::string coding = GetHeaderField(response, "Transfer-encoding:", 501);
        if (FindTextNoCase(coding, "chunked") != npos) {
          chunked = true;
        } else if (!GetHeaderField(response, "Content-Length:", 2).empty()) {
          content_length = static_cast<uint64_t>(std::max<int64_t>(GetContentLength(response), 0));
          length_known = true;
          if (content_length > kMaxHttpMessageSize - body_offset) {
            WriteDebugLog(kLog, StringPrintf("Response too large - Content-Length %llu",
                                             static_cast<unsigned long long>(content_length)));
            break;
          }
        }
      }
      status = GetHttpStatusCode(response);
    }
    if (body_offset != 0) {
      if (chunked) {
        bool invalid = false;
        if (HttpChunkComplete(response, invalid, nullptr, &chunk_progress)) {
          // An invalid coding would hand the caller a garbled body.
          if (invalid) break;
          WriteDebugLog(kLog, "Chunked response Ok");
          HttpChunkStrip(response, invalid);
          ok = true;
          break;
        }
      } else if (length_known && response.size() >= body_offset + content_length) {
        WriteDebugLog(kLog, "Ok");
        ok = true;
        break;
      }
      if (status == 204 || status == 304) {
        WriteDebugLog(kLog, "204 or 304 Response Ok");
        ok = true;
        break;
      }
      if (status >= 100 && status <= 199) {
        WriteDebugLog(kLog, "100 Continue");
        response.erase(0, body_offset);
        body_offset = 0;
        content_length = 0;
        status = 0;
        chunked = false;
        chunk_progress = {};
        continue;
      }
      if (head) {
        WriteDebugLog(kLog, "HEAD Ok");
        ok = true;
        break;
      }
    }
    platform::WaitResult w =
        WaitReadableUntil(connection, std::min(last_data + timeout_ms, deadline) + 1, &stop);
    if (w == platform::WaitResult::kTimeout) continue;
    if (w == platform::WaitResult::kError) {
      WriteDebugLog(kLog, "error from select");
      break;
    }
    std::optional<size_t> waiting = connection.SocketPending();
    if (!waiting) {
      WriteDebugLog(kLog, "error from ioctlsocket");
      break;
    }
    size_t want = *waiting;
    if (want == 0 && connection.UsesSsl()) {
      want = connection.SslPending();
      if (want > 0) WriteDebugLog(kLog, "ioctlsocket indicates end of request, but SSLPendingData");
    }
    if (connection.UsesSsl() && want > 0) want = std::max(want, kSslMinimumRead);
    long n = 0;
    if (want > 0) {
      if (response.size() + want > kMaxHttpMessageSize) {
        want = kMaxHttpMessageSize - response.size();
        if (want == 0) {
          WriteDebugLog(
              kLog, StringPrintf("Response too large - more than %zu bytes", kMaxHttpMessageSize));
          break;
        }
      }
      const size_t old = response.size();
      response.resize(old + want);
      // Over SSL the rest of a record is waited for within the same bounds.
      n = connection.Receive(response.data() + old, want,
                             std::min(last_data + timeout_ms, deadline) + 1, &stop);
      response.resize(old + static_cast<size_t>(std::max(n, 0L)));
      if (n < 0 && errno == ETIMEDOUT) continue;  // the loop's test tells which bound ended it
      if (n < 0) break;
    }
    if (n == 0) {
      // The peer closed: that ends a response framed by the connection alone.
      WriteDebugLog(kLog, "ioctlsocket indicates end of request");
      if (body_offset == 0) body_offset = FindBodyStart(response);
      ok = body_offset != 0 && !chunked && content_length == 0;
      break;
    }
    last_data = platform::MonotonicMs();
  }

  if (ok) return response.size();
  WriteDebugLog(kLog, StringPrintf("Expected %llu bytes, got %zu bytes",
                                   static_cast<unsigned long long>(body_offset + content_length),
                                   response.size()));
  WriteDebugLog(kLog, Loggable(response));
  if (incomplete) {
    incomplete->timed_out = timed_out;
    incomplete->received = response.size();
    incomplete->start.assign(response, 0, kIncompleteAnswerKept);
  }
  response.clear();
  return 0;
}

// Whether a fetch ends before its next step, or ended unfinished: whoever
// waits for it has gone, or its time is over (logged, and marked in
// response).
bool FetchCutShort(const UrlClientContext& context, UrlResponse& response) {
  if (context.requester_fd >= 0 && platform::PeerHasGone(context.requester_fd)) {
    WriteDebugLog("RetrieveURL", "The requester has gone: the fetch is given up");
    response.requester_gone = true;
    return true;
  }
  if (context.until_ms != 0 && platform::MonotonicMs() >= context.until_ms) {
    WriteDebugLog("RetrieveURL", "Not fetched within the time it was given");
    response.out_of_time = true;
    return true;
  }
  return false;
}

// Shuts a fetch's connection down once the fetch's time is over
// (UrlClientContext::until_ms) or whoever waits for it has gone
// (requester_fd), so that every wait on it ends then: the SSL handshake and
// a read of a record that comes a byte at a time too. Runs only for a fetch
// that has either. When no thread can be started the fetch goes on without
// the watch: the checks of the response wait still end it at its time.
class FetchWatch {
 public:
  FetchWatch(int fd, const UrlClientContext& context)
      : fd_(fd), until_ms_(context.until_ms), requester_fd_(context.requester_fd) {
    if (until_ms_ == 0 && requester_fd_ < 0) return;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      WriteDebugLog(
          "RetrieveURL",
          StringPrintf("No thread to watch the fetch (%s): its own waits end it", e.what()));
    }
  }
  ~FetchWatch() { Finish(); }
  FetchWatch(const FetchWatch&) = delete;
  FetchWatch& operator=(const FetchWatch&) = delete;

  // Ends the watch; the connection is not shut down after it returns.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Whether the watch shut the connection down: what came since is no
  // whole answer.
  bool Ended() const { return ended_.load(); }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_) {
      if ((requester_fd_ >= 0 && platform::PeerHasGone(requester_fd_)) ||
          (until_ms_ != 0 && platform::MonotonicMs() >= until_ms_)) {
        ended_ = true;
        platform::ShutdownBoth(fd_);
        return;
      }
      wake_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
    }
  }

  const int fd_;
  const int64_t until_ms_;
  const int requester_fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The whole deadline of a response of a fetch: its own, and the fetch's.
int64_t FetchResponseDeadline(const UrlClientContext& context) {
  const int64_t own = ResponseDeadline(0, context.deadline_seconds);
  return context.until_ms != 0 ? std::min(own, context.until_ms) : own;
}

}  // namespace

size_t HttpResponseWait(Connection& connection, std::string& response, bool head,
                        const std::atomic<bool>& stop, int timeout_seconds, int deadline_seconds,
                        IncompleteAnswer* incomplete) {
  return ResponseWait(connection, response, head, stop, timeout_seconds,
                      ResponseDeadline(timeout_seconds, deadline_seconds), incomplete);
}

bool UrlNamesOwnServicePort(std::string_view url, const std::vector<uint16_t>& ports) {
  UrlParts parts;
  if (ReadUrlParts(FetchedUrlText(url), parts) != UrlReading::kOk || !IsOneOf(parts.port, ports)) {
    return false;
  }
  if (IsBracketedHost(parts.host)) return BracketedHostIsThisHost(parts.host);
  const std::vector<uint32_t> addresses = platform::ResolveIPv4(parts.host);
  return std::any_of(addresses.begin(), addresses.end(), platform::IsThisHostAddress);
}

UrlClientContext GatewayUrlClient() {
  UrlClientContext context;
  context.ssl = GatewayClientSsl();
  context.stop = &Gateway().stop;
  return context;
}

bool IsOutsideRequester(std::string_view peer) {
  return !platform::IsLocalAddress(peer);
}

bool RetrieveURL(std::string_view url, std::string_view proxy, UrlResponse& response, int depth,
                 bool accept_errors) {
  return RetrieveURL(url, proxy, response, GatewayUrlClient(), depth, accept_errors);
}

bool RetrieveURL(std::string_view url_in, std::string_view proxy_in, UrlResponse& response,
                 const UrlClientContext& context, int depth, bool accept_errors) {
  constexpr const char* kLog = "RetrieveURL";
  static const std::atomic<bool> kNeverStop{false};
  const std::atomic<bool>& stop = context.stop ? *context.stop : kNeverStop;
  response = UrlResponse{};

  std::string proxy_host;
  int proxy_port = 80;
  std::string proxy(proxy_in.substr(0, kMaxProxyLength));
  TrimTrailingWhitespace(proxy);
  if (!proxy.empty()) SplitHostPort(proxy, proxy_host, proxy_port);

  const std::string url = FetchedUrlText(url_in);
  WriteDebugLog(kLog, StringPrintf("Retrieving %s", MaskCredentials(url).c_str()));

  // Nothing of the URL or the proxy may end a line of the request.
  if (HasControlByte(url) || HasControlByte(proxy)) {
    WriteDebugLog(kLog, "Invalid character in URL");
    return false;
  }

  UrlParts parts;
  const UrlReading reading = ReadUrlParts(url, parts);
  if (reading == UrlReading::kUnsupportedScheme) {
    WriteDebugLog(kLog, StringPrintf("Unsupported URL %s", MaskCredentials(url).c_str()));
    return false;
  }
  if (parts.ssl && !context.ssl) {
    // Sending it in clear would expose what the URL was meant to protect.
    WriteDebugLog(kLog, StringPrintf("SSL is not available for %s", MaskCredentials(url).c_str()));
    return false;
  }
  if (reading == UrlReading::kInvalidPort) {
    WriteDebugLog(kLog, StringPrintf("Invalid port in %s", MaskCredentials(url).c_str()));
    return false;
  }
  const bool use_ssl = parts.ssl;
  const std::string& host = parts.host;
  const unsigned port = parts.port;
  const std::string& path = parts.path;
  const std::string& user = parts.user;
  const std::string& password = parts.password;
  const unsigned default_port = use_ssl ? 443 : 80;

  const bool use_proxy = !proxy_host.empty() && host.rfind("127.0.0.", 0) != 0;
  const std::string& target = use_proxy ? proxy_host : host;
  const unsigned target_port = use_proxy ? static_cast<unsigned>(proxy_port) : port;
  if (target_port == 0 || target_port > 65535) {
    WriteDebugLog(kLog, StringPrintf("Connect failed for %s", target.c_str()));
    return false;
  }

  // Whether the fetch may not reach this host: the requester's or the port's
  // rule (below).
  const bool guarded = context.outside_requester || IsOneOf(port, context.own_service_ports);
  if (IsBracketedHost(host)) {
    if (guarded && BracketedHostIsThisHost(host)) {
      WriteDebugLog(
          kLog, StringPrintf("Address of %s:%u not allowed for this request", host.c_str(), port));
      response.not_allowed = true;
      return false;
    }
    if (!use_proxy) {
      // Connections are made over IPv4 only; a proxy may reach it.
      WriteDebugLog(kLog, StringPrintf("Connect failed for %s", host.c_str()));
      return false;
    }
  }

  if (FetchCutShort(context, response)) return false;
  std::vector<uint32_t> addresses;
  if (auto dotted = platform::ParseIPv4(target)) {
    addresses.push_back(*dotted);
  } else {
    WriteDebugLog(kLog, StringPrintf("Looking up %s", target.c_str()));
    addresses = platform::ResolveIPv4(target);
    if (addresses.empty()) {
      WriteDebugLog(kLog, StringPrintf("Lookup failed for %s", target.c_str()));
      return false;
    }
  }
  if (guarded) {
    // The address connected to (the name is not looked up again), or behind
    // a proxy (the operator's choice) the addresses the proxy would fetch
    // from: an outside requester may not reach this host's own services
    // through them, on any of its addresses as they are now, nor may the
    // outside party who named the URL reach the programs' own. A request of
    // such fetches thus never arrives from this machine.
    const std::vector<uint32_t> checked = use_proxy ? platform::ResolveIPv4(host) : addresses;
    if (std::any_of(checked.begin(), checked.end(), platform::IsThisHostAddress)) {
      WriteDebugLog(kLog, StringPrintf("Address of %s:%u not allowed for this request",
                                       (use_proxy ? host : target).c_str(), port));
      response.not_allowed = true;
      return false;
    }
  }
  int connect_ms = kUrlConnectTimeoutMs;
  if (context.until_ms != 0) {
    connect_ms = static_cast<int>(
        std::clamp<int64_t>(context.until_ms - platform::MonotonicMs(), 1, kUrlConnectTimeoutMs));
  }
  std::optional<platform::Socket> socket =
      platform::ConnectTcp(platform::FormatIPv4(addresses.front()),
                           static_cast<uint16_t>(target_port), connect_ms, context.local_address);
  if (!socket) {
    WriteDebugLog(kLog, StringPrintf("Connect failed for %s", target.c_str()));
    FetchCutShort(context, response);
    return false;
  }
  Connection conn(std::move(*socket), use_ssl ? context.ssl : nullptr);
  // Ended before the connection closes, so that it never touches another.
  FetchWatch watch(conn.fd(), context);

  std::string host_header = host;
  if (port != default_port) host_header += StringPrintf(":%u", port);

  if (use_ssl) {
    if (use_proxy) {
      std::string connect = StringPrintf("CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\n\r\n",
                                         host.c_str(), port, host.c_str(), port);
      WriteDebugLog(kLog, connect);
      std::string answer;
      // A tunnel's answer has no body: it ends with its header block.
      if (!conn.Send(connect) ||
          ResponseWait(conn, answer, true, stop, 0, FetchResponseDeadline(context), nullptr) == 0) {
        WriteDebugLog(kLog, "No answer to CONNECT");
        FetchCutShort(context, response);
        return false;
      }
      int status = GetHttpStatusCode(answer);
      if (status < 200 || status >= 300) {
        WriteDebugLog(kLog, Loggable(answer));
        return false;
      }
    }
    std::string message;
    if (!conn.StartClientSsl(message)) {
      WriteDebugLog(kLog, message);
      FetchCutShort(context, response);
      return false;
    }
    WriteDebugLog(kLog, "Using SSL");
    if (!message.empty()) WriteDebugLog(kLog, message);
    if (FetchCutShort(context, response)) return false;
  }

  WriteDebugLog(kLog, StringPrintf("Retrieving %s", path.c_str()));
  std::string request = "GET ";
  if (use_proxy && !use_ssl) {
    request += "http://" + host;
    if (port != 80) request += StringPrintf(":%u", port);
  }
  request += "/" + path + " HTTP/1.1\r\nUser-Agent: " + kProductTitle +
             "\r\nAccept: */*\r\nConnection: Close\r\n";
  if (!user.empty() || !password.empty()) {
    request += "Authorization: Basic " + EncodeBase64Buffer(user + ":" + password) + "\r\n";
  }
  // HTTP/1.1 servers and proxies want the Host header in every request, also
  // through a proxy and inside a tunnel.
  request += "Host: " + host_header + "\r\n\r\n";
  WriteDebugLog(kLog, MaskCredentials(request));
  if (!conn.Send(request)) {
    WriteDebugLog(kLog, StringPrintf("Error %d sending request", errno));
    FetchCutShort(context, response);
    return false;
  }
  IncompleteAnswer incomplete;
  if (ResponseWait(conn, response.data, false, stop, 0, FetchResponseDeadline(context),
                   &incomplete) == 0 ||
      watch.Ended()) {
    WriteDebugLog(kLog, "timeout waiting for response");
    response.data.clear();  // cut short by the watch: not the whole answer
    response.incomplete = std::move(incomplete);
    FetchCutShort(context, response);
    return false;
  }
  watch.Finish();
  conn.Close();

  std::string_view data(response.data);
  // The class of the answer is that of its status line's code: a status line
  // without one, or an answer that is no HTTP at all, is no success.
  const int status = GetHttpStatusCode(data);
  const char kind = status >= 100 && status <= 999 ? static_cast<char>('0' + status / 100) : '\0';
  auto fill_body = [&] {
    response.body_offset = GetHeaderBlockLength(response.data);
    response.body_length = response.data.size() - response.body_offset;
    response.content_type = GetHeaderField(response.data, "Content-Type:", kMaxContentType + 1);
    WriteDebugLog(kLog, response.content_type);
  };

  if (kind == '2') {
    WriteDebugLog(kLog, "got success response");
    fill_body();
    return true;
  }
  size_t location = kind == '3' ? FindHeaderAtLineStart(data, "Location:") : npos;
  if (location != npos) {
    WriteDebugLog(kLog, "got redirection response");
    WriteDebugLog(kLog, Loggable(data));
    size_t begin = location;
    while (begin < data.size() && data[begin] == ' ') ++begin;
    size_t end = begin;
    while (end < data.size() && static_cast<unsigned char>(data[end]) > 0x20) ++end;
    std::string next(data.substr(begin, end - begin));
    WriteDebugLog(kLog, next);
    if (!user.empty() || !password.empty()) {
      std::string_view next_host(next);
      const bool has_scheme = StartsWithNoCase(next_host, "http://");
      if (has_scheme) next_host.remove_prefix(7);
      next_host = next_host.substr(0, next_host.find('/'));
      if (next_host.find('@') == npos) next_host = next_host.substr(0, next_host.find(':'));
      if (EqualsNoCase(next_host, host)) {
        WriteDebugLog(kLog, "Re-using Authorization header on redirect request");
        next.insert(has_scheme ? 7 : 0, user + ":" + password + "@");
        WriteDebugLog(kLog, next);
      } else {
        WriteDebugLog("Old Host", host);
        WriteDebugLog("New Host", next_host);
      }
    }
    if (depth + 1 < kMaxRedirectDepth) {
      return RetrieveURL(next, proxy_in, response, context, depth + 1, accept_errors);
    }
    WriteDebugLog(kLog, "Too many redirects");
    response = UrlResponse{};
    return false;
  }
  if (kind >= '0' && kind <= '9' && accept_errors) {
    WriteDebugLog(kLog, "got http error response");
    fill_body();
    return true;
  }
  WriteDebugLog(kLog, "got unknown response");
  WriteDebugLog(kLog, Loggable(data));
  return false;
}

}  // namespace gw
