// Services: programs that run in the background, started at boot, and that
// other programs install, start, stop and query by name.
//
// Where systemd runs, a service is a systemd unit ("<name>.service" in the
// unit directory) driven through systemctl. Elsewhere the same unit file is
// kept in the program directory, the program is started detached (its own
// session, output to /dev/null) and its process id kept in "<name>.pid"
// beside the unit.
//
// Stopping asks through the program's status area first (it watches a stop
// byte there) and by signal (systemctl stop, or SIGTERM) when the program has
// not ended after a few polls or has no status area to ask through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/clock.h"

namespace platform {

enum class ServiceManagerKind { kAuto, kSystemd, kDetached };

// The environment may settle what kAuto and an empty unit directory mean,
// so that a test or a packager keeps the services of one instance apart:
// "systemd" or "detached", and the directory of the units.
inline constexpr const char* kServiceManagerEnv = "TIRZEL_SERVICE_MANAGER";
inline constexpr const char* kServiceUnitDirEnv = "TIRZEL_SERVICE_UNIT_DIR";

// Whether systemd manages this machine (it has /run/systemd/system).
bool SystemdRuns();

// How long the waiting operations poll: attempts times interval at most.
struct ServiceWaits {
  int attempts = 120;
  Millis interval{1000};
  // Polls of the status area before the stop is asked by signal.
  int signal_after = 10;
};

// Shows a message to the person at the controls (caption, text).
using ServiceMessageSink = std::function<void(std::string_view caption, std::string_view text)>;

struct ServiceDefinition {
  std::string name;          // unit and pid file name, e.g. "TirzelSMS"
  std::string display_name;  // the unit's description when it is created
  std::string program_path;  // absolute path of the program to run
  // Named shared memory the running program watches; empty: none.
  std::string status_area;
  size_t status_area_size = 0;
  size_t stop_byte = 0;  // set to 1 to ask the program to stop
  // The program counts as active while a live process owns its status area,
  // however it was started (by the service manager or by hand).
  bool active_while_status_area_owned = false;
  // A start of a program that is not installed as a service starts it
  // detached in its directory, as a person starts it by hand (no unit, no
  // pid file: it is found and stopped through its status area).
  bool start_uninstalled = false;
};

struct ServiceOptions {
  ServiceManagerKind manager = ServiceManagerKind::kAuto;
  // Where the unit file goes; empty: /etc/systemd/system under systemd, else
  // the program directory.
  std::string unit_directory;
  ServiceWaits waits;
  std::string caption;          // caption of the messages
  ServiceMessageSink messages;  // empty: standard error
};

// Result of a request to the service manager; error is an errno value or,
// for systemctl, its exit code.
struct ServiceResult {
  enum Kind { kOk, kManagerUnavailable, kFailed } kind = kOk;
  int error = 0;
  bool ok() const { return kind == kOk; }
};

class ServiceControl {
 public:
  ServiceControl(ServiceDefinition definition, ServiceOptions options = {});

  ServiceManagerKind manager() const { return kind_; }
  const std::string& unit_path() const { return unit_path_; }
  const std::string& pid_path() const { return pid_path_; }

  bool IsInstalled() const;
  // Running, starting or stopping; or, with active_while_status_area_owned,
  // alive through its status area.
  bool IsActive() const;

  // Writes the unit: a new one with the display name, an existing one
  // reconfigured with the service name as its description (a reinstall
  // renames it); enables it and requests a start without waiting.
  ServiceResult Install() const;
  // Requests a stop without waiting and removes the unit; a service that
  // does not exist counts as removed.
  ServiceResult Remove() const;
  // Requests a start without waiting; an active service gives EALREADY, one
  // that is not installed ENOENT (unless start_uninstalled).
  ServiceResult RequestStart() const;
  // The process that runs the program: the owner of its status area, else
  // the process the service manager started; nullopt when none is seen.
  // hint: the one found last time, looked at first.
  std::optional<pid_t> ProcessId(pid_t hint = 0) const;
  // Requests a stop by signal without waiting.
  void RequestStop() const;
  // Sets the stop byte in the status area; false when the area is not there.
  bool AskStopThroughStatusArea() const;

  // Asks the service to stop (status area first, then by signal) and polls
  // until it is no longer active; returns whether it is still active.
  bool StopAndWait() const;
  // Requests a start (a refusal is shown as "Error <code> starting service")
  // and polls until it is active; returns whether it became active.
  bool StartAndWait() const;

  // Shows a message through the sink.
  void Show(std::string_view text) const;

 private:
  // Whether the service manager runs the program as this service.
  bool ServiceRuns() const;

  ServiceDefinition def_;
  ServiceOptions options_;
  ServiceManagerKind kind_;
  std::string unit_path_;
  std::string pid_path_;
};

// The text of a unit file for the program; ExecStart quoted so that paths
// with blanks, quotes, '%' and '$' survive.
std::string MakeUnitText(std::string_view description, std::string_view program_path);
// The program of a unit's ExecStart line; empty when there is none.
std::string UnitProgramPath(std::string_view unit_text);

}  // namespace platform
