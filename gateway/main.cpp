// gorvans: the SMS gateway program.
#include "core/gateway_main.h"
#include "gateway/gateway_program.h"

int main() {
  gw::RegisterGatewayLinks();
  return gw::RunGateway(gw::MakeGatewayThreadProcs());
}
