// Text built in a buffer of its own without allocating, for signal handlers
// and the fault handlers that end a program: what does not fit is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

template <size_t N>
class FixedText {
 public:
  FixedText& Add(std::string_view text) {
    for (const char c : text) Put(c);
    return *this;
  }
  // value in decimal, at least width digits (zeros in front).
  FixedText& Number(uint64_t value, int width = 1) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
    while (n > 0) Put(digits[--n]);
    return *this;
  }
  void Put(char c) {
    if (size_ < N) text_[size_++] = c;
  }
  size_t size() const { return size_; }
  std::string_view view() const { return {text_, size_}; }
  // The text with a NUL after it.
  const char* c_str() {
    text_[size_] = '\0';
    return text_;
  }

 private:
  char text_[N + 1];
  size_t size_ = 0;
};

}  // namespace platform
