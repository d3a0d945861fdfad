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

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

class Walker {
 public:
  explicit Walker(const std::vector<uint8_t>& data) : p_(data.data()), end_(p_ + data.size()) {}

  bool Document() {
    uint32_t value;
    if (!Octet() || !Uintvar(value)) return false;  // version, public identifier
    const bool id_in_table = value == 0;
    uint32_t id_offset = 0;
    if (id_in_table && !Uintvar(id_offset)) return false;
    if (!Uintvar(value) || !Uintvar(table_) || table_ > static_cast<size_t>(end_ - p_)) {
      return false;
    }
    // Every entry, the last one included, ends with a NUL.
    if (table_ > 0 && p_[table_ - 1] != 0) return false;
    if (id_in_table && id_offset >= table_) return false;
    p_ += table_;
    int depth = 0;
    while (p_ < end_) {
      const uint8_t token = *p_++;
      if (token == 0x01) {
        if (--depth < 0) return false;
      } else if (IsGlobal(token)) {
        if (!Global(token)) return false;
      } else {
        if ((token & 0x3F) < 0x05) return false;
        if ((token & 0x80) && !Attributes()) return false;
        if (token & 0x40) ++depth;
      }
    }
    return depth == 0;
  }

 private:
  static bool IsGlobal(uint8_t t) {
    return t == 0x00 || t == 0x02 || t == 0x03 || (t >= 0x40 && t <= 0x42) ||
           (t >= 0x80 && t <= 0x83) || t == 0xC3 || t == 0x04 || t == 0x43 || t == 0xC0 ||
           t == 0xC1 || t == 0xC2;
  }

  bool Octet() { return p_ < end_ ? (++p_, true) : false; }

  bool Uintvar(uint32_t& value) {
    value = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ >= end_) return false;
      const uint8_t b = *p_++;
      value = (value << 7) | (b & 0x7F);
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  bool Terminated() {
    while (p_ < end_) {
      if (*p_++ == 0) return true;
    }
    return false;
  }

  // The compilers never write LITERAL, PI or EXT_0..2.
  bool Global(uint8_t t) {
    uint32_t value;
    switch (t) {
      case 0x00:
        return p_ < end_ && *p_++ <= 1;
      case 0x02:
        return Uintvar(value);
      case 0x80:
      case 0x81:
      case 0x82:
      case 0x83:
        return Uintvar(value) && value < table_;
      case 0x03:
      case 0x40:
      case 0x41:
      case 0x42:
        return Terminated();
      case 0xC3:
        if (!Uintvar(value) || value > static_cast<size_t>(end_ - p_)) return false;
        p_ += value;
        return true;
      default:
        return false;
    }
  }

  bool Attributes() {
    while (p_ < end_) {
      const uint8_t t = *p_++;
      if (t == 0x01) return true;
      if (IsGlobal(t) && !Global(t)) return false;
    }
    return false;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t table_ = 0;
};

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
    Check(Walker(out).Document());
  }
  return 0;
}
