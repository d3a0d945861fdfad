// Conversions between UTF-8 and Windows code pages (1250-1258, 874, 866, 932,
// 936, 949, 950 and the others the charset names lead to), done through
// iconv, and the mapping of charset names to code pages.
//
// A character that the target code page lacks becomes '?'; a byte that the
// source code page does not define becomes '?' (Windows-1252: the character
// of the same value). Texts end at their first NUL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text_encoding.h"

namespace gw {

inline constexpr int kCodePageWindows1252 = 1252;
inline constexpr int kCodePageArabic = 1256;
inline constexpr int kCodePageUtf8 = 65001;

// The charsets the gateway knows without asking the system, as an INI text.
extern const std::string_view kBuiltInCharsets;

// The Windows code page of a charset name, 0 when unknown. The name followed
// by "=" is looked for anywhere in kBuiltInCharsets, without regard to case
// (so "ascii" finds "us-ascii=1252"); the digits behind it give the code page.
// Other names come from the system's charset database (aliases followed up to
// 11 times). An empty name is unknown.
// With built_in_only, only kBuiltInCharsets is searched (the relay's rule).
int CharsetToCodePage(std::string_view name, bool built_in_only = false);

// True when conversions to and from the code page are available.
bool IsCodePageSupported(int code_page);

// UTF-8 (at most kMaxTextUnits units decoded) to Windows-1252, in place. The
// converted text must fit in buffer_size - 1 bytes. Returns its length; 0 on
// failure, with the text left as it was.
size_t Utf8ToWindows1252(std::string& text, size_t buffer_size);

// UTF-8 (at most kMaxTextUnits units) to the code page, in place; for code
// page 1256 the Arabic-Indic digits become '0'-'9' first. The result must fit
// in buffer_size - 1 bytes. On failure (unknown code page, no room) the text
// is left as it was, "Error %u from WideCharToMultiByte" (the errno value) is
// reported through log and the result is false.
bool UTF8ToLocalString(std::string& text, size_t buffer_size, int code_page,
                       const EncodingLog& log = {});

// Windows-1252 text (at most kMaxTextUnits characters) to UTF-8 in place,
// written as Ucs2ToUtf8 writes into a buffer of buffer_size bytes. Returns the
// new length.
size_t Windows1252ToUtf8(std::string& text, size_t buffer_size);

// The same for any code page, at most 16384 characters. An unknown code page
// leaves the text as it was. Returns the length of the text.
size_t CodePageToUtf8(std::string& text, size_t buffer_size, int code_page);

}  // namespace gw
