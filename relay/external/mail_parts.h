// The first step of turning a received mail into an MMS: an MMS header file
// in the relay's text form (PLENKOIN/DECODE/<mail name>.HDR) and the mail's
// body parts decoded into the directory beside it (PLENKOIN/DECODE/<mail
// name>/), WAV audio and BMP images converted, an attached MMS or SMIL
// document recognised, and a SMIL presentation generated when the mail has
// none. The outside composer builds the binary MMS from these files; the text
// parts are also the source of the mail's SMS text.
//
// Part lines in the header file:
//   X-TirzelMMS-Content-Location: <part dir name>\<file name>;<type>[;charset=<cs>]
// Part file names come from the mail only after SafeFileName (and with
// ';' made '_', which would end the name in its part line), and never
// replace an existing file, so no name in a mail reaches outside the part
// directory. The mail's own header lines are copied into the header file,
// but for its recipients, its body headers and any "X-TirzelMMS-" line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

struct InboundMail;

inline constexpr const char* kMailDecodeDirectory = "DECODE";
inline constexpr const char* kAutoSmilName = "tirzelsms.smil";
inline constexpr size_t kMailTypeMax = 249;
inline constexpr size_t kMailBoundaryMax = 149;
inline constexpr size_t kMailParamMax = 149;
inline constexpr size_t kFallbackSubjectMax = 49;
// A text/plain part this small holding only blanks and control bytes is
// dropped.
inline constexpr size_t kEmptyTextPartMax = 16;

// The parameters of a Content-Type (or Content-Disposition) header value.
struct MailContentType {
  std::string type;      // as written (up to kMailTypeMax)
  std::string boundary;  // "--" and the boundary; empty when none
  std::string name;
  std::string charset;
};
MailContentType ParseMailContentType(std::string_view value);
// The value of a parameter (name without regard to case, followed by '='):
// quoted up to the closing quote, else up to a byte below '!' or ';'.
std::string MailHeaderParameter(std::string_view value, std::string_view name);

// One decoded part.
struct MailPart {
  std::string path;  // full path of the part file
  std::string file;  // its name in the part directory
  std::string type;
  std::string charset;  // empty when none
};

struct MailPartsResult {
  bool created = false;         // the header file could be created
  std::string header_path;      // DECODE/<name>.HDR
  std::string part_directory;   // DECODE/<name>/ (with a final '/')
  std::vector<MailPart> parts;  // in header-file order (the SMIL last when generated)
  std::string attached_mms;     // an MMS attached to the mail; empty when none
  bool smil_found = false;      // the mail carried its own SMIL
  uint32_t message_number = 0;
  std::string store_path;   // YYYYMMDD/HH/XXXXXXXX
  std::string header_text;  // what was written to the header file
};

// Writes the header file and the part files of the mail open at fd (read
// from its start). mail_name: the mail's file name (its extension is
// dropped); decode_dir: the DECODE directory (with a final '/'); mail: the
// header values already read.
MailPartsResult WriteMailParts(int fd, const std::string& mail_name, const std::string& decode_dir,
                               InboundMail& mail);

// Multiparts nested deeper than this are skipped like parts of a type that
// cannot travel.
inline constexpr int kMultipartDepthMax = 16;

// Reads the multipart body from fd's current position: each part between
// boundary lines is decoded into part_directory (nested multiparts
// recursively, up to kMultipartDepthMax levels) until parts holds one more
// than a message holds (kMaxMessageParts, core/mms_headers.h: no message is
// made of them); further parts are skipped. The number of parts written.
size_t ParseAttachmentsFromInboundMessage(int fd, std::string_view boundary,
                                          const std::string& part_directory,
                                          std::vector<MailPart>& parts, int depth = 0);

// The SMIL presentation of the parts, as generated for a mail without one.
std::string BuildAutoSmil(const std::vector<MailPart>& parts);

}  // namespace gw
