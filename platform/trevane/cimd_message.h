// What travels in CIMD2 packets, in the gateway's terms: the parameters of a
// submit built from the gateway's message, a received message decoded for the
// receive callback, and a status report turned into receipt flags, the
// message-id store's key and the receipt text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trevane/cimd_packet.h"

namespace trevane {

// Most octets of binary user data (or UCS-2 text) accepted for one submit.
inline constexpr size_t kMaxUserDataOctets = 1024;
// Longest UDH in octets, its length octet included.
inline constexpr size_t kMaxUdhOctets = 140;
// Longest numeric address; a longer or non-numeric sender goes as
// alphanumeric originator, cut to kMaxAlphaOriginatorChars characters.
inline constexpr size_t kMaxAddressDigits = 20;
inline constexpr size_t kMaxAlphaOriginatorChars = 11;
// Status report request: every final result, or the failures only.
inline constexpr int kReportFinalResults = 14;  // expired, failed, delivered
inline constexpr int kReportFailuresOnly = 6;   // expired, failed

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

// The parameters of a submit. False (with the reason) when the message cannot
// be coded: no recipient, a UDH or binary data that is not hexadecimal, or
// data beyond the limits above.
bool BuildSubmitParams(const SubmitRequest& m, std::vector<Parameter>& out, std::string& why);

// Whether the submit asks for a status report.
bool WantsStatusReport(int flags);

// A message the SMSC delivered, as the receive callback takes it.
struct ReceivedMessage {
  std::string sender;
  std::string recipient;
  int pid = 0;
  int dcs = 0;
  std::string udh;      // upper-case hexadecimal, length octet first
  std::string message;  // UTF-8 text, or upper-case hexadecimal when binary
  bool binary = false;
};

// Decodes a deliver message. False when a hexadecimal parameter is not.
bool DecodeDeliverMessage(const Packet& p, ReceivedMessage& out);

// Status codes of a status report.
enum StatusCode : int {
  kInProcess = 1,
  kValidityExpired = 2,
  kDeliveryFailed = 3,
  kDeliverySuccessful = 4,
  kNoResponse = 5,
  kLastNoResponse = 6,
  kCancelled = 7,
  kDeleted = 8,
  kDeletedByCancel = 9,
};

// Receipt flags of a status code: 0x04 with 0x08 delivered, 0x10 en route or
// 0x20 failed.
int ReceiptFlags(int status_code);

struct StatusReport {
  std::string recipient;   // of the message reported on
  std::string originator;  // its sender, when the SMSC says
  std::string timestamp;   // the SMSC's time stamp of the submit
  std::string discharge;   // when the state was reached
  int status_code = 0;
  int error_code = 0;
  int flags = 0;  // ReceiptFlags(status_code)
};

// Decodes a deliver status report. False when the time stamp or the status
// code is missing.
bool DecodeStatusReport(const Packet& p, StatusReport& out);

// The key under which a submit's time stamp and recipient are stored, and
// under which its status report finds them again.
std::string ReceiptKey(std::string_view timestamp, std::string_view recipient);

// "id:<id> sub:001 dlvrd:<001|000> submit date:<YYMMDDhhmm> done
// date:<YYMMDDhhmm> stat:<state> err:<error, 3 digits> text:".
std::string FormatReceiptText(std::string_view id, const StatusReport& r);

// The address without a leading '+'.
std::string_view WithoutPlus(std::string_view address);

}  // namespace trevane
