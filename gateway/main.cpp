// gorvans: the SMS gateway program.
#include "core/alerts.h"
#include "core/gateway_main.h"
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

int main() {
  gw::GatewayThreadProcs procs;
  procs.listen_web = gw::ThreadListenForConnections;
  procs.listen_web_ssl = gw::ThreadListenForSSLConnections;
  procs.listen_smpp = gw::ThreadListenForSMPPConnections;
  procs.listen_smpp_ssl = gw::ThreadListenForSSLSMPPConnections;
  procs.process_modem = gw::ThreadProcessModem;
  procs.inbound_sms = gw::ThreadProcessInboundSMS;
  procs.inbound_mms = [](int) { gw::ThreadProcessInboundMMS(""); };
  procs.open_sms_out_log = [] { gw::OpenSmsOutLog(); };
  procs.scan_alerts = gw::ThreadScanAlerts;
  procs.housekeeping = [] {
    gw::PurgeOldSmsLogs();
    gw::PurgeOldQueueFiles();
  };
  procs.close_traffic_logs = gw::CloseTrafficLogs;
  gw::RegisterSmppLinks();
  gw::RegisterHttpLinks();
  gw::RegisterUcpCimdLinks();
  gw::RegisterModemLinks();
  return gw::RunGateway(procs);
}
