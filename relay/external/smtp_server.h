// The relay's SMTP server. It converts nothing itself: per RCPT TO it decides
// whether the recipient is acceptable and of which class, applies
// authentication, quotas and pre-authorisation, and writes each accepted
// message as an inbound mail file (InboundMailFile) into PLENKOIN, where the
// inbound mail worker picks it up:
//
//   Received: from <helo> [<peer>] (<mail from>) by <host>; <date>
//   X-PLENKO-RCPT-TO: <recipient in its class form>     one per recipient
//   X-PLENKO-Auth-User: <account> | VASP:<account>      when logged in
//   X-PLENKO-Sender-Override: <value>                   when one applies
//   X-PLENKO-Received-From: <peer>
//   <the message, up to the CRLF before the final ".">
//
// The message is stored as its sender wrote it: the transparency dot the
// client put before every line that begins with "." is taken off once, here,
// so every reader of a stored mail reads the file as it stands (the POP3
// server and the SMTP client add dots again on their own wire).
//
// Class forms: "SMS:<number>", "WAPP:<number>", "LOCALEMAIL:<account>",
// "REMOTEEMAIL:<address>", or an MMS recipient (a relay user's number, as
// routed, possibly with "/TYPE=").
//
// Command lines are cut at their first control byte, so nothing a client
// sends can start a header line of its own in the stored file. The lines
// above the message are the relay's alone: header lines of the message whose
// names begin "X-PLENKO" are dropped before it is stored (see
// StripRelayControlHeaders).
//
// The two line readers here are shared with the POP3 server.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/body_spool.h"
#include "core/connection_server.h"
#include "core/net_connection.h"
#include "platform/os/socket.h"

namespace gw {

// Bounds of the connection state.
inline constexpr size_t kSmtpPeerMax = 50;
inline constexpr size_t kSmtpHeloMax = 150;
inline constexpr size_t kSmtpMailFromMax = 250;
inline constexpr size_t kSmtpSubmitterMax = 512;
inline constexpr size_t kSmtpUserMax = 100;
inline constexpr size_t kSmtpRecipientsMax = 200100;
inline constexpr size_t kAuthEMailValueMax = 500;
inline constexpr unsigned kAuthEMailEntriesMax = 10000;
inline constexpr unsigned kSystemUsersMax = 100;
inline constexpr unsigned kDomainAliasesMax = 10;
// Command lines are read up to this many bytes.
inline constexpr size_t kCommandLineMax = 1048575;
// Message bytes kept; a longer message is refused (its rest is read and
// dropped so that the dialogue stays in step).
inline constexpr size_t kMessageKeptMax = 10502144;
// The end marker is looked for within this many of the last bytes received.
inline constexpr size_t kMessageMarkerWindow = 517;
inline constexpr int kSmtpCommandSeconds = 120;
// The reply of a session that cannot be served now (no room to wait out a
// log-in's delay): the client closes and tries again later.
inline constexpr char kSmtpBusyAnswer[] = "421 Too busy, try again later";
inline constexpr int kSmtpDataSeconds = 300;
// The reply to a message that finds no room to be kept (a full disk, or the
// bound of bodies in flight): the sender keeps the mail and tries again.
inline constexpr char kSmtpNoRoomAnswer[] = "451 Insufficient Memory";
// A message whose rest is dropped (no room for it) must keep coming: after
// this long without data the session ends.
inline constexpr int kSmtpDroppedDataSeconds = 10;
// A refused AUTH LOGIN is answered after this many milliseconds times the
// session's refusals so far, or after the delay of the run of refused
// log-ins it belongs to (RelayRefusedLogins, RefusalDelay: of the account
// from the client address, or of the address when it guesses across
// accounts) when that is longer; while that delay runs, no AUTH LOGIN that
// waits for it is answered, right or wrong: a guesser who opens a new
// session for each guess, or many at once, is slowed down as much as one who
// keeps a session.
inline constexpr int kLoginDelayStepMs = 5000;
// A session's refusals counted at most (its delay stops growing there).
inline constexpr int kMaxSessionLoginFailures = 1000;
inline constexpr int kListenerRetryMs = 5000;
// A distribution list line is read up to this many bytes.
inline constexpr size_t kDistributionLineMax = 1024;

// A command line as it arrives: bytes are taken until they hold a line end
// (CR LF or LF) or more than kCommandLineMax of them came; NUL bytes become
// blanks. Only the first line is used; what follows it in the same read is
// dropped.
class CommandLineReader {
 public:
  // Takes the bytes of one read; true once a line end is in.
  bool Take(std::string_view data);
  // More than kCommandLineMax bytes came without a line end.
  bool full() const { return text_.size() > kCommandLineMax; }
  // At most this many bytes are to be read next.
  size_t room() const { return kCommandLineMax + 1 - std::min(text_.size(), kCommandLineMax); }
  // The first line, without its line end.
  std::string Line() const;
  const std::string& text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

// A message as it arrives, up to its end marker: "\r\n.\r\n" or "\n.\n"
// (or a text that is only ".\r\n" or ".\n": an empty message). With
// negative_reply_ends, a text beginning with '-' ends at its first line end
// (a negative POP3 answer). Bytes beyond kMessageKeptMax are not kept: only
// the last ones are, to find the marker. NUL bytes become blanks.
class MessageReader {
 public:
  explicit MessageReader(bool negative_reply_ends = false)
      : negative_reply_ends_(negative_reply_ends) {}
  // Takes the bytes of one read; true once the message is whole: text()
  // then holds it without the marker.
  bool Take(std::string_view data);
  std::string& text() { return text_; }
  // More than kMessageKeptMax bytes came.
  bool overflow() const { return full_; }
  // Keeps no more of the message than finding its end needs, from now on.
  void Drop();
  bool dropped() const { return dropped_; }
  // The bytes taken so far, kept or not.
  size_t received() const { return received_; }
  // The bytes of the message kept: all it holds, or once it overflowed,
  // what it held then.
  size_t kept() const { return full_ ? kept_ : text_.size(); }

 private:
  bool negative_reply_ends_;
  std::string text_;
  bool full_ = false;
  bool dropped_ = false;
  std::string tail_;
  size_t received_ = 0;
  size_t kept_ = 0;
};

// A mail's DATA as the SMTP server reads it, up to its end marker as
// MessageReader finds it (the marker and what follows it are no part of
// it; NUL bytes become blanks): the message goes to a BodySpool as it
// arrives, its first bytes in memory and the rest in a file of its own
// (core/body_spool.h). A message of more than kMessageKeptMax bytes, or one
// that finds no room on disk, keeps nothing more: only its end is looked for.
class MailDataReader {
 public:
  explicit MailDataReader(BodyDisk& disk = ProcessBodyDisk()) : message_(disk) {}
  // Takes the bytes of one read; true once the end marker is in. Bytes
  // behind the marker in the same read are not read as anything.
  bool Take(std::string_view data);
  // More than kMessageKeptMax bytes came.
  bool overflow() const { return overflow_; }
  // The message found no room on disk.
  bool no_room() const { return message_.no_room(); }
  // Nothing more of the message is kept (overflow or no room).
  bool dropped() const { return overflow_ || message_.no_room(); }
  // The bytes taken so far, kept or not.
  size_t received() const { return received_; }
  // The bytes of the message kept: all of it, or what it held when it
  // overflowed.
  size_t kept() const { return overflow_ ? kept_ : message_.size(); }
  // The whole message, once its end is in (read back from disk: false when
  // that failed).
  bool ReadAll(std::string& out) const { return message_.ReadAll(out); }
  bool on_disk() const { return message_.on_disk(); }

 private:
  void Keep(std::string_view bytes);
  BodySpool message_;
  std::string pending_;   // the last bytes, which the marker may yet claim
  bool started_ = false;  // the message's first bytes are known not to be its end
  bool overflow_ = false;
  size_t received_ = 0;
  size_t kept_ = 0;
};

// Reads until the text holds a line end (CR LF or LF), more than timeout
// seconds pass without data, the peer closes or kCommandLineMax bytes came.
// True when a line end arrived; callers use the first line only.
bool WaitForResponsePOP3(Connection& connection, std::string& text, int timeout_seconds,
                         const std::atomic<bool>* stop = nullptr);
// Reads until "\r\n.\r\n" or "\n.\n" (or a text that is only ".\r\n" or
// ".\n": an empty message); the text is cut before the marker. With
// negative_reply_ends, a text beginning with '-' ends at its first line end
// (a negative POP3 answer). Bytes beyond kMessageKeptMax are not kept;
// *overflow (when given) tells whether that happened.
bool WaitForResponseMultiLinePOP3(Connection& connection, std::string& text, int timeout_seconds,
                                  bool negative_reply_ends = true,
                                  const std::atomic<bool>* stop = nullptr,
                                  bool* overflow = nullptr);
// Offset of the end marker in text, looked for from 'from' on; npos when
// absent. An empty message (the text is just "." and a line end) gives 0.
size_t FindMessageEndMarker(std::string_view text, size_t from);

// Ends the text at its first byte below 0x20.
void CutAtControlChar(std::string& text);

// The message as the server stores it. In its header block (the lines up to
// the first empty one) every line whose name begins "X-PLENKO" (without
// regard to case) is dropped together with the continuation lines that follow
// it, as are continuation lines at the very start (they would continue the
// relay's own last line); a CR that does not end a line becomes a blank, so
// no reader can find a line start inside another line. The empty line and
// the body stay exactly as they came. Takes the message without its
// transparency dots (WithoutTransparencyDots).
std::string StripRelayControlHeaders(std::string_view message);
// The message a client meant, of the DATA it sent (without the end marker):
// a line that begins with "." loses that first dot, the transparency dot the
// client added.
std::string WithoutTransparencyDots(std::string_view data);

// Whether an entry of [AuthEMail] / [AuthEMailSMS] ("User1"... up to the
// first empty key; "pattern[,value]") matches the sender; the entry's value
// goes to value when given.
bool FindAuthEMailSender(std::string_view sender, std::string* value);
bool FindAuthEMailSMSSender(std::string_view sender, std::string* value);

// One SMTP conversation without its socket: a line in, a reply out.
class SmtpSession {
 public:
  enum class Expect { kCommand, kAuthUser, kAuthPassword, kData, kClosed };

  // peer: the client's dotted address. mail_in_dir: where messages go (with
  // a final '/'); empty: PLENKOIN in the program directory.
  explicit SmtpSession(std::string peer, std::string mail_in_dir = {});

  // The greeting; also checks the trusted-client list and the VASP admitted
  // by address.
  std::string Start();
  // Handles one line as the state expects (a command, or an AUTH LOGIN
  // answer); the reply to send (may hold several lines joined by CR LF).
  std::string HandleLine(std::string line);
  // Stores the message received after DATA (without its end marker).
  std::string HandleMessage(std::string_view message);
  // Ends the transaction of a message that was not stored: too large
  // ("552"), or without room on disk (kSmtpNoRoomAnswer). bytes: the size
  // its log line gives.
  std::string DropMessage(size_t bytes, bool too_large);

  // A log-in that HandleLine could not check yet, while the delay of the
  // client's refused log-ins runs: the reply is empty, and ResumeLogin is to
  // be called after login_wait().
  std::chrono::milliseconds login_wait() const { return login_wait_; }
  std::string ResumeLogin();

  Expect expect() const { return expect_; }
  // After a failed login: how long to wait before the reply is sent
  // (kLoginDelayStepMs).
  std::chrono::milliseconds login_delay() const { return login_delay_; }
  // A transaction is open: MAIL FROM or an accepted RCPT TO, not yet ended
  // by DATA or RSET.
  bool in_transaction() const { return transaction_ || !recipients_.empty(); }
  const std::vector<std::string>& recipients() const { return recipients_; }
  bool authenticated() const { return authenticated_; }
  const std::string& user() const { return user_; }
  const std::string& submitter() const { return submitter_; }
  const std::string& sender_override() const { return sender_override_; }
  bool text_only() const { return text_only_; }
  // The path of the last stored message.
  const std::string& stored_path() const { return stored_path_; }

 private:
  std::string Auth(std::string_view argument);
  std::string FinishAuth();
  std::string MailFrom(std::string_view argument);
  std::string RcptTo(std::string_view argument);
  std::string Reject(std::string_view reply, std::string_view recipient);
  bool FindRelayRecipient(std::string& name) const;
  std::string ExpandDistributionList(const std::string& list_name, bool sms, bool wapp,
                                     bool& found);
  std::string CheckAccepted(std::string& entry, bool mms_class, std::string_view bare);
  void Reset();

  std::string peer_;
  std::string mail_in_dir_;
  Expect expect_ = Expect::kCommand;
  std::string helo_;
  std::string mail_from_;
  std::string submitter_;
  bool authenticated_ = false;
  bool vasp_ = false;
  bool auth_by_sender_ = false;
  bool text_only_ = false;
  bool override_forbidden_ = false;
  std::string user_;
  std::string password_;
  std::string sender_override_;
  int failed_logins_ = 0;
  std::chrono::milliseconds login_delay_{0};
  std::chrono::milliseconds login_wait_{0};
  bool transaction_ = false;
  std::vector<std::string> recipients_;
  std::string stored_path_;
};

// One accepted connection as a connection server serves it
// (core/connection_server.h): the greeting, then each command as it comes,
// and the message after DATA as it comes (MailDataReader), without a worker
// between them. A session waits as idle between commands, in transaction
// between MAIL FROM and the end of DATA, and as a request under way while a
// command line or the message is arriving. The reply to a refused log-in,
// a log-in while the client's delay runs, and a whole message held on disk
// while it waits for its turn at the gate for finished bodies (nothing more
// is read from its client meanwhile), wait without a worker.
std::unique_ptr<ServedConnection> NewSmtpConnection(platform::Socket socket);

// Runs one accepted connection to its end (QUIT, time-out, close or stop)
// on the calling thread. login_delay_step_ms: stands for kLoginDelayStepMs
// in the pause of a failed login, which is scaled by it (tests shorten it).
void ThreadProcessConnectionSMTP(platform::Socket socket,
                                 int login_delay_step_ms = kLoginDelayStepMs);
// Serves connections until the relay stops or the listener is closed;
// [PLENKO] SMTPMaxSessions (default 256) bounds the sessions at once,
// SMTPMaxSessionsPerAddress (default 32) those of one client address
// (core/connection_server.h).
void ServeSmtpConnections(platform::TcpListener& listener);
// Listener thread: opens [PLENKO] SMTPPort (retrying every 5 seconds) and
// serves it until the relay stops.
void ThreadListenSMTPIn();

}  // namespace gw
