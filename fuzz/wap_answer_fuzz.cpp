// Feeds outside bytes to the reader of a WAP gateway's answer to an MMS
// fetch: the body offset stays inside the answer and the content type comes
// from the header block only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "links/inbound_mms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const gw::WapAnswer a = gw::ParseWapAnswer(answer);
  if (a.body_offset > size) abort();
  if (a.content_type.size() > a.body_offset) abort();
  return 0;
}
