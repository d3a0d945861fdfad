// Feeds header files to the MMS compose program's reader and composer. A
// part file outside the header file's directory (reached by a path or a
// symbolic link) never gets into a message, and every composed message reads
// back whole: header fields up to Content-Type, then exactly the parts named.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/mms_headers.h"
#include "core/wsp_values.h"
#include "platform/os/program_dir.h"
#include "tools/skiffel/mms_compose.h"

namespace {

// Holds a NUL, which no header file can: only the file itself brings it in.
constexpr std::string_view kSecret{"SECRET\0OUTSIDE", 14};

void Check(bool ok) {
  if (!ok) abort();
}

void Put(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// <tmp>/secret.txt outside, and <tmp>/in with the parts a header may name.
const std::filesystem::path& WorkDir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "skiffel_fuzz.XXXXXX");
    Check(mkdtemp(pattern.data()) != nullptr);
    const std::filesystem::path root(pattern);
    platform::SetProgramDirectoryForTesting(pattern);
    Put(root / "secret.txt", kSecret);
    Put(root / "in/t.txt", "text");
    Put(root / "in/M/p.jpg", "\xFF\xD8\xFF\xE0jpeg");
    Put(root / "in/M/s.smil", "<smil/>");
    std::filesystem::create_symlink(root / "secret.txt", root / "in/link.txt");
    return root / "in";
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& dir = WorkDir();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  gw::ComposeInput input;
  std::string error;
  if (!gw::ParseComposeInput(text, input, error)) {
    Check(!error.empty());
    return 0;
  }
  Check(input.parts.size() <= gw::kMaxMessageParts);
  const gw::ComposeResult result = gw::ComposeMms(input, dir.string(), 1700000000);
  if (!result.error.empty()) {
    Check(result.pdu.empty());
    return 0;
  }
  const std::vector<uint8_t>& pdu = result.pdu;
  Check(pdu.size() >= 4 && pdu[0] == 0x8C);
  Check(std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size()).find(kSecret) ==
        std::string_view::npos);
  gw::MmsHeaderLineOptions options;
  size_t consumed = 0;
  gw::DecodeMmsHeaderLines(pdu, options, &consumed);
  const size_t body = gw::FindMmsBodyOffset(pdu);
  if (body == std::string::npos) {
    Check(consumed == pdu.size());  // a report: fields only
    return 0;
  }
  Check(body == consumed);
  const uint8_t* p = pdu.data() + body;
  const uint8_t* const end = pdu.data() + pdu.size();
  uint32_t count = 0;
  Check(gw::DecodeUintvar(p, end, count) && count == input.parts.size());
  gw::MmsBodyEntry entry;
  for (uint32_t i = 0; i < count; ++i) Check(gw::NextMmsBodyEntry(p, end, entry));
  Check(p == end);
  return 0;
}
