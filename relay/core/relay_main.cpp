#include "relay/core/relay_main.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/alerts.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/ssl_library.h"
#include "core/strings.h"
#include "core/thread_frame.h"
#include "core/thread_start.h"
#include "core/unusable_setting.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/event_log.h"
#include "platform/os/fixed_text.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "platform/os/shared_memory.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"

namespace gw {
namespace {

constexpr const char* kMain = "main";
constexpr auto kPortFailurePause = std::chrono::seconds(30);

struct ListenerTexts {
  const char* socket_failure;
  const char* bind_failure;
  const char* listen_failure;
  const char* what;  // in the once-a-day report
};

constexpr ListenerTexts kWebTexts = {"Error opening socket", "Error %lu from socket bind",
                                     "Error %lu from socket listen", "web port"};
constexpr ListenerTexts kSslTexts = {"Error opening SSL socket", "Error %lu from SSL socket bind",
                                     "Error %lu from SSL socket listen", "SSL web port"};

// A port setting; 0 means none. A value that is no port is kept in
// *unusable, for the report of what is used instead.
uint16_t PortSetting(std::string_view key, std::string_view def, std::string* unusable) {
  const std::string text = RelayIniString("PLENKO", key, def, 100);
  if (!NumberSettingUsable(text, 0, 65535)) *unusable = text;
  const long v = SettingNumber(text);
  return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

// The start-up line for converter programs that are missing.
std::string MissingConvertersText(const std::vector<std::string>& missing) {
  std::string text =
      "Content conversion is off (ConvertImages, ConvertEMailWAVAMR, ConvertEMailBMPJPG and "
      "ConvertScaleToScreen): missing ";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += ", ";
    text += missing[i];
  }
  return text;
}

// Opens a listener; on failure logs, reports once a day, pauses 30 seconds.
std::optional<platform::TcpListener> OpenWebListener(const std::string& address, uint16_t port,
                                                     const ListenerTexts& texts) {
  RelayState& r = Relay();
  platform::TcpListener::Error error;
  auto listener = platform::TcpListener::Listen(address, port, 100, &error);
  if (listener) return listener;
  const unsigned long code = static_cast<unsigned long>(error.code);
  switch (error.step) {
    case platform::TcpListener::Step::kSocket:
      WriteDebugLogRelay(kMain, texts.socket_failure);
      break;
    case platform::TcpListener::Step::kBind:
      WriteDebugLogRelay(kMain, StringPrintf(texts.bind_failure, code));
      r.SetStatus(kRelayWebPortFailed);
      break;
    case platform::TcpListener::Step::kListen:
      WriteDebugLogRelay(kMain, StringPrintf(texts.listen_failure, code));
      r.SetStatus(kRelayWebPortFailed);
      break;
  }
  const std::string text = StringPrintf("%s not started, unable to allocate %s %u", kProductTitle,
                                        texts.what, static_cast<unsigned>(port));
  // Whoever started the program learns why at once, every time; the event
  // and the alert go out once a day.
  WriteDebugLogRelay(kMain, text);
  ReportErrorOncePerDay(kRelaySocketErrorMarker, kAlertError, text);
  platform::SleepFor(kPortFailurePause, &r.stop);
  return std::nullopt;
}

bool StartListenerThread(const std::function<void(platform::TcpListener&)>& proc,
                         platform::TcpListener& listener) {
  return StartGatewayThread([&proc, &listener] { proc(listener); });
}

// The passes of a per-minute job that waits for the gateway's answers
// (ConvertUndeliveredMessagesToSMS, HandOverOwedSms): the gateway may put
// an answer off or trickle it for minutes, so each job's passes run in a
// thread of its own, one at a time, and neither the main loop (the stop
// request, its timed passes) nor the other job waits for them. A pass asked
// for while one runs follows it; asks in between count once.
class AskedPasses {
 public:
  void Ask() { asked_.store(true); }
  // Runs the passes asked for until stop is set.
  void Run(const std::function<void()>& pass, const std::atomic<bool>& stop) {
    while (!stop.load()) {
      if (asked_.exchange(false)) {
        pass();
      } else {
        platform::SleepFor(kAskPoll, &stop);
      }
    }
  }

 private:
  static constexpr auto kAskPoll = std::chrono::milliseconds(200);
  std::atomic<bool> asked_{false};
};

// Waits, in one-second steps and without limit, until every thread is done.
void WaitForThreads() {
  while (Relay().running_threads().load() > 0) {
    platform::SleepFor(std::chrono::milliseconds(1000));
  }
}

// A start-up failure after threads were started: they are stopped first.
int StartFailed() {
  RequestRelayStop();
  WaitForThreads();
  return -1;
}

// Why the relay ends at once (a fault signal, an exception nobody caught):
// "Exception occurred in thread #<slot>: <what>" in the debug log and on the
// error stream, the stack of the thread on the error stream, and the end of
// the service in the event log. Async-signal-safe calls only. The process
// ends with the exception code within kFaultReportSeconds whatever the walk
// of the stack does: it takes the dynamic loader's lock, which a thread
// loading a library may hold for good once the process is faulting.
void ReportFault(const char* what) {
  platform::EndProcessAfter(kFaultReportSeconds, kUnhandledExceptionExitCode);
  platform::FixedText<512> line;
  line.Add("Exception occurred in thread #").Number(GetThreadSlot()).Add(": ").Add(what);
  RelayDebugLog().WriteFromSignalHandler("UnhandledExceptionFilter", line.c_str());
  platform::FixedText<600> event;
  event.Add(kProductTitle).Add(" service ended: ").Add(line.view());
  platform::ReportEventFromSignalHandler(platform::EventType::kError, event.c_str());
  // Last: a stack too damaged to walk may fault again in the walk.
  platform::WriteBacktrace(STDERR_FILENO);
}

}  // namespace

void RelayUnhandledExceptionFilter() {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    // What was thrown, when something was: the line is written as a fault
    // signal's is, without a lock (the thread may hold the log's).
    // Nothing is copied: the exception may be one of memory running out.
    const char* what = "no exception";
    const std::exception_ptr thrown = std::current_exception();  // keeps what() alive
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "an exception of unknown type";
      }
    }
    ReportFault(what);
  }
  std::_Exit(kUnhandledExceptionExitCode);
}

void RelayCrashSignalHandler(int signal) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    platform::FixedText<40> what;
    what.Add("signal ").Number(static_cast<uint64_t>(signal));
    what.Add(" (").Add(platform::FaultSignalName(signal)).Add(")");
    ReportFault(what.c_str());
  }
  ::_exit(kUnhandledExceptionExitCode);
}

bool RelayHandlerRoutine(platform::ControlEvent event) {
  switch (event) {
    case platform::ControlEvent::kCtrlC:
    case platform::ControlEvent::kCtrlBreak:
    case platform::ControlEvent::kClose:
    case platform::ControlEvent::kShutdown:
      RequestRelayStop();
      WriteDebugLogRelay("HandlerRoutine", "Initiating shutdown...");
      break;
    default:
      break;
  }
  return true;
}

std::vector<std::string> MissingRelayThreadProcs(const RelayThreadProcs& p) {
  return MissingThreadTableEntries({
      {"ThreadListenForConnections", static_cast<bool>(p.listen_web)},
      {"ThreadListenForSSLConnections", static_cast<bool>(p.listen_web_ssl)},
      {"ThreadListenSMTPIn", static_cast<bool>(p.listen_smtp_in)},
      {"ThreadListenPOP3In", static_cast<bool>(p.listen_pop3_in)},
      {"ThreadRouteSMTPOut", static_cast<bool>(p.route_smtp_out)},
      {"ThreadRouteSMTPIn", static_cast<bool>(p.route_smtp_in)},
      {"ThreadProcessPPGQ", static_cast<bool>(p.process_ppg_queue)},
      {"ThreadStartVASPQ", static_cast<bool>(p.start_vasp_queue)},
      {"ThreadProcessIPNotifyQ", static_cast<bool>(p.process_ip_notify_queue)},
      {"ThreadRecombineSARMessages", static_cast<bool>(p.recombine_sar_messages)},
      {"PurgeOldMessageData", static_cast<bool>(p.purge_old_message_data)},
      {"PurgeOldLogs", static_cast<bool>(p.purge_old_logs)},
      {"PurgeOldMmsSmsData", static_cast<bool>(p.purge_old_mms_sms_data)},
      {"ExpireDynamicLinks", static_cast<bool>(p.expire_dynamic_links)},
      {"RetryMMSNotifications", static_cast<bool>(p.retry_mms_notifications)},
      {"ConvertUndeliveredMessagesToSMS", static_cast<bool>(p.convert_undelivered_messages_to_sms)},
      {"HandOverOwedSms", static_cast<bool>(p.hand_over_owed_sms)},
      {"ConvertersPresent", static_cast<bool>(p.missing_converters)},
      {"PlenkoFindUserRecord", static_cast<bool>(p.open_account_store)},
      {"RecoverUnfinishedWork", static_cast<bool>(p.recover_unfinished_work)},
  });
}

int RunRelay(const RelayThreadProcs& procs) {
  if (!ThreadTableComplete("relay's thread and job table", MissingRelayThreadProcs(procs))) {
    return -1;
  }
  RelayState& r = Relay();

  // 1: control handler, exception filter, thread table.
  platform::StartControlSignals([](platform::ControlEvent e) { RelayHandlerRoutine(e); });
  struct SignalsGuard {
    ~SignalsGuard() { platform::StopControlSignals(); }
  } signals_guard;
  std::set_terminate(RelayUnhandledExceptionFilter);
  platform::InstallCrashSignalHandler(RelayCrashSignalHandler);
  r.threads().Clear();

  // 2: the status area; one relay per machine.
  bool exists = false;
  auto status = platform::SharedMemory::Create(kRelayStatusAreaName, kRelayStatusAreaSize, &exists);
  if (!status) {
    if (exists) {
      std::fprintf(stderr, "%s is already active on this workstation.\n", kProductTitle);
    } else {
      std::fprintf(stderr, "Error %lu creating shared memory area!\n",
                   static_cast<unsigned long>(errno));
    }
    return -1;
  }
  std::memset(status->data(), 0, kRelayStatusAreaSize);
  r.status_area = status->data();

  // 4: the settings files beside the program.
  r.program_dir = platform::GetProgramDirectory();
  r.ini_path = platform::JoinPath(r.program_dir, kRelayIniName);
  r.gateway_ini_path = platform::JoinPath(r.program_dir, kGatewayIniName);
  // A fault from here on is told in the program directory's event log.
  platform::PrepareSignalEvents(kEventSource);
  SetIniFiles(r.gateway_ini_path, r.ini_path);
  RemoveLeftoverSpareFiles(r.program_dir);
  SetAlertMailer(SendAlertEMailRelay);

  // 5: settings.
  const std::vector<std::string> missing_converters = procs.missing_converters();
  r.settings = ReadRelaySettings(RelayIniReader(), GatewayIniReader(), missing_converters.empty(),
                                 r.program_dir);
  ConfigureRelayDebugLog(r.settings.debug, r.settings.debug_log_directory,
                         r.settings.debug_max_size);
  // Said on the error stream too, with the debug log off: an operator who
  // left a converter out learns why nothing is adapted.
  if (!missing_converters.empty()) {
    WriteDebugLogRelay(kMain, MissingConvertersText(missing_converters));
  }
  // Until the start event, what start-up reports (a setting that cannot be
  // used, a port that cannot be opened) also goes to the error stream, for a
  // person who started the program by hand; then echoing stops (below).
  // Only this thread's lines: a thread started meanwhile writes debug lines.
  RelayDebugLog().SetEchoWhenOff(false);
  RelayDebugLog().EchoWhenOffFromThisThread(true);
  for (auto [key, used] : {std::pair{"DebugLogDirectory", &r.settings.debug_log_directory},
                           std::pair{"LogDirectory", &r.settings.log_directory}}) {
    const std::string setting = RelayIniString("PLENKO", key, "", 261);
    if (!setting.empty() && *used != DirectorySettingPath(setting)) {
      ReportUnusableSetting(key, setting, "the program directory " + *used);
    }
  }

  // Phones fetch their messages by URLs that name this host, and messages
  // carry ids that name it: without a name set, both take the machine's own,
  // which phones may not reach.
  if (RelayIniString("PLENKO", "HostName", "", kRelayHostNameMax + 1).empty()) {
    WriteDebugLogRelay(kMain,
                       "HostName is not set under [PLENKO] in PLENKO.INI: message URLs "
                       "and ids name this machine as " +
                           RelayUrlHostName() +
                           "; set HostName to the name phones reach this relay by");
  }

  // What a run that was killed left half done, before anything works on it.
  procs.recover_unfinished_work();

  // 6: preferred senders of the outbound routes.
  const std::string vaspout = platform::JoinPath(
      r.program_dir, platform::FindNameNoCase(r.program_dir, "VASPOUT").value_or("VASPOUT"));
  r.preferred_senders = BuildPreferredSenders(
      vaspout, [](const std::string& line) { WriteDebugLogRelay(kMain, line); });

  // 7: SSL.
  r.ssl = &LoadSslLibrary();
  r.ssl_available = r.ssl->available;
  r.server_cert_present = r.ssl_available && r.ssl->sslServerCertExists() != 0;

  // 8, 9: the account store; the migration of old statistics files.
  procs.open_account_store();
  StartGatewayThread(MovePlenkoUsersFiles);

  // 10: ports.
  std::string bad_web_port, bad_ssl_port;
  if (r.server_cert_present) r.web_port_ssl = PortSetting("WebPortSSL", "", &bad_ssl_port);
  r.web_port = PortSetting("WebPort", "80", &bad_web_port);
  if (r.web_port == 0 && r.web_port_ssl == 0) r.web_port = kRelayDefaultWebPort;
  if (!bad_ssl_port.empty()) ReportUnusableSetting("WebPortSSL", bad_ssl_port, "none");
  if (!bad_web_port.empty()) {
    ReportUnusableSetting("WebPort", bad_web_port,
                          r.web_port ? std::to_string(r.web_port) : std::string("none"));
  }

  // 11, 12: web listeners.
  const std::string bind_address = GetBindAddressTextRelay();
  std::optional<platform::TcpListener> web, web_ssl;
  auto thread_failed = [&] {
    WriteDebugLogRelay(kMain, "Error starting thread");
    if (web) web->Close();
    if (web_ssl) web_ssl->Close();
    return StartFailed();
  };
  if (r.web_port != 0) {
    web = OpenWebListener(bind_address, r.web_port, kWebTexts);
    if (!web) return StartFailed();
    r.SetStatus(kRelayWebStarted);
    if (!StartListenerThread(procs.listen_web, *web)) return thread_failed();
  }
  if (r.web_port_ssl != 0 && r.server_cert_present) {
    web_ssl = OpenWebListener(bind_address, r.web_port_ssl, kSslTexts);
    if (!web_ssl) {
      if (web) web->Close();
      return StartFailed();
    }
    r.SetStatus(kRelayWebStarted);
    if (!StartListenerThread(procs.listen_web_ssl, *web_ssl)) return thread_failed();
  }

  // 13: the start event.
  std::string started = StringPrintf("%s service started.", kProductTitle);
  if (web) started += StringPrintf("  Using web port %u.", static_cast<unsigned>(web->port()));
  if (web_ssl) {
    started += StringPrintf("  Using SSL web port %u.", static_cast<unsigned>(web_ssl->port()));
  }
  WriteDebugLogRelay(kMain, started);
  ReportServiceEvent(kAlertInformation, started);
  // From here on threads write: lines nobody asked for would queue every
  // connection's thread on the error stream's lock, a dozen times for each
  // message.
  RelayDebugLog().EchoWhenOffFromThisThread(false);

  // 14: worker threads.
  StartGatewayThread(procs.listen_smtp_in);
  StartGatewayThread(procs.listen_pop3_in);
  StartGatewayThread(procs.route_smtp_out);
  StartGatewayThread(procs.route_smtp_in);
  if (!GetPushProxyGatewayURL().empty()) StartGatewayThread(procs.process_ppg_queue);
  StartGatewayThread(procs.start_vasp_queue);
  StartGatewayThread(procs.process_ip_notify_queue);
  StartGatewayThread(procs.recombine_sar_messages);

  // 15: the traffic log, echoed on the console.
  OpenTrafficLogRelay(true);

  // The conversions to SMS and the owed SMS each in a thread of their own;
  // should one not start, the main loop runs its passes itself.
  AskedPasses conversions;
  const bool conversion_thread = StartGatewayThread([&conversions, &procs, &r] {
    conversions.Run(procs.convert_undelivered_messages_to_sms, r.stop);
  });
  AskedPasses owed_sms;
  const bool owed_sms_thread = StartGatewayThread(
      [&owed_sms, &procs, &r] { owed_sms.Run(procs.hand_over_owed_sms, r.stop); });

  // Main loop: hourly and per-minute housekeeping, a stop check every second.
  int hour = -1;
  int minute = -1;
  while (!r.stop.load() && r.Status(kRelayStopRequest) == 0) {
    const platform::LocalTime now = platform::LocalNow();
    if (now.hour != hour) {
      hour = now.hour;
      procs.purge_old_message_data();
      procs.purge_old_logs();
      procs.purge_old_mms_sms_data();
    }
    if (now.minute != minute) {
      minute = now.minute;
      // The SMS owed first: their senders were told they are on their way.
      if (owed_sms_thread) {
        owed_sms.Ask();
      } else {
        procs.hand_over_owed_sms();
      }
      procs.expire_dynamic_links();
      procs.retry_mms_notifications();
      if (conversion_thread) {
        conversions.Ask();
      } else {
        procs.convert_undelivered_messages_to_sms();
      }
    }
    platform::SleepFor(std::chrono::milliseconds(1000), &r.stop);
  }

  // Shutdown.
  RequestRelayStop();
  if (web) web->Close();
  if (web_ssl) web_ssl->Close();
  // The mail threads' listeners: each thread closes its own.
  r.smtp_listener.Close();
  r.pop3_listener.Close();
  WaitForThreads();
  r.preferred_senders.clear();
  ReportServiceEvent(kAlertInformation, StringPrintf("%s service stopped.", kProductTitle));
  WriteDebugLogRelay(kMain, "Shutdown:  Closing log files");
  CloseTrafficLogRelay();
  CloseDebugLogRelay();
  r.status_area = nullptr;
  status.reset();
  std::fputs("Shutdown complete!\n", stderr);
  return 0;
}

}  // namespace gw
