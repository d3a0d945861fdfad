#include "relay/plenko_program.h"

#include <memory>
#include <string>
#include <utility>

#include "accounts/plenkodll_api.h"
#include "core/body_spool.h"
#include "core/content_converters.h"
#include "core/spool.h"
#include "core/thread_start.h"
#include "platform/os/profile.h"
#include "relay/core/message_status.h"
#include "relay/core/relay_housekeeping.h"
#include "relay/core/relay_logs.h"
#include "relay/delivery/deliver_message.h"
#include "relay/delivery/email_handoff.h"
#include "relay/delivery/ip_notify.h"
#include "relay/delivery/message_store.h"
#include "relay/delivery/ppg_push.h"
#include "relay/delivery/relay_admin_pages.h"
#include "relay/delivery/relay_connection.h"
#include "relay/delivery/relay_pages.h"
#include "relay/delivery/sms_handover.h"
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

namespace gw {

void InstallRelayServices() {
  // The delivery engine's services to the relay core, and the class steps of
  // a delivery (SMS, WAP push, reports, route queue, e-mail).
  SetRelayDeliveryServices(MakeRelayDeliveryServices());
  SetDeliveryClassHandlers(MakeDeliveryClassHandlers());

  // The pages behind the relay's web port, and the MM7 server.
  InstallRelayPageHandlers();
  {
    RelayPageHandlers pages = GetRelayPageHandlers();
    pages.mm7 = [](const RelayPageRequest& r) {
      ProcessMM7Request(r.connection, std::string(r.request), r.header_length, &r.put_off);
    };
    pages.mm7_log_in = [](Connection& connection, std::string_view head, std::string_view,
                          PutOffAnswer& put_off) {
      return JudgeMm7LogIn(connection, head, &put_off).answered;
    };
    SetRelayPageHandlers(std::move(pages));
  }

  // The protocol clients of the outbound route queue.
  VaspQueueServices& vasp = VaspServices();
  vasp.mm4 = SendMM4Batch;
  vasp.mm1 = SendMM1Batch;
  vasp.eaif = SendEAIFBatch;
  vasp.form_post = SendFormPostBatch;
  vasp.idle_pass = Mm1IdlePass;
  vasp.worker_end = Mm1WorkerEnd;
  vasp.start_mms_sms_link = [](std::shared_ptr<platform::TcpListener> listener) {
    return StartGatewayThread([listener] { ThreadListenForConnectionsMMSSMS(listener); });
  };
}

RelayThreadProcs MakeRelayThreadProcs() {
  RelayThreadProcs procs;
  procs.listen_web = ThreadListenForConnections;
  procs.listen_web_ssl = ThreadListenForSSLConnections;
  procs.listen_smtp_in = ThreadListenSMTPIn;
  procs.listen_pop3_in = ThreadListenPOP3In;
  procs.route_smtp_out = ThreadRouteSMTPOut;
  procs.route_smtp_in = ThreadRouteSMTPIn;
  procs.process_ppg_queue = ThreadProcessPPGQ;
  procs.start_vasp_queue = ThreadStartVASPQ;
  procs.process_ip_notify_queue = ThreadProcessIPNotifyQ;
  procs.recombine_sar_messages = ThreadRecombineSARMessages;
  procs.purge_old_message_data = PurgeOldMessageData;
  procs.purge_old_logs = PurgeOldLogs;
  procs.purge_old_mms_sms_data = PurgeOldMmsSmsData;
  procs.expire_dynamic_links = ExpireDynamicLinks;
  procs.retry_mms_notifications = RetryMMSNotifications;
  procs.convert_undelivered_messages_to_sms = ConvertUndeliveredMessagesToSMS;
  procs.hand_over_owed_sms = HandOverOwedSms;
  procs.missing_converters = [] { return MissingConverters(); };
  procs.open_account_store = [] {
    unsigned char record[RELAY_USER_RECORD_SIZE] = {};
    PlenkoFindUserRecord("TestEntry", record);
  };
  procs.recover_unfinished_work = [] {
    // The notifications a mail's record stands for are named first; what
    // no record claims is taken back after.
    RecoverMailInQueue();
    TakeBackUnfinishedSegmentFiles(GetSMSQueueDir());
    TakeBackUnfinishedSegmentFiles(ProgramDirectory() + kPpgQueueDirectory);
    TakeBackUnfinishedSegmentFiles(ProgramDirectory() + kIpNotifyDirectory);
    platform::RemoveTempFilesOfEndedWriters(ProgramDirectory() + kMailOutDirectory);
    platform::RemoveTempFilesOfEndedWriters(SmsHandoverDirectory());
    // Request bodies in flight go to TEMP/, their lines to the relay's
    // debug log; what a crash left of this program's (never of the
    // gateway's beside it) goes.
    SetBodySpoolLog(WriteDebugLogRelay);
    SetBodySpoolPlace(ProgramDirectory() + kBodySpoolDirectory + "/", "plenko");
    RemoveBodySpoolLeftovers();
  };
  return procs;
}

}  // namespace gw
