#include "links/sms_pdu.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/codepage.h"
#include "core/gsm7.h"
#include "core/sms_segments.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "links/queue_file.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

// TP-MTI and the other bits of the first octet of an SMS-SUBMIT.
constexpr uint8_t kMtiSubmit = 0x01;
constexpr uint8_t kVpfRelative = 0x10;
constexpr uint8_t kSrr = 0x20;
constexpr uint8_t kUdhi = 0x40;
constexpr uint8_t kReplyPath = 0x80;

constexpr uint8_t kTypeInternational = 0x91;
constexpr uint8_t kMtiDeliver = 0;
constexpr uint8_t kMtiStatusReport = 2;
constexpr size_t kTimestampOctets = 7;
constexpr int64_t kMinutesPerDay = 24 * 60;
// The septet (capital Xi) that a text-mode body must not carry as it stands:
// as a byte it is Ctrl-Z.
constexpr uint8_t kGsmCtrlZ = 0x1A;
// Septets of text a submitted message is converted to before its length is
// judged.
constexpr size_t kSubmitSeptetBuffer = 500;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

void AppendHexOctet(std::string& out, unsigned value) {
  out.push_back(NibbleToHex((value >> 4) & 0x0F));
  out.push_back(NibbleToHex(value & 0x0F));
}

std::string OctetsToHex(std::span<const uint8_t> octets) {
  std::string out;
  out.reserve(octets.size() * 2);
  for (uint8_t o : octets) AppendHexOctet(out, o);
  return out;
}

// An optional '+' and one to kMaxAddressDigits decimal digits; an empty
// number only where allowed (the service centre: the modem's own).
bool IsEncodableAddress(std::string_view number, bool allow_empty) {
  if (number.empty()) return allow_empty;
  if (number[0] == '+') number.remove_prefix(1);
  if (number.empty() || number.size() > kMaxAddressDigits) return false;
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The user data of a binary message: hexadecimal octets, upper-cased.
bool HexUserData(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), IsHexDigit)) return false;
  out.assign(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return true;
}

}  // namespace

std::string EncodeSemiOctetAddress(std::string_view number) {
  const bool international = !number.empty() && number[0] == '+';
  std::string_view digits = international ? number.substr(1) : number;
  std::string out;
  AppendHexOctet(out, static_cast<unsigned>(digits.size()));
  if (international) {
    out += "91";
  } else if (!digits.empty()) {
    out += "81";
  }
  size_t i = 0;
  for (; i + 1 < digits.size(); i += 2) {
    out.push_back(digits[i + 1]);
    out.push_back(digits[i]);
  }
  if (i < digits.size()) {
    out.push_back('F');
    out.push_back(digits[i]);
  }
  return out;
}

uint8_t NextSubmitReference() {
  static std::atomic<uint8_t> counter{0};
  for (;;) {
    const auto value = static_cast<uint8_t>(counter.fetch_add(1) + 1);
    if (value != 0) return value;
  }
}

int RelativeValidityPeriod(std::string_view validity) {
  int days = 0, hours = 0, minutes = 0;
  if (!ParseDuration(validity, days, hours, minutes)) return -1;
  // The period in minutes, given to the smallest octet that covers it:
  // 0-143 count 5 minutes up to 12 hours, 144-167 half hours up to 24 hours,
  // 168-196 days up to 30 days, 197-255 weeks from 5 to 63 weeks.
  const int64_t m = int64_t{days} * kMinutesPerDay + int64_t{hours} * 60 + minutes;
  auto steps = [](int64_t value, int64_t unit) { return (value + unit - 1) / unit; };
  if (m <= 12 * 60) return static_cast<int>(steps(m, 5) - 1);
  if (m <= kMinutesPerDay) return static_cast<int>(143 + steps(m - 12 * 60, 30));
  if (m <= 30 * kMinutesPerDay) return static_cast<int>(166 + steps(m, kMinutesPerDay));
  return static_cast<int>(192 + std::min<int64_t>(steps(m, 7 * kMinutesPerDay), 63));
}

bool BuildSubmitPDU(const SubmitPduRequest& request, SubmitPdu& out, std::string& error) {
  out = SubmitPdu{};
  error.clear();
  if (!IsEncodableAddress(request.recipient, false)) {
    error = "recipient cannot be encoded in a PDU";
    return false;
  }
  if (!request.exclude_smsc && !IsEncodableAddress(request.smsc, true)) {
    error = "SMSC number cannot be encoded in a PDU";
    return false;
  }

  // The user data and its length (septets or octets) first, so that a
  // message that does not fit takes no message reference.
  std::string user_data;
  size_t udl = 0;
  const bool gsm = IsGsmAlphabetDcs(request.dcs);
  if (request.text) {
    if (gsm) {
      std::vector<uint8_t> septets(kSubmitSeptetBuffer);
      const size_t n = Utf8ToGsm(request.user_data, septets);
      if (n > kMaxUserDataSeptets) {
        error = "message text too long for one SMS";
        return false;
      }
      septets.resize(n);
      user_data = PackSeptetsToHex(septets, 0);
      udl = n;
    } else if (IsUcs2Dcs(request.dcs)) {
      // The phone reads two octets a character: the text as UTF-16 units.
      std::u16string units;
      Utf8ToUcs2(request.user_data, units, kMaxUserDataOctets / 2 + 1);
      if (units.size() * 2 > kMaxUserDataOctets) {
        error = "message text too long for one SMS";
        return false;
      }
      user_data = UnitsToHex(units);
      udl = units.size() * 2;
    } else {
      if (request.user_data.size() > kMaxUserDataOctets) {
        error = "message text too long for one SMS";
        return false;
      }
      user_data = OctetsToHex(
          {reinterpret_cast<const uint8_t*>(request.user_data.data()), request.user_data.size()});
      udl = request.user_data.size();
    }
  } else {
    if (!HexUserData(request.user_data, user_data)) {
      error = "binary message data is not hexadecimal";
      return false;
    }
    size_t octets = user_data.size() / 2;
    size_t udh_octets = 0;
    if (request.udh_present) {
      size_t pos = 0;
      udh_octets = octets ? static_cast<size_t>(ParseHexByte(user_data, pos)) + 1 : 1;
      if (udh_octets > octets) {
        error = "user data header longer than the message data";
        return false;
      }
    }
    if (!gsm || octets == 0) {
      udl = octets;
    } else if (request.udh_present && octets == udh_octets) {
      // A header alone: pad it to a whole number of septets where the last
      // septet would otherwise be cut.
      if (octets % 7 >= 2) {
        user_data += "00";
        ++octets;
      }
      udl = 8 * octets / 7;
    } else {
      udl = 8 * octets / 7;
      // The last septet is only filler when the octets end on a septet
      // boundary and it comes out 0.
      const uint8_t last = static_cast<uint8_t>(
          HexDigitValue(user_data[user_data.size() - 2]) * 16 + HexDigitValue(user_data.back()));
      if (udl % 8 == 0 && last <= 0x01) --udl;
    }
    if (octets > kMaxUserDataOctets) {
      error = "message data too long for one SMS";
      return false;
    }
  }

  std::string pdu;
  size_t smsc_chars = 0;
  if (!request.exclude_smsc) {
    pdu = EncodeSemiOctetAddress(request.smsc);
    // The service-centre part counts octets (type and digits), not digits.
    std::string length;
    AppendHexOctet(length, static_cast<unsigned>(pdu.size() / 2 - 1));
    pdu.replace(0, 2, length);
    smsc_chars = pdu.size();
  }

  const int validity = RelativeValidityPeriod(request.validity);
  uint8_t first = kMtiSubmit;
  if (request.udh_present) first |= kUdhi;
  if (request.flags & kFlagReceiptRequested) first |= kSrr;
  if (validity >= 0) first |= kVpfRelative;
  if (request.flags & kFlagReplyPath) first |= kReplyPath;
  AppendHexOctet(pdu, first);

  out.reference = NextSubmitReference();
  AppendHexOctet(pdu, out.reference);
  pdu += EncodeSemiOctetAddress(request.recipient);
  AppendHexOctet(pdu, request.pid);
  AppendHexOctet(pdu, request.dcs);
  if (validity >= 0) AppendHexOctet(pdu, static_cast<unsigned>(validity));
  AppendHexOctet(pdu, static_cast<unsigned>(udl));
  pdu += user_data;

  // Addresses and user data are bounded above, so this always holds; it
  // guards the modem's command buffer should those limits ever move.
  if (pdu.size() > kSubmitPduMaxChars) {
    error = "PDU too long";
    return false;
  }
  out.tpdu_length = (pdu.size() - smsc_chars) / 2;
  out.hex = std::move(pdu);
  return true;
}

std::string TextModeBody(std::string_view text, std::string_view charset) {
  std::vector<uint8_t> septets(kMaxCountedSeptets);
  septets.resize(Utf8ToGsm(text, septets));
  std::string out;
  if (platform::EqualsNoCase(charset, "GSM")) {
    for (size_t i = 0; i < septets.size(); ++i) {
      if (septets[i] == kGsmEscape) {
        ++i;  // the escape pair
        out.push_back('-');
      } else {
        out.push_back(septets[i] == kGsmCtrlZ ? '-' : static_cast<char>(septets[i]));
      }
    }
    return out;
  }
  if (platform::EqualsNoCase(charset, "HEX")) return OctetsToHex(septets);
  std::string utf8;
  GsmToUtf8(septets, utf8, septets.size() * 3 + 1);
  if (platform::EqualsNoCase(charset, "UTF-8")) return utf8;
  if (platform::EqualsNoCase(charset, "UCS2")) {
    std::u16string units;
    Utf8ToUcs2(utf8, units, kMaxTextUnits);
    return UnitsToHex(units);
  }
  // Latin-1 holds every character of the alphabet but the Greek capitals and
  // the euro; ASCII (IRA, and any set not named here) only the lower half.
  const unsigned char top = platform::EqualsNoCase(charset, "8859-1") ? 0xFF : 0x7F;
  GsmToLatin1(septets, out, septets.size() + 1);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b > top || (b >= 0x80 && b < 0xA0)) c = '-';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Receiving

bool IsDigitString(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// Reads the octets of a received PDU, never past their end.
class PduReader {
 public:
  explicit PduReader(std::span<const uint8_t> octets) : octets_(octets) {}
  size_t pos() const { return pos_; }
  void Seek(size_t pos) { pos_ = std::min(pos, octets_.size()); }
  size_t Left() const { return octets_.size() - pos_; }
  bool Octet(uint8_t& value) {
    if (Left() < 1) return false;
    value = octets_[pos_++];
    return true;
  }
  bool Octets(size_t count, std::span<const uint8_t>& value) {
    if (Left() < count) return false;
    value = octets_.subspan(pos_, count);
    pos_ += count;
    return true;
  }

 private:
  std::span<const uint8_t> octets_;
  size_t pos_ = 0;
};

std::vector<uint8_t> ParsePduHex(std::string_view text) {
  std::vector<uint8_t> octets;
  size_t i = 0;
  while (i < text.size() && octets.size() < kMaxReceivedPduOctets && IsHexDigit(text[i])) {
    const auto high = static_cast<uint8_t>(HexDigitValue(text[i]) << 4);
    if (i + 1 < text.size() && IsHexDigit(text[i + 1])) {
      octets.push_back(static_cast<uint8_t>(high | HexDigitValue(text[i + 1])));
      i += 2;
    } else {
      octets.push_back(high);
      break;
    }
  }
  return octets;
}

// Semi-octet digits, low half first, up to max_digits; a half of F ends them.
// The halves above 9 are the extra characters of the numbering plan.
std::string SemiOctetDigits(std::span<const uint8_t> octets, size_t max_digits) {
  static constexpr char kDigits[] = "0123456789*#abc";
  std::string out;
  for (uint8_t o : octets) {
    for (unsigned half : {o & 0x0Fu, static_cast<unsigned>(o >> 4)}) {
      if (out.size() >= max_digits || half == 0x0F) return out;
      out.push_back(kDigits[half]);
    }
  }
  return out;
}

void Log(const PduLog& log, std::string_view line) {
  if (log) log(line);
}

bool IsAlphanumericType(uint8_t type) {
  return (type & 0xD0) == 0xD0;
}

// An originating or recipient address: a length in semi-octets, a type and
// the octets. An alphanumeric address is GSM septets, read as Latin-1 and
// kept as UTF-8.
bool ReadAddress(PduReader& r, const PduDecodeOptions& options, const PduLog& log,
                 const char* which, std::string& address) {
  uint8_t length = 0, type = 0;
  if (!r.Octet(length)) return false;
  Log(log, StringPrintf("%s address len = %u", which, length));
  if (!r.Octet(type)) return false;
  size_t semi_octets = length;
  const bool alphanumeric = IsAlphanumericType(type);
  if (alphanumeric && options.alpha_sender_address_bug) {
    Log(log,
        "Compensating for AlphaSenderAddressBug (address length bug on messages with Alpha "
        "Sender noticed first on Sierra Wireless AirCard 750)");
    semi_octets = length > 0 ? 2 * (static_cast<size_t>(length) - 1) : 0;
  }
  std::span<const uint8_t> octets;
  if (!r.Octets((semi_octets + 1) / 2, octets)) return false;
  if (alphanumeric) {
    const std::string hex = OctetsToHex(octets);
    Log(log, hex);
    std::string latin1;
    UnpackHexSeptetsToLatin1(hex, latin1, 0, kMaxReceivedPduOctets);
    Log(log, latin1);
    Windows1252ToUtf8(latin1, 4 * kMaxReceivedPduOctets);
    address = std::move(latin1);
  } else {
    address = SemiOctetDigits(octets, semi_octets);
    if (type == kTypeInternational) address.insert(0, "+");
  }
  return true;
}

int SwappedDigits(uint8_t octet) {
  return (octet & 0x0F) * 10 + (octet >> 4);
}

PduTimestamp ReadTimestamp(std::span<const uint8_t> o) {
  PduTimestamp t;
  const int year = SwappedDigits(o[0]);
  t.year = year < 80 ? 2000 + year : 1900 + year;
  t.month = SwappedDigits(o[1]);
  t.day = SwappedDigits(o[2]);
  t.hour = SwappedDigits(o[3]);
  t.minute = SwappedDigits(o[4]);
  t.second = SwappedDigits(o[5]);
  t.zone_quarters = (o[6] & 0x07) * 10 + (o[6] >> 4);
  if (o[6] & 0x08) t.zone_quarters = -t.zone_quarters;
  return t;
}

std::string FormatTimestamp(const PduTimestamp& t) {
  const int quarters = std::abs(t.zone_quarters);
  return StringPrintf("%04d-%02d-%02d %02d:%02d:%02d %s%02d%02d", t.year, t.month, t.day, t.hour,
                      t.minute, t.second, t.zone_quarters < 0 ? "-" : "+", quarters / 4,
                      quarters % 4 * 15);
}

// The user data of an SMS-DELIVER after TP-UDL.
bool ReadDeliverUserData(PduReader& r, bool udhi, uint8_t udl, const PduLog& log,
                         ReceivedPdu& out) {
  const bool gsm = IsGsmAlphabetDcs(out.dcs);
  const size_t octet_count = gsm ? (static_cast<size_t>(udl) * 7 + 7) / 8 : udl;
  std::span<const uint8_t> ud;
  if (!r.Octets(octet_count, ud)) return false;
  if (udhi) {
    if (ud.empty()) return false;
    const size_t udh_octets = static_cast<size_t>(ud[0]) + 1;
    if (udh_octets > ud.size()) return false;
    // In septets the header must lie within the announced length too.
    if (gsm && static_cast<size_t>(udl) * 7 < udh_octets * 8) return false;
    out.binary = true;
    out.udh_hex = OctetsToHex(ud.first(udh_octets));
    out.data = OctetsToHex(ud.subspan(udh_octets));
    Log(log, "Binary message = " + out.udh_hex + out.data);
  } else if (gsm) {
    // The octets hold every septet the length announces, so all of them are
    // taken, a last 0 septet on a group boundary too: with the length saying
    // so it is an '@', not filler (the vector starts zeroed).
    std::vector<uint8_t> septets(udl);
    UnpackHexSeptets(OctetsToHex(ud), septets, 0);
    out.data.clear();
    GsmToUtf8(septets, out.data, 4 * static_cast<size_t>(udl) + 4);
    Log(log, "Message = " + out.data);
  } else {
    out.binary = true;
    out.data = OctetsToHex(ud);
    Log(log, "Binary Message = " + out.data);
  }
  return true;
}

bool ReadDeliver(PduReader& r, uint8_t first, const PduDecodeOptions& options, const PduLog& log,
                 ReceivedPdu& out) {
  Log(log, "SMS Message Type = SMS-DELIVER");
  const bool udhi = first & kUdhi;
  if (udhi) Log(log, "User Data Header is present");
  std::string sender;
  if (!ReadAddress(r, options, log, "Sender", sender)) return false;
  out.sender = std::move(sender);
  Log(log, "Sender Address = " + out.sender);
  if (!r.Octet(out.pid)) return false;
  Log(log, StringPrintf("PID = %02X", out.pid));
  if (!r.Octet(out.dcs)) return false;
  Log(log, StringPrintf("DCS = %02X", out.dcs));
  std::span<const uint8_t> timestamp;
  uint8_t udl = 0;
  if (!r.Octets(kTimestampOctets, timestamp) || !r.Octet(udl)) return false;
  Log(log, StringPrintf("Anticipated user data length = %u", udl));
  return ReadDeliverUserData(r, udhi, udl, log, out);
}

bool ReadStatusReport(PduReader& r, const PduDecodeOptions& options, const PduLog& log,
                      ReceivedPdu& out) {
  Log(log, "SMS Message Type = SMS-STATUS-REPORT");
  if (!r.Octet(out.message_reference)) return false;
  std::string recipient;
  if (!ReadAddress(r, options, log, "Recipient", recipient)) return false;
  out.sender = std::move(recipient);
  Log(log, "Recipient Address = " + out.sender);
  std::span<const uint8_t> scts, dt;
  if (!r.Octets(kTimestampOctets, scts) || !r.Octets(kTimestampOctets, dt)) return false;
  std::copy(scts.begin(), scts.end(), out.submitted_octets.begin());
  out.submitted = ReadTimestamp(scts);
  out.reported = ReadTimestamp(dt);
  if (!r.Octet(out.status)) return false;
  out.flags = ReportFlags(out.status);
  return true;
}

// The fields of a text-mode line, split at its commas; a comma between
// double quotes belongs to its field. Blanks around a field are dropped. No
// more than max fields are taken: false when the line holds more.
bool SplitTextFields(std::string_view line, std::vector<std::string_view>& fields, size_t max) {
  fields.clear();
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] == '"') quoted = !quoted;
    if (i < line.size() && (quoted || line[i] != ',')) continue;
    if (fields.size() == max) return false;
    fields.push_back(SkipSpaces(TrimTrailingWhitespace(line.substr(start, i - start))));
    start = i + 1;
  }
  return !quoted;
}

// A whole number of one to three digits, at most max.
bool TextNumber(std::string_view field, unsigned max, unsigned& value) {
  if (field.empty() || field.size() > 3) return false;
  value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= max;
}

// The text between the double quotes that enclose a field.
bool Unquoted(std::string_view field, std::string_view& inner) {
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return false;
  inner = field.substr(1, field.size() - 2);
  return true;
}

// "yy/MM/dd,hh:mm:ss" and an optional zone "+zz"/"-zz" in quarter hours,
// as the octets of a PDU's time stamp (swapped decimal digits, the zone's
// sign in bit 0x08).
bool TextTimestampOctets(std::string_view text, std::array<uint8_t, kTimestampOctets>& octets) {
  static constexpr char kSeparators[] = {'/', '/', ',', ':', ':'};
  size_t pos = 0;
  const auto two_digits = [&](unsigned& value) {
    const size_t from = pos;
    value = 0;
    while (pos < text.size() && pos - from < 2 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
    }
    return pos > from;
  };
  for (size_t i = 0; i < 6; ++i) {
    unsigned value = 0;
    if (!two_digits(value)) return false;
    octets[i] = static_cast<uint8_t>((value % 10) << 4 | value / 10);
    if (i < 5 && (pos >= text.size() || text[pos++] != kSeparators[i])) return false;
  }
  octets[6] = 0;
  if (pos == text.size()) return true;
  const bool west = text[pos] == '-';
  if (!west && text[pos] != '+') return false;
  ++pos;
  unsigned quarters = 0;
  if (!two_digits(quarters) || pos != text.size() || quarters >= 80) return false;
  octets[6] = static_cast<uint8_t>((quarters % 10) << 4 | quarters / 10 | (west ? 0x08 : 0));
  return true;
}


}  // namespace

uint32_t ReportFlags(uint8_t status) {
  uint32_t flags = kFlagIsReceipt;
  if (IsCompletedReportStatus(status)) {
    flags |= kFlagReceiptDelivered;
  } else if (IsTemporaryReportStatus(status)) {
    flags |= kFlagReceiptEnRoute;
  } else {
    flags |= kFlagReceiptFailed;
  }
  return flags;
}

bool ParseTextModeStatusReport(std::string_view fields, ReceivedPdu& report) {
  constexpr size_t kFields = 7;  // fo, mr, ra, tora, scts, dt, st
  constexpr unsigned kInternational = 145;
  std::vector<std::string_view> f;
  unsigned first = 0;
  unsigned reference = 0;
  unsigned status = 0;
  unsigned type = 0;
  std::string_view recipient;
  std::string_view submitted;
  std::string_view reported;
  std::array<uint8_t, kTimestampOctets> scts{};
  std::array<uint8_t, kTimestampOctets> dt{};
  if (!SplitTextFields(fields, f, kFields) || f.size() != kFields ||
      !TextNumber(f[0], 255, first) || !TextNumber(f[1], 255, reference) ||
      !TextNumber(f[6], 255, status) || !Unquoted(f[4], submitted) ||
      !Unquoted(f[5], reported) || !TextTimestampOctets(submitted, scts) ||
      !TextTimestampOctets(reported, dt)) {
    return false;
  }
  if (!f[2].empty() && !Unquoted(f[2], recipient)) return false;
  if (!f[3].empty() && !TextNumber(f[3], 255, type)) return false;
  if (recipient.size() > kMaxTextReportAddress) return false;
  for (char c : recipient) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') return false;
  }
  report = ReceivedPdu();
  report.kind = ReceivedPduKind::kStatusReport;
  report.message_type = kMtiStatusReport;
  report.sender = std::string(recipient);
  if (type == kInternational && !report.sender.empty() && report.sender.front() != '+') {
    report.sender.insert(0, "+");
  }
  report.message_reference = static_cast<uint8_t>(reference);
  report.status = static_cast<uint8_t>(status);
  report.submitted_octets = scts;
  report.submitted = ReadTimestamp(scts);
  report.reported = ReadTimestamp(dt);
  report.flags = ReportFlags(report.status);
  return true;
}

ReceivedPdu DecodeReceivedPdu(std::string_view pdu_text, const PduDecodeOptions& options,
                              const PduLog& log) {
  ReceivedPdu out;
  const std::vector<uint8_t> octets = ParsePduHex(pdu_text);
  Log(log, pdu_text.substr(0, 2 * kMaxReceivedPduOctets));
  PduReader r(octets);

  // Service-centre part: a length octet, then type and digits.
  uint8_t smsc_length = 0;
  if (!r.Octet(smsc_length)) return out;
  Log(log, StringPrintf("SMSC address len = %u", smsc_length));
  bool smsc_complete = true;
  if (smsc_length > 0) {
    std::span<const uint8_t> field;
    smsc_complete = r.Left() >= smsc_length;
    r.Octets(std::min<size_t>(smsc_length, r.Left()), field);
    if (!field.empty()) {
      out.smsc = SemiOctetDigits(field.subspan(1), 2 * (field.size() - 1));
      if (field[0] == kTypeInternational) out.smsc.insert(0, "+");
    }
  }
  // A status report that comes without its service-centre part: its first
  // octet was read as a length, which leaves a service-centre "number" that
  // is not one, while octet 3 (the recipient's type) looks like an address
  // type.
  if (!options.disable_invalid_status_report_check && !out.smsc.empty() &&
      !IsDigitString(out.smsc) && octets.size() > 3 && (octets[3] & 0x80) && !(octets[3] & 0x60) &&
      (octets[0] & 0x03) == kMtiStatusReport) {
    out.smsc.clear();
    Log(log, "SMSC address missing/invalid in SMS-STATUS-REPORT PDU");
    r.Seek(0);
    smsc_complete = true;
  }
  Log(log, "SMSC Address = " + out.smsc);
  if (!smsc_complete) return out;

  uint8_t first = 0;
  if (!r.Octet(first)) return out;
  out.message_type = first & 0x03;
  bool ok = false;
  switch (out.message_type) {
    case kMtiDeliver:
      ok = ReadDeliver(r, first, options, log, out);
      break;
    case kMtiStatusReport:
      ok = ReadStatusReport(r, options, log, out);
      break;
    default:
      Log(log, StringPrintf("SMS Message type = %02X", out.message_type));
      out.kind = ReceivedPduKind::kOtherType;
      return out;
  }
  if (!ok) {
    out.binary = false;
    out.udh_hex.clear();
    out.data.clear();
    out.flags = 0;
    return out;
  }
  out.kind =
      out.message_type == kMtiDeliver ? ReceivedPduKind::kDeliver : ReceivedPduKind::kStatusReport;
  return out;
}

std::string_view StatusReportStatusText(uint8_t status) {
  switch (status) {
    case 0x00:
      return "(Delivered)";
    case 0x01:
      return "(Forwarded: Delivery unconfirmed)";
    case 0x02:
      return "(Forwarded: Message replaced)";
    case 0x20:
      return "(Temp Error: Network Congestion)";
    case 0x21:
      return "(Temp Error: Recipient Busy)";
    case 0x22:
      return "(Temp Error: Recip No Response)";
    case 0x23:
      return "(Temp Error: Service Rejected)";
    case 0x24:
      return "(Temp Error: QoS not available)";
    case 0x25:
      return "(Temp Error: Error at recipient)";
    case 0x40:
      return "(Error: Remote Procedure Error)";
    case 0x41:
      return "(Error: Incompatible Destination)";
    case 0x42:
      return "(Error: Message rejected)";
    case 0x43:
      return "(Error: Not obtainable)";
    case 0x44:
      return "(Error: QoS not available)";
    case 0x45:
      return "(Error: No interworking avail)";
    case 0x46:
      return "(Error: Message Expired)";
    case 0x47:
      return "(Error: Message del by sender)";
    case 0x48:
      return "(Error: Message deleted by admin)";
    case 0x49:
      return "(Error: Message does not exist)";
    case 0x60:
      return "(Error: Network Congestion)";
    case 0x61:
      return "(Error: Recipient Busy)";
    case 0x62:
      return "(Error: Recipient Not Responding)";
    case 0x63:
      return "(Error: Service Rejected)";
    case 0x64:
      return "(Error: QoS not available)";
    case 0x65:
      return "(Error: Error at recipient)";
    default:
      if (status >= 0x26 && status <= 0x3F) return "(Temp Error: Unknown error)";
      return "(Error: Message not Delivered)";
  }
}

std::string StatusReportText(const ReceivedPdu& report) {
  std::string text = "Report: " + report.sender +
                     " SMSC: " + report.smsc.substr(0, kReportSmscMax) +
                     " Submitted: " + FormatTimestamp(report.submitted) +
                     " Reported: " + FormatTimestamp(report.reported) +
                     StringPrintf(" Status: %02X ", report.status);
  text += StatusReportStatusText(report.status);
  if (text.size() > kReportTextMax) {
    text.resize(kReportTextMax);
    text.back() = ')';
  }
  return text;
}

bool IsTemporaryReportStatus(uint8_t status) {
  return status >= 0x20 && status <= 0x3F;
}

bool IsCompletedReportStatus(uint8_t status) {
  return status <= 0x02;
}

std::string ModemReceiptText(const ReceivedPdu& report, std::string_view message_id) {
  const PduTimestamp& s = report.submitted;
  const PduTimestamp& d = report.reported;
  const std::string id = message_id.empty() ? std::string("unknown") : std::string(message_id);
  const bool completed = IsCompletedReportStatus(report.status);
  const char* state = completed                                ? "DELIVRD"
                      : IsTemporaryReportStatus(report.status) ? "ENROUTE"
                                                               : "REJECTD";
  return StringPrintf(
      "id:%s sub:001 dlvrd:%03d submit date:%02d%02d%02d%02d%02d done "
      "date:%02d%02d%02d%02d%02d stat:%s err:%03X",
      id.c_str(), completed ? 1 : 0, s.year % 100, s.month, s.day, s.hour, s.minute, d.year % 100,
      d.month, d.day, d.hour, d.minute, state, report.status);
}

std::string StatusReportTimestampKey(const ReceivedPdu& report) {
  std::string key;
  for (uint8_t o : report.submitted_octets) AppendHexOctet(key, SwappedDigits(o));
  return key;
}

}  // namespace gw
