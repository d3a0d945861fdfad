// Keyed message authentication codes: HMAC-SHA-1 of a block of data under a
// key, given as text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// Characters of a MAC as GenerateHMAC gives it.
inline constexpr size_t kHmacTextLength = 40;

// The HMAC-SHA-1 of data under key as 40 upper-case hexadecimal characters
// (no terminator). Any key length is accepted, an empty key and empty data
// included.
std::array<char, kHmacTextLength> GenerateHMAC(std::span<const uint8_t> key,
                                               std::span<const uint8_t> data);

}  // namespace platform
