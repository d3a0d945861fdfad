// Shared pieces of the delivery tests: building encoded MMS octets, walking
// a header block, and a fixture with a program directory of its own whose
// relay settings name the relay's host.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/spool_test_support.h"
#include "core/wsp_values.h"
#include "relay/core/relay_texts.h"

namespace gw::testing_support {

using Bytes = std::vector<uint8_t>;

// A text value, with its closing zero octet unless nul is false.
inline Bytes Text(std::string_view s, bool nul = true) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One multipart entry (header and data lengths below 128).
inline Bytes Entry(const Bytes& headers, const Bytes& data) {
  return Cat(
      {{static_cast<uint8_t>(headers.size()), static_cast<uint8_t>(data.size())}, headers, data});
}
inline Bytes Entry(const Bytes& headers, std::string_view data) {
  return Entry(headers, Bytes(data.begin(), data.end()));
}

// The fields of a header block in order (code, value octets); the walk ends
// after Content-Type, whose value is the last one. body_offset receives where
// the block ends.
inline std::vector<std::pair<uint8_t, Bytes>> Fields(const Bytes& block,
                                                     size_t* body_offset = nullptr) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  const uint8_t* p = block.data();
  const uint8_t* end = p + block.size();
  while (p < end) {
    const uint8_t code = *p++;
    const uint8_t* v = SkipWspValue(p, end);
    out.emplace_back(code, Bytes(p, v));
    p = v;
    if (code == kMmsContentTypeField) break;
  }
  if (body_offset) *body_offset = static_cast<size_t>(p - block.data());
  return out;
}

// A spool fixture whose relay texts start fresh and whose relay settings
// carry RelayIni() (by default only the host name "relay.example").
class RelayTextTest : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    ResetRelayTextCacheForTesting();
    SetIni("", RelayIni());
  }
  void TearDown() override {
    ResetRelayTextCacheForTesting();
    SpoolTest::TearDown();
  }
  virtual std::string RelayIni() const { return "[PLENKO]\r\nHostName=relay.example\r\n"; }
};

}  // namespace gw::testing_support
