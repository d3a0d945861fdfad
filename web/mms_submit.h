// MMS submission on the web interface: the content of the request (a text
// part, uploaded files, files fetched from URLs, or a finished binary MMS),
// optionally wrapped for OMA DRM, composed by the outside program skiffel
// into one binary MMS in the relay's data directory, with a generated SMIL
// presentation when the content has none. With relay routing the MMS is an
// m-send-req handed to the relay (web/mms_handover.h); without it an
// m-retrieve-conf that the gateway announces itself (web/mms_notify.h).
//
// Content names from the request name files of the TEMP directory only: a
// name that holds a path separator, a control byte or ';', or is "." or
// "..", is left out; so nothing outside TEMP is read, moved or deleted.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mms_content.h"
#include "web/mms_notify.h"
#include "web/request_params.h"
#include "web/submission.h"

namespace gw {

// Bounds of the request's values.
inline constexpr size_t kMmsTextMax = 65536;
inline constexpr size_t kMmsContentValueMax = 1024;
inline constexpr size_t kMmsTemplateMax = 250;
inline constexpr size_t kMmsHeaderTextMax = 1024;  // subject and sender
// The content parameters, in the order they are read.
inline constexpr const char* kMmsContentParameters[] = {"MMSFile", "MMSFile[]", "MMSImageFile"};
// The compose program beside the gateway and how long it may run.
inline constexpr const char* kComposeProgram = "skiffel";
inline constexpr int kComposeTimeoutMs = 300000;
// Most of the compose program's messages taken into the debug log.
inline constexpr size_t kComposeOutputMax = 64 * 1024;
// The line prefix of a content part in the compose file.
inline constexpr std::string_view kContentLocationPrefix = "X-TirzelMMS-Content-Location:";

// "DRMConstraintStart"/"DRMConstraintEnd" as "YYYY-MM-DDThh:mm:ss", or empty
// when year, month or day is missing; "DRMConstraintInterval" as an ISO
// duration ("30" -> "P30D").
std::string NormaliseDrmDate(std::string_view text);
std::string NormaliseDrmInterval(std::string_view text);
// The DRM parameters of the request.
DrmRequestOptions ReadDrmSettings(const WebRequest& request);

// The relay's settings that make the gateway hand MMS to the relay: outbound
// routes, DefaultOutboundRoute, WAPPushToExternalUsers, ExpireDynamicLinks,
// IP notification or MMSRoutingURL.
bool RelayRoutingConfigured();

// Whether the relay service runs, asked of the relay's account library.
bool IsRelayServiceActive();

// The presentation settings of generated SMIL.
struct SmilSettings {
  bool old_format = false;
  std::string header;  // replaces the default head when set
  std::string par_text = "<par dur=\"3s\">";
  std::string par_image = "<par dur=\"5s\">";
  std::string par_video = "<par dur=\"11s\">";
};

// One content part: its file name (relative to TEMP) and its type.
struct MmsPart {
  std::string name;
  std::string content_type;
};

// The content type of a content line's value: the text after ';' when given,
// else by the file's extension (a ".dm" ending ignored).
std::string ContentLineType(std::string_view value);

// The SMIL document for the parts (CR LF line ends); no slide for SMIL parts.
std::string BuildAutoSmil(const std::vector<MmsPart>& parts, const SmilSettings& settings);

// The header values of the compose file.
struct MmsComposeHeaders {
  bool relay_routing = false;
  uint32_t transaction_number = 0;
  std::vector<std::string> recipients;  // written only with relay routing
  bool mm_over_wap = false;
  std::string push_template;
  std::string subject;  // UTF-8
  std::string from;     // UTF-8
  std::optional<bool> delivery_report;
  std::optional<bool> read_report;
  std::string priority;       // as given
  std::string message_class;  // as given
};
// Header lines 1 to 10 of the compose file, each ended by CR LF. A subject or
// sender with a byte of 0x80 or above, or a control byte, is written as an
// RFC 2047 encoded word, so no value can start a line of its own.
std::string ComposeHeaderLines(const MmsComposeHeaders& headers);

struct MmsSubmitSettings {
  bool auto_smil = true;
  SmilSettings smil;
  std::string compose_parameters;  // [GORVAN] SKIFFELParameters
  int compose_timeout_ms = kComposeTimeoutMs;
  // Asked before anything is done; IsRelayServiceActive by default.
  std::function<bool()> relay_active;
  MmsNotifySettings notify;
  std::vector<std::string> extra_http_args;
  uint8_t binary_dcs = 0xF5;
  static MmsSubmitSettings FromGateway();
};

// Runs an MMS submission to its end: the hand-over to the relay, the
// notification of the recipients, or an error page.
MmsOutcome SubmitMms(const WebRequest& request, Submission& submission,
                     const MmsSubmitSettings& settings, const MmsRequestContext& context);

}  // namespace gw
