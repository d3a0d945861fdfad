// The gateway's own SMPP server: client applications bind to it with an
// account of the account file. A transmitter only submits (each submission
// goes through SMPPServerReceiveMessageCallback, links/smpp_client_submit.h);
// a receiver or transceiver also receives, as deliver_sm, every entry waiting
// in the account's mailbox USERS/<account>/Q.
//
// The protocol work is done by the server operations of the SMPP library
// bound at start-up (Gateway().smpp_library); this file holds the listeners,
// the session loop, the list of bound connections, the per-account pacing
// state and the library's activity callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "links/queue_file.h"
#include "platform/os/socket.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {

// A client has this long to bind after it connected.
inline constexpr int kSmppLoginWaitSeconds = 120;
// [GORVAN] SMPPServerEnquireLink and SMPPServerValidateUserInterval.
inline constexpr long kDefaultSmppServerEnquireLink = 120;
inline constexpr long kDefaultSmppServerValidateUserInterval = 60;
// Failed logins: the rejection waits the count of failures in a row from the
// client's address (at most this many) plus kFailedLoginBaseDelaySeconds.
inline constexpr uint32_t kFailedLoginCountMax = 100;
inline constexpr uint32_t kFailedLoginBaseDelaySeconds = 5;
// bind response status for a refused login.
inline constexpr int kSmppStatusBindFailed = 0x0D;
// Statuses of a deliver_sm answer that say "not now" rather than "never":
// the entry is kept and tried again (so are the library's own results, no
// answer and a broken connection). Any other status refuses the entry for
// good.
inline constexpr int kSmppStatusSystemErrorAnswer = 0x08;
inline constexpr int kSmppStatusQueueFull = 0x14;
inline constexpr int kSmppStatusThrottled = 0x58;
inline constexpr int kSmppStatusTemporaryAppError = 0x64;
// Longest account name kept in an account state.
inline constexpr size_t kSmppAccountNameMax = 203;
// Longest extra parameters built for a mailbox entry.
inline constexpr size_t kMailboxExtraMax = 749;

// ---- Listeners and sessions ----

// Listener threads for the plain and the SSL SMPP port: serve connections
// until the gateway stops or the listener is closed (core/connection_server.h).
// A connection waits without a thread for its TLS handshake and its client's
// first PDU (whole, without SSL) within the 120 seconds of the bind wait;
// then a session runs on a worker, which may be ended to make room for new
// connections while it waits for the bind. [GORVAN] SMPPServerMaxSessions
// (default 256) bounds the bound sessions of each listener, twice that the
// open connections, and SMPPServerMaxSessionsPerAddress (default 32) the
// connections of one client address. With every session place taken, a
// further bind is answered at once with the system error status (0x08),
// before its login is looked at, and its connection closed; a session's
// place is free again as soon as it ends (its client's unbind answered). The
// first listener to run registers the library callbacks
// (RegisterSmppServerCallbacks).
void ThreadListenForSMPPConnections(platform::TcpListener& listener);
void ThreadListenForSSLSMPPConnections(platform::TcpListener& listener);

// One session on an accepted socket, on the calling thread: with ssl the
// server side of the handshake first; then the bind, the login check (a
// refusal is answered after its delay) and the transmitter or receiver loop.
// Ends with the socket closed. The listeners serve the same session on a
// worker, which a refusal's delay does not hold.
void ThreadProcessSMPPConnection(platform::Socket socket, bool ssl);
void ThreadProcessPlainSMPPConnection(platform::Socket socket);
void ThreadProcessSSLSMPPConnection(platform::Socket socket);

// Gives the bound SMPP library the server receive callback and, when the
// library offers it, the activity callback. Once per process; later calls do
// nothing.
void RegisterSmppServerCallbacks();

// The library's activity callback: OSKELT_ACTIVITY_PDU touches the
// connection, any other event (unbind) marks it for termination.
void SMPPServerActivityCallback(int socket, int flag);

// Whether the peer is still connected: nothing to read, or data waiting;
// false when the socket reports an error or the end of the stream.
bool IsConnectionAlive(int socket);

// ---- Bound connections ----

// Adds the socket (or touches it when it is listed); true when it is listed
// afterwards.
bool AddSmppConnection(int socket);
void RemoveSmppConnection(int socket);
// Sets the last-activity time to now.
void TouchSmppConnection(int socket);
void SetSmppConnectionTerminate(int socket);
// Last activity (platform::MonotonicMs); 0 for a socket not listed.
int64_t GetSmppConnectionActivityTime(int socket);
// False for a socket not listed.
bool GetSmppConnectionTerminate(int socket);

// ---- Accounts ----

// What is kept for an account that has bound: the pacing of its submissions,
// shared by all its sessions. Entries live until the program ends.
class SmppAccountState {
 public:
  explicit SmppAccountState(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // Milliseconds between two accepted submissions; 0 for none.
  int64_t pacing_interval_ms() const;
  void set_pacing_interval_ms(int64_t ms);

  // Claims the moment (monotonic milliseconds) at which a submission made at
  // now may be accepted: now, or the moment claimed last plus the interval
  // when that is later. The moment becomes the last one claimed, so sessions
  // of one account that submit at once are spaced out between them.
  int64_t ClaimSubmitSlot(int64_t now_ms);

 private:
  const std::string name_;
  mutable std::mutex mu_;
  int64_t pacing_interval_ms_ = 0;
  std::optional<int64_t> last_slot_ms_;
};

// The state of the account (name without regard to case, cut to
// kSmppAccountNameMax); null when none was made.
SmppAccountState* FindSmppAccountState(std::string_view name);
// The same, made when missing.
SmppAccountState& GetSmppAccountState(std::string_view name);

// Why a login (or the re-check of a bound session) fails.
enum class SmppLoginCheck {
  kOk,
  kNoAccount,
  kNoSmppLogin,
  kWrongPassword,   // compared without regard to case
  kAddressRefused,  // outside the account's RestrictIPAddress
};
// Checks an account record (null: no such account) against the bind's
// password and the peer's address.
SmppLoginCheck CheckSmppLogin(const SmsAccountRecord* record, std::string_view password,
                              std::string_view peer);

// The account's mailbox directory USERS/<account>/Q/ in the program
// directory. The name is made safe as a file name, so no account name leads
// out of USERS.
std::string SmppMailboxDirectory(std::string_view account);

// ---- Mailbox delivery ----

// The extra parameters of a mailbox entry's deliver_sm: its SMPPOptions, then
// "ServiceType=" with its service type, joined by "; ", at most
// kMailboxExtraMax characters.
std::string MailboxExtraParameters(const QueuedSms& entry);

// What one pass over a mailbox needs from its session.
struct MailboxSession {
  // Sends the entry as deliver_sm: the answer's command_status, or the
  // library's -1, -2, -3.
  std::function<int(const QueuedSms& entry, const std::string& extra)> deliver;
  // A delivery was answered with 0.
  std::function<void()> delivered;
  // IsConnectionAlive on the session's socket.
  std::function<bool()> alive;
  // False once the session is to end (stop, termination).
  std::function<bool()> go_on;
};

// One pass over the mailbox directory, oldest name first. Each entry is
// claimed before it is read (an entry another session holds is skipped), and
// removed only once the client has accepted it, refused it for good, or when
// it has no recipient. The entry's whole data is handed over. A delivery the
// client refused for now (system error, full queue, throttling, temporary
// application error) or that got no answer keeps the entry with its retry
// count raised, to be tried again by the retry schedule. False when such a
// failure found the connection gone (the session ends).
bool DeliverMailboxEntries(const std::string& mailbox_dir, const MailboxSession& session);

}  // namespace gw
