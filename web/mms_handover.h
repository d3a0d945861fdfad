// Hand-over of an MMS composed on the web interface to the relay: the
// account's admission, an HTTP POST of the stored m-send-req to the relay's
// web port as the relay's internal account, the relay's answer (status and
// the Message-ID of its m-send-conf), the link answer of URL-only requests,
// and the account's charge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/mms_notify.h"
#include "web/request_params.h"
#include "web/submission.h"

namespace gw {

// Longest "MMWAPTemplate-" parameter name passed on, and the bound of the
// "MMSMessageID=" answer line.
inline constexpr size_t kMmsTemplateNameMax = 500;
inline constexpr size_t kMmsAnswerLineMax = 2048;
// Most octets of a Message-ID header taken from the relay's answer.
inline constexpr size_t kMmsMessageIdHeaderMax = 2048;

// What the hand-over needs beside the submission.
struct MmsHandOverInput {
  std::string stored_path;  // the m-send-req in the relay's data directory
  bool mm_over_wap = false;
  bool url_only = false;
};

struct MmsHandOverSettings {
  uint8_t binary_dcs = 0xF5;
  std::vector<std::string> extra_http_args;
  static MmsHandOverSettings FromGateway();
};

// The request line and headers of the post: "POST /internalSys=<password>"
// with the query of sender, ExtraHttpArgList parameters, "MMWAPURLOnly=Yes"
// and the "MMWAPTemplate-" parameters, then the content type and length and
// the empty line.
std::string RelayPostHead(const WebRequest& request, const Submission& submission,
                          const std::vector<std::string>& extra_http_args, bool url_only,
                          uint64_t content_length);

// The status of the relay's answer: the decimal number behind the first run
// of blanks of the first line; 0 when there is none.
unsigned RelayAnswerStatus(std::string_view answer);

// The Message-ID of the m-send-conf behind the answer's header block, cut at
// its first '@'; empty when there is none.
std::string RelayAnswerMessageId(std::string answer);

// Whether a message id of the relay can name its WAP page: a path inside
// the relay's data directory that also stands in a URL's path as it is (the
// relay's ids are store paths, "YYYYMMDD/HH/XXXXXXXX"). Names between the
// '/' are not empty, not "." or "..", and hold letters, digits and "-._~".
bool IsRelayStorePathId(std::string_view id);

// Runs the hand-over. The stored MMS is deleted once the post was tried
// (not when the account's admission refused it).
MmsOutcome HandOverMmsToRelay(const WebRequest& request, const Submission& submission,
                              const MmsHandOverInput& input, const MmsHandOverSettings& settings);

}  // namespace gw
