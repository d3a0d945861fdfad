// Process-wide state of the CIMD2 library: its debug log CIMDDEBUG.LOG in the
// host program's directory, the receive callback and the error texts.
#pragma once

#include <string_view>

#include "core/debug_log.h"
#include "platform/trevane/trevane_api.h"

namespace trevane {

gw::DebugLog& CimdDebugLog();
// One line under the routine name (always echoed to the error stream).
void WriteCimdDebugLog(std::string_view routine, std::string_view text);
inline bool DebugOn() {
  return CimdDebugLog().enabled();
}
// A packet sent ("->") or received ("<-") on a socket, with the control
// characters shown by name and the password hidden; only with debug on.
void DumpCimdPacket(bool sent, int socket, std::string_view packet);

CIMDReceiveMessageCallbackFn ReceiveCallback();
void SetReceiveCallback(CIMDReceiveMessageCallbackFn callback);

// The text of a result: the library's own codes and the SMSC's error codes.
const char* ErrorText(int code);

}  // namespace trevane
