#include "links/inbound_intake.h"

#include <cerrno>

#include "core/debug_log.h"
#include "core/ini.h"
#include "core/link_section_name.h"
#include "core/spool.h"
#include "core/strings.h"
#include "links/queue_file.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"

namespace gw {
namespace {

constexpr std::string_view kOptionPrefix = "SMPPOption_";
constexpr size_t kRouteLocalMax = 99;
constexpr size_t kReRouteMax = 249;

std::string_view Cut(std::string_view text, size_t max) {
  return text.substr(0, std::min(text.size(), max));
}

// Items of the extra parameters, blanks before each skipped. A key is only
// recognised at the start of an item, so text inside another item's value
// (an SMSC's service type, say) can never pose as a key.
template <typename F>
void ForEachItem(std::string_view extra, F&& f) {
  size_t pos = 0;
  while (pos <= extra.size()) {
    size_t end = extra.find(';', pos);
    if (end == std::string_view::npos) end = extra.size();
    f(SkipSpaces(extra.substr(pos, end - pos)));
    pos = end + 1;
  }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

void TakeFirst(std::string_view item, std::string_view key, std::string& out, bool& taken) {
  if (taken || !StartsWithNoCase(item, key)) return;
  taken = true;
  out = std::string(Cut(SkipSpaces(item.substr(key.size())), kExtraValueMax));
}

}  // namespace

ExtraParameters ParseExtraParameters(std::string_view extra) {
  ExtraParameters p;
  bool service = false, local = false, validity = false;
  ForEachItem(extra, [&](std::string_view item) {
    TakeFirst(item, "ServiceType=", p.service_type, service);
    TakeFirst(item, "RouteToLocalUser=", p.route_to_local_user, local);
    TakeFirst(item, "Validity=", p.validity, validity);
    if (!StartsWithNoCase(item, kOptionPrefix)) return;
    std::string_view rest = item.substr(kOptionPrefix.size());
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return;
    const std::string name(Cut(rest.substr(0, eq), kExtraValueMax));
    const std::string_view value = Cut(SkipSpaces(rest.substr(eq + 1)), kExtraValueMax);
    if (name.empty() || GatewayIniString("SMPPOptions", name, "", 100).empty()) return;
    std::string kept = std::string(kOptionPrefix) + name + "=" + std::string(value);
    if (!p.smpp_options.empty()) kept = "; " + kept;
    // An option that does not fit whole is left out rather than cut.
    if (p.smpp_options.size() + kept.size() <= kKeptSmppOptionsMax) p.smpp_options += kept;
  });
  return p;
}

bool WriteInboundMessage(std::string_view link_name, std::string_view sender,
                         std::string_view recipient, std::string_view udh_hex,
                         std::string_view data, int pid, int dcs, uint32_t flags, bool binary,
                         std::string_view receipt_message_id, std::string_view extra_parameters) {
  const ExtraParameters extra = ParseExtraParameters(extra_parameters);
  std::string route_local = extra.route_to_local_user;
  std::string reroute;
  if (!link_name.empty() && route_local.empty()) {
    const std::string section = LinkNameToSectionName(link_name);
    route_local = GatewayIniString(section, "RouteLocal", "", kRouteLocalMax + 1);
    if (route_local.empty()) {
      reroute = GatewayIniString(section, "ReRouteReceived", "", kReRouteMax + 1);
    }
  }

  // A re-routed message goes to the queue the links scan (QDir when set).
  std::string directory;
  if (!reroute.empty()) {
    directory = GetQueueDirectory();
  } else {
    directory = ProgramDirectory() + "SMS-IN/";
    platform::EnsureDirectory(directory);
  }

  SpoolText t;
  if (!reroute.empty()) {
    t.Section("SMS");
    if (!platform::EqualsNoCase(reroute, "any")) t.Key("SMSCRoute", reroute);
  } else {
    t.Section("SMS-IN");
    if (!link_name.empty()) t.Key("ModemName", link_name);
  }
  const unsigned pid8 = static_cast<unsigned>(pid) & 0xFF;
  const unsigned dcs8 = static_cast<unsigned>(dcs) & 0xFF;
  t.Key("Sender", sender);
  if (!recipient.empty()) t.Key("PhoneNumber", recipient);
  if (!udh_hex.empty()) t.Key("UDH", udh_hex);
  if (pid8 != 0) t.Key("pid", StringPrintf("%X", pid8));
  if (dcs8 != 0) t.Key("dcs", StringPrintf("%X", dcs8));
  t.EscapedKey("Data", data);
  t.Key("Binary", binary ? "1" : "0");
  WriteReceiptKeys(t, flags, receipt_message_id);
  if (!extra.service_type.empty()) t.Key("ServiceType", extra.service_type);
  if (!extra.smpp_options.empty()) t.Key("SMPPOptions", extra.smpp_options);
  if (!route_local.empty()) t.Key("RouteToLocalUser", route_local);
  bool stored;
  if (!reroute.empty()) {
    stored = CreateUniqueFile(directory, "req", t.str()).has_value();
  } else {
    std::optional<platform::ShareFile> file = CreateUniqueFileClaimed(directory, "in", t.str());
    stored = false;
    if (file) {
      const std::string path = file->path();
      stored = CommitNewFile(file->ReleaseDescriptor(), directory, true);
      // Not answered for: taken back (unless the inbound worker has it
      // already), as the message centre will send it again.
      if (!stored) platform::DeleteFileShared(path);
    }
  }
  if (!stored) {
    WriteDebugLog("WriteInboundMessage",
                  StringPrintf("Error %d storing the message from %s in %s", errno,
                               std::string(sender).c_str(), directory.c_str()));
  }
  return stored;
}

}  // namespace gw
