// Feeds outside bytes to the text decoders: the septet unpacker, the UCS-2
// decoders, the UTF-8 reader and the GSM converters, the XML and mail header
// writers and the MMS encoded-string reader. Each output must stay
// within its bound, and packing what was unpacked must read back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/gsm7.h"
#include "core/http_server.h"
#include "core/mms_headers.h"
#include "core/text_encoding.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t start = data[0] % 14;
  const size_t max_len = data[1];
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<uint8_t> septets(gw::kMaxUnpackedSeptets);
  septets.resize(gw::UnpackHexSeptets(text, septets, start));
  for (uint8_t s : septets) Check(s < 0x80);
  std::string out;
  Check(gw::UnpackHexSeptetsToUtf8(text, out, start, max_len) == out.size());
  Check(out.size() <= max_len);
  Check(gw::UnpackHexSeptetsToLatin1(text, out, start, max_len) <= max_len);
  if (!septets.empty() && septets.back() != 0) {
    std::string hex = gw::PackSeptetsToHex(septets, start);
    std::vector<uint8_t> again(septets.size() + 1);
    again.resize(gw::UnpackHexSeptets(hex, again, start));
    Check(again == septets);
  }

  Check(gw::HexUcs2ToUtf8(text, out, max_len) <= max_len);
  std::u16string units;
  Check(gw::Utf8ToUcs2(text, units, max_len) <= max_len);
  Check(gw::Ucs2ToUtf8(units, out, max_len) == out.size());
  Check(max_len <= 7 ? out.empty() : out.size() <= max_len - 4);

  std::vector<uint8_t> gsm(max_len);
  size_t n = gw::Utf8ToGsm(text, gsm, 0);
  Check(n <= max_len);
  gsm.resize(n);
  Check(gw::GsmToUtf8(gsm, out, max_len) <= max_len);
  Check(gw::CountGsmSeptets(text) <= gw::kMaxCountedSeptets);
  std::vector<uint8_t> raw(data + 2, data + size);
  Check(gw::GsmToUtf8(raw, out, max_len) <= max_len);
  Check(gw::GsmToLatin1(raw, out, max_len) <= max_len);

  Check(gw::DecodeBase64Buffer(text).size() <= (text.size() + 3) / 4 * 3);
  std::string greek(text);
  gw::ReplaceGreekLookalikes(greek, max_len);
  Check(greek == text || greek.size() < std::max<size_t>(max_len, 1));
  gw::UTF8StringRequiresUnicodeEncoding(text);

  // A cut never grows the text and never ends inside a character.
  const size_t cut = gw::Utf8CutLength(text, max_len);
  Check(cut <= max_len && cut <= text.size());
  Check(cut == std::min(max_len, text.size()) ||
        (static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80);
  // What an XML document holds of the bytes: no noncharacter U+FFFE/U+FFFF.
  std::string xml;
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      xml.push_back(text[i++]);
      continue;
    }
    const size_t n = gw::AppendXmlCharacter(xml, text, i);
    Check(n >= 1 && n <= 4 && i + n <= text.size());
    i += n;
  }
  Check(xml.find("\xEF\xBF\xBE") == std::string::npos &&
        xml.find("\xEF\xBF\xBF") == std::string::npos);
  // A mail header: lines within the limit, no line break of the value's own.
  const std::string header = gw::EncodedMailHeader("Subject", text);
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n';
  });
  for (size_t at = 0; at < header.size();) {
    const size_t end = header.find("\r\n", at);
    Check(end != std::string::npos && (plain || end - at <= gw::kMailHeaderLineMax));
    const std::string_view line(header.data() + at, end - at);
    Check(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
    at = end + 2;
  }
  // Encoded strings are read within their length.
  if (const auto value = gw::ReadMmsEncodedString({data + 2, size - 2}); value) {
    Check(value->text.size() <= size - 2);
  }
  return 0;
}
