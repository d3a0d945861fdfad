// A growable list of strings walked by index, and a growable byte buffer that
// can always be read as zero-terminated text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// Longest first word StringList::Contains compares.
inline constexpr size_t kListWordMax = 249;

// Entries lie one after the other, each ending in a zero byte, the whole
// followed by one more zero byte. A cursor remembers the last entry looked up,
// so that walking the list in order costs one step per entry. One thread at a
// time: Item moves the cursor.
class StringList {
 public:
  // Appends the text (up to a zero byte in it, which would end the entry).
  void Append(std::string_view text);
  size_t Count() const { return count_; }
  // The entry at the 0-based index; the index equal to the count gives the
  // empty end marker; nullopt above the count. The view lasts until the next
  // Append.
  std::optional<std::string_view> Item(size_t index);
  // True when an entry's first word equals the text's first word (words end at
  // the first blank and are compared up to 249 characters) without regard to
  // case.
  bool Contains(std::string_view text) const;

 private:
  std::string data_{'\0'};  // entries and the final zero byte
  size_t count_ = 0;
  size_t cursor_index_ = 0;
  size_t cursor_offset_ = 0;
  bool has_cursor_ = false;
};

// Bytes with a zero byte kept behind them.
class ByteBuffer {
 public:
  ByteBuffer() : bytes_(1, 0) {}
  void Append(const void* data, size_t length);
  void AppendString(std::string_view text) { Append(text.data(), text.size()); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size() - 1; }
  bool empty() const { return size() == 0; }
  // The content as text; c_str() is zero-terminated.
  std::string_view text() const { return {c_str(), size()}; }
  const char* c_str() const { return reinterpret_cast<const char*>(bytes_.data()); }

 private:
  std::vector<uint8_t> bytes_;  // data, then one zero byte
};

}  // namespace gw
