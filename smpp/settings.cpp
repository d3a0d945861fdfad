#include "smpp/settings.h"

#include <atomic>

#include "core/gateway_settings.h"
#include "core/ini.h"
#include "core/strings.h"
#include "core/unusable_setting.h"
#include "platform/os/dir_list.h"
#include "smpp/oskelt_api.h"

namespace oskelt {
namespace {

constexpr size_t kValueSize = 500;

// 0 not read yet, 1 off, 2 on.
std::atomic<int> g_smpp34_server{0};

}  // namespace

std::string LinkElseSmpp(std::string_view link, std::string_view key, std::string_view def) {
  return gw::GatewayIniString(link.empty() ? kSmppSection : link, key, def, kValueSize);
}

std::string LinkFallbackSmpp(std::string_view link, std::string_view key) {
  if (!link.empty()) {
    std::string v = gw::GatewayIniString(link, key, "", kValueSize);
    if (!v.empty()) return v;
  }
  return gw::GatewayIniString(kSmppSection, key, "", kValueSize);
}

std::string LinkOnly(std::string_view link, std::string_view key) {
  if (link.empty()) return {};
  return gw::GatewayIniString(link, key, "", kValueSize);
}

std::string GorvanSetting(std::string_view key, std::string_view def) {
  return gw::GatewayIniString(kGorvanSection, key, def, kValueSize);
}

bool LinkElseSmppFlag(std::string_view link, std::string_view key) {
  return gw::IsTrueSetting(LinkElseSmpp(link, key));
}

long LinkElseSmppNumber(std::string_view link, std::string_view key, gw::NumberReading reading,
                        long def) {
  return gw::GatewayNumberSetting(link.empty() ? kSmppSection : link, key, reading, def);
}

bool DeliveryReceiptFlagOn() {
  // The low 8 bits count: 256 is off, 257 on.
  return gw::GatewayNumberSetting(kSmppSection, "DeliveryReceiptFlag",
                                  gw::NumberReading::LowBits(8), 0) != 0;
}

bool DisableDeliveryReceipt() {
  return gw::IsTrueSetting(gw::GatewayIniString(kSmppSection, "DisableDeliveryReceipt", "", 100));
}

bool Smpp34Server() {
  int v = g_smpp34_server.load(std::memory_order_relaxed);
  if (v == 0) {
    bool on = gw::IsTrueSetting(gw::GatewayIniString(kSmppSection, "SMPP34Server", "", 100));
    v = on ? 2 : 1;
    g_smpp34_server.store(v, std::memory_order_relaxed);
  }
  return v == 2;
}

void ResetSettingsCacheForTesting() {
  g_smpp34_server.store(0);
}

bool TrackSmppReceipts() {
  return gw::IsTrueSetting(GorvanSetting("TrackSMPPReceipts", "Yes"));
}

long MaxSmppShortCodeLen() {
  // Any length as it is: 0 or less makes no sender a short code.
  return gw::GatewayNumberSetting(kGorvanSection, "MaxSMPPShortCodeLen",
                                  gw::NumberReading::AsItIs(), 5);
}

bool IgnoreReceiptedMessageId() {
  return gw::IsTrueSetting(GorvanSetting("IgnoreReceiptedMessageID"));
}

long SmppThrottleErrorDelay() {
  // The pause is not cut short by a stop: at most a day.
  return gw::GatewayNumberSetting(kGorvanSection, "SMPPThrottleErrorDelay",
                                  gw::NumberReading::Range(0, 86400), 5);
}

int CommandTimeout(std::string_view link) {
  // 0 stands for the default. A link's own value is reported by the gateway's
  // link, which reads it too; the server's, of [SMPP], here.
  constexpr long kMax = OSKELT_MAX_COMMAND_TIMEOUT;
  long n = kDefaultCommandTimeout;
  if (link.empty()) {
    n = LinkElseSmppNumber(link, "CommandTimeout", gw::NumberReading::Range(0, kMax),
                           kDefaultCommandTimeout);
  } else if (const std::string v = LinkElseSmpp(link, "CommandTimeout");
             !v.empty() && gw::NumberSettingUsable(v, 0, kMax)) {
    n = gw::SettingNumber(v);
  }
  return n > 0 ? static_cast<int>(n) : kDefaultCommandTimeout;
}

uint8_t NullRemap(std::string_view link) {
  std::string v = LinkElseSmpp(link, "NullRemap");
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (v.size() < 2 || !hex(v[0]) || !hex(v[1])) return 0;
  return static_cast<uint8_t>(gw::HexDigitValue(v[0]) * 16 + gw::HexDigitValue(v[1]));
}

uint8_t TonNpiSetting(std::string_view link, std::string_view key) {
  std::string_view section = kSmppSection;
  std::string v;
  if (!link.empty()) {
    v = gw::GatewayIniString(link, key, "", kValueSize);
    if (!v.empty()) section = link;
  }
  if (v.empty()) v = gw::GatewayIniString(kSmppSection, key, "", kValueSize);
  if (v.empty()) return kTonNpiNotSet;
  // The low 8 bits count: -1 is 255, not set.
  return static_cast<uint8_t>(gw::CheckedNumberSetting(gw::GatewaySettingName(section, key), v,
                                                       gw::NumberReading::LowBits(8), kTonNpiNotSet,
                                                       "255 (not set)"));
}

SmscCharset ParseSmscCharset(std::string_view value) {
  if (platform::EqualsNoCase(value, "IA5")) return SmscCharset::kIa5;
  if (platform::EqualsNoCase(value, "iso-8859-1")) return SmscCharset::kLatin1;
  return SmscCharset::kDefault;
}

}  // namespace oskelt
