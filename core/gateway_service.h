// Control of the gateway service (gorvans) for the configuration program:
// install, remove, start, stop, restart, query, and the status area.
#pragma once

#include <optional>

#include "platform/os/shared_memory.h"
#include "platform/service/service_control.h"

namespace gw {

inline constexpr const char* kGatewayServiceName = "TirzelSMS";
inline constexpr const char* kGatewayServiceDisplayName = "Tirzel Messaging Gateway";
inline constexpr const char* kGatewayProgramName = "gorvans";

// The gateway service: gorvans in the program directory, stopped through the
// stop byte of its status area. A gorvans started by hand counts as the
// running service; when no service is installed, a start runs gorvans
// detached. options.caption defaults to the product title.
platform::ServiceControl GatewayService(platform::ServiceOptions options = {});

// 1 registered (or reconfigured) and start requested; 0 with a message.
int InstallGatewayService(const platform::ServiceOptions& options = {});
// 1, also when there was no service; 0 with a message when the service
// manager cannot be used.
int RemoveGatewayService(const platform::ServiceOptions& options = {});
int IsGatewayServiceActive(const platform::ServiceOptions& options = {});
int IsGatewayServiceInstalled(const platform::ServiceOptions& options = {});
// 1 when the gateway is still active after the wait, else 0.
int StopGatewayService(const platform::ServiceOptions& options = {});
// Requests the start and waits until the gateway is active.
void StartGatewayService(const platform::ServiceOptions& options = {});
// Stop, a pause of two poll intervals, start.
void RestartGatewayService(const platform::ServiceOptions& options = {});

// The running gateway's status area, mapped whole; nullopt when the gateway
// is not running. Closing is the end of the object.
std::optional<platform::SharedMemory> OpenGatewayStatusArea();

}  // namespace gw
