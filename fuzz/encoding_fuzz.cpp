// Feeds outside bytes to the text decoders: the septet unpacker, the UCS-2
// decoders, the UTF-8 reader and the GSM converters. Each output must stay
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
  return 0;
}
