#include "core/gateway_service.h"

#include <string>

#include "core/gateway_state.h"
#include "platform/os/program_dir.h"

namespace gw {
namespace {

constexpr const char* kAdminRightsText = "Administrator rights are required for service installation.";

}  // namespace

platform::ServiceControl GatewayService(platform::ServiceOptions options) {
  if (options.caption.empty()) options.caption = kProductTitle;
  platform::ServiceDefinition def;
  def.name = kGatewayServiceName;
  def.display_name = kGatewayServiceDisplayName;
  def.program_path = platform::ProgramPath(kGatewayProgramName);
  def.status_area = kGatewayStatusAreaName;
  def.status_area_size = kStatusAreaSize;
  def.stop_byte = kStatusStopRequest;
  // A gateway started by hand is the running gateway as much as the
  // service's: it is asked before a restart, stopped for a link test and
  // started again afterwards the way it ran, detached.
  def.active_while_status_area_owned = true;
  def.start_uninstalled = true;
  return platform::ServiceControl(std::move(def), std::move(options));
}

int InstallGatewayService(const platform::ServiceOptions& options) {
  auto service = GatewayService(options);
  platform::ServiceResult r = service.Install();
  if (r.kind == platform::ServiceResult::kManagerUnavailable) {
    service.Show(kAdminRightsText);
    return 0;
  }
  if (!r.ok()) {
    service.Show("CreateService Failed, " + std::to_string(r.error) + "\r\n" + kAdminRightsText);
    return 0;
  }
  return 1;
}

int RemoveGatewayService(const platform::ServiceOptions& options) {
  auto service = GatewayService(options);
  if (service.Remove().kind == platform::ServiceResult::kManagerUnavailable) {
    service.Show("OpenSCManager Failed");
    return 0;
  }
  return 1;
}

int IsGatewayServiceActive(const platform::ServiceOptions& options) {
  return GatewayService(options).IsActive() ? 1 : 0;
}

int IsGatewayServiceInstalled(const platform::ServiceOptions& options) {
  return GatewayService(options).IsInstalled() ? 1 : 0;
}

int StopGatewayService(const platform::ServiceOptions& options) {
  return GatewayService(options).StopAndWait() ? 1 : 0;
}

void StartGatewayService(const platform::ServiceOptions& options) {
  GatewayService(options).StartAndWait();
}

void RestartGatewayService(const platform::ServiceOptions& options) {
  StopGatewayService(options);
  platform::SleepFor(2 * options.waits.interval);
  StartGatewayService(options);
}

std::optional<platform::SharedMemory> OpenGatewayStatusArea() {
  return platform::SharedMemory::Open(kGatewayStatusAreaName, kStatusAreaSize);
}

}  // namespace gw
