#include "smpp/message_encode.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/codepage.h"
#include "core/gateway_settings.h"
#include "core/gsm7.h"
#include "core/strings.h"
#include "core/unusable_setting.h"
#include "platform/os/dir_list.h"
#include "platform/sulmo/sulmo_api.h"
#include "smpp/library.h"
#include "smpp/oskelt_api.h"
#include "smpp/smpp_text.h"

namespace oskelt {
namespace {

constexpr size_t kMaxParamChars = 249;
constexpr size_t kMaxAsyncParamChars = 499;
constexpr size_t kMaxRemainingUdhChars = 250;
constexpr size_t kCodePageBufferSize = 8192;
// sm_length is one octet; anything longer goes into message_payload.
constexpr size_t kMaxSmLength = 254;
// How long a link thread keeps the settings of its submits.
constexpr std::chrono::seconds kSettingsKeepTime{1};

using Octets = std::vector<uint8_t>;

// What the UDH of a message says about ports and segments.
struct UdhInfo {
  uint16_t dest_port = 0;
  uint16_t orig_port = 0;
  uint16_t ref = 0;
  uint8_t total = 0;
  uint8_t seq = 0;
  bool other = false;     // elements other than ports and concatenation
  std::string remaining;  // those elements as hex, with their length octet
};

UdhInfo AnalyseUdh(std::string_view udh_hex) {
  UdhInfo u;
  if (udh_hex.size() <= 2) return u;
  size_t pos = 0;
  const size_t udhl = gw::ParseHexByte(udh_hex, pos);
  if (udhl * 2 != udh_hex.size() - 2) return u;
  thread_local Octets octets;
  octets.clear();
  AppendHexOctets(udh_hex.substr(2), octets);
  size_t i = 0;
  while (i + 2 <= octets.size()) {
    const uint8_t id = octets[i];
    const size_t len = octets[i + 1];
    if (i + 2 + len > octets.size()) break;
    const uint8_t* d = octets.data() + i + 2;
    if (id == 0x00 && len >= 3) {
      u.ref = d[0];
      u.total = d[1];
      u.seq = d[2];
    } else if (id == 0x05 && len >= 4) {
      u.dest_port = ReadBe16(d);
      u.orig_port = ReadBe16(d + 2);
    } else if (id == 0x08 && len >= 4) {
      u.ref = ReadBe16(d);
      u.total = d[2];
      u.seq = d[3];
    } else {
      u.other = true;
      if (len != 0 && u.remaining.size() + 2 * (len + 2) + 2 <= kMaxRemainingUdhChars) {
        if (u.remaining.empty()) u.remaining = "00";  // its length octet, set below
        AppendHex(std::span<const uint8_t>(octets.data() + i, len + 2), u.remaining);
      }
    }
    i += 2 + len;
  }
  if (!u.remaining.empty()) {
    const size_t n = u.remaining.size() / 2 - 1;
    u.remaining[0] = gw::NibbleToHex(static_cast<unsigned>(n >> 4));
    u.remaining[1] = gw::NibbleToHex(static_cast<unsigned>(n & 0x0F));
  }
  return u;
}

// Unpacked septets after a UDH of `alignment` octets (at most max), cut to
// `truncate`.
void UnpackData(std::string_view hex, size_t alignment, size_t truncate, Octets& out,
                size_t max = kMaxMessageSeptets) {
  size_t n = UnpackHexSeptets(hex, out, alignment, max);
  if (truncate != 0 && n > truncate) out.resize(truncate);
}

// Septets as code page 1252 text.
void SeptetsToCp1252(Octets& septets) {
  std::string text;
  gw::GsmToUtf8(septets, text, 16384);
  gw::Utf8ToWindows1252(text, kCodePageBufferSize);
  septets.assign(text.begin(), text.end());
}

void WriteAddresses(PduWriter& w, const EncodedAddress& src, const EncodedAddress& dst) {
  w.U8(src.ton);
  w.U8(src.npi);
  w.CString(src.text);
  w.U8(dst.ton);
  w.U8(dst.npi);
  w.CString(dst.text);
}

// submit_sm from its header up to and including sm_default_msg_id.
void WriteSubmitHead(PduWriter& w, uint32_t sequence, std::string_view service,
                     const EncodedAddress& src, const EncodedAddress& dst, uint8_t esm,
                     uint8_t protocol_id, uint8_t priority, std::string_view validity,
                     uint8_t registered_delivery, uint8_t wire_dcs) {
  w.Header(kSubmitSm, 0, sequence);
  w.CString(service);
  WriteAddresses(w, src, dst);
  w.U8(esm);
  w.U8(protocol_id);
  w.U8(priority);
  w.CString("");  // schedule_delivery_time
  w.CString(validity);
  w.U8(registered_delivery);
  w.U8(0);  // replace_if_present_flag
  w.U8(wire_dcs);
  w.U8(0);  // sm_default_msg_id
}

void WritePortAndSarTlvs(PduWriter& w, const UdhInfo& u) {
  if (u.orig_port != 0 || u.dest_port != 0) {
    w.TlvU16(kTagSourcePort, u.orig_port);
    w.TlvU16(kTagDestinationPort, u.dest_port);
  }
  if (u.total != 0 && u.seq != 0) {
    w.TlvU16(kTagSarMsgRefNum, u.ref);
    w.TlvU8(kTagSarTotalSegments, u.total);
    w.TlvU8(kTagSarSegmentSeqnum, u.seq);
  }
}

uint8_t MessageState(int flags) {
  if (flags & OSKELT_FLAG_EN_ROUTE) return 1;
  if (flags & OSKELT_FLAG_FAILED) return 5;
  return 2;
}

void WriteReceiptTlvs(PduWriter& w, int flags, std::string_view receipted_id, bool ignore_id) {
  if (!(flags & OSKELT_FLAG_IS_RECEIPT)) return;
  w.TlvU8(kTagMessageState, MessageState(flags));
  if (!receipted_id.empty() && !ignore_id) {
    receipted_id = receipted_id.substr(0, kMaxMessageIdChars);
    w.U16(kTagReceiptedMessageId);
    w.U16(static_cast<uint16_t>(receipted_id.size() + 1));
    w.Bytes(receipted_id);
    w.U8(0);
  }
}

}  // namespace

std::string_view ExtraParam(std::string_view extra, std::string_view name, size_t max_chars) {
  size_t at = gw::FindTextNoCase(extra, name);
  if (at == std::string_view::npos) return {};
  std::string_view v = extra.substr(at + name.size());
  v = v.substr(0, v.find(';'));
  return v.substr(0, max_chars);
}

EncodedAddress EncodeSourceAddress(std::string_view address, uint8_t ton_setting,
                                   uint8_t npi_setting, long max_short_code_len) {
  EncodedAddress a;
  const bool plus = !address.empty() && address.front() == '+';
  a.text = plus ? address.substr(1) : address;
  const bool alpha = !a.text.empty() && !IsDecimalText(a.text);
  const bool short_code = !alpha && !plus && static_cast<long>(a.text.size()) <= max_short_code_len;
  if (ton_setting != kTonNpiNotSet) {
    a.ton = ton_setting;
  } else if (alpha) {
    a.ton = 5;
  } else if (short_code) {
    a.ton = 3;
  } else {
    a.ton = plus ? 1 : 0;
  }
  if (npi_setting != kTonNpiNotSet) {
    a.npi = npi_setting;
  } else {
    a.npi = (!alpha && !short_code && !a.text.empty()) ? 1 : 0;
  }
  return a;
}

EncodedAddress EncodeDestAddress(std::string_view address, uint8_t ton_setting,
                                 uint8_t npi_setting) {
  EncodedAddress a;
  const bool plus = !address.empty() && address.front() == '+';
  a.text = plus ? address.substr(1) : address;
  a.ton = ton_setting != kTonNpiNotSet ? ton_setting : (plus ? 1 : 0);
  a.npi = npi_setting != kTonNpiNotSet ? npi_setting : 1;
  return a;
}

uint8_t MapSendDcs(int data_coding) {
  uint8_t dcs = static_cast<uint8_t>(data_coding);
  if (dcs >= 0x10 && dcs <= 0x13) return static_cast<uint8_t>(dcs + 0xE0);
  if (dcs >= 0x18 && dcs <= 0x1B) return 0x08;
  return dcs;
}

uint8_t WireDcs(uint8_t dcs, SmscCharset charset) {
  if (dcs != 0) return dcs;
  if (charset == SmscCharset::kIa5) return 1;
  if (charset == SmscCharset::kLatin1) return 3;
  return 0;
}

uint8_t RegisteredDelivery(int flags, bool disable, bool receipt_flag, bool default_del,
                           bool default_non_del) {
  if (disable) return 0;
  if (receipt_flag || (flags & OSKELT_FLAG_RECEIPT_REQUESTED)) return 1;
  if (flags & OSKELT_FLAG_NON_DELIVERY_RECEIPT) return 2;
  if (default_del) return 1;
  if (default_non_del) return 2;
  return 0;
}

SubmitSettings ReadSubmitSettings(std::string_view link) {
  SubmitSettings s;
  s.source_ton = TonNpiSetting(link, "SourceTON");
  s.source_npi = TonNpiSetting(link, "SourceNPI");
  s.dest_ton = TonNpiSetting(link, "DestTON");
  s.dest_npi = TonNpiSetting(link, "DestNPI");
  s.max_short_code_len = MaxSmppShortCodeLen();
  const long truncate =
      link.empty()
          ? 0
          : gw::GatewayNumberSetting(link, "TruncateText", gw::NumberReading::Range(0, UINT32_MAX),
                                     0, "0 (no limit)");
  s.truncate = static_cast<size_t>(truncate);
  if (!gw::IsTrueSetting(LinkOnly(link, "SMSCCharsetDefault"))) {
    s.charset = ParseSmscCharset(LinkOnly(link, "SMSCCharset"));
  }
  s.disable_receipt = DisableDeliveryReceipt();
  s.receipt_flag = DeliveryReceiptFlagOn();
  s.default_del_receipt = LinkElseSmppFlag(link, "DefaultDelReceipt");
  s.default_non_del_receipt = LinkElseSmppFlag(link, "DefaultNonDelReceipt");
  s.wdp_adaptation = LinkElseSmppFlag(link, "WDPAdaptation");
  s.use_tlv = LinkElseSmppFlag(link, "UseTLV");
  s.gsm_pack = LinkElseSmppFlag(link, "GSMPack");
  s.long_sms_alt = LinkElseSmppFlag(link, "LongSMSAlt");
  s.insert_sender_callback = LinkElseSmppFlag(link, "InsertSenderAsCallbackNum");
  s.ignore_receipted_id = IgnoreReceiptedMessageId();
  s.priority = static_cast<uint8_t>(
      LinkElseSmppNumber(link, "PriorityFlag", gw::NumberReading::Range(0, 255), 0));
  s.null_remap = NullRemap(link);
  s.ems_service_type = LinkOnly(link, "EMSServiceType");
  s.service_type = LinkOnly(link, "ServiceType");
  s.validity_period = LinkFallbackSmpp(link, "ValidityPeriod");
  s.default_options = LinkOnly(link, "DefaultSMPPOptions");
  return s;
}

const SubmitSettings& SubmitSettingsFor(std::string_view link) {
  struct Kept {
    bool valid = false;
    std::string link;
    SubmitSettings settings;
    std::chrono::steady_clock::time_point at;
  };
  thread_local Kept kept;
  const auto now = std::chrono::steady_clock::now();
  if (!kept.valid || kept.link != link || now - kept.at >= kSettingsKeepTime ||
      IniReadScopeActive() == 0) {
    kept.settings = ReadSubmitSettings(link);
    kept.link = std::string(link);
    kept.at = now;
    kept.valid = true;
  }
  return kept.settings;
}

void BuildSubmitPdu(const SubmitArgs& a, const SubmitSettings& s, uint32_t sequence, PduWriter& w,
                    SubmitInfo& info) {
  const size_t param_chars = a.async ? kMaxAsyncParamChars : kMaxParamChars;
  const uint8_t dcs = MapSendDcs(a.data_coding);
  const std::string_view service_param = ExtraParam(a.extra, "ServiceType=", param_chars);
  info.local_user = ExtraParam(a.extra, "LocalUser=", param_chars);
  const std::string validity_param =
      ParseSmppValidity(ExtraParam(a.extra, "Validity=", param_chars));
  const std::string_view validity =
      validity_param.empty() ? std::string_view(s.validity_period) : validity_param;
  const std::string_view data_text = a.data ? std::string_view(a.data) : std::string_view();

  const bool binary = a.binary || !a.udh.empty();
  const UdhInfo u = AnalyseUdh(a.udh);
  const bool any_port = u.dest_port != 0 || u.orig_port != 0;
  const bool segments = u.total != 0 && u.seq != 0;
  info.registered_delivery = RegisteredDelivery(a.flags, s.disable_receipt, s.receipt_flag,
                                                s.default_del_receipt, s.default_non_del_receipt);
  const EncodedAddress src =
      EncodeSourceAddress(a.sender, s.source_ton, s.source_npi, s.max_short_code_len);
  const EncodedAddress dst = EncodeDestAddress(a.recipient, s.dest_ton, s.dest_npi);
  const uint8_t wire_dcs = WireDcs(dcs, s.charset);

  thread_local Octets udh_octets;
  udh_octets.clear();
  AppendHexOctets(a.udh, udh_octets);
  const size_t udh_count = udh_octets.size();

  thread_local Octets body;
  body.clear();

  const bool wap = platform::EqualsNoCase(service_param, "WAP");
  if ((s.wdp_adaptation || wap) && !u.other && any_port) {
    info.data_sm = true;
    w.Header(kDataSm, 0, sequence);
    w.CString("WAP");
    WriteAddresses(w, src, dst);
    w.U8(0);
    w.U8(info.registered_delivery);
    uint8_t d = wire_dcs;
    if (!a.async && (d == 0xF5 || d == 0xF7)) d = 4;
    w.U8(d);
    WritePortAndSarTlvs(w, u);
    if (dcs == 0) {
      UnpackData(data_text, udh_count, s.truncate, body);
    } else {
      AppendHexOctets(data_text, body);
    }
    w.Tlv(kTagMessagePayload, body);
  } else if (s.use_tlv && (any_port || segments)) {
    std::string_view service = (u.other && !s.ems_service_type.empty()) ? s.ems_service_type
                               : !service_param.empty()                 ? service_param
                                                        : std::string_view(s.service_type);
    uint8_t esm = 0;
    if (a.flags & OSKELT_FLAG_REPLY_PATH) esm |= 0x80;
    if (!u.remaining.empty()) esm |= 0x40;
    if (a.flags & OSKELT_FLAG_IS_RECEIPT) esm |= 0x04;
    WriteSubmitHead(w, sequence, service, src, dst, esm, static_cast<uint8_t>(a.protocol_id),
                    s.priority, validity, info.registered_delivery, wire_dcs);
    w.U8(0);  // sm_length: the message goes into message_payload
    WritePortAndSarTlvs(w, u);
    AppendHexOctets(u.remaining, body);
    if (dcs == 0) {
      thread_local Octets septets;
      UnpackData(data_text, udh_count, s.truncate, septets);
      if (s.charset == SmscCharset::kLatin1) SeptetsToCp1252(septets);
      body.insert(body.end(), septets.begin(), septets.end());
    } else {
      AppendHexOctets(data_text, body);
    }
    w.Tlv(kTagMessagePayload, body);
  } else {
    std::string_view service = (u.other && !s.ems_service_type.empty()) ? s.ems_service_type
                               : !service_param.empty()                 ? service_param
                                                        : std::string_view(s.service_type);
    uint8_t esm = 0;
    if (a.flags & OSKELT_FLAG_REPLY_PATH) esm |= 0x80;
    if (!a.udh.empty()) esm |= 0x40;
    if (a.flags & OSKELT_FLAG_IS_RECEIPT) esm |= 0x04;

    bool in_short_message = true;
    if (binary && (dcs != 0 || !s.long_sms_alt)) {
      body = udh_octets;
      const size_t data_start = body.size();
      AppendHexOctets(data_text, body);
      const size_t data_count = body.size() - data_start;
      if (dcs == 0 && data_count > 0 && body.size() % 7 == 0 && (body.back() & 0xF7) == 0) {
        WriteSmppDebugLog("SMPPSubmitMessage",
                          "Ambiguous message length, appending space character to message");
        body.back() = static_cast<uint8_t>((body.back() & 0xF7) | 0x40);
        info.ambiguous_length = true;
        // The caller's text says the same from now on (two digits for two).
        if (a.data && data_text.size() % 2 == 0 && data_text.size() >= 2) {
          a.data[data_text.size() - 2] = gw::NibbleToHex(body.back() >> 4);
          a.data[data_text.size() - 1] = gw::NibbleToHex(body.back() & 0x0F);
        }
      }
      in_short_message = body.size() <= kMaxShortMessageOctets;
    } else if (binary) {
      thread_local Octets septets;
      UnpackData(data_text, udh_count, s.truncate, septets);
      if (s.charset == SmscCharset::kLatin1) SeptetsToCp1252(septets);
      body = udh_octets;
      body.insert(body.end(), septets.begin(), septets.end());
      in_short_message = body.size() <= kMaxShortMessageChars;
    } else {
      thread_local std::array<uint8_t, kMaxMessageSeptets> scratch;
      size_t limit =
          s.truncate != 0 && s.truncate < kMaxMessageSeptets ? s.truncate : kMaxMessageSeptets;
      const std::span<const uint8_t> septets(scratch.data(),
                                             gw::Utf8ToGsm(data_text, scratch, limit));
      if (s.gsm_pack) {
        AppendHexOctets(PackSeptetsToHex(septets, 0), body);
        in_short_message = body.size() <= kMaxShortMessageOctets;
      } else if (s.charset == SmscCharset::kLatin1) {
        std::string text(data_text);
        gw::Utf8ToWindows1252(text, kCodePageBufferSize);
        if (s.truncate != 0 && text.size() > s.truncate) text.resize(s.truncate);
        body.assign(text.begin(), text.end());
        in_short_message = body.size() <= kMaxShortMessageChars;
      } else {
        body.assign(septets.begin(), septets.end());
        if (s.null_remap != 0) {
          for (uint8_t& o : body) {
            if (o == 0) o = s.null_remap;
          }
        }
        in_short_message = body.size() <= kMaxShortMessageChars;
      }
    }

    WriteSubmitHead(w, sequence, service, src, dst, esm, static_cast<uint8_t>(a.protocol_id),
                    s.priority, validity, info.registered_delivery, wire_dcs);
    if (in_short_message) {
      w.U8(static_cast<uint8_t>(body.size()));
      w.Bytes(body);
    } else {
      w.U8(0);
      w.Tlv(kTagMessagePayload, body);
    }
    WriteReceiptTlvs(w, a.flags, a.receipted_id, s.ignore_receipted_id);
  }

  AppendOptionTlvs(a.extra, w, s.option_reader);
  AppendDefaultOptionTlvs(s.default_options, a.extra, a.async, w, s.option_reader);
  if (s.insert_sender_callback) {
    w.U16(kTagCallbackNum);
    w.U16(static_cast<uint16_t>(src.text.size() + 3));
    w.U8(1);
    w.U8(src.ton);
    w.U8(src.npi);
    w.Bytes(src.text);
  }
}

DeliverSettings ReadDeliverSettings() {
  DeliverSettings s;
  s.source_ton = TonNpiSetting({}, "SourceTON");
  s.source_npi = TonNpiSetting({}, "SourceNPI");
  s.dest_ton = TonNpiSetting({}, "DestTON");
  s.dest_npi = TonNpiSetting({}, "DestNPI");
  s.max_short_code_len = MaxSmppShortCodeLen();
  if (!LinkElseSmppFlag({}, "SMSCCharsetDefault")) {
    s.charset = ParseSmscCharset(LinkElseSmpp({}, "SMSCCharset"));
  }
  s.disable_receipt = DisableDeliveryReceipt();
  s.receipt_flag = DeliveryReceiptFlagOn();
  s.default_del_receipt = LinkElseSmppFlag({}, "DefaultDelReceipt");
  s.default_non_del_receipt = LinkElseSmppFlag({}, "DefaultNonDelReceipt");
  s.gsm_pack = LinkElseSmppFlag({}, "GSMPack");
  s.long_sms_packed = LinkElseSmppFlag({}, "LongSMSPacked");
  s.ignore_receipted_id = IgnoreReceiptedMessageId();
  s.validity_period = LinkFallbackSmpp({}, "ValidityPeriod");
  return s;
}

void BuildDeliverPdu(const DeliverArgs& a, const DeliverSettings& s, uint32_t sequence,
                     PduWriter& w) {
  const uint8_t dcs = MapSendDcs(a.data_coding);
  std::string_view service = ExtraParam(a.extra, "ServiceType=", kMaxParamChars);
  if (platform::EqualsNoCase(service, "WAP")) service = {};
  const bool binary = a.binary || !a.udh.empty();
  const EncodedAddress src =
      EncodeSourceAddress(a.sender, s.source_ton, s.source_npi, s.max_short_code_len);
  const EncodedAddress dst = EncodeDestAddress(a.recipient, s.dest_ton, s.dest_npi);
  uint8_t esm = 0;
  if (!a.udh.empty()) esm |= 0x40;
  if (a.flags & OSKELT_FLAG_REPLY_PATH) esm |= 0x80;
  if (a.flags & OSKELT_FLAG_IS_RECEIPT) esm |= 0x04;

  thread_local Octets body;
  body.clear();
  AppendHexOctets(a.udh, body);
  const size_t udh_count = body.size();
  if (binary && (dcs != 0 || s.long_sms_packed)) {
    AppendHexOctets(a.data, body);
  } else if (binary) {
    // A mailbox entry may be longer than one message: nothing of it is cut
    // (message_payload carries it whole).
    thread_local Octets septets;
    UnpackData(a.data, udh_count, 0, septets, gw::kMaxCountedSeptets);
    if (s.charset == SmscCharset::kLatin1) SeptetsToCp1252(septets);
    body.insert(body.end(), septets.begin(), septets.end());
  } else {
    thread_local std::array<uint8_t, gw::kMaxCountedSeptets> scratch;
    Octets septets(scratch.begin(), scratch.begin() + gw::Utf8ToGsm(a.data, scratch));
    if (s.gsm_pack) {
      AppendHexOctets(PackSeptetsToHex(septets, 0), body);
    } else {
      if (s.charset == SmscCharset::kLatin1) SeptetsToCp1252(septets);
      body.insert(body.end(), septets.begin(), septets.end());
    }
  }

  w.Header(kDeliverSm, 0, sequence);
  w.CString(service);
  WriteAddresses(w, src, dst);
  w.U8(esm);
  w.U8(static_cast<uint8_t>(a.protocol_id));
  w.U8(0);
  w.CString("");
  w.CString(s.validity_period);
  w.U8(RegisteredDelivery(a.flags, s.disable_receipt, s.receipt_flag, s.default_del_receipt,
                          s.default_non_del_receipt));
  w.U8(0);
  w.U8(WireDcs(dcs, s.charset));
  w.U8(0);
  if (body.size() <= kMaxSmLength) {
    w.U8(static_cast<uint8_t>(body.size()));
    w.Bytes(body);
  } else {
    // Too long for sm_length: carried whole in message_payload.
    w.U8(0);
    w.Tlv(kTagMessagePayload, body);
  }
  WriteReceiptTlvs(w, a.flags, a.receipted_id, s.ignore_receipted_id);
  AppendOptionTlvs(a.extra, w, s.option_reader);
}

}  // namespace oskelt
