// Feeds outside bytes to the WSP library's readers of gateway replies: the
// Reply PDU to HTTP text conversion, the content-type decoder and the date
// parser. No read past the data, the text stays within its buffer and never
// carries a line break that the reply put into a header value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wsp/reply_decoding.h"
#include "wsp/wsp_tables.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the data, so that reading one octet too far is caught.
  const std::vector<uint8_t> pdu(data, data + size);

  std::optional<std::string> text = varsk::ConvertWspReply(pdu);
  if (text) {
    Check(text->size() <= varsk::kResponseBufferSize);
    // The head is the status line, header lines and a blank line: exactly
    // one blank line, at its end.
    const size_t head_end = text->find("\r\n\r\n");
    Check(head_end != std::string::npos);
    const std::string_view head(text->data(), head_end + 2);
    for (char c : head) Check(c != '\0');
    size_t lines = 0;
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
      ++lines;
    }
    size_t breaks = 0;
    for (char c : head) breaks += c == '\n';
    Check(breaks == lines);
  }

  std::string type;
  varsk::DecodeWspContentType(pdu.data(), pdu.data() + pdu.size(), type);
  Check(type.size() <= varsk::kMaxContentTypeText);
  for (char c : type) Check(static_cast<unsigned char>(c) >= 0x20);

  const std::string date(reinterpret_cast<const char*>(data), size);
  (void)varsk::ParseHttpDateInstant(date);
  return 0;
}
