// The gateway's HTTP client: reading one response (framed by Content-Length,
// chunked coding, the connection's end or its status) and fetching a URL over
// HTTP or HTTPS, directly or through a proxy, with Basic credentials taken
// from the URL and redirects followed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gateway_state.h"
#include "core/net_connection.h"

namespace gw {

// Longest URL RetrieveURL takes (longer ones are cut).
inline constexpr size_t kMaxUrlLength = 4095;
// Longest proxy text ("host" or "host:port") RetrieveURL takes.
inline constexpr size_t kMaxProxyLength = 57;
// A chain of redirects ends in failure at this depth (nine are followed).
inline constexpr int kMaxRedirectDepth = 10;
// Longest user name or password taken from a URL.
inline constexpr size_t kMaxUrlCredential = 251;
// Most characters of a Content-Type value returned.
inline constexpr size_t kMaxContentType = 99;
// How long RetrieveURL waits for the TCP connection to be made.
inline constexpr int kUrlConnectTimeoutMs = 30000;
// How long one response may take in all, however steadily its bytes come.
inline constexpr int kHttpExchangeDeadlineSeconds = 600;

// What came of an answer that did not come whole, for the caller to say why
// it has none.
struct IncompleteAnswer {
  // Time ended the wait: the time-out without data, or the whole deadline.
  // Otherwise the peer closed, the connection failed, the answer outgrew its
  // bound or its coding, or the stop flag was set.
  bool timed_out = false;
  // The bytes that had come, and the first kIncompleteAnswerKept of them.
  size_t received = 0;
  std::string start;
};
inline constexpr size_t kIncompleteAnswerKept = 200;

// 1 when the connection is readable within the seconds (data waiting in the
// SSL session counts at once), 0 on time-out, -1 on error.
int WaitSocketReadable(const Connection& connection, int seconds);

// Reads one response: until its Content-Length body or its chunked body has
// arrived (the chunked coding is then undone in place), at once for a 204 or
// 304 and, with head set, once the header block is complete; an interim 1xx
// response is dropped and the next one read. A response without either
// framing ends when the peer closes. The length of the response, or 0 with
// response emptied on failure: 120 seconds without data, the stop flag, a
// socket error, an incomplete or invalidly coded body, or a response larger
// than kMaxHttpMessageSize, or a response not complete within the whole
// deadline (a peer that trickles would otherwise hold the caller for as long
// as it likes). Logged under "HttpResponseWait".
// timeout_seconds replaces the 120 seconds when not 0. deadline_seconds is
// the whole deadline from the call; 0: kHttpExchangeDeadlineSeconds, or the
// time-out when that is longer. On failure, incomplete (when given) says
// what came and whether time ended the wait.
size_t HttpResponseWait(Connection& connection, std::string& response, bool head,
                        const std::atomic<bool>& stop = Gateway().stop, int timeout_seconds = 0,
                        int deadline_seconds = 0, IncompleteAnswer* incomplete = nullptr);

struct UrlResponse {
  // The whole response: status line, header block and body.
  std::string data;
  // Content-Type value, at most 99 characters.
  std::string content_type;
  size_t body_offset = 0;
  size_t body_length = 0;
  // Set when the fetch failed because an address it would have connected to
  // is not allowed for the requester (UrlClientContext::outside_requester).
  bool not_allowed = false;
  // Set when the request went out and no whole answer came back ("timeout
  // waiting for response"): what came, and whether time ended the wait.
  std::optional<IncompleteAnswer> incomplete;
  // Set when the fetch ended unfinished at UrlClientContext::until_ms.
  bool out_of_time = false;
  // Set when the fetch ended because whoever waited for it has gone
  // (UrlClientContext::requester_fd).
  bool requester_gone = false;

  std::string_view body() const { return std::string_view(data).substr(body_offset, body_length); }
};

// Fetches url with a GET request ("http://" is put in front of a URL without
// "://"). proxy is "host" or "host:port" (port 80 by default), empty for
// none; hosts beginning "127.0.0." are fetched directly. https:// URLs go
// through the SSL library the gateway started (through a proxy by CONNECT);
// without it they fail. user:password@ in the URL sends Basic credentials,
// kept on a redirect to the same host. Redirects are followed until depth
// reaches kMaxRedirectDepth (callers pass 0). True for a 2xx response, and
// with accept_errors also for other statuses; response then holds it with
// the body's place and content type. False otherwise (each reason logged
// under "RetrieveURL"); an answer that is neither keeps its data in response.
bool RetrieveURL(std::string_view url, std::string_view proxy, UrlResponse& response, int depth = 0,
                 bool accept_errors = false);

// What a program other than the gateway fetches URLs with.
struct UrlClientContext {
  // The SSL library for https:// URLs; nullptr: they fail.
  const SslLibrary* ssl = nullptr;
  // Ends waits for the answer when set.
  const std::atomic<bool>* stop = nullptr;
  // Local address the connection is bound to; empty: any.
  std::string local_address;
  // The whole deadline of each response (HttpResponseWait); 0: the default.
  int deadline_seconds = 0;
  // The time of the program's clock (platform::MonotonicMs) by which the
  // whole fetch, its connection, its answer and the redirects it follows,
  // ends; one that has not is given up (UrlResponse::out_of_time). 0: only
  // the bounds of each step. The name lookup is not held to it.
  int64_t until_ms = 0;
  // The connection of whoever waits for what is fetched (a requester's
  // socket): once its peer has surely gone, the connection reset or failed
  // (platform::PeerHasGone), the fetch is given up
  // (UrlResponse::requester_gone), since nobody takes its result. A peer
  // that has only ended its sending side waits for its answer: its fetch
  // goes on, within until_ms. -1: none.
  int requester_fd = -1;
  // Fetched for a requester who is not on this machine (IsOutsideRequester),
  // logged in to an account or not: no connection is made to this host or
  // its link (loopback, link-local, unspecified, or any address of its
  // interfaces at that moment: platform::IsThisHostAddress and, for an IPv6
  // literal, platform::IsThisHostAddress6), checked at each connection on
  // the address connected to, the redirects' included, and for the host of
  // a URL fetched through a proxy. Such a refusal sets
  // UrlResponse::not_allowed.
  bool outside_requester = false;
  // Ports at which this host's own services serve requests from this host
  // with rights a stranger has not (the programs' web ports): for a URL that
  // someone outside named, no connection is made to an address of this host
  // (platform::IsThisHostAddress) at one of them, checked as for
  // outside_requester and refused the same way.
  std::vector<uint16_t> own_service_ports;
};

// Whether url, read as RetrieveURL reads it, names an address of this host
// (platform::IsThisHostAddress, or IsThisHostAddress6 for an IPv6 literal
// in brackets) at one of the ports (the scheme's own when
// the URL gives none). The host is looked up only for such a port. For a URL
// fetched by another program (a WAP gateway), which RetrieveURL's check does
// not reach.
bool UrlNamesOwnServicePort(std::string_view url, const std::vector<uint16_t>& ports);

// Whether URLs fetched for a request are an outside requester's: its peer
// address is none of this host's own (platform::IsLocalAddress; 127.0.0.2 is
// loopback but no address of the host's). Being logged in changes nothing:
// an account is a customer's, and only this machine speaks for the host.
bool IsOutsideRequester(std::string_view peer);

// RetrieveURL with the program's own SSL library, stop flag and local address.
bool RetrieveURL(std::string_view url, std::string_view proxy, UrlResponse& response,
                 const UrlClientContext& context, int depth = 0, bool accept_errors = false);

// What the gateway fetches URLs with: its SSL library and stop flag.
UrlClientContext GatewayUrlClient();

}  // namespace gw
