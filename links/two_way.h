// 2-way commands: a received message that no earlier step took is answered by
// a command the administrator lists in GORVAN.INI ([GORVAN]
// ReceiveSMSCommand1, 2, ...): a program to run, a URL to fetch or a
// "mailto:" address. The command's answer (program output, URL body) can go
// back to the sender as a reply, queued as ordinary outbound queue files.
//
// Each command entry holds up to four tab-separated fields: keyword pattern,
// command, reply flag and recipient patterns. Placeholders in the command
// (@@SENDER@@, @@RECIP@@, @@SMS@@, @@FULLSMS@@ and the others of the table
// in GetProgramToExecute) are filled with the message's values:
// percent-encoded in URLs, plainly in program command lines.
//
// Program commands never pass through a shell. The administrator's command
// line is split into arguments first (platform::SplitCommandLine) and each
// argument is filled on its own, so a value from the phone stays inside the
// one argument where its placeholder stands, whatever blanks, quotes or shell
// syntax it holds, and it cannot name the program: placeholders in the
// program name itself are left as written. (A command that hands a
// placeholder to a shell of its own, such as sh -c "... @@SMS@@", gives that
// shell the phone's text as script; pass values as separate arguments
// instead: sh script.sh @@SMS@@.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gw {

// How long a started program is waited for; it runs on afterwards and is
// reaped when it ends.
inline constexpr int kTwoWayProgramWaitMs = 300000;
// Most bytes of program output read for the reply.
inline constexpr size_t kTwoWayOutputMax = 10240 - 1;

// True when the text matches the pattern: '?' takes any one character, '*'
// skips to the first occurrence (without regard to case) of the literal text
// behind it, with no backtracking; a '*' followed by nothing, '*' or '?'
// matches the rest at once. Other characters compare without regard to case.
bool MatchWildcard(std::string_view pattern, std::string_view text);
// True when any comma-separated pattern of the list matches (blanks before a
// pattern skipped).
bool MatchWildcardList(std::string_view list, std::string_view text);

// What the inbound worker read from the SMS-IN file.
struct TwoWayMessage {
  std::string sender, recipient, data, udh;  // data: UTF-8 text, or hex when binary
  uint8_t dcs = 0, pid = 0;
  bool binary = false;
  // A delivery receipt: its command runs, but nothing is sent back to its
  // sender, the phone a message of ours went to (an answer to each receipt
  // would be a message asking for a receipt in turn, without end).
  bool receipt = false;
  std::string message_id;  // the received file's name in SMS-IN
  std::string smpp_options, service_type, route_name, receipt_message_id;
  std::string date, time;  // "YYYYMMDD", "hhmmss"
};

struct TwoWayCommand {
  // The URL, "mailto:" and address, or the program command line, with the
  // placeholders filled. A program command line is written so that
  // platform::SplitCommandLine gives back exactly the filled arguments.
  std::string command;
  bool reply = false;
};

// Chooses the command for the message from the entries of GORVAN.INI and
// fills its placeholders. message.data is converted as the command needs: to
// the ReceiveSMSCharset (or, for programs, DefaultCodePage) code page, and
// for a "mailto:" command holding @@SMSPREFIX@@ cut to the text after the
// first word. False when no entry takes the message.
bool GetProgramToExecute(TwoWayMessage& message, TwoWayCommand& command);

enum class CommandOutcome {
  kDone,             // handled (the received message is deleted)
  kKeepForNextPass,  // a temporary failure: try again on the next pass
  kBad,              // the URL answered with an HTTP error (renamed ".BAD")
};

// Runs the command chosen for the message: fetches a URL (through proxy,
// "host[:port]" or empty), writes a "mailto:" message into the relay's mail
// queue, or starts a program and waits for it up to program_wait_ms. Replies
// and error replies go to the message's sender through BuildSMSReply.
// Logged under "ThreadProcessInboundSMS", starting with "Executing %s".
CommandOutcome ExecuteTwoWayCommand(const TwoWayCommand& command, const TwoWayMessage& message,
                                    std::string_view proxy,
                                    int program_wait_ms = kTwoWayProgramWaitMs);

// Queues text from sender to recipient in the outbound queue: in the GSM
// alphabet when the text survives it, else as UCS-2; cut into concatenated
// parts when it does not fit one message, unless SendLongMessagesAsIs is on.
void BuildSMSReply(std::string_view recipient, std::string_view sender, std::string_view text);

}  // namespace gw
