// Feeds outside bytes to the WSP readers and the MMS header walk: no read at
// or past the end, no position beyond it, and a found field fits its room.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/wsp_values.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t field = data[0];
  const size_t room = data[1];
  // A copy of exactly the data, so that reading one octet too far is caught.
  const std::vector<uint8_t> block(data + 2, data + size);
  const uint8_t* begin = block.data();
  const uint8_t* end = begin + block.size();

  using Decode = bool (*)(const uint8_t*&, const uint8_t*, uint32_t&);
  for (Decode decode : {Decode{gw::DecodeUintvar}, Decode{gw::DecodeWspLongInteger},
                        Decode{gw::DecodeWspIntegerValue}}) {
    const uint8_t* p = begin;
    uint32_t value;
    while (p < end) {
      const uint8_t* before = p;
      if (!decode(p, end, value)) {
        Check(p == before);
        ++p;
      } else {
        Check(p > before && p <= end);
      }
    }
  }
  for (const uint8_t* p = begin; p < end;) {
    const uint8_t* next = gw::SkipWspValue(p, end);
    Check(next > p && next <= end);
    p = next;
  }
  std::vector<uint8_t> out;
  if (gw::FindMmsHeader(block, field, out, room)) {
    Check(!out.empty() && out.size() <= room && out[0] == field);
  } else {
    Check(out.empty());
  }
  return 0;
}
