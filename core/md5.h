// The MD5 message digest (RFC 1321), as used for the POP3 APOP login.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gw {

// 88 bytes, laid out as the RFC 1321 reference context.
struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];  // number of bits, modulo 2^64 (low word first)
  uint8_t buffer[64];
};

void Md5Init(Md5Context& context);
void Md5Update(Md5Context& context, const void* bytes, size_t length);
// Pads, writes the 16-byte digest and zeroes the context.
void Md5Final(uint8_t digest[16], Md5Context& context);

// The block transformation: state updated with one 64-byte block.
void Md5Transform(uint32_t state[4], const uint8_t block[64]);
// Little-endian conversion between 32-bit words and bytes.
void Md5Encode(uint8_t* output, const uint32_t* input, size_t byte_length);
void Md5Decode(uint32_t* output, const uint8_t* input, size_t byte_length);

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string Md5HexString(std::string_view text);

}  // namespace gw
