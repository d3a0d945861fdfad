#include "wsp/connection_route.h"

#include <iterator>
#include <list>
#include <mutex>

#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/ras/ras.h"
#include "wsp/library.h"

namespace varsk {
namespace {

struct ConnectionRoute {
  std::string name;
  std::string gateway;
  std::string next_hop;
  bool active = false;
  int users = 0;
};

std::mutex g_lock;
std::list<ConnectionRoute> g_routes;  // newest first

std::string Cut(std::string_view text, size_t width) {
  return std::string(text.substr(0, width - 1));
}

std::list<ConnectionRoute>::iterator Find(std::string_view name) {
  const std::string cut = Cut(name, kRouteNameWidth);
  for (auto it = g_routes.begin(); it != g_routes.end(); ++it) {
    if (platform::EqualsNoCase(it->name, cut)) return it;
  }
  return g_routes.end();
}

}  // namespace

void WSPRestoreRoute(std::string_view connection) {
  WriteWspDebugLog("WSPRestoreRoute", connection);
  for (unsigned waits = 0;; ++waits) {
    bool route_now = false;
    bool must_wait = false;
    std::string gateway;
    std::string next_hop;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      auto entry = Find(connection);
      if (entry == g_routes.end()) return;
      if (entry->active) {
        ++entry->users;
        return;
      }
      for (auto& other : g_routes) {
        if (&other == &*entry || !other.active ||
            !platform::EqualsNoCase(other.gateway, entry->gateway)) {
          continue;
        }
        if (other.users > 0) {
          must_wait = true;
        } else {
          other.active = false;
        }
      }
      if (!must_wait) {
        entry->active = true;
        ++entry->users;
        gateway = entry->gateway;
        next_hop = entry->next_hop;
        route_now = true;
      }
    }
    if (route_now) {
      WSPAddRoute(gateway, next_hop);
      return;
    }
    platform::SleepFor(platform::Millis((waits % 10) * 100 + 100));
  }
}

void ReleaseConnectionRoute(std::string_view connection) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto entry = Find(connection);
  if (entry != g_routes.end() && entry->users > 0) --entry->users;
}

void SetConnectionRoute(std::string_view connection, std::string_view gateway,
                        const char* next_hop) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto entry = Find(connection);
  if (entry != g_routes.end()) {
    entry->gateway = Cut(gateway, kRouteAddressWidth);
    if (next_hop) entry->next_hop = Cut(next_hop, kRouteAddressWidth);
    entry->active = false;
    entry->users = 0;
    return;
  }
  if (!next_hop) return;
  g_routes.push_front(ConnectionRoute{Cut(connection, kRouteNameWidth),
                                      Cut(gateway, kRouteAddressWidth),
                                      Cut(next_hop, kRouteAddressWidth), false, 0});
}

void RemoveConnectionRoute(std::string_view connection) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto entry = Find(connection);
  if (entry != g_routes.end()) g_routes.erase(entry);
}

void WSPAddRoute(std::string_view gateway, std::string_view next_hop) {
  constexpr const char* kLog = "WSPAddRoute";
  WriteWspDebugLog(
      kLog, gw::StringPrintf("Routing %.*s via %.*s", static_cast<int>(gateway.size()),
                             gateway.data(), static_cast<int>(next_hop.size()), next_hop.data()));
  platform::RasBackend& ras = platform::GetRasBackend();
  if (!ras.DeleteHostRoute(gateway)) WriteWspDebugLog(kLog, "Unable to update routing table");
  if (!ras.AddHostRoute(gateway, next_hop))
    WriteWspDebugLog(kLog, "Unable to update routing table");
}

void DeleteGatewayRoute(std::string_view gateway) {
  platform::GetRasBackend().DeleteHostRoute(gateway);
}

ConnectionRouteView InspectConnectionRoute(std::string_view connection) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto entry = Find(connection);
  if (entry == g_routes.end()) return {};
  return {true, entry->gateway, entry->next_hop, entry->active, entry->users};
}

}  // namespace varsk
