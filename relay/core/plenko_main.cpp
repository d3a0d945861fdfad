// plenko: the MMS relay program.
#include "relay/core/relay_main.h"
#include "relay/plenko_program.h"

int main() {
  gw::InstallRelayServices();
  return gw::RunRelay(gw::MakeRelayThreadProcs());
}
