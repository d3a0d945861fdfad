// The C entry points of the library. Nothing throws across them: a failure
// inside becomes the entry point's failure result and a log line.
#include <cstring>
#include <exception>
#include <string_view>

#include "smpp/connect.h"
#include "smpp/error_text.h"
#include "smpp/library.h"
#include "smpp/oskelt_api.h"
#include "smpp/server.h"
#include "smpp/session.h"
#include "smpp/submit.h"

namespace {

std::string_view Text(const char* s) {
  return s ? std::string_view(s) : std::string_view();
}

template <typename R, typename F>
R Guard(const char* routine, R on_failure, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    try {
      oskelt::WriteSmppDebugLog(routine, std::string("Internal error: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return on_failure;
}

template <typename F>
void GuardVoid(const char* routine, F&& f) noexcept {
  Guard(routine, 0, [&] {
    f();
    return 0;
  });
}

oskelt::SubmitArgs MakeSubmitArgs(const char* link, const char* sender, const char* recipient,
                                  int protocol_id, int data_coding, const char* udh, char* data,
                                  int flags, int binary, const char* receipted, const char* extra) {
  oskelt::SubmitArgs a;
  a.link = Text(link);
  a.sender = Text(sender);
  a.recipient = Text(recipient);
  a.protocol_id = protocol_id;
  a.data_coding = data_coding;
  a.udh = Text(udh);
  a.data = data;
  a.flags = flags;
  a.binary = binary != 0;
  a.receipted_id = Text(receipted);
  a.extra = Text(extra);
  return a;
}

}  // namespace

extern "C" {

OSKELT_EXPORT int SMPPSetDebugMode(int flag) {
  oskelt::SmppDebugLog().ApplyDebugMode(flag);
  return flag;
}

OSKELT_EXPORT SmppReceiveMessageCallback
SMPPSetReceiveMessageCallback(SmppReceiveMessageCallback callback) {
  return oskelt::SetClientReceiveCallback(callback);
}

OSKELT_EXPORT SmppServerReceiveMessageCallback
SMPPServerSetReceiveMessageCallback(SmppServerReceiveMessageCallback callback) {
  return oskelt::SetServerReceiveCallback(callback);
}

OSKELT_EXPORT SmppActivityCallback SMPPServerSetActivityCallback(SmppActivityCallback callback) {
  return oskelt::SetActivityCallback(callback);
}

OSKELT_EXPORT SmppCommitCallback SMPPServerSetCommitCallback(SmppCommitCallback callback) {
  return oskelt::SetCommitCallback(callback);
}

OSKELT_EXPORT int SMPPConnect(int socket, const char*, const char* host, int port) {
  return Guard("SMPPConnect", OSKELT_NO_CONNECTION, [&] {
    if (oskelt::ConnectToServer(socket, Text(host), port)) {
      oskelt::WriteSmppSocketLog(socket, "SMPPConnect", "Exiting");
      return 0;
    }
    oskelt::WriteSmppSocketLog(socket, "SMPPConnect", "Exiting, no connection");
    return OSKELT_NO_CONNECTION;
  });
}

OSKELT_EXPORT int SMPPBind(int socket, void* ssl, const char* link, int interface_version,
                           int bind_command_id, const char* system_id, const char* password,
                           const char* system_type) {
  return Guard("SMPPBind", OSKELT_NO_RESPONSE, [&] {
    return oskelt::Bind(socket, ssl, Text(link), interface_version,
                        static_cast<uint32_t>(bind_command_id), Text(system_id), Text(password),
                        Text(system_type));
  });
}

OSKELT_EXPORT int SMPPSubmitMessage(int socket, void* ssl, const char* link, int,
                                    const char* sender, const char* recipient, int protocol_id,
                                    int data_coding, const char* udh, char* data, int flags,
                                    int binary, char* message_id_buffer, const char* message_id,
                                    const char* extra) {
  return Guard("SMPPSubmitMessage", OSKELT_NO_RESPONSE, [&] {
    // The buffer brings the receipted id of a receipt and takes the SMSC's id.
    char receipted[OSKELT_MESSAGE_ID_SIZE] = {};
    if (message_id_buffer) std::strncpy(receipted, message_id_buffer, sizeof receipted - 1);
    oskelt::SubmitArgs a = MakeSubmitArgs(link, sender, recipient, protocol_id, data_coding, udh,
                                          data, flags, binary, receipted, extra);
    return oskelt::SubmitMessage(socket, ssl, a, message_id_buffer, Text(message_id));
  });
}

OSKELT_EXPORT int SMPPSubmitMessageAsync(int socket, void* ssl, const char* link, int,
                                         const char* sender, const char* recipient, int protocol_id,
                                         int data_coding, const char* udh, char* data, int flags,
                                         int binary, char* message_id_buffer, const char*,
                                         const char* extra, SmppAsyncSubmit* record) {
  if (!record) return 0;
  Guard("SMPPSubmitMessageAsync", 0, [&] {
    char receipted[OSKELT_MESSAGE_ID_SIZE] = {};
    if (message_id_buffer) std::strncpy(receipted, message_id_buffer, sizeof receipted - 1);
    oskelt::SubmitArgs a = MakeSubmitArgs(link, sender, recipient, protocol_id, data_coding, udh,
                                          data, flags, binary, receipted, extra);
    a.async = true;
    oskelt::SubmitMessageAsync(socket, ssl, a, *record);
    return 0;
  });
  return 0;
}

OSKELT_EXPORT int SMPPEnquireLink(int socket, void* ssl, const char* link, int) {
  return Guard("SMPPEnquireLink", OSKELT_NO_RESPONSE,
               [&] { return oskelt::EnquireLink(socket, ssl, Text(link)); });
}

OSKELT_EXPORT void SMPPYield(int socket, void* ssl, const char* link, int, int seconds, int* lost) {
  GuardVoid("SMPPYield", [&] { oskelt::Yield(socket, ssl, Text(link), seconds, lost); });
}

OSKELT_EXPORT int SMPPCheckLinkStatus(int socket, void*, const char*) {
  return Guard("SMPPCheckLinkStatus", 0, [&] { return oskelt::CheckLinkStatus(socket); });
}

OSKELT_EXPORT int SMPPUnbind(int socket, void* ssl, const char* link, int) {
  return Guard("SMPPUnbind", OSKELT_NO_RESPONSE,
               [&] { return oskelt::Unbind(socket, ssl, Text(link)); });
}

OSKELT_EXPORT const char* SMPPErrorText(int code) {
  return oskelt::ErrorTextFor(code);
}

OSKELT_EXPORT int SMPPServerWaitForLogin(int socket, void* ssl, int seconds, char* system_id,
                                         char* password, uint32_t* sequence, uint32_t* command_id,
                                         uint8_t* interface_version) {
  return Guard("SMPPServerWaitForLogin", 0, [&] {
    oskelt::LoginRequest login;
    if (!oskelt::ServerWaitForLogin(socket, ssl, seconds, login)) return 0;
    if (system_id) std::memcpy(system_id, login.system_id, sizeof login.system_id);
    if (password) std::memcpy(password, login.password, sizeof login.password);
    if (sequence) *sequence = login.sequence;
    if (command_id) *command_id = login.command_id;
    if (interface_version) *interface_version = login.interface_version;
    return 1;
  });
}

OSKELT_EXPORT int SMPPServerAcceptLogin(int socket, void* ssl, uint32_t sequence,
                                        uint32_t command_id, int interface_version) {
  return Guard("SMPPServerAcceptLogin", 0, [&] {
    return oskelt::ServerAcceptLogin(socket, ssl, sequence, command_id, interface_version);
  });
}

OSKELT_EXPORT int SMPPServerRejectLogin(int socket, void* ssl, uint32_t sequence,
                                        uint32_t command_id) {
  return Guard("SMPPServerRejectLogin", 0,
               [&] { return oskelt::ServerRejectLogin(socket, ssl, sequence, command_id); });
}

OSKELT_EXPORT void SMPPServerYield(int socket, void* ssl, int seconds, const char* account,
                                   int* lost) {
  GuardVoid("SMPPServerYield",
            [&] { oskelt::ServerYield(socket, ssl, seconds, Text(account), lost); });
}

OSKELT_EXPORT int SMPPServerEnquireLink(int socket, void* ssl, const char* account) {
  return Guard("SMPPServerEnquireLink", OSKELT_NO_RESPONSE,
               [&] { return oskelt::ServerEnquireLink(socket, ssl, Text(account)); });
}

OSKELT_EXPORT int SMPPServerSubmitMessage(int socket, void* ssl, const char* account,
                                          const char* sender, const char* recipient,
                                          int protocol_id, int data_coding, const char* udh,
                                          const char* data, int flags, int binary,
                                          const char* receipted_message_id, int,
                                          const char* extra) {
  return Guard("SMPPServerSubmitMessage", OSKELT_NO_RESPONSE, [&] {
    oskelt::DeliverArgs a;
    a.sender = Text(sender);
    a.recipient = Text(recipient);
    a.protocol_id = protocol_id;
    a.data_coding = data_coding;
    a.udh = Text(udh);
    a.data = Text(data);
    a.flags = flags;
    a.binary = binary != 0;
    a.receipted_id = Text(receipted_message_id);
    a.extra = Text(extra);
    return oskelt::ServerSubmitMessage(socket, ssl, Text(account), a);
  });
}

}  // extern "C"
