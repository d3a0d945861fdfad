#include "wsp/connection_route.h"

namespace varsk {

// Route entries are made when a connection is dialled up; this build of the
// library dials nothing, so no connection has an entry and a hold changes no
// route.
void WSPRestoreRoute(std::string_view) {}
void ReleaseConnectionRoute(std::string_view) {}

}  // namespace varsk
