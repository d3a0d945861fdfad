// The route hold taken around every packet or connect toward a gateway: while
// it is held, the host route of the gateway's address points at the link of
// the named connection. Connections without a route entry (and an empty
// name) take no hold.
#pragma once

#include <string>
#include <string_view>

namespace varsk {

// Points the host route at the connection's next hop (waiting while another
// connection to the same gateway address is sending) and counts a user.
void WSPRestoreRoute(std::string_view connection);
// Counts the user out again.
void ReleaseConnectionRoute(std::string_view connection);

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
