// /PROVISION: the plain-text interface for provisioning systems. One request
// adds, changes or deletes a gateway SMS account, checks or tops up its
// credit balance, adds, changes or deletes a user of the MMS relay (in the
// relay's account store), or registers the address of a client of the
// virtual SDK link. The answer is text/plain: "OK" (and at most one information line) or
// "ERROR" and the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/connection_server.h"
#include "core/net_connection.h"
#include "web/request_params.h"

namespace gw {

// SDK link clients: key = phone number, value = address ":" port.
inline constexpr const char* kSdkLinkSection = "SDKLink";

// The whole answer to one provisioning request from peer (dotted address)
// and its source port: the 403 page for a refused address, 401 without the
// administrator's credentials (SDK link requests need none), else the
// text/plain result. It counts no refused log-in (the connection's
// ProcessGatewayProvisionRequest judges the log-in first).
std::string ProvisionAnswer(const WebRequest& request, const std::string& peer, uint16_t peer_port);

// What a request is refused by its head alone (head: its header block;
// whole_line: its request line stands whole there; body: a body follows the
// head), answered as AdminAccessAnswer tells: a refused address, and the
// administrator's log-in where the head shows the request is no SDK link
// request (its query names another Type, or it names none and no body
// follows that could hold one). nullopt: the head does not refuse it; the
// whole request tells.
std::optional<PutOffAnswer> ProvisionHeadRefusal(const WebRequest& head, bool whole_line, bool body,
                                                 const std::string& peer);

// Serves one request on the connection: its address and the administrator's
// log-in (where it is no SDK link request) judged by AdminAccessAnswer, a
// refused log-in's answer or its wait for its turn left in put_off; then
// ProvisionAnswer.
void ProcessGatewayProvisionRequest(Connection& connection, const WebRequest& request,
                                    const std::string& peer, PutOffAnswer& put_off);

}  // namespace gw
