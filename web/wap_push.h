// WAP push submissions of the web interface: a Service Indication ("WAPURL",
// with the message text as its text) or Service Loading ("WAPURL" with
// "WAPSL"), and a browser bookmark in the over-the-air settings format
// ("WAPBookmark", named by the message text). The messages are built by hand
// as WSP push PDUs, checked and charged for the account, and delivered to
// each recipient: SI and SL by UDP to IP recipients, through the relay's push
// proxy queue when a push proxy gateway is configured, or as binary SMS to
// the WAP push port; bookmarks always as binary SMS to the bookmark port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/push_pdu.h"
#include "web/request_params.h"
#include "web/sms_submit.h"
#include "web/submission.h"

namespace gw {

// Widths of the request's values (characters kept).
inline constexpr size_t kWapValueMax = 1023;
inline constexpr size_t kWapPushInitiatorMax = 249;
inline constexpr size_t kWapPushFlagMax = 49;
// One SMS carries a push of up to this many hexadecimal characters; a single
// message sent as it stands carries at most kWapSingleHexMax of them.
inline constexpr size_t kWapWholeHexMax = 266;
inline constexpr size_t kWapSingleHexMax = 4094;
// The application port element of bookmarks (destination 49999, source
// 49154) and its UDH.
inline constexpr std::string_view kBookmarkPortElement = "0504C34FC002";
inline constexpr std::string_view kBookmarkUdh = "060504C34FC002";
// The push proxy queue directory beside the program.
inline constexpr const char* kPushProxyQueueDirectory = "OUTPPGQ";

// A URL without "://" gets "http://" in front; cut to kWapValueMax.
std::string WapPushUrl(std::string_view url);

// A push message as hexadecimal text; the document (WBXML) starts at
// document_offset, behind the transaction id, PDU type and headers.
struct WapPushMessage {
  std::string hex;
  size_t document_offset = 0;
  std::string_view content_type;  // for the push proxy queue
};

struct ServiceIndication {
  std::string url;  // as WapPushUrl gives it
  std::string text;
  std::string id;
  std::string action;
  std::string expires;
  std::string created;
};

// The headers' initiator URI and push flag fall back to the gateway's
// WAPPushInitiatorURI and WAPPushFlag settings when empty (BuildPushHeaders).
WapPushMessage BuildServiceLoading(uint8_t transaction_id, std::string_view url,
                                   std::string_view action, std::string_view initiator_uri,
                                   std::string_view push_flag);
WapPushMessage BuildServiceIndication(uint8_t transaction_id, const ServiceIndication& si,
                                      std::string_view initiator_uri, std::string_view push_flag);
WapPushMessage BuildBookmark(uint8_t transaction_id, std::string_view name, std::string_view url);

// The settings that shape a WAP push submission.
struct WapPushSettings {
  SmsSettings sms;
  PushDeliverySettings delivery;
  std::string push_proxy_url;  // [WAPPPG] URL of the relay; empty: none
  static WapPushSettings FromGateway();
};

// The SI or SL type section ("WAPURL" given) and the bookmark type section
// ("WAPBookmark" given). The answers list the queue files written.
SubmitOutcome SubmitWapPush(const WebRequest& request, const Submission& submission,
                            const WapPushSettings& settings);
SubmitOutcome SubmitWapBookmark(const WebRequest& request, const Submission& submission,
                                const WapPushSettings& settings);

}  // namespace gw
