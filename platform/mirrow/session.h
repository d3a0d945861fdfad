// UCP/EMI sessions over the caller's sockets: the state of each socket (its
// receive buffer, transaction numbers, whether it broke), kept per socket
// under a lock, and the operations of the C interface.
#pragma once

#include <string_view>

namespace mirrow {

// A new connection on the socket: forgets what an earlier one left.
int Connect(int socket, std::string_view link, std::string_view host, int port);
int Bind(int socket, std::string_view link, std::string_view user, std::string_view password);
int Submit(int socket, std::string_view link, std::string_view sender,
           std::string_view recipient, int pid, int dcs, std::string_view udh_hex,
           std::string_view data, int flags, bool binary, std::string_view extra);
int CheckLinkStatus(int socket);
int EnquireLink(int socket, std::string_view link, std::string_view user);
void Yield(int socket, std::string_view link, int wait_seconds);

// A value of the extra parameters text ("name=value; name=value"): the first
// item whose name matches without regard to case, blanks trimmed.
std::string_view ExtraValue(std::string_view extra, std::string_view name);

// Store name of submitted messages in the message-id store.
inline constexpr const char* kReceiptStore = "UCP";

}  // namespace mirrow
