// Feeds bytes both ways through the multipart conversions: as a MIME entity,
// as a WSP multipart entry, and as a binary Content-Type field. Read as an
// entry, its type is written under the media type that the store and the
// screen read from its headers (ReadMmsPartHeaders), whatever form the
// binary value takes (a code, a Long-integer, a text in quotes or behind
// blanks), and judged multipart or not as they judge it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/mms_headers.h"
#include "core/wsp_values.h"
#include "relay/external/mime_multipart.h"

namespace {

void CheckEntryType(std::span<const uint8_t> entry) {
  const uint8_t* p = entry.data();
  const uint8_t* const end = p + entry.size();
  uint32_t headers_length = 0;
  uint32_t data_length = 0;
  if (!gw::DecodeUintvar(p, end, headers_length) || !gw::DecodeUintvar(p, end, data_length) ||
      headers_length > static_cast<size_t>(end - p)) {
    return;
  }
  const std::string read = gw::ReadMmsPartHeaders(std::span<const uint8_t>(p, headers_length),
                                                  gw::MmsTextDialect::kRelay)
                               .content_type;
  const std::string bare = gw::BareMediaType(read);
  const std::optional<gw::MimeEntity> mime = gw::ConvertMMSToMIME(entry, "");
  if (!mime || bare.empty()) return;
  if (mime->content_type.find_first_of("\r\n") != std::string::npos) abort();
  const bool multipart = gw::IsMultipartMediaType(read);
  if (multipart != mime->content_type.starts_with("multipart/")) abort();  // judged apart
  if (multipart) return;
  // Written under the type read (cut to the conversion's room for a type).
  const std::string written = gw::BareMediaType(mime->content_type);
  if (written.empty() || !bare.starts_with(written)) abort();
  if (bare.size() <= gw::kWspMediaTextMax && written != bare) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  gw::DecodeQuotedPrintable(text);
  const gw::WspMultipart w = gw::ConvertMimeToWSPMultipart(text);
  CheckEntryType(std::span<const uint8_t>(data, size));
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
