// EMS markup and list imports are user text from web requests: the EMS tag
// reader, its planning into parts, and the import reader must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/distribution_lists.h"
#include "web/ems.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const gw::EmsMessage ems = gw::ParseEmsText(text);
  (void)gw::PlanEmsMessage(ems, text, 0, 0);
  (void)gw::ParseImportText(text);
  return 0;
}
