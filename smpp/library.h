// Process-wide state of the SMPP library: its debug log SMPPDEBUG.LOG, the
// callbacks, the PDU sequence counter and access to the SSL library.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/debug_log.h"
#include "smpp/oskelt_api.h"

namespace oskelt {

// The library's own debug log in the host program's directory.
gw::DebugLog& SmppDebugLog();

// One line under the routine name (always echoed to the error stream).
void WriteSmppDebugLog(std::string_view routine, std::string_view text);
// A line tagged with the socket and its peer; written only with debug on.
void WriteSmppSocketLog(int socket, std::string_view routine, std::string_view text);
// The octets of a PDU sent ("->") or received ("<-"); only with debug on.
void DumpSmppPdu(bool sent, int socket, std::span<const uint8_t> pdu);
// A copy of the PDU with the password of a bind or outbind written as
// asterisks (what the dumps show); other PDUs unchanged.
std::vector<uint8_t> PduWithoutPassword(std::span<const uint8_t> pdu);
inline bool DebugOn() {
  return SmppDebugLog().enabled();
}

// The next PDU sequence number of the process (the first is 1).
uint32_t NextSequenceNumber();

SmppReceiveMessageCallback ClientReceiveCallback();
SmppReceiveMessageCallback SetClientReceiveCallback(SmppReceiveMessageCallback cb);
SmppServerReceiveMessageCallback ServerReceiveCallback();
SmppServerReceiveMessageCallback SetServerReceiveCallback(SmppServerReceiveMessageCallback cb);
SmppActivityCallback ActivityCallback();
SmppActivityCallback SetActivityCallback(SmppActivityCallback cb);
SmppCommitCallback CommitCallback();
SmppCommitCallback SetCommitCallback(SmppCommitCallback cb);

// Whether a session handed in by the caller is to be used: the SSL library
// is bound and started (bound at the first call that passes a session).
bool UseSsl(void* ssl);
int SslSend(void* ssl, const uint8_t* data, int length);
// Decrypted octets waiting; 0 for none.
int SslPending(void* ssl);

// Sends all octets of the PDU; returns the count sent.
size_t SendSmppPdu(int socket, void* ssl, std::span<const uint8_t> pdu);

}  // namespace oskelt
