// fake_gsm_modem.py (in this directory) run as a child process on a
// pseudo-terminal: the test modem of the modem tests. GW_MODEM_PEER_DIR
// names the directory of the script.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/line_peer.h"

namespace testing_support {

// How long the modem is given to confirm a command of the test.
inline constexpr std::chrono::seconds kModemPeerDeadline{40};

// fake_gsm_modem.py as a child process, fed JSON commands on stdin; it
// prints "PTY <device>" once its terminal is open and "OK <name>" after each
// command.
class ModemPeer {
 public:
  std::string Start() {
    const std::string script = std::string(GW_MODEM_PEER_DIR) + "/fake_gsm_modem.py";
    if (std::string error = peer_.Start({"python3", "-u", script}); !error.empty()) return error;
    if (!LinePeer::Wait([&] { return !Starting("PTY ").empty(); }, std::chrono::seconds(20))) {
      return "the modem did not start (is python3 installed?)";
    }
    device_ = Starting("PTY ")[0];
    return "";
  }

  const std::string& device() const { return device_; }

  bool Command(const std::string& json, const std::string& name) {
    const std::string ack = "OK " + name;
    const size_t acks = Starting(ack).size();
    if (!peer_.Send(json)) return false;
    return LinePeer::Wait([&] { return Starting(ack).size() > acks; }, kModemPeerDeadline);
  }

  // The rest of every line that starts with the prefix.
  std::vector<std::string> Starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : peer_.Lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }
  std::string Lines() { return peer_.AllLines(); }

 private:
  LinePeer peer_;
  std::string device_;
};

}  // namespace testing_support
