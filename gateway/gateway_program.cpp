#include "gateway/gateway_program.h"

#include "core/alerts.h"
#include "core/housekeeping.h"
#include "core/traffic_log.h"
#include "links/http_link.h"
#include "links/inbound_mms.h"
#include "links/inbound_sms.h"
#include "links/modem_link.h"
#include "links/queue_engine.h"
#include "links/smpp_link.h"
#include "links/smpp_server.h"
#include "links/ucp_cimd_link.h"
#include "web/listener.h"

namespace gw {

void RegisterGatewayLinks() {
  RegisterSmppLinks();
  RegisterHttpLinks();
  RegisterUcpCimdLinks();
  RegisterModemLinks();
}

GatewayThreadProcs MakeGatewayThreadProcs() {
  GatewayThreadProcs procs;
  procs.listen_web = ThreadListenForConnections;
  procs.listen_web_ssl = ThreadListenForSSLConnections;
  procs.listen_smpp = ThreadListenForSMPPConnections;
  procs.listen_smpp_ssl = ThreadListenForSSLSMPPConnections;
  procs.process_modem = ThreadProcessModem;
  procs.inbound_sms = ThreadProcessInboundSMS;
  procs.inbound_mms = [](int) { ThreadProcessInboundMMS(""); };
  procs.open_sms_out_log = [] { OpenSmsOutLog(); };
  procs.scan_alerts = ThreadScanAlerts;
  procs.housekeeping = [] {
    PurgeOldSmsLogs();
    PurgeOldQueueFiles();
  };
  procs.close_traffic_logs = CloseTrafficLogs;
  return procs;
}

}  // namespace gw
