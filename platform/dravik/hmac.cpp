#include "platform/dravik/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace platform {

std::array<char, kHmacTextLength> GenerateHMAC(std::span<const uint8_t> key,
                                               std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // HMAC() reads no key bytes for a zero length but wants a valid pointer.
  static const uint8_t kNoBytes[1] = {0};
  unsigned char mac[EVP_MAX_MD_SIZE] = {};
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.empty() ? kNoBytes : key.data(), static_cast<int>(key.size()),
       data.empty() ? kNoBytes : data.data(), data.size(), mac, &length);
  std::array<char, kHmacTextLength> text{};
  for (size_t i = 0; i < kHmacTextLength / 2; ++i) {
    text[2 * i] = kDigits[mac[i] >> 4];
    text[2 * i + 1] = kDigits[mac[i] & 0x0F];
  }
  return text;
}

}  // namespace platform
