// The relay's start-up, one-second main loop and shutdown. The relay's
// delivery code, its external interfaces and its housekeeping hand in their
// thread procedures and jobs. Every entry of the table is required: the relay
// does not start with one missing, so that no thread or job of the program
// can be left out unnoticed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/os/control_signals.h"
#include "platform/os/socket.h"

namespace gw {

struct RelayThreadProcs {
  // Listener threads of the web ports; each gets its listening socket, which
  // main closes at shutdown to wake it.
  std::function<void(platform::TcpListener&)> listen_web;      // ThreadListenForConnections
  std::function<void(platform::TcpListener&)> listen_web_ssl;  // ThreadListenForSSLConnections
  // Worker threads, started in this order after the web listeners.
  std::function<void()> listen_smtp_in;           // ThreadListenSMTPIn
  std::function<void()> listen_pop3_in;           // ThreadListenPOP3In
  std::function<void()> route_smtp_out;           // ThreadRouteSMTPOut
  std::function<void()> route_smtp_in;            // ThreadRouteSMTPIn
  std::function<void()> process_ppg_queue;        // ThreadProcessPPGQ, only with [WAPPPG] URL
  std::function<void()> start_vasp_queue;         // ThreadStartVASPQ
  std::function<void()> process_ip_notify_queue;  // ThreadProcessIPNotifyQ
  std::function<void()> recombine_sar_messages;   // ThreadRecombineSARMessages
  // Housekeeping asked for by the main loop: each hour, in this order...
  std::function<void()> purge_old_message_data;  // PurgeOldMessageData
  std::function<void()> purge_old_logs;          // PurgeOldLogs
  std::function<void()> purge_old_mms_sms_data;  // PurgeOldMmsSmsData
  // ...and each minute, in this order; the conversions to SMS, which wait
  // for the gateway's answers, in a thread of their own, one pass at a time.
  std::function<void()> expire_dynamic_links;                 // ExpireDynamicLinks
  std::function<void()> retry_mms_notifications;              // RetryMMSNotifications
  std::function<void()> convert_undelivered_messages_to_sms;  // ConvertUndeliveredMessagesToSMS
  // Also each minute, in a thread of its own, one pass at a time: the SMS
  // with a link still owed to their recipients, handed to the gateway.
  std::function<void()> hand_over_owed_sms;  // HandOverOwedSms
  // The outside converter programs that are missing (ConvertersPresent:
  // none); with any missing the conversion switches are off.
  std::function<std::vector<std::string>()> missing_converters;
  // A first look-up in the relay account store (the relay user "TestEntry");
  // its result is not used.
  std::function<void()> open_account_store;
  // Before any worker thread or housekeeping job runs: takes back what a run
  // that ended without its shutdown (a kill) left half done.
  std::function<void()> recover_unfinished_work;
};

// The names of the entries of the table that are not set.
std::vector<std::string> MissingRelayThreadProcs(const RelayThreadProcs& procs);

// Runs the relay from start-up to the end of shutdown; the exit code (0 after
// an orderly shutdown, -1 for a start-up failure). A table with an entry
// missing is refused before anything starts: "Start-up refused: the relay's
// thread and job table has no <names>" on the error stream, exit -1.
int RunRelay(const RelayThreadProcs& procs);

// The console control handler: Ctrl-C, Ctrl-Break, close and shutdown stop the
// relay; every event counts as handled.
bool RelayHandlerRoutine(platform::ControlEvent event);

// The exit code of a process ended by an unhandled exception (its status
// as the system reports it: 177).
inline constexpr int kUnhandledExceptionExitCode = 45233;
// How long the report of a fault may take before the process ends all the
// same (a walk of the stack that waits on a lock held for good).
inline constexpr unsigned kFaultReportSeconds = 5;
// Installed by RunRelay as the process's terminate handler: writes
// "Exception occurred in thread #<slot>: <what was thrown>" to the debug log
// under "UnhandledExceptionFilter" and to the error stream, Debug on or off,
// the thread's stack to the error stream, and "<product> service ended: "
// and the same line to the event log as an error; then ends the process at
// once with 45233, within kFaultReportSeconds whatever the report meets.
[[noreturn]] void RelayUnhandledExceptionFilter();
// Installed by RunRelay for the fault signals: does the same, in an
// async-signal-safe way, with "signal <number> (<name>)" for what, and ends
// the process at once with 45233.
[[noreturn]] void RelayCrashSignalHandler(int signal);

}  // namespace gw
