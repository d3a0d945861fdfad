// The header fields of binary MMS PDUs by name: the names of the enumerated
// values of their codes (shared by the reader of core/mms_headers.h, which
// turns fields into text lines), and the writer of one field from a text
// header line, for the compose program that turns the text forms of a message
// (the web interface's compose file, the relay's header files) back into a
// binary MMS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// X-Mms-Message-Type values.
inline constexpr uint8_t kMmsTypeSendReq = 0x80;
inline constexpr uint8_t kMmsTypeRetrieveConf = 0x84;
inline constexpr uint8_t kMmsTypeDeliveryInd = 0x86;
inline constexpr uint8_t kMmsTypeReadRecInd = 0x87;
inline constexpr uint8_t kMmsTypeReadOrigInd = 0x88;

// Field codes the writer knows.
namespace mms_field {
inline constexpr uint8_t kBcc = 0x81;
inline constexpr uint8_t kCc = 0x82;
inline constexpr uint8_t kContentType = 0x84;
inline constexpr uint8_t kDate = 0x85;
inline constexpr uint8_t kDeliveryReport = 0x86;
inline constexpr uint8_t kDeliveryTime = 0x87;
inline constexpr uint8_t kExpiry = 0x88;
inline constexpr uint8_t kFrom = 0x89;
inline constexpr uint8_t kMessageClass = 0x8A;
inline constexpr uint8_t kMessageId = 0x8B;
inline constexpr uint8_t kMessageType = 0x8C;
inline constexpr uint8_t kVersion = 0x8D;
inline constexpr uint8_t kPriority = 0x8F;
inline constexpr uint8_t kReadReport = 0x90;
inline constexpr uint8_t kSenderVisibility = 0x94;
inline constexpr uint8_t kStatus = 0x95;
inline constexpr uint8_t kSubject = 0x96;
inline constexpr uint8_t kTo = 0x97;
inline constexpr uint8_t kTransactionId = 0x98;
inline constexpr uint8_t kRetrieveStatus = 0x99;
inline constexpr uint8_t kRetrieveText = 0x9A;
inline constexpr uint8_t kReadStatus = 0x9B;
inline constexpr uint8_t kDistributionIndicator = 0xB1;
}  // namespace mms_field

// A field whose value is one octet from a list of names: the octet of
// values[i] is first + i.
struct MmsEnumeratedField {
  uint8_t code;
  std::string_view name;  // as the relay's text lines write it, without ": "
  uint8_t first;
  std::vector<std::string_view> values;
};
const std::vector<MmsEnumeratedField>& MmsEnumeratedFields();

// Status octets named in runs: the octet of names[i] is first + i.
struct MmsStatusRun {
  uint8_t first;
  std::vector<std::string_view> names;
};
// The runs of X-Mms-Response-Status (0x92), X-Mms-Status (0x95),
// X-Mms-Retrieve-Status (0x99) and X-Mms-Store-Status (0xA5); empty for any
// other code.
const std::vector<MmsStatusRun>& MmsStatusNames(uint8_t code);

// The field code of a header line's name, compared without regard to case
// and with or without a leading "X-Mms-" ("X-MMS-Delivery-Report",
// "Delivery-report"); 0 for a name the writer does not know. Content-Type is
// not a name of this table: the compose program writes it.
uint8_t MmsFieldCodeOfName(std::string_view name);

// How a text value became a field.
enum class MmsFieldWrite {
  kWritten,   // field holds the code and the value
  kEmpty,     // the value is empty (or blanks only); nothing to write
  kBadValue,  // the value is not one the field can carry
};

// Writes the field of code (a code MmsFieldCodeOfName gives) with the text
// value of a header line into field (code first): addresses and subjects as
// Encoded-string-values (RFC 2047 encoded words decoded, 8-bit text as
// utf-8), "Insert-address-token" as the From token, dates of the HTTP and
// mail forms, Delivery-Time and Expiry as a number of seconds or a date,
// versions as "major.minor", enumerations by their names without regard to
// case. Control bytes of texts are left out.
MmsFieldWrite WriteMmsField(uint8_t code, std::string_view value, std::vector<uint8_t>& field);

// The octet of a message type's name ("m-send-req"); nullopt when it names
// none.
std::optional<uint8_t> MmsMessageTypeOctet(std::string_view name);

}  // namespace gw
