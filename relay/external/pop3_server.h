// The relay's POP3 server for gateway accounts. An account's mailbox is the
// union of two directories of USERS/<account>/: Q/ (text messages the
// gateway received for it, shown as small plain-text mails) and MMSQ/ (mail
// the inbound mail worker stored for it, sent line by line with a dot put
// before every line that begins with one). Login is USER and
// PASS or APOP against the gateway account file (the SMTP login right admits
// to POP3 too); messages marked with DELE are deleted at QUIT.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection_server.h"
#include "core/net_connection.h"
#include "platform/os/socket.h"

namespace gw {

inline constexpr size_t kPop3UserMax = 250;
inline constexpr int kPop3CommandSeconds = 120;
// The answer to a log-in that cannot be served now (no room to wait out its
// delay): the client tries again later.
inline constexpr char kPop3BusyAnswer[] = "-ERR [SYS/TEMP] Too busy, try again later";
// Text message fields as read from the queue file.
inline constexpr size_t kPop3SmsLineMax = 16384;
inline constexpr size_t kPop3SenderMax = 150;
inline constexpr size_t kPop3UdhMax = 500;
inline constexpr size_t kPop3DataMax = 8192;
inline constexpr size_t kPop3TextMessageMax = 16384;

// The fields of a text message (the [SMS] section of a queue file).
struct Pop3TextMessage {
  std::string sender;
  std::string phone_number;
  std::string udh;
  std::string data;
  uint8_t dcs = 0;
  bool binary = false;
};
// Reads the [SMS] section of a queue file's text.
Pop3TextMessage ParsePop3TextMessage(std::string_view file_text);
// The mail a text message is shown as (lines ended by CR LF, every line of
// the body that begins with '.' doubled), for the account's user name.
std::string FormatPop3TextMessage(const Pop3TextMessage& message, std::string_view user);

// Waits out the delay before a refused log-in is answered.
using Pop3RefusalPause = std::function<void(std::chrono::milliseconds delay)>;

// One POP3 conversation on a connection. A refused log-in (USER and PASS, or
// APOP) counts against the account and the client's address in the relay's
// refused log-ins and is answered only after its delay (refusal()); while
// that delay runs, no log-in of the account from the address (of any
// account, from an address guessing across them) is checked or answered,
// right or wrong (login_wait()). The client then gets a few guesses a second
// at most, however many connections it opens, and other addresses, and the
// other users of its address, are not slowed down.
class Pop3Session {
 public:
  Pop3Session(Connection& connection, std::string peer);

  // Sends the greeting with the APOP time stamp.
  bool Start();
  // Handles one command line; false when the connection is to end (after
  // the refusal, when one is put off).
  bool HandleLine(std::string line);
  // A log-in that could not be checked yet: call ResumeLogin after the wait.
  std::chrono::milliseconds login_wait() const { return login_wait_; }
  bool ResumeLogin();
  // The answer to a refused log-in, to send after its delay.
  const PutOffAnswer& refusal() const { return refusal_; }

  const std::string& timestamp() const { return timestamp_; }
  bool logged_in() const { return logged_in_; }

 private:
  struct Entry {
    std::string name;
    bool mail = false;  // in MMSQ/ (else a text message in Q/)
    // The file listed under the name: a message deleted elsewhere may have
    // its name taken by a new one, which this session never listed.
    uint64_t inode = 0;
    int64_t modified_ns = 0;
  };
  bool Reply(std::string_view text);
  // The end of a log-in checked with secret (ok: accepted).
  bool Login(bool ok, std::string_view secret);
  bool CheckAccount(bool apop, std::string_view secret);
  void BuildList();
  std::string EntryPath(const Entry& entry) const;
  // Whether the open file is the one listed as the entry.
  static bool IsListedFile(const Entry& entry, int fd);
  // The message number of the argument (1..count), 0 when invalid.
  size_t MessageNumber(std::string_view argument) const;
  bool Retrieve(size_t n);
  // Removes the messages marked deleted; false when one could not be
  // removed (it stays in the mailbox).
  bool DeleteMarked();

  // A log-in in the client's turn, or waiting for it (login_wait_).
  bool LogIn(bool apop, std::string secret);

  Connection& connection_;
  std::string peer_;
  std::chrono::milliseconds login_wait_{0};
  bool pending_apop_ = false;  // the log-in waiting for its turn
  std::string pending_secret_;
  PutOffAnswer refusal_;
  std::string timestamp_;
  std::string user_;
  std::string account_dir_;
  bool logged_in_ = false;
  std::vector<Entry> entries_;
  uint64_t total_size_ = 0;
  std::vector<std::string> deleted_;
};

// One accepted connection as a connection server serves it
// (core/connection_server.h): the greeting, then each command as it comes,
// without a worker between them. A session waits as idle before its log-in
// and in transaction after it; a log-in's refusal, and a log-in while the
// client's delay runs, wait without a worker.
std::unique_ptr<ServedConnection> NewPop3Connection(platform::Socket socket);

// Runs a whole conversation on the connection (greeting to end) on the
// calling thread; pause waits out the delays of log-ins (by default a sleep
// that the relay's stop ends).
void RunPop3Connection(Connection& connection, const std::string& peer,
                       Pop3RefusalPause pause = {});
// Thread procedure of one accepted connection.
void ThreadProcessConnectionPOP3(platform::Socket socket);
// Serves connections until the relay stops or the listener is closed;
// [PLENKO] POP3MaxSessions (default 256) bounds the sessions at once,
// POP3MaxSessionsPerAddress (default 32) those of one client address
// (core/connection_server.h).
void ServePop3Connections(platform::TcpListener& listener);
// Listener thread: [PLENKO] POP3Port (empty or 0: no server; read again every
// 5 seconds), retried every 5 seconds while it cannot be opened.
void ThreadListenPOP3In();

}  // namespace gw
