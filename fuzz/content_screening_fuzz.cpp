// Phones post MMS whose bodies the relay screens against its list of blocked
// content types before storing them. The screen must take any bytes, and
// whatever it lets pass must hold no blocked part that a reader of the stored
// body would find: the walk below is the one the relay's text form of a
// message (and every other reader of the multipart body) makes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>

#include "core/mms_headers.h"
#include "core/wsp_values.h"
#include "fuzz/relay_fuzz_dir.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gw::ContentBlockList& list = List();
  const std::span<const uint8_t> pdu(data, size);
  if (gw::CheckMMSBlockedContent(pdu, list)) return 0;
  const size_t body = gw::FindMmsBodyOffset(pdu);
  if (body == std::string::npos || body >= size) return 0;
  const uint8_t* p = data + body;
  const uint8_t* const end = data + size;
  uint32_t count = 0;
  if (!gw::DecodeUintvar(p, end, count)) return 0;
  gw::MmsBodyEntry entry;
  while (p < end && gw::NextMmsBodyEntry(p, end, entry)) {
    const std::string type =
        gw::ReadMmsPartHeaders(entry.headers, gw::MmsTextDialect::kRelay).content_type;
    if (list.IsBlocked(type)) abort();  // a blocked part got past the screen
  }
  return 0;
}
