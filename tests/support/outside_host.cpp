#include "tests/support/outside_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "tests/support/gateway_process.h"

namespace testing_support {
namespace {

std::string Dotted(uint32_t host_order) {
  in_addr a{};
  a.s_addr = htonl(host_order);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

OutsideHost::OutsideHost() {
  const unsigned pid = static_cast<unsigned>(::getpid());
  const std::string tag = "tzf" + std::to_string(pid);
  name_ = tag;
  host_link_ = tag + "h";
  const std::string outside_link = tag + "o";
  // A block of four in 198.18.0.0/15, the range kept for benchmark networks
  // (no site's own addresses lie there), chosen by the process id.
  const uint32_t block = (198u << 24) | (18u << 16) | ((pid & 0x7FFFu) << 2);
  host_address_ = Dotted(block + 1);
  outside_address_ = Dotted(block + 2);
  // What a test of this process id left behind when it was killed.
  RunCommand("ip netns del " + name_ + " 2>/dev/null; ip link del " + host_link_ + " 2>/dev/null");
  const std::string out = RunCommand(
      "(set -e; ip netns add " + name_ + "; ip link add " + host_link_ + " type veth peer name " +
      outside_link + " netns " + name_ + "; ip addr add " + host_address_ + "/30 dev " +
      host_link_ + "; ip link set " + host_link_ + " up; ip -n " + name_ + " addr add " +
      outside_address_ + "/30 dev " + outside_link + "; ip -n " + name_ + " link set " +
      outside_link + " up; ip -n " + name_ + " link set lo up; echo ready) 2>&1");
  // Traffic for the namespace's end must take the pair, never a route out.
  // (A route more specific than the pair's, were there one, would show here.)
  const std::string route = RunCommand("ip -4 route get " + outside_address_ + " 2>&1");
  if (out.find("ready") == std::string::npos ||
      route.find("dev " + host_link_ + " ") == std::string::npos) {
    failure_ =
        "no network namespace joined by a veth pair could be made here (it needs root or "
        "CAP_NET_ADMIN): " +
        out + route;
  }
}

OutsideHost::~OutsideHost() {
  RunCommand("ip netns del " + name_ + " 2>/dev/null; ip link del " + host_link_ + " 2>/dev/null");
}

std::string OutsideHost::Inside(const std::string& command) const {
  return "ip netns exec " + name_ + " " + command;
}

std::string OtherHostAddress(const std::vector<std::string>& except) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    const std::string text = Dotted(a);
    if ((a >> 24) == 127 || std::find(except.begin(), except.end(), text) != except.end()) continue;
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::string PercentEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string NotAllowedText(const std::string& url) {
  std::string shown = url;
  for (size_t at = 0; (at = shown.find('&', at)) != std::string::npos; at += 5) {
    shown.replace(at, 1, "&amp;");
  }
  return "URL not allowed: " + shown;
}

CatchingServer::CatchingServer(const platform::TempDir& dir, const std::string& name,
                               const std::string& address, const OutsideHost* inside)
    : connections_file_(dir.file(name + ".connections")),
      requests_file_(dir.file(name + ".log")),
      output_file_(dir.file(name + ".out")) {
  port_ = FreePort();
  const std::string port_file = dir.file(name + ".port");
  std::string command = "python3 " GW_SOURCE_DIR "/tests/peers/http_peer.py " + port_file +
                        " --bind " + address + " --port " + std::to_string(port_) + " --log " +
                        requests_file_ + " --connections " + connections_file_;
  if (inside) command = inside->Inside(command);
  child_ = platform::ChildProcess::Start(command, {output_file_, true});
  if (!child_) return;
  WaitFor([&] {
    return std::filesystem::exists(port_file) ||
           child_->Wait(0).state != platform::ChildProcess::State::kStillRunning;
  });
  ready_ = std::filesystem::exists(port_file);
}

CatchingServer::~CatchingServer() {
  if (!child_ || child_->Wait(0).state != platform::ChildProcess::State::kStillRunning) return;
  ::kill(child_->pid(), SIGTERM);
  if (child_->Wait(5000).state == platform::ChildProcess::State::kStillRunning) {
    ::kill(child_->pid(), SIGKILL);
    child_->Wait(5000);
  }
}

std::string CatchingServer::output() const {
  return ReadFile(output_file_);
}

std::string CatchingServer::connections() const {
  return ReadFile(connections_file_);
}

std::string CatchingServer::requests() const {
  return ReadFile(requests_file_);
}

std::string CatchingServer::Url(const std::string& address, const std::string& path) const {
  return "http://" + address + ":" + std::to_string(port_) + path;
}

}  // namespace testing_support
