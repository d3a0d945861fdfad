// Push access protocol: applications submit WAP pushes to the gateway as to
// a push proxy gateway, with a multipart body whose first part is the PAP
// control entity (push-message with its push id and the recipients' address
// elements) and whose second part is the push content with its headers.
// Every request on a path beginning "/PAP" or "/PPG" is taken as a push
// submission and answered with a push-response or a badmessage-response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/push_pdu.h"
#include "web/request_params.h"

namespace gw {

// Widths of the values of a request (characters kept).
inline constexpr size_t kPapBoundaryMax = 150;
inline constexpr size_t kPapPushIdMax = 499;
inline constexpr size_t kPapAddressMax = 1023;
inline constexpr size_t kPapRecipientsMax = 10000;
// Attributes read of one element while looking for the one wanted.
inline constexpr int kPapAttributesMax = 32;

// What a PAP request carries. content.body points into the request text.
struct PapSubmission {
  std::string push_id;  // empty when none was given
  std::vector<std::string> recipients;
  PushContent content;
};

// Reads a whole request: the multipart body, the control entity and the
// content part. Returns "" when the submission can go on, else the error text
// of the first step that failed.
std::string ParsePapRequest(const WebRequest& request, PapSubmission& out);

// The address-value of a PAP address reduced to the recipient: a leading
// "wappush=" (any case) removed, cut at the first '@', then where "/TYPE="
// (any case) begins.
std::string PapRecipient(std::string_view address_value);

// The answers: 202 with the push-response of the push id ("unknown" when
// empty), or 200 with the badmessage-response of the error text. Both carry
// their exact Content-length; the push id and the error text are escaped for
// the XML body and can add no header.
std::string PapPushResponse(std::string_view push_id);
std::string PapBadMessageResponse(std::string_view error);

// Serves one PAP request of the account (empty for anonymous) from the peer:
// reads it, builds the PDU, has it admitted and delivered, and returns the
// answer to send.
std::string AnswerPapRequest(const WebRequest& request, const std::string& account,
                             const std::string& peer);
std::string AnswerPapRequest(const WebRequest& request, const std::string& account,
                             const std::string& peer, const PushDeliverySettings& settings);

}  // namespace gw
