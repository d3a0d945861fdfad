// The SMSC for SMPP tests: tests/peers/smsc.js (the server side of the npm
// package smpp) as a child process on 127.0.0.1 on a reserved port, driven by
// JSON commands on its stdin; every event line it prints is kept.
//
// Two ways to read what it received: by count (Pdus, Count, Sessions: every
// line so far) and in turn (WaitPdu, WaitClose: the first matching line not
// taken yet, which is then taken). GW_PEERS_DIR names the folder holding
// smsc.js and node_modules; the test's build defines it.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/free_port.h"
#include "tests/support/line_peer.h"

namespace testing_support {

class NodeSmsc : public LinePeer {
 public:
  // Starts node; "" or what is missing.
  std::string Start() {
    const std::filesystem::path dir = GW_PEERS_DIR;
    if (!std::filesystem::exists(dir / "node_modules" / "smpp")) {
      return "the npm package smpp is missing under " + dir.string() + "; run scripts/peers.sh";
    }
    return StartListening(
        {"node", (dir / "smsc.js").string(), "--port", std::to_string(FreePort())},
        "node did not start the SMSC (is node installed?)");
  }
};

}  // namespace testing_support
