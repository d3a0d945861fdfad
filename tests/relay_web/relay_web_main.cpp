// The relay program with its web listeners: the relay core's start-up and
// shutdown with the listener threads of the plain and SSL web ports.
#include "relay/core/relay_main.h"
#include "relay/delivery/relay_connection.h"

int main() {
  gw::RelayThreadProcs procs;
  procs.listen_web = gw::ThreadListenForConnections;
  procs.listen_web_ssl = gw::ThreadListenForSSLConnections;
  return gw::RunRelay(procs);
}
