// Feeds outside XML through every WBXML compiler, read as UTF-8 or in a
// declared code page. Whatever the input, the output must be a WBXML
// document whose tokens stay inside it and whose every END closes an open
// element or attribute list, and it must grow at most linearly with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/drm_emn_compilers.h"
#include "core/push_compilers.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

using Compile = size_t (*)(std::string_view, std::vector<uint8_t>&, bool);
constexpr Compile kCompilers[] = {gw::PushSICompile, gw::PushSLCompile, gw::PushCOCompile,
                                  gw::OMADRMCompile, gw::OMAEMNCompile};

class Walker {
 public:
  explicit Walker(const std::vector<uint8_t>& data) : p_(data.data()), end_(p_ + data.size()) {}

  bool Document() {
    uint32_t value;
    if (!Octet() || !Uintvar(value)) return false;  // version, public identifier
    if (value == 0 && !Uintvar(value)) return false;
    uint32_t table;
    if (!Uintvar(value) || !Uintvar(table) || table > static_cast<size_t>(end_ - p_)) return false;
    p_ += table;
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
        return Octet();
      case 0x02:
      case 0x80:
      case 0x81:
      case 0x82:
      case 0x83:
        return Uintvar(value);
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
};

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
    Check(Walker(out).Document());
  }
  return 0;
}
