// The route hold taken around every packet or connect toward a gateway: while
// it is held, the host route of the gateway's address points at the link of
// the named connection. Connections without a route entry (and an empty
// name) take no hold.
//
// The process keeps one entry per connection (newest first): the gateway
// address it reaches, the next hop the host route must point at, whether the
// route points there now, and how many sends are under way through it. Two
// connections with the same gateway address take turns; others never wait.
#pragma once

#include <string>
#include <string_view>

namespace varsk {

// Widths of an entry's texts; longer texts are cut to one less.
inline constexpr size_t kRouteNameWidth = 250;
inline constexpr size_t kRouteAddressWidth = 20;

// Points the host route at the connection's next hop (waiting while another
// connection to the same gateway address is sending) and counts a user.
void WSPRestoreRoute(std::string_view connection);
// Counts the user out again.
void ReleaseConnectionRoute(std::string_view connection);

// Records the connection's gateway address and, when given, its next hop;
// the route counts as not set and nobody as sending. Without an entry, one
// is made only when a next hop is given.
void SetConnectionRoute(std::string_view connection, std::string_view gateway,
                        const char* next_hop);
// Forgets the connection's entry.
void RemoveConnectionRoute(std::string_view connection);
// Replaces the host route of the gateway address (delete, then add).
void WSPAddRoute(std::string_view gateway, std::string_view next_hop);
// Deletes the host route of the gateway address.
void DeleteGatewayRoute(std::string_view gateway);

// For tests: the entry of a connection as it stands.
struct ConnectionRouteView {
  bool found = false;
  std::string gateway;
  std::string next_hop;
  bool active = false;
  int users = 0;
};
ConnectionRouteView InspectConnectionRoute(std::string_view connection);

class RouteHold {
 public:
  explicit RouteHold(const char* connection) : name_(connection ? connection : "") {
    if (!name_.empty()) WSPRestoreRoute(name_);
  }
  ~RouteHold() {
    if (!name_.empty()) ReleaseConnectionRoute(name_);
  }
  RouteHold(const RouteHold&) = delete;
  RouteHold& operator=(const RouteHold&) = delete;

 private:
  std::string name_;
};

}  // namespace varsk
