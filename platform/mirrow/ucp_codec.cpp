#include "platform/mirrow/ucp_codec.h"

#include <array>
#include <cstdio>
#include <span>

#include "core/gsm7.h"
#include "core/text_encoding.h"

namespace mirrow {
namespace {

constexpr const char* kHexDigits = "0123456789ABCDEF";
constexpr size_t kScTimeStampDigits = 12;  // DDMMYYhhmmss
constexpr int kMaxPid = 255;
constexpr const char* kOtoaAlphanumeric = "5039";
constexpr const char* kOtoaInternational = "1139";
constexpr const char* kAlertPid = "0539";  // PC application over TCP/IP

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string TwoHex(unsigned v) {
  std::string s(2, '0');
  s[0] = kHexDigits[(v >> 4) & 0xF];
  s[1] = kHexDigits[v & 0xF];
  return s;
}

// The XSer field: UDH (service 01) and DCS (service 02) when given.
std::string ExtraServices(std::string_view udh, std::optional<uint8_t> dcs) {
  std::string x;
  if (!udh.empty()) {
    x += "01" + TwoHex(static_cast<unsigned>(udh.size())) + HexEncode(udh);
  }
  if (dcs) x += "0201" + TwoHex(*dcs);
  return x;
}

bool ParseExtraServices(std::string_view xser, std::string& udh_hex, std::optional<int>& dcs) {
  size_t at = 0;
  while (at < xser.size()) {
    if (xser.size() - at < 4) return false;
    std::string head;
    if (!HexDecode(xser.substr(at, 4), head)) return false;
    const auto type = static_cast<uint8_t>(head[0]);
    const auto length = static_cast<size_t>(static_cast<uint8_t>(head[1]));
    at += 4;
    if (xser.size() - at < length * 2) return false;
    std::string value;
    if (!HexDecode(xser.substr(at, length * 2), value)) return false;
    at += length * 2;
    if (type == 0x01 && !value.empty()) {
      udh_hex = HexEncode(value);
    } else if (type == 0x02) {
      if (value.size() != 1) return false;
      dcs = static_cast<uint8_t>(value[0]);
    }
  }
  return true;
}

std::string_view FieldAt(const std::vector<std::string>& f, size_t i) {
  return i < f.size() ? std::string_view(f[i]) : std::string_view();
}

bool AcceptableAddress(std::string_view a) {
  return a.size() <= kMaxReceivedAddress && IsFieldSafe(a);
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += kHexDigits[u >> 4];
    out += kHexDigits[u & 0xF];
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string& out) {
  out.clear();
  if (hex.size() % 2 != 0) return false;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::optional<std::string> NumericAddress(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > kMaxAddressDigits || !AllDigits(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> EncodeAlphanumericAddress(std::string_view utf8) {
  std::array<uint8_t, kMaxAlphanumericSender> septets{};
  const size_t n = gw::Utf8ToGsm(utf8, septets, kMaxAlphanumericSender);
  if (n == 0) return std::nullopt;
  const std::span<const uint8_t> used(septets.data(), n);
  const size_t semi_octets = (n * 7 + 3) / 4;
  return TwoHex(static_cast<unsigned>(semi_octets)) + gw::PackSeptetsToHex(used, 0);
}

std::optional<std::string> DecodeAlphanumericAddress(std::string_view field) {
  std::string octets;
  if (field.size() < 4 || !HexDecode(field, octets)) return std::nullopt;
  const size_t semi_octets = static_cast<uint8_t>(octets[0]);
  const size_t needed = (semi_octets + 1) / 2;
  if (semi_octets == 0 || octets.size() - 1 < needed) return std::nullopt;
  const size_t count = semi_octets * 4 / 7;
  if (count == 0 || count > kMaxAlphanumericSender + 1) return std::nullopt;
  std::array<uint8_t, kMaxAlphanumericSender + 1> septets{};
  const size_t got = gw::UnpackHexSeptets(field.substr(2, needed * 2),
                                          std::span<uint8_t>(septets.data(), count), 0);
  std::string text;
  gw::GsmToUtf8(std::span<const uint8_t>(septets.data(), got), text, kMaxReceivedAddress);
  if (text.empty() || !IsFieldSafe(text)) return std::nullopt;
  return text;
}

bool BuildSubmitFields(const SubmitRequest& r, std::vector<std::string>& fields,
                       std::string& why) {
  fields.assign(kField50Count, std::string());
  const std::optional<std::string> recipient = NumericAddress(r.recipient);
  if (!recipient) {
    why = "recipient is not a number of up to 16 digits";
    return false;
  }
  fields[kAdC] = *recipient;
  if (!r.sender.empty()) {
    if (std::optional<std::string> number = NumericAddress(r.sender)) {
      fields[kOAdC] = *number;
      if (r.sender.front() == '+') fields[kOTOA] = kOtoaInternational;
    } else if (std::optional<std::string> alpha = EncodeAlphanumericAddress(r.sender)) {
      fields[kOAdC] = *alpha;
      fields[kOTOA] = kOtoaAlphanumeric;
    } else {
      why = "sender cannot be encoded";
      return false;
    }
  }
  if (r.flags & 0x42) {
    fields[kNRq] = "1";
    // 1 delivered, 2 not delivered: a receipt asks for both, a
    // non-delivery receipt for the failure only.
    fields[kNT] = (r.flags & 0x02) ? "3" : "2";
  }
  if (r.pid < 0 || r.pid > kMaxPid) {
    why = "protocol id out of range";
    return false;
  }
  if (r.pid != 0) {
    char pid[8];
    std::snprintf(pid, sizeof pid, "%04d", r.pid);
    fields[kRPID] = pid;
  }

  std::string udh;
  if (!HexDecode(r.udh_hex, udh) || udh.size() > kMaxUserDataOctets) {
    why = "UDH is not hexadecimal or too long";
    return false;
  }
  const auto dcs = static_cast<uint8_t>(r.dcs & 0xFF);
  const bool binary = r.binary || !udh.empty();
  if (!binary && gw::IsUcs2Dcs(dcs)) {
    std::u16string units;
    gw::Utf8ToUcs2(r.data, units, kMaxUserDataOctets / 2 + 1);
    if (units.size() * 2 + udh.size() > kMaxUserDataOctets) {
      why = "message too long";
      return false;
    }
    std::string octets;
    for (char16_t u : units) {
      octets += static_cast<char>(u >> 8);
      octets += static_cast<char>(u & 0xFF);
    }
    fields[kMT] = "4";
    fields[kNB] = std::to_string(octets.size() * 8);
    fields[kMsg] = HexEncode(octets);
    fields[kXSer] = ExtraServices(udh, dcs);
    return true;
  }
  if (!binary || gw::IsGsmAlphabetDcs(dcs)) {
    std::array<uint8_t, kMaxTextSeptets + 1> septets{};
    size_t n = 0;
    if (binary) {
      // Packed septets aligned after the UDH.
      std::string check;
      if (!HexDecode(r.data, check)) {
        why = "binary data is not hexadecimal";
        return false;
      }
      n = gw::UnpackHexSeptets(r.data, septets, udh.size());
    } else {
      if (gw::CountGsmSeptets(r.data) > kMaxTextSeptets) {
        why = "message too long";
        return false;
      }
      n = gw::Utf8ToGsm(r.data, septets, kMaxTextSeptets);
    }
    if (n > kMaxTextSeptets) {
      why = "message too long";
      return false;
    }
    std::string ira;
    gw::GsmToLatin1(std::span<const uint8_t>(septets.data(), n), ira, n);
    fields[kMT] = "3";
    fields[kMsg] = HexEncode(ira);
    fields[kXSer] = ExtraServices(udh, dcs != 0 ? std::optional<uint8_t>(dcs) : std::nullopt);
    return true;
  }
  std::string octets;
  if (!HexDecode(r.data, octets)) {
    why = "binary data is not hexadecimal";
    return false;
  }
  if (octets.size() + udh.size() > kMaxUserDataOctets) {
    why = "message too long";
    return false;
  }
  fields[kMT] = "4";
  fields[kNB] = std::to_string(octets.size() * 8);
  fields[kMsg] = HexEncode(octets);
  fields[kXSer] = ExtraServices(udh, dcs);
  return true;
}

bool BuildLoginFields(std::string_view user, std::string_view password,
                      std::vector<std::string>& fields) {
  if (user.size() > kMaxLoginText || password.size() > kMaxLoginText || !IsFieldSafe(user)) {
    return false;
  }
  // OAdC, OTON (6 abbreviated), ONPI (5 private), STYP (1 open session), PWD,
  // NPWD, VERS, LAdC, LTON, LNPI, OPID, RES1.
  fields = {std::string(user), "6", "5", "1", HexEncode(password), "", "0100", "", "", "", "", ""};
  return true;
}

std::vector<std::string> BuildAlertFields(std::string_view user) {
  std::optional<std::string> number = NumericAddress(user);
  return {number ? *number : std::string(), kAlertPid};
}

bool ParseDelivery(const Frame& frame, ReceivedMessage& out, std::string& why) {
  out = ReceivedMessage{};
  const std::vector<std::string>& f = frame.fields;
  if (frame.ot != kOtDeliver && frame.ot != kOtNotification) {
    why = "not a delivery";
    return false;
  }
  if (f.size() < kMinDeliveryFields) {
    why = "too few fields";
    return false;
  }
  for (const std::string& v : f) {
    if (!IsFieldSafe(v)) {
      why = "control character in a field";
      return false;
    }
  }
  const std::string_view adc = FieldAt(f, kAdC);
  const std::string_view oadc = FieldAt(f, kOAdC);
  if (FieldAt(f, kOTOA) == kOtoaAlphanumeric) {
    std::optional<std::string> alpha = DecodeAlphanumericAddress(oadc);
    if (!alpha) {
      why = "bad alphanumeric originator";
      return false;
    }
    out.sender = *alpha;
  } else {
    out.sender = std::string(oadc);
  }
  out.recipient = std::string(adc);
  if (!AcceptableAddress(out.sender) || !AcceptableAddress(out.recipient)) {
    why = "address too long";
    return false;
  }

  const std::string_view rpid = FieldAt(f, kRPID);
  if (!rpid.empty()) {
    if (rpid.size() > 4 || !AllDigits(rpid) || std::stoi(std::string(rpid)) > kMaxPid) {
      why = "bad RPID";
      return false;
    }
    out.pid = std::stoi(std::string(rpid));
  }
  std::optional<int> dcs;
  if (!ParseExtraServices(FieldAt(f, kXSer), out.udh_hex, dcs)) {
    why = "bad XSer";
    return false;
  }
  out.dcs = dcs.value_or(0);

  const std::string_view mt = FieldAt(f, kMT);
  const std::string_view msg = FieldAt(f, kMsg);
  std::string octets;
  if (mt == "3") {
    if (!HexDecode(msg, octets)) {
      why = "AMsg is not hexadecimal";
      return false;
    }
    // IRA, with the Latin-1 octets above it; read through the GSM alphabet,
    // which is what the message centre carries.
    std::vector<uint8_t> septets(octets.size() * 2);
    const size_t n = gw::Latin1ToGsm(octets, septets);
    gw::GsmToUtf8(std::span<const uint8_t>(septets.data(), n), out.message, octets.size() * 3 + 8);
  } else if (mt == "4") {
    if (!HexDecode(msg, octets)) {
      why = "TMsg is not hexadecimal";
      return false;
    }
    const std::string_view nb = FieldAt(f, kNB);
    if (!nb.empty()) {
      if (nb.size() > 5 || !AllDigits(nb)) {
        why = "bad NB";
        return false;
      }
      const size_t bits = static_cast<size_t>(std::stoul(std::string(nb)));
      if (bits > octets.size() * 8) {
        why = "NB beyond TMsg";
        return false;
      }
      octets.resize((bits + 7) / 8);
    }
    out.message = HexEncode(octets);
    out.binary = true;
  } else if (mt == "2") {
    if (!AllDigits(msg)) {
      why = "NMsg is not numeric";
      return false;
    }
    out.message = std::string(msg);
  } else {
    why = "unknown message type";
    return false;
  }

  if (frame.ot == kOtNotification) {
    const std::string_view dst = FieldAt(f, kDst);
    out.flags = 0x04;
    if (dst == "0") {
      out.flags |= 0x08;
    } else if (dst == "1") {
      out.flags |= 0x10;
    } else if (dst == "2") {
      out.flags |= 0x20;
    } else {
      why = "bad Dst";
      return false;
    }
    const std::string_view scts = FieldAt(f, kSCTS);
    if (scts.size() != kScTimeStampDigits || !AllDigits(scts)) {
      why = "bad SCTS";
      return false;
    }
    // The original recipient is the notification's originator; some SMSCs
    // put it in AdC.
    for (std::string_view a : {oadc, adc}) {
      std::optional<std::string> number = NumericAddress(a);
      if (!number) continue;
      std::string key = ReceiptKey(*number, scts);
      bool seen = false;
      for (const std::string& k : out.receipt_keys) seen = seen || k == key;
      if (!seen) out.receipt_keys.push_back(std::move(key));
    }
  }
  return true;
}

bool ParseAnswer(const Frame& frame, Answer& out) {
  out = Answer{};
  if (frame.kind != 'R' || frame.fields.empty()) return false;
  const std::vector<std::string>& f = frame.fields;
  const bool fifty = frame.ot >= 50 && frame.ot <= 59;
  if (f[0] == "A") {
    out.ack = true;
    out.sm = std::string(FieldAt(f, fifty ? 2 : 1));
    return true;
  }
  if (f[0] == "N") {
    const std::string_view ec = FieldAt(f, 1);
    out.ec = !ec.empty() && ec.size() <= 2 && AllDigits(ec) ? std::stoi(std::string(ec)) : -1;
    if (out.ec == 0) out.ec = -1;  // a NAck is never a success
    out.sm = std::string(FieldAt(f, 2));
    return true;
  }
  return false;
}

std::vector<std::string> AckFields(int ot) {
  if (ot >= 50 && ot <= 59) return {"A", "", ""};
  return {"A", ""};
}

std::vector<std::string> NackFields(int ot, int ec) {
  char code[8];
  std::snprintf(code, sizeof code, "%02d", ec < 0 || ec > 99 ? kEcSyntax : ec);
  (void)ot;
  return {"N", code, ""};
}

std::string ReceiptKey(std::string_view recipient, std::string_view system_message) {
  const size_t colon = system_message.rfind(':');
  std::string_view scts =
      colon == std::string_view::npos ? system_message : system_message.substr(colon + 1);
  if (scts.size() != kScTimeStampDigits || !AllDigits(scts)) return {};
  std::string key(recipient);
  key += ':';
  key += scts;
  return key;
}

}  // namespace mirrow
