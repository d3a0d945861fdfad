#include "platform/mirrow/ucp_frame.h"

#include <cstdio>

namespace mirrow {
namespace {

constexpr size_t kHeaderSize = 14;  // "TRN/LEN/O/OT/"
constexpr size_t kMinBody = kHeaderSize + 2;

bool Digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Number(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

uint8_t FrameChecksum(std::string_view text) {
  unsigned sum = 0;
  for (char c : text) sum += static_cast<unsigned char>(c);
  return static_cast<uint8_t>(sum & 0xFF);
}

bool IsFieldSafe(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::string BuildFrame(const Frame& frame) {
  if (frame.trn < 0 || frame.trn > 99 || frame.ot < 0 || frame.ot > 99) return {};
  if (frame.kind != 'O' && frame.kind != 'R') return {};
  std::string data;
  for (const std::string& f : frame.fields) {
    if (!IsFieldSafe(f)) return {};
    data += f;
    data += '/';
  }
  const size_t length = kMinBody + data.size();
  if (length > kMaxFrameBody) return {};
  char head[32];
  std::snprintf(head, sizeof head, "%02d/%05u/%c/%02d/", frame.trn, static_cast<unsigned>(length),
                frame.kind, frame.ot);
  std::string body = head;
  body += data;
  char sum[4];
  std::snprintf(sum, sizeof sum, "%02X", FrameChecksum(body));
  std::string out;
  out.reserve(body.size() + 4);
  out += kStx;
  out += body;
  out += sum;
  out += kEtx;
  return out;
}

FrameError ParseFrame(std::string_view body, Frame& out) {
  out = Frame{};
  if (body.size() < kMinBody) return FrameError::kSyntax;
  if (!Digits(body.substr(0, 2)) || body[2] != '/' || !Digits(body.substr(3, 5)) ||
      body[8] != '/' || (body[9] != 'O' && body[9] != 'R') || body[10] != '/' ||
      !Digits(body.substr(11, 2)) || body[13] != '/') {
    return FrameError::kSyntax;
  }
  out.trn = Number(body.substr(0, 2));
  out.kind = body[9];
  out.ot = Number(body.substr(11, 2));
  const size_t n = body.size();
  if (static_cast<size_t>(Number(body.substr(3, 5))) != n) return FrameError::kLength;
  const int hi = HexValue(body[n - 2]);
  const int lo = HexValue(body[n - 1]);
  if (hi < 0 || lo < 0 || body[n - 3] != '/') return FrameError::kSyntax;
  if (FrameChecksum(body.substr(0, n - 2)) != hi * 16 + lo) return FrameError::kChecksum;
  std::string_view data = body.substr(kHeaderSize, n - 2 - kHeaderSize);
  while (!data.empty()) {
    const size_t slash = data.find('/');  // the data ends in '/', so one is found
    if (out.fields.size() >= kMaxFrameFields) return FrameError::kSyntax;
    out.fields.emplace_back(data.substr(0, slash));
    data.remove_prefix(slash + 1);
  }
  return FrameError::kNone;
}

ExtractResult ExtractFrame(std::string& buffer, std::string& body) {
  const size_t stx = buffer.find(kStx);
  if (stx == std::string::npos) {
    buffer.clear();
    return ExtractResult::kNeedMore;
  }
  if (stx > 0) buffer.erase(0, stx);
  const size_t etx = buffer.find(kEtx, 1);
  if (etx == std::string::npos) {
    if (buffer.size() - 1 <= kMaxFrameBody) return ExtractResult::kNeedMore;
    // Too long to be a frame: skip to the next start, if any.
    const size_t next = buffer.find(kStx, 1);
    if (next == std::string::npos) {
      buffer.clear();
    } else {
      buffer.erase(0, next);
    }
    return ExtractResult::kOversize;
  }
  // A start inside means the frame before it was cut off: take the last one.
  const size_t start = buffer.rfind(kStx, etx);
  const size_t size = etx - start - 1;
  if (size > kMaxFrameBody) {
    buffer.erase(0, etx + 1);
    return ExtractResult::kOversize;
  }
  body.assign(buffer, start + 1, size);
  buffer.erase(0, etx + 1);
  return ExtractResult::kFrame;
}

}  // namespace mirrow
