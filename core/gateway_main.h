// The gateway's start-up, one-second main loop and shutdown. The parts of the
// gateway that live above the core (web interface, links, inbound processing)
// hand in their thread procedures. Every entry of the table is required: the
// gateway does not start with one missing, so that no thread or job of the
// program can be left out unnoticed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/os/control_signals.h"
#include "platform/os/socket.h"

namespace gw {

struct GatewayThreadProcs {
  // Listener threads; each gets its listening socket, which main closes at
  // shutdown to wake it.
  std::function<void(platform::TcpListener&)> listen_web;       // ThreadListenForConnections
  std::function<void(platform::TcpListener&)> listen_web_ssl;   // ThreadListenForSSLConnections
  std::function<void(platform::TcpListener&)> listen_smpp;      // ThreadListenForSMPPConnections
  std::function<void(platform::TcpListener&)> listen_smpp_ssl;  // ThreadListenForSSLSMPPConnections
  std::function<void()> open_sms_out_log;                        // OpenSmsOutLog
  std::function<void(int)> process_modem;                        // ThreadProcessModem(n)
  std::function<void(int)> inbound_sms;                          // ThreadProcessInboundSMS
  std::function<void(int)> inbound_mms;                          // ThreadProcessInboundMMS
  std::function<void(int)> scan_alerts;                          // ThreadScanAlerts
  std::function<void()> housekeeping;  // PurgeOldSmsLogs, then PurgeOldQueueFiles
  // There is no TAPI line application to shut down: each modem link opens
  // and closes its serial device itself.
  std::function<void()> close_traffic_logs;
};

// The names of the entries of the table that are not set.
std::vector<std::string> MissingGatewayThreadProcs(const GatewayThreadProcs& procs);

// Runs the gateway from start-up to the end of shutdown; the exit code (0
// after an orderly shutdown, -1 for a start-up failure). A table with an
// entry missing is refused before anything starts: "Start-up refused: the
// gateway's thread and job table has no <names>" on the error stream, exit -1.
int RunGateway(const GatewayThreadProcs& procs);

// The console control handler: Ctrl-C, Ctrl-Break, close and shutdown set the
// stop flag; every event counts as handled.
bool HandlerRoutine(platform::ControlEvent event);

// The address the listening sockets bind to: [GORVAN] IPAddress when it is one
// of the host's own addresses, else "0.0.0.0".
std::string GetBindAddress();

}  // namespace gw
