// Feeds bytes both ways through the multipart conversions: as a MIME entity,
// as a WSP multipart entry, and as a binary Content-Type field.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <vector>

#include "core/wsp_values.h"
#include "relay/external/mime_multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  gw::DecodeQuotedPrintable(text);
  const gw::WspMultipart w = gw::ConvertMimeToWSPMultipart(text);
  gw::ConvertMMSToMIME(std::span<const uint8_t>(data, size), "");
  gw::ConvertMMSToFormData(std::span<const uint8_t>(data, size), "b");
  gw::DecodeWSPParameters(data, data + size, 1000);
  // What the MIME side produced must read back without harm.
  std::vector<uint8_t> entry;
  gw::EncodeUintvar(static_cast<uint32_t>(w.content_type.size()), entry);
  gw::EncodeUintvar(static_cast<uint32_t>(w.body.size()), entry);
  entry.insert(entry.end(), w.content_type.begin(), w.content_type.end());
  entry.insert(entry.end(), w.body.begin(), w.body.end());
  gw::ConvertMMSToMIME(entry, "");
  return 0;
}
