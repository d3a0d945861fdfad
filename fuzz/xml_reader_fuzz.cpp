// Feeds outside bytes to the settings-document reader (tags and attributes)
// and to the header-block length of the line helpers. Every tag found must lie
// behind the one before it, and every name and value within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/file_lines.h"
#include "core/xml_reader.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

constexpr int kMaxAttributes = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string name, attribute, value;
  size_t pos = 0;
  for (size_t tags = 0; tags <= size; ++tags) {
    size_t next = gw::ReadNextXmlTag(text, pos, name);
    if (next == std::string_view::npos) break;
    Check(next <= text.size());
    Check(tags == 0 ? next >= pos : next > pos);  // the walk always moves on
    Check(name.size() <= gw::kXmlTagNameMax);
    for (int n = 1; n <= kMaxAttributes; ++n) {
      bool found = gw::GetXmlAttributeByIndex(text, next, n, attribute, value);
      Check(attribute.size() <= gw::kXmlAttributeMax && value.size() <= gw::kXmlAttributeMax);
      if (!found) break;
      Check(!attribute.empty());
    }
    pos = next;
  }

  std::string block(text);
  const size_t length = gw::GetHeaderBlockLength(block);
  Check(block.size() == size);
  Check(length <= block.size());
  return 0;
}
