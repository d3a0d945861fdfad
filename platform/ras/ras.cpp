#include "platform/ras/ras.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/os/clock.h"
#include "platform/os/process.h"
#include "platform/os/program_dir.h"
#include "platform/ras/ppp_dial.h"
#include "platform/serial/serial_port.h"

namespace platform {
namespace {

constexpr int kCommandWaitMs = 30000;
// A dial that has not brought the link up after this is given up.
constexpr int kDialWaitMs = 300000;
// A hang-up waits for the link's pppd to end, at most this long.
constexpr int64_t kHangUpWaitMs = 300000;
constexpr int kHangUpStepMs = 500;
constexpr size_t kMaxCommandOutput = 64 * 1024;

std::string Quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(kMaxCommandOutput, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

struct CommandResult {
  bool started = false;
  int exit_code = -1;
  std::string output;
};

// Runs a command line and waits for it; its output through a temporary file.
CommandResult RunCommand(const std::string& command_line, int wait_ms, bool want_output) {
  CommandResult result;
  std::string out_path;
  ProcessOptions options;
  if (want_output) {
    char tmpl[] = "/tmp/ras-out.XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return result;
    ::close(fd);
    out_path = tmpl;
    options.output_path = out_path;
    options.redirect_stderr = false;
  }
  std::optional<ChildProcess> child = ChildProcess::Start(command_line, options);
  if (child) {
    result.started = true;
    const ChildProcess::WaitResult w = child->Wait(wait_ms);
    if (w.state == ChildProcess::State::kExited) result.exit_code = w.exit_code;
  }
  if (!out_path.empty()) {
    if (result.started) result.output = ReadSmallFile(out_path);
    ::unlink(out_path.c_str());
  }
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

struct InterfaceAddress {
  std::string name;
  std::string address;
};

std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> list;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return list;
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text)) continue;
    list.push_back({i->ifa_name ? i->ifa_name : "", text});
  }
  ::freeifaddrs(head);
  return list;
}

// The program of that name in PATH or the system directories (a service's
// PATH may lack /usr/sbin); "" when none.
std::string FindProgram(std::string_view name) {
  const char* env = ::getenv("PATH");
  std::string dirs = env ? env : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::string_view rest = dirs;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = JoinPath(dir, name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

// The kernel's PPP support: /dev/ppp opens, or the driver is registered and
// pppd creates the node itself.
bool KernelSupportsPpp() {
  const int fd = ::open("/dev/ppp", O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != ENOENT) return false;
  for (const std::string& line : Lines(ReadSmallFile("/proc/devices"))) {
    if (line.size() > 4 && line.compare(line.size() - 4, 4, " ppp") == 0) return true;
  }
  return false;
}

// A command-line argument for the shell, in single quotes.
std::string ShellQuote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A private working directory that removes itself.
class WorkDir {
 public:
  WorkDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tirzel-ppp.XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;  // mode 0700
  }
  ~WorkDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string file(std::string_view name) const { return JoinPath(path_, name); }

 private:
  std::string path_;
};

bool WritePrivateFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == text.size();
}

// The pppd of a link as its pid file tells it.
struct PppLink {
  pid_t pid = 0;
  std::string interface;
};

PppLink ReadPppLink(std::string_view entry) {
  const std::string name = "ppp-" + PppLinkName(entry) + ".pid";
  PppLink link;
  for (const char* dir : {"/run", "/var/run"}) {
    const std::vector<std::string> lines = Lines(ReadSmallFile(JoinPath(dir, name)));
    if (lines.empty()) continue;
    link.pid = static_cast<pid_t>(std::atol(lines[0].c_str()));
    if (lines.size() > 1) link.interface = lines[1];
    break;
  }
  return link;
}

bool PppRunning(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::vector<std::string> comm =
      Lines(ReadSmallFile("/proc/" + std::to_string(pid) + "/comm"));
  return !comm.empty() && comm[0] == "pppd";
}

// Waits until the process is gone: at most the wait, in steps.
bool WaitGone(pid_t pid, int64_t wait_ms) {
  const int64_t end = MonotonicMs() + wait_ms;
  while (PppRunning(pid)) {
    if (MonotonicMs() >= end) return false;
    SleepFor(Millis(kHangUpStepMs));
  }
  return true;
}

class PppRasBackend final : public RasBackend {
 public:
  bool Available() override { return UnavailableReason().empty(); }

  std::string UnavailableReason() override {
    if (FindProgram("pppd").empty()) return "pppd is not installed (Debian package ppp)";
    if (FindProgram("chat").empty()) return "chat is not installed (Debian package ppp)";
    if (!KernelSupportsPpp()) return "this system lacks kernel support for PPP (/dev/ppp)";
    return "";
  }

  int Dial(const RasDialParams& p, std::string* log) override {
    auto note = [log](const std::string& text) {
      if (log) *log += text + "\n";
    };
    if (const std::string reason = UnavailableReason(); !reason.empty()) {
      note("Dial-up is not available: " + reason);
      return kRasErrorCannotDial;
    }
    const std::optional<PhoneBookEntry> entry =
        ReadPhoneBookEntry(ProgramPath(kPhoneBookFile), p.entry);
    if (!entry) {
      note("No phone book entry " + p.entry);
      return kRasErrorEntryNotFound;
    }
    const std::string device = ModemDevicePathFromSettings(entry->device);
    if (device.empty()) {
      note("No device for modem " + entry->device);
      return kRasErrorBadSettings;
    }
    const std::string number = p.number.empty() ? entry->number : p.number;
    const std::optional<std::string> chat = BuildChatScript(number, p.apn);
    WorkDir dir;
    if (!chat || !dir.ok()) {
      note("The number or the APN cannot be dialled: " + number + " " + p.apn);
      return kRasErrorBadSettings;
    }
    const std::string chat_path = dir.file("chat");
    const std::string chat_exit_path = dir.file("chat.exit");
    PppdOptionsInput in;
    in.device = device;
    in.speed = entry->speed;
    in.modem_control = entry->modem_control;
    in.hardware_flow_control = entry->hardware_flow_control;
    in.link_name = PppLinkName(entry->name);
    in.connect = ShellQuote(FindProgram("chat")) + " -v -s -f " + ShellQuote(chat_path) +
                 "; r=$?; echo $r >" + ShellQuote(chat_exit_path) + "; exit $r";
    in.log_file = dir.file("pppd.log");
    in.user = p.user;
    in.password = p.password;
    const std::optional<std::string> options = BuildPppdOptions(in);
    const std::string options_path = dir.file("options");
    if (!options || !WritePrivateFile(chat_path, *chat) ||
        !WritePrivateFile(options_path, *options)) {
      note("The dial-up settings cannot be used");
      return kRasErrorBadSettings;
    }
    ProcessOptions po;
    po.output_path = dir.file("pppd.out");
    std::optional<ChildProcess> pppd =
        ChildProcess::Start(Quote(FindProgram("pppd")) + " file " + Quote(options_path), po);
    if (!pppd) {
      note("pppd could not be started");
      return kRasErrorCannotDial;
    }
    // pppd goes to the background once IP is up and then exits 0 here.
    ChildProcess::WaitResult w = pppd->Wait(kDialWaitMs);
    int result = 0;
    if (w.state != ChildProcess::State::kExited) {
      ::kill(pppd->pid(), SIGTERM);
      pppd->Wait(kCommandWaitMs);
      note("pppd did not bring the link up in time");
      result = kRasErrorPppTimeout;
    } else if (w.exit_code != 0) {
      const std::vector<std::string> chat_exit = Lines(ReadSmallFile(chat_exit_path));
      const int chat_code = chat_exit.empty() ? -1 : std::atoi(chat_exit[0].c_str());
      note("pppd exit code " + std::to_string(w.exit_code) +
           (chat_code >= 0 ? ", chat exit code " + std::to_string(chat_code) : ""));
      result = DialErrorFromExit(w.exit_code, chat_code);
    }
    if (log) {
      *log += ReadSmallFile(in.log_file);
      *log += ReadSmallFile(po.output_path);
    }
    return result;
  }

  bool IsConnected(std::string_view entry) override {
    const PppLink link = ReadPppLink(entry);
    return PppRunning(link.pid) && !link.interface.empty() &&
           ::if_nametoindex(link.interface.c_str()) != 0;
  }

  void HangUp(std::string_view entry) override {
    const PppLink link = ReadPppLink(entry);
    if (!PppRunning(link.pid)) return;
    ::kill(link.pid, SIGTERM);
    WaitGone(link.pid, kHangUpWaitMs);
  }

  std::vector<std::string> Entries() override {
    return PhoneBookEntryNames(ProgramPath(kPhoneBookFile));
  }

  std::string EntryDevice(std::string_view entry) override {
    const auto e = ReadPhoneBookEntry(ProgramPath(kPhoneBookFile), entry);
    return e ? e->device : "";
  }

  std::pair<std::string, std::string> EntryCredentials(std::string_view entry) override {
    const auto e = ReadPhoneBookEntry(ProgramPath(kPhoneBookFile), entry);
    if (!e) return {};
    return {e->user, e->password};
  }

  bool SetModemEntry(std::string_view entry, std::string_view modem,
                     std::string_view number) override {
    return WritePhoneBookModemEntry(ProgramPath(kPhoneBookFile), entry, modem, number);
  }

  std::vector<RasAdapter> Adapters() override {
    std::vector<RasAdapter> adapters;
    const auto gateways = ParseProcNetRoute(ReadSmallFile("/proc/net/route"));
    for (const InterfaceAddress& a : InterfaceAddresses()) {
      if (a.name == "lo") continue;
      RasAdapter adapter{a.name, a.address, ""};
      for (const auto& [name, gateway] : gateways) {
        if (name == a.name) adapter.gateway = gateway;
      }
      adapters.push_back(adapter);
    }
    return adapters;
  }

  std::vector<std::string> LocalAddresses() override {
    std::vector<std::string> list;
    for (const InterfaceAddress& a : InterfaceAddresses()) {
      if (a.address != "127.0.0.1") list.push_back(a.address);
    }
    return list;
  }

  bool DeleteHostRoute(std::string_view address) override {
    return RunCommand(DeleteRouteCommand(address), kCommandWaitMs, false).started;
  }

  bool AddHostRoute(std::string_view address, std::string_view next_hop) override {
    std::string own;
    for (const InterfaceAddress& a : InterfaceAddresses()) {
      if (a.address == next_hop) own = a.name;
    }
    return RunCommand(AddRouteCommand(address, next_hop, own), kCommandWaitMs, false).started;
  }
};

std::atomic<RasBackend*> g_backend{nullptr};

}  // namespace

RasBackend& GetRasBackend() {
  static PppRasBackend real;
  RasBackend* installed = g_backend.load();
  return installed ? *installed : real;
}

void SetRasBackend(RasBackend* backend) {
  g_backend.store(backend);
}

std::vector<std::pair<std::string, std::string>> ParseProcNetRoute(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    if (!(fields >> iface >> destination >> gateway >> flags)) continue;
    if (destination != "00000000") continue;
    unsigned long gw = 0;
    unsigned long fl = 0;
    if (std::sscanf(gateway.c_str(), "%lx", &gw) != 1 ||
        std::sscanf(flags.c_str(), "%lx", &fl) != 1) {
      continue;
    }
    if ((fl & 0x2) == 0 || gw == 0) continue;  // RTF_GATEWAY
    in_addr a{};
    a.s_addr = static_cast<uint32_t>(gw);  // the file holds it in host order of the wire bytes
    char dotted[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &a, dotted, sizeof dotted)) out.emplace_back(iface, dotted);
  }
  return out;
}

std::string DeleteRouteCommand(std::string_view address) {
  return "ip route del " + std::string(address) + "/32";
}

std::string AddRouteCommand(std::string_view address, std::string_view next_hop,
                            std::string_view own_interface) {
  if (!own_interface.empty()) {
    return "ip route add " + std::string(address) + "/32 dev " + std::string(own_interface) +
           " src " + std::string(next_hop);
  }
  return "ip route add " + std::string(address) + "/32 via " + std::string(next_hop);
}

}  // namespace platform
