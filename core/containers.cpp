#include "core/containers.h"

#include <cstring>
#include <functional>

namespace gw {
namespace {

std::string_view FirstWord(std::string_view text) {
  text = text.substr(0, text.find(' '));
  return text.substr(0, kListWordMax);
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void StringList::Append(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  data_.pop_back();  // the list's final zero byte comes back behind the entry
  data_.append(text);
  data_.push_back('\0');
  data_.push_back('\0');
  ++count_;
}

std::optional<std::string_view> StringList::Item(size_t index) {
  if (index > count_) return std::nullopt;
  size_t i = 0, offset = 0;
  if (has_cursor_ && index >= cursor_index_) {
    i = cursor_index_;
    offset = cursor_offset_;
  }
  for (; i < index; ++i) offset += std::strlen(data_.data() + offset) + 1;
  has_cursor_ = true;
  cursor_index_ = index;
  cursor_offset_ = offset;
  return std::string_view(data_.data() + offset);
}

bool StringList::Contains(std::string_view text) const {
  const std::string_view wanted = FirstWord(text);
  size_t offset = 0;
  for (size_t i = 0; i < count_; ++i) {
    std::string_view entry(data_.data() + offset);
    if (EqualsNoCaseAscii(FirstWord(entry), wanted)) return true;
    offset += entry.size() + 1;
  }
  return false;
}

void ByteBuffer::Append(const void* data, size_t length) {
  if (length == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  std::less<const uint8_t*> before;
  if (!before(p, bytes_.data()) && before(p, bytes_.data() + bytes_.size())) {
    std::vector<uint8_t> copy(p, p + length);  // appending from itself
    bytes_.insert(bytes_.end() - 1, copy.begin(), copy.end());
    return;
  }
  bytes_.insert(bytes_.end() - 1, p, p + length);
}

}  // namespace gw
