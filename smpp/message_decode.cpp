#include "smpp/message_decode.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codepage.h"
#include "core/gsm7.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/sulmo/sulmo_api.h"
#include "smpp/library.h"
#include "smpp/options.h"
#include "smpp/oskelt_api.h"
#include "smpp/smpp_text.h"

namespace oskelt {
namespace {

constexpr size_t kMaxTextBytes = 16384;
constexpr size_t kMaxReceiptIdText = 99;

std::string_view AsText(std::span<const uint8_t> octets) {
  return {reinterpret_cast<const char*>(octets.data()), octets.size()};
}

// An international address (TON 1) gets its '+' unless it already has one.
void AppendAddress(uint8_t ton, std::string_view address, std::string& out) {
  out.clear();
  if (ton == 1 && !address.empty() && address.front() != '+') out.push_back('+');
  out.append(address);
}

// A received text placed into the extra-parameter text keeps it parseable.
void AppendParam(std::string& extra, std::string_view name, std::string_view value) {
  if (!extra.empty()) extra += "; ";
  extra += name;
  size_t start = extra.size();
  extra += value;
  for (size_t i = start; i < extra.size(); ++i) {
    if (extra[i] == ';') extra[i] = ',';
    if (extra[i] == '=') extra[i] = ':';
    if (static_cast<unsigned char>(extra[i]) < 0x20) extra[i] = ' ';
  }
  if (extra.size() > kMaxExtraText) extra.resize(kMaxExtraText);
}

// Septets (one an octet) as text: Latin-1 through code page 1252, else the
// GSM alphabet.
void SeptetsToUtf8(std::span<const uint8_t> octets, bool latin1, std::string& out) {
  if (latin1) {
    out.assign(AsText(octets));
    gw::Windows1252ToUtf8(out, out.size() * 3 + 16);
  } else {
    gw::GsmToUtf8(octets, out, kMaxTextBytes);
  }
}

// Text octets after a UDH of `alignment` octets, as packed septets in hex.
void PackTextOctets(std::span<const uint8_t> octets, bool latin1, size_t alignment,
                    std::string& out) {
  thread_local std::string text;
  thread_local std::array<uint8_t, kMaxMessageSeptets> septets;
  SeptetsToUtf8(octets, latin1, text);
  size_t n = gw::Utf8ToGsm(text, septets, kMaxMessageSeptets);
  out = PackSeptetsToHex(std::span<const uint8_t>(septets.data(), n), alignment);
}

uint8_t MapReceivedDcs(uint8_t dcs, const DecodeOptions& o) {
  if (dcs == 2) return 4;
  if (dcs == 1) return 0;
  if (dcs == 0 && !o.server && o.charset == SmscCharset::kLatin1) return 3;
  return dcs;
}

// Looks the receipt id up; returns whether it was found.
bool MapReceipt(std::string_view link, ReceiptLookupFn lookup, DecodedMessage& m) {
  std::string gateway_id, local_user, sender, recipient;
  if (lookup && lookup(link, m.id, gateway_id, local_user, sender, recipient)) {
    m.id = gateway_id;
    if (!sender.empty()) m.destination = sender;
    if (!recipient.empty()) m.source = recipient;
    if (!local_user.empty()) m.local_user = local_user;
    return true;
  }
  std::fprintf(stderr, "Receipt message id = %s not in database for %.*s\r\n", m.id.c_str(),
               static_cast<int>(link.size()), link.data());
  return false;
}

// The flag of a receipt's message_state: delivered (2) and accepted (6),
// en route (1), anything else a failure.
int ReceiptStateFlag(int state) {
  if (state == 2 || state == 6) return OSKELT_FLAG_DELIVERED;
  if (state == 1) return OSKELT_FLAG_EN_ROUTE;
  return OSKELT_FLAG_FAILED;
}

// The message_state that a receipt's text names in its "stat:" field
// ("id:.. sub:.. dlvrd:.. submit date:.. done date:.. stat:UNDELIV err:..
// text:.."), or -1 when it names none. What follows "text:" is the original
// message's text and is not read.
int ReceiptTextState(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kStates[] = {
      {"ENROUTE", 1}, {"DELIVRD", 2}, {"EXPIRED", 3}, {"DELETED", 4},
      {"UNDELIV", 5}, {"ACCEPTD", 6}, {"UNKNOWN", 7}, {"REJECTD", 8},
  };
  constexpr std::string_view kField = "stat:";
  constexpr std::string_view kText = "text:";
  for (size_t i = 0; i + kField.size() <= text.size(); ++i) {
    const std::string_view at = text.substr(i);
    if (platform::StartsWithNoCase(at, kText)) return -1;
    if (!platform::StartsWithNoCase(at, kField)) continue;
    size_t end = i + kField.size();
    while (end < text.size() && static_cast<unsigned char>(text[end]) > ' ') ++end;
    const std::string_view word = text.substr(i + kField.size(), end - i - kField.size());
    for (const auto& [name, state] : kStates) {
      if (platform::EqualsNoCase(word, name)) return state;
    }
    return -1;
  }
  return -1;
}

}  // namespace

bool LookupReceiptInStore(std::string_view link, std::string_view smsc_id, std::string& gateway_id,
                          std::string& local_user, std::string& sender, std::string& recipient) {
  char gw_id[OSKELT_MESSAGE_ID_SIZE] = {};
  char user[250] = {};
  char from[150] = {};
  char to[150] = {};
  const std::string store(link);
  const std::string key(smsc_id);
  if (!SMSCMessageIdGet(store.c_str(), key.c_str(), gw_id, sizeof gw_id, user, sizeof user, from,
                        sizeof from, to, sizeof to)) {
    return false;
  }
  gateway_id = gw_id;
  local_user = user;
  sender = from;
  recipient = to;
  return true;
}

void DecodeMessage(const MessagePdu& pdu, std::string_view link, const DecodeOptions& o,
                   ReceiptLookupFn lookup, DecodedMessage& m) {
  const bool data_sm = pdu.header.command_id == kDataSm;
  AppendAddress(pdu.source_ton, pdu.source_addr, m.source);
  AppendAddress(pdu.dest_ton, pdu.destination_addr, m.destination);
  m.udh.clear();
  m.message.clear();
  m.id.clear();
  m.extra.clear();
  m.local_user.clear();
  m.binary = false;
  m.flags = 0;

  const bool has_udh = (pdu.esm_class & 0x40) != 0;
  if (pdu.esm_class & 0x0C) m.flags |= OSKELT_FLAG_IS_RECEIPT;
  m.protocol_id = data_sm ? 0 : pdu.protocol_id;
  if ((pdu.registered_delivery & 3) == 1) m.flags |= OSKELT_FLAG_RECEIPT_REQUESTED;
  if ((pdu.registered_delivery & 3) == 2) m.flags |= OSKELT_FLAG_NON_DELIVERY_RECEIPT;
  uint8_t dcs = MapReceivedDcs(pdu.data_coding, o);

  if (o.server) {
    std::string validity = FormatSmppValidity(pdu.validity_period);
    if (!validity.empty()) AppendParam(m.extra, "Validity=", validity);
  }

  // TLVs: options known to the table, receipt fields, ports, segments and
  // the payload.
  int message_state = -1;
  bool receipted_seen = false;
  std::string_view receipted;
  bool have_source_port = false, have_dest_port = false;
  uint16_t source_port = 0, dest_port = 0;
  bool have_ref = false, have_total = false, have_seq = false;
  uint16_t sar_ref = 0;
  uint8_t sar_total = 0, sar_seq = 0;
  std::span<const uint8_t> payload;
  bool have_payload = false;
  std::string options_text;
  ForEachTlv(pdu.tlvs, [&](const Tlv& t) {
    SmppOptionInfo info;
    if (LookupSmppOptionByTag(t.tag, info)) {
      AppendReceivedOption(info, t.value, options_text, kMaxReceivedOptionsText);
    }
    switch (t.tag) {
      case kTagMessageState:
        if (!t.value.empty()) message_state = t.value[0];
        break;
      case kTagReceiptedMessageId: {
        receipted_seen = true;
        std::string_view v = AsText(t.value);
        v = v.substr(0, v.find('\0'));
        receipted = v.substr(0, kMaxMessageIdChars);
        break;
      }
      case kTagSourcePort:
        if (t.value.size() >= 2) {
          have_source_port = true;
          source_port = ReadBe16(t.value.data());
        }
        break;
      case kTagDestinationPort:
        if (t.value.size() >= 2) {
          have_dest_port = true;
          dest_port = ReadBe16(t.value.data());
        }
        break;
      case kTagSarMsgRefNum:
        if (t.value.size() >= 2) {
          have_ref = true;
          sar_ref = ReadBe16(t.value.data());
        } else if (t.value.size() == 1) {
          have_ref = true;
          sar_ref = t.value[0];
        }
        break;
      case kTagSarTotalSegments:
        if (!t.value.empty()) {
          have_total = true;
          sar_total = t.value[0];
        }
        break;
      case kTagSarSegmentSeqnum:
        if (!t.value.empty()) {
          have_seq = true;
          sar_seq = t.value[0];
        }
        break;
      case kTagMessagePayload:
        if (!have_payload) payload = t.value;
        have_payload = true;
        break;
      default:
        break;
    }
  });
  (void)have_ref;
  if (!options_text.empty()) {
    if (!m.extra.empty()) m.extra += "; ";
    m.extra += options_text;
  }

  if (m.flags & OSKELT_FLAG_IS_RECEIPT) {
    if (message_state >= 0) m.flags |= ReceiptStateFlag(message_state);
    m.id.assign(receipted);
    if (!o.server && !m.id.empty() && !link.empty() && o.track_receipts) {
      MapReceipt(link, lookup, m);
    }
  } else if (o.server) {
    m.id.assign(receipted);
  }

  std::span<const uint8_t> data = pdu.short_message;
  if (pdu.sm_length == 0 && have_payload) data = payload;

  const bool latin1 = dcs == 3;
  auto binary_by_dcs = [&](std::span<const uint8_t> octets) {
    return IsEightBitOrUcs2Dcs(dcs) || gw::IsUcs2Dcs(dcs) || HasHighOctet(octets);
  };

  if (has_udh && !data.empty()) {
    size_t udh_len = static_cast<size_t>(data[0]) + 1;
    if (udh_len > data.size()) udh_len = data.size();
    AppendHex(data.first(udh_len), m.udh);
    std::span<const uint8_t> rest = data.subspan(udh_len);
    m.binary = true;
    if (binary_by_dcs(rest)) {
      AppendHex(rest, m.message);
    } else {
      PackTextOctets(rest, latin1, udh_len, m.message);
      if (latin1) dcs = 0;
    }
  } else if ((have_source_port && source_port != 0) || (have_dest_port && dest_port != 0) ||
             (have_total && have_seq)) {
    // Ports and segments that came as TLVs go back into a UDH.
    char element[24];
    std::string elements;
    if (source_port != 0 || dest_port != 0) {
      std::snprintf(element, sizeof element, "0504%02X%02X%02X%02X", dest_port >> 8,
                    dest_port & 0xFF, source_port >> 8, source_port & 0xFF);
      elements += element;
    }
    if (have_total && have_seq) {
      if (sar_ref < 256) {
        std::snprintf(element, sizeof element, "0003%02X%02X%02X", sar_ref, sar_total, sar_seq);
      } else {
        std::snprintf(element, sizeof element, "0804%02X%02X%02X%02X", sar_ref >> 8, sar_ref & 0xFF,
                      sar_total, sar_seq);
      }
      elements += element;
    }
    std::snprintf(element, sizeof element, "%02X", static_cast<unsigned>(elements.size() / 2));
    m.udh = element;
    m.udh += elements;
    m.binary = true;
    if (binary_by_dcs(data)) {
      AppendHex(data, m.message);
    } else {
      PackTextOctets(data, latin1, elements.size() / 2 + 1, m.message);
      if (latin1) dcs = 0;
    }
  } else if (IsEightBitOrUcs2Dcs(dcs) || gw::IsUcs2Dcs(dcs)) {
    AppendHex(data, m.message);
    m.binary = true;
  } else if (latin1) {
    m.message.assign(AsText(data));
    gw::Windows1252ToUtf8(m.message, m.message.size() * 3 + 16);
    dcs = 0;
  } else if (o.gsm_pack_receive || HasHighOctet(data)) {
    thread_local std::string hex;
    thread_local std::vector<uint8_t> septets;
    hex.clear();
    AppendHex(data, hex);
    size_t n = UnpackHexSeptets(hex, septets, 0);
    n = TrimTrailingNulSeptets(septets, n, data.size());
    gw::GsmToUtf8(std::span<const uint8_t>(septets.data(), n), m.message, kMaxTextBytes);
  } else if (!o.server && o.null_remap != 0) {
    thread_local std::vector<uint8_t> septets;
    septets.assign(data.begin(), data.end());
    for (uint8_t& s : septets) {
      if (s == o.null_remap) s = 0;
    }
    gw::GsmToUtf8(septets, m.message, kMaxTextBytes);
  } else {
    gw::GsmToUtf8(data, m.message, kMaxTextBytes);
  }
  m.data_coding = dcs;

  if (!o.server) {
    const bool id_text = !m.binary && m.message.size() >= 3 &&
                         platform::EqualsNoCase(std::string_view(m.message).substr(0, 3), "id:");
    // Receipts that come as text only: "id:<smsc id> ... dlvrd:...".
    if (id_text && !receipted_seen && o.track_receipts) {
      if (m.message.find("dlvrd:") != std::string::npos ||
          m.message.find("DLVRD:") != std::string::npos) {
        m.flags |= OSKELT_FLAG_IS_RECEIPT;
      }
      if (m.flags & OSKELT_FLAG_IS_RECEIPT) {
        size_t end = 3;
        while (end < m.message.size() && static_cast<unsigned char>(m.message[end]) > ' ') ++end;
        m.id = m.message.substr(3, std::min(end - 3, kMaxReceiptIdText));
        if (!m.id.empty() && !link.empty() && !MapReceipt(link, lookup, m)) m.id.clear();
      }
    }
    if (!pdu.service_type.empty()) AppendParam(m.extra, "ServiceType=", pdu.service_type);
    if (!m.local_user.empty()) AppendParam(m.extra, "RouteToLocalUser=", m.local_user);
    if (!m.id.empty() && o.track_receipts && id_text) {
      // The SMSC's id in the text becomes the gateway's.
      size_t end = 3;
      while (end < m.message.size() && static_cast<unsigned char>(m.message[end]) > ' ') ++end;
      m.message.replace(3, end - 3, m.id);
    }
  } else {
    if (m.flags == 0) {
      if (o.default_del_receipt) {
        m.flags |= OSKELT_FLAG_RECEIPT_REQUESTED;
      } else if (o.default_non_del_receipt) {
        m.flags |= OSKELT_FLAG_NON_DELIVERY_RECEIPT;
      }
    }
    if (!pdu.service_type.empty()) AppendParam(m.extra, "ServiceType=", pdu.service_type);
  }
  // A receipt without message_state (an SMPP 3.3 SMSC sends no TLVs at all)
  // tells how the message ended in its text only.
  if ((m.flags & OSKELT_FLAG_IS_RECEIPT) && message_state < 0 && !m.binary) {
    const int state = ReceiptTextState(m.message);
    if (state >= 0) m.flags |= ReceiptStateFlag(state);
  }
}

DecodeOptions ReadDecodeOptions(std::string_view link, bool server) {
  DecodeOptions o;
  o.server = server;
  o.gsm_pack_receive = LinkElseSmppFlag(server ? std::string_view() : link, "GSMPackReceive");
  if (server) {
    o.default_del_receipt = gw::IsTrueSetting(LinkElseSmpp({}, "DefaultDelReceipt"));
    o.default_non_del_receipt = gw::IsTrueSetting(LinkElseSmpp({}, "DefaultNonDelReceipt"));
    o.track_receipts = false;
  } else {
    o.charset = ParseSmscCharset(LinkOnly(link, "SMSCCharset"));
    o.null_remap = NullRemap(link);
    o.track_receipts = TrackSmppReceipts();
  }
  return o;
}

bool DecodeClientDeliver(std::string_view link, std::span<const uint8_t> pdu) {
  MessagePdu parsed;
  if (!ParseMessagePdu(pdu, parsed)) return true;
  thread_local DecodedMessage m;
  DecodeMessage(parsed, link, ReadDecodeOptions(link, false), &LookupReceiptInStore, m);
  SmppReceiveMessageCallback cb = ClientReceiveCallback();
  if (!cb) return true;
  const std::string link_text(link);
  return cb(link_text.c_str(), m.source.c_str(), m.destination.c_str(), m.protocol_id,
            m.data_coding, m.udh.c_str(), m.message.c_str(), m.flags, m.binary ? 1 : 0,
            m.id.c_str(), m.extra.c_str()) != 0;
}

int DecodeServerSubmit(std::span<const uint8_t> pdu, std::string_view peer,
                       std::string_view account, char* message_id_out) {
  if (const uint32_t status = CheckServerSubmit(pdu)) return static_cast<int>(status);
  MessagePdu parsed;
  if (!ParseMessagePdu(pdu, parsed)) return static_cast<int>(kStatusInvalidCommandId);
  thread_local DecodedMessage m;
  DecodeMessage(parsed, {}, ReadDecodeOptions({}, true), nullptr, m);
  SmppServerReceiveMessageCallback cb = ServerReceiveCallback();
  if (!cb) return static_cast<int>(kStatusInvalidCommandId);
  const std::string peer_text(peer);
  const std::string account_text(account);
  return cb(peer_text.c_str(), account_text.c_str(), m.source.c_str(), m.destination.c_str(),
            m.protocol_id, m.data_coding, m.udh.c_str(), m.message.c_str(), m.flags,
            m.binary ? 1 : 0, m.id.c_str(), message_id_out, m.extra.c_str());
}

}  // namespace oskelt
