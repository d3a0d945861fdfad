// MMS notification by WAP push: an m-notification-ind that points to the URL
// of an m-retrieve-conf (on any web server, or a message the gateway composed
// into the relay's data directory), wrapped in a WSP push PDU for the MMS
// user agent and delivered to each recipient by UDP (IP recipients), through
// the relay's push proxy queue, or as binary SMS to the WAP push port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/mms_headers.h"
#include "web/push_pdu.h"
#include "web/request_params.h"
#include "web/sms_submit.h"
#include "web/submission.h"

namespace gw {

// Longest "MMSURL" value, and the part of a value without a scheme that is
// kept behind "http://".
inline constexpr size_t kMmsUrlMax = 1024;
inline constexpr size_t kMmsUrlWithoutSchemeMax = 1017;
// Longest "MMSFROM" and "MMSSUBJECT" values of a notification.
inline constexpr size_t kMmsNotifyTextMax = 99;
// The notification never grows past this many octets; a header copied from
// the fetched message is taken only up to kMmsCopiedHeaderMax octets.
inline constexpr size_t kMmsNotificationMax = 2048;
inline constexpr size_t kMmsCopiedHeaderMax = 160;
// Size announced when nothing was fetched, and the cap with ConvertImages.
inline constexpr uint32_t kMmsDefaultAnnouncedSize = 30000;
// An IP recipient gets at most this many octets of the PDU in its datagram.
inline constexpr size_t kMmsDatagramMax = 2000;
// A push sent whole carries at most this many hexadecimal characters.
inline constexpr size_t kMmsPushWholeHexMax = 266;
inline constexpr size_t kMmsPushSingleHexMax = 4095;

// How an MMS path ends: a page of its own (an error page, or the link answer
// of a URL-only request), or the lines of the result page.
struct MmsOutcome {
  std::string page;
  std::vector<std::string> answers;
  NotQueued not_queued;
};

// The error page frame of the MMS paths: the status line (200 for a
// browser), the common headers and the body lines, each ended by CR LF.
std::string MmsErrorPage(bool browser, std::string_view status_line,
                         const std::vector<std::string>& lines);

// The settings that shape a notification and its delivery.
struct MmsNotifySettings {
  bool nokia3510_compatible = true;
  bool short_notification = false;
  bool no_subject = false;
  bool no_sender = false;
  uint32_t header_max_size = 0;  // 0: none
  bool convert_images = false;   // [PLENKO] ConvertImages
  uint8_t binary_dcs = 0xF5;
  bool send_long_messages_as_is = false;
  bool separate_user_queues = false;
  std::vector<std::string> extra_http_args;
  std::string push_proxy_url;  // [WAPPPG] URL; empty: no push proxy
  PushTransport transport;
  static MmsNotifySettings FromGateway();
};

// What the notification is built from. fetched is the m-retrieve-conf read
// from the URL, or empty when it was not fetched.
struct MmsNotificationInput {
  std::string url;
  std::string from;
  std::string subject;
  std::vector<uint8_t> fetched;
  bool was_fetched = false;
  uint32_t transaction_number = 0;  // used when the message has no id
};

// The size a notification announces (see MmsNotifySettings).
uint32_t AnnouncedMessageSize(bool was_fetched, size_t fetched_size,
                              const MmsNotifySettings& settings);

// The m-notification-ind, at most kMmsNotificationMax octets.
std::vector<uint8_t> BuildMmsNotification(const MmsNotificationInput& input,
                                          const MmsNotifySettings& settings);

// The push PDU as upper-case hexadecimal text: transaction id, Push, the
// header block (content type as text with nokia3510_compatible, else its
// well-known code, then X-Wap-Application-Id mms.ua) and the notification.
// document_offset is where the notification starts in the text.
std::string BuildMmsPushHex(uint8_t transaction_id, bool nokia3510_compatible,
                            const std::vector<uint8_t>& notification,
                            size_t* document_offset = nullptr);

// The URL of "MMSURL" as it is fetched and announced: "http://" put in front
// of a value without "://", trailing blanks and control bytes cut.
std::string MmsNotificationUrl(std::string_view value);

// Where the request is and what it may say about its own address.
struct MmsRequestContext {
  bool ssl = false;                  // the request came over SSL
  bool server_cert_present = false;  // the gateway has a server certificate
};

// The request text an MMS stored in the relay's data directory is announced
// with: a GET of "/?PhoneNumber=...&MMSURL=<relay host>/<date>/<hour>/<id>a.MMS"
// with the subject, sender, validity, receipt items and the ExtraHttpArgList
// parameters of the original request, every value percent-encoded.
std::string ComposedMmsRequest(const WebRequest& request, const Submission& submission,
                               const std::string& stored_path, const MmsRequestContext& context,
                               const std::vector<std::string>& extra_http_args);

// Runs a notification request ("MMSURL" given): fetch and check the message
// (unless "MMSURLValidate" says no), build the notification and its push,
// admit the account, deliver to every recipient and charge. The URL named
// by the requester is fetched for them (FetchForRequester), and one they
// may not have fetched is refused (UrlNotAllowedPage); with own_message it
// is the address of a message this gateway stored itself
// (ComposedMmsRequest), fetched as the gateway's own
// (FetchOwnUrlForRequester).
MmsOutcome SubmitMmsNotification(const WebRequest& request, const Submission& submission,
                                 const MmsNotifySettings& settings, bool own_message = false);

}  // namespace gw
