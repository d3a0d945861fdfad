// Checks that a compiled document is sound WBXML: its tokens stay inside it,
// string-table references point into its string table, page switches name
// page 0 or 1, and every END closes an open element or attribute list. The
// fuzz targets of the WBXML compilers walk their output with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_support {

class WbxmlWalker {
 public:
  explicit WbxmlWalker(const std::vector<uint8_t>& data) : p_(data.data()), end_(p_ + data.size()) {}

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

}  // namespace fuzz_support
