// skiffel, the MMS compose program: turns the text form of a message into a
// binary MMS (the MMS encapsulation: WSP-coded header fields, then a WSP
// multipart body).
//
// Its input is a header file of CR LF lines, as the gateway's web interface
// writes it for a submission and as the relay writes it for content
// adaptation and for mail to phones:
//   <name>: <value>                          header lines ("X-MMS-Message-type",
//                                            "Message-type", "Subject", ...)
//   X-TirzelMMS-Content-Location: <path>[;<type>[;<parameters>]]
//   X-TirzelMMS-Content-ID: <id>             for the part line before it
//   X-TirzelMMS-Content-Header: <X-name>: <value>
// A part path names a file relative to the header file's directory ('\' or
// '/' between names); without a type the part's type comes from its
// extension. The message type names what is written: m-send-req,
// m-retrieve-conf, m-delivery-ind, m-read-rec-ind or m-read-orig-ind; only
// the header fields that type carries are written, the reports without a
// body.
//
// The binary MMS goes beside the header file, its extension replaced by
// ".MMS"; it appears whole or not at all. What the input lacks and the type
// needs (a version, a date, a sender) is filled in; a header value a field
// cannot carry is left out with a warning, unless the type cannot do without
// it. A header file or part the program cannot use safely (too large, a NUL
// byte, a part path that leaves the directory, a missing part file, more
// parts than an MMS carries) ends it with an error and no message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// Largest header file read.
inline constexpr size_t kComposeHeaderFileMax = 1024 * 1024;
// The program's exit codes.
inline constexpr int kComposeExitOk = 0;
inline constexpr int kComposeExitFailed = 1;
inline constexpr int kComposeExitUsage = 2;

// One part line with the lines that belong to it.
struct ComposePartLine {
  size_t line = 0;                   // its line number in the header file
  std::string path;                  // as given, relative to the header file's directory
  std::string content_type;          // media type and parameters as given; may be empty
  std::string content_id;            // X-TirzelMMS-Content-ID, without <>
  std::vector<std::string> headers;  // X-TirzelMMS-Content-Header values ("X-a: b")
};

struct ComposeHeaderLine {
  size_t line = 0;
  std::string name;
  std::string value;  // continuation lines joined with one blank
};

struct ComposeInput {
  std::vector<ComposeHeaderLine> headers;
  std::vector<ComposePartLine> parts;
};

// Reads the text of a header file; false with the reason in error.
bool ParseComposeInput(std::string_view text, ComposeInput& input, std::string& error);

struct ComposeResult {
  std::vector<uint8_t> pdu;
  std::string error;                  // empty when the message was composed
  std::vector<std::string> warnings;  // values left out
};

// Composes the message; part files are read from directory (their paths must
// stay inside it). now is the time of the Date field the input lacks.
ComposeResult ComposeMms(const ComposeInput& input, const std::string& directory, uint32_t now);

// The output path of a header file: its extension (from the last '.' of the
// file name) replaced by ".MMS", or ".MMS" appended when it has none.
std::string ComposedMmsPath(const std::string& header_path);

// The program: every argument but the last (the header file) is ignored with
// a warning, so that compose parameters an installation carries over do not
// stop it. Messages go to err, each line beginning "skiffel: ". The exit code.
int RunComposeProgram(const std::vector<std::string>& arguments, std::string& err);

}  // namespace gw
