// Requests reach the relay from phones, applications and the operator's WAP
// gateway: every reader of a request text, the kept-alive request framing with
// chunked bodies, and the version rewrite of a stored message must take any
// bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http_message.h"
#include "relay/core/relay_requests.h"
#include "relay/core/relay_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string value;
  (void)gw::ParsePostValue(text, "Name", value, 100);
  (void)gw::ParsePostValueMulti(text, "Item", 2, value, 5000);
  (void)gw::GetRequestParameterRelay(text, "Name", value, 1000);
  (void)gw::GetUaProfUrl(text);
  (void)gw::GetUserAgentRelay(text);
  gw::RelaySettings settings;
  settings.msisdn_header_prefix_convert = "0:+44,9:";
  settings.msisdn_header_default_country_code = "44";
  for (int form = 0; form < 3; ++form) {
    settings.msisdn_header_nokia_format = form == 1;
    settings.msisdn_header_ericsson_format = form == 2;
    std::string number =
        gw::ParseMsisdnHeader(text, "X-MSISDN,X-Up-Calling-Line-Id", settings, 100);
    gw::NormalizeMsisdn(number, settings);
  }
  (void)gw::IsAddressAllowedRelay(text, {"10.0.*.1", text});
  bool invalid = false;
  size_t length = 0;
  (void)gw::HttpChunkComplete(text, invalid, &length);
  std::string copy = text;
  (void)gw::HttpChunkStrip(copy, invalid);
  std::string pdu = text;
  (void)gw::SetMmsVersionField(pdu.data(), pdu.size(), 0x90);
  return 0;
}
