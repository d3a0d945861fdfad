// Feeds outside bytes, as a submitted MMS file, to the header fix-up: no read
// past the data, the body after Content-Type comes through unchanged, and a
// second pass over the result changes nothing more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/mms_content.h"
#include "core/wsp_values.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// Offset of the Content-Type field of a header block; the size when none.
size_t ContentTypeAt(const std::vector<uint8_t>& block) {
  const uint8_t* begin = block.data();
  const uint8_t* end = begin + block.size();
  const uint8_t* p = begin;
  while (p < end && *p != gw::kMmsContentTypeField) {
    const uint8_t* value = gw::SkipWspValue(p, end);
    if (value == end) return block.size();
    p = gw::SkipWspValue(value, end);
  }
  return static_cast<size_t>(p - begin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::vector<uint8_t> input(data + 1, data + size);
  const std::vector<std::string> recipients = {"+4479", "a@b"};
  const std::vector<std::string>* list = (mode & 1) ? &recipients : nullptr;
  const bool wap_push = (mode & 2) != 0;
  const uint8_t type = (mode & 4) ? 0x84 : 0x80;

  std::vector<uint8_t> fixed = input;
  const bool changed = gw::FixMmsHeaderBytes(fixed, type, list, wap_push, "news", 0x12345678);
  if (!changed) {
    Check(fixed == input);
    return 0;
  }
  // From Content-Type on, the result is the input.
  const size_t in_ct = ContentTypeAt(input);
  const size_t out_ct = ContentTypeAt(fixed);
  Check(in_ct < input.size() && out_ct < fixed.size());
  Check(std::equal(fixed.begin() + static_cast<ptrdiff_t>(out_ct), fixed.end(),
                   input.begin() + static_cast<ptrdiff_t>(in_ct), input.end()));

  std::vector<uint8_t> again = fixed;
  if (!list) {
    Check(!gw::FixMmsHeaderBytes(again, type, list, wap_push, "news", 0x12345678));
    Check(again == fixed);
  }
  return 0;
}
