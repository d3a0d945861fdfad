// The nine C entry points of libtrevane.so.
#include <string_view>

#include "platform/trevane/cimd_library.h"
#include "platform/trevane/cimd_session.h"
#include "platform/trevane/trevane_api.h"

namespace {

std::string_view Text(const char* s) {
  return s ? std::string_view(s) : std::string_view();
}

}  // namespace

extern "C" {

TREVANE_EXPORT void CIMDSetDebugMode(int debug) {
  trevane::CimdDebugLog().ApplyDebugMode(debug);
}

TREVANE_EXPORT void CIMDSetReceiveMessageCallback(CIMDReceiveMessageCallbackFn callback) {
  trevane::SetReceiveCallback(callback);
}

TREVANE_EXPORT int CIMDConnect(const char* link, int socket, const char* host, int port) {
  try {
    return trevane::Connect(Text(link), socket, Text(host), port);
  } catch (...) {
    return TREVANE_NO_CONNECTION;
  }
}

TREVANE_EXPORT int CIMDBind(const char* link, int socket, const char* user, const char* password) {
  try {
    return trevane::Login(Text(link), socket, Text(user), Text(password));
  } catch (...) {
    return TREVANE_NO_RESPONSE;
  }
}

TREVANE_EXPORT int CIMDSubmitMessage(const char* link, int socket, const char* sender,
                                     const char* /*unused_text*/, const char* recipient, int pid,
                                     int dcs, const char* udh_hex, const char* data, int flags,
                                     int binary) {
  try {
    trevane::SubmitRequest m;
    m.sender = Text(sender);
    m.recipient = Text(recipient);
    m.pid = pid;
    m.dcs = dcs;
    m.udh_hex = Text(udh_hex);
    m.data = Text(data);
    m.flags = flags;
    m.binary = binary != 0;
    return trevane::Submit(Text(link), socket, m);
  } catch (...) {
    return TREVANE_NO_RESPONSE;
  }
}

TREVANE_EXPORT int CIMDCheckLinkStatus(const char* link, int socket) {
  try {
    return trevane::LinkUsable(Text(link), socket) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TREVANE_EXPORT int CIMDEnquireLink(const char* link, int socket, const char* /*user*/) {
  try {
    return trevane::Alive(Text(link), socket);
  } catch (...) {
    return TREVANE_NO_RESPONSE;
  }
}

TREVANE_EXPORT void CIMDYield(const char* link, int socket, int wait_seconds) {
  try {
    trevane::Yield(Text(link), socket, wait_seconds);
  } catch (...) {
  }
}

TREVANE_EXPORT const char* CIMDErrorText(int code) {
  return trevane::ErrorText(code);
}

}  // extern "C"
