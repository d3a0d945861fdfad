#include "platform/trevane/cimd_message.h"

#include <cstdio>
#include <span>

#include "core/gsm7.h"
#include "core/text_encoding.h"
#include "platform/trevane/cimd_text.h"

namespace trevane {
namespace {

bool IsHexText(std::string_view s) {
  if (s.size() % 2) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

std::string UpperHex(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Control characters would break the packet's framing.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  }
  return out;
}

bool IsNumericAddress(std::string_view a) {
  std::string_view digits = WithoutPlus(a);
  if (digits.empty() || digits.size() > kMaxAddressDigits) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int SmallNumber(const Packet& p, int code) {
  const long v = p.Number(code, 0);
  return v >= 0 && v <= 255 ? static_cast<int>(v) : 0;
}

std::string Ucs2Hex(std::string_view utf8) {
  std::u16string units;
  gw::Utf8ToUcs2(utf8, units, kMaxUserDataOctets / 2 + 1);
  std::string out;
  char cell[5];
  for (char16_t u : units) {
    std::snprintf(cell, sizeof cell, "%04X", static_cast<unsigned>(u));
    out += cell;
  }
  return out;
}

std::string_view DatePart(std::string_view stamp) {
  return stamp.substr(0, stamp.size() < 10 ? stamp.size() : 10);
}

}  // namespace

std::string_view WithoutPlus(std::string_view address) {
  if (!address.empty() && address.front() == '+') address.remove_prefix(1);
  return address;
}

bool WantsStatusReport(int flags) {
  return (flags & (0x02 | 0x40)) != 0;
}

bool BuildSubmitParams(const SubmitRequest& m, std::vector<Parameter>& out, std::string& why) {
  out.clear();
  const std::string recipient = Printable(m.recipient);
  if (recipient.empty()) {
    why = "no recipient";
    return false;
  }
  out.push_back({kDestination, recipient});

  const std::string sender = Printable(m.sender);
  if (IsNumericAddress(sender)) {
    out.push_back({kOriginator, sender});
  } else if (!sender.empty()) {
    std::string alpha;
    Utf8ToCimdText(sender, alpha, kMaxAlphaOriginatorChars * 2);
    // Cut to the character count, never inside a "_xx" or "_XX_xx" group.
    std::string cut;
    size_t chars = 0;
    for (size_t i = 0; i < alpha.size() && chars < kMaxAlphaOriginatorChars; ++chars) {
      size_t n = 1;
      if (alpha[i] == '_') {
        n = 3;
        if (alpha.compare(i, 3, "_XX") == 0)
          n = (i + 3 < alpha.size() && alpha[i + 3] == '_') ? 6 : 4;
      }
      cut += alpha.substr(i, n);
      i += n;
    }
    out.push_back({kAlphaOriginator, cut});
  }

  const bool has_udh = !m.udh_hex.empty();
  if (has_udh && (!IsHexText(m.udh_hex) || m.udh_hex.size() / 2 > kMaxUdhOctets)) {
    why = "the UDH is not hexadecimal or too long";
    return false;
  }
  const int dcs = m.dcs & 0xFF;
  const bool binary = m.binary || has_udh;

  std::vector<Parameter> user_data;
  if (m.binary && !IsHexText(m.data)) {
    why = "binary data is not hexadecimal";
    return false;
  }
  if (binary && IsHexText(m.data)) {
    if (m.data.size() / 2 > kMaxUserDataOctets) {
      why = "binary data too long";
      return false;
    }
    if (gw::IsGsmAlphabetDcs(static_cast<uint8_t>(dcs))) {
      // Packed septets: the SMSC packs text itself, so they go as text.
      std::vector<uint8_t> septets(kMaxTextSeptets);
      const size_t n = gw::UnpackHexSeptets(m.data, septets, m.udh_hex.size() / 2);
      user_data.push_back({kUserData, SeptetsToCimdText(std::string_view(
                                          reinterpret_cast<const char*>(septets.data()), n))});
    } else {
      user_data.push_back({kUserDataBinary, UpperHex(m.data)});
    }
  } else if (gw::IsUcs2Dcs(static_cast<uint8_t>(dcs))) {
    std::string hex = Ucs2Hex(m.data);
    if (hex.size() / 2 > kMaxUserDataOctets) {
      why = "text too long";
      return false;
    }
    user_data.push_back({kUserDataBinary, std::move(hex)});
  } else {
    std::string text;
    if (!Utf8ToCimdText(m.data, text)) {
      why = "text too long";
      return false;
    }
    user_data.push_back({kUserData, std::move(text)});
  }

  if (dcs != 0) out.push_back({kDataCoding, std::to_string(dcs)});
  if (has_udh) out.push_back({kUserDataHeader, UpperHex(m.udh_hex)});
  for (Parameter& p : user_data) out.push_back(std::move(p));
  if ((m.pid & 0xFF) != 0) out.push_back({kProtocolId, std::to_string(m.pid & 0xFF)});
  if (m.flags & 0x02) {
    out.push_back({kStatusReportRequest, std::to_string(kReportFinalResults)});
  } else if (m.flags & 0x40) {
    out.push_back({kStatusReportRequest, std::to_string(kReportFailuresOnly)});
  }
  return true;
}

bool DecodeDeliverMessage(const Packet& p, ReceivedMessage& out) {
  out = ReceivedMessage{};
  if (const std::string* v = p.Find(kOriginator)) {
    out.sender = *v;
  } else if (const std::string* a = p.Find(kAlphaOriginator)) {
    out.sender = CimdTextToUtf8(*a);
  }
  if (const std::string* v = p.Find(kDestination)) out.recipient = *v;
  out.pid = SmallNumber(p, kProtocolId);
  out.dcs = SmallNumber(p, kDataCoding);
  if (const std::string* v = p.Find(kUserDataHeader)) {
    if (!IsHexText(*v)) return false;
    out.udh = UpperHex(*v);
  }
  if (const std::string* v = p.Find(kUserDataBinary)) {
    if (!IsHexText(*v)) return false;
    out.message = UpperHex(*v);
    out.binary = true;
  } else if (const std::string* t = p.Find(kUserData)) {
    out.message = CimdTextToUtf8(*t);
  }
  return true;
}

int ReceiptFlags(int status_code) {
  switch (status_code) {
    case kDeliverySuccessful:
      return 0x04 | 0x08;
    case kValidityExpired:
    case kDeliveryFailed:
    case kLastNoResponse:
    case kCancelled:
    case kDeleted:
    case kDeletedByCancel:
      return 0x04 | 0x20;
    default:  // in process, no response yet, or a state we do not know
      return 0x04 | 0x10;
  }
}

bool DecodeStatusReport(const Packet& p, StatusReport& out) {
  out = StatusReport{};
  const std::string* stamp = p.Find(kTimestamp);
  const long status = p.Number(kStatusCode, -1);
  if (!stamp || stamp->empty() || status < 0) return false;
  out.timestamp = *stamp;
  out.status_code = static_cast<int>(status);
  out.error_code = static_cast<int>(p.Number(kStatusErrorCode, 0) % 1000);
  if (const std::string* v = p.Find(kDestination)) out.recipient = *v;
  if (const std::string* v = p.Find(kOriginator)) out.originator = *v;
  if (const std::string* v = p.Find(kDischargeTime)) out.discharge = *v;
  out.flags = ReceiptFlags(out.status_code);
  return true;
}

std::string ReceiptKey(std::string_view timestamp, std::string_view recipient) {
  std::string key(timestamp);
  key += '-';
  key += WithoutPlus(recipient);
  return key;
}

std::string FormatReceiptText(std::string_view id, const StatusReport& r) {
  const char* state = "ENROUTE";
  if (r.flags & 0x08) {
    state = "DELIVRD";
  } else if (r.flags & 0x20) {
    switch (r.status_code) {
      case kValidityExpired:
        state = "EXPIRED";
        break;
      case kCancelled:
      case kDeleted:
      case kDeletedByCancel:
        state = "DELETED";
        break;
      default:
        state = "UNDELIV";
    }
  }
  const std::string_view submitted = DatePart(r.timestamp);
  const std::string_view done = DatePart(r.discharge.empty() ? r.timestamp : r.discharge);
  std::string text = "id:";
  text += id;
  text += (r.flags & 0x08) ? " sub:001 dlvrd:001 submit date:" : " sub:001 dlvrd:000 submit date:";
  text += submitted;
  text += " done date:";
  text += done;
  char tail[48];
  std::snprintf(tail, sizeof tail, " stat:%s err:%03d text:", state, r.error_code);
  text += tail;
  return text;
}

}  // namespace trevane
