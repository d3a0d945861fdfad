// Received MMS stored for applications: the binary header block turned into
// text header lines, the body parts written one file each, and the
// ReceiveMMSCallback program or URL run for the stored message.
//
// In the MMS-IN directory a message is XXXXXXXX.hdr (the header lines, then
// per stored part its X-TirzelMMS-Content-Location line and, when there are
// any, its Content-ID and application header lines) and the directory
// XXXXXXXX holding the part files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/mms_headers.h"

namespace gw {

// The header block rebuilt for storing or forwarding holds at most this.
inline constexpr size_t kMmsHeaderBlockMax = 2048;
// All application headers of one part.
inline constexpr size_t kPartHeadersMax = 2048;
// Longest ReceiveMMSCallback setting, and how long its program is waited for.
inline constexpr size_t kReceiveMmsCallbackMax = 499;
inline constexpr int kReceiveMmsCallbackWaitMs = 300000;

// ---- Header blocks ----

// Offset of the multipart body of an MMS PDU: the first octet behind its
// Content-Type field, the fields walked one code and one value at a time.
// nullopt when the PDU has no Content-Type field.
std::optional<size_t> MmsBodyOffset(std::span<const uint8_t> pdu);

// Appends the field (code and value, copied whole) from first, else from
// second, when it fits within kMmsHeaderBlockMax. True when appended.
bool AppendMmsHeader(std::vector<uint8_t>& block, uint8_t code, std::span<const uint8_t> first,
                     std::span<const uint8_t> second);

// The text header lines of a binary header block, each ended by CR LF, up to
// and including the Content-type line. Control bytes inside texts are written
// as blanks, so no value can start a line of its own.
std::string DecodeMMSHeaders(std::span<const uint8_t> block);

// ---- File names ----

// ContentTypeToExtension, IsValidFileName, StripQuotes and MakeUniqueFileName
// are in core/mms_headers.h.

// ---- Storing ----

// Runs [GORVAN] ReceiveMMSCallback for the stored header file: a URL
// ("http://", "https://") is fetched with @@Filename@@ URL-encoded, anything
// else is started as a command line with @@Filename@@ as it stands and waited
// for up to five minutes. Nothing when the setting is empty.
void ExecReceiveMMSCallback(const std::string& header_path);

// Stores the message (the MMS PDU in message) in the MMS-IN directory, the
// headers taken from notification first where the rebuilt block says so, the
// To value (when not empty) in place of the message's To fields. Then runs
// the callback. False when the message could not be stored whole (its header
// file or one of its part files could not be written): nothing of it stays.
bool ParseInboundMMS(std::string_view to, std::span<const uint8_t> notification,
                     std::span<const uint8_t> message);

}  // namespace gw
