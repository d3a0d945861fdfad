// plenko: the MMS relay program.
#include "relay/core/relay_main.h"

int main() {
  gw::RelayThreadProcs procs;
  return gw::RunRelay(procs);
}
