// A connection-oriented WSP session over WTP: the Connect that opens it (with
// the gateway's redirects followed) and the Disconnect that ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "wsp/wtp_transaction.h"

namespace varsk {

// The Connect PDU is built in a buffer of this size; headers that would
// not fit are left out.
inline constexpr size_t kConnectPduLimit = 1024;
inline constexpr int kConnectTriesPerAddress = 5;
inline constexpr int kMaxRedirects = 5;
// Most octets of a session id (the last one included).
inline constexpr size_t kMaxSessionIdLength = 51;

// Invoke header and WSP Connect PDU: capabilities (client and server SDU
// size 261120) and the headers of the header text (header lines, or a
// comma-separated list of content types, or null for the default
// User-Agent).
std::vector<uint8_t> BuildWspConnectPdu(uint16_t tid, const char* headers, bool retransmission);

// What a gateway's Result (already known to be ours) holds for a Connect.
struct WspConnectAnswer {
  enum class Kind { kOther, kConnectReply, kRedirect };
  Kind kind = Kind::kOther;
  std::vector<uint8_t> session_id;  // through its final octet
  uint32_t address = 0;             // network byte order
  uint16_t port = 0;                // 0 when the redirect names none
};
WspConnectAnswer ReadWspConnectAnswer(std::span<const uint8_t> result);

// WSPConnect over WTP on link. gateway (at least VARSK_GATEWAY_TEXT_SIZE
// octets) is rewritten after a followed redirect; session receives the
// session id and a zero octet. 1 on success, else 0.
int WtpConnect(WtpLink& link, char* gateway, const char* headers, unsigned char* session,
               const char* connection);

// The Disconnect PDU of a session: Invoke header with tid, 0x05 and the
// session id through its final octet.
std::vector<uint8_t> BuildWspDisconnectPdu(uint16_t tid, const unsigned char* session);

}  // namespace varsk
