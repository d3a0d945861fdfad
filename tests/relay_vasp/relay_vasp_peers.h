// What the relay's outbound-queue process tests share: a peer script on
// Python's http.server run as a child, and the m-send-req a phone sends.
#pragma once

#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/gateway_process.h"

namespace relay_vasp_test {

// A peer script ("script LOG_FILE STOP_FILE", printing "port=N" once it
// listens) as a child, stopped and reaped at the end.
class ScriptPeer {
 public:
  // name: the stem of its log and stop files in dir.
  ScriptPeer(const std::string& script, const std::string& dir, const std::string& name)
      : log_(dir + "/" + name + ".log"), stop_(dir + "/" + name + ".stop") {
    pipe_ = ::popen(("python3 '" + script + "' '" + log_ + "' '" + stop_ + "'").c_str(), "r");
    char line[256] = {};
    if (pipe_ && std::fgets(line, sizeof line, pipe_) && std::strncmp(line, "port=", 5) == 0) {
      port_ = static_cast<uint16_t>(std::atoi(line + 5));
    }
  }
  ~ScriptPeer() {
    testing_support::WriteFile(stop_, "");
    if (pipe_) ::pclose(pipe_);
  }
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;
  uint16_t port() const { return port_; }
  // What the script logged, one line per post.
  std::string Log() const { return testing_support::ReadFile(log_); }

 private:
  std::string log_;
  std::string stop_;
  FILE* pipe_ = nullptr;
  uint16_t port_ = 0;
};

// An m-send-req for one phone that asks for a delivery report, with a
// text/plain body.
inline std::string SendReq(const std::string& to) {
  std::string pdu = {'\x8C', '\x80', '\x98', 'T', '1', '\0', '\x8D', '\x90', '\x97'};
  pdu += to + "/TYPE=PLMN" + std::string(1, '\0');
  pdu += std::string("\x96") + "Hello" + std::string(1, '\0');
  pdu += std::string("\x86\x80\x84\x83") + "hi there";
  return pdu;
}

}  // namespace relay_vasp_test
