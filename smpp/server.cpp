#include "smpp/server.h"

#include <cstring>
#include <vector>

#include "platform/os/clock.h"
#include "smpp/library.h"
#include "smpp/session.h"
#include "smpp/settings.h"

namespace oskelt {
namespace {

void CopyText(char* dest, size_t size, std::string_view text) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
}

int SendAndWait(int socket, void* ssl, std::string_view account, std::span<const uint8_t> pdu,
                const char* routine, const char* send_error, bool dump, const char* success,
                const char* failure) {
  if (dump) DumpSmppPdu(true, socket, pdu);
  if (SendSmppPdu(socket, ssl, pdu) != pdu.size()) {
    WriteSmppDebugLog(routine, send_error);
    return OSKELT_SEND_FAILED;
  }
  const PduHeader request = ReadHeader(pdu);
  ReceiveBuffer buf;
  WaitArgs a;
  a.socket = socket;
  a.ssl = ssl;
  a.request = &request;
  a.seconds = CommandTimeout({});
  a.mode = WaitMode::kServer;
  a.account = account;
  if (!WaitForResponseSMPP(a, buf)) {
    WriteSmppDebugLog(routine, failure);
    return OSKELT_NO_RESPONSE;
  }
  if (success) WriteSmppDebugLog(routine, success);
  if (dump) DumpSmppPdu(false, socket, buf.pdu());
  return static_cast<int>(ReadHeader(buf.pdu()).command_status);
}

}  // namespace

bool ServerWaitForLogin(int socket, void* ssl, int seconds, LoginRequest& login) {
  ReceiveBuffer buf;
  WaitArgs a;
  a.socket = socket;
  a.ssl = ssl;
  a.seconds = seconds;
  a.mode = WaitMode::kLogin;
  if (!WaitForResponseSMPP(a, buf)) return false;
  const PduHeader h = ReadHeader(buf.pdu());
  if (!IsBindCommand(h.command_id)) return false;
  DumpSmppPdu(false, socket, buf.pdu());
  login.command_id = h.command_id;
  login.sequence = h.sequence_number;
  PduReader r(buf.pdu());
  CopyText(login.system_id, sizeof login.system_id, r.CString(sizeof login.system_id - 1));
  CopyText(login.password, sizeof login.password, r.CString(sizeof login.password - 1));
  r.CString(sizeof login.password);  // system_type
  login.interface_version = r.U8();
  return true;
}

int ServerAcceptLogin(int socket, void* ssl, uint32_t sequence, uint32_t command_id,
                      int interface_version) {
  thread_local std::vector<uint8_t> out;
  PduWriter w(out);
  w.Header(command_id | kResponseBit, 0, sequence);
  w.CString(kServerSystemId);
  if (Smpp34Server() || interface_version > 0x33) w.TlvU8(kTagScInterfaceVersion, 0x34);
  const std::span<const uint8_t> pdu = w.Finish();
  DumpSmppPdu(true, socket, pdu);
  return static_cast<int>(SendSmppPdu(socket, ssl, pdu));
}

int ServerRejectLogin(int socket, void* ssl, uint32_t sequence, uint32_t command_id) {
  uint8_t pdu[kHeaderSize];
  const uint32_t words[4] = {kHeaderSize, command_id | kResponseBit, kStatusBindFailed, sequence};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 4; ++b) pdu[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
  }
  DumpSmppPdu(true, socket, pdu);
  return static_cast<int>(SendSmppPdu(socket, ssl, pdu));
}

void ServerYield(int socket, void* ssl, int seconds, std::string_view account, int* lost) {
  ReceiveBuffer buf;
  WaitArgs a;
  a.socket = socket;
  a.ssl = ssl;
  a.seconds = seconds;
  a.mode = WaitMode::kServer;
  a.account = account;
  a.lost = lost;
  WaitForResponseSMPP(a, buf);
  if (seconds > 0) platform::SleepFor(platform::Millis(1));
}

int ServerEnquireLink(int socket, void* ssl, std::string_view account) {
  ServerYield(socket, ssl, 0, account, nullptr);
  uint8_t pdu[kHeaderSize];
  const uint32_t words[4] = {kHeaderSize, kEnquireLink, 0, NextSequenceNumber()};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 4; ++b) pdu[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
  }
  return SendAndWait(socket, ssl, account, pdu, "SMPPEnquireLink",
                     "Error sending data during SMPPEnquireLink", false, nullptr,
                     "SMPP response failed on SMPPEnquireLink");
}

int ServerSubmitMessage(int socket, void* ssl, std::string_view account, const DeliverArgs& args) {
  const DeliverSettings settings = ReadDeliverSettings();
  ServerYield(socket, ssl, 0, account, nullptr);
  thread_local std::vector<uint8_t> out;
  PduWriter w(out);
  BuildDeliverPdu(args, settings, NextSequenceNumber(), w);
  return SendAndWait(socket, ssl, account, w.Finish(), "SMPPServerSubmitMessage",
                     "Error sending data during SMPPSubmitMessage", true, "Got an SMPP response",
                     "SMPP response failed");
}

}  // namespace oskelt
