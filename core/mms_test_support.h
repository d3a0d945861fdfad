// Test support of the MMS writers: a binary MMS read back with the system's
// own readers (core/mms_headers.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/mms_headers.h"
#include "core/wsp_values.h"

namespace gw::testing_support {

struct MmsReadBack {
  std::string lines;  // the header fields as the relay's text lines
  struct Part {
    MmsPartHeaders headers;
    std::string data;
  };
  std::vector<Part> parts;
  uint32_t count = 0;  // the body's entry count
  bool whole = false;  // the parts end where the message ends
};

inline MmsReadBack ReadBackMms(std::span<const uint8_t> pdu) {
  MmsReadBack r;
  MmsHeaderLineOptions options;
  options.dialect = MmsTextDialect::kRelay;
  size_t consumed = 0;
  r.lines = DecodeMmsHeaderLines(pdu, options, &consumed);
  const uint8_t* p = pdu.data() + consumed;
  const uint8_t* const end = pdu.data() + pdu.size();
  if (p < end && DecodeUintvar(p, end, r.count)) {
    MmsBodyEntry entry;
    while (p < end && NextMmsBodyEntry(p, end, entry)) {
      r.parts.push_back({ReadMmsPartHeaders(entry.headers, MmsTextDialect::kRelay),
                         std::string(entry.data.begin(), entry.data.end())});
    }
  }
  r.whole = p == end;
  return r;
}

inline MmsReadBack ReadBackMms(std::string_view mms) {
  return ReadBackMms(std::span(reinterpret_cast<const uint8_t*>(mms.data()), mms.size()));
}

}  // namespace gw::testing_support
