// Reading binary MMS PDUs for their text form: the header block turned into
// text header lines, the walk over the entries of the multipart body, the
// headers of one body part, and the helpers that name the part files.
//
// The gateway (received MMS stored for applications) and the relay (its
// header file and part directory) read PDUs the same way; where their text
// forms differ, MmsHeaderLineOptions names the dialect.
//
// Every reader takes the end of its data and never reads at or past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// The content type and push application id of MMS PDUs.
inline constexpr std::string_view kMmsContentType = "application/vnd.wap.mms-message";
inline constexpr std::string_view kMmsApplicationId = "x-wap-application:mms.ua";

// Longest part content type kept.
inline constexpr size_t kPartContentTypeMax = 511;
// Longest Name parameter or Content-Location kept.
inline constexpr size_t kPartLocationMax = 511;
// Longest Content-ID kept.
inline constexpr size_t kContentIdMax = 511;
// One application header of a part ("name: value").
inline constexpr size_t kPartHeaderLineMax = 1023;
// Charset-tagged texts written as encoded words are cut to this.
inline constexpr size_t kEncodedTextMax = 99;
// Longest extension ContentTypeToExtension gives (with its dot).
inline constexpr size_t kExtensionMax = 49;
// MakeUniqueFileName tries this many numbered names.
inline constexpr int kUniqueNameTries = 100;
// Longest part file name the stores accept.
inline constexpr size_t kPartNameMax = 255;

enum class MmsTextDialect {
  // Gateway MMS-IN files: "Content-type", "Content-location", every content
  // type parameter, a From with a charset as "?charset?address", a plain
  // Subject cut to kEncodedTextMax.
  kGateway,
  // Relay header files: "Content-Type", "Content-Location", only the Q and
  // charset parameters ("; Q=0.nn"), a From with a charset as an encoded
  // word (utf-8 as it stands), a plain Subject whole.
  kRelay,
};

struct MmsHeaderLineOptions {
  MmsTextDialect dialect = MmsTextDialect::kGateway;
  // The caller writes its own From line: the PDU's From field writes nothing.
  bool skip_from = false;
  // The caller writes its own recipient lines: To, Cc and Bcc write nothing.
  bool skip_recipients = false;
};

// The text header lines of a binary header block, each ended by CR LF, up to
// and including the Content-Type line. Control bytes inside texts are written
// as blanks, so no value can start a line of its own. When consumed is given
// it receives the offset behind the last field read (behind Content-Type, or
// the end of the block).
std::string DecodeMmsHeaderLines(std::span<const uint8_t> block, const MmsHeaderLineOptions& options,
                                 size_t* consumed = nullptr);

// MIBenums of the charsets whose text is 16-bit units.
inline constexpr uint32_t kMibUcs2 = 1000;
inline constexpr uint32_t kMibUtf16Be = 1013;
inline constexpr uint32_t kMibUtf16Le = 1014;
inline constexpr uint32_t kMibUtf16 = 1015;
// True for UCS-2 and the UTF-16 charsets.
bool IsSixteenBitCharset(uint32_t charset);

// An Encoded-string-value as a PDU holds it (what follows the field code).
struct MmsEncodedString {
  std::string text;
  uint32_t charset = 0;  // MIBenum; 0 for a plain text
  bool has_charset = false;
};
// Reads an Encoded-string-value: a Text-string (control bytes as blanks), or
// a Value-length, a charset and the text of that charset, read within the
// length with its octets as they are: in UCS-2 and UTF-16 two octets a unit
// up to the first zero unit, in any other charset up to the first zero
// octet. The Quote octet before a text beginning above 0x7F is left out.
// nullopt when the value cannot be read.
std::optional<MmsEncodedString> ReadMmsEncodedString(std::span<const uint8_t> value);

// The most parts one message holds: its body's entry count is one octet
// below 128 for the readers of MMS, far above what a phone sends (a few
// dozen), and few enough that what is done for each part (a file, a header
// line, log lines, a fetch, a conversion) stays a small task. A message of
// more is not taken where it arrives whole (MM1, EAIF, the gateway's web
// MMS) and not composed; the readers of a stored message read no further.
inline constexpr size_t kMaxMessageParts = 127;

// Offset of the multipart body of an MMS PDU: the first octet behind its
// Content-Type field. npos when the PDU has no Content-Type field.
size_t FindMmsBodyOffset(std::span<const uint8_t> pdu);

// One entry of a multipart body.
struct MmsBodyEntry {
  std::span<const uint8_t> headers;  // content type and part headers
  std::span<const uint8_t> data;
};

// Reads the entry at p (headers length and data length as uintvars, then the
// two). False, with p unchanged, when a length cannot be read or the entry
// would end past end; the walk stops there.
bool NextMmsBodyEntry(const uint8_t*& p, const uint8_t* end, MmsBodyEntry& entry);
// Whether the body of a PDU whose Content-Type is a WSP multipart one can be
// read whole as it is sent on: its entry count, then at least that many
// entries, each inside the PDU with a content type inside its headers (what
// follows the counted entries is not read by phones). A PDU of another
// content type (or none) has no multipart body to check: true.
bool IsWholeMmsMultipartBody(std::span<const uint8_t> pdu);
// Whether the body of a PDU whose Content-Type is a WSP multipart one holds
// more than kMaxMessageParts entries: by its entry count, or by the entries
// that stand one after another behind it up to the end of the PDU (a store
// reads them all). Entries inside a part are that part's data. A PDU of
// another content type (or none): false.
bool HasTooManyMmsParts(std::span<const uint8_t> pdu);
// Appends one entry: headers length (content type and headers) and data
// length as uintvars, then the content type, the headers and the data.
void AppendMmsBodyEntry(std::vector<uint8_t>& out, std::span<const uint8_t> content_type,
                        std::span<const uint8_t> headers, std::span<const uint8_t> data);

// What the headers of one body part say, as they stand in the PDU.
struct MmsPartHeaders {
  // A well-known name (its code a Short-integer, or a Long-integer in the
  // general form) or the text, <= 511.
  std::string content_type;
  std::string name;              // Name parameter (text), <= 511
  std::string content_location;  // Content-Location (text), <= 511
  std::string content_id;        // Content-ID without a leading quote octet, <= 511
  uint32_t charset = 0;          // Charset parameter (MIBenum), 0 when absent
  // "name: value" of every header whose name is a text beginning "X-" or
  // "x-" (the value only when it is text), each cut to kPartHeaderLineMax.
  std::vector<std::string> x_headers;
};
// Well-known content types are named as the dialect names them.
MmsPartHeaders ReadMmsPartHeaders(std::span<const uint8_t> headers,
                                  MmsTextDialect dialect = MmsTextDialect::kGateway);

// A media type alone, as lists and readers compare it: its parameters (from
// ';') cut, blanks, control bytes and quotes dropped, in lower case:
// "image/jpeg", " Image/JPEG ;x=1" and "\"image/jpeg\"" are one.
std::string BareMediaType(std::string_view type);
// A media type as ReadMmsPartHeaders reads it (a well-known code's name or
// the text), as every road that names it to others writes it: BareMediaType
// of it (a pair of quotes that encloses the whole text goes first), then the
// parameters that a text holds behind its first ';', as "; " and them as they
// stand, control bytes as blanks. Empty when it names no type.
std::string WrittenMediaType(std::string_view type);
// Whether a media type names a multipart body: application/vnd.wap.multipart.*
// or multipart/* (BareMediaType: readers that pass over blanks and quotes must
// not find a multipart body where others see a single one).
bool IsMultipartMediaType(std::string_view type);

// The body of a message as every reader of a stored message takes it. Its
// Content-Type says what it is: a multipart body is read entry by entry; any
// other is a single body, one part of the message's own Content-Type (with
// its parameters, as a part's headers carry them) whose data is the whole
// body, never read for entries.
struct MmsMessageBody {
  size_t offset = 0;                      // where the body begins in the PDU
  std::span<const uint8_t> bytes;         // the body, to the end of the PDU
  std::span<const uint8_t> content_type;  // the Content-Type field's value
  MmsPartHeaders type;                    // that value read as a part's headers
  bool multipart = false;                 // type.content_type is multipart
};
// The body behind the PDU's Content-Type field (found as FindMmsBodyOffset
// finds it); nullopt when the PDU has no Content-Type field, an empty one, or
// no octet behind it.
std::optional<MmsMessageBody> FindMmsMessageBody(std::span<const uint8_t> pdu,
                                                 MmsTextDialect dialect = MmsTextDialect::kRelay);

// ---- File names ----

// ".jpg", ".gif", ".wbmp", ".txt", ".smil" for the built-in types; with
// configured, the [MMS Content Types] value of RERAZADARU.INI in the program
// directory; then the system's MIME database's extension with a dot; else "".
// Whatever comes from outside is used only when it is a safe file name.
std::string ContentTypeToExtension(std::string_view content_type, bool configured = false);
// The content type of a file extension (with or without its dot); a text
// holding '/' is already a content type and comes back as it is. ".dm" is an
// OMA DRM message; the rest as ContentTypeFromFileName (core/mms_content.h),
// ending in "application/" and the extension.
std::string ContentTypeFromFileNameRelay(std::string_view extension_or_type);
// True when the name holds none of '?', '*', ':', '/', '\', '|'.
bool IsValidFileName(std::string_view name);
// A name a part file may have: valid, non-empty, at most kPartNameMax bytes,
// not only dots, no control bytes.
bool IsSafePartName(std::string_view name);
// While the text is enclosed in "", '' or <>, removes the pair; a text of one
// quote character becomes empty.
void StripQuotes(std::string& text);
// A taken "dir/photo.jpg" becomes the first free of "dir/photo1.jpg" ...
// "dir/photo100.jpg". False, with the path as it was, when all are taken.
bool MakeUniqueFileName(std::string& path);

}  // namespace gw
