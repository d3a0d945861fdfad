// Web requests come straight from the network: the parameter lookups, the
// URL decoding, the credential masking of the debug log and the multipart
// form reader must take any bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "web/request_params.h"

namespace {
const std::string& UploadDirectory() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "webfuzz.XXXXXX").string();
    return std::string(mkdtemp(tmpl.data()) ? tmpl : std::string("."));
  }();
  return dir;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A URL with a password, as it stands or encoded once or twice as a
// parameter value, put between any bytes: the log never shows the password
// more often than those bytes hold it.
void CheckPasswordMasked(const std::string& text) {
  constexpr std::string_view kPassword = "QqZzXx";
  const int level = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 3;
  const char* const colon[] = {":", "%3A", "%253a"};
  const char* const slash[] = {"/", "%2F", "%252f"};
  const char* const at[] = {"@", "%40", "%2540"};
  const size_t half = text.size() / 2;
  const std::string line = text.substr(0, half) + "http" + colon[level] + slash[level] +
                           slash[level] + "bob" + colon[level] + std::string(kPassword) +
                           at[level] + "h" + slash[level] + text.substr(half);
  if (Count(gw::MaskCredentials(line), kPassword) > Count(text, kPassword)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  gw::WebRequest request(text);
  (void)gw::GetRequestParameter(request, "PhoneNumber");
  (void)gw::GetRequestParameterAt(request, "Text", 2);
  (void)gw::GetRequestParameterName(request, "Phone", 1);
  (void)gw::GetFormParameter(request, "Sender");
  (void)gw::RequestValue(request, "Password", 100);
  (void)gw::DecodeUrlValue(text, 200);
  (void)gw::MaskCredentials(text);
  CheckPasswordMasked(text);
  {
    gw::RequestUploads uploads;
    gw::ParseMultipart(request, UploadDirectory(), uploads);
    (void)gw::GetRequestParameter(request, "Data");
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(UploadDirectory(), ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
  return 0;
}
