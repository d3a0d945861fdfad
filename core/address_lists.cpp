#include "core/address_lists.h"

#include <array>
#include <cctype>
#include <optional>

namespace gw {
namespace {

constexpr size_t kPatternListLimit = 499;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Four parts of a dotted address or pattern; -1 stands for '*'.
std::optional<std::array<int, 4>> SplitDotted(std::string_view text, bool allow_star) {
  std::array<int, 4> parts{};
  size_t i = 0;
  for (int p = 0; p < 4; ++p) {
    if (p > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    if (i < text.size() && text[i] == '*') {
      if (!allow_star) return std::nullopt;
      parts[p] = -1;
      ++i;
      continue;
    }
    size_t start = i;
    int value = 0;
    while (i < text.size() && IsDigit(text[i]) && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return std::nullopt;
    parts[p] = value;
  }
  if (i != text.size()) return std::nullopt;
  return parts;
}

}  // namespace

void CleanPhoneNumber(std::string& number) {
  std::string out;
  out.reserve(number.size());
  for (size_t i = 0; i < number.size(); ++i) {
    char c = number[i];
    if (IsDigit(c) || (c == '+' && i == 0)) out.push_back(c);
  }
  number.swap(out);
}

bool HasDialableDigits(std::string_view number) {
  for (char c : number) {
    if (IsDigit(c)) return true;
  }
  return false;
}

bool IsInCommaList(std::string_view value, std::string_view list) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string_view entry =
        list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (entry.size() == value.size()) {
      bool same = true;
      for (size_t i = 0; i < entry.size() && same; ++i) same = Lower(entry[i]) == Lower(value[i]);
      if (same) return true;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
    while (pos < list.size() && list[pos] == ' ') ++pos;
  }
  return false;
}

bool IsAddressInPatternList(std::string_view address, std::string_view list) {
  std::string compact;
  for (size_t i = 0; i < list.size() && i < kPatternListLimit; ++i) {
    if (list[i] != ' ') compact.push_back(list[i]);
  }
  bool any_pattern = false;
  auto addr = SplitDotted(address, false);
  size_t pos = 0;
  while (pos <= compact.size()) {
    size_t end = compact.find_first_of(",;", pos);
    std::string_view pattern = std::string_view(compact).substr(
        pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!pattern.empty()) {
      any_pattern = true;
      auto pat = SplitDotted(pattern, true);
      if (addr && pat) {
        bool match = true;
        for (int p = 0; p < 4 && match; ++p) match = (*pat)[p] == -1 || (*pat)[p] == (*addr)[p];
        if (match) return true;
      }
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return !any_pattern;
}

bool IsPeerAllowed(std::string_view peer, const std::vector<std::string>& allow,
                   const std::vector<std::string>& block) {
  if (peer == "127.0.0.1") return true;
  for (const auto& entry : block) {
    if (!entry.empty() && IsAddressInPatternList(peer, entry)) return false;
  }
  if (allow.empty()) return true;
  for (const auto& entry : allow) {
    if (!entry.empty() && IsAddressInPatternList(peer, entry)) return true;
  }
  return false;
}

}  // namespace gw
