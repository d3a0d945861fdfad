// The daily traffic logs and the per-account SMS log.
//
// Every message the gateway sends, receives or accepts on its web interface
// leaves one comma-separated line, prefixed with the local time
// "YYYY-MM-DD hh:mm:ss", in a log of the day in LogDirectory:
//   SMSOUT-YYYYMMDD.LOG  messages sent to SMSC links and link events
//   SMSIN-YYYYMMDD.LOG   messages received from links
//   SMSWEB-YYYYMMDD.LOG  requests of the web interface
// Each line is also echoed to the console. Each account has a daily log of its
// own, SMS-YYYYMMDD.LOG in USERS/<account>/.
//
// Line breaks in any text written into a line are escaped as \r and \n, so a
// message text can never forge a line of its own. Logging never fails its
// caller: a file that cannot be opened leaves only the console echo (traffic
// logs) or drops the line (per-account log).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/clock.h"
#include "platform/os/share_file.h"

namespace gw {

// Longest pieces of a line (before its CR LF).
inline constexpr size_t kTrafficFieldsMax = 1023;  // time and the four fields; each detail item
inline constexpr size_t kSmsOutLineMax = 4095;
inline constexpr size_t kSmsInLineMax = 1023;
inline constexpr size_t kUserLogDetailsMax = 2047;
inline constexpr size_t kUserLogLineMax = 2047;  // with its CR LF
// How long a per-account log that another process holds is waited for.
inline constexpr int64_t kUserLogOpenDeadlineMs = 120000;

// Opens an account's log of the day (created when missing) for appending.
// The gateway and the relay both write it, so it is shared for writing, and
// each line goes to its end in one write, whichever program wrote last; a
// file that cannot be opened for appending is not opened at all.
std::optional<platform::ShareFile> OpenUserSmsLogFile(const std::string& path);

// What is known of a message besides the line's fields. A text is empty when
// not given.
struct MessageDetails {
  bool binary = false;
  unsigned pid = 0;              // protocol identifier (low 8 bits logged)
  unsigned dcs = 0;              // data coding scheme (low 8 bits logged)
  std::string_view udh;          // user data header, hexadecimal
  std::string_view data;         // the text, or hexadecimal data when binary
  std::string_view submit_user;  // SMSOUT only
  std::string_view smsc_msg_id;  // SMSOUT only
  std::string_view sender;
};

// An SMSOUT line: the time, the four fields, and when there is any detail ","
// and the details separated by ';': SubmitUser=, Sender=, SMSCMsgId= (each
// when not empty), then unless ExcludeSmsDetailsFromLog is on: Binary=1,
// PID=%X, DCS=%X, UDH=, and Data= (binary) or Text="..." (each when not empty
// or not zero).
void WriteSmsOutLog(std::string_view field1, std::string_view field2, std::string_view field3,
                    std::string_view field4, const MessageDetails& details = {});
// An SMSIN line: sender, "Text" or "Binary", the message, the recipient, and
// ",SMSCReceiptMsgId=" with the receipted message id when there is one.
void WriteSmsInLog(std::string_view sender, std::string_view kind, std::string_view message,
                   std::string_view recipient = {}, std::string_view receipt_msg_id = {});
// An SMSWEB line: client address, web account, subject and request type.
void WriteSmsWebLog(std::string_view client, std::string_view account, std::string_view subject,
                    std::string_view request_type);
// A line of the account's own log: account, action, other party, submitter's
// address, message reference and kind, then "," and the details Sender=, and
// unless ExcludeSmsDetailsFromLog: Binary=1, PID=, DCS=, UDH=, Data= or Text=,
// separated by ';'. Nothing for an empty account or internalsys.
void WriteUserSmsLog(std::string_view account, std::string_view action, std::string_view party,
                     std::string_view submitter, std::string_view reference, std::string_view kind,
                     const MessageDetails& details = {});

// The complete lines (with CR LF) for the local time t; Format* of the
// per-account log gives "" when the account gets no line.
std::string FormatSmsOutLine(const platform::LocalTime& t, std::string_view field1,
                             std::string_view field2, std::string_view field3,
                             std::string_view field4, const MessageDetails& details,
                             bool exclude_details);
std::string FormatSmsInLine(const platform::LocalTime& t, std::string_view sender,
                            std::string_view kind, std::string_view message,
                            std::string_view recipient, std::string_view receipt_msg_id);
std::string FormatSmsWebLine(const platform::LocalTime& t, std::string_view client,
                             std::string_view account, std::string_view subject,
                             std::string_view request_type);
std::string FormatUserSmsLine(const platform::LocalTime& t, std::string_view account,
                              std::string_view action, std::string_view party,
                              std::string_view submitter, std::string_view reference,
                              std::string_view kind, const MessageDetails& details,
                              bool exclude_details);

// Open the day's file when the log is closed; true when open afterwards.
bool OpenSmsOutLog();
bool OpenSmsInLog();
bool OpenSmsWebLog();
// Write a complete line (ending in CR LF) to the log and the console, moving to
// the file of the new date first when the date has changed.
void AppendSmsOutLog(std::string_view line);
void AppendSmsInLog(std::string_view line);
void AppendSmsWebLog(std::string_view line);
// Close the file when open.
void CloseSmsOutLog();
void CloseSmsInLog();
void CloseSmsWebLog();
// Closes the per-account file and forgets its path.
void CloseUserSmsLog();
// All four (shutdown).
void CloseTrafficLogs();

// Where traffic lines are echoed (stdout by default; nullptr for none).
// Lines reach the console a moment after they are logged, from a thread of
// their own (while no thread can be had, each writer echoes its own line);
// the program's end waits for them.
void SetTrafficLogConsole(std::FILE* console);
// Waits until the lines logged so far are on the console.
void FlushTrafficLogConsole();

// One daily traffic log, "<prefix>-YYYYMMDD.LOG". It moves to the file of the
// new date at the first line of each day (the whole date counts, so a log
// that stays quiet for a month still moves on); a file that cannot be opened
// stays closed until the date changes. Lines are written under a lock, each
// echoed to the traffic console unless the echo is off.
class DailyTrafficLog {
 public:
  // directory: asked at each open (empty: the program directory); flush:
  // asked at each line whether to push it to the disk.
  DailyTrafficLog(std::string prefix, std::function<std::string()> directory,
                  std::function<bool()> flush = {});
  ~DailyTrafficLog();
  DailyTrafficLog(const DailyTrafficLog&) = delete;
  DailyTrafficLog& operator=(const DailyTrafficLog&) = delete;

  // Opens the day's file when closed; true when open afterwards.
  bool Open();
  bool IsOpen() const;
  // Writes a complete line (ending in CR LF).
  void Append(std::string_view line);
  void Close();
  void SetEcho(bool on) { echo_.store(on); }

 private:
  bool OpenLocked(const platform::LocalTime& t);

  const std::string prefix_;
  const std::function<std::string()> directory_;
  const std::function<bool()> flush_;
  std::atomic<bool> echo_{true};
  mutable std::mutex mu_;
  std::optional<platform::ShareFile> file_;
  long date_ = -1;  // the date of the open file as YYYYMMDD; -1 when none
};

}  // namespace gw
