#include "core/address_lists.h"

#include <algorithm>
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

constexpr size_t kWebPatternTextMax = 249;

// The blank-free text of a pattern list, cut to kPatternListLimit first.
std::string CompactPatternList(std::string_view list) {
  std::string compact;
  for (size_t i = 0; i < list.size() && i < kPatternListLimit; ++i) {
    if (list[i] != ' ') compact.push_back(list[i]);
  }
  return compact;
}

}  // namespace

std::optional<std::array<int, 4>> ParseAddressPattern(std::string_view text) {
  text = text.substr(0, kWebPatternTextMax);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::array<int, 4> fields{};
  int field = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (++field > 3) return std::nullopt;
    } else if (c == '*') {
      fields[field] = -1;
    } else if (IsDigit(c)) {
      // Held below any value that could pass the range check.
      fields[field] = std::min(fields[field] * 10 + (c - '0'), 1000);
    } else {
      break;
    }
  }
  if (i != text.size()) return std::nullopt;
  for (int f : fields) {
    if (f != -1 && (f < 0 || f > 255)) return std::nullopt;
  }
  return fields;
}

bool AddressMatchesPattern(std::string_view pattern, std::string_view address) {
  const auto pat = ParseAddressPattern(pattern);
  const auto addr = ParseAddressPattern(address);
  if (!pat || !addr) return false;
  for (int p = 0; p < 4; ++p) {
    if ((*pat)[p] != -1 && (*pat)[p] != (*addr)[p]) return false;
  }
  return true;
}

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

bool IsAddressInPatternList(std::string_view address, std::string_view list,
                            PatternListRules rules) {
  const std::string compact = CompactPatternList(list);
  if (rules == PatternListRules::kWeb) {
    // The list ends at its first empty entry; one that ends before any
    // pattern (empty, or a separator first) allows every address.
    bool tried = false;
    size_t pos = 0;
    while (pos < compact.size()) {
      size_t end = compact.find_first_of(",;", pos);
      if (end == std::string::npos) end = compact.size();
      if (end == pos) break;
      tried = true;
      if (AddressMatchesPattern(std::string_view(compact).substr(pos, end - pos), address)) {
        return true;
      }
      pos = end + 1;
    }
    return !tried;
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
  for (const auto& pattern : block) {
    if (AddressMatchesPattern(pattern, peer)) return false;
  }
  if (allow.empty()) return true;
  for (const auto& pattern : allow) {
    if (AddressMatchesPattern(pattern, peer)) return true;
  }
  return false;
}

}  // namespace gw
