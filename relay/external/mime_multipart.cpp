#include "relay/external/mime_multipart.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "core/base64.h"
#include "core/file_lines.h"
#include "core/http_server.h"
#include "core/mms_headers.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_utils.h"

namespace gw {
namespace {

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

std::string TrimBlanks(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  size_t e = s.size();
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

std::string GeneratedName(std::string_view content_type) {
  char id[16];
  std::snprintf(id, sizeof id, "%08X", NextMessageIdRelay());
  return id + ContentTypeToExtension(content_type, true);
}

// Text that goes into a header line: line breaks and NULs removed, so that
// nothing from a message adds header lines of its own; in quotes also '"'.
std::string HeaderSafe(std::string_view text, bool quoted) {
  std::string out;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0' || (quoted && c == '"')) continue;
    out.push_back(c);
  }
  return out;
}

WspMultipart ConvertEntity(std::string_view entity, int depth);

// Splits a decoded multipart body at its boundary and writes the entries.
void WriteMultipartBody(std::string_view body, const std::string& boundary, int depth,
                        WspMultipart& out) {
  std::vector<uint8_t> entries;
  size_t count = 0;
  auto find = [&](size_t from) -> size_t {
    if (boundary.empty()) return std::string_view::npos;
    const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(boundary[0])));
    for (size_t i = from; i + boundary.size() <= body.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(body[i])) != first) continue;
      if (body.substr(i + 1, boundary.size() - 1) == std::string_view(boundary).substr(1)) return i;
    }
    return std::string_view::npos;
  };
  size_t at = find(0);
  while (at != std::string_view::npos && count < kMaxMultipartParts) {
    size_t start = at + boundary.size();
    if (body.substr(start, 2) == "--") break;
    if (start < body.size() && body[start] == '\r') ++start;
    if (start < body.size() && body[start] == '\n') ++start;
    const size_t next = find(start);
    size_t end = next == std::string_view::npos ? body.size() : next;
    if (end - start > 2) {
      if (body[end - 1] == '\n') --end;
      if (body[end - 1] == '\r') --end;
    }
    const WspMultipart part = ConvertEntity(body.substr(start, end - start), depth + 1);
    AppendMmsBodyEntry(entries, part.content_type, part.headers, part.body);
    ++count;
    at = next;
  }
  out.body.clear();
  EncodeUintvar(static_cast<uint32_t>(count), out.body);
  out.body.insert(out.body.end(), entries.begin(), entries.end());
  out.part_count = count;
}

WspMultipart ConvertEntity(std::string_view entity, int depth) {
  WspMultipart out;
  std::string text(entity);
  const size_t header_length = std::min(GetHeaderBlockLength(text), text.size());
  std::string header_block = text.substr(0, header_length);
  const std::string_view rest = std::string_view(text).substr(header_length);
  // Folded lines joined: a line break followed by a blank or tab is blank space.
  for (size_t i = 0; i < header_block.size(); ++i) {
    if (header_block[i] != '\r' && header_block[i] != '\n') continue;
    size_t j = i;
    while (j < header_block.size() && (header_block[j] == '\r' || header_block[j] == '\n')) ++j;
    if (j < header_block.size() && (header_block[j] == ' ' || header_block[j] == '\t')) {
      for (size_t k = i; k < j; ++k) header_block[k] = ' ';
    }
    i = j - 1;
  }

  bool multipart = false;
  bool has_name = false;
  bool has_type = false;
  std::string media;
  std::string boundary;
  std::string transfer_encoding;
  std::optional<size_t> content_length;
  size_t line_start = 0;
  while (line_start < header_block.size()) {
    size_t line_end = header_block.find('\n', line_start);
    if (line_end == std::string::npos) line_end = header_block.size();
    std::string_view line(header_block.data() + line_start, line_end - line_start);
    line_start = line_end + 1;
    while (!line.empty() && static_cast<unsigned char>(line[0]) <= ' ') line.remove_prefix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string value = TrimBlanks(line.substr(colon + 1));
    auto is = [&](std::string_view h) {
      return name.size() == h.size() && StartsNoCase(name, h);
    };
    if (is("Content-location")) {
      out.headers.push_back(0x8E);
      AppendText(out.headers, value);
      has_name = true;
    } else if (is("Content-disposition")) {
      std::vector<uint8_t> v;
      if (StartsNoCase(value, "form-data")) {
        v.push_back(0x80);
      } else if (StartsNoCase(value, "attachment")) {
        v.push_back(0x81);
      } else if (StartsNoCase(value, "inline")) {
        v.push_back(0x82);
      } else {
        AppendText(v, value);
      }
      if (auto filename = HeaderValueParameter(value, "filename", kMimeParameterValueMax)) {
        v.push_back(0x86);
        AppendText(v, *filename);
        has_name = true;
      }
      out.headers.push_back(0xAE);
      AppendWspValueLength(out.headers, v.size());
      out.headers.insert(out.headers.end(), v.begin(), v.end());
    } else if (is("X-WAP-Content-URI")) {
      out.headers.push_back(0xB0);
      AppendText(out.headers, value);
    } else if (is("X-WAP-Initiator-URI")) {
      out.headers.push_back(0xB1);
      AppendText(out.headers, value);
    } else if (is("Content-ID")) {
      out.headers.push_back(0xC0);
      out.headers.push_back(0x22);
      AppendText(out.headers, value);
    } else if (StartsNoCase(name, "X-")) {
      AppendText(out.headers, name);
      AppendText(out.headers, value);
    } else if (is("Content-Type")) {
      has_type = true;
      media = TrimBlanks(std::string_view(value).substr(0, value.find(';')));
      if (media.empty()) media = "application/octet-stream";
      if (StartsNoCase(media, "multipart/")) {
        media = "application/vnd.wap.multipart." + media.substr(10);
        multipart = true;
      }
      if (HeaderValueParameter(value, "name", kMimeParameterValueMax)) has_name = true;
      boundary = HeaderValueParameter(value, "boundary", kMimeBoundaryMax).value_or("");
      out.content_type = EncodeWspContentType(media, value, kMimeParameterValueMax);
    } else if (is("Content-Length")) {
      size_t n = 0;
      size_t i = 0;
      while (i < value.size() && i < 12 && std::isdigit(static_cast<unsigned char>(value[i])))
        n = n * 10 + static_cast<size_t>(value[i++] - '0');
      if (i > 0) content_length = n;
    } else if (is("Content-Transfer-Encoding")) {
      transfer_encoding = value.substr(0, kTransferEncodingMax);
    }
  }
  if (!multipart && has_type && !has_name) {
    out.headers.push_back(0x8E);
    AppendText(out.headers, GeneratedName(media));
  }

  std::string_view raw = rest;
  if (content_length && *content_length < raw.size()) raw = raw.substr(0, *content_length);
  std::string decoded;
  if (StartsNoCase(transfer_encoding, "base64")) {
    const std::vector<uint8_t> bytes = DecodeBase64Buffer(raw);
    decoded.assign(bytes.begin(), bytes.end());
  } else if (StartsNoCase(transfer_encoding, "quoted-printable")) {
    decoded = DecodeQuotedPrintable(raw);
  } else {
    decoded.assign(raw);
  }
  if (!multipart) {
    out.body.assign(decoded.begin(), decoded.end());
    return out;
  }
  if (depth >= kMaxMultipartNesting) return out;  // too deep: no parts
  WriteMultipartBody(decoded, "--" + (boundary.empty() ? "---bogus-boundary---" : boundary),
                     depth, out);
  return out;
}

// ---- WSP to MIME ----

// A text value at p (an optional quote octet 0x7F first) up to its NUL or
// the end, at most max characters.
std::string ReadText(const uint8_t* p, const uint8_t* end, size_t max) {
  if (p < end && *p == 0x7F) ++p;
  std::string out;
  while (p < end && *p != 0 && out.size() < max) out.push_back(static_cast<char>(*p++));
  return out;
}

bool IsTextStart(const uint8_t* p, const uint8_t* end) {
  return p < end && (*p == 0 || (*p >= 32 && *p < 128));
}

// The end of a Content-Type value at p (code or text or length-prefixed),
// and the start of its inner value when length-prefixed.
const uint8_t* ValueEnd(const uint8_t* p, const uint8_t* end, const uint8_t** inner) {
  *inner = nullptr;
  if (p >= end) return end;
  if (*p <= 0x1F) {
    const uint8_t* q = p;
    uint32_t len = 0;
    if (*q < 0x1F) {
      len = *q++;
    } else {
      ++q;
      if (!DecodeUintvar(q, end, len)) return end;
    }
    *inner = q;
    return static_cast<size_t>(end - q) < len ? end : q + len;
  }
  return SkipWspValue(p, end);
}

// The media type of a Content-Type value (or of a parameter that names one)
// in [p, end), as every road writes it (WrittenMediaType), at most
// kWspMediaTextMax characters.
std::string MediaName(const uint8_t* p, const uint8_t* end) {
  if (p >= end) return "";
  std::vector<uint8_t> framed;
  const uint8_t* inner = nullptr;
  const uint8_t* value_end = ValueEnd(p, end, &inner);
  if (inner) {
    // The general form as this walk frames it: a length that runs past the
    // end ends at the end.
    AppendWspValueLength(framed, static_cast<size_t>(value_end - inner));
    framed.insert(framed.end(), inner, value_end);
  } else {
    framed.assign(p, value_end);
  }
  std::string type =
      WrittenMediaType(ReadMmsPartHeaders(framed, MmsTextDialect::kRelay).content_type);
  if (type.size() > kWspMediaTextMax) type.resize(kWspMediaTextMax);
  return type;
}

// "multipart/<subtype>" of a multipart media type, however it was named.
std::string MimeMultipartType(std::string_view media) {
  constexpr std::string_view kWap = "application/vnd.wap.multipart.";
  const std::string bare = BareMediaType(media);
  return bare.starts_with(kWap) ? "multipart/" + bare.substr(kWap.size()) : bare;
}

struct PartInfo {
  std::string content_type;  // with the written parameters
  std::string media;         // bare
  std::string parameters;    // the written parameters of the binary value
  std::string name, filename, location;
  std::string headers;
  bool multipart = false;
};

PartInfo ReadPartHeaders(const uint8_t* p, const uint8_t* end) {
  PartInfo info;
  const uint8_t* inner = nullptr;
  const uint8_t* type_end = ValueEnd(p, end, &inner);
  // The value whole, whatever its form, read as every road reads it.
  const std::string written = MediaName(p, type_end);
  info.media = BareMediaType(written);
  info.multipart = IsMultipartMediaType(info.media);
  if (inner) {
    const uint8_t* q = inner;
    q = SkipWspValue(q, type_end);
    while (q < type_end) {
      const uint8_t code = *q;
      const uint8_t* v = SkipWspValue(q, type_end);
      const uint8_t* next = SkipWspValue(v, type_end);
      const bool text = IsTextStart(v, next);
      switch (code) {
        case 0x85:
        case 0x97:
          if (text) {
            info.name = ReadText(v, next, kWspParameterTextMax);
            info.parameters += "; name=\"" + HeaderSafe(info.name, true) + "\"";
          }
          break;
        case 0x86:
        case 0x98:
          if (text) {
            info.filename = ReadText(v, next, kWspParameterTextMax);
            info.parameters += "; filename=\"" + HeaderSafe(info.filename, true) + "\"";
          }
          break;
        case 0x8A:
        case 0x99:
          if (text) {
            info.parameters +=
                "; start=\"" + HeaderSafe(ReadText(v, next, kWspParameterTextMax), true) + "\"";
          }
          break;
        case 0x81: {
          const uint8_t* c = v;
          uint32_t mib = 0;
          if (DecodeWspIntegerValue(c, next, mib)) {
            const std::string_view cs = CharsetCodeToName(mib);
            if (cs != "unknown") info.parameters += "; charset=" + std::string(cs);
          }
          break;
        }
        case 0x89: {
          const std::string t = BareMediaType(MediaName(v, next));
          info.parameters += "; type=\"" + HeaderSafe(t, true) + "\"";
          break;
        }
        default:
          break;
      }
      if (next <= q) break;
      q = next;
    }
  }
  // A type that names nothing stays empty: the callers take that as a
  // content they cannot send.
  if (!written.empty()) info.content_type = HeaderSafe(written + info.parameters, false);
  // Part headers after the content type.
  const uint8_t* h = type_end;
  while (h < end) {
    const uint8_t code = *h;
    const uint8_t* v = SkipWspValue(h, end);
    const uint8_t* next = SkipWspValue(v, end);
    if (code == 0x8E && IsTextStart(v, next)) {
      info.location = ReadText(v, next, kWspHeaderValueMax);
      info.headers += "Content-location: " + HeaderSafe(info.location, false) + "\r\n";
    } else if (code == 0xC0 && v < next) {
      const uint8_t* t = (*v == 0x22) ? v + 1 : v;
      if (IsTextStart(t, next)) {
        info.headers +=
            "Content-ID: " + HeaderSafe(ReadText(t, next, kWspHeaderValueMax), false) + "\r\n";
      }
    } else if (code < 0x80 && code >= 32) {
      const std::string name = ReadText(h, v, kWspHeaderValueMax);
      if (StartsNoCase(name, "X-")) {
        info.headers += HeaderSafe(name, false) + ": " +
                        HeaderSafe(ReadText(v, next, kWspHeaderValueMax), false) + "\r\n";
      }
    }
    if (next <= h) break;
    h = next;
  }
  return info;
}

std::optional<MimeEntity> Convert(std::span<const uint8_t> entry, std::string_view boundary,
                                  bool form, int depth) {
  const uint8_t* p = entry.data();
  const uint8_t* end = p + entry.size();
  uint32_t header_length = 0;
  uint32_t data_length = 0;
  if (!DecodeUintvar(p, end, header_length) || !DecodeUintvar(p, end, data_length) ||
      static_cast<uint64_t>(header_length) + data_length > static_cast<uint64_t>(end - p)) {
    return std::nullopt;
  }
  const uint8_t* header_end = p + header_length;
  const std::string_view data(reinterpret_cast<const char*>(header_end), data_length);
  PartInfo info = ReadPartHeaders(p, header_end);
  MimeEntity out;
  out.headers = info.headers;
  if (!info.multipart) {
    out.content_type = form ? HeaderSafe(info.media, false) : info.content_type;
    std::string encoded;
    if (form) {
      encoded.assign(data);
      std::string file = !info.filename.empty() ? info.filename
                         : !info.name.empty()   ? info.name
                         : !info.location.empty() ? info.location
                                                  : GeneratedName(info.media);
      out.headers += "Content-Disposition: form-data; name=\"MMSFile[]\"; filename=\"" +
                     HeaderSafe(file, true) + "\"\r\nContent-Length: " +
                     std::to_string(data.size()) + "\r\n";
    } else {
      switch (ChooseTransferEncoding(data)) {
        case TransferEncoding::k7Bit:
          encoded.assign(data);
          break;
        case TransferEncoding::kQuotedPrintable:
          out.headers += "Content-Transfer-Encoding: quoted-printable\r\n";
          encoded = EncodeQuotedPrintable(data);
          break;
        case TransferEncoding::kBase64:
          out.headers += "Content-Transfer-Encoding: base64\r\n";
          encoded = EncodeBase64Lines(std::span<const uint8_t>(
                        reinterpret_cast<const uint8_t*>(data.data()), data.size())) +
                    "\r\n";
          break;
      }
    }
    if (boundary.empty()) {
      out.body = std::move(encoded);
    } else {
      const std::string b(boundary);
      out.body = "--" + b + "\r\nContent-Type: " + out.content_type + "\r\n" + out.headers +
                 "\r\n" + encoded + "\r\n--" + b + "--\r\n";
    }
    return out;
  }
  // A multipart: "application/vnd.wap.multipart.related" is "multipart/related",
  // with the binary value's parameters and the boundary (any the type's text
  // held gives way to it).
  const std::string type = HeaderSafe(MimeMultipartType(info.media) + info.parameters, false);
  std::string b(boundary);
  if (b.empty()) {
    char gen[64];
    const uint32_t a = NextMessageIdRelay();
    const uint32_t c = NextMessageIdRelay();
    std::snprintf(gen, sizeof gen, "---mime-boundary-%08X.%08X---", a, c);
    b = gen;
  }
  out.content_type = type + "; boundary=\"" + HeaderSafe(b, true) + "\"";
  out.body = "--" + b;
  const uint8_t* q = header_end;
  const uint8_t* data_end = header_end + data_length;
  uint32_t count = 0;
  if (depth < kMaxMultipartNesting && DecodeUintvar(q, data_end, count)) {
    for (uint32_t i = 0; i < count && i < kMaxMultipartParts && q < data_end; ++i) {
      const uint8_t* s = q;
      uint32_t hl = 0;
      uint32_t dl = 0;
      if (!DecodeUintvar(s, data_end, hl) || !DecodeUintvar(s, data_end, dl) ||
          static_cast<uint64_t>(hl) + dl > static_cast<uint64_t>(data_end - s)) {
        break;  // the message is corrupt: the parts read so far are kept
      }
      const uint8_t* entry_end = s + hl + dl;
      std::optional<MimeEntity> part =
          Convert(std::span<const uint8_t>(q, entry_end), "", form, depth + 1);
      q = entry_end;
      if (!part) continue;
      out.body += "\r\nContent-Type: " + part->content_type + "\r\n" + part->headers + "\r\n" +
                  part->body + "\r\n--" + b;
    }
  }
  out.body += "--\r\n";
  return out;
}

}  // namespace

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (c != '=') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) {
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
      continue;
    }
    if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    }
    // Any other '=' is dropped.
  }
  return out;
}

WspMultipart ConvertMimeToWSPMultipart(std::string_view entity) {
  return ConvertEntity(entity, 0);
}

std::string DecodeWSPParameters(const uint8_t* field, const uint8_t* end, size_t out_size) {
  std::string out;
  auto finish = [&]() {
    if (out_size == 0) return std::string();
    if (out.size() > out_size - 1) out.resize(out_size - 1);
    return out;
  };
  if (!field || field >= end) return finish();
  const uint8_t* p = field + 1;
  if (p >= end) return finish();
  const uint8_t* inner = nullptr;
  const uint8_t* value_end = ValueEnd(p, end, &inner);
  out = MediaName(p, value_end);
  if (!inner) return finish();
  const uint8_t* q = SkipWspValue(inner, value_end);
  while (q < value_end && out.size() < out_size) {
    const uint8_t code = *q++;
    const uint8_t* v = q;
    const uint8_t* next = SkipWspValue(v, value_end);
    auto text = [&]() { return ReadText(v, next, kWspParameterTextMax); };
    auto integer = [&](uint32_t& n) {
      const uint8_t* c = v;
      return DecodeWspIntegerValue(c, next, n);
    };
    auto date = [&](const char* label) {
      const uint8_t* c = v;
      uint32_t seconds = 0;
      if (!DecodeWspLongInteger(c, next, seconds)) return;
      const auto t = platform::SystemTime(std::chrono::seconds(seconds));
      out += std::string("; ") + label + "=" + FormatHttpDate(platform::ToUtcTime(t));
    };
    uint32_t n = 0;
    switch (code) {
      case 0x80: {
        const uint8_t* c = v;
        if (DecodeUintvar(c, next, n)) {
          out += "; Q=0." + std::to_string(n <= 100 ? n - 1 : n - 100);
        }
        break;
      }
      case 0x81:
        if (integer(n)) out += "; charset=" + std::string(CharsetCodeToName(n));
        break;
      case 0x82:
        if (v < next && *v >= 0x80) {
          out += "; version=" + std::to_string((*v >> 4) & 0x07);
          if ((*v & 0x0F) != 15) out += "." + std::to_string(*v & 0x0F);
        } else {
          out += "; version=" + text();
        }
        break;
      case 0x83:
        if (integer(n)) out += "; type=" + std::to_string(n);
        break;
      case 0x85:
      case 0x97:
        out += "; name=" + text();
        break;
      case 0x86:
      case 0x98:
        out += "; filename=" + text();
        break;
      case 0x87:
        break;
      case 0x88:
        if (integer(n)) out += "; padding=" + std::to_string(n);
        break;
      case 0x89:
        out += "; type=" + MediaName(v, next);
        break;
      case 0x8A:
      case 0x99:
        out += "; start=" + text();
        break;
      case 0x8B:
      case 0x9A:
        out += "; start-info=" + text();
        break;
      case 0x8C:
      case 0x9B:
        out += "; comment=" + text();
        break;
      case 0x8D:
      case 0x9C:
        out += "; domain=" + text();
        break;
      case 0x8E:
        if (integer(n)) out += "; max-age=" + std::to_string(n);
        break;
      case 0x8F:
      case 0x9D:
        out += "; path=" + text();
        break;
      case 0x90:
        out += "; secure";
        break;
      case 0x91:
        if (integer(n)) out += "; SEC=" + std::to_string(n);
        break;
      case 0x92:
        out += "; MAC=" + text();
        break;
      case 0x93:
        date("creation-date");
        break;
      case 0x94:
        date("modification-date");
        break;
      case 0x95:
        date("read-date");
        break;
      case 0x96:
        if (integer(n)) out += "; size=" + std::to_string(n);
        break;
      default:
        return finish();
    }
    q = next;
  }
  return finish();
}

std::optional<MimeEntity> ConvertMMSToMIME(std::span<const uint8_t> entry,
                                           std::string_view boundary) {
  return Convert(entry, boundary, false, 0);
}

std::optional<MimeEntity> ConvertMMSToFormData(std::span<const uint8_t> entry,
                                               std::string_view boundary) {
  return Convert(entry, boundary, true, 0);
}

}  // namespace gw
