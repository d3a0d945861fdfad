// Alerts to the administrator: entries in the event log and alert mails.
//
// The gateway sends no mail itself. An alert mail is a ready RFC 822 message
// (.RFC file) in the relay's outgoing mail directory PLENKOOUT, whose mail
// sender delivers it to the envelope recipients named by its
// "X-PLENKOSMTP-RCPT-TO:" lines. The [GORVAN] alert settings are read at every
// alert:
//   AlertEMailRecip        recipients (comma or semicolon separated); empty:
//                          no alert mails
//   AlertEMailSendInfo, AlertEMailSendWarning, AlertEMailSendError
//                          booleans (default Yes): mail alerts of that type
//   AlertEMailSender       From address; empty: a fixed local part "@" the
//                          relay's [PLENKO] DomainName, else HostName
//   AlertEMailQueueSize    queued messages above which ThreadScanAlerts warns
#pragma once

#include <string>
#include <string_view>

#include "platform/os/clock.h"

namespace gw {

// Alert types, numbered as the event log's entry types.
enum AlertType : int {
  kAlertInformation = 0,
  kAlertError = 1,
  kAlertWarning = 2,
};

inline constexpr const char* kEventSource = "TirzelSMS";
inline constexpr const char* kAlertMailDirectory = "PLENKOOUT";
// The local part of the default sender address, and the host word used when
// the relay names no domain and no host.
inline constexpr const char* kAlertSenderLocalPart = "TirzelSMS-Alert";
inline constexpr const char* kDefaultRelayHostName = "localhost";
// Longest alert text in an event-log entry.
inline constexpr size_t kEventTextMax = 1023;
// Longest recipient and sender settings.
inline constexpr size_t kAlertAddressMax = 249;
// The queue-size alert is repeated at most once in this many seconds.
inline constexpr int64_t kQueueAlertRepeatSeconds = 3600;

struct AlertMailFormat;
// Queues an alert mail when alert mails are configured for the type.
void SendAlertEMail(int type, std::string_view text);
void SendAlertEMail(int type, std::string_view text, const AlertMailFormat& format);
// SendAlertEMail, then an event-log entry.
void ReportServiceEvent(int type, std::string_view text);
// As ReportServiceEvent, at most once a calendar day per marker file (a name
// in the program directory, e.g. "SOCKET.ERR"); the marker's last write says
// on which day the alert was last given.
void ReportErrorOncePerDay(std::string_view marker, int type, std::string_view text);
// As ReportServiceEvent, unless the marker file (a full path) was written
// today: the marker is then made (a marker of an earlier day replaced), and
// only the thread that makes it reports.
void ReportOncePerDay(const std::string& marker_path, int type, std::string_view text);
// A warning at most once a day per account (marker USERS/<account>/QUOTA.ERR).
void ReportQuotaErrorOncePerDay(std::string_view account, std::string_view text);

// RFC 822 date of the local time t: "Tue, 5 Mar 2024 14:03:07 +0100".
std::string FormatRfc822Date(const platform::LocalTime& t);
std::string FormatRfc822Date();
// The date and time as the alert mail's last line shows them:
// "March 5, 2024" and "14:03".
std::string FormatLocalDate(const platform::LocalTime& t);
std::string FormatLocalTime(const platform::LocalTime& t);

// How a program writes its alert mails.
struct AlertMailFormat {
  // Header that names each envelope recipient.
  const char* envelope_header = "X-PLENKOSMTP-RCPT-TO: ";
  // Level word of a type other than the three above.
  const char* other_type_word = "Warning";
};

// The whole alert mail for the local time t; "" when there is no recipient.
std::string FormatAlertMail(int type, std::string_view text, std::string_view recipients,
                            std::string_view sender, const platform::LocalTime& t,
                            const AlertMailFormat& format = {});

// The mail step of ReportServiceEvent and ReportErrorOncePerDay: the
// program's own alert mail (SendAlertEMail by default); nullptr restores the
// default.
using AlertMailer = void (*)(int type, std::string_view text);
void SetAlertMailer(AlertMailer mailer);

// Number of "*.REQ" files in the queue root and its direct sub-directories;
// stops early when the gateway stops.
unsigned CountQueuedMessages();
// One pass of the queue-size watch: alerts when the queue holds more than
// AlertEMailQueueSize messages (at most once an hour), and sends "Resolved"
// once it no longer does.
void CheckQueueSizeAlert(unsigned queued);
// Thread procedure: the queue-size watch every 60 seconds until the gateway
// stops.
void ThreadScanAlerts(int unused);

}  // namespace gw
