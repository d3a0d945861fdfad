// The character set of CIMD2 text parameters (user data, alphanumeric
// originator): the GSM default alphabet written in printable ASCII, with the
// alphabet's other characters as an underscore and two marks ("_a\"" for
// a-umlaut, "_gd" for Delta, "_--" for the underscore itself) and "_XX" for
// the escape to the extension table ("_XXe" for the euro sign).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trevane {

// Most septets one text parameter is coded from; longer text is refused.
inline constexpr size_t kMaxTextSeptets = 1024;

// GSM septets (one a byte, 0x1B the escape) to CIMD2 text.
std::string SeptetsToCimdText(std::string_view septets);

// UTF-8 text to CIMD2 text through the GSM alphabet (characters it lacks
// become '-'), at most max_septets septets. False when the text needs more.
bool Utf8ToCimdText(std::string_view utf8, std::string& out, size_t max_septets = kMaxTextSeptets);

// CIMD2 text to UTF-8. Unknown combinations are kept as they stand; bytes of
// 0x80 and above are read as Latin-1.
std::string CimdTextToUtf8(std::string_view text);

}  // namespace trevane
