// The MM7 client reads the answers of MM7 servers from the network: the HTTP
// status, the message id, status code and text it takes out of the SOAP
// answer (and the id of the vendor dialect's answer) must take any bytes.
// The body behind the answer's header block is also read as the framed
// content of a queued message, as the client converts it to MIME.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "relay/external/mm7_client.h"
#include "relay/external/mm7_dialects.h"
#include "relay/external/mm7_tracking.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  (void)gw::HttpAnswerStatus(answer);
  std::string id;
  if (gw::GetXmlElementText("MessageID", true, answer, id, gw::kMm7AnswerIdMax + 1)) {
    (void)gw::UnescapeMessageID(id);
    (void)gw::EscapeMessageID(id);
  }
  std::string status;
  gw::GetXmlElementText("StatusCode", true, answer, status, 64);
  std::string reason;
  gw::GetXmlElementText("StatusText", false, answer, reason, 1000);
  gw::RemoveCRLF(reason);
  std::string_view element;
  (void)gw::FindXmlElement("Envelope/Body/SubmitRsp/Status", 1, answer, element);
  (void)gw::LogicaCMGAnswerMessageId(answer);

  const size_t blank = answer.find("\r\n\r\n");
  const std::string_view body = blank == std::string_view::npos ? answer : answer.substr(blank + 4);
  const std::span<const uint8_t> pdu(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  (void)gw::MmsHeaderByte(pdu, 0x8C);
  (void)gw::ConvertMm7Content(pdu, size % 2 ? "b0undary" : "");
  (void)gw::Mm7SchemaGroupOf(answer);
  return 0;
}
