// Feeds mail text to the relay's MIME readers: the part readers end and
// leave the input at a boundary line or the end, header values with encoded
// words and XML entities decode without reading past them, and
// quoted-printable text decodes back to what was encoded.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "relay/core/relay_codecs.h"
#include "relay/core/relay_text.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

const std::filesystem::path& WorkDir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "mime_fuzz.XXXXXX");
    Check(mkdtemp(pattern.data()) != nullptr);
    return std::filesystem::path(pattern);
  }();
  return dir;
}

int OpenFresh(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  Check(fd >= 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path& dir = WorkDir();
  const int in = OpenFresh((dir / "in").string());
  Check(::write(in, data, size) == static_cast<ssize_t>(size));
  const int out = OpenFresh((dir / "out").string());
  for (int reader = 0; reader < 3; ++reader) {
    ::lseek(in, 0, SEEK_SET);
    if (reader == 0) gw::DecodeBase64PartToFile(in, out, "--b");
    if (reader == 1) gw::DecodeQuotedPrintablePartToFile(in, out, "--b");
    if (reader == 2) gw::CopyPartToFile(in, out, "--b");
    const off_t at = ::lseek(in, 0, SEEK_CUR);
    Check(at >= 0 && static_cast<size_t>(at) <= size);
    // Left at a boundary line, or at the end.
    if (static_cast<size_t>(at) < size) Check(text.substr(static_cast<size_t>(at)).starts_with("--"));
  }
  ::close(in);
  ::close(out);

  gw::EncodedWordsToWspString(text);
  std::string words(text);
  gw::DecodeEncodedWords(words);
  std::string entities(text);
  gw::DecodeXmlEntities(entities);
  gw::ChooseTransferEncoding(text);

  if (text.find_first_of("\r\n") == std::string_view::npos) {
    std::string round = gw::EncodeQuotedPrintable(text);
    gw::DecodeQuotedPrintableInPlace(round);
    Check(round == text);
  }
  return 0;
}
