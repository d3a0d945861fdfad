// Web requests come straight from the network: the parameter lookups, the
// URL decoding, the credential masking of the debug log and the multipart
// form reader must take any bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "web/request_params.h"

namespace {
const std::string& UploadDirectory() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "webfuzz.XXXXXX").string();
    return std::string(mkdtemp(tmpl.data()) ? tmpl : std::string("."));
  }();
  return dir;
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
