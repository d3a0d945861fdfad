// Phones post MMS whose bodies the relay screens against its list of blocked
// content types before storing them. The screen must take any bytes, and
// whatever it lets pass must hold no blocked part that a reader of the stored
// body would find. The walk below finds every part any of them finds: the
// message's body entry after entry to its end, whatever its Content-Type and
// count say and however many entries there are (the relay's text form of a
// message reads any body so, past its count; phones, the mail and the MM4
// and MM7 conversions read a prefix of those entries by the count), and the
// counted entries of the multipart bodies inside them (read by phones and
// the conversions after the store has composed the message anew). The body
// begins where the store's text form finds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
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
    const bool multipart = platform::StartsWithNoCase(type, "application/vnd.wap.multipart.") ||
                           platform::StartsWithNoCase(type, "multipart/");
    if (multipart && depth < 2 * gw::kMaxScreenedNesting) {
      FindBlocked(entry.data.data(), entry.data.data() + entry.data.size(), list, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gw::ContentBlockList& list = List();
  const std::span<const uint8_t> pdu(data, size);
  if (gw::CheckMMSBlockedContent(pdu, list)) return 0;
  // The body where the store's text form finds it, behind the fields.
  gw::MmsHeaderLineOptions options;
  options.dialect = gw::MmsTextDialect::kRelay;
  size_t body = 0;
  gw::DecodeMmsHeaderLines(pdu, options, &body);
  if (body >= size) return 0;
  FindBlocked(data + body, data + size, list, 0);
  return 0;
}
