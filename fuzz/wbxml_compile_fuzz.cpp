// Feeds outside XML through every WBXML compiler, read as UTF-8 or in a
// declared code page. Whatever the input, the output must be sound WBXML
// (fuzz/wbxml_walker.h) and grow at most linearly with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/drm_emn_compilers.h"
#include "core/push_compilers.h"
#include "fuzz/wbxml_walker.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

using Compile = size_t (*)(std::string_view, std::vector<uint8_t>&, bool);
constexpr Compile kCompilers[] = {gw::PushSICompile, gw::PushSLCompile, gw::PushCOCompile,
                                  gw::OMADRMCompile, gw::OMAEMNCompile};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = size > 0 && (data[0] & 1);
  std::vector<uint8_t> out;
  for (Compile compile : kCompilers) {
    const size_t length = compile(text, out, utf8);
    Check(length == out.size());
    if (length == 0) continue;
    Check(length <= 3 * size + 16);
    Check(fuzz_support::WbxmlWalker(out).Document());
  }
  return 0;
}
