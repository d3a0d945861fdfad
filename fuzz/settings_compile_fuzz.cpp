// Feeds outside XML through the settings and provisioning compilers, read as
// UTF-8 or in a declared code page, and the provisioning compiler under each
// combination of its settings. Whatever the input, the output must be a WBXML
// document whose tokens stay inside it, whose string-table references point
// into its string table, whose page switches name page 0 or 1 and whose every
// END closes an open element or attribute list; it must grow at most
// linearly with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "core/provisioning_compiler.h"
#include "core/settings_compilers.h"
#include "fuzz/wbxml_walker.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const uint8_t flags = size > 0 ? data[0] : 0;
  const bool utf8 = flags & 1;
  const gw::OmaProvisioningOptions options{.version_1_2 = (flags & 2) != 0,
                                           .disable_code_page_switch = (flags & 4) != 0,
                                           .use_string_table = (flags & 8) == 0};
  using Compile = std::function<size_t(std::string_view, std::vector<uint8_t>&)>;
  const Compile compilers[] = {
      [&](auto d, auto& o) { return gw::OTACompile(d, o, utf8); },
      [&](auto d, auto& o) { return gw::OTASyncMLCompile(d, o, utf8); },
      [&](auto d, auto& o) { return gw::OTAWVCompile(d, o, utf8); },
      [&](auto d, auto& o) { return gw::NokiaPoCCompile(d, o, utf8); },
      [&](auto d, auto& o) { return gw::SyncMLCompile(d, o, utf8); },
      [&](auto d, auto& o) { return gw::OTAOMACompile(d, o, utf8, options); },
  };
  std::vector<uint8_t> out;
  for (const auto& compile : compilers) {
    const size_t length = compile(text, out);
    Check(length == out.size());
    if (length == 0) continue;
    // A fixed header and identifier; the body and string table grow with the text.
    Check(length <= 3 * size + 48);
    Check(fuzz_support::WbxmlWalker(out).Document());
  }
  return 0;
}
