#include "core/dotted_address.h"

#include <array>
#include <string_view>

namespace gw {

bool IsDottedAddress(std::string& host) {
  std::string_view text = host;
  long port = 0;
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    std::string_view digits = text.substr(colon + 1);
    // The port reads as a leading decimal number; anything else counts 0.
    for (size_t i = 0; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
      port = port * 10 + (digits[i] - '0');
      if (port > 65535) break;
    }
    text = text.substr(0, colon);
  }
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.empty()) return false;

  std::array<int, 4> parts{0, 0, 0, 0};
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == parts.size() || part.empty()) return false;
    int value = 0;
    if (part == "*") {
      value = 256;
    } else {
      for (char c : part) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > 256) return false;
      }
    }
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts[0] == 0) return false;

  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('.');
    out += parts[i] > 255 ? std::string("*") : std::to_string(parts[i]);
  }
  if (port != 0) out += ":" + std::to_string(port);
  host = std::move(out);
  return true;
}

}  // namespace gw
