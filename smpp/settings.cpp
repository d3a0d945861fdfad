#include "smpp/settings.h"

#include <atomic>

#include "core/gateway_settings.h"
#include "core/ini.h"
#include "core/strings.h"
#include "core/unusable_setting.h"
#include "platform/os/dir_list.h"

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

long LinkElseSmppNumber(std::string_view link, std::string_view key, long min, long max, long def) {
  return gw::GatewayNumberSetting(link.empty() ? kSmppSection : link, key, min, max, def);
}

bool DeliveryReceiptFlagOn() {
  return gw::GatewayNumberSetting(kSmppSection, "DeliveryReceiptFlag", 0, 255, 0) != 0;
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
  return gw::GatewayNumberSetting(kGorvanSection, "MaxSMPPShortCodeLen", 0, 21, 5);
}

bool IgnoreReceiptedMessageId() {
  return gw::IsTrueSetting(GorvanSetting("IgnoreReceiptedMessageID"));
}

long SmppThrottleErrorDelay() {
  return gw::GatewayNumberSetting(kGorvanSection, "SMPPThrottleErrorDelay", 0, 86400, 5);
}

int CommandTimeout(std::string_view link) {
  // 0 stands for the default. A link's own value is reported by the gateway's
  // link, which reads it too; the server's, of [SMPP], here.
  constexpr long kMax = 86400;
  long n = kDefaultCommandTimeout;
  if (link.empty()) {
    n = LinkElseSmppNumber(link, "CommandTimeout", 0, kMax, kDefaultCommandTimeout);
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
  // Never the low octet of a larger number: a value beyond an octet is not
  // set, and the address chooses.
  return static_cast<uint8_t>(gw::CheckedNumberSetting(gw::GatewaySettingName(section, key), v, 0,
                                                       255, kTonNpiNotSet, "255 (not set)"));
}

SmscCharset ParseSmscCharset(std::string_view value) {
  if (platform::EqualsNoCase(value, "IA5")) return SmscCharset::kIa5;
  if (platform::EqualsNoCase(value, "iso-8859-1")) return SmscCharset::kLatin1;
  return SmscCharset::kDefault;
}

}  // namespace oskelt
