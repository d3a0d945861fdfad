// One web connection, plain or SSL, from accept to close: the request is
// read, redirected to HTTPS when the gateway wants that, held to the IP
// restrictions, authenticated, and handed to the family that answers it
// (message submission, the web menu, or a "not available" answer for the
// kinds of request this gateway does not serve).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/connection_server.h"
#include "core/http_server.h"
#include "core/net_connection.h"
#include "core/socket_close.h"
#include "platform/os/socket.h"
#include "web/web_auth.h"

namespace gw {

// One accepted web connection as the listener's connection server serves it
// (core/connection_server.h): Serve runs the server side of the handshake
// (ssl) and reads the request as it comes, in steps that never wait for the
// client. The whole request is judged by its head first
// (JudgeWebRequestHead): one answered there (a log-in refused, or waiting
// for its turn) is never read back. Else it is read back after its turn at
// the gate for finished bodies, which it waits for without a worker, and
// answered, unless the answer is put off: then the next Serve, after the
// delay, sends it; or, for a log-in that waits for the end of its client's
// delay, judges or serves the request anew. The socket is closed gracefully
// at the end.
class WebConnection : public ServedConnection {
 public:
  WebConnection(platform::Socket socket, bool ssl);
  ~WebConnection() override;
  int fd() const override { return socket_.fd(); }
  ServeStep Serve() override;
  void Abandon() override;
  // No room to wait with its answer, or for its log-in's turn: 503.
  ServeStep Busy() override;

 private:
  ServeStep Judge();
  ServeStep ReadBack();
  ServeStep Answer(std::string request);
  // Closes the connection gracefully, draining what its client still sends
  // for up to drain_seconds.
  void Finish(int drain_seconds = kGracefulCloseSeconds);

  platform::Socket socket_;
  const bool ssl_;
  Connection connection_;
  bool handshake_done_;
  std::string peer_;
  ProcessReadOptions read_options_;
  std::optional<RequestReader> reader_;
  BodyGate::Ticket ticket_;  // of the request being answered
  bool answered_ = false;  // the request was served: an answer put off may be due
  PutOffAnswer put_off_;
  WaitingRequest waiting_;  // the request, while its log-in waits for its turn
  // The log-in judged by the request's head, accepted.
  std::optional<WebIdentity> judged_;
  bool reading_back_ = false;  // the request waits for its turn at the gate
};

// Serves one accepted connection on the calling thread, waiting out a delay
// itself; ssl runs the server side of the handshake first. Closes the socket
// gracefully at the end.
void ThreadProcessConnection(platform::Socket socket, bool ssl);

// Answers the one request of an established connection (read whole by
// ProcessRead), or returns the answer to send after a delay (with again: the
// request is to be served anew after the delay, its log-in waiting for the
// end of its client's delay; the request then goes to *again). peer is the
// peer's dotted address; plain is true on the plain web port.
// With judged, the request's head passed the redirect, the IP restriction
// and its log-in already (JudgeWebRequestHead): its identity.
PutOffAnswer ServeWebRequest(Connection& connection, std::string request, const std::string& peer,
                             bool plain, std::string* again = nullptr,
                             const WebIdentity* judged = nullptr);

// What a whole request's head tells before its body is read back.
struct HeadJudgement {
  // Answered already (redirected, its address refused), its answer put off
  // (a log-in refused), or its log-in waiting for its turn (put_off.again):
  // its body is not needed.
  bool answered = false;
  PutOffAnswer put_off;
  // Its log-in, judged by credentials that come whole in the head and
  // accepted.
  std::optional<WebIdentity> identity;
};
// Judges a request by its header block (head; whole_line: its request line
// stands whole there; body: a body follows it) as ServeWebRequest would: the
// redirect to HTTPS, the IP restriction, and its log-in where the
// credentials come in the head (an Authorization, or User and Password in
// the request line). Of the administration site and the provisioning
// interface it refuses what their heads tell: the client's address, and the
// administrator's log-in where the head shows one is needed. Neither
// answered nor judged: the whole request tells (ServeWebRequest).
HeadJudgement JudgeWebRequestHead(Connection& connection, std::string head, bool whole_line,
                                  bool body, const std::string& peer, bool plain);

// The redirect to the SSL port for host (a port in it is dropped) and path
// ("/ADMIN" or "/").
std::string HttpsRedirect(std::string_view host, unsigned ssl_port, std::string_view path);

}  // namespace gw
