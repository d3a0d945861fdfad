// Message retrieval and file serving from the relay's data directory: every
// GET or HEAD (and every POST without a Content-Type) whose path no page
// handler takes. Phones fetch stored messages here after a notification,
// by the long path (YYYYMMDD/HH/XXXXXXXX.mms?id=<recipient>) or the compact
// 13-character name of short notifications. On the way: a recipient's text
// reply ("replytext="), the check that the phone asking is a recipient of the
// message, adaptation of the content to the phone, the stored message's MMS
// version set to the recipient's, the recipient marked delivered, and the
// "MMSRETRIEVE" traffic-log line. Log lines go under "ThreadProcessConnection".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "relay/delivery/relay_connection.h"

namespace gw {

// Longest file path (data directory and relative path).
inline constexpr size_t kRetrievePathMax = 261;
// A refused request is answered (with 404) only after this pause: its answer
// is left in the request's put_off for the connection to send.
inline constexpr std::chrono::milliseconds kRefusedRetrievalPause{5000};
// Longest first line of a DRM message file read for its boundary.
inline constexpr size_t kDrmBoundaryLineMax = 1024;

// The compact name of a stored message (13 characters: year - 2000 and month
// in hexadecimal, day and hour as base-62 digits, the eight hexadecimal digits
// of the message number) with the text behind its '?' (the recipient, a
// leading 'I' standing for '+'): "YYYYMMDD/HH/XXXXXXXX.mms?id=<recipient>".
// nullopt when name is not of that form.
std::optional<std::string> ExpandCompactMessageName(std::string_view name,
                                                    std::string_view recipient);

// What the request path names: the path relative to the data directory
// ('%XX' decoded, "../" and "..\" removed, "index.htm" for an empty path when
// that file exists, a compact name expanded when no file of that name
// exists), the recipient ("id=") and the reply text ("replytext=").
struct RetrievalTarget {
  std::string relative_path;
  bool has_id = false;  // the query had an "id=" parameter
  std::string recipient;
  bool has_reply = false;
  std::string reply_text;
};
RetrievalTarget ParseRetrievalPath(std::string_view path, const std::string& data_dir);

// The recipient against whom fetching url (a URL of the relay's own: its
// path follows the host) is checked; "" when the URL names none, and the
// retrieval then serves any stored message to the relay's own address.
std::string RetrievalRecipient(std::string_view url);

// Serves the request for path (the request path behind an absolute URI's
// scheme and host). Leaves the keep-alive flag as it was.
void ServeRelayFile(RelayRequest& request, std::string_view path);

}  // namespace gw
