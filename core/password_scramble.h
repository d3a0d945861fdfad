// Passwords kept in the settings files are not stored in clear: they are
// stored as a text of capital letters made by ScramblePassword and read back
// with UnscramblePassword. The gateway, the relay and the configuration
// program all use this one routine with kPasswordScrambleKey, so every
// program reads what another wrote. It is a reversible obfuscation, not
// encryption: anyone with the files and this routine reads the passwords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gw {

// The key every caller passes.
inline constexpr std::string_view kPasswordScrambleKey = "velquor";
// Longest clear password scrambled, and most bytes unscrambled.
inline constexpr size_t kScrambledPasswordMax = 499;

// The scrambled text: two letters per byte of the password (at most 499
// bytes, up to its first NUL), the high nibble as 'A' to 'P' and the low one
// as 'K' to 'Z'. Empty for an empty key or password.
std::string ScramblePassword(std::string_view key, std::string_view password);

// The clear password from a scrambled text: each pair of letters gives one
// byte (a letter out of its range gives a zero nibble, an odd last letter the
// high nibble alone), at most 499 bytes; the result ends at its first zero
// byte. Empty for an empty key or text.
std::string UnscramblePassword(std::string_view key, std::string_view scrambled);

}  // namespace gw
