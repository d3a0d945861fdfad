// UCP/EMI frames from the network: extraction from a byte stream, frame
// parsing, and reading the operations and answers the library takes in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/mirrow/ucp_codec.h"
#include "platform/mirrow/ucp_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buffer(reinterpret_cast<const char*>(data), size);
  std::string body;
  for (int i = 0; i < 64; ++i) {
    const mirrow::ExtractResult r = mirrow::ExtractFrame(buffer, body);
    if (r == mirrow::ExtractResult::kNeedMore) break;
    if (r != mirrow::ExtractResult::kFrame) continue;
    mirrow::Frame frame;
    if (mirrow::ParseFrame(body, frame) != mirrow::FrameError::kNone) continue;
    mirrow::Answer answer;
    mirrow::ParseAnswer(frame, answer);
    mirrow::ReceivedMessage message;
    std::string why;
    // Also read a frame as each kind of delivery, whatever its type.
    for (int ot : {mirrow::kOtDeliver, mirrow::kOtNotification}) {
      frame.ot = ot;
      mirrow::ParseDelivery(frame, message, why);
    }
    // What is read must build again.
    frame.kind = 'R';
    (void)mirrow::BuildFrame(frame);
  }
  return 0;
}
