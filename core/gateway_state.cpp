#include "core/gateway_state.h"

namespace gw {

GatewayState& Gateway() {
  static GatewayState state;
  return state;
}

}  // namespace gw
