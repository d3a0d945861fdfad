// The fields of the UCP/EMI operations the library uses: login (60), alert
// (31), submit (51) built from a message; deliver (52) and delivery
// notification (53) read into a message; the answers (ACK and NAck).
//
// Message text travels as MT=3: AMsg holds the text's characters in IRA, one
// octet each written as hexadecimal, the characters of the GSM default
// alphabet beyond IRA as their Latin-1 octets and the euro sign as 0x80 (the
// message centre turns them into the GSM alphabet). The Greek capitals of the
// alphabet have no such octet and go as '-'. Other data travels as MT=4 with
// the bit count in NB.
// The extra services field XSer carries the UDH (service 01, the UDH with its
// length octet) and the data coding scheme (service 02). An alphanumeric
// sender goes into OAdC packed in 7-bit with OTOA 5039.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mirrow/ucp_frame.h"

namespace mirrow {

// Operation types.
inline constexpr int kOtAlert = 31;
inline constexpr int kOtSubmit = 51;
inline constexpr int kOtDeliver = 52;
inline constexpr int kOtNotification = 53;
inline constexpr int kOtLogin = 60;

// Positions of the fields of the 50 series.
enum Field50 : size_t {
  kAdC, kOAdC, kAC, kNRq, kNAdC, kNT, kNPID, kLRq, kLRAd, kLPID, kDD, kDDT, kVP, kRPID, kSCTS,
  kDst, kRsn, kDSCTS, kMT, kNB, kMsg, kMMS, kPR, kDCs, kMCLs, kRPI, kCPg, kRPLy, kOTOA, kHPLMN,
  kXSer, kRES4, kRES5, kField50Count
};
// A 52 or 53 must carry at least the fields up to the message.
inline constexpr size_t kMinDeliveryFields = kMsg + 1;

// Error codes the library sends in a NAck.
inline constexpr int kEcChecksum = 1;
inline constexpr int kEcSyntax = 2;
inline constexpr int kEcNotSupported = 3;
// Not now: a received message the host could not store.
inline constexpr int kEcNotAllowed = 4;

// Limits of the fields.
inline constexpr size_t kMaxAddressDigits = 16;
inline constexpr size_t kMaxAlphanumericSender = 11;  // characters of an OTOA 5039 sender
inline constexpr size_t kMaxReceivedAddress = 32;      // longest address taken from the SMSC
inline constexpr size_t kMaxTextSeptets = 320;         // text of one AMsg, in septets
inline constexpr size_t kMaxUserDataOctets = 140;      // UDH and TMsg together
inline constexpr size_t kMaxLoginText = 149;           // user and password

std::string HexEncode(std::string_view bytes);
// Hexadecimal digits (either case) to bytes; false on an odd count or a bad
// digit.
bool HexDecode(std::string_view hex, std::string& out);

// A number: an optional leading '+' and 1 to 16 decimal digits. The digits,
// or nullopt.
std::optional<std::string> NumericAddress(std::string_view text);
// OTOA 5039 form of an alphanumeric sender (cut to 11 characters of the GSM
// alphabet): the count of semi-octets as two hexadecimal digits, then the
// packed septets. nullopt when nothing is left.
std::optional<std::string> EncodeAlphanumericAddress(std::string_view utf8);
// The reverse, to UTF-8; nullopt when the field is not such an address.
std::optional<std::string> DecodeAlphanumericAddress(std::string_view field);

struct SubmitRequest {
  std::string_view sender;
  std::string_view recipient;
  int pid = 0;
  int dcs = 0;
  std::string_view udh_hex;
  std::string_view data;
  int flags = 0;
  bool binary = false;
};
// The 33 fields of operation 51; false with the reason when the message
// cannot be put into a frame.
bool BuildSubmitFields(const SubmitRequest& request, std::vector<std::string>& fields,
                       std::string& why);

// The fields of operation 60 (open session): user as OAdC, password in
// hexadecimal; false when the user cannot stand in the field.
bool BuildLoginFields(std::string_view user, std::string_view password,
                      std::vector<std::string>& fields);
// The fields of operation 31: the user as AdC when it is a number, PID 0539.
std::vector<std::string> BuildAlertFields(std::string_view user);

// A 52 or 53 as the receive callback takes it.
struct ReceivedMessage {
  std::string sender;
  std::string recipient;
  int pid = 0;
  int dcs = 0;
  std::string udh_hex;
  std::string message;
  int flags = 0;
  bool binary = false;
  // 53: the references under which the submit may have been stored.
  std::vector<std::string> receipt_keys;
};
// Reads a 52 or 53 operation; false with the reason when it is malformed.
bool ParseDelivery(const Frame& frame, ReceivedMessage& out, std::string& why);

// An answer to one of our operations.
struct Answer {
  bool ack = false;
  int ec = 0;      // NAck: the error code; -1 when it could not be read
  std::string sm;  // system message
};
// Reads an R frame of operation ot; false when it is not an answer at all.
bool ParseAnswer(const Frame& frame, Answer& out);
// The fields of our ACK or NAck to an operation of the SMSC.
std::vector<std::string> AckFields(int ot);
std::vector<std::string> NackFields(int ot, int ec);

// The store key of a submitted message: the recipient and the SMSC's time
// stamp from the ACK's system message ("AdC:SCTS" or "SCTS"); empty when the
// system message holds no time stamp.
std::string ReceiptKey(std::string_view recipient, std::string_view system_message);

}  // namespace mirrow
