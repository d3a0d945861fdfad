// The relay's socket and HTTP plumbing for its servers and clients: the local
// address that its listeners and outgoing connections bind to, reading one
// request from a kept-alive connection, and sending a command line.
//
// The rest is shared with the gateway and used as it stands: SendData,
// SendAFile and the HTTP dates (core/http_server.h), chunked coding, header
// values and ReadHttpRequest (core/http_message.h, with Relay().stop), and the
// HTTP client (core/http_client.h: RetrieveURL with RelayUrlClient(), and
// HttpResponseWait with Relay().stop and the caller's time-out).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/connection_server.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "core/net_connection.h"
#include "core/refused_logins.h"
#include "platform/os/socket.h"

namespace gw {

// Most characters of [PLENKO] IPAddress that are read.
inline constexpr size_t kRelayIpAddressMax = 250;

// The local address as dotted text: setting (the [PLENKO] IPAddress value)
// when it is one of this host's IPv4 addresses, else "" (any address).
std::string BindAddressFromSetting(std::string_view setting);
// The same for the relay's PLENKO.INI.
std::string GetBindAddressTextRelay();
// The relay's local address in network order; 0 for any.
uint32_t GetBindAddressRelay();

// Binds the socket to the relay's local address and port (0: any port). 0 on
// success, -1 on failure (errno).
int BindLocalAddress(int fd, uint16_t port);

// Reads the next request of a kept-alive connection into request: the bytes
// left in pipeline by the previous call come first, and pipeline keeps what
// arrives behind this request. Chunked bodies are complete at their last
// chunk and come with the coding removed. Ends unsuccessfully when stop is
// set, after 180 seconds without data, when the request is not complete
// within [PLENKO] WebRequestDeadline seconds of its first byte, at the end
// of the stream, on an error or an invalid chunked coding (ProcessRead of
// core/http_server.h).
bool ProcessReadRelay(Connection& connection, std::string& request, std::string& pipeline,
                      const std::atomic<bool>& stop);
// What ProcessReadRelay asks of ProcessRead, for reading in steps
// (RequestReader).
ProcessReadOptions RelayReadOptions(std::string& pipeline, const std::atomic<bool>& stop);

// Sends the text and CR LF in one piece and logs the text under
// "SendCommand". True when everything went out.
bool SendCommand(Connection& connection, std::string_view text);
// The same for a command that carries a password: the log shows "****".
bool SendSecretCommand(Connection& connection, std::string_view text);

// The relay as the host of its connection servers (core/connection_server.h):
// its stop flag and debug log.
ConnectionServerHost RelayServerHost();
// A [PLENKO] setting as the connection servers read them.
std::string RelayServerSetting(std::string_view key);

// Whether a log-in of user with password from peer may be checked and
// answered now: false while the delay of the refused log-ins it waits for
// runs, or another log-in has the turn (RelayRefusedLogins().Wait), with
// put_off set to serve the request again once it is over.
bool RelayLoginTurn(std::string_view peer, std::string_view user, std::string_view password,
                    PutOffAnswer& put_off);
// A refused log-in: counts it against the peer's address and the account
// in RelayRefusedLogins (user: the name it tried, password: the one it
// tried; a repeat of one refused lately is not counted) and gives answer
// back to be sent only after the delay (logged under routine): RefusalDelay,
// or what delay_of makes of the count of refusals in a row
// (RefusedLogins::Refuse).
PutOffAnswer RefusedLoginAnswer(std::string_view routine, std::string_view peer,
                                std::string_view user, std::string_view password,
                                std::string answer, const RefusedLogins::DelayOf& delay_of = {});

// What the relay fetches URLs with: its SSL library when that started, its
// stop flag and its local address.
UrlClientContext RelayUrlClient();

// How long the gateway's web port may take for a whole answer to the relay's
// requests (a text SMS with a link, a password, a user's test message). The
// gateway may put off its answer for a while (a log-in from an address with
// refused log-ins waits up to 100 seconds), and each wait for its data lasts
// 120 seconds as every answer's does; a gateway that trickles its answer
// holds the relay's thread no longer than this.
inline constexpr int kGatewayAnswerDeadlineSeconds = 300;
// RelayUrlClient for the requests to the gateway's web port.
UrlClientContext RelayGatewayUrlClient();

}  // namespace gw
