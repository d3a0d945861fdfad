#include "accounts/relay_service.h"

#include <mutex>
#include <string>

#include "platform/os/program_dir.h"
#include "relay/core/relay_state.h"

namespace gw::accounts {
namespace {

constexpr const char* kAdminRightsText = "Administrator rights are required for service installation.";

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

platform::ServiceMessageSink& Sink() {
  static platform::ServiceMessageSink sink;
  return sink;
}

platform::ServiceOptions DefaultOptions() {
  platform::ServiceOptions options;
  std::lock_guard<std::mutex> lock(SinkMutex());
  options.messages = Sink();
  return options;
}

}  // namespace

platform::ServiceControl RelayService(platform::ServiceOptions options) {
  if (options.caption.empty()) options.caption = kRelayServiceDisplayName;
  platform::ServiceDefinition def;
  def.name = kRelayServiceName;
  def.display_name = kRelayServiceDisplayName;
  def.program_path = platform::ProgramPath(kRelayProgramName);
  def.status_area = kRelayStatusAreaName;
  def.status_area_size = kRelayStatusAreaSize;
  def.stop_byte = kRelayStopRequest;
  // A relay started by hand is as much alive as one the service manager
  // started: the gateway must hand it its MMS, and a stop must reach it.
  def.active_while_status_area_owned = true;
  // A relay that is no service (one started by hand and stopped, say for a
  // restart) is started again as a person starts it: detached.
  def.start_uninstalled = true;
  return platform::ServiceControl(std::move(def), std::move(options));
}

void SetRelayServiceMessageSink(platform::ServiceMessageSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

int IsPlenkoServiceActive(const platform::ServiceOptions& options) {
  return RelayService(options).IsActive() ? 1 : 0;
}

int IsPlenkoServiceInstalled(const platform::ServiceOptions& options) {
  return RelayService(options).IsInstalled() ? 1 : 0;
}

int InstallPlenkoService(const platform::ServiceOptions& options) {
  auto service = RelayService(options);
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

int RemovePlenkoService(const platform::ServiceOptions& options) {
  auto service = RelayService(options);
  if (service.Remove().kind == platform::ServiceResult::kManagerUnavailable) {
    service.Show("OpenSCManager Failed");
    return 0;
  }
  return 1;
}

int StopPlenkoService(const platform::ServiceOptions& options) {
  return RelayService(options).StopAndWait() ? 1 : 0;
}

int StartPlenkoService(const platform::ServiceOptions& options) {
  return RelayService(options).StartAndWait() ? 1 : options.waits.attempts;
}

void RestartPlenkoService(const platform::ServiceOptions& options) {
  StopPlenkoService(options);
  // The ports of the relay that ended are free again before the next binds.
  platform::SleepFor(2 * options.waits.interval);
  StartPlenkoService(options);
}

std::optional<platform::SharedMemory> OpenRelayStatusArea() {
  return platform::SharedMemory::Open(kRelayStatusAreaName, kRelayStatusAreaSize);
}

}  // namespace gw::accounts

extern "C" {

int IsPlenkoServiceActive(void) {
  return gw::accounts::IsPlenkoServiceActive(gw::accounts::DefaultOptions());
}
int IsPlenkoServiceInstalled(void) {
  return gw::accounts::IsPlenkoServiceInstalled(gw::accounts::DefaultOptions());
}
int InstallPlenkoService(void) {
  return gw::accounts::InstallPlenkoService(gw::accounts::DefaultOptions());
}
int RemovePlenkoService(void) {
  return gw::accounts::RemovePlenkoService(gw::accounts::DefaultOptions());
}
int StopPlenkoService(void) {
  return gw::accounts::StopPlenkoService(gw::accounts::DefaultOptions());
}
int StartPlenkoService(void) {
  return gw::accounts::StartPlenkoService(gw::accounts::DefaultOptions());
}
void RestartPlenkoService(void) {
  gw::accounts::RestartPlenkoService(gw::accounts::DefaultOptions());
}

}  // extern "C"
