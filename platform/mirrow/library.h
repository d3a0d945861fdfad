// Process-wide state of the UCP library: its debug log UCPDEBUG.LOG, the
// receive callback and the error texts.
#pragma once

#include <string>
#include <string_view>

#include "core/debug_log.h"
#include "platform/mirrow/mirrow_api.h"

namespace mirrow {

// The library's own debug log in the host program's directory.
gw::DebugLog& UcpDebugLog();
inline bool DebugOn() {
  return UcpDebugLog().enabled();
}
// One line under the routine name (always echoed to the error stream).
void WriteUcpDebugLog(std::string_view routine, std::string_view text);
// A frame sent ("->") or received ("<-") on the socket; only with debug on.
// The password of a login is not shown.
void LogFrame(bool sent, int socket, std::string_view frame);

UCPReceiveMessageCallbackFn ReceiveCallback();
void SetReceiveCallback(UCPReceiveMessageCallbackFn callback);

// The text of a result: the SMSC's error codes and the library's own.
std::string ErrorText(int code);

}  // namespace mirrow
