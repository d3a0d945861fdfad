// CIMD2 packets: <STX>oo:nnn<TAB>ppp:value<TAB>...[cc]<ETX>, with a two-digit
// operation code, a three-digit packet number, parameters of a three-digit
// code and a value, and an optional checksum (two hexadecimal digits of the
// byte sum from STX up to the last TAB). Building, parsing and cutting frames
// out of a byte stream; nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevane {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr char kTab = 0x09;

// Longest packet accepted from the network, STX and ETX included; a longer
// one is dropped unread.
inline constexpr size_t kMaxPacketBytes = 4096;
// Most parameters one packet may carry.
inline constexpr size_t kMaxParameters = 64;

// Operation codes.
enum Operation : int {
  kLogin = 1,
  kLogout = 2,
  kSubmit = 3,
  kDeliverMessage = 20,
  kDeliverStatusReport = 23,
  kAlive = 40,
  kResponseOffset = 50,  // a response carries the request's code plus 50
  kGeneralError = 98,
  kNack = 99,
};

// Parameter codes.
enum Param : int {
  kUserIdentity = 10,
  kPassword = 11,
  kDestination = 21,
  kOriginator = 23,
  kAlphaOriginator = 27,
  kDataCoding = 30,
  kUserDataHeader = 32,
  kUserData = 33,
  kUserDataBinary = 34,
  kProtocolId = 52,
  kStatusReportRequest = 56,
  kTimestamp = 60,
  kStatusCode = 61,
  kStatusErrorCode = 62,
  kDischargeTime = 63,
  kErrorCode = 900,
  kErrorText = 901,
};

struct Parameter {
  int code = 0;
  std::string value;
};

struct Packet {
  int operation = 0;
  int number = 0;
  std::vector<Parameter> params;
  bool has_checksum = false;

  // The first parameter with that code, or nullptr.
  const std::string* Find(int code) const;
  // The parameter as a decimal number; fallback when absent or not a number.
  long Number(int code, long fallback) const;
};

// Two upper-case hexadecimal digits of the byte sum of bytes (mod 256).
std::string Checksum(std::string_view bytes);

// The whole packet, STX to ETX. Operation codes are written as two digits,
// packet numbers as three, parameter codes as three; values as given (the
// caller keeps STX, ETX and TAB out of them).
std::string BuildPacket(int operation, int number, const std::vector<Parameter>& params,
                        bool with_checksum = true);

enum class ParseResult {
  kOk,
  kFormat,    // not a packet of this protocol
  kChecksum,  // well formed, but the checksum does not match
};

// Parses one frame from STX to ETX inclusive. On kChecksum out holds the
// parsed header, so that the sender can be told which packet was refused.
ParseResult ParsePacket(std::string_view frame, Packet& out);

// Cuts frames out of a byte stream. Bytes outside STX...ETX are dropped, as is
// a frame that grows past kMaxPacketBytes or is cut short by a new STX.
class FrameReader {
 public:
  void Append(std::string_view bytes);
  // The next complete frame (STX to ETX), or nullopt.
  std::optional<std::string> Next();
  // Bytes held that belong to no complete frame yet.
  size_t buffered() const { return buffer_.size(); }
  // Frames dropped so far (too long or cut short).
  size_t dropped() const { return dropped_; }

 private:
  std::string buffer_;
  size_t dropped_ = 0;
};

}  // namespace trevane
