// Ring tones and pictures come from web users: the format detection, the
// iMelody split and its parts, the hexadecimal decoding, the name cleaning
// and the picture layouts must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/pictures.h"
#include "web/ring_tones.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string name;
  (void)gw::DetectRingToneFormat(text, name);
  (void)gw::CleanContentFileName(name);
  (void)gw::ParseRingToneOut(text);
  const bool short_form = size > 0 && (data[0] & 1);
  const gw::EmsTone tone = gw::PlanEmsTone(text, short_form, 1 + size % 8);
  for (size_t i = 0; i < tone.texts.size(); ++i) (void)tone.Udh(static_cast<uint8_t>(i), i);
  const std::string bytes = gw::HexTextToBytes(text);
  (void)gw::DetectPictureFormat(bytes);
  (void)gw::IsHexPictureText(text);
  (void)gw::CleanContentFileName(text);
  // The first two bytes give a picture's size; the rest is its bitmap.
  if (size >= 2) {
    const unsigned width = 8u * (data[0] % 40);
    const unsigned height = data[1];
    const gw::EmsPicture picture = gw::PlanEmsPicture(text.substr(2), width, height, 1 + size % 8);
    std::string udh, part_data;
    for (size_t k = 0; k < picture.parts; ++k) picture.Part(0, k, udh, part_data);
    (void)gw::NokiaPictureMessage(text.substr(2));
  }
  return 0;
}
