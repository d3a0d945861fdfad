#include "platform/service/service_control.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/os/file_mode.h"
#include "platform/os/process.h"
#include "platform/os/program_dir.h"
#include "platform/os/shared_memory.h"

namespace platform {
namespace {

constexpr const char* kSystemdUnitDirectory = "/etc/systemd/system";
constexpr size_t kMaxUnitFileSize = 64 * 1024;
constexpr int kSystemctlTimeoutMs = 60000;

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxUnitFileSize) return std::nullopt;
  }
  return text;
}

// A unit systemd reads sits among the system's own, readable as they are
// (it names a program, nothing private); the unit and pid file of a
// detached service are the program directory's, its owner's only.
constexpr mode_t kSystemUnitMode = 0644;

// Writes the file whole or not at all (a temporary file renamed over it),
// with the mode given.
int WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errno;
  // A temporary file an earlier run left keeps its own mode when reopened.
  if (::fchmod(fd, mode) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return e;
  }
  return 0;
}

// Quotes one argument for platform::ChildProcess's command line.
std::string QuoteArgument(std::string_view arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

struct CommandResult {
  bool ran = false;
  int exit_code = 0;
  std::string output;
};

// Runs systemctl (looked up in PATH) with the arguments; its output with
// trailing white space cut.
CommandResult Systemctl(const std::vector<std::string>& args) {
  CommandResult r;
  std::string tmpl = (std::filesystem::temp_directory_path() / "gwsvc.XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return r;
  ::close(fd);
  std::string command = "systemctl";
  for (const auto& a : args) command += " " + QuoteArgument(a);
  ProcessOptions po;
  po.output_path = tmpl;
  po.redirect_stderr = false;
  if (auto child = ChildProcess::Start(command, po)) {
    auto w = child->Wait(kSystemctlTimeoutMs);
    if (w.state == ChildProcess::State::kExited) {
      r.ran = true;
      r.exit_code = w.exit_code;
      r.output = ReadSmallFile(tmpl).value_or("");
      while (!r.output.empty() && std::isspace(static_cast<unsigned char>(r.output.back()))) {
        r.output.pop_back();
      }
    }
  }
  ::unlink(tmpl.c_str());
  return r;
}

bool DirectoryWritable(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK) == 0;
}

std::string UnitEscape(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return out;
}

std::string ParentDirectory(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The process id in the pid file; 0 when there is none.
pid_t ReadPid(const std::string& path) {
  auto text = ReadSmallFile(path);
  if (!text) return 0;
  char* end = nullptr;
  long v = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str() || v <= 1 || v > 0x7fffffffL) return 0;
  return static_cast<pid_t>(v);
}

std::string RealPath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  return ec ? path : p.string();
}

// Whether pid is a live (not zombie) process running program.
bool ProcessRunsProgram(pid_t pid, const std::string& program) {
  if (pid <= 1) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::string proc = "/proc/" + std::to_string(pid);
  if (auto stat = ReadSmallFile(proc + "/stat")) {
    size_t paren = stat->rfind(')');
    if (paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z') {
      return false;
    }
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  if (ec) return ec == std::errc::permission_denied;  // another user's: trust the pid
  std::string running = exe.string();
  const std::string deleted = " (deleted)";
  if (running.size() > deleted.size() &&
      running.compare(running.size() - deleted.size(), deleted.size(), deleted) == 0) {
    running.resize(running.size() - deleted.size());
  }
  return running == RealPath(program);
}

// Starts program in a session of its own, detached from us (its standard
// streams on /dev/null, its directory work_dir); one that ends while we run
// is reaped in the background, one that outlives us is adopted by init. Its
// process id, or the errno of the failure.
std::optional<pid_t> StartDetached(const std::string& program, const std::string& work_dir,
                                   int* error) {
  ProcessOptions options;
  options.output_path = "/dev/null";
  options.detach = true;
  options.work_dir = work_dir;
  std::optional<ChildProcess> child = ChildProcess::Start("\"" + program + "\"", options);
  if (!child) {
    *error = errno;
    return std::nullopt;
  }
  return child->pid();
}

bool IsActiveState(std::string_view state) {
  return state == "active" || state == "activating" || state == "deactivating" ||
         state == "reloading";
}

}  // namespace

bool SystemdRuns() {
  return ::access("/run/systemd/system", F_OK) == 0;
}

std::string MakeUnitText(std::string_view description, std::string_view program_path) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + std::string(description) + "\n";
  text += "After=network.target\n\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + UnitEscape(program_path) + "\n";
  text += "WorkingDirectory=" + UnitEscape(ParentDirectory(program_path)) + "\n";
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=150\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::string UnitProgramPath(std::string_view unit_text) {
  std::istringstream in{std::string(unit_text)};
  std::string line;
  const std::string key = "ExecStart=";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string_view v = std::string_view(line).substr(key.size());
    std::string out;
    if (v.empty() || v.front() != '"') return std::string(v);
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return out;
      if (c == '\\' && i + 1 < v.size())
        c = v[++i];
      else if ((c == '%' || c == '$') && i + 1 < v.size() && v[i + 1] == c)
        ++i;
      out += c;
    }
    return {};  // no closing quote
  }
  return {};
}

ServiceControl::ServiceControl(ServiceDefinition definition, ServiceOptions options)
    : def_(std::move(definition)), options_(std::move(options)), kind_(options_.manager) {
  if (kind_ == ServiceManagerKind::kAuto) {
    const char* chosen = std::getenv(kServiceManagerEnv);
    if (chosen && std::string_view(chosen) == "systemd") {
      kind_ = ServiceManagerKind::kSystemd;
    } else if (chosen && std::string_view(chosen) == "detached") {
      kind_ = ServiceManagerKind::kDetached;
    } else {
      kind_ = SystemdRuns() ? ServiceManagerKind::kSystemd : ServiceManagerKind::kDetached;
    }
  }
  std::string dir = options_.unit_directory;
  if (dir.empty() && std::getenv(kServiceUnitDirEnv)) dir = std::getenv(kServiceUnitDirEnv);
  if (dir.empty()) {
    dir = kind_ == ServiceManagerKind::kSystemd ? kSystemdUnitDirectory : GetProgramDirectory();
  }
  unit_path_ = JoinPath(dir, def_.name + ".service");
  pid_path_ = JoinPath(dir, def_.name + ".pid");
}

void ServiceControl::Show(std::string_view text) const {
  if (options_.messages) {
    options_.messages(options_.caption, text);
  } else {
    std::fprintf(stderr, "%s: %.*s\n", options_.caption.c_str(), static_cast<int>(text.size()),
                 text.data());
  }
}

bool ServiceControl::IsInstalled() const {
  return ::access(unit_path_.c_str(), F_OK) == 0;
}

bool ServiceControl::IsActive() const {
  if (def_.active_while_status_area_owned && !def_.status_area.empty() &&
      SharedMemory::Open(def_.status_area, def_.status_area_size)) {
    return true;
  }
  return ServiceRuns();
}

bool ServiceControl::ServiceRuns() const {
  if (kind_ == ServiceManagerKind::kSystemd) {
    if (!IsInstalled()) return false;
    auto r = Systemctl({"is-active", def_.name + ".service"});
    return r.ran && IsActiveState(r.output);
  }
  auto unit = ReadSmallFile(unit_path_);
  if (!unit) return false;
  std::string program = UnitProgramPath(*unit);
  return !program.empty() && ProcessRunsProgram(ReadPid(pid_path_), program);
}

ServiceResult ServiceControl::Install() const {
  std::string dir = ParentDirectory(unit_path_);
  if (!DirectoryWritable(dir)) return {ServiceResult::kManagerUnavailable, EACCES};
  const std::string unit = def_.name + ".service";
  if (kind_ == ServiceManagerKind::kSystemd && !Systemctl({"--version"}).ran) {
    return {ServiceResult::kManagerUnavailable, ENOENT};
  }
  bool exists = IsInstalled();
  std::string text = MakeUnitText(exists ? def_.name : def_.display_name, def_.program_path);
  const mode_t mode = kind_ == ServiceManagerKind::kSystemd ? kSystemUnitMode : kPrivateFileMode;
  if (int e = WriteFileAtomically(unit_path_, text, mode); e != 0) {
    return {ServiceResult::kFailed, e};
  }
  if (kind_ == ServiceManagerKind::kSystemd) {
    auto reload = Systemctl({"daemon-reload"});
    if (!reload.ran || reload.exit_code != 0) {
      if (!exists) ::unlink(unit_path_.c_str());
      return {ServiceResult::kFailed, reload.ran ? reload.exit_code : ENOENT};
    }
    Systemctl({"enable", unit});
  }
  RequestStart();
  return {};
}

ServiceResult ServiceControl::Remove() const {
  std::string dir = ParentDirectory(unit_path_);
  if (!DirectoryWritable(dir)) return {ServiceResult::kManagerUnavailable, EACCES};
  if (!IsInstalled()) return {};
  RequestStop();
  if (kind_ == ServiceManagerKind::kSystemd) Systemctl({"disable", def_.name + ".service"});
  ::unlink(unit_path_.c_str());
  ::unlink(pid_path_.c_str());
  if (kind_ == ServiceManagerKind::kSystemd) Systemctl({"daemon-reload"});
  return {};
}

ServiceResult ServiceControl::RequestStart() const {
  if (!IsInstalled()) {
    if (!def_.start_uninstalled) return {ServiceResult::kFailed, ENOENT};
    if (IsActive()) return {ServiceResult::kFailed, EALREADY};
    int error = 0;
    if (!StartDetached(def_.program_path, ParentDirectory(def_.program_path), &error)) {
      return {ServiceResult::kFailed, error};
    }
    return {};
  }
  if (IsActive()) return {ServiceResult::kFailed, EALREADY};
  if (kind_ == ServiceManagerKind::kSystemd) {
    auto r = Systemctl({"start", "--no-block", def_.name + ".service"});
    if (!r.ran) return {ServiceResult::kManagerUnavailable, ENOENT};
    if (r.exit_code != 0) return {ServiceResult::kFailed, r.exit_code};
    return {};
  }
  auto unit = ReadSmallFile(unit_path_);
  std::string program = unit ? UnitProgramPath(*unit) : std::string();
  if (program.empty()) return {ServiceResult::kFailed, ENOEXEC};
  int error = 0;
  auto pid = StartDetached(program, ParentDirectory(program), &error);
  if (!pid) return {ServiceResult::kFailed, error};
  if (int e = WriteFileAtomically(pid_path_, std::to_string(*pid) + "\n", kPrivateFileMode);
      e != 0) {
    ::kill(*pid, SIGTERM);  // a service we could not find again must not run
    return {ServiceResult::kFailed, e};
  }
  return {};
}

std::optional<pid_t> ServiceControl::ProcessId(pid_t hint) const {
  if (!def_.status_area.empty()) {
    if (auto owner = SharedMemory::OwnerProcess(def_.status_area, hint)) return owner;
  }
  if (kind_ == ServiceManagerKind::kDetached && ServiceRuns()) return ReadPid(pid_path_);
  return std::nullopt;
}

void ServiceControl::RequestStop() const {
  if (kind_ == ServiceManagerKind::kSystemd) {
    Systemctl({"stop", "--no-block", def_.name + ".service"});
    return;
  }
  // Only the process this service started: one started by hand is asked
  // through its status area.
  if (!ServiceRuns()) return;
  ::kill(ReadPid(pid_path_), SIGTERM);
}

bool ServiceControl::AskStopThroughStatusArea() const {
  if (def_.status_area.empty() || def_.stop_byte >= def_.status_area_size) return false;
  auto area = SharedMemory::Open(def_.status_area, def_.status_area_size);
  if (!area) return false;
  area->data()[def_.stop_byte] = 1;
  return true;
}

bool ServiceControl::StopAndWait() const {
  if (!IsActive()) return false;
  bool signalled = false;
  if (!AskStopThroughStatusArea()) {
    RequestStop();
    signalled = true;
  }
  const ServiceWaits& w = options_.waits;
  bool active = IsActive();
  for (int i = 0; active && i < w.attempts; ++i) {
    bool asked = AskStopThroughStatusArea();
    if (!signalled && (!asked || i >= w.signal_after)) {
      RequestStop();
      signalled = true;
    }
    SleepFor(w.interval);
    active = IsActive();
  }
  return active;
}

bool ServiceControl::StartAndWait() const {
  ServiceResult r = RequestStart();
  if (!r.ok()) Show("Error " + std::to_string(r.error) + " starting service");
  const ServiceWaits& w = options_.waits;
  bool active = IsActive();
  for (int i = 0; !active && i < w.attempts; ++i) {
    SleepFor(w.interval);
    active = IsActive();
  }
  return active;
}

}  // namespace platform
