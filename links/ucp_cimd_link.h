// UCP/EMI and CIMD2 links: a link whose name begins with "UCP - " or
// "CIMD - " opens a TCP connection to the SMSC named by the rest of the name
// (host:port), optionally from a fixed local port, lets the protocol library
// (mirrow for UCP, trevane for CIMD, bound at start-up) connect and log in,
// sends each message with one synchronous submit and pumps the library at the
// end of every pass so that it can answer the SMSC and hand on what the SMSC
// sends. Both kinds run the same code; what differs (texts, the library's
// calls, UCP's extra parameters) is data.
//
// Keys of the section named by the link: UserName, Password (149 characters
// each), BindIP (49), LocalPort, Receive, KeepAlive (seconds; 0 or absent:
// off), SenderAddress, SenderAddressOverride, RouteName,
// DisableDeliveryReceipt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "links/link_kinds.h"

namespace gw {

inline constexpr size_t kUcpCimdLoginTextMax = 149;
inline constexpr size_t kUcpCimdBindIpMax = 49;
inline constexpr size_t kUcpExtraParametersMax = 749;
// The status of the error receipt of a message given up for good.
inline constexpr uint32_t kUcpCimdReceiptStatus = 0x45;

struct UcpCimdLinkConfig {
  std::string host;
  uint16_t port = 0;  // 0 when the name has none
  std::string user_name;
  std::string password;
  std::string bind_ip;
  uint16_t local_port = 0;
  bool receive = false;
  int keep_alive_seconds = 0;  // 0 = off
};

// The link's keys; host and port from the name behind "UCP - " or "CIMD - ".
UcpCimdLinkConfig ReadUcpCimdLinkConfig(std::string_view link_name);

// UCP's extra parameters text (at most 749 characters): "BillingInfo=",
// "LocalUser=" and "OurMsgId=" items for the values that are not empty,
// separated by "; ".
std::string UcpExtraParameters(std::string_view billing_info, std::string_view submit_user,
                               std::string_view message_id);

// One submit as the protocol libraries take it.
struct ProtocolSubmit {
  std::string sender;
  std::string recipient;
  int pid = 0;
  int dcs = 0;
  std::string udh;
  std::string data;
  int flags = 0;
  bool binary = false;
  std::string extra;  // UCP only
};

// The calls of one protocol library, in one shape for both kinds (the CIMD
// library takes the link name before the socket, the UCP library after).
struct ProtocolCalls {
  bool loaded = false;
  std::function<int(int socket, const std::string& host, int port)> connect;
  std::function<int(int socket, const std::string& user, const std::string& password)> bind;
  std::function<int(int socket, const ProtocolSubmit& message)> submit;
  std::function<int(int socket)> check_link_status;  // 0 = broken
  std::function<int(int socket, const std::string& user)> enquire_link;  // 0 = answered
  std::function<void(int socket, int wait_seconds)> yield;
  std::function<std::string(int code)> error_text;
};

// The calls of the library bound at start-up for the kind (kUcp or kCimd),
// for the named link; loaded is false when the library is missing.
ProtocolCalls BoundProtocolCalls(LinkKind kind, const std::string& link_name);

// A sender for a UCP or CIMD link over the given calls.
std::unique_ptr<LinkSender> CreateUcpCimdLinkSender(const LinkSettings& settings,
                                                    ProtocolCalls calls);
// The sender the gateway uses: the bound library's calls; with Receive set
// the receive callback is registered and the link's listener started.
std::unique_ptr<LinkSender> CreateUcpCimdLinkSender(const LinkSettings& settings);
// Registers both kinds; the gateway calls this once at start-up.
void RegisterUcpCimdLinks();

}  // namespace gw
