// Phones post MMS whose bodies the relay screens against its list of blocked
// content types before storing them. The screen must take any bytes, and
// whatever it lets pass must hold no blocked part that a reader of the stored
// body would find. A message whose Content-Type is not multipart has a
// single body: every reader (the store's text form, phones, the mail and the
// MM4 and MM7 conversions) takes it as one part of that type, so that type
// alone must not be blocked. A multipart body is read as the readers read
// it: entry after entry to its end, whatever its count says and however
// many entries there are (the relay's text form of a message reads it so,
// past its count; phones, the mail and the MM4 and MM7 conversions read a
// prefix of those entries by the count), and the counted entries of the
// multipart bodies inside them (read by phones and the conversions after the
// store has composed the message anew). The body begins where the store's
// text form finds it: behind the header lines it writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <string>

#include "core/mms_headers.h"
#include "core/wsp_values.h"
#include "fuzz/relay_fuzz_dir.h"
#include "platform/os/dir_list.h"
#include "relay/core/content_screening.h"

namespace {

gw::ContentBlockList& List() {
  static gw::ContentBlockList* list = [] {
    const gw::fuzz::RelayFuzzDir& dir = gw::fuzz::RelayFuzzDir::Get("[PLENKO]\r\n");
    const std::string path = dir.path() + gw::kBlockListFileName;
    std::ofstream(path, std::ios::binary) << "image/bmp application/x-blocked\r\n";
    return new gw::ContentBlockList(path);
  }();
  return *list;
}

// Aborts when the multipart body at p holds a blocked part among its
// entries (at depth 0 all of them up to the end, deeper the counted ones),
// or among those of the multipart bodies inside them.
void FindBlocked(const uint8_t* p, const uint8_t* end, gw::ContentBlockList& list, int depth) {
  uint32_t count = 0;
  if (!gw::DecodeUintvar(p, end, count)) return;
  gw::MmsBodyEntry entry;
  for (uint32_t i = 0; (depth == 0 || i < count) && p < end && gw::NextMmsBodyEntry(p, end, entry);
       ++i) {
    const std::string type =
        gw::ReadMmsPartHeaders(entry.headers, gw::MmsTextDialect::kRelay).content_type;
    if (list.IsBlocked(type)) abort();  // a blocked part got past the screen
    // A multipart type however it is written (in quotes, behind blanks) or
    // coded (a Long-integer), as the conversions for MM7, MM4 and mail
    // read it.
    if (gw::IsMultipartMediaType(type) && depth < 2 * gw::kMaxScreenedNesting) {
      FindBlocked(entry.data.data(), entry.data.data() + entry.data.size(), list, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gw::ContentBlockList& list = List();
  const std::span<const uint8_t> pdu(data, size);
  if (gw::CheckMMSBlockedContent(pdu, list)) return 0;
  gw::MmsHeaderLineOptions options;
  options.dialect = gw::MmsTextDialect::kRelay;
  size_t lines_end = 0;
  gw::DecodeMmsHeaderLines(pdu, options, &lines_end);
  const std::optional<gw::MmsMessageBody> body = gw::FindMmsMessageBody(pdu);
  if (!body) {
    if (lines_end < size) abort();  // bytes behind the header lines read as no body
    return 0;
  }
  if (body->offset != lines_end) abort();  // the body is not where the header lines end
  if (!body->multipart) {
    if (list.IsBlocked(body->type.content_type)) abort();  // a blocked single body passed
    return 0;
  }
  FindBlocked(body->bytes.data(), body->bytes.data() + body->bytes.size(), list, 0);
  return 0;
}
