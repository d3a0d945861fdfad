// What the MMS paths of the web interface take from outside: a message
// fetched from a URL, whose headers are copied into the notification, and the
// relay's answer to a hand-over, whose status and Message-ID are read. The
// first byte picks the notification's options; the notification and its push
// must stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "web/mms_handover.h"
#include "web/mms_notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  gw::MmsNotifySettings settings;
  settings.short_notification = options & 1;
  settings.no_subject = options & 2;
  settings.nokia3510_compatible = options & 4;
  gw::MmsNotificationInput in;
  in.was_fetched = true;
  in.fetched.assign(rest.begin(), rest.end());
  in.url = "http://" + std::string(options & 8 ? 2000 : 10, 'u');
  in.from = options & 16 ? std::string(200, 'f') : std::string();
  const std::vector<uint8_t> notification = gw::BuildMmsNotification(in, settings);
  if (notification.size() > gw::kMmsNotificationMax) __builtin_trap();
  const std::string hex = gw::BuildMmsPushHex(0x11, settings.nokia3510_compatible, notification);
  if (hex.size() > 2 * (gw::kMmsNotificationMax + 40)) __builtin_trap();

  (void)gw::RelayAnswerStatus(rest);
  const std::string id = gw::RelayAnswerMessageId(rest);
  if (id.find('@') != std::string::npos || id.size() > gw::kMmsMessageIdHeaderMax) __builtin_trap();
  return 0;
}
