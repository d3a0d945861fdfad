// SMPP links: a link whose name begins with "SMPP - " connects to the SMSC
// named by the rest of the name (host:port), binds through the SMPP library
// and sends the queue files the engine hands it, one at a time with a
// synchronous submit, or through a window of up to WindowSize outstanding
// submits whose responses arrive later. A link may receive on the same
// connection (ReceiveSingleConnection, bound as transceiver) or open a
// separate receiver connection (Receive).
//
// The SMPP library is the one bound at start-up (Gateway().smpp_library);
// without it every open fails with "SMPP Failure -- Support DLL OSKELT.DLL
// did not initialize".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "links/link_kinds.h"

namespace gw {

// Keys of an SMPP link, read from the section named by the link name.
inline constexpr int kSmppDefaultKeepAliveSeconds = 58;
inline constexpr int kSmppDefaultCommandTimeout = 120;
inline constexpr long kSmppDefaultThrottleDelay = 5;
inline constexpr size_t kSmppBindTextMax = 149;
inline constexpr size_t kSmppBindIpMax = 49;
inline constexpr size_t kSmppExtraParametersMax = 749;
// Wait between two pumps of a full window.
inline constexpr int kSmppWindowWaitMs = 100;

struct SmppLinkConfig {
  std::string host;
  uint16_t port = 0;  // of the link name
  int interface_version = 0x34;
  std::string user_name;
  std::string password;
  std::string system_type;
  std::string bind_ip;
  uint16_t local_port = 0;   // SenderPort before ':'
  uint16_t remote_port = 0;  // SenderPort after ':'; 0 = the link name's port
  bool receive = false;
  bool receive_single_connection = false;
  bool receive_only = false;
  int keep_alive_seconds = kSmppDefaultKeepAliveSeconds;  // 0 = off
  bool wdp_adaptation = false;
  bool use_tlv = false;
  bool use_ssl = false;
  uint32_t window_size = 0;  // 0 = synchronous submits
  int command_timeout = kSmppDefaultCommandTimeout;
  int bind_mode = 0x02;  // bind_transmitter, bind_receiver (0x01) or bind_transceiver (0x09)

  // The port to connect to: the remote SenderPort, else the link name's.
  uint16_t ConnectPort() const { return remote_port != 0 ? remote_port : port; }
  // Whether separate receiver connection is to be kept.
  bool StartsReceiver() const { return receive && !receive_only && !receive_single_connection; }
};

// Host and port after "SMPP - " (port 0 when there is none).
void SplitSmppHostPort(std::string_view link_name, std::string& host, uint16_t& port);
// "local" or "local:remote" (ports 0 to 65535, a sign and blanks around
// them allowed; 0 for a missing one): a local port of 0 binds none, a remote
// port of 0 connects to the link name's port. False, with both 0, when
// either is no port. gorvan's dialog takes what this reads.
bool ParsePortPair(std::string_view text, uint16_t& local, uint16_t& remote);
// ParsePortPair of [section] key; a value that is no port pair is reported.
void ReadPortPair(const std::string& section, std::string_view key, uint16_t& local,
                  uint16_t& remote);
// KeepAlive of the link's section: 58 when absent, empty or unusable (which
// is reported), else the number (0 = off).
int KeepAliveSeconds(std::string_view section);
// The link's keys.
SmppLinkConfig ReadSmppLinkConfig(std::string_view link_name);

// The extra parameters text of a submit (at most 749 characters): the
// message's SMPPOptions, then "LocalUser=", "ServiceType=" and "Validity="
// items for the values that are not empty, separated by "; ".
std::string SmppExtraParameters(std::string_view smpp_options, std::string_view submit_user,
                                std::string_view service_type, std::string_view validity);

// [GORVAN] SMPPThrottleErrorDelay in seconds: 5 when empty.
long SmppThrottleErrorDelaySeconds();

// The sender of SMPP links, for RegisterLinkSender(LinkKind::kSmpp, ...).
std::unique_ptr<LinkSender> CreateSmppLinkSender(const LinkSettings& settings);
// Registers it; the gateway calls this once at start-up.
void RegisterSmppLinks();

// The receive callback of SMPP links: logs the message, writes its SMSIN line
// (receipts carry the gateway's own message id) and stores it for the inbound
// workers. Returns 1.
int SMPPReceiveMessageCallback(const char* link, const char* source, const char* destination,
                               int protocol_id, int data_coding, const char* udh,
                               const char* message, int flags, int binary, const char* message_id,
                               const char* extra);

// Thread of a link's separate receiver connection: binds as receiver and
// reads what the SMSC sends until the gateway stops.
void ThreadProcessSMPPReceive(std::string link_name);

}  // namespace gw
