// Decoding of received message PDUs into the arguments of the receive
// callbacks: deliver_sm and data_sm at a client link, submit_sm and data_sm
// at the gateway's server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "smpp/pdu.h"
#include "smpp/settings.h"

namespace oskelt {

// Most characters of the option part of the extra-parameter text.
inline constexpr size_t kMaxReceivedOptionsText = 250;
// Most characters of the whole extra-parameter text.
inline constexpr size_t kMaxExtraText = 749;

// What the decoder needs of the settings, read once per PDU.
struct DecodeOptions {
  bool server = false;                          // a submission at the gateway's server
  SmscCharset charset = SmscCharset::kDefault;  // client: the link's SMSCCharset
  bool gsm_pack_receive = false;                // data_coding 0 data arrive packed
  uint8_t null_remap = 0;                       // client: octet standing for GSM '@'
  bool track_receipts = true;                   // client: map receipts through the store
  bool default_del_receipt = false;             // server: flag 0x02 when none is set
  bool default_non_del_receipt = false;         // server: flag 0x40 when none is set
};

// Looks up an SMSC message id of a link in the message-id store. True when
// found, with the gateway's id, the local user, the stored sender and the
// stored recipient.
using ReceiptLookupFn = bool (*)(std::string_view link, std::string_view smsc_id,
                                 std::string& gateway_id, std::string& local_user,
                                 std::string& sender, std::string& recipient);
// The lookup through the settings library's message-id store.
bool LookupReceiptInStore(std::string_view link, std::string_view smsc_id, std::string& gateway_id,
                          std::string& local_user, std::string& sender, std::string& recipient);

// The callback arguments. The strings keep their capacity when the object is
// reused.
struct DecodedMessage {
  std::string source;
  std::string destination;
  uint8_t protocol_id = 0;
  uint8_t data_coding = 0;
  std::string udh;      // hexadecimal
  std::string message;  // UTF-8, or hexadecimal when binary
  int flags = 0;
  bool binary = false;
  std::string id;  // client: receipt id (mapped); server: receipted_message_id
  std::string extra;
  std::string local_user;
};

// Decodes a parsed message PDU. link names the client link (settings and the
// message-id store); lookup may be null (no receipt mapping).
void DecodeMessage(const MessagePdu& pdu, std::string_view link, const DecodeOptions& options,
                   ReceiptLookupFn lookup, DecodedMessage& out);

// Reads the options of a client link (or of the server, link empty).
DecodeOptions ReadDecodeOptions(std::string_view link, bool server);

// Decodes a received deliver_sm or data_sm and calls the client receive
// callback once: false when the callback returned 0 (the message was not
// taken).
bool DecodeClientDeliver(std::string_view link, std::span<const uint8_t> pdu);
// Decodes a received submit_sm or data_sm, calls the server receive callback
// and returns its result (the message id it gives in message_id_out, a
// buffer of OSKELT_MESSAGE_ID_SIZE).
int DecodeServerSubmit(std::span<const uint8_t> pdu, std::string_view peer,
                       std::string_view account, char* message_id_out);

}  // namespace oskelt
