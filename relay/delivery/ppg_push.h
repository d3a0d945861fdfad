// Push through a push proxy gateway: the notifications that the delivery
// code queues in OUTPPGQ (one *.REQ file per push) are submitted to the PPG
// of [WAPPPG] URL with the Push Access Protocol, as a multipart/related POST
// whose first part is the PAP control document and whose second part is the
// push content. A request the PPG accepts (2xx) is removed; one it refuses
// stays queued and is tried again on the next pass, for a day at most.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/delivery/message_store.h"

namespace gw {

// The queue is looked at every five seconds.
inline constexpr int64_t kPpgQueuePollMs = 5000;
// Widths of the values read from a request file (characters kept).
inline constexpr size_t kPpgValueMax = 99;
inline constexpr size_t kPpgDataMax = 4095;
// Widths of the [WAPPPG] values read for every push.
inline constexpr size_t kPpgDomainMax = 249;
inline constexpr size_t kPpgCredentialMax = 99;
// A push still refused this long after it was queued is given up.
inline constexpr int64_t kPpgGiveUpMinutes = 1440;
// How long the connection to the PPG may take.
inline constexpr int kPpgConnectTimeoutMs = 30000;

// The keys of one request file.
struct PpgPushRequest {
  std::string phone_number;
  std::string content_type;
  std::string application_id;
  std::string data;  // hexadecimal, two digits a byte
};

// Reads the keys from the current position of fd: lines beginning (any case)
// "PhoneNumber=", "ContentType=", "XWapApplicationId=" or "Data=", values
// without leading blanks and cut to their widths; other lines are passed
// over; reading ends at the first empty line or the end of the file.
PpgPushRequest ReadPpgPushRequest(int fd);

// The octets of a hexadecimal text, two digits at a time (a character that is
// no digit counts 0); a last single digit is dropped.
std::vector<uint8_t> PpgHexToBytes(std::string_view hex);

// Where a push goes: an http:// URL taken apart. valid is false for any other
// scheme or an empty host.
struct PpgUrl {
  bool valid = false;
  std::string host;
  uint16_t port = 80;
  std::string path;  // after the first '/' of the URL's host part
};
// "http://" is put in front of a URL without "://"; trailing blanks are cut.
PpgUrl ParsePpgUrl(std::string_view url);

// The [WAPPPG] values read for every push.
struct PpgCredentials {
  std::string push_address_domain;
  std::string user;
  std::string password;
};
PpgCredentials ReadPpgCredentials();

// The PAP control document (CR LF lines): push id "<id in lower-case hex>@
// <host name>", one address "WAPPUSH=<phone>/TYPE=PLMN[@<domain>]".
// Attribute values are XML-escaped.
std::string BuildPapControlDocument(uint32_t id, std::string_view host_name,
                                    std::string_view phone_number, std::string_view domain);
// The multipart/related body: the control document, the content with its
// type and application id ("x-wap-application:mms.ua" as 4; none: no header),
// and the closing boundary. Header values lose CR, LF and NUL.
std::string BuildPapBody(std::string_view boundary, std::string_view control,
                         std::string_view content_type, std::string_view application_id,
                         const std::vector<uint8_t>& content);
// The head of the POST request.
std::string BuildPapRequestHead(const PpgUrl& url, const PpgCredentials& credentials,
                                std::string_view boundary, size_t body_length);

// Submits one push to the PPG at url; true when it answered with a 2xx
// status. Every step is logged under "DeliverWAPPushViaPAP".
bool DeliverWAPPushViaPAPTo(std::string_view url, std::string_view phone_number,
                            std::string_view content_type, std::string_view application_id,
                            std::string_view hex_data);
// The same to the relay's [WAPPPG] URL (false when none is set).
bool DeliverWAPPushViaPAP(std::string_view phone_number, std::string_view content_type,
                          std::string_view application_id, std::string_view hex_data);

// One pass over directory (ending in '/'): every *.REQ that can be claimed
// is pushed to url; accepted ones, ones without a phone number and ones
// still refused a day after they were queued are deleted. Stops early when stop is set. The number
// of files deleted.
size_t ProcessPpgQueue(const std::string& directory, std::string_view url,
                       const std::atomic<bool>& stop);

// The queue thread (ThreadProcessPPGQ): a pass every five seconds until the
// relay stops.
void ThreadProcessPPGQ();

}  // namespace gw
