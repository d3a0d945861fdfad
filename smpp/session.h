// The receive-and-dispatch loop of the library and the client operations
// built on it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "smpp/pdu.h"

namespace oskelt {

enum class WaitMode {
  kClient = 0,  // a client link: deliver_sm and data_sm go to the receive callback
  kServer = 1,  // a bound server session: submissions go to the server callback
  kLogin = 2,   // a server session before its bind: a bind ends the wait
};

// One received PDU, read whole.
struct ReceiveBuffer {
  std::array<uint8_t, kReceiveBufferSize> data{};
  size_t size = 0;
  std::span<const uint8_t> pdu() const { return {data.data(), size}; }
};

struct WaitArgs {
  int socket = -1;
  void* ssl = nullptr;
  std::string_view link;
  // The request whose response is awaited; null when none is.
  const PduHeader* request = nullptr;
  int seconds = 0;
  WaitMode mode = WaitMode::kClient;
  std::string_view account;
  int* lost = nullptr;  // set to 1 on a socket error
};

// Reads and answers PDUs until the awaited response (or, in kLogin, a bind)
// arrives: true with it in buf. False when the time ran out, the connection
// broke or the request was refused with generic_nack.
bool WaitForResponseSMPP(const WaitArgs& args, ReceiveBuffer& buf);

// Sends a 16-octet PDU (or one with an empty message_id when with_id).
size_t SendHeaderPdu(int socket, void* ssl, uint32_t command_id, uint32_t status, uint32_t sequence,
                     bool with_empty_id = false);

// Client operations; arguments as the exports.
int Bind(int socket, void* ssl, std::string_view link, int interface_version,
         uint32_t bind_command_id, std::string_view system_id, std::string_view password,
         std::string_view system_type);
int EnquireLink(int socket, void* ssl, std::string_view link);
int Unbind(int socket, void* ssl, std::string_view link);
void Yield(int socket, void* ssl, std::string_view link, int seconds, int* lost);
int CheckLinkStatus(int socket);

}  // namespace oskelt
