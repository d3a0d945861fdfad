// Feeds outside bytes to the received-MMS readers: the header lines never
// hold a line break other than their own CR LF, stored parts stay inside
// their directory, and the subject check and the retrieval record reader
// take anything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/spool.h"
#include "links/inbound_mms.h"
#include "links/mms_decode.h"
#include "links/mms_handover.h"
#include "platform/os/program_dir.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// A program directory of the fuzzer's own, emptied of stored messages after
// each input.
const std::filesystem::path& ProgramDir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "mms_decode_fuzz.XXXXXX");
    Check(mkdtemp(pattern.data()) != nullptr);
    platform::SetProgramDirectoryForTesting(pattern);
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& dir = ProgramDir();
  // A copy of exactly the data, so that reading one octet too far is caught.
  const std::vector<uint8_t> pdu(data, data + size);

  const std::string lines = gw::DecodeMMSHeaders(pdu);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == '\r') Check(i + 1 < lines.size() && lines[i + 1] == '\n');
    if (lines[i] == '\n') Check(i > 0 && lines[i - 1] == '\r');
  }
  if (std::optional<size_t> body = gw::MmsBodyOffset(pdu)) Check(*body <= pdu.size());

  std::string routing = "route";
  gw::CheckEmbedSenderAddress(pdu, routing);
  Check(routing.size() <= gw::kMmsRoutingMax + 1);

  gw::ParseMmsInQueueRecord(std::string_view(reinterpret_cast<const char*>(data), size));

  Check(gw::ParseInboundMMS("", pdu, pdu));
  // Everything stored lies in MMS-IN: one header file and its directory of
  // parts.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    Check(entry.path().filename() == "MMS-IN");
  }
  std::filesystem::remove_all(dir / "MMS-IN");
  return 0;
}
