#include "platform/ras/ras.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/os/process.h"
#include "platform/os/program_dir.h"

namespace platform {
namespace {

constexpr int kCommandWaitMs = 30000;
// The dialler waits for the link itself; a dial is given up after this.
constexpr int kDialWaitMs = 300000;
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

class CommandRasBackend final : public RasBackend {
 public:
  bool Available() override { return !Dialler().empty(); }

  int Dial(const RasDialParams& p) override {
    const std::string dialler = Dialler();
    if (dialler.empty()) return kRasCannotDial;
    char tmpl[] = "/tmp/ras-dial.XXXXXX";
    const int fd = ::mkstemp(tmpl);  // created with mode 0600
    if (fd < 0) return kRasCannotDial;
    ::close(fd);
    {
      std::ofstream params(tmpl, std::ios::binary | std::ios::trunc);
      params << "number=" << Clean(p.number) << "\nuser=" << Clean(p.user)
             << "\npassword=" << Clean(p.password) << "\n";
    }
    const CommandResult r = RunCommand(
        Quote(dialler) + " dial " + Quote(p.entry) + " " + Quote(tmpl), kDialWaitMs, false);
    ::unlink(tmpl);
    if (!r.started || r.exit_code < 0) return kRasCannotDial;
    return r.exit_code;
  }

  bool IsConnected(std::string_view entry) override {
    const std::string dialler = Dialler();
    if (dialler.empty()) return false;
    const CommandResult r =
        RunCommand(Quote(dialler) + " status " + Quote(entry), kCommandWaitMs, false);
    return r.started && r.exit_code == 0;
  }

  void HangUp(std::string_view entry) override {
    const std::string dialler = Dialler();
    if (!dialler.empty())
      RunCommand(Quote(dialler) + " hangup " + Quote(entry), kCommandWaitMs, false);
  }

  std::vector<std::string> Entries() override {
    const std::string dialler = Dialler();
    if (dialler.empty()) return {};
    const CommandResult r = RunCommand(Quote(dialler) + " list", kCommandWaitMs, true);
    return r.exit_code == 0 ? Lines(r.output) : std::vector<std::string>{};
  }

  std::string EntryDevice(std::string_view entry) override {
    const std::string dialler = Dialler();
    if (dialler.empty()) return "";
    const CommandResult r =
        RunCommand(Quote(dialler) + " device " + Quote(entry), kCommandWaitMs, true);
    const std::vector<std::string> lines = Lines(r.output);
    return r.exit_code == 0 && !lines.empty() ? lines.front() : "";
  }

  bool SetModemEntry(std::string_view entry, std::string_view modem,
                     std::string_view number) override {
    const std::string dialler = Dialler();
    if (dialler.empty()) return false;
    const CommandResult r = RunCommand(
        Quote(dialler) + " set " + Quote(entry) + " " + Quote(modem) + " " + Quote(number),
        kCommandWaitMs, false);
    return r.started && r.exit_code == 0;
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

 private:
  static std::string Clean(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c != '\n' && c != '\r' && c != '\0') out += c;
    }
    return out;
  }

  static std::string Dialler() {
    const std::string local = ProgramPath(kDiallerProgram);
    if (::access(local.c_str(), X_OK) == 0) return local;
    const char* path = ::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
      const size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      if (!dir.empty()) {
        const std::string candidate = JoinPath(dir, kDiallerProgram);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
    return "";
  }
};

std::atomic<RasBackend*> g_backend{nullptr};

}  // namespace

RasBackend& GetRasBackend() {
  static CommandRasBackend real;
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
