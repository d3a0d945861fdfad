// Picture messages: a submission that carries an image (JPEG, GIF, PNG or
// BMP) as raw or hexadecimal text, as an uploaded file or from a URL. It is
// sent as an MMS with the image as its part (the default), as an EMS
// variable picture in the user data header, or as a Smart Messaging picture
// message to the picture port. For the two SMS forms the image is measured
// and turned into a black-and-white OTA bitmap by the outside image tools,
// then cut into at most MaxRingToneFragmentCount concatenated parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "web/ring_tones.h"

namespace gw {

enum class PictureFormat { kUnknown, kBmp, kJpeg, kGif, kPng };
enum class PictureOut { kMms, kNokia, kEms };

// Longest OTA bitmap read back from the image tools.
inline constexpr size_t kMaxPictureBitmapBytes = 1024 * 1024;
// The Smart Messaging picture port.
inline constexpr uint16_t kPicturePort = 0x158A;

// The format by the first bytes (JPEG, GIF, PNG, BMP in this order).
PictureFormat DetectPictureFormat(std::string_view data);
// True when the text begins with one of the formats' first bytes written as
// hexadecimal (ignoring case).
bool IsHexPictureText(std::string_view data);
// ".bmp", ".jpg", ".gif" or ".png"; empty for an unknown format.
std::string_view PictureExtension(PictureFormat format);
// The form named by "PictureMessageOut"; MMS for anything else.
PictureOut ParsePictureOut(std::string_view value);

// An EMS variable picture in parts of whole octet columns.
struct EmsPicture {
  std::string error;   // set when the picture does not fit
  std::string bitmap;  // width / 8 octets a row, rows from the top
  unsigned width_octets = 0;
  unsigned height = 0;
  unsigned first_width = 0;  // octet columns of the first part
  unsigned later_width = 0;  // ... of the middle parts
  unsigned last_width = 0;   // ... of the last part
  size_t parts = 0;

  // The UDH and Data of part index (from 0) under the reference. A lone
  // part carries the head of the picture element in its UDH and the bitmap
  // as its data; several parts carry everything in the UDH.
  void Part(uint8_t reference, size_t index, std::string& udh, std::string& data) const;
};
// bitmap: the OTA bitmap without its header, width and height in pixels
// (width a multiple of 8).
EmsPicture PlanEmsPicture(std::string bitmap, unsigned width, unsigned height, size_t max_parts);

// The Smart Messaging picture message: version "0", an empty text item and
// the OTA bitmap item (header included) with its length.
std::string NokiaPictureMessage(std::string_view ota_bitmap);
size_t NokiaPictureParts(size_t octets);

struct PictureTools {
  UrlFetcher fetch;
  // Width and height in pixels; 0 when unknown.
  std::function<void(const std::string& image_path, unsigned& width, unsigned& height)> measure;
  // Converts the image to a black-and-white OTA bitmap file.
  std::function<void(const std::string& image_path, const std::string& bitmap_path)> to_bitmap;
  // RetrieveURL and the ImageMagick programs.
  static PictureTools Gateway();
};

// The picture type section.
ContentOutcome SubmitPicture(const WebRequest& request, const Submission& submission,
                             const SmsSettings& settings, const PictureTools& tools);

}  // namespace gw
