// The client side of a CIMD2 connection: per-socket state (packet numbers,
// bytes read ahead, whether the connection was lost) under a lock, the
// request/response exchange, and the answers to what the SMSC sends on its
// own (deliver message, deliver status report, alive).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/trevane/cimd_message.h"
#include "platform/trevane/cimd_packet.h"
#include "platform/trevane/trevane_api.h"

namespace trevane {

// How long a request waits for its response, and a send for the socket.
inline constexpr int kResponseTimeoutMs = 60000;
inline constexpr int kSendTimeoutMs = 30000;
// Store name under which submits are kept in the message-id store; the same
// for every link, since status reports may come on connections the SMSC opens
// to the gateway, which carry no link name.
inline constexpr const char* kMessageIdStore = "CIMD";
// Error codes the library answers the SMSC with.
inline constexpr int kErrorUnexpectedOperation = 1;
inline constexpr int kErrorSyntax = 2;
inline constexpr int kErrorGeneral = 6;
inline constexpr int kErrorOperationFailed = 9;

// Finds a submit again by its key: the gateway's id, the sender and the
// recipient it was stored with.
using ReceiptLookupFn = std::function<bool(std::string_view key, std::string& gateway_id,
                                           std::string& sender, std::string& recipient)>;
// The lookup in the message-id store of libsulmo.so.
bool LookupInMessageIdStore(std::string_view key, std::string& gateway_id, std::string& sender,
                            std::string& recipient);

// The answer to a request packet from the SMSC (frame parsed with result r),
// after handing a message or status report to the callback; nullopt when the
// packet is not answered (responses, unreadable frames).
std::optional<std::string> AnswerRequest(std::string_view link, const Packet& p, ParseResult r,
                                         const ReceiptLookupFn& lookup,
                                         CIMDReceiveMessageCallbackFn callback);

int Connect(std::string_view link, int socket, std::string_view host, int port);
int Login(std::string_view link, int socket, std::string_view user, std::string_view password);
int Submit(std::string_view link, int socket, const SubmitRequest& m);
int Alive(std::string_view link, int socket);
void Yield(std::string_view link, int socket, int wait_seconds);
bool LinkUsable(std::string_view link, int socket);

}  // namespace trevane
