// The protocol work of one connection of the gateway's SMPP server.
#pragma once

#include <cstdint>
#include <string_view>

#include "smpp/message_encode.h"

namespace oskelt {

inline constexpr std::string_view kServerSystemId = "TirzelSMS";

struct LoginRequest {
  char system_id[500] = {};
  char password[500] = {};
  uint32_t sequence = 0;    // as received (network byte order)
  uint32_t command_id = 0;  // host order
  uint8_t interface_version = 0;
};

// Waits up to seconds for a bind; true when one arrived.
bool ServerWaitForLogin(int socket, void* ssl, int seconds, LoginRequest& login);
int ServerAcceptLogin(int socket, void* ssl, uint32_t sequence, uint32_t command_id,
                      int interface_version);
int ServerRejectLogin(int socket, void* ssl, uint32_t sequence, uint32_t command_id);
void ServerYield(int socket, void* ssl, int seconds, std::string_view account, int* lost);
int ServerEnquireLink(int socket, void* ssl, std::string_view account);
int ServerSubmitMessage(int socket, void* ssl, std::string_view account, const DeliverArgs& args);

}  // namespace oskelt
