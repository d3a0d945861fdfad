#include "core/http_message.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "core/base64.h"
#include "core/debug_log.h"
#include "core/net_connection.h"
#include "core/strings.h"
#include "core/template.h"
#include "platform/os/clock.h"

namespace gw {
namespace {

constexpr size_t npos = std::string_view::npos;

unsigned char Byte(char c) {
  return static_cast<unsigned char>(c);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool MatchesNoCaseAt(std::string_view text, size_t pos, std::string_view name) {
  if (pos > text.size() || text.size() - pos < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (CharToUpper(text[pos + i]) != CharToUpper(name[i])) return false;
  }
  return true;
}

// End of a header block ended by a line of only blanks and CRs: the offset
// behind its LF, npos when there is none.
size_t HeaderBlockEnd(std::string_view text) {
  for (size_t i = text.find('\n'); i != npos; i = text.find('\n', i + 1)) {
    size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\r')) ++j;
    if (j < text.size() && text[j] == '\n') return j + 1;
  }
  return npos;
}

// Offset behind name where it begins a line (offset 0 or after an LF) within
// block; npos when absent.
size_t FindLineStartingWith(std::string_view block, std::string_view name) {
  for (size_t pos = 0; pos < block.size();) {
    if (MatchesNoCaseAt(block, pos, name)) return pos + name.size();
    size_t lf = block.find('\n', pos);
    if (lf == npos) break;
    pos = lf + 1;
  }
  return npos;
}

// Offset behind name where it stands at the start of block or behind a byte
// below 0x20 (compared without regard to case); npos when absent.
size_t FindAfterLineBreak(std::string_view block, std::string_view name) {
  if (name.empty()) return npos;
  for (size_t from = 0;;) {
    size_t at = FindTextNoCase(block.substr(from), name);
    if (at == npos) return npos;
    at += from;
    if (at == 0 || Byte(block[at - 1]) < 0x20) return at + name.size();
    from = at + 1;
  }
}

// Bytes from pos up to the first one that stop() accepts, at most max.
template <typename Stop>
std::string TakeUntil(std::string_view text, size_t pos, size_t max, Stop stop) {
  std::string out;
  for (size_t i = pos; i < text.size() && out.size() < max && !stop(Byte(text[i])); ++i) {
    out.push_back(text[i]);
  }
  return out;
}

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return pos;
}

// One walk over a chunked body, shared by the completeness test and the
// decoder.
struct ChunkWalk {
  bool invalid = false;
  bool last_chunk = false;         // the size-0 line was read whole
  bool line_too_long = false;      // invalid: a size line beyond kChunkSizeLineMax
  bool trailer_too_large = false;  // invalid: trailer fields beyond kMaxHeaderBytes
  bool complete = false;           // the empty line behind the trailer fields is in
  size_t stop = 0;                 // where the walk stopped (start of what is not decoded)
  size_t end = 0;                  // the message's end, when complete
  // Where a later walk of the same body, grown since, may begin: the size
  // line of the first chunk not received whole, or the first trailer line
  // not received whole (in_trailer, the fields beginning at trailer_start).
  size_t resume = 0;
  bool in_trailer = false;
  size_t trailer_start = 0;
};

// Walks the trailer fields that begin at w.resume (the fields themselves
// began at w.trailer_start), up to the empty line that ends them: each a
// field name, a colon and a value on a line of its own.
void WalkTrailer(std::string_view buf, ChunkWalk& w, const char* log_name) {
  w.in_trailer = true;
  size_t pos = w.resume;
  // Nothing of the fields is looked at beyond their bound.
  const size_t bound = std::min(buf.size(), w.trailer_start + kMaxHeaderBytes);
  while (pos < buf.size()) {
    w.resume = pos;
    const size_t lf = pos < bound ? buf.substr(0, bound).find('\n', pos) : npos;
    if (lf == npos) {
      if (buf.size() - w.trailer_start < kMaxHeaderBytes) return;  // the line is still arriving
      WriteDebugLog(log_name, StringPrintf("Trailer fields too large - no empty line in %zu bytes",
                                           kMaxHeaderBytes));
      w.invalid = true;
      w.trailer_too_large = true;
      return;
    }
    std::string_view line = buf.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      w.complete = true;
      w.end = lf + 1;
      return;
    }
    size_t name = 0;
    while (name < line.size() && IsHttpTokenChar(line[name])) ++name;
    if (name == 0 || name == line.size() || line[name] != ':') {
      WriteDebugLog(log_name, "Invalid trailer field in chunked HTTP body");
      w.invalid = true;
      return;
    }
    pos = lf + 1;
  }
  w.resume = pos;
}

// Walks the chunks from the size line at from (or, with in_trailer, the
// trailer fields from the line at from, the fields beginning at
// trailer_start). With data_out, the data of each whole chunk is moved to
// data_out[*data_size] on, *data_size growing by its length: data_out may
// be buf's own bytes, as the data moves only towards the start and never
// beyond what is walked.
ChunkWalk WalkChunks(std::string_view buf, size_t from, const char* log_name,
                     char* data_out = nullptr, size_t* data_size = nullptr, bool in_trailer = false,
                     size_t trailer_start = 0) {
  ChunkWalk w;
  size_t pos = from;
  const size_t end = buf.size();
  if (in_trailer) {
    w.last_chunk = true;
    w.stop = trailer_start;
    w.trailer_start = trailer_start;
    w.resume = from;
    WalkTrailer(buf, w, log_name);  // which logs what is wrong with a bad field
    return w;
  }
  while (pos < end) {
    w.resume = pos;
    if (!IsHexDigit(buf[pos])) {
      auto at = [&](size_t i) { return i < end ? Byte(buf[i]) : 0u; };
      WriteDebugLog(log_name,
                    StringPrintf("Invalid character in chunked length field:  %02X %02X %02X",
                                 at(pos), at(pos + 1), at(pos + 2)));
      w.invalid = true;
      break;
    }
    const size_t line_start = pos;
    // The line (a size, chunk extensions) is looked at no further than its
    // bound.
    const size_t line_end = std::min(end, line_start + kChunkSizeLineMax);
    uint64_t size = 0;
    while (pos < line_end && IsHexDigit(buf[pos])) {
      size = size * 16 + static_cast<uint64_t>(HexDigitValue(buf[pos]));
      ++pos;
      if (size > kMaxHttpMessageSize) break;
    }
    if (size > kMaxHttpMessageSize) {
      w.invalid = true;
      pos = line_start;
      break;
    }
    size_t lf = pos < line_end ? buf.substr(0, line_end).find('\n', pos) : npos;
    if (lf == npos) {
      pos = line_start;
      if (end - line_start < kChunkSizeLineMax) break;  // the size line is still arriving
      w.invalid = true;
      w.line_too_long = true;
      break;
    }
    pos = lf + 1;
    if (size == 0) {
      w.last_chunk = true;
      break;
    }
    if (end - pos < size + 2) {  // data or its CR LF still arriving
      pos = line_start;
      break;
    }
    if (buf[pos + size] != '\r' || buf[pos + size + 1] != '\n') {
      w.invalid = true;
      pos = line_start;
      break;
    }
    if (data_out) {
      std::memmove(data_out + *data_size, buf.data() + pos, static_cast<size_t>(size));
      *data_size += static_cast<size_t>(size);
    }
    pos += size + 2;
  }
  w.stop = pos;
  if (!w.last_chunk) {
    w.resume = pos;
  } else {
    w.trailer_start = pos;
    w.resume = pos;
    WalkTrailer(buf, w, log_name);
  }
  // A bad trailer has logged what it is.
  if (w.invalid && !w.in_trailer)
    WriteDebugLog(log_name, "Invalid length in chunked HTTP response");
  return w;
}

// End of the header block as ReadHttpRequest sees it: the earliest LF LF
// (body 2 bytes on), LF CR LF (3 bytes) or CR CR (2 bytes), looking from
// offset from on; npos when none.
size_t RequestHeaderEnd(std::string_view text, size_t from) {
  for (size_t i = from; i + 1 < text.size(); ++i) {
    if (text[i] == '\n' && text[i + 1] == '\n') return i + 2;
    if (text[i] == '\r' && text[i + 1] == '\r') return i + 2;
    if (text[i] == '\n' && text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n') {
      return i + 3;
    }
  }
  return npos;
}

// Decimal digits after blanks, saturating; 0 when there are none.
uint64_t LeadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > kMaxHttpMessageSize) continue;  // far beyond any size we accept
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return value;
}

}  // namespace

uint64_t HeaderBlockContentLength(std::string_view header_block) {
  size_t at = FindAfterLineBreak(header_block, "Content-length:");
  return at == npos ? 0 : LeadingNumber(header_block.substr(at));
}

size_t FindBodyStart(std::string_view text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
    if (text[i] != '\n') continue;
    if (i + 2 < n && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
    if (i + 1 < n && text[i + 1] == '\n') return i + 2;
  }
  return 0;
}

int64_t GetContentLength(std::string_view text) {
  size_t body = FindBodyStart(text);
  if (body == 0) return 0;
  std::string_view block = text.substr(0, body);
  size_t pos = FindLineStartingWith(block, "Content-Length:");
  if (pos == npos) return 0;
  while (pos < block.size() && (block[pos] == ' ' || block[pos] == '\t')) ++pos;
  bool negative = false;
  if (pos < block.size() && (block[pos] == '+' || block[pos] == '-'))
    negative = block[pos++] == '-';
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (; pos < block.size() && block[pos] >= '0' && block[pos] <= '9'; ++pos) {
    int digit = block[pos] - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

std::string GetHeaderField(std::string_view text, std::string_view name, size_t size) {
  if (size == 0) return {};
  size_t body = FindBodyStart(text);
  if (body == 0) return {};
  std::string_view block = text.substr(0, body);
  size_t pos = FindLineStartingWith(block, name);
  if (pos == npos) return {};
  return TakeUntil(block, SkipBlanks(block, pos), size - 1,
                   [](unsigned char c) { return c < 0x20; });
}

size_t FindHeaderAtLineStart(std::string_view text, std::string_view name) {
  // Only the header block counts: a body line never passes for a header.
  size_t block_end = HeaderBlockEnd(text);
  return FindAfterLineBreak(block_end == npos ? text : text.substr(0, block_end), name);
}

std::string GetUserAgent(std::string_view request) {
  size_t pos = FindHeaderAtLineStart(request, "User-agent:");
  if (pos == npos) return {};
  return TakeUntil(request, SkipBlanks(request, pos), kHeaderValueMax,
                   [](unsigned char c) { return c < 0x20; });
}

std::string GetHostHeader(std::string_view request) {
  size_t pos = FindHeaderAtLineStart(request, "Host:");
  if (pos == npos) return {};
  return TakeUntil(request, SkipBlanks(request, pos), kHeaderValueMax,
                   [](unsigned char c) { return c <= 0x20; });
}

std::string GetAcceptHeader(std::string_view request, size_t max_length) {
  size_t pos = FindHeaderAtLineStart(request, "Accept:");
  if (pos == npos) return {};
  return TakeUntil(request, SkipBlanks(request, pos), max_length,
                   [](unsigned char c) { return c <= 0x20; });
}

void GetBasicCredentials(std::string_view request, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  size_t pos = FindHeaderAtLineStart(request, "Authorization:");
  if (pos == npos) return;
  pos = SkipBlanks(request, pos);
  if (!MatchesNoCaseAt(request, pos, "Basic")) return;
  pos = SkipBlanks(request, pos + 5);
  std::string encoded =
      TakeUntil(request, pos, kBasicCredentialsTextMax, [](unsigned char c) { return c < 0x20; });
  std::vector<uint8_t> decoded = DecodeBase64Buffer(encoded);
  std::string_view text(reinterpret_cast<const char*>(decoded.data()), decoded.size());
  size_t colon = text.find(':');
  user.assign(text.substr(0, std::min(colon, kBasicCredentialMax)));
  if (colon != npos) password.assign(text.substr(colon + 1, kBasicCredentialMax));
}

bool HttpChunkComplete(std::string_view buffer, bool& invalid, size_t* length,
                       ChunkedProgress* progress) {
  invalid = false;
  size_t body = FindBodyStart(buffer);
  if (body == 0) return false;
  // A walk goes on where the last one stopped, when that lies in this body.
  const bool resumed = progress && progress->resume > body && progress->resume <= buffer.size() &&
                       (!progress->in_trailer || progress->trailer_start <= progress->resume);
  ChunkWalk w = resumed ? WalkChunks(buffer, progress->resume, "HttpChunkComplete", nullptr,
                                     nullptr, progress->in_trailer, progress->trailer_start)
                        : WalkChunks(buffer, body, "HttpChunkComplete");
  invalid = w.invalid;
  if (progress) {
    progress->resume = w.resume;
    progress->in_trailer = w.in_trailer;
    progress->trailer_start = w.trailer_start;
    progress->line_too_long = w.line_too_long;
    progress->trailer_too_large = w.trailer_too_large;
  }
  if (invalid) return true;
  if (!w.complete) return false;
  if (length) *length = w.end;
  return true;
}

bool HttpChunkStrip(std::string& buffer, bool& invalid) {
  invalid = false;
  size_t body = FindBodyStart(buffer);
  if (body == 0) return false;
  // The data is moved into place within the buffer: a large body is not
  // held twice.
  size_t size = body;
  ChunkWalk w = WalkChunks(buffer, body, "HttpChunkStrip", buffer.data(), &size);
  invalid = w.invalid;
  // The trailer fields go with the coding; what is not walked yet stays.
  const size_t rest = w.complete ? w.end : w.stop;
  std::memmove(buffer.data() + size, buffer.data() + rest, buffer.size() - rest);
  buffer.resize(size + buffer.size() - rest);
  return w.last_chunk || w.invalid;
}

int GetHttpStatusCode(std::string_view text) {
  size_t i = SkipBlanks(text, 0);
  if (!MatchesNoCaseAt(text, i, "HTTP/")) return 0;
  while (i < text.size() && Byte(text[i]) > 0x20) ++i;
  i = SkipBlanks(text, i);
  uint16_t code = 0;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    code = static_cast<uint16_t>(code * 10 + (text[i] - '0'));
  }
  return code;
}

bool ReadHttpRequest(int fd, std::string& message, const std::atomic<bool>& stop) {
  constexpr const char* kLog = "ReadHttpRequest";
  message.clear();
  Connection conn = Connection::Borrow(fd);
  size_t expected = 0;       // 0 while unknown or when there is no Content-length
  bool header_read = false;  // the header block has ended
  size_t scanned = 0;        // the header end is not before this offset
  int64_t last_data = platform::MonotonicMs();
  const int64_t timeout_ms = int64_t{kHttpReadTimeoutSeconds} * 1000;
  while (!stop.load()) {
    if (!header_read) {
      size_t header_end = RequestHeaderEnd(message, scanned);
      scanned = message.size() > 2 ? message.size() - 2 : 0;
      if (header_end != npos) {
        header_read = true;
        // Content-length counts only where it starts a line of the header block.
        uint64_t length = HeaderBlockContentLength(std::string_view(message).substr(0, header_end));
        if (length > kMaxHttpMessageSize - header_end) {
          WriteDebugLog(kLog, StringPrintf("Message too large - Content-length %llu",
                                           static_cast<unsigned long long>(length)));
          message.clear();
          return false;
        }
        if (length != 0) expected = header_end + static_cast<size_t>(length);
      }
    }
    if (expected != 0 && message.size() >= expected) break;
    if (platform::MonotonicMs() - last_data > timeout_ms) break;
    if (WaitReadableUntil(conn, last_data + timeout_ms + 1, &stop) !=
        platform::WaitResult::kReady) {
      // A time-out or stop goes back to the loop test; an error ends reading.
      if (stop.load() || platform::MonotonicMs() - last_data > timeout_ms) continue;
      break;
    }
    std::optional<size_t> waiting = conn.SocketPending();
    if (!waiting || *waiting == 0) break;
    if (message.size() + *waiting > kMaxHttpMessageSize) {
      WriteDebugLog(kLog,
                    StringPrintf("Message too large - more than %zu bytes", kMaxHttpMessageSize));
      message.clear();
      return false;
    }
    size_t old = message.size();
    message.resize(old + *waiting);
    long n = conn.Receive(message.data() + old, *waiting, last_data + timeout_ms + 1, &stop);
    message.resize(old + static_cast<size_t>(std::max(n, 0L)));
    if (n <= 0) break;
    last_data = platform::MonotonicMs();
  }
  return !stop.load();
}

std::string_view RequestTarget(std::string_view request) {
  size_t i = 0;
  while (i < request.size() && static_cast<unsigned char>(request[i]) > 0x20) ++i;
  while (i < request.size() && request[i] == ' ') ++i;
  size_t end = i;
  while (end < request.size() && static_cast<unsigned char>(request[end]) > 0x20 &&
         end - i < kRequestTargetMax) {
    ++end;
  }
  return request.substr(i, end - i);
}

namespace {

constexpr std::string_view kMask = "****";

// Replaces every occurrence of secret in text (not shorter than 3 characters:
// shorter ones would hide half the log).
void MaskEvery(std::string& text, std::string_view secret) {
  if (secret.size() < 3) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kMask);
    at += kMask.size();
  }
}

// One character of a text as URL decoding gives it: the byte as it stands
// (level 0), what "%hh" stands for (level 1: a URL carried as a parameter
// value, as a browser sends it), or what "%25hh" stands for (level 2: such
// a value encoded once more). Hexadecimal digits of either case.
struct Decoded {
  char c;
  size_t length;  // bytes of the text it takes
  int level;
};

Decoded DecodedAt(std::string_view text, size_t i) {
  // The octet that "%hh" at at stands for; -1 when there is none.
  auto octet_at = [text](size_t at) {
    if (at + 2 >= text.size() || text[at] != '%' || !IsHexDigit(text[at + 1]) ||
        !IsHexDigit(text[at + 2])) {
      return -1;
    }
    return HexDigitValue(text[at + 1]) * 16 + HexDigitValue(text[at + 2]);
  };
  const int once = octet_at(i);
  if (once < 0) return {text[i], 1, 0};
  if (once == '%' && i + 4 < text.size() && IsHexDigit(text[i + 3]) && IsHexDigit(text[i + 4])) {
    return {static_cast<char>(HexDigitValue(text[i + 3]) * 16 + HexDigitValue(text[i + 4])), 5, 2};
  }
  return {static_cast<char>(once), 3, 1};
}

// Masks the passwords of URLs' user information ("//user:password@host"),
// also where the URL is a parameter's value encoded once or twice
// ("%2F%2Fuser%3Apassword%40host"): everything between the first ':' behind
// the "//" and the last '@' before the host's end. The host ends at a '/',
// '?' or blank encoded no deeper than the "//" (the password's own are
// encoded once more), and, for an encoded URL, at a separator of the text
// around it (an '&' of a lower level). With cut, the text is the head of a
// longer one: user information that reaches its end without an '@' has
// everything behind its ':' masked.
void MaskUserInformation(std::string& out, bool cut) {
  for (size_t i = 0; i < out.size();) {
    const Decoded first = DecodedAt(out, i);
    if (first.c != '/' || i + first.length >= out.size()) {
      i += first.length;
      continue;
    }
    const Decoded second = DecodedAt(out, i + first.length);
    if (second.c != '/') {
      i += first.length;
      continue;
    }
    const int level = std::max(first.level, second.level);
    const size_t start = i + first.length + second.length;
    size_t password = npos;  // where the password begins
    size_t at = npos;        // the last '@'
    size_t end = start;
    while (end < out.size()) {
      const Decoded d = DecodedAt(out, end);
      if ((d.level <= level && (d.c == '/' || d.c == '?' || Byte(d.c) <= 0x20)) ||
          (d.level < level && d.c == '&')) {
        break;
      }
      end += d.length;
      if (d.c == '@') {
        at = end - d.length;
      } else if (d.c == ':' && password == npos) {
        password = end;
      }
    }
    if (at != npos && password != npos && password < at) {
      out.replace(password, at - password, kMask);
      i = password + kMask.size();
      continue;
    }
    if (cut && at == npos && end == out.size() && password != npos && password < end) {
      out.replace(password, npos, kMask);
      return;
    }
    i = start;
  }
}

}  // namespace

std::string MaskCredentials(std::string_view text,
                            std::initializer_list<std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    MaskEvery(out, secret);
    MaskEvery(out, UrlEncodeValue(secret));
  }
  // Parameters whose name ends in "password", also inside a URL that is
  // itself an encoded parameter value ("Password%3D"): the value ends at a
  // separator encoded no deeper than its '='.
  constexpr std::string_view kPassword = "password";
  for (size_t from = 0; from < out.size();) {
    size_t hit = FindTextNoCase(std::string_view(out).substr(from), kPassword);
    if (hit == std::string_view::npos) break;
    hit += from;
    const size_t eq = hit + kPassword.size();
    from = eq;
    if (eq >= out.size()) break;
    const Decoded equals = DecodedAt(out, eq);
    if (equals.c != '=') continue;
    const size_t value = eq + equals.length;
    size_t end = value;
    while (end < out.size()) {
      const Decoded d = DecodedAt(out, end);
      if (d.level <= equals.level && (d.c == '&' || d.c == '?' || Byte(d.c) <= 0x20)) break;
      end += d.length;
    }
    if (end == value) continue;
    out.replace(value, end - value, kMask);
    from = value + kMask.size();
  }
  // Authorization headers (Proxy-Authorization too): everything to the line end.
  constexpr std::string_view kAuthorization = "authorization:";
  for (size_t from = 0; from < out.size();) {
    size_t hit = FindTextNoCase(std::string_view(out).substr(from), kAuthorization);
    if (hit == std::string_view::npos) break;
    hit += from;
    size_t start = hit + kAuthorization.size();
    while (start < out.size() && out[start] == ' ') ++start;
    size_t end = start;
    while (end < out.size() && out[end] != '\r' && out[end] != '\n') ++end;
    from = start;
    if (end == start) continue;
    out.replace(start, end - start, kMask);
    from = start + kMask.size();
  }
  // User information of a URL: "//user:password@host", as it stands or
  // encoded.
  MaskUserInformation(out, false);
  return out;
}

void MaskCutUserInformation(std::string& head) {
  MaskUserInformation(head, true);
}

void ChunkedDecoder::Invalid(const char* why) {
  state_ = State::kInvalid;
  if (why) WriteDebugLog("ChunkedDecoder", why);
}

size_t ChunkedDecoder::Feed(std::string_view in, const Sink& data) {
  size_t i = 0;
  while (i < in.size() && state_ == State::kMore) {
    const char c = in[i];
    switch (step_) {
      case Step::kSize:
        // A size line begins with a hexadecimal digit; its size is read up
        // to the first byte that is none, its extensions up to its LF.
        if (line_bytes_ == 0 && !IsHexDigit(c)) {
          Invalid(nullptr);
          WriteDebugLog("ChunkedDecoder",
                        StringPrintf("Invalid character in chunked length field:  %02X", Byte(c)));
          return i;
        }
        if (!IsHexDigit(c)) {
          step_ = Step::kExtension;
          continue;  // the same byte, as part of the extensions
        }
        size_ = size_ * 16 + static_cast<uint64_t>(HexDigitValue(c));
        ++i;
        ++taken_;
        if (size_ > kMaxHttpMessageSize) {
          Invalid("Invalid length in chunked HTTP response");
          return i;
        }
        if (++line_bytes_ >= kChunkSizeLineMax) {
          line_too_long_ = true;
          Invalid("Invalid length in chunked HTTP response");
          return i;
        }
        break;
      case Step::kExtension: {
        const size_t room = kChunkSizeLineMax - line_bytes_;
        const std::string_view rest = in.substr(i, std::min(in.size() - i, room));
        const size_t lf = rest.find('\n');
        if (lf == npos) {
          i += rest.size();
          taken_ += rest.size();
          line_bytes_ += rest.size();
          if (line_bytes_ >= kChunkSizeLineMax) {
            line_too_long_ = true;
            Invalid("Invalid length in chunked HTTP response");
            return i;
          }
          break;
        }
        i += lf + 1;
        taken_ += lf + 1;
        line_bytes_ = 0;
        step_ = size_ == 0 ? Step::kTrailer : Step::kData;
        break;
      }
      case Step::kData: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size_, in.size() - i));
        if (n > 0) data(in.substr(i, n));
        i += n;
        taken_ += n;
        size_ -= n;
        if (size_ == 0) step_ = Step::kDataEnd;
        break;
      }
      case Step::kDataEnd:
        // Judged once both bytes are in, as a walk of the whole body does.
        data_end_[data_end_bytes_++] = c;
        ++i;
        ++taken_;
        if (data_end_bytes_ < 2) break;
        data_end_bytes_ = 0;
        if (data_end_[0] != '\r' || data_end_[1] != '\n') {
          Invalid("Invalid length in chunked HTTP response");
          return i;
        }
        step_ = Step::kSize;
        size_ = 0;
        break;
      case Step::kTrailer: {
        // The fields end at an empty line, all within kMaxHeaderBytes.
        const size_t room = kMaxHeaderBytes - trailer_bytes_;
        const std::string_view rest = in.substr(i, std::min(in.size() - i, room));
        const size_t lf = rest.find('\n');
        if (lf == npos) {
          trailer_line_.append(rest);
          i += rest.size();
          taken_ += rest.size();
          trailer_bytes_ += rest.size();
          if (trailer_bytes_ >= kMaxHeaderBytes) {
            trailer_too_large_ = true;
            Invalid(nullptr);
            return i;
          }
          break;
        }
        trailer_line_.append(rest.substr(0, lf));
        i += lf + 1;
        taken_ += lf + 1;
        trailer_bytes_ += lf + 1;
        std::string_view line = trailer_line_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
          state_ = State::kComplete;
          std::string().swap(trailer_line_);
          return i;
        }
        size_t name = 0;
        while (name < line.size() && IsHttpTokenChar(line[name])) ++name;
        if (name == 0 || name == line.size() || line[name] != ':') {
          Invalid("Invalid trailer field in chunked HTTP body");
          return i;
        }
        trailer_line_.clear();
        if (trailer_bytes_ >= kMaxHeaderBytes && i < in.size()) {
          // The next line would begin beyond the bound.
          trailer_too_large_ = true;
          Invalid(nullptr);
          return i;
        }
        break;
      }
    }
  }
  // A next line that would begin beyond the bound, once a byte of it comes.
  return i;
}

}  // namespace gw
