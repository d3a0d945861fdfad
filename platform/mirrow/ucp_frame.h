// UCP/EMI frames: STX, header "TRN/LEN/O|R/OT/", the operation's fields each
// followed by '/', a two-digit hexadecimal checksum, ETX.
//
// TRN is two decimal digits, LEN five: the count of characters from TRN to
// the checksum inclusive. The checksum is the sum of the characters from TRN
// to the last '/' before it, modulo 256, as two upper-case hexadecimal digits
// (either case is accepted on input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirrow {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
// Longest frame body (TRN to checksum) accepted from the network. LEN has
// five digits, but no operation used here comes near this; a longer frame is
// refused unread.
inline constexpr size_t kMaxFrameBody = 4096;
// Fields accepted in one frame (the 50 series has 33).
inline constexpr size_t kMaxFrameFields = 64;

struct Frame {
  int trn = 0;         // 0..99
  char kind = 'O';     // 'O' operation, 'R' result
  int ot = 0;          // operation type 0..99
  std::vector<std::string> fields;
};

// Sum of the characters modulo 256.
uint8_t FrameChecksum(std::string_view text);

// True when the value can stand in a field: no '/' and no control character.
bool IsFieldSafe(std::string_view value);

// The whole frame (STX to ETX); empty when a field is not safe, a number is
// out of range or the body would be longer than kMaxFrameBody.
std::string BuildFrame(const Frame& frame);

enum class FrameError {
  kNone,
  kSyntax,    // header or separators wrong
  kLength,    // LEN does not match
  kChecksum,  // checksum does not match
};

// Parses a frame body (between STX and ETX). On kChecksum and kLength the
// header fields (trn, kind, ot) are filled when they could be read, so that
// the caller can answer with a NAck.
FrameError ParseFrame(std::string_view body, Frame& out);

// Takes frames out of a receive buffer.
enum class ExtractResult {
  kFrame,     // body holds the next frame body; it was removed from the buffer
  kNeedMore,  // no complete frame yet (bytes before an STX are dropped)
  kOversize,  // a frame passed kMaxFrameBody; it was dropped up to the next STX
};
ExtractResult ExtractFrame(std::string& buffer, std::string& body);

}  // namespace mirrow
