#include "tools/skiffel/mms_compose.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>

#include "core/mms_content.h"
#include "core/mms_fields.h"
#include "core/mms_headers.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_mode.h"

namespace gw {
namespace {

using platform::EqualsNoCase;
namespace f = mms_field;

constexpr std::string_view kPartLine = "X-TirzelMMS-Content-Location";
constexpr std::string_view kPartIdLine = "X-TirzelMMS-Content-ID";
constexpr std::string_view kPartHeaderLine = "X-TirzelMMS-Content-Header";
constexpr std::string_view kSmilType = "application/smil";
constexpr uint8_t kMultipartMixed = 0xA3;
constexpr uint8_t kMultipartRelated = 0x33;
constexpr uint8_t kVersion10 = 0x90;
constexpr uint8_t kReadStatusRead = 0x80;
constexpr uint8_t kPartContentLocation = 0x8E;
constexpr uint8_t kPartContentId = 0xC0;
constexpr uint8_t kQuote = 0x22;
// Characters kept of a content type parameter.
constexpr size_t kParameterMax = 250;

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

std::string AtLine(size_t line) {
  return StringPrintf("line %zu: ", line);
}

// The fields each message type carries, and what it cannot do without.
struct TypeRules {
  uint8_t type;
  std::string_view name;
  std::vector<uint8_t> fields;    // besides type, transaction id and version
  std::vector<uint8_t> required;  // an error when missing
  bool body = false;
  bool date = false;         // a missing Date is the time of composing
  bool insert_from = false;  // a missing From is the insert-address token
  bool read_status = false;  // a missing read status is "Read"
};

const std::vector<TypeRules>& AllTypeRules() {
  static const std::vector<TypeRules> rules = {
      {kMmsTypeSendReq,
       "m-send-req",
       {f::kTransactionId, f::kDate, f::kFrom, f::kTo, f::kCc, f::kBcc, f::kSubject,
        f::kMessageClass, f::kExpiry, f::kDeliveryTime, f::kPriority, f::kSenderVisibility,
        f::kDeliveryReport, f::kReadReport},
       {f::kTransactionId},
       true,
       true,
       true,
       false},
      {kMmsTypeRetrieveConf,
       "m-retrieve-conf",
       {f::kTransactionId, f::kMessageId, f::kDate, f::kFrom, f::kTo, f::kCc, f::kSubject,
        f::kMessageClass, f::kPriority, f::kDeliveryReport, f::kReadReport, f::kRetrieveStatus,
        f::kRetrieveText, f::kDistributionIndicator},
       {},
       true,
       true,
       false,
       false},
      {kMmsTypeDeliveryInd,
       "m-delivery-ind",
       {f::kMessageId, f::kTo, f::kDate, f::kStatus},
       {f::kMessageId, f::kTo, f::kStatus},
       false,
       true,
       false,
       false},
      {kMmsTypeReadRecInd,
       "m-read-rec-ind",
       {f::kMessageId, f::kTo, f::kFrom, f::kDate, f::kReadStatus},
       {f::kMessageId, f::kTo},
       false,
       false,
       true,
       true},
      {kMmsTypeReadOrigInd,
       "m-read-orig-ind",
       {f::kMessageId, f::kTo, f::kFrom, f::kDate, f::kReadStatus},
       {f::kMessageId, f::kTo, f::kFrom},
       false,
       true,
       false,
       true},
  };
  return rules;
}

bool Has(const std::vector<uint8_t>& codes, uint8_t code) {
  for (uint8_t c : codes) {
    if (c == code) return true;
  }
  return false;
}

bool IsMultiple(uint8_t code) {
  return code == f::kTo || code == f::kCc || code == f::kBcc;
}

// The header name a field is reported under.
std::string FieldName(uint8_t code) {
  switch (code) {
    case f::kMessageId:
      return "Message-ID";
    case f::kTo:
      return "To";
    case f::kFrom:
      return "From";
    case f::kStatus:
      return "X-Mms-Status";
    case f::kTransactionId:
      return "X-Mms-Transaction-ID";
    default:
      return StringPrintf("field 0x%02X", code);
  }
}

// "type/subtype" of token characters.
bool IsMediaType(std::string_view media) {
  const size_t slash = media.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 >= media.size()) return false;
  for (size_t i = 0; i < media.size(); ++i) {
    if (i != slash && !IsHttpTokenChar(media[i])) return false;
  }
  return true;
}

std::string BaseName(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

// Reads the part file of a relative path inside directory (its real path),
// at most budget bytes.
bool ReadPartFile(const std::string& directory, const ComposePartLine& part, size_t budget,
                  std::vector<uint8_t>& data, std::string& error) {
  std::string relative = part.path;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  const std::string where = AtLine(part.line) + "part " + Quoted(part.path);
  for (char c : relative) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      error = where + " is not a usable file name";
      return false;
    }
  }
  const bool drive = relative.size() >= 2 &&
                     std::isalpha(static_cast<unsigned char>(relative[0])) && relative[1] == ':';
  bool up = false;
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (relative.compare(start, end - start, "..") == 0) up = true;
    start = end + 1;
  }
  if (relative.empty() || relative[0] == '/' || drive || up) {
    error = where + " leaves the header file's directory";
    return false;
  }
  const std::optional<std::string> real = RealPath(directory + "/" + relative);
  if (!real) {
    error = where + ": file not found";
    return false;
  }
  if (real->compare(0, directory.size() + 1, directory + "/") != 0) {
    error = where + " leaves the header file's directory";
    return false;
  }
  const int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = where + ": cannot be read";
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    error = where + " is not a file";
  } else if (static_cast<uint64_t>(st.st_size) > budget) {
    error = where + " makes the message larger than " + StringPrintf("%zu", kMaxMmsFileBytes) +
            " bytes";
    ok = false;
  } else {
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < data.size()) {
      const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      if (n <= 0) {
        error = where + ": cannot be read";
        ok = false;
      } else {
        done += static_cast<size_t>(n);
      }
    }
  }
  ::close(fd);
  return ok;
}

struct BodyPart {
  std::vector<uint8_t> content_type;
  std::vector<uint8_t> headers;
  std::vector<uint8_t> data;
  std::string content_id;
  bool smil = false;
};

// The body parts of the message, read and described.
bool BuildParts(const ComposeInput& input, const std::string& directory, size_t budget,
                std::vector<BodyPart>& parts, ComposeResult& result) {
  std::set<std::string> ids;
  for (size_t i = 0; i < input.parts.size(); ++i) {
    const ComposePartLine& line = input.parts[i];
    BodyPart part;
    if (!ReadPartFile(directory, line, budget, part.data, result.error)) return false;
    budget -= part.data.size();

    const std::string name = BaseName(line.path);
    std::string value = line.content_type;
    std::string media(Trimmed(std::string_view(value).substr(0, value.find(';'))));
    if (media.empty()) {
      media = Extension(name).empty() ? "application/octet-stream"
                                      : ContentTypeFromFileNameRelay(Extension(name));
      value = media;
    }
    if (!IsMediaType(media)) {
      result.error = AtLine(line.line) + Quoted(media) + " is not a content type";
      return false;
    }
    part.smil = EqualsNoCase(media, kSmilType);
    part.content_type = EncodeWspContentType(media, value, kParameterMax);

    std::string id = line.content_id.empty() ? name : line.content_id;
    if (ids.count(id)) id = StringPrintf("%zu.", i + 1) + id;
    ids.insert(id);
    part.content_id = "<" + id + ">";
    part.headers.push_back(kPartContentLocation);
    AppendWspText(part.headers, name);
    part.headers.push_back(kPartContentId);
    part.headers.push_back(kQuote);
    AppendWspText(part.headers, part.content_id);
    for (const std::string& header : line.headers) {
      const size_t colon = header.find(':');
      const std::string_view header_name =
          Trimmed(std::string_view(header).substr(0, colon == std::string::npos ? 0 : colon));
      const bool usable = colon != std::string::npos && header_name.size() > 2 &&
                          platform::StartsWithNoCase(header_name, "X-") &&
                          std::all_of(header_name.begin(), header_name.end(), IsHttpTokenChar);
      if (!usable) {
        result.warnings.push_back(AtLine(line.line) + "part header " + Quoted(header) +
                                  " is not an X- header; left out");
        continue;
      }
      AppendWspText(part.headers, header_name);
      std::string text(Trimmed(std::string_view(header).substr(colon + 1)));
      std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
      if (!text.empty() && static_cast<unsigned char>(text[0]) >= 0x80)
        part.headers.push_back(0x7F);
      AppendWspText(part.headers, text);
    }
    parts.push_back(std::move(part));
  }
  return true;
}

}  // namespace

bool ParseComposeInput(std::string_view text, ComposeInput& input, std::string& error) {
  input = {};
  if (text.size() > kComposeHeaderFileMax) {
    error = StringPrintf("the header file is larger than %zu bytes", kComposeHeaderFileMax);
    return false;
  }
  size_t number = 0;
  bool continues_header = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    // CR LF, LF and a lone CR each end a line.
    pos = text.compare(end, 2, "\r\n") == 0 ? end + 2 : std::min(end + 1, text.size());
    ++number;
    if (line.find('\0') != std::string_view::npos) {
      error = AtLine(number) + "holds a NUL byte";
      return false;
    }
    if (Trimmed(line).empty()) {
      continues_header = false;
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      if (!continues_header) {
        error = AtLine(number) + "continues no header line";
        return false;
      }
      ComposeHeaderLine& header = input.headers.back();
      header.value += " ";
      header.value += Trimmed(line);
      continue;
    }
    continues_header = false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // not a header line: nothing to take
    const std::string_view name = Trimmed(line.substr(0, colon));
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (EqualsNoCase(name, kPartLine)) {
      if (input.parts.size() == kMaxMessageParts) {
        error = AtLine(number) +
                StringPrintf("more than %zu parts; an MMS carries no more", kMaxMessageParts);
        return false;
      }
      ComposePartLine part;
      part.line = number;
      const size_t semicolon = value.find(';');
      part.path = std::string(Trimmed(value.substr(0, semicolon)));
      if (semicolon != std::string_view::npos) {
        part.content_type = std::string(Trimmed(value.substr(semicolon + 1)));
      }
      if (part.path.empty()) {
        error = AtLine(number) + "a part line without a file";
        return false;
      }
      input.parts.push_back(std::move(part));
    } else if (EqualsNoCase(name, kPartIdLine) || EqualsNoCase(name, kPartHeaderLine)) {
      if (input.parts.empty()) {
        error = AtLine(number) + std::string(name) + " before any part line";
        return false;
      }
      if (EqualsNoCase(name, kPartIdLine)) {
        std::string id(value);
        StripQuotes(id);
        input.parts.back().content_id = id;
      } else {
        input.parts.back().headers.emplace_back(value);
      }
    } else {
      input.headers.push_back({number, std::string(name), std::string(value)});
      continues_header = true;
    }
  }
  return true;
}

ComposeResult ComposeMms(const ComposeInput& input, const std::string& directory, uint32_t now) {
  ComposeResult result;
  // The message type: the first line that names one.
  const TypeRules* rules = nullptr;
  for (const ComposeHeaderLine& h : input.headers) {
    if (MmsFieldCodeOfName(h.name) != f::kMessageType) continue;
    const std::optional<uint8_t> type = MmsMessageTypeOctet(h.value);
    if (!type) {
      result.error = AtLine(h.line) + Quoted(h.value) + " is not a message type";
      return result;
    }
    for (const TypeRules& r : AllTypeRules()) {
      if (r.type == *type) rules = &r;
    }
    if (!rules) {
      result.error = AtLine(h.line) + "this program does not compose " + h.value + " messages";
      return result;
    }
    break;
  }
  if (!rules) {
    result.error = "no message type (X-Mms-Message-Type)";
    return result;
  }

  // The header fields, in the order of the lines; the first usable value of
  // a field is taken (To, Cc and Bcc take every one).
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> fields;
  std::vector<std::pair<uint8_t, std::string>> refused;  // code, "value" (line n)
  std::optional<uint8_t> version;
  auto have = [&](uint8_t code) {
    for (const auto& [c, bytes] : fields) {
      if (c == code) return true;
    }
    return false;
  };
  for (const ComposeHeaderLine& h : input.headers) {
    const uint8_t code = MmsFieldCodeOfName(h.name);
    if (code == 0 || code == f::kMessageType) continue;
    if (code != f::kVersion && !Has(rules->fields, code)) continue;
    if (code == f::kVersion ? version.has_value() : (!IsMultiple(code) && have(code))) continue;
    std::vector<uint8_t> field;
    switch (WriteMmsField(code, h.value, field)) {
      case MmsFieldWrite::kWritten:
        if (code == f::kVersion) {
          version = field[1];
        } else {
          fields.emplace_back(code, std::move(field));
        }
        break;
      case MmsFieldWrite::kBadValue:
        refused.emplace_back(code, Quoted(h.value) + StringPrintf(" (line %zu)", h.line));
        result.warnings.push_back(AtLine(h.line) + h.name + ": " + Quoted(h.value) +
                                  " is not a value of this field; left out");
        break;
      case MmsFieldWrite::kEmpty:
        break;
    }
  }
  for (uint8_t code : rules->required) {
    if (have(code)) continue;
    result.error = std::string(rules->name) + " needs " + FieldName(code);
    for (const auto& [c, text] : refused) {
      if (c == code) result.error += "; " + text + " is no value of it";
    }
    return result;
  }

  std::vector<uint8_t>& pdu = result.pdu;
  pdu = {f::kMessageType, rules->type};
  for (const auto& [code, bytes] : fields) {
    if (code == f::kTransactionId) pdu.insert(pdu.end(), bytes.begin(), bytes.end());
  }
  pdu.push_back(f::kVersion);
  pdu.push_back(version.value_or(kVersion10));
  for (const auto& [code, bytes] : fields) {
    if (code != f::kTransactionId) pdu.insert(pdu.end(), bytes.begin(), bytes.end());
  }
  if (rules->date && !have(f::kDate)) {
    pdu.push_back(f::kDate);
    EncodeWspLongInteger(now, pdu);
  }
  if (rules->insert_from && !have(f::kFrom)) {
    std::vector<uint8_t> from;
    WriteMmsField(f::kFrom, "Insert-address-token", from);
    pdu.insert(pdu.end(), from.begin(), from.end());
  }
  if (rules->read_status && !have(f::kReadStatus)) {
    pdu.push_back(f::kReadStatus);
    pdu.push_back(kReadStatusRead);
  }
  if (!rules->body) {
    if (!input.parts.empty()) {
      result.warnings.push_back(std::string("a ") + std::string(rules->name) +
                                " carries no parts; its part lines are left out");
    }
    return result;
  }

  const std::optional<std::string> real_directory = RealPath(directory);
  if (!real_directory) {
    result.error = "the directory " + Quoted(directory) + " cannot be read";
    result.pdu.clear();
    return result;
  }
  std::vector<BodyPart> parts;
  const size_t budget = kMaxMmsFileBytes > pdu.size() ? kMaxMmsFileBytes - pdu.size() : 0;
  if (!BuildParts(input, *real_directory, budget, parts, result)) {
    result.pdu.clear();
    return result;
  }
  // A presentation leads the parts and makes the body a related one.
  const BodyPart* start = nullptr;
  for (const BodyPart& p : parts) {
    if (p.smil && !start) start = &p;
  }
  pdu.push_back(f::kContentType);
  if (start) {
    std::vector<uint8_t> params;
    params.push_back(0x89);  // type
    AppendWspText(params, kSmilType);
    params.push_back(0x8A);  // start
    AppendWspText(params, start->content_id);
    AppendWspValueLength(pdu, params.size() + 1);
    pdu.push_back(0x80 | kMultipartRelated);
    pdu.insert(pdu.end(), params.begin(), params.end());
  } else {
    pdu.push_back(kMultipartMixed);
  }
  EncodeUintvar(static_cast<uint32_t>(parts.size()), pdu);
  auto append = [&](const BodyPart& p) {
    AppendMmsBodyEntry(pdu, p.content_type, p.headers, p.data);
  };
  if (start) append(*start);
  for (const BodyPart& p : parts) {
    if (&p != start) append(p);
  }
  if (pdu.size() > kMaxMmsFileBytes) {
    result.error = StringPrintf("the message would be larger than %zu bytes", kMaxMmsFileBytes);
    result.pdu.clear();
  }
  return result;
}

std::string ComposedMmsPath(const std::string& header_path) {
  const size_t slash = header_path.rfind('/');
  const size_t dot = header_path.rfind('.');
  const bool has_extension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (has_extension ? header_path.substr(0, dot) : header_path) + ".MMS";
}

namespace {

bool ReadHeaderFile(const std::string& path, std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot be opened";
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    error = "is not a file";
  } else if (static_cast<uint64_t>(st.st_size) > kComposeHeaderFileMax) {
    error = StringPrintf("is larger than %zu bytes", kComposeHeaderFileMax);
    ok = false;
  } else {
    char buffer[65536];
    for (ssize_t n; ok && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 || text.size() + static_cast<size_t>(n) > kComposeHeaderFileMax) {
        error = "cannot be read";
        ok = false;
      } else {
        text.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return ok;
}

// Writes the file whole under a temporary name and renames it into place.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data) {
  const std::string temporary = path + StringPrintf(".%d.tmp", static_cast<int>(::getpid()));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        platform::kPrivateFileMode);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace

int RunComposeProgram(const std::vector<std::string>& arguments, std::string& err) {
  auto say = [&](const std::string& text) { err += "skiffel: " + text + "\n"; };
  if (arguments.empty()) {
    say("usage: skiffel <header file>");
    return kComposeExitUsage;
  }
  for (size_t i = 0; i + 1 < arguments.size(); ++i)
    say("ignoring argument " + Quoted(arguments[i]));
  const std::string& header = arguments.back();
  const std::string output = ComposedMmsPath(header);
  if (output == header || EqualsNoCase(Extension(BaseName(header)), ".MMS")) {
    say(header + ": the header file has the extension .MMS of its result");
    return kComposeExitFailed;
  }
  // A result left by an earlier run must not pass for this one's.
  ::unlink(output.c_str());
  std::string text;
  std::string error;
  if (!ReadHeaderFile(header, text, error)) {
    say(header + ": " + error);
    return kComposeExitFailed;
  }
  ComposeInput input;
  if (!ParseComposeInput(text, input, error)) {
    say(header + ": " + error);
    return kComposeExitFailed;
  }
  const size_t slash = header.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : header.substr(0, slash));
  const int64_t now = platform::UnixSeconds(platform::Now());
  const ComposeResult result =
      ComposeMms(input, directory, now < 0 || now > UINT32_MAX ? 0 : static_cast<uint32_t>(now));
  for (const std::string& warning : result.warnings) say(header + ": warning: " + warning);
  if (!result.error.empty()) {
    say(header + ": " + result.error);
    return kComposeExitFailed;
  }
  if (!WriteWholeFile(output, result.pdu)) {
    say(output + ": cannot be written");
    return kComposeExitFailed;
  }
  return kComposeExitOk;
}

}  // namespace gw
