// The relay's web pages as the connection handler reaches them. The pages
// live in their own modules; the program installs them here at start-up, so
// that the web server links without them. Each handler serves one whole
// request and writes its answer to the connection; the web server closes the
// connection afterwards. A handler that is not installed answers a
// "501 Not Implemented" page.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/connection_server.h"
#include "core/net_connection.h"

namespace gw {

// One request as a page handler gets it.
struct RelayPageRequest {
  Connection& connection;   // where the answer goes
  std::string_view request; // the whole request: header block and body
  size_t header_length = 0; // offset of the body; request.size() without one
  std::string_view peer;    // dotted IPv4 address of the peer
  // Where a handler leaves an answer that is to be sent only after a delay
  // (instead of sending it); the web server sends it without a worker
  // waiting.
  PutOffAnswer& put_off;
};

using RelayPageHandler = std::function<void(const RelayPageRequest& request)>;
// Judges the log-in of a whole request by its header block (head) before
// its body is read back: true when it is answered so (on the connection, or
// in put_off: a refusal's answer, or again while the log-in waits for its
// turn); false when the page serves the whole request.
using RelayLogInJudge = std::function<bool(Connection& connection, std::string_view head,
                                           std::string_view peer, PutOffAnswer& put_off)>;

struct RelayPageHandlers {
  RelayPageHandler admin;             // paths beginning "/ADMIN"
  RelayPageHandler provision;         // paths beginning "/PROVISION?"
  RelayPageHandler signup;            // paths beginning "/SIGNUP"
  RelayPageHandler recover_password;  // paths beginning "/PASSWORD"
  RelayPageHandler user;              // paths beginning "/USER"
  RelayPageHandler mm7;               // paths beginning "/mm7": the MM7 server
  RelayLogInJudge admin_log_in;       // of requests for /ADMIN and /PROVISION?
  RelayLogInJudge user_log_in;        // of requests for the user pages
  RelayLogInJudge mm7_log_in;         // of requests for the MM7 server
};

// Installs the handlers (replacing all earlier ones); safe to call while
// connections are served.
void SetRelayPageHandlers(RelayPageHandlers handlers);
// A copy of the installed handlers.
RelayPageHandlers GetRelayPageHandlers();

// The answer of a page that is not installed: "501 Not Implemented" with a
// short HTML page naming what is missing.
void SendPageNotAvailable(Connection& connection, std::string_view what);

}  // namespace gw
