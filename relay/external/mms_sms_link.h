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
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/net_connection.h"
#include "platform/os/socket.h"

namespace gw {

// Limits of the request parameters and the path.
inline constexpr size_t kMmsSmsPhoneNumberMax = 99;
inline constexpr size_t kMmsSmsCodeMax = 99;
inline constexpr size_t kMmsSmsRefMax = 249;
inline constexpr size_t kMmsSmsPathMax = 2047;

// Answers one request read from a connection of the link server. peer: the
// caller's dotted address.
void ProcessMmsSmsRequest(Connection& connection, std::string_view request,
                          const std::string& peer);

// Answers the one request of an accepted socket, read whole (nullptr: none
// came whole), and closes the connection gracefully.
void ThreadProcessConnectionMMSSMS(platform::Socket socket, const std::string* request);

// Thread procedure: serves the connections of the listener (opened and
// closed by the route's queue worker): each request is read as it comes
// without a worker, and ThreadProcessConnectionMMSSMS answers it on one,
// until the relay stops or the listener is closed.
void ThreadListenForConnectionsMMSSMS(std::shared_ptr<platform::TcpListener> listener);

}  // namespace gw
