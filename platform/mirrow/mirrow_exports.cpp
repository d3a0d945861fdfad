// The C entry points of the library. Nothing throws across them: a failure
// inside becomes the entry point's failure result and a log line.
#include <exception>
#include <string>
#include <string_view>

#include "platform/mirrow/library.h"
#include "platform/mirrow/mirrow_api.h"
#include "platform/mirrow/session.h"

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
      mirrow::WriteUcpDebugLog(routine, std::string("Internal error: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return on_failure;
}

}  // namespace

extern "C" {

MIRROW_EXPORT void UCPSetDebugMode(int debug) {
  mirrow::UcpDebugLog().ApplyDebugMode(debug);
}

MIRROW_EXPORT void UCPSetReceiveMessageCallback(UCPReceiveMessageCallbackFn callback) {
  mirrow::SetReceiveCallback(callback);
}

MIRROW_EXPORT int UCPConnect(int socket, const char* link, const char* host, int port) {
  return Guard("UCPConnect", 1,
               [&] { return mirrow::Connect(socket, Text(link), Text(host), port); });
}

MIRROW_EXPORT int UCPBind(int socket, const char* link, const char* user, const char* password) {
  return Guard("UCPBind", MIRROW_NO_CONNECTION,
               [&] { return mirrow::Bind(socket, Text(link), Text(user), Text(password)); });
}

MIRROW_EXPORT int UCPSubmitMessage(int socket, const char* link, const char* sender,
                                   const char* unused_text, const char* recipient, int pid,
                                   int dcs, const char* udh_hex, const char* data, int flags,
                                   int binary, const char* extra_parameters) {
  (void)unused_text;
  return Guard("UCPSubmitMessage", MIRROW_NO_CONNECTION, [&] {
    return mirrow::Submit(socket, Text(link), Text(sender), Text(recipient), pid, dcs,
                          Text(udh_hex), Text(data), flags, binary != 0, Text(extra_parameters));
  });
}

MIRROW_EXPORT int UCPCheckLinkStatus(int socket, const char* link) {
  (void)link;
  return Guard("UCPCheckLinkStatus", 0, [&] { return mirrow::CheckLinkStatus(socket); });
}

MIRROW_EXPORT int UCPEnquireLink(int socket, const char* link, const char* user) {
  return Guard("UCPEnquireLink", MIRROW_NO_CONNECTION,
               [&] { return mirrow::EnquireLink(socket, Text(link), Text(user)); });
}

MIRROW_EXPORT void UCPYield(int socket, const char* link, int wait_seconds) {
  Guard("UCPYield", 0, [&] {
    mirrow::Yield(socket, Text(link), wait_seconds);
    return 0;
  });
}

MIRROW_EXPORT const char* UCPErrorText(int code) {
  thread_local std::string text;
  text = Guard("UCPErrorText", std::string("UCP error"), [&] { return mirrow::ErrorText(code); });
  return text.c_str();
}

}  // extern "C"
