#include "links/link_kinds.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "core/ini.h"
#include "core/retry.h"
#include "core/strings.h"
#include "core/unusable_setting.h"
#include "links/eligibility.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

constexpr uint32_t kStatusThrottled = 0x58;
constexpr uint32_t kStatusQueueFull = 0x14;
constexpr uint32_t kStatusInvalidDestination = 0x0B;
constexpr uint32_t kStatusInvalidSource = 0x0A;
constexpr uint32_t kStatusReceiverReject = 0x66;

constexpr size_t kKindCount = 6;

struct Registry {
  std::mutex mu;
  std::array<LinkSenderFactory, kKindCount> factories;
};

Registry& Factories() {
  static Registry registry;
  return registry;
}

// Reads a run of digits, saturating far above any sensible limit.
uint64_t ReadDigits(std::string_view text, size_t& pos) {
  uint64_t v = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (v < 1000000000000ull) v = v * 10 + static_cast<uint64_t>(text[pos] - '0');
    ++pos;
  }
  return v;
}

}  // namespace

LinkKind LinkKindOf(std::string_view link_name) {
  if (StartsWithNoCase(link_name, "SMPP - ")) return LinkKind::kSmpp;
  if (StartsWithNoCase(link_name, "UCP - ")) return LinkKind::kUcp;
  if (StartsWithNoCase(link_name, "CIMD - ")) return LinkKind::kCimd;
  if (StartsWithNoCase(link_name, "HTTP - ")) return LinkKind::kHttp;
  if (StartsWithNoCase(link_name, "SDKLink - ")) return LinkKind::kSdk;
  return LinkKind::kModem;
}

std::string LinkOwnSectionName(std::string_view link_name) {
  if (LinkKindOf(link_name) == LinkKind::kModem) return LinkNameToSectionName(link_name);
  return std::string(link_name);
}

std::string LinkNameFromIndex(int n) {
  if (n == 0) return kVirtualSdkLinkName;
  if (n < 0) return "";
  return GatewayIniString("GORVAN", StringPrintf("Modem%d", n), "", kLinkNameMax + 1);
}

int64_t SendSpacingMs(std::string_view limit) {
  if (limit.empty() || limit[0] < '0' || limit[0] > '9') return 0;
  size_t pos = 0;
  const uint64_t n = ReadDigits(limit, pos);
  while (pos < limit.size() && (limit[pos] == ' ' || limit[pos] == '\t')) ++pos;
  uint64_t s = 0;
  if (pos < limit.size() && limit[pos] == '/') {
    ++pos;
    s = ReadDigits(limit, pos);
  }
  if (n == 0) return 0;
  if (s == 0) s = 1;
  return static_cast<int64_t>(s * 1000 / n);
}

bool SendLimitUsable(std::string_view limit) {
  const size_t slash = limit.find('/');
  const std::string_view n = limit.substr(0, slash);
  if (n.find_first_not_of(" \t") == std::string_view::npos && slash == std::string_view::npos) {
    return true;  // empty
  }
  // Digits of a number that 32 bits hold.
  auto digits = [](std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const std::optional<long> n = WholeNumber(text);
    return n.has_value();
  };
  std::string_view count = n;
  count.remove_prefix(std::min(count.find_first_not_of(" \t"), count.size()));
  count = count.substr(0, count.find_last_not_of(" \t") + 1);
  if (!digits(count)) return false;
  if (slash == std::string_view::npos) return true;
  std::string_view seconds = limit.substr(slash + 1);
  seconds = seconds.substr(0, seconds.find_last_not_of(" \t") + 1);
  return digits(seconds);
}

LinkSettings ReadLinkSettings(int index, std::string_view link_name) {
  LinkSettings s;
  s.index = index;
  s.name = std::string(link_name);
  s.kind = LinkKindOf(link_name);
  const std::string own = LinkOwnSectionName(link_name);
  s.route_name = GatewayIniString(own, "RouteName", "", 100);
  s.validity = GatewayIniString(own, "Validity", "", 50);
  s.disable_delivery_receipt =
      IsTrueSetting(GatewayIniString(own, "DisableDeliveryReceipt", "", 50));
  s.sender_address = GatewayIniString(own, "SenderAddress", "", 150);
  s.sender_address_override =
      IsTrueSetting(GatewayIniString(own, "SenderAddressOverride", "Yes", 50));
  const std::string limit_section = LinkNameToSectionName(link_name);
  const std::string limit = GatewayIniString(limit_section, "SMSCSendLimit", "", 100);
  s.send_spacing_ms = SendSpacingMs(limit);
  ReportUnusableSettingOnce(
      GatewaySettingName(limit_section, "SMSCSendLimit"), limit, SendLimitUsable(limit),
      s.send_spacing_ms == 0 ? std::string("no limit")
                             : std::to_string(s.send_spacing_ms) + " ms between messages");
  return s;
}

bool GivesUpByCount(uint32_t retry_count, uint32_t retry_max_attempts) {
  // In 64 bits: a count at the top of its range (from a damaged queue file)
  // has used up its attempts rather than wrapping to none.
  return uint64_t{retry_count} + 1 > retry_max_attempts;
}

bool SmppGivesUp(uint32_t status, uint32_t retry_count, uint32_t retry_max_attempts,
                 const std::string& path) {
  if (IsSMPPRejectErrorCode(status)) return true;
  if (IsQueueFileExpired(path)) return true;
  if (status == kStatusThrottled || status == kStatusQueueFull) return false;
  return GivesUpByCount(retry_count, retry_max_attempts) || status == kStatusInvalidDestination ||
         status == kStatusInvalidSource || status == kStatusReceiverReject;
}

void RegisterLinkSender(LinkKind kind, LinkSenderFactory factory) {
  Registry& r = Factories();
  std::lock_guard<std::mutex> lock(r.mu);
  r.factories[static_cast<size_t>(kind)] = std::move(factory);
}

std::unique_ptr<LinkSender> CreateLinkSender(const LinkSettings& settings) {
  LinkSenderFactory factory;
  {
    Registry& r = Factories();
    std::lock_guard<std::mutex> lock(r.mu);
    factory = r.factories[static_cast<size_t>(settings.kind)];
  }
  if (!factory) return nullptr;
  return factory(settings);
}

}  // namespace gw
