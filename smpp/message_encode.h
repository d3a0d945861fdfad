// Building the message PDUs the library sends: submit_sm or data_sm from a
// client link, deliver_sm from the gateway's server to a bound application.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "smpp/options.h"
#include "smpp/pdu.h"
#include "smpp/settings.h"

namespace oskelt {

// The value of a "Name=" parameter of the extra text (found anywhere,
// ignoring case; it runs to the next ';'), at most max_chars characters.
std::string_view ExtraParam(std::string_view extra, std::string_view name, size_t max_chars);

// TON, NPI and the text of an address as sent.
struct EncodedAddress {
  uint8_t ton = 0;
  uint8_t npi = 0;
  std::string_view text;  // without a leading '+'
};
EncodedAddress EncodeSourceAddress(std::string_view address, uint8_t ton_setting,
                                   uint8_t npi_setting, long max_short_code_len);
EncodedAddress EncodeDestAddress(std::string_view address, uint8_t ton_setting,
                                 uint8_t npi_setting);

// data_coding as the caller gives it, mapped for sending: 0x10-0x13 to
// 0xF0-0xF3 and 0x18-0x1B to 0x08.
uint8_t MapSendDcs(int data_coding);
// The data_coding octet on the wire: 0 becomes 1 for IA5 and 3 for Latin-1.
uint8_t WireDcs(uint8_t dcs, SmscCharset charset);

// The arguments of a submit.
struct SubmitArgs {
  std::string_view link;
  std::string_view sender;
  std::string_view recipient;
  int protocol_id = 0;
  int data_coding = 0;
  std::string_view udh;  // hexadecimal
  char* data = nullptr;  // UTF-8 text or hexadecimal; may be rewritten in place
  int flags = 0;
  bool binary = false;
  std::string_view receipted_id;
  std::string_view extra;
  bool async = false;
};

// The settings a submit reads, once per submit.
struct SubmitSettings {
  uint8_t source_ton = kTonNpiNotSet;
  uint8_t source_npi = kTonNpiNotSet;
  uint8_t dest_ton = kTonNpiNotSet;
  uint8_t dest_npi = kTonNpiNotSet;
  long max_short_code_len = 5;
  size_t truncate = 0;                          // septets or characters; 0 = no limit
  SmscCharset charset = SmscCharset::kDefault;  // already void when SMSCCharsetDefault is on
  bool disable_receipt = false;
  bool receipt_flag = false;  // DeliveryReceiptFlag
  bool default_del_receipt = false;
  bool default_non_del_receipt = false;
  bool wdp_adaptation = false;
  bool use_tlv = false;
  bool gsm_pack = false;
  bool long_sms_alt = false;
  bool insert_sender_callback = false;
  bool ignore_receipted_id = false;
  uint8_t priority = 0;
  uint8_t null_remap = 0;
  std::string ems_service_type;
  std::string service_type;     // the link's ServiceType
  std::string validity_period;  // ValidityPeriod
  std::string default_options;  // DefaultSMPPOptions
  OptionEntryReader option_reader = &ReadOptionEntry;
};
SubmitSettings ReadSubmitSettings(std::string_view link);
// The same, kept per thread for a second while the thread reads its settings
// in a read scope (a link thread), read afresh otherwise.
const SubmitSettings& SubmitSettingsFor(std::string_view link);

// What the caller needs after building.
struct SubmitInfo {
  uint8_t registered_delivery = 0;
  std::string_view local_user;  // points into the extra text
  bool data_sm = false;
  bool ambiguous_length = false;  // the last octet was made unambiguous
};

// The registered_delivery value for the message flags.
uint8_t RegisteredDelivery(int flags, bool disable, bool receipt_flag, bool default_del,
                           bool default_non_del);

// Builds the submit_sm or data_sm of a client link.
void BuildSubmitPdu(const SubmitArgs& args, const SubmitSettings& settings, uint32_t sequence,
                    PduWriter& w, SubmitInfo& info);

// The arguments of a deliver_sm from the gateway's server.
struct DeliverArgs {
  std::string_view sender;
  std::string_view recipient;
  int protocol_id = 0;
  int data_coding = 0;
  std::string_view udh;
  std::string_view data;
  int flags = 0;
  bool binary = false;
  std::string_view receipted_id;
  std::string_view extra;
};

struct DeliverSettings {
  uint8_t source_ton = kTonNpiNotSet;
  uint8_t source_npi = kTonNpiNotSet;
  uint8_t dest_ton = kTonNpiNotSet;
  uint8_t dest_npi = kTonNpiNotSet;
  long max_short_code_len = 5;
  SmscCharset charset = SmscCharset::kDefault;
  bool disable_receipt = false;
  bool receipt_flag = false;
  bool default_del_receipt = false;
  bool default_non_del_receipt = false;
  bool gsm_pack = false;
  bool long_sms_packed = false;
  bool ignore_receipted_id = false;
  std::string validity_period;
  OptionEntryReader option_reader = &ReadOptionEntry;
};
DeliverSettings ReadDeliverSettings();

void BuildDeliverPdu(const DeliverArgs& args, const DeliverSettings& settings, uint32_t sequence,
                     PduWriter& w);

}  // namespace oskelt
