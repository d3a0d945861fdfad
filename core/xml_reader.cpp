#include "core/xml_reader.h"

#include <algorithm>
#include <cstdint>

namespace gw {
namespace {

constexpr std::string_view kCdata = "![CDATA[";

bool IsSpaceOrControl(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

bool StartsWithNoCaseAt(std::string_view text, size_t pos, std::string_view prefix) {
  if (pos > text.size() || text.size() - pos < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(text[pos + i]);
    unsigned char b = static_cast<unsigned char>(prefix[i]);
    if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// The first `max` characters of the piece, without trailing bytes at or
// below 0x20.
std::string Kept(std::string_view piece, size_t max) {
  piece = piece.substr(0, max);
  while (!piece.empty() && IsSpaceOrControl(piece.back())) piece.remove_suffix(1);
  return std::string(piece);
}

}  // namespace

size_t ReadNextXmlTag(std::string_view text, size_t start, std::string& name) {
  constexpr auto npos = std::string_view::npos;
  name.clear();
  const size_t n = text.size();
  if (start > n) return npos;
  size_t i = start;
  if (StartsWithNoCaseAt(text, i, kCdata)) {
    size_t end = text.find("]]>", i + kCdata.size());
    if (end == npos) return npos;
    i = end + 3;
  }
  uint64_t depth = 0;
  while (i < n) {
    const char c = text[i];
    if (depth != 0) {
      if (c == '<') ++depth;
      if (c == '>') --depth;
      ++i;
      continue;
    }
    ++i;
    if (c != '<') continue;
    while (i < n && IsSpaceOrControl(text[i])) ++i;
    if (StartsWithNoCaseAt(text, i, kCdata)) {
      name.assign(kCdata);
      return i;
    }
    if (i < n && text[i] == '!') {
      ++depth;
      ++i;
      continue;
    }
    if (i < n && text[i] == '>') {
      ++i;
      continue;
    }
    const size_t s = i;
    // A name ends at '<' too, so a run of '<' costs one pass, not one per '<'.
    while (i < n && text[i] != '>' && text[i] != '<' && !(text[i] == '/' && i != s) &&
           !IsSpaceOrControl(text[i])) {
      ++i;
    }
    if (i > s) {
      name.assign(text.substr(s, std::min(i - s, kXmlTagNameMax)));
      return s;
    }
    ++depth;
  }
  return npos;
}

bool GetXmlAttributeByIndex(std::string_view text, size_t tag, int n, std::string& name,
                            std::string& value) {
  name.clear();
  value.clear();
  const size_t len = text.size();
  if (tag > len || StartsWithNoCaseAt(text, tag, kCdata)) return false;
  size_t i = tag;
  while (i < len && text[i] != '>' && text[i] != '/' && !IsSpaceOrControl(text[i])) ++i;
  for (int k = 1; k <= n; ++k) {
    name.clear();
    value.clear();
    while (i < len && IsSpaceOrControl(text[i])) ++i;
    if (i >= len || text[i] == '>' || text[i] == '/') return false;
    size_t s = i;
    while (i < len && text[i] != '>' && text[i] != '/' && text[i] != '=') ++i;
    name = Kept(text.substr(s, i - s), kXmlAttributeMax);
    if (i >= len || text[i] != '=') continue;
    ++i;
    while (i < len && text[i] == ' ') ++i;
    if (i < len && (text[i] == '"' || text[i] == '\'')) {
      const char quote = text[i++];
      s = i;
      while (i < len && text[i] != quote) ++i;
      value = Kept(text.substr(s, i - s), kXmlAttributeMax);
      if (i < len) ++i;  // the closing quote
    } else {
      s = i;
      while (i < len && text[i] != '>' && text[i] != '/' && !IsSpaceOrControl(text[i]) &&
             text[i] != '"' && text[i] != '\'') {
        ++i;
      }
      value = Kept(text.substr(s, i - s), kXmlAttributeMax);
    }
  }
  return !name.empty();
}

}  // namespace gw
