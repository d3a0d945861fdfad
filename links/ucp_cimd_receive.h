// The receive side of UCP and CIMD links: the callbacks through which the
// protocol libraries hand on every message and receipt they read, and the
// listeners that accept the connections an SMSC opens to deliver
// (ReceivePort and BindIP of the link's section). Each connection is served
// by a worker of the listener's connection server (core/connection_server.h);
// ReceiveMaxSessions of the link's section bounds them.
//
// Every received message is logged (debug line and SMSIN line) and stored by
// WriteInboundMessage; one that cannot be stored is refused to the SMSC.
#pragma once

#include <string>

namespace gw {

// Listening sockets of the receive ports.
inline constexpr int kReceiveListenBacklog = 100;
// Connections a receive port serves at once unless ReceiveMaxSessions says.
inline constexpr size_t kDefaultReceiveSessions = 16;
// Longest SMSIN text (UDH and message together).
inline constexpr size_t kReceiveSmsInTextMax = 8191;

// The UCP library's callback: logs the message and stores it. 1 when it is
// stored, else 0 (the library refuses it then).
int UCPReceiveMessageCallback(const char* link, const char* sender, const char* recipient,
                              int pid, int dcs, const char* udh_hex, const char* message,
                              int flags, int binary, const char* message_id,
                              const char* extra_parameters);
// The CIMD library's callback: the same without flags, message id or extra
// parameters.
int CIMDReceiveMessageCallback(const char* link, const char* sender, const char* recipient,
                               int pid, int dcs, const char* udh_hex, const char* message,
                               int binary);

// Listener threads of a link with Receive set: listen on ReceivePort (none
// when 0) until the gateway stops or the socket fails.
void ThreadProcessUCPReceive(std::string link_name);
void ThreadProcessCIMDReceive(std::string link_name);
// One accepted connection: pump the library while the SMSC keeps it open.
// The thread closes the socket.
void ThreadProcessUCPReceiveConnection(int socket);
void ThreadProcessCIMDReceiveConnection(int socket);

}  // namespace gw
