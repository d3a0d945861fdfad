#include "platform/trevane/cimd_packet.h"

#include <cstdio>

namespace trevane {
namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int DigitsValue(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

char Upper(char c) {
  return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

const std::string* Packet::Find(int code) const {
  for (const Parameter& p : params) {
    if (p.code == code) return &p.value;
  }
  return nullptr;
}

long Packet::Number(int code, long fallback) const {
  const std::string* v = Find(code);
  if (!v || !IsDigits(*v) || v->size() > 9) return fallback;
  return DigitsValue(*v);
}

std::string Checksum(std::string_view bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  char out[3];
  std::snprintf(out, sizeof out, "%02X", sum & 0xFF);
  return out;
}

std::string BuildPacket(int operation, int number, const std::vector<Parameter>& params,
                        bool with_checksum) {
  char head[16];
  std::snprintf(head, sizeof head, "%02d:%03d", operation % 100, number % 1000);
  std::string out;
  out.push_back(kStx);
  out += head;
  out.push_back(kTab);
  for (const Parameter& p : params) {
    char code[8];
    std::snprintf(code, sizeof code, "%03d:", p.code % 1000);
    out += code;
    out += p.value;
    out.push_back(kTab);
  }
  if (with_checksum) out += Checksum(out);
  out.push_back(kEtx);
  return out;
}

ParseResult ParsePacket(std::string_view frame, Packet& out) {
  out = Packet{};
  if (frame.size() < 2 || frame.front() != kStx || frame.back() != kEtx) {
    return ParseResult::kFormat;
  }
  const std::string_view body = frame.substr(1, frame.size() - 2);
  // Header: "oo:nnn" and a TAB.
  if (body.size() < 7 || body[6] != kTab || body[2] != ':' || !IsDigits(body.substr(0, 2)) ||
      !IsDigits(body.substr(3, 3))) {
    return ParseResult::kFormat;
  }
  out.operation = DigitsValue(body.substr(0, 2));
  out.number = DigitsValue(body.substr(3, 3));

  size_t pos = 7;
  while (pos < body.size()) {
    const size_t tab = body.find(kTab, pos);
    const std::string_view token =
        body.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
    if (tab == std::string_view::npos) {
      // The tail after the last TAB: the checksum, or a last parameter
      // whose TAB is missing.
      if (token.size() == 2 && IsHexDigit(token[0]) && IsHexDigit(token[1])) {
        const std::string expected = Checksum(frame.substr(0, 1 + pos));
        out.has_checksum = true;
        if (expected[0] != Upper(token[0]) || expected[1] != Upper(token[1])) {
          return ParseResult::kChecksum;
        }
        return ParseResult::kOk;
      }
    }
    if (token.size() < 4 || token[3] != ':' || !IsDigits(token.substr(0, 3))) {
      return ParseResult::kFormat;
    }
    if (out.params.size() >= kMaxParameters) return ParseResult::kFormat;
    out.params.push_back(Parameter{DigitsValue(token.substr(0, 3)), std::string(token.substr(4))});
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  return ParseResult::kOk;
}

void FrameReader::Append(std::string_view bytes) {
  buffer_.append(bytes);
}

std::optional<std::string> FrameReader::Next() {
  for (;;) {
    const size_t stx = buffer_.find(kStx);
    if (stx == std::string::npos) {
      buffer_.clear();  // nothing here starts a frame
      return std::nullopt;
    }
    if (stx > 0) buffer_.erase(0, stx);
    // The frame ends at the first ETX; a second STX before it cuts it short.
    size_t end = std::string::npos;
    size_t restart = std::string::npos;
    const size_t limit = buffer_.size() < kMaxPacketBytes ? buffer_.size() : kMaxPacketBytes;
    for (size_t i = 1; i < limit; ++i) {
      if (buffer_[i] == kEtx) {
        end = i;
        break;
      }
      if (buffer_[i] == kStx) {
        restart = i;
        break;
      }
    }
    if (end != std::string::npos) {
      std::string frame = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 1);
      return frame;
    }
    if (restart != std::string::npos) {
      ++dropped_;
      buffer_.erase(0, restart);
      continue;
    }
    if (buffer_.size() >= kMaxPacketBytes) {
      // Too long to be a packet: drop it up to the next STX.
      ++dropped_;
      const size_t next = buffer_.find(kStx, 1);
      if (next == std::string::npos) {
        buffer_.clear();
        return std::nullopt;
      }
      buffer_.erase(0, next);
      continue;
    }
    return std::nullopt;
  }
}

}  // namespace trevane
