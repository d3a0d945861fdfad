// MM7 message-id tracking and the small XML routines with which the relay
// reads and writes MM7 documents without an XML parser.
//
// When the relay passes a message to a VASP or another relay, the peer names
// it with an id of its own; reports that come back name that id. The monthly
// tracking file VASPOUT/IDyyyymm (.K2I and .K2A, an IndexFile pair of
// 512-byte records: peer id at 0, own id at 256) maps the peer's id to the
// relay's own, so the MM7 server can name the relay's message in the report
// it delivers. Lookups try this month's file, then last month's; older files
// are deleted on the first recording of each month.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/os/clock.h"

namespace gw {

// Record layout of the tracking file.
inline constexpr size_t kMm7TrackingRecordSize = 512;
inline constexpr size_t kMm7TrackingOwnIdOffset = 256;
// Longest peer id and own id kept (each NUL-terminated in its field).
inline constexpr size_t kMm7TrackingPeerIdMax = 255;
inline constexpr size_t kMm7TrackingOwnIdMax = 254;
// Longest element path FindXmlElement takes.
inline constexpr size_t kXmlElementPathMax = 1023;

// ---- Message-id tracking ----

// Records peer id -> own id in this month's file (a second recording of the
// same peer id replaces the first). False when the file cannot be opened or
// created or the insert fails.
bool AddMM7MessageIDTracking(std::string_view peer_id, std::string_view own_id);
// Looks the peer id up in this month's, then last month's file; true with
// own_id set when found, false with own_id unchanged otherwise.
bool FindMM7MessageIDTracking(std::string_view peer_id, std::string& own_id);
// The base name of a month's tracking pair: "ID%04d%02d".
std::string Mm7TrackingBaseName(int year, int month);
// Forgets the month remembered for the clean-up (tests).
void ResetMm7TrackingMonthForTesting();

// ---- XML routines ----

// Finds an element by path ("a/b/c": the first a, inside it the first b, ...;
// the last step takes the occurrence-th match, counting from 0). Names match
// without regard to case, with or without a namespace prefix. content is the
// element's content within text (empty for a self-closing element), leading
// whitespace and trailing bytes up to 0x20 cut.
bool FindXmlElement(std::string_view path, int occurrence, std::string_view text,
                    std::string_view& content);
// The content of the first element of path, at most buffer_size - 1
// characters; with strip_tags every tag (with the whitespace after it) is
// removed, so <Number>123</Number> inside gives "123". False with out empty
// when the element is missing.
bool GetXmlElementText(std::string_view path, bool strip_tags, std::string_view text,
                       std::string& out, size_t buffer_size = 1024);
// Removes every CR and LF together with the bytes up to 0x20 that follow it.
void RemoveCRLF(std::string& text);
// Letters, digits, '.', '-', '_' and ':' stay; every other byte becomes
// "-x", two upper-case hex digits and "x-".
std::string EscapeMessageID(std::string_view in);
// Every "-xHHx-" becomes the byte; other text stays.
std::string UnescapeMessageID(std::string_view in);

}  // namespace gw
