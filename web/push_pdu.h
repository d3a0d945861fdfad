// WAP connectionless push PDUs of push-access submissions: the content turned
// into a WSP Push PDU (transaction id, PDU type, headers, body) with XML
// content compiled to its WBXML form, the account's admission for all
// recipients, and delivery to each recipient: by UDP to an IP address, or as
// binary SMS to the WAP push port through the outbound queue, cut into
// concatenated parts when it does not fit one message.
//
// The port addressing and segment helpers here serve every WAP push the web
// interface sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// UDP ports of connectionless WAP push: the phone's push port and ours.
inline constexpr uint16_t kWapPushPort = 2948;
inline constexpr uint16_t kWapPushSourcePort = 9200;
// The application port element (16-bit ports) of a WAP push: destination
// 2948, source 9200; with its header length octet in front, the UDH of a push
// that fits one message.
inline constexpr std::string_view kWapPushPortElement = "05040B8423F0";
inline constexpr std::string_view kWapPushUdh = "0605040B8423F0";
// Hexadecimal characters of a PDU part in a concatenated push (128 octets).
inline constexpr size_t kPushPartHex = 256;
// Most octets of a push PDU: the parts of a concatenated push are counted in
// one octet, so at most 255 parts of 128 octets.
inline constexpr size_t kPushPduMax = 255 * 128;
// Most octets of one UDP datagram of a push.
inline constexpr size_t kPushDatagramMax = 64000;
// Widths of the values of a push (characters kept).
inline constexpr size_t kPushContentTypeMax = 499;
inline constexpr size_t kPushParameterMax = 99;  // charset, SEC, MAC, application id
inline constexpr size_t kPushInitiatorMax = 249;

// Octets as upper-case hexadecimal, two digits each, and back (pairs of
// hexadecimal digits; a character that is no digit counts as 0, an odd last
// digit is dropped).
std::string PushBytesToHex(std::span<const uint8_t> octets);
std::vector<uint8_t> PushHexToBytes(std::string_view hex);

// A push application id as the PDU carries it: the well-known names
// ("x-wap-application:push.sia" ... "x-wap-application:wv.ua", any case)
// become their numbers 1 to 10; a text starting with "0x" (any case) is read
// as hexadecimal and becomes its decimal value, or "" for 0. Anything else is
// kept.
std::string TranslatePushApplicationId(std::string_view id);

// The content of a push and the values that shape its headers.
struct PushContent {
  std::string_view body;          // the content octets
  std::string content_type;       // e.g. "text/vnd.wap.si"
  std::string charset;            // "charset=" parameter, may be empty
  std::string sec;                // "SEC=" parameter
  std::string mac;                // "MAC=" parameter
  std::string application_id;     // already translated (TranslatePushApplicationId)
  std::string initiator_uri;      // X-Wap-Initiator-URI
  uint8_t push_flag = 0;          // 0: no Push-Flag header
};

// Compiles one XML document to WBXML; the output length, 0 when it cannot.
using PushDocumentCompiler = size_t (*)(std::string_view document, std::vector<uint8_t>& out,
                                        bool document_is_utf8);

// How a content type goes into the PDU: its WSP code (or its name as text) and
// the compiler of its body (none: the body is sent as it stands).
struct PushContentForm {
  bool has_code = false;
  uint8_t code = 0;
  std::string name;  // sent as text when there is no code
  bool compiled = false;
  PushDocumentCompiler compiler = nullptr;  // null with compiled set: no compiler built in
};
PushContentForm PushContentFormOf(std::string_view content_type);

// Error texts of BuildPushPdu.
inline constexpr std::string_view kInvalidPushContent = "Invalid push content";
inline constexpr std::string_view kPushContentTooLarge = "Push content too large";

// The PDU of the content under the transaction id (logged as hexadecimal
// under "ParsePushRequest"). nullopt, with *error kInvalidPushContent, when
// the content must be compiled and does not compile (no root element, or no
// compiler for its type), which would push an empty document; nullopt with
// kPushContentTooLarge when the PDU would pass kPushPduMax.
std::optional<std::vector<uint8_t>> BuildPushPdu(const PushContent& content,
                                                 uint8_t transaction_id,
                                                 std::string* error = nullptr);

// ---- Delivery ----

// Where pushes go by UDP; tests move the ports.
struct PushTransport {
  uint16_t destination_port = kWapPushPort;
  uint16_t source_port = kWapPushSourcePort;  // 0: any
};

// Sends the octets (at most kPushDatagramMax) in one datagram to the
// destination port of a dotted IPv4 address, from the source port. False when
// no socket could be made or the address does not read.
bool SendPushDatagram(std::string_view address, std::span<const uint8_t> octets,
                      const PushTransport& transport);

// The UDH of part number (from 1) of count under the reference: length 0B,
// the port element, then the 8-bit concatenation element.
std::string PushPartUdh(std::string_view port_element, uint8_t reference, size_t count,
                        size_t number);
// The hexadecimal text cut into parts of part_hex characters (the last one
// shorter); one empty part for an empty text.
std::vector<std::string_view> CutHex(std::string_view hex, size_t part_hex);

// The gateway's settings that shape the delivery of a push.
struct PushDeliverySettings {
  uint8_t binary_dcs = 0xF5;
  bool separate_user_queues = false;
  PushTransport transport;
  static PushDeliverySettings FromGateway();
};

// Admission for an account (quota, accounting, credit for one message per
// recipient), then delivery of the PDU to every recipient in order, then the
// charge of one message per queue file written (IP recipients are not
// charged). Returns "" when the submission went ahead, else the refusal text
// (nothing is delivered then) or the text naming the recipients whose queue
// files could not be written (the others went ahead).
std::string DeliverPushPdu(std::span<const uint8_t> pdu, const std::vector<std::string>& recipients,
                           const std::string& account, const std::string& peer,
                           const PushDeliverySettings& settings);

}  // namespace gw
