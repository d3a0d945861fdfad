// The UCP/EMI message centre of the tests: tests/ucp_link/fake_ucp_smsc.py
// as a child process on 127.0.0.1 on a reserved port, driven by JSON commands on
// its stdin; every event line it prints is kept. GW_UCP_PEER_DIR names the
// folder of the script.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/line_peer.h"

namespace testing_support {

class UcpPeer : public LinePeer {
 public:
  // Starts python3 with the script; "" or what went wrong.
  std::string Start() {
    return StartListening({"python3", "-u", std::string(GW_UCP_PEER_DIR) + "/fake_ucp_smsc.py",
                           "--port", std::to_string(FreePort())},
                          "the UCP peer did not start (is python3 installed?)");
  }

  // Every event of that name so far.
  std::vector<PeerPdu> Events(const std::string& name) { return Pdus(name); }
  // Waits for the first event of that name after the first `after` ones.
  std::optional<PeerPdu> WaitEvent(const std::string& name, size_t after = 0) {
    std::optional<PeerPdu> found;
    Wait([&] {
      std::vector<PeerPdu> all = Events(name);
      if (all.size() <= after) return false;
      found = all[after];
      return true;
    });
    return found;
  }
  std::string Lines() { return AllLines(); }
};

}  // namespace testing_support
