// Placeholder substitution in templates (HTTP provider requests, callback and
// accounting URLs, 2-way command lines, web pages). A placeholder is as a rule
// a name between two pairs of at-signs, such as "@@PhoneNumber@@".
//
// Substitution runs in one pass from left to right over the template: every
// occurrence present in the template is replaced, and inserted values are
// never scanned again, so a value that holds a placeholder (its own or
// another's) is inserted as it stands. To fill several placeholders whose
// values come from outside, use ReplaceTags, which substitutes them all in
// that one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gw {

// The result is cut to max_size - 1 characters (max_size counts a terminator,
// as the callers' buffer sizes do); kNoSizeLimit leaves it whole.
inline constexpr size_t kNoSizeLimit = SIZE_MAX;
// Widest field ReplaceTagHtml pads to.
inline constexpr size_t kMaxHtmlFieldWidth = 65536;

enum class TagStyle {
  kPlain,       // value inserted unchanged
  kUrlEncoded,  // value percent-encoded for URLs
  kHtml,        // value HTML-escaped, with an optional field width
  kPlainCaseForms,  // value inserted unchanged, placeholder found as kHtml's
  kXml,         // value XML-escaped, found and sized as kHtml's (see below)
};

struct TagValue {
  std::string_view placeholder;
  std::string_view value;
  TagStyle style = TagStyle::kPlain;
};

// Finding the placeholder: kPlain and kUrlEncoded as FindTemplateTag (tags
// without regard to case; other placeholders searched without regard to case);
// kHtml in exactly the case given, all lower case or all upper case. Behind a
// kHtml placeholder an optional width ":[-]digits" limits the value to that
// many characters (an escaped character counts as one) and pads it with blanks
// to that width, before the value with '-', after it otherwise. kPlainCaseForms
// and kXml are found as kHtml, and kXml takes the same width. kXml escapes
// '<', '>', '"', '&' and '\'' as entities, keeps UTF-8 as it stands (a
// sequence counts as one character of the width), writes a byte that is no
// part of a UTF-8 sequence as "&#n;" (its Latin-1 character) and a control
// byte other than TAB, CR and LF as a blank: whatever the value holds, it
// stays text of a well-formed document and never becomes markup.
void ReplaceTags(std::string& text, std::span<const TagValue> tags, size_t max_size = kNoSizeLimit);

void ReplaceTag(std::string& text, std::string_view placeholder, std::string_view value,
                size_t max_size = kNoSizeLimit);
void ReplaceTagUrlEncoded(std::string& text, std::string_view placeholder, std::string_view value,
                          size_t max_size = kNoSizeLimit);
void ReplaceTagHtml(std::string& text, std::string_view placeholder, std::string_view value,
                    size_t max_size = kNoSizeLimit);
void ReplaceTagXml(std::string& text, std::string_view placeholder, std::string_view value,
                   size_t max_size = kNoSizeLimit);

// The value escaped as a kXml placeholder inserts it (without a width).
std::string XmlEscapeValue(std::string_view value);
// The value percent-encoded as ReplaceTagUrlEncoded inserts it.
std::string UrlEncodeValue(std::string_view value);

// True for a dotted IPv4 address: four decimal numbers 0 to 255 (an empty one
// counts as 0), the first not 0. Trailing bytes at or below 0x20 are removed
// from the text in place; leading blanks are skipped.
bool IsDottedIPv4Address(std::string& text);

}  // namespace gw
