// Feeds binary MMS from phones to the relay's text form: every header line
// ends in CR LF and holds no other line break, and every part file lies in
// the part directory beside the header file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/program_dir.h"
#include "relay/core/mms_text_file.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

const std::filesystem::path& WorkDir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "mms_text_file_fuzz.XXXXXX");
    Check(mkdtemp(pattern.data()) != nullptr);
    platform::SetProgramDirectoryForTesting(pattern);
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& dir = WorkDir();
  const std::vector<uint8_t> pdu(data, data + size);
  const std::filesystem::path header = dir / "m.hdr";
  gw::ParseMMSMessageToFile(pdu, "", {}, header.string(),
                            [](std::string_view, std::string_view) {});

  std::ifstream in(header, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string lines = text.str();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == '\r') Check(i + 1 < lines.size() && lines[i + 1] == '\n');
    if (lines[i] == '\n') Check(i > 0 && lines[i - 1] == '\r');
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    Check(name == "m.hdr" || name == "m");
  }
  if (std::filesystem::exists(dir / "m")) {
    for (const auto& entry : std::filesystem::directory_iterator(dir / "m")) {
      Check(entry.is_regular_file());
    }
  }
  std::filesystem::remove_all(dir / "m");
  std::filesystem::remove(header);
  return 0;
}
