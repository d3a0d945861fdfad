// The C entry points of the library. Nothing throws across them: a failure
// inside becomes the entry point's failure result and a log line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "platform/ras/ppp_dial.h"
#include "platform/ras/ras.h"
#include "wsp/dialup.h"
#include "wsp/gateway_address.h"
#include "wsp/library.h"
#include "wsp/modem_control.h"
#include "wsp/modem_sharing.h"
#include "wsp/session.h"
#include "wsp/varsk_api.h"

namespace {

template <typename R, typename F>
R Guard(const char* routine, R on_failure, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    try {
      varsk::WriteWspDebugLog(routine, std::string("Internal error: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return on_failure;
}

void ClearText(char* text) {
  if (text) text[0] = '\0';
}

}  // namespace

extern "C" {

VARSK_EXPORT int WSPConnect(int socket, char* gateway, const char* headers, unsigned char* session,
                            const char* connection) {
  if (session) session[0] = 0;
  return Guard("WSPConnect", 0,
               [&] { return varsk::WspConnect(socket, gateway, headers, session, connection); });
}

VARSK_EXPORT int WSPDisconnect(int socket, const char* gateway, const unsigned char* session,
                               const char* connection) {
  return Guard("WSPDisconnect", 1,
               [&] { return varsk::WspDisconnect(socket, gateway, session, connection); });
}

VARSK_EXPORT int WSPRequest(int socket, char* gateway, const unsigned char* session,
                            const char* request, int request_length, char** response,
                            int* response_length, const char* connection) {
  (void)session;
  if (response) *response = nullptr;
  if (!response || !response_length || !request || request_length < 0 ||
      static_cast<size_t>(request_length) > varsk::kMaxRequestLength) {
    return 0;
  }
  return Guard("WSPRequest", 0, [&] {
    varsk::WspAnswer answer = varsk::WspRequest(
        socket, gateway, std::string_view(request, static_cast<size_t>(request_length)),
        connection);
    if (!answer.ok) return 0;
    // The caller frees the block with free(); a zero octet follows the text.
    char* block = static_cast<char*>(std::malloc(answer.text.size() + 1));
    if (!block) {
      varsk::WriteWspDebugLog("WSPRequest", "Out of memory");
      return 0;
    }
    std::memcpy(block, answer.text.data(), answer.text.size());
    block[answer.text.size()] = '\0';
    *response = block;
    const int length = static_cast<int>(answer.text.size());
    *response_length = length;
    return varsk::IsProxyAddress(gateway ? gateway : "") ? length : 1;
  });
}

// Dial-up, GPRS and network connections.

VARSK_EXPORT int WSPRasDial(const char* connection, const char* apn, const char* user,
                            const char* password, char* gateway) {
  return Guard("WSPRasDial", -1,
               [&] { return varsk::RasDial(connection, apn, user, password, gateway); });
}

VARSK_EXPORT void WSPRasHangUp(const char* connection) {
  Guard("WSPRasHangUp", 0, [&] {
    varsk::RasHangUp(connection ? connection : "");
    return 0;
  });
}

VARSK_EXPORT int WSPRasIsConnected(const char* entry) {
  return Guard("WSPRasIsConnected", 0, [&] { return varsk::RasIsConnected(entry ? entry : ""); });
}

VARSK_EXPORT int WSPRasGetErrorString(unsigned int code, char* text, unsigned int size) {
  if (text && size > 0) text[0] = '\0';
  return Guard("WSPRasGetErrorString", -1, [&] {
    if (!platform::GetRasBackend().Available()) return -1;
    if (text && size > 0) {
      std::snprintf(text, size, "%s", platform::RasErrorText(static_cast<int>(code)).c_str());
    }
    return 0;
  });
}

VARSK_EXPORT int RasLoadListOrComboBox(void* window, int control_id, unsigned int message) {
  auto* sink = static_cast<RasListSink*>(window);
  if (!sink || !sink->add) return 0;
  return Guard("RasLoadListOrComboBox", 0, [&] {
    for (const std::string& item : varsk::RasConnectionList()) {
      sink->add(sink, control_id, message, item.c_str());
    }
    return 0;
  });
}

VARSK_EXPORT int RasGetUserAndPassword(const char* connection, char* user, char* password) {
  ClearText(user);
  ClearText(password);
  return Guard("RasGetUserAndPassword", 0, [&] {
    const auto [u, p] = varsk::RasUserAndPassword(connection ? connection : "");
    if (user) std::snprintf(user, VARSK_CREDENTIAL_SIZE, "%s", u.c_str());
    if (password) std::snprintf(password, VARSK_CREDENTIAL_SIZE, "%s", p.c_str());
    return 0;
  });
}

VARSK_EXPORT void RasGetModemName(const char* connection, char* modem) {
  ClearText(modem);
  if (!modem) return;
  Guard("RasGetModemName", 0, [&] {
    const std::string name = varsk::RasModemName(connection ? connection : "");
    std::snprintf(modem, VARSK_CREDENTIAL_SIZE, "%s", name.c_str());
    return 0;
  });
}

// Modem sharing between processes.

VARSK_EXPORT void* ModemAllocate(const char* modem, unsigned int wait_ms,
                                 const volatile int* cancel) {
  return Guard("ModemAllocate", static_cast<void*>(nullptr), [&] {
    return varsk::ModemAllocate(modem ? modem : "", wait_ms, cancel);
  });
}

VARSK_EXPORT int ModemRequested(void* handle) {
  return Guard("ModemRequested", 0, [&] { return varsk::ModemRequested(handle); });
}

VARSK_EXPORT void ModemRelease(void* handle) {
  Guard("ModemRelease", 0, [&] {
    varsk::ModemRelease(handle);
    return 0;
  });
}

// Modem control. Modem drivers keep no initialisation strings of their own
// here, so there are none to update.

VARSK_EXPORT uint16_t ModemGetCIDForAPN(const char* modem, const char* apn, int define) {
  return Guard("ModemGetCIDForAPN", static_cast<uint16_t>(0), [&] {
    return varsk::ModemGetCidForApn(modem ? modem : "", apn ? apn : "", define != 0);
  });
}

VARSK_EXPORT int ModemDriverUpdateInitStrings(const char*, const char*) {
  return 0;
}

}  // extern "C"
