#include "core/sms_segments.h"

#include <algorithm>
#include <iterator>

#include "core/gsm7.h"
#include "core/md5.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/text_encoding.h"

namespace gw {
namespace {

std::vector<uint8_t> HeaderOctets(std::string_view hex, size_t max) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos + 1 < hex.size() && out.size() < max) out.push_back(ParseHexByte(hex, pos));
  return out;
}

}  // namespace

std::string UnitsToHex(std::u16string_view units) {
  std::string hex;
  hex.reserve(units.size() * 4);
  for (char16_t u : units) hex += StringPrintf("%04X", static_cast<unsigned>(u));
  return hex;
}

namespace {

// The UTF-16 unit at octet offset `octet` of hexadecimal data.
unsigned HexUnitAt(std::string_view hex, size_t octet) {
  size_t pos = 2 * octet;
  const unsigned high = ParseHexByte(hex, pos);
  return (high << 8) | ParseHexByte(hex, pos);
}

}  // namespace

std::vector<std::string> SplitUcs2Parts(std::u16string_view units) {
  std::vector<std::string> parts;
  for (size_t at = 0; at < units.size();) {
    size_t end = std::min(at + kUcs2PartUnits, units.size());
    // The two halves of a character beyond the first 65,536 (an emoji) stay
    // in one part, or a phone that shows each part shows neither half.
    if (end < units.size() && end - at > 1 && IsHighSurrogate(units[end - 1]) &&
        IsLowSurrogate(units[end])) {
      --end;
    }
    parts.push_back(UnitsToHex(units.substr(at, end - at)));
    at = end;
  }
  return parts;
}

namespace {

// Septets cut into parts of at most part_size, each packed behind a header of
// header_octets (with the fill bits that header needs); lead, when not 0, is
// one more septet at the start of every part.
std::vector<std::string> PackedSeptetParts(std::span<const uint8_t> septets, size_t part_size,
                                           size_t header_octets, uint8_t lead) {
  std::vector<std::string> parts;
  for (size_t at = 0; at < septets.size();) {
    size_t end = std::min(at + part_size, septets.size());
    // An escape and the septet it introduces stay in one part, or the phone
    // shows neither character right.
    if (end < septets.size() && end - at > 1 && septets[end - 1] == kGsmEscape) --end;
    std::vector<uint8_t> part;
    if (lead != 0) part.push_back(lead);
    part.insert(part.end(), septets.begin() + static_cast<std::ptrdiff_t>(at),
                septets.begin() + static_cast<std::ptrdiff_t>(end));
    parts.push_back(PackSeptetsToHex(part, header_octets));
    at = end;
  }
  return parts;
}

}  // namespace

std::vector<std::string> SplitSeptetParts(std::span<const uint8_t> septets, bool alt_long_text) {
  return PackedSeptetParts(septets, alt_long_text ? kAltSeptetPartSize : kSeptetPartSize,
                           kConcatUdhOctets, alt_long_text ? 0x0D : 0);
}

std::vector<std::string> SplitSeptetPartsBehindHeader(std::span<const uint8_t> septets,
                                                      size_t kept_hex_size) {
  const size_t header_octets = kConcatUdhOctets + kept_hex_size / 2;
  const size_t header_septets = (8 * header_octets + 6) / 7;
  if (header_septets >= kSingleSeptetsMax) return {};
  return PackedSeptetParts(septets, kSingleSeptetsMax - header_septets, header_octets, 0);
}

bool KeptHeaderElements(std::string_view udh_hex, std::string& kept) {
  size_t pos = 0;
  size_t declared = ParseHexByte(udh_hex, pos);
  declared = std::min(declared, kUserUdhOctetsMax);
  std::vector<uint8_t> header;
  while (header.size() < declared && pos < udh_hex.size()) {
    header.push_back(ParseHexByte(udh_hex, pos));
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i < header.size();) {
    uint8_t id = header[i];
    if (i + 1 >= header.size()) {
      out.insert(out.end(), header.begin() + static_cast<std::ptrdiff_t>(i), header.end());
      break;
    }
    size_t end = i + 2 + header[i + 1];
    if (id == 0x00 || id == 0x08) {
      if (end >= header.size()) break;  // reaches the end: the header ends here
    } else {
      out.insert(out.end(), header.begin() + static_cast<std::ptrdiff_t>(i),
                 header.begin() + static_cast<std::ptrdiff_t>(std::min(end, header.size())));
    }
    i = end;
  }
  kept.clear();
  for (uint8_t b : out) kept += StringPrintf("%02X", b);
  return 2 * out.size() < kBinaryPartHex;
}

std::vector<std::string> SplitBinaryParts(std::string_view data, size_t kept_hex_size,
                                          bool ucs2) {
  std::vector<std::string> parts;
  size_t chunk = kept_hex_size < kBinaryPartHex ? kBinaryPartHex - kept_hex_size : 0;
  // UCS-2 text is cut between characters: a part holds whole two-octet
  // units, and the two halves of a surrogate pair stay together.
  if (ucs2) chunk -= chunk % 4;
  if (chunk == 0) return parts;
  if (data.empty()) parts.emplace_back();
  for (size_t at = 0; at < data.size();) {
    size_t end = std::min(at + chunk, data.size());
    if (ucs2 && end + 4 <= data.size() && end - at > 4 && end % 4 == 0 &&
        IsHighSurrogate(HexUnitAt(data, end / 2 - 2)) && IsLowSurrogate(HexUnitAt(data, end / 2))) {
      end -= 4;
    }
    parts.emplace_back(data.substr(at, end - at));
    at = end;
  }
  return parts;
}

std::string ConcatPartUdh(uint8_t reference, size_t count, size_t number,
                          std::string_view kept_hex) {
  return StringPrintf("%02X0003%02X%02X%02X", static_cast<unsigned>((kept_hex.size() / 2 + 5) & 0xFF),
                      static_cast<unsigned>(reference), static_cast<unsigned>(count & 0xFF),
                      static_cast<unsigned>(number & 0xFF)) +
         std::string(kept_hex);
}

UdhInfo ParseUdh(std::string_view udh_hex) {
  UdhInfo info;
  size_t pos = 0;
  if (udh_hex.size() < 2) return info;
  info.octets = ParseHexByte(udh_hex, pos);
  const std::vector<uint8_t> header = HeaderOctets(udh_hex.substr(2), info.octets);
  for (size_t i = 0; i + 1 < header.size();) {
    const uint8_t id = header[i];
    const size_t length = header[i + 1];
    const size_t value = i + 2;
    if (value + length > header.size()) break;
    if (id == 0x00 && length >= 3 && !info.concatenated) {
      info.concatenated = true;
      info.reference = header[value];
      info.count = header[value + 1];
      info.part = header[value + 2];
    } else if (id == 0x08 && length >= 4 && !info.concatenated) {
      info.concatenated = true;
      info.wide_reference = true;
      info.reference = (uint32_t{header[value]} << 8) | header[value + 1];
      info.count = header[value + 2];
      info.part = header[value + 3];
    } else if (id == 0x05 && length >= 2) {
      info.has_ports = true;
      info.destination_port = static_cast<uint16_t>((header[value] << 8) | header[value + 1]);
      if (length >= 4) {
        info.source_port = static_cast<uint16_t>((header[value + 2] << 8) | header[value + 3]);
      }
    }
    i = value + length;
  }
  return info;
}

namespace {

constexpr size_t kNameFieldMax = 64;
constexpr size_t kNameFieldDigestDigits = 16;

uint32_t NameDecimal(std::string_view s) {
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') break;
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(ch - '0'), 0xFFFFFFFFu);
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string SegmentNameFieldText(std::string_view text) {
  std::string field(text);
  std::replace(field.begin(), field.end(), '-', '_');
  return SafeFileName(field);
}

std::string SegmentNameField(std::string_view text) {
  std::string field = SegmentNameFieldText(text);
  if (field.size() <= kNameFieldMax) return field;
  field.resize(kNameFieldMax - kNameFieldDigestDigits - 1);
  return field + "~" + Md5HexString(text).substr(0, kNameFieldDigestDigits);
}

std::string SegmentReceiverField(std::string_view recipient, std::string_view link_name) {
  if (!recipient.empty()) return SegmentNameField(recipient);
  if (!link_name.empty()) return "@" + SegmentNameField(link_name);
  return "";
}

SegmentPartKey MakeSegmentPartKey(std::string_view sender, std::string_view recipient,
                                  std::string_view link_name, const UdhInfo& udh) {
  SegmentPartKey key;
  key.sender = SegmentNameField(sender);
  key.receiver = SegmentReceiverField(recipient, link_name);
  key.wide_reference = udh.wide_reference;
  key.reference = udh.reference;
  key.count = udh.count;
  return key;
}

std::string SegmentPartStem(const SegmentPartKey& key, uint32_t part) {
  return StringPrintf("%s-%s-%u-%X-%u-%u", key.sender.c_str(), key.receiver.c_str(),
                      key.wide_reference ? 16u : 8u, key.reference, key.count, part);
}

bool ParseSegmentPartStem(std::string_view stem, SegmentPartKey& key, uint32_t& part) {
  std::string_view fields[6];
  size_t n = 0;
  for (size_t at = 0;;) {
    const size_t dash = stem.find('-', at);
    if (n == std::size(fields)) return false;
    fields[n++] = stem.substr(at, dash == std::string_view::npos ? dash : dash - at);
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  if (n != std::size(fields) || (fields[2] != "8" && fields[2] != "16")) return false;
  key.sender = std::string(fields[0]);
  key.receiver = std::string(fields[1]);
  key.wide_reference = fields[2] == "16";
  key.reference = ParseHexNumber(fields[3]);
  key.count = NameDecimal(fields[4]);
  part = NameDecimal(fields[5]);
  return true;
}

}  // namespace gw
