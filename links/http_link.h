// HTTP provider links and SDK links.
//
// A link whose name begins with "HTTP - " sends each queued message as an
// HTTP GET request to the provider named by the rest of the name
// ("host:port", optionally followed by "#" and digits to tell several links
// to one provider apart). The request target comes from a template of the
// link's settings whose placeholders ("@@Text@@", "@@PhoneNumber@@", ...)
// take the message's fields; the provider's HTTP status decides success, and
// an optional prefix picks the provider's message id out of the answer.
//
// SDK links ("SDKLink - ...", among them the virtual link that always runs)
// work the same way, with default templates, but send each message to the
// host and port that the [SDKLink] section lists for its recipient.
//
// Keys of the link's own section (named by the link name): UserName,
// Password, TemplateText, TemplateBinary, CDMATemplateWap, HTTPProxy, BindIP,
// HTTPUseAuth, RemovePlus, SendLongMessage, UseSSL, CDMASizeLimit,
// TrackHTTPReceipts, UseKeepAlive, LongTextAsText, MessageIDResponsePrefix
// (read when the link thread starts) and Charset (read per text message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "links/link_kinds.h"

namespace gw {

inline constexpr size_t kHttpTemplateSize = 500;
inline constexpr size_t kHttpCredentialSize = 150;
inline constexpr size_t kHttpProxySize = 500;
inline constexpr size_t kHttpBindIpSize = 50;
inline constexpr size_t kHttpMessageIdPrefixSize = 100;
inline constexpr size_t kHttpCharsetSize = 8192;
inline constexpr size_t kExtraHttpArgSize = 4096;
// Longest provider message id taken from an answer.
inline constexpr size_t kProviderMessageIdMax = 149;
inline constexpr uint32_t kDefaultCdmaSizeLimit = 112;
// Smallest CDMA segment size taken: it leaves room for data in every request,
// and the request count of the longest message fits its two hexadecimal
// digits.
inline constexpr uint32_t kMinCdmaSizeLimit = 20;
inline constexpr const char* kDefaultMessageIdPrefix = "MessageID=";
inline constexpr const char* kSdkDefaultTemplateText =
    "/?PhoneNumber=@@PhoneNumber@@&Sender=@@Sender@@&Text=@@Text@@";
inline constexpr const char* kSdkDefaultTemplateBinary =
    "/?PhoneNumber=@@PhoneNumber@@&Sender=@@Sender@@&Binary=1&Data=@@Data@@&UDH=@@UDH@@&pid=@@pid@@"
    "&"
    "dcs=@@dcs@@";
// The store name under which provider message ids are kept for receipts.
inline constexpr const char* kHttpReceiptStore = "HTTP";
// Waits on the provider: the TCP connect, and the whole answer (on top of the
// reader's own limit of 120 seconds without data).
inline constexpr int kHttpConnectTimeoutMs = 30000;
inline constexpr int64_t kHttpAnswerDeadlineMs = 300000;

// Status codes of SendResult for the failures of these links.
enum HttpFailureKind : uint32_t {
  kHttpMessageFailure = 1,     // the provider answered badly or not at all
  kHttpSocketFailure = 2,      // no socket: a link failure, retried as usual
  kHttpConnectionFailure = 3,  // connect, CONNECT or SSL failed: never gives up by count
};

struct HttpLinkConfig {
  bool sdk = false;
  std::string host;  // of the link name (SDK links: per message)
  uint16_t port = 0;
  std::string user_name;
  std::string password;
  std::string template_text;
  std::string template_binary;
  std::string cdma_template_wap;
  std::string proxy_host;  // empty: no proxy
  uint16_t proxy_port = 80;
  std::string bind_ip;
  bool use_auth = false;
  bool remove_plus = false;
  bool send_long_message = false;
  bool use_ssl = false;  // only when the SSL library started
  uint32_t cdma_size_limit = kDefaultCdmaSizeLimit;
  bool track_receipts = false;
  bool use_keep_alive = false;
  bool long_text_as_text = false;
  std::string message_id_prefix = kDefaultMessageIdPrefix;
};

// Host and port of an HTTP link's name: the text after "HTTP - " up to ':',
// without a "#digits" tail, and the number after ':' (0 when there is none or
// it is no port number).
void SplitHttpLinkHostPort(std::string_view link_name, std::string& host, uint16_t& port);
// "host" or "host:port" (of [SDKLink] or HTTPProxy): port default_port when
// absent, 0 when it is no port number.
void SplitHttpHostPort(std::string_view text, std::string& host, uint16_t& port,
                       uint16_t default_port);

// The keys of the link's section; ssl_available tells whether UseSSL may
// take effect. SDK links take the default templates for absent or empty
// template keys.
HttpLinkConfig ReadHttpLinkConfig(std::string_view link_name, bool ssl_available);

// Ports of a UDH's application port element (identifier 5, 16-bit ports).
struct UdhPorts {
  uint16_t destination = 0;
  uint16_t source = 0;
};
UdhPorts ParseUdhPorts(std::string_view udh_hex);

// One message as the request template sees it.
struct HttpMessageFields {
  std::string recipient;  // cleaned
  std::string sender;     // the sender value
  std::string data;       // text (already in the link's charset) or hexadecimal
  std::string udh;        // hexadecimal
  uint8_t pid = 0;
  uint8_t dcs = 0;
  bool binary = false;
  bool wap_push = false;
  UdhPorts ports;
  std::string service_type;
  bool receipt_requested = false;
  std::string message_id;  // the gateway's
  std::string submit_user_name;
  std::string submit_password;
  std::vector<std::pair<std::string, std::string>> extra_args;  // name, value
};

// The template a message is sent with.
const std::string& HttpTemplateFor(const HttpLinkConfig& config, const HttpMessageFields& message);
// Requests a message takes: 1, or for a binary WAP push message with a
// CDMATemplateWap one per CDMA segment.
uint32_t HttpRequestCount(const HttpLinkConfig& config, const HttpMessageFields& message);
// The whole request (head only; it has no body) for request index of count
// to the server host:port. Every value inserted into the request line is
// percent-encoded, and inserted values are never searched for placeholders.
std::string BuildHttpRequest(const HttpLinkConfig& config, std::string_view host, uint16_t port,
                             const HttpMessageFields& message, uint32_t index, uint32_t count);

// What a provider's answer means.
struct HttpAnswer {
  bool success = false;
  int status = 0;
  std::string error_text;   // of a failure
  std::string provider_id;  // the message id after the prefix; "" when none
};
HttpAnswer EvaluateHttpAnswer(std::string_view answer, std::string_view message_id_prefix);
// Whether an answer refuses to keep the connection open: an HTTP/1.0 answer
// unless it says "Connection: Keep-Alive", any other when it says
// "Connection: close".
bool RefusesKeepAlive(std::string_view answer);

// The give-up rule of these links: RetryMaxAttempts counts attempts, but a
// connection-level failure never uses up the last one.
bool HttpGivesUp(const SendResult& result, uint32_t& retry_count, uint32_t retry_max_attempts);

// The sender of HTTP and SDK links.
std::unique_ptr<LinkSender> CreateHttpLinkSender(const LinkSettings& settings);
// Registers it for both kinds; the gateway calls this once at start-up.
void RegisterHttpLinks();

}  // namespace gw
