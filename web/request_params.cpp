#include "web/request_params.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/debug_log.h"
#include "core/file_lines.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"

namespace gw {

std::string UploadDirectory() {
  return platform::ProgramPath(kUploadDirectory) + "/";
}

std::string NewUploadFolderName() {
  static const unsigned long long start =
      static_cast<unsigned long long>(platform::UnixSeconds(platform::Now()));
  static std::atomic<unsigned long long> count{0};
  return StringPrintf("upload-%llx-%d-%llu", start, static_cast<int>(::getpid()), ++count);
}

std::string UploadRelativeName(const WebRequest& request, const std::string& name) {
  if (request.upload_folder().empty()) return name;
  return request.upload_folder() + "/" + name;
}

WebRequest::WebRequest(std::string text) : text_(std::move(text)) {
  header_length_ = GetHeaderBlockLength(text_);
  MeasureRequestLine();
}

void WebRequest::MeasureRequestLine() {
  size_t end = 0;
  while (end < text_.size() && static_cast<unsigned char>(text_[end]) >= 0x20) ++end;
  request_line_length_ = end;
}

std::string_view WebRequest::request_line() const {
  return std::string_view(text_).substr(0, request_line_length_);
}

void WebRequest::ReplaceBody(std::string_view body) {
  text_.resize(header_length_);
  text_.append(body);
  MeasureRequestLine();
}

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The body as the lookups see it: up to its first NUL.
std::string_view SearchableBody(const WebRequest& request) {
  std::string_view body = request.body();
  size_t nul = body.find('\0');
  return nul == std::string_view::npos ? body : body.substr(0, nul);
}

struct Occurrence {
  std::string_view text;  // the request line or the body
  size_t pos = 0;         // where the needle starts
  bool in_request_line = false;
};

bool QualifiesInRequestLine(std::string_view line, size_t pos) {
  if (pos == 0) return true;
  char before = line[pos - 1];
  return before == '/' || before == '\\' || before == '?' || before == '&';
}

// Calls each with the occurrences of needle in order, the request line's
// qualifying ones first, then any in the body, until it returns false.
template <typename Each>
void ForEachOccurrence(const WebRequest& request, std::string_view needle, Each each) {
  if (needle.empty()) return;
  std::string_view line = request.request_line();
  for (size_t from = 0; from < line.size();) {
    size_t hit = FindTextNoCase(line.substr(from), needle);
    if (hit == std::string_view::npos) break;
    hit += from;
    if (QualifiesInRequestLine(line, hit) && !each(Occurrence{line, hit, true})) return;
    from = hit + 1;
  }
  std::string_view body = SearchableBody(request);
  for (size_t from = 0; from < body.size();) {
    size_t hit = FindTextNoCase(body.substr(from), needle);
    if (hit == std::string_view::npos) break;
    hit += from;
    if (!each(Occurrence{body, hit, false})) return;
    from = hit + 1;
  }
}

// The n-th occurrence (from 1) of needle, counted as ForEachOccurrence
// meets them.
std::optional<Occurrence> FindOccurrence(const WebRequest& request, std::string_view needle,
                                         unsigned n) {
  if (n == 0) n = 1;
  std::optional<Occurrence> found;
  ForEachOccurrence(request, needle, [&](const Occurrence& at) {
    if (--n != 0) return true;
    found = at;
    return false;
  });
  return found;
}

// The raw value starting at pos: up to the end of text or a stop byte.
std::string_view RawValue(std::string_view text, size_t pos, bool stop_at_blank) {
  size_t end = pos;
  while (end < text.size()) {
    char c = text[end];
    if (c == '&' || c == '?' || (stop_at_blank && c == ' ')) break;
    ++end;
  }
  return text.substr(pos, end - pos);
}

std::string DecodeAndTrim(std::string_view raw, size_t max_len) {
  std::string value = DecodeUrlValue(raw, max_len);
  TrimTrailingWhitespace(value);
  return value;
}

std::optional<std::string> FormValue(const WebRequest& request, std::string_view name, unsigned n,
                                     size_t max_len) {
  if (n == 0) n = 1;
  const std::string needle = std::string(name) + "=";
  std::string_view body = SearchableBody(request);
  for (size_t from = 0; from < body.size();) {
    size_t hit = FindTextNoCase(body.substr(from), needle);
    if (hit == std::string_view::npos) break;
    hit += from;
    if (--n == 0) {
      std::string value = DecodeAndTrim(RawValue(body, hit + needle.size(), true), max_len);
      if (value.empty()) return std::nullopt;
      return value;
    }
    from = hit + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string DecodeUrlValue(std::string_view raw, size_t max_len) {
  std::string out;
  for (size_t i = 0; i < raw.size() && out.size() < max_len; ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && IsHex(raw[i + 1]) && IsHex(raw[i + 2])) {
      out.push_back(static_cast<char>(HexDigitValue(raw[i + 1]) * 16 + HexDigitValue(raw[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> GetRequestParameterAt(const WebRequest& request, std::string_view name,
                                                 unsigned n, size_t max_len) {
  const std::string needle = std::string(name) + "=";
  std::optional<Occurrence> at = FindOccurrence(request, needle, n);
  if (!at) return std::nullopt;
  return DecodeAndTrim(RawValue(at->text, at->pos + needle.size(), at->in_request_line), max_len);
}

std::vector<std::string> GetRequestParameterValues(const WebRequest& request, std::string_view name,
                                                   size_t max_count, size_t max_len) {
  const std::string needle = std::string(name) + "=";
  std::vector<std::string> values;
  if (max_count == 0) return values;
  ForEachOccurrence(request, needle, [&](const Occurrence& at) {
    values.push_back(
        DecodeAndTrim(RawValue(at.text, at.pos + needle.size(), at.in_request_line), max_len));
    return values.size() < max_count;
  });
  return values;
}

std::optional<std::string> GetRequestParameter(const WebRequest& request, std::string_view name,
                                               size_t max_len) {
  return GetRequestParameterAt(request, name, 1, max_len);
}

std::optional<std::string> GetRequestParameterName(const WebRequest& request,
                                                   std::string_view prefix, unsigned n,
                                                   size_t max_len) {
  std::optional<Occurrence> at = FindOccurrence(request, prefix, n);
  if (!at) return std::nullopt;
  std::string_view rest = at->text.substr(at->pos);
  rest = rest.substr(0, std::min(rest.size(), max_len));
  for (char stop : {'=', '?', '&'}) {
    size_t cut = rest.find(stop);
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  }
  if (at->in_request_line) rest = rest.substr(0, std::min(rest.size(), rest.find(' ')));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> GetFormParameter(const WebRequest& request, std::string_view name,
                                            size_t max_len) {
  return FormValue(request, name, 1, max_len);
}

std::optional<std::string> GetFormParameterAt(const WebRequest& request, std::string_view name,
                                              unsigned n, size_t max_len) {
  return FormValue(request, name, n, max_len);
}

std::string RequestValue(const WebRequest& request, std::string_view name, size_t max_len) {
  return GetRequestParameter(request, name, max_len).value_or(std::string());
}

bool HasRequestParameter(const WebRequest& request, std::string_view name) {
  return GetRequestParameter(request, name, 0).has_value();
}

bool RequestParameterGiven(const WebRequest& request, std::string_view name) {
  std::optional<std::string> v = GetRequestParameter(request, name, 1);
  return v && !v->empty();
}

size_t FindBytes(std::string_view block, std::string_view needle) {
  return block.find(needle);
}

std::string_view FileBaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// The value of a "key=" inside a part's headers or the request head: blanks
// and one double quote skipped, then up to kMultipartTokenMax bytes until a
// byte below 0x20 or a double quote. The key must not continue a longer word
// ("name=" is not found inside "filename=").
std::string HeaderToken(std::string_view headers, std::string_view key) {
  for (size_t from = 0; from < headers.size();) {
    size_t hit = FindTextNoCase(headers.substr(from), key);
    if (hit == std::string_view::npos) return {};
    hit += from;
    from = hit + 1;
    if (hit > 0) {
      unsigned char before = static_cast<unsigned char>(headers[hit - 1]);
      if (std::isalnum(before) || before == '_' || before == '-') continue;
    }
    size_t i = hit + key.size();
    while (i < headers.size() && static_cast<unsigned char>(headers[i]) <= 0x20 &&
           headers[i] != '\n' && headers[i] != '\r') {
      ++i;
    }
    if (i < headers.size() && headers[i] == '"') ++i;
    std::string token;
    while (i < headers.size() && token.size() < kMultipartTokenMax) {
      unsigned char c = static_cast<unsigned char>(headers[i]);
      if (c < 0x20 || c == '"') break;
      token.push_back(static_cast<char>(c));
      ++i;
    }
    return token;
  }
  return {};
}

// End of a part's headers: behind the first LF (CR) LF; npos when none.
size_t PartHeadersEnd(std::string_view part) {
  for (size_t i = part.find('\n'); i != std::string_view::npos; i = part.find('\n', i + 1)) {
    if (i + 1 < part.size() && part[i + 1] == '\n') return i + 2;
    if (i + 2 < part.size() && part[i + 1] == '\r' && part[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

void AppendFieldText(std::string& out, std::string_view data) {
  data = SkipWhitespace(data);
  data = TrimTrailingWhitespace(data);
  for (char c : data) {
    switch (c) {
      case ' ':
        out.push_back('+');
        break;
      case '+':
        out += "%2B";
        break;
      case '&':
        out += "%26";
        break;
      case '?':
        out += "%3F";
        break;
      case '%':
        out += "%25";
        break;
      case '\0':
        out += "%00";
        break;
      default:
        out.push_back(c);
    }
  }
}

// Stores one upload; a file it made or cut goes into uploads even when its
// data could not all be written, so that no part of it stays behind.
bool StoreUpload(const std::string& upload_dir, std::string_view base_name, std::string_view data,
                 RequestUploads& uploads) {
  if (!platform::EnsureDirectory(upload_dir)) return false;
  // The base name has no separator left; SafeFileName also keeps "." and ".."
  // from naming a directory.
  const std::string path = platform::JoinPath(upload_dir, SafeFileName(base_name));
  auto file =
      platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareRead,
                                platform::FileDisposition::kCreateAlways);
  if (!file) return false;
  uploads.Add(path);
  return file->Write(data);
}

}  // namespace

RequestUploads::~RequestUploads() {
  for (const std::string& path : paths_) platform::DeleteFileShared(path);
  // Whatever its handling left in it goes too.
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

void RequestUploads::Add(const std::string& path) {
  if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(path);
}

bool ParseMultipart(WebRequest& request, const std::string& upload_dir, RequestUploads& uploads) {
  std::string_view head = request.head();
  if (FindTextNoCase(head, "multipart/form-data") == std::string_view::npos &&
      FindTextNoCase(head, "multipart\\form-data") == std::string_view::npos) {
    return false;
  }
  if (FindTextNoCase(head, "boundary=") == std::string_view::npos) return false;
  const std::string boundary = HeaderToken(head, "boundary=");
  if (boundary.empty()) return false;

  std::string_view body = request.body();
  size_t start = 0;
  while (start < body.size() && static_cast<unsigned char>(body[start]) <= 0x20) ++start;
  body.remove_prefix(start);

  // The parts lie between consecutive occurrences of the boundary; each is
  // given to each(headers, data), in form order.
  const auto for_each_part = [&](auto each) {
    size_t at = FindBytes(body, boundary);
    while (at != std::string_view::npos) {
      size_t content = at + boundary.size();
      size_t next = body.find(boundary, content);
      if (next == std::string_view::npos) break;
      std::string_view part = body.substr(content, next - content);
      // Two bytes follow a boundary: its CR LF (or the "--" of the last one).
      part.remove_prefix(std::min<size_t>(2, part.size()));
      // The content ends before the "--" that precedes the next boundary and
      // the line break in front of that.
      if (part.size() >= 2 && part.substr(part.size() - 2) == "--") part.remove_suffix(2);
      if (!part.empty() && part.back() == '\n') part.remove_suffix(1);
      if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
      size_t headers_end = PartHeadersEnd(part);
      if (headers_end != std::string_view::npos) {
        each(part.substr(0, headers_end), part.substr(headers_end));
      }
      at = next;
    }
  };

  // Files first, then the fields in form order. No message holds more files
  // than kMaxMessageParts: further ones are named but not stored (and an MMS
  // naming them is refused).
  size_t files = 0;
  for_each_part([&](std::string_view headers, std::string_view data) {
    std::string file_name = HeaderToken(headers, "filename=");
    if (file_name.empty()) return;
    std::string_view base = FileBaseName(file_name);
    if (++files > kMaxMessageParts) {
      if (files == kMaxMessageParts + 1) {
        WriteDebugLog("ParseMultipart", "Further uploaded files not stored");
      }
      return;
    }
    if (!StoreUpload(upload_dir, base, data, uploads)) {
      WriteDebugLog("ParseMultipart", StringPrintf("Error %d storing uploaded file %.*s", errno,
                                                   static_cast<int>(base.size()), base.data()));
    }
  });
  std::string rewritten;
  for_each_part([&](std::string_view headers, std::string_view data) {
    std::string name = HeaderToken(headers, "name=");
    if (name.empty()) return;
    rewritten += name;
    rewritten.push_back('=');
    std::string file_name = HeaderToken(headers, "filename=");
    if (!file_name.empty()) {
      AppendFieldText(rewritten, FileBaseName(file_name));
    } else {
      AppendFieldText(rewritten, data);
    }
    rewritten.push_back('&');
  });
  request.ReplaceBody(rewritten);
  WriteDebugLog("ParseMultipart", MaskCredentials(request.text()));
  return true;
}

}  // namespace gw
