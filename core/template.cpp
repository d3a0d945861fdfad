#include "core/template.h"

#include <algorithm>
#include <vector>

#include "core/strings.h"
#include "core/text_encoding.h"

namespace gw {
namespace {

constexpr auto npos = std::string_view::npos;

bool NeedsUrlEscape(unsigned char c) {
  if (c <= 0x23 || c >= 0x80) return true;
  switch (c) {
    case '%':
    case '&':
    case '*':
    case '+':
    case ',':
    case ';':
    case '<':
    case '>':
    case '?':
    case '\\':
      return true;
    default:
      return false;
  }
}

void AppendUrlEncoded(std::string& out, std::string_view value) {
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (NeedsUrlEscape(c)) {
      out.push_back('%');
      out.push_back(NibbleToHex(c >> 4));
      out.push_back(NibbleToHex(c & 0x0F));
    } else {
      out.push_back(ch);
    }
  }
}

void AppendHtmlChar(std::string& out, char c) {
  switch (c) {
    case '"':
      out.append("&quot;");
      break;
    case '&':
      out.append("&amp;");
      break;
    case '<':
      out.append("&lt;");
      break;
    case '>':
      out.append("&gt;");
      break;
    default:
      out.push_back(c);
  }
}

// Appends at most `width` characters of the XML-escaped value (0: all); a
// UTF-8 sequence counts as one character. Returns the characters taken.
size_t AppendXmlValue(std::string& out, std::string_view value, size_t width) {
  size_t taken = 0;
  for (size_t i = 0; i < value.size() && (width == 0 || taken < width); ++taken) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      i += AppendXmlCharacter(out, value, i);
      continue;
    }
    if (c == '\'') {
      out.append("&apos;");
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(' ');  // no XML document may hold it
    } else {
      AppendHtmlChar(out, static_cast<char>(c));
    }
    ++i;
  }
  return taken;
}

// One placeholder with the case forms it is looked for in.
struct Search {
  const TagValue* tag;
  std::string lower, upper;  // the styles found in three case forms only
  size_t next = 0;           // offset of the next match at or behind `from`, or npos
  size_t from = npos;        // where `next` was looked for (npos: not yet)
};

size_t FindFrom(std::string_view text, size_t from, std::string_view needle, bool template_tag) {
  if (from > text.size()) return npos;
  size_t pos =
      template_tag ? FindTemplateTag(text.substr(from), needle) : text.substr(from).find(needle);
  return pos == npos ? npos : pos + from;
}

bool FoundInCaseForms(TagStyle style) {
  return style == TagStyle::kHtml || style == TagStyle::kPlainCaseForms || style == TagStyle::kXml;
}

size_t FindNext(std::string_view text, size_t from, const Search& s) {
  const std::string_view placeholder = s.tag->placeholder;
  if (!FoundInCaseForms(s.tag->style)) return FindFrom(text, from, placeholder, true);
  size_t best = FindFrom(text, from, placeholder, false);
  best = std::min(best, FindFrom(text, from, s.lower, false));
  best = std::min(best, FindFrom(text, from, s.upper, false));
  return best;
}

// Appends the escaped value for a kHtml or kXml placeholder whose width, when
// present, begins at `after`; returns the offset behind the width.
size_t AppendEscapedField(std::string& out, std::string_view text, size_t after,
                          std::string_view value, bool xml) {
  size_t width = 0;
  bool pad_before = false;
  if (after < text.size() && text[after] == ':') {
    size_t j = after + 1;
    bool minus = j < text.size() && text[j] == '-';
    if (minus) ++j;
    const size_t digits = j;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      width = std::min(width * 10 + static_cast<size_t>(text[j] - '0'), kMaxHtmlFieldWidth);
      ++j;
    }
    if (j > digits) {  // a ':' without digits is ordinary text
      after = j;
      pad_before = minus;
    } else {
      width = 0;
    }
  }
  if (xml) {
    std::string field;
    const size_t shown = AppendXmlValue(field, value, width);
    const size_t pad = width > shown ? width - shown : 0;
    if (pad_before) out.append(pad, ' ');
    out.append(field);
    if (!pad_before) out.append(pad, ' ');
    return after;
  }
  if (width == 0) {
    for (char c : value) AppendHtmlChar(out, c);
    return after;
  }
  const size_t shown = std::min(width, value.size());
  if (pad_before) out.append(width - shown, ' ');
  for (size_t i = 0; i < shown; ++i) AppendHtmlChar(out, value[i]);
  if (!pad_before) out.append(width - shown, ' ');
  return after;
}

}  // namespace

std::string XmlEscapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 16);
  AppendXmlValue(out, value, 0);
  return out;
}

std::string UrlEncodeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendUrlEncoded(out, value);
  return out;
}

void ReplaceTags(std::string& text, std::span<const TagValue> tags, size_t max_size) {
  const size_t limit = max_size == 0 ? 0 : max_size - 1;
  std::vector<Search> searches;
  searches.reserve(tags.size());
  for (const TagValue& tag : tags) {
    if (tag.placeholder.empty()) continue;
    Search s{&tag, {}, {}};
    if (FoundInCaseForms(tag.style)) {
      for (char c : tag.placeholder) {
        s.lower.push_back(CharToLower(c));
        s.upper.push_back(CharToUpper(c));
      }
    }
    searches.push_back(std::move(s));
  }

  const std::string_view tmpl = text;
  std::string out;
  out.reserve(std::min(tmpl.size() + 64, limit));
  size_t cur = 0;
  while (out.size() < limit) {
    Search* best = nullptr;
    for (Search& s : searches) {
      if (s.from == npos || (s.next != npos && s.next < cur)) {
        s.next = FindNext(tmpl, cur, s);
        s.from = cur;
      }
      if (s.next != npos && (!best || s.next < best->next)) best = &s;
    }
    if (!best) break;
    const size_t at = best->next;
    out.append(tmpl.substr(cur, at - cur));
    size_t after = at + best->tag->placeholder.size();
    switch (best->tag->style) {
      case TagStyle::kPlain:
      case TagStyle::kPlainCaseForms:
        out.append(best->tag->value);
        break;
      case TagStyle::kUrlEncoded:
        AppendUrlEncoded(out, best->tag->value);
        break;
      case TagStyle::kHtml:
        after = AppendEscapedField(out, tmpl, after, best->tag->value, false);
        break;
      case TagStyle::kXml:
        after = AppendEscapedField(out, tmpl, after, best->tag->value, true);
        break;
    }
    cur = after;
  }
  if (out.size() < limit) out.append(tmpl.substr(std::min(cur, tmpl.size())));
  if (out.size() > limit) out.resize(limit);
  text.swap(out);
}

void ReplaceTag(std::string& text, std::string_view placeholder, std::string_view value,
                size_t max_size) {
  const TagValue tag{placeholder, value, TagStyle::kPlain};
  ReplaceTags(text, {&tag, 1}, max_size);
}

void ReplaceTagUrlEncoded(std::string& text, std::string_view placeholder, std::string_view value,
                          size_t max_size) {
  const TagValue tag{placeholder, value, TagStyle::kUrlEncoded};
  ReplaceTags(text, {&tag, 1}, max_size);
}

void ReplaceTagHtml(std::string& text, std::string_view placeholder, std::string_view value,
                    size_t max_size) {
  const TagValue tag{placeholder, value, TagStyle::kHtml};
  ReplaceTags(text, {&tag, 1}, max_size);
}

void ReplaceTagXml(std::string& text, std::string_view placeholder, std::string_view value,
                   size_t max_size) {
  const TagValue tag{placeholder, value, TagStyle::kXml};
  ReplaceTags(text, {&tag, 1}, max_size);
}

bool IsDottedIPv4Address(std::string& text) {
  TrimTrailingWhitespace(text);
  std::string_view rest = SkipSpaces(text);
  unsigned numbers[4] = {0, 0, 0, 0};
  int dots = 0;
  for (char c : rest) {
    if (c == '.') {
      if (++dots > 3) return false;
    } else if (c >= '0' && c <= '9') {
      numbers[dots] = std::min(numbers[dots] * 10 + static_cast<unsigned>(c - '0'), 256u);
    } else {
      return false;
    }
  }
  if (dots != 3 || numbers[0] == 0) return false;
  return std::all_of(std::begin(numbers), std::end(numbers), [](unsigned v) { return v <= 255; });
}

}  // namespace gw
