// Control of the relay service (plenko): the C entry points that the gateway
// and the configuration program bind by name, and their C++ forms.
#pragma once

#include <optional>

#include "accounts/plenkodll_api.h"

#ifdef __cplusplus
#include "platform/os/shared_memory.h"
#include "platform/service/service_control.h"

namespace gw::accounts {

inline constexpr const char* kRelayServiceName = "TirzelPlenko";
inline constexpr const char* kRelayServiceDisplayName = "Tirzel PLENKO";
inline constexpr const char* kRelayProgramName = "plenko";
// Asked beside a running relay after an apply of a change that the relay
// takes when it restarts.
inline constexpr const char* kRelayRestartQuestion =
    "Configuration changes have been applied, do you wish to restart the PLENKO service for the "
    "changes to take effect?";

// The relay service: plenko in the program directory, stopped through the
// stop byte of its status area. It counts as active while a relay owns its
// status area, whether the service manager started it or not. A start while
// no service is installed runs plenko detached, as a person starts it by hand.
// options.caption defaults to "Tirzel PLENKO".
platform::ServiceControl RelayService(platform::ServiceOptions options = {});

// Where the C entry points show their messages; empty: standard error.
void SetRelayServiceMessageSink(platform::ServiceMessageSink sink);

int IsPlenkoServiceActive(const platform::ServiceOptions& options);
int IsPlenkoServiceInstalled(const platform::ServiceOptions& options);
// 1 registered (or reconfigured) and start requested; 0 with a message.
int InstallPlenkoService(const platform::ServiceOptions& options);
// 1, also when there was no service; 0 with a message when the service
// manager cannot be used.
int RemovePlenkoService(const platform::ServiceOptions& options);
// 0 when the relay is no longer active, 1 when it still is after the wait.
int StopPlenkoService(const platform::ServiceOptions& options);
// 1 when active; the number of attempts when it never became active.
int StartPlenkoService(const platform::ServiceOptions& options);
void RestartPlenkoService(const platform::ServiceOptions& options);

// The running relay's status area, mapped whole; nullopt when the relay is
// not running. Closing is the end of the object.
std::optional<platform::SharedMemory> OpenRelayStatusArea();

}  // namespace gw::accounts

extern "C" {
#endif

// The same with the default waits (120 polls a second apart) and the
// message sink set above.
PLENKODLL_API int IsPlenkoServiceActive(void);
PLENKODLL_API int IsPlenkoServiceInstalled(void);
PLENKODLL_API int InstallPlenkoService(void);
PLENKODLL_API int RemovePlenkoService(void);
PLENKODLL_API int StopPlenkoService(void);
PLENKODLL_API int StartPlenkoService(void);
PLENKODLL_API void RestartPlenkoService(void);

#ifdef __cplusplus
}
#endif
