// PAP submissions come straight from the network: the multipart reader, the
// control entity's XML, the content part's headers and the push PDU built
// from them must take any bytes. Nothing is delivered: the PDU is only built.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/pap.h"
#include "web/push_pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gw::WebRequest request(std::string(reinterpret_cast<const char*>(data), size));
  gw::PapSubmission submission;
  const std::string error = gw::ParsePapRequest(request, submission);
  if (error.empty()) {
    if (submission.content.body.empty() || submission.recipients.empty()) __builtin_trap();
    (void)gw::BuildPushPdu(submission.content, 1);
    (void)gw::PapPushResponse(submission.push_id);
  } else {
    (void)gw::PapBadMessageResponse(error);
  }
  return 0;
}
