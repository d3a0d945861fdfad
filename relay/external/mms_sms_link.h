// The MMS-to-SMS link server: a small web server on the port of an "SMS"
// route. A phone that cannot receive MMS gets an SMS with a link and an
// access code; its browser (WAP or HTML) logs in here with the phone number
// and the code, and gets the message's page and parts from the MMS-to-SMS
// store, adapted to the phone where possible. The first fetch of the page
// marks the message delivered.
//
// Store layout (under GetMmsSmsDataDirectory):
//   LOGIN.WML, LOGIN.HTM              login page templates
//   <c1c2>/<c3c4>/<last six digits>.WML|.HTM   the message page
//   <c1c2>/<c3c4>/<last six digits>/<ref>      its parts
//   <c1c2>/<c3c4>/<last six digits>.INI        its status file
// where c1..c4 are the code's first four characters (digits).
//
// Tries of a code are spaced out per number and client address
// (relay/external/retrieval_code_guard.h), and the answer to a wrong code is
// sent a second later than the refusal before (a refused log-in of the
// number from the address, RelayRefusedLogins); a right code is answered at
// once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/connection_server.h"
#include "core/net_connection.h"
#include "platform/os/socket.h"

namespace gw {

// Limits of the request parameters and the path.
inline constexpr size_t kMmsSmsPhoneNumberMax = 99;
inline constexpr size_t kMmsSmsCodeMax = 99;
inline constexpr size_t kMmsSmsRefMax = 249;
inline constexpr size_t kMmsSmsPathMax = 2047;

// What became of one request.
struct MmsSmsAnswer {
  // Not answered yet: its code is checked only after this wait
  // (relay/external/retrieval_code_guard.h); ask again then.
  std::chrono::milliseconds hold{0};
  // An answer to send after its delay (a wrong code's).
  PutOffAnswer put_off;
};

// Answers one request read from a connection of the link server, or says
// when to ask again. peer: the caller's dotted address. may_wait false: a
// code that would have to wait is answered "try again later" unchecked.
MmsSmsAnswer ProcessMmsSmsRequest(Connection& connection, std::string_view request,
                                  const std::string& peer, bool may_wait = true);

// One accepted connection of the link server: its request is read as it
// comes, answered (ThreadProcessConnectionMMSSMS in the debug log), and the
// connection closed gracefully; a wait for a code check and a wrong code's
// delayed answer hold no worker. A number and code in the request line are
// checked before the request's body is read back from disk: while the check
// waits, and for a wrong code, the body stays there and is never read back.
std::unique_ptr<ServedConnection> ServeMmsSmsConnection(platform::Socket socket);

// Thread procedure: serves the connections of the listener (opened and
// closed by the route's queue worker) until the relay stops or the listener
// is closed.
void ThreadListenForConnectionsMMSSMS(std::shared_ptr<platform::TcpListener> listener);

// Forgets every count of wrong codes (tests).
void ResetRetrievalCodesForTesting();

}  // namespace gw
