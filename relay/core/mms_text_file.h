// The relay's text form of a binary MMS: a header file of CR LF lines and a
// part directory beside it (the header file's path without its extension)
// holding one file per body part, its octets as they stood in the PDU. A
// message whose Content-Type is not multipart has a single body: one part
// file of the whole body, of the message's Content-Type (and its charset).
//
// Header file lines, in order: "From: " with the caller's sender; one line
// per recipient of the caller's list; the PDU's header lines (relay dialect
// of core/mms_headers.h) ending with "Content-Type: "; then per stored part
//   X-TirzelMMS-Content-Location: <dir name>\<file name>;<type>[;charset=<cs>]
//   X-TirzelMMS-Content-ID: <id>          (when it differs from the file name)
//   X-TirzelMMS-Content-Header: <X- header of the part>   (zero or more)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/text_encoding.h"

namespace gw {

// Longest sender taken, so that "From: ", it and "/TYPE=PLMN" fit in 1023.
inline constexpr size_t kMmsTextSenderMax = 1007;
// Longest Content-ID kept for a part.
inline constexpr size_t kMmsTextContentIdMax = 255;
// All "X-" headers of one part together, one separator each.
inline constexpr size_t kMmsTextPartHeadersMax = 2048;
// Content-ID to file-name pairs kept per message for the SMIL rewrite.
inline constexpr size_t kMaxCidPairs = 10000;
// Extra room a SMIL text may grow by when its references are rewritten.
inline constexpr size_t kSmilGrowthMax = 2048;

// Writes the text form of the PDU to header_path (which must not exist yet;
// nothing is written when it cannot be created or has no extension) and its
// part files. A non-empty sender gives the first line ("/TYPE=PLMN" added to
// one without '@' and "/TYPE="), and the PDU's From is then left out; a
// non-empty recipient list gives one line per entry ("To: " added unless it
// begins with To:, Cc:, Bcc:, D-To: or D-Cc:), and the PDU's To, Cc and Bcc
// are then left out. Part file names come from the part's Name or
// Content-Location (last path component only), else its Content-ID (letters,
// digits, '.', '-', '_'), else "unk<n>" with the type's extension; a name a
// file cannot safely have falls through to the next rule, a taken name gets a
// number, and no existing file is ever overwritten. A SMIL part's "cid:"
// references to other parts are rewritten to their file names. Lines go to
// log (the relay's debug log when none is given) under "ParseMMSMessageToFile".
// True when the message was written whole; false when a file could not be
// made or written, and then nothing this call made is left.
bool ParseMMSMessageToFile(std::span<const uint8_t> pdu, std::string_view sender,
                           std::span<const std::string> recipients, const std::string& header_path,
                           const EncodingLog& log = {});

// ParseMMSMessageToFile for a hand-off that answers its submitter: the part
// files, the header file and their directory entries are on stable storage
// when it returns true. False (errno set) when a write or a sync failed, and
// then nothing this call made is left.
bool StoreMMSMessageToFile(std::span<const uint8_t> pdu, std::string_view sender,
                           std::span<const std::string> recipients,
                           const std::string& header_path);

// Whether a part of this content type may travel in an MMS: not empty, not
// blocked (IsContentTypeBlocked), one of image/jpeg, image/gif,
// image/vnd.wap.wbmp, text/plain, application/smil, or one with an extension
// in [MMS Content Types] of RERAZADARU.INI in the program directory.
bool IsAcceptedContentType(std::string_view content_type);

}  // namespace gw
