#include "core/gateway_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/alerts.h"
#include "core/body_spool.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/queue_wake.h"
#include "core/quota.h"
#include "core/spool.h"
#include "core/ssl_library.h"
#include "core/strings.h"
#include "core/thread_start.h"
#include "core/unusable_setting.h"
#include "platform/os/clock.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "platform/os/shared_memory.h"

namespace gw {
namespace {

constexpr const char* kMain = "main";

struct ListenerTexts {
  const char* socket_failure;
  const char* bind_failure;
  const char* listen_failure;
};

constexpr ListenerTexts kWebTexts = {"Error opening web socket", "Error %lu from socket bind",
                                     "Error %lu from socket listen"};
constexpr ListenerTexts kSslWebTexts = {"Error opening SSL socket", "Error %lu from SSL socket bind",
                                        "Error %lu from SSL socket listen"};
constexpr ListenerTexts kSmppTexts = {"Error opening SMPP server socket",
                                      "Error %lu from SMPP socket bind",
                                      "Error %lu from SMPP socket listen"};
constexpr ListenerTexts kSmppSslTexts = {"Error opening SMPP server socket",
                                         "Error %lu from SMPP SSL socket bind",
                                         "Error %lu from SMPP SSL socket listen"};

std::optional<platform::TcpListener> OpenListener(const std::string& address, uint16_t port,
                                                  const ListenerTexts& texts) {
  platform::TcpListener::Error error;
  auto listener = platform::TcpListener::Listen(address, port, 100, &error);
  if (listener) return listener;
  switch (error.step) {
    case platform::TcpListener::Step::kSocket:
      WriteDebugLog(kMain, texts.socket_failure);
      break;
    case platform::TcpListener::Step::kBind:
      WriteDebugLog(kMain, StringPrintf(texts.bind_failure, static_cast<unsigned long>(error.code)));
      break;
    case platform::TcpListener::Step::kListen:
      WriteDebugLog(kMain,
                    StringPrintf(texts.listen_failure, static_cast<unsigned long>(error.code)));
      break;
  }
  return std::nullopt;
}

// A port setting; 0 means none. A value that is no port is kept in
// *unusable, for the report of what is used instead.
uint16_t PortSetting(std::string_view key, std::string* unusable = nullptr) {
  const std::string text = GatewayIniString("GORVAN", key, "", 100);
  if (unusable && !NumberSettingUsable(text, 0, 65535)) *unusable = text;
  long v = SettingNumber(text);
  return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

// A count of worker threads: 0, empty or no number means 1. A value that is
// no count the reading takes (by default none below 0), or more than
// kMaxWorkerThreads, is reported with the count used.
long WorkerCountSetting(const std::string& section, std::string_view key, size_t size,
                        NumberReading reading = NumberReading::Range(0, kMaxWorkerThreads)) {
  return ReportedWorkerCount("[" + section + "] " + std::string(key),
                             GatewayIniString(section, key, "", size), reading);
}

// A web port that cannot be opened: flagged, reported once a day, and after
// 30 seconds the program ends.
int WebPortFailure(GatewayState& g, const char* what, uint16_t port) {
  g.SetStatus(kStatusWebPortFailed);
  const std::string text = StringPrintf("%s not started, unable to allocate %s %u", kProductTitle,
                                        what, static_cast<unsigned>(port));
  // Whoever started the program learns why at once, every time; the event
  // and the alert go out once a day.
  WriteDebugLog(kMain, text);
  ReportErrorOncePerDay("SOCKET.ERR", kAlertError, text);
  platform::SleepFor(std::chrono::seconds(30));
  return -1;
}

// Starts a listener thread; the program ends when that fails.
bool StartListener(const std::function<void(platform::TcpListener&)>& proc,
                   platform::TcpListener& listener) {
  return StartGatewayThread([&proc, &listener] { proc(listener); });
}

void StartWorker(const std::function<void(int)>& proc, int arg) {
  StartGatewayThread([&proc, arg] { proc(arg); });
}

}  // namespace

bool HandlerRoutine(platform::ControlEvent event) {
  switch (event) {
    case platform::ControlEvent::kCtrlC:
    case platform::ControlEvent::kCtrlBreak:
    case platform::ControlEvent::kClose:
    case platform::ControlEvent::kShutdown:
      Gateway().stop.store(true);
      WriteDebugLog("HandlerRoutine", "Initiating shutdown...");
      break;
    default:
      break;
  }
  return true;
}

std::string GetBindAddress() {
  std::string setting = GatewayIniString("GORVAN", "IPAddress", "", 251);
  if (!setting.empty() && platform::IsLocalAddress(setting)) {
    if (auto a = platform::ParseIPv4(setting)) return platform::FormatIPv4(*a);
  }
  return "0.0.0.0";
}

std::vector<std::string> MissingGatewayThreadProcs(const GatewayThreadProcs& p) {
  return MissingThreadTableEntries({
      {"ThreadListenForConnections", static_cast<bool>(p.listen_web)},
      {"ThreadListenForSSLConnections", static_cast<bool>(p.listen_web_ssl)},
      {"ThreadListenForSMPPConnections", static_cast<bool>(p.listen_smpp)},
      {"ThreadListenForSSLSMPPConnections", static_cast<bool>(p.listen_smpp_ssl)},
      {"OpenSmsOutLog", static_cast<bool>(p.open_sms_out_log)},
      {"ThreadProcessModem", static_cast<bool>(p.process_modem)},
      {"ThreadProcessInboundSMS", static_cast<bool>(p.inbound_sms)},
      {"ThreadProcessInboundMMS", static_cast<bool>(p.inbound_mms)},
      {"ThreadScanAlerts", static_cast<bool>(p.scan_alerts)},
      {"PurgeOldSmsLogs and PurgeOldQueueFiles", static_cast<bool>(p.housekeeping)},
      {"CloseTrafficLogs", static_cast<bool>(p.close_traffic_logs)},
  });
}

int RunGateway(const GatewayThreadProcs& procs) {
  if (!ThreadTableComplete("gateway's thread and job table", MissingGatewayThreadProcs(procs))) {
    return -1;
  }
  GatewayState& g = Gateway();

  // 1-2: control handler, locks, thread table.
  platform::StartControlSignals([](platform::ControlEvent e) { HandlerRoutine(e); });
  struct SignalsGuard {
    ~SignalsGuard() { platform::StopControlSignals(); }
  } signals_guard;
  g.threads().Clear();

  // 3: the status area; one gateway per machine.
  bool exists = false;
  auto status = platform::SharedMemory::Create(kGatewayStatusAreaName, kStatusAreaSize, &exists);
  if (!status) {
    if (exists) {
      std::fprintf(stderr, "%s is already active on this workstation.\n", kProductTitle);
    } else {
      std::fprintf(stderr, "Error %lu creating shared memory area!\n",
                   static_cast<unsigned long>(errno));
    }
    return -1;
  }
  std::memset(status->data(), 0, kStatusAreaSize);
  g.status_area = status->data();

  // 5: the settings files beside the program.
  g.program_dir = platform::GetProgramDirectory();
  g.ini_path = platform::JoinPath(g.program_dir, kGatewayIniName);
  g.relay_ini_path = platform::JoinPath(g.program_dir, kRelayIniName);
  SetIniFiles(g.ini_path, g.relay_ini_path);
  // The queue files the links are done with become the next new ones.
  KeepSpareFiles(g.program_dir, "gorvans");
  // Request bodies in flight go to TEMP/; what a crash left of this
  // program's (never of the relay's beside it) goes.
  SetBodySpoolPlace(platform::JoinPath(g.program_dir, kBodySpoolDirectory), "gorvans");
  RemoveBodySpoolLeftovers();

  // 6: settings.
  g.settings = ReadGatewaySettings(GatewayIniReader(), RelayIniReader(), g.program_dir);
  const std::string log_directory = GatewayIniString("GORVAN", "LogDirectory", "", 261);
  if (!log_directory.empty() && g.settings.log_directory != DirectorySettingPath(log_directory)) {
    ReportUnusableSetting("LogDirectory", log_directory,
                          "the program directory " + g.settings.log_directory);
  }
  DefaultDebugLog().SetEnabled(g.settings.debug);
  DefaultDebugLog().SetMaxSizeBytes(g.settings.debug_max_size);
  // Until the start event, what start-up reports (a setting that cannot be
  // used, a port that cannot be opened) also goes to the error stream, for
  // a person who started the program by hand; then echoing stops (below).
  // Only this thread's lines: a thread started meanwhile writes debug lines.
  DefaultDebugLog().SetEchoWhenOff(false);
  DefaultDebugLog().EchoWhenOffFromThisThread(true);

  // 7: SSL.
  g.ssl = &LoadSslLibrary();
  g.ssl_available = g.ssl->available;
  std::string bad_web_port, bad_ssl_port;
  if (g.ssl_available && g.ssl->sslServerCertExists() != 0) {
    g.server_cert_present = true;
    g.web_port_ssl = PortSetting("WebPortSSL", &bad_ssl_port);
  }
  g.web_port = PortSetting("WebPort", &bad_web_port);
  if (g.web_port == 0 && g.web_port_ssl == 0) g.web_port = 8800;
  if (!bad_ssl_port.empty()) ReportUnusableSetting("WebPortSSL", bad_ssl_port, "none");
  if (!bad_web_port.empty()) {
    ReportUnusableSetting("WebPort", bad_web_port,
                          g.web_port ? std::to_string(g.web_port) : std::string("none"));
  }
  if (g.web_port != 0 && g.web_port_ssl != 0) {
    g.ssl_redirect = IsTrueSetting(GatewayIniString("GORVAN", "SSLRedirect", "No", 100));
  }

  // 8: the protocol libraries.
  g.smpp_library = BoundLibrary::Bind("OSKELT.DLL", SmppLibraryEntryPoints());
  if (g.smpp_library) {
    if (auto set_debug = g.smpp_library->Function<int (*)(int)>("SMPPSetDebugMode")) {
      set_debug(g.settings.debug ? 1 : 0);
    }
  }
  g.ucp_library = BoundLibrary::Bind("MIRROW.DLL", UcpLibraryEntryPoints());
  if (g.ucp_library) {
    if (auto set_debug = g.ucp_library->Function<void (*)(int)>("UCPSetDebugMode")) {
      set_debug(g.settings.debug ? 1 : 0);
    }
  }
  g.cimd_library = BoundLibrary::Bind("TREVANE.DLL", CimdLibraryEntryPoints());
  if (g.cimd_library) {
    if (auto set_debug = g.cimd_library->Function<void (*)(int)>("CIMDSetDebugMode")) {
      set_debug(g.settings.debug ? 1 : 0);
    }
  }

  // 9: web listeners.
  const std::string bind_address = GetBindAddress();
  std::optional<platform::TcpListener> web, web_ssl, smpp, smpp_ssl;
  if (g.web_port != 0) {
    web = OpenListener(bind_address, g.web_port, kWebTexts);
    if (!web) return WebPortFailure(g, "web port", g.web_port);
  }
  if (g.web_port_ssl != 0) {
    web_ssl = OpenListener(bind_address, g.web_port_ssl, kSslWebTexts);
    if (!web_ssl && !web) return WebPortFailure(g, "SSL web port", g.web_port_ssl);
  }
  g.SetStatus(kStatusWebStarted);
  if (web) {
    WriteDebugLog(kMain, StringPrintf("%s Web server started on port number %u", kProductTitle,
                                      static_cast<unsigned>(web->port())));
  }
  if (web_ssl) {
    WriteDebugLog(kMain, StringPrintf("SSL Web server started on port number %u",
                                      static_cast<unsigned>(web_ssl->port())));
  }

  // 10: SMPP server sockets, only with the SMPP library.
  if (g.smpp_library) {
    std::string bad_port;
    g.smpp_port = PortSetting("SMPPPort", &bad_port);
    if (!bad_port.empty()) ReportUnusableSetting("SMPPPort", bad_port, "none (no SMPP server)");
    if (g.smpp_port != 0) {
      smpp = OpenListener(bind_address, g.smpp_port, kSmppTexts);
      if (smpp) {
        WriteDebugLog(kMain, StringPrintf("%s SMPP server started on port number %u",
                                          kProductTitle, static_cast<unsigned>(smpp->port())));
        g.SetStatus(kStatusSmppStarted);
      } else {
        ReportServiceEvent(kAlertError,
                           StringPrintf("SMPP server not started, unable to allocate port %u",
                                        static_cast<unsigned>(g.smpp_port)));
        g.SetStatus(kStatusSmppPortFailed);
      }
    }
    bad_port.clear();
    if (g.server_cert_present) g.smpp_port_ssl = PortSetting("SMPPPortSSL", &bad_port);
    if (!bad_port.empty()) {
      ReportUnusableSetting("SMPPPortSSL", bad_port, "none (no SMPP SSL server)");
    }
    if (g.smpp_port_ssl != 0) {
      smpp_ssl = OpenListener(bind_address, g.smpp_port_ssl, kSmppSslTexts);
      if (smpp_ssl) {
        WriteDebugLog(kMain, StringPrintf("%s SMPP SSL server started on port number %u",
                                          kProductTitle, static_cast<unsigned>(smpp_ssl->port())));
        g.SetStatus(kStatusSmppStarted);
      } else {
        ReportServiceEvent(kAlertError,
                           StringPrintf("SMPP SSL server not started, unable to allocate port %u",
                                        static_cast<unsigned>(g.smpp_port_ssl)));
        g.SetStatus(kStatusSmppPortFailed);
      }
    }
  }

  // 11: the start event.
  std::string started = StringPrintf("%s service started.", kProductTitle);
  if (web) started += StringPrintf("  Using web port %u.", static_cast<unsigned>(web->port()));
  if (web_ssl) {
    started += StringPrintf("  Using web SSL port %u.", static_cast<unsigned>(web_ssl->port()));
  }
  if (smpp) started += StringPrintf("  Using SMPP port %u.", static_cast<unsigned>(smpp->port()));
  if (smpp_ssl) {
    started += StringPrintf("  Using SMPP SSL port %u.", static_cast<unsigned>(smpp_ssl->port()));
  }
  ReportServiceEvent(kAlertInformation, started);
  // From here on threads write: lines nobody asked for would queue every
  // thread on the stream's lock.
  DefaultDebugLog().EchoWhenOffFromThisThread(false);

  // 12: tables.
  g.tables = BuildGatewayTables(GatewayIniReader(), platform::GetProfileSectionNames(g.ini_path),
                                [](const std::string& line) { WriteDebugLog(kMain, line); });

  // 13: threads.
  // The threads are told to stop and waited for; the listeners, which the
  // listener threads use, are shut down to wake them and closed only as this
  // function returns, after every thread has ended.
  auto stop_threads = [&] {
    g.stop.store(true);
    NotifyQueueWork();  // links waiting for work see the stop at once
    for (auto* l : {&web, &web_ssl, &smpp, &smpp_ssl}) {
      if (*l) (*l)->Close();
    }
    while (g.running_threads().load() > 0) {
      platform::SleepFor(std::chrono::milliseconds(1000));
    }
  };
  // A listener thread that cannot start ends the program: the listener
  // threads started already end first.
  auto listener_failed = [&] {
    WriteDebugLog(kMain, "Error starting thread");
    stop_threads();
    return -1;
  };
  if (web && !StartListener(procs.listen_web, *web)) return listener_failed();
  if (web_ssl && !StartListener(procs.listen_web_ssl, *web_ssl)) return listener_failed();
  if (smpp && !StartListener(procs.listen_smpp, *smpp)) return listener_failed();
  if (smpp_ssl && g.ssl_available && !StartListener(procs.listen_smpp_ssl, *smpp_ssl)) {
    return listener_failed();
  }
  procs.open_sms_out_log();
  StartWorker(procs.process_modem, 0);
  for (const auto& [n, section] : ConfiguredLinks()) {
    const long threads = WorkerCountSetting(section, "ThreadCount", 500);
    for (long t = 0; t < threads; ++t) StartWorker(procs.process_modem, static_cast<int>(n));
  }
  StartWorker(procs.inbound_sms, 1);
  // Any count of 1 or less starts no further worker.
  const long two_way =
      WorkerCountSetting("GORVAN", "2WaySMSThreadCount", 100,
                         NumberReading::Range(-kMaxSettingMagnitude, kMaxWorkerThreads));
  for (long i = 1; i < two_way; ++i) StartWorker(procs.inbound_sms, 0);
  StartWorker(procs.inbound_mms, 0);
  StartWorker(procs.scan_alerts, 1);

  // Main loop.
  int hour = -1;
  while (!g.stop.load() && status->data()[kStatusStopRequest] == 0) {
    platform::LocalTime now = platform::LocalNow();
    if (now.hour != hour) {
      hour = now.hour;
      procs.housekeeping();
    }
    // Link day counts wait in memory at most this second.
    FlushConnectionDayCounts();
    platform::SleepFor(std::chrono::milliseconds(1000), &g.stop);
  }

  // Shutdown.
  stop_threads();
  g.tables = GatewayTables{};
  FlushConnectionDayCounts();
  ReportServiceEvent(kAlertInformation, StringPrintf("%s service stopped.", kProductTitle));
  WriteDebugLog(kMain, "Shutdown:  Closing log files");
  procs.close_traffic_logs();
  CloseDebugLog();
  g.status_area = nullptr;
  status.reset();
  std::fputs("Shutdown complete!\n", stderr);
  return 0;
}

}  // namespace gw
