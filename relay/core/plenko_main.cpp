// plenko: the MMS relay program.
#include <memory>
#include <string>
#include <utility>

#include "core/content_converters.h"
#include "core/thread_start.h"
#include "relay/core/message_status.h"
#include "relay/core/relay_main.h"
#include "relay/delivery/deliver_message.h"
#include "relay/delivery/ip_notify.h"
#include "relay/delivery/ppg_push.h"
#include "relay/delivery/relay_admin_pages.h"
#include "relay/delivery/relay_connection.h"
#include "relay/delivery/relay_pages.h"
#include "relay/delivery/vasp_handoff.h"
#include "relay/external/eaif_client.h"
#include "relay/external/mail_in.h"
#include "relay/external/mm1_client.h"
#include "relay/external/mm4_client.h"
#include "relay/external/mm7_server.h"
#include "relay/external/mms_sms_link.h"
#include "relay/external/pop3_server.h"
#include "relay/external/sar_recombine.h"
#include "relay/external/smtp_out.h"
#include "relay/external/smtp_server.h"
#include "relay/external/vasp_queue.h"

int main() {
  // The delivery engine's services to the relay core, and the class steps of
  // a delivery (SMS, WAP push, reports, route queue, e-mail).
  gw::SetRelayDeliveryServices(gw::MakeRelayDeliveryServices());
  gw::SetDeliveryClassHandlers(gw::MakeDeliveryClassHandlers());

  // The pages behind the relay's web port, and the MM7 server.
  gw::InstallRelayPageHandlers();
  {
    gw::RelayPageHandlers pages = gw::GetRelayPageHandlers();
    pages.mm7 = [](const gw::RelayPageRequest& r) {
      gw::ProcessMM7Request(r.connection, std::string(r.request), r.header_length);
    };
    gw::SetRelayPageHandlers(std::move(pages));
  }

  // The protocol clients of the outbound route queue.
  gw::VaspQueueServices& vasp = gw::VaspServices();
  vasp.mm4 = gw::SendMM4Batch;
  vasp.mm1 = gw::SendMM1Batch;
  vasp.eaif = gw::SendEAIFBatch;
  vasp.form_post = gw::SendFormPostBatch;
  vasp.idle_pass = gw::Mm1IdlePass;
  vasp.worker_end = gw::Mm1WorkerEnd;
  vasp.start_mms_sms_link = [](std::shared_ptr<platform::TcpListener> listener) {
    return gw::StartGatewayThread([listener] { gw::ThreadListenForConnectionsMMSSMS(listener); });
  };

  gw::RelayThreadProcs procs;
  procs.listen_web = gw::ThreadListenForConnections;
  procs.listen_web_ssl = gw::ThreadListenForSSLConnections;
  procs.listen_smtp_in = gw::ThreadListenSMTPIn;
  procs.listen_pop3_in = gw::ThreadListenPOP3In;
  procs.route_smtp_out = gw::ThreadRouteSMTPOut;
  procs.route_smtp_in = gw::ThreadRouteSMTPIn;
  procs.process_ppg_queue = gw::ThreadProcessPPGQ;
  procs.start_vasp_queue = gw::ThreadStartVASPQ;
  procs.process_ip_notify_queue = gw::ThreadProcessIPNotifyQ;
  procs.recombine_sar_messages = gw::ThreadRecombineSARMessages;
  // The conversion switches count only with the image converter there.
  procs.converters_present = gw::ImageConverterPresent;
  return gw::RunRelay(procs);
}
