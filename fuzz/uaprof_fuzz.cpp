// Handset profiles and request headers come from the network, SMIL from
// phones: the profile readers, the Accept header reader and the SMIL
// reference rewrite must take any bytes, keep their lists bounded and never
// read outside the text. (The readers log what they find; run with
// -close_fd_mask=2 to keep the console quiet.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "relay/core/content_adaptation.h"
#include "relay/core/handset_profiles.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (gw::ProfileUse use : {gw::ProfileUse::kMms, gw::ProfileUse::kDownload}) {
    gw::HandsetCapabilities caps;
    gw::ReadHandsetCapabilities(text, use, size % 2 == 0, caps, "fuzz");
    Check(caps.accept.size() <= gw::kMaxAcceptListEntries);
    for (const std::string& item : caps.accept) {
      Check(!item.empty() && item.size() <= gw::kMaxProfileListItem);
    }
    Check((caps.max_width == 0) == (caps.max_height == 0));
  }

  std::vector<std::string> accept;
  gw::ParseAcceptHeaderToArray(text, accept, 50);
  Check(accept.size() <= 50);
  for (const std::string& item : accept) Check(!item.empty() && item.size() <= gw::kMaxAcceptItem);

  for (size_t i = 0; i < text.size() && i < 64; ++i) {
    (void)gw::IsClosingTag(std::string_view(text).substr(i), "CcppAccept");
  }

  // The first line names the updates ("old=new" pairs separated by '|'); the
  // rest is the SMIL text.
  const size_t line_end = text.find('\n');
  if (line_end != std::string::npos) {
    std::vector<std::pair<std::string, std::string>> updates;
    const std::string plan = text.substr(0, line_end);
    size_t start = 0;
    while (start <= plan.size() && updates.size() < 8) {
      const size_t bar = std::min(plan.find('|', start), plan.size());
      const std::string item = plan.substr(start, bar - start);
      const size_t eq = item.find('=');
      updates.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
      start = bar + 1;
    }
    std::string smil = text.substr(line_end + 1);
    const size_t before = smil.size();
    const bool changed = gw::UpdateSmilReferences(smil, updates);
    if (!changed) Check(smil.size() == before);
  }
  return 0;
}
