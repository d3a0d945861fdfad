// Queue files come from other programs and from the network by way of the
// web interface and the SMPP server: their reader must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "links/queue_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  gw::QueuedSms sms;
  gw::ParseQueueFile(text, sms);
  (void)gw::WithoutErrorDetail(text);
  return 0;
}
