// What the relay's outbound-queue process tests share: a peer script on
// Python's http.server run as a child, and the m-send-req a phone sends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mail_host.h"
#include "tests/support/stop_check.h"

namespace relay_vasp_test {

// A peer script ("script LOG_FILE STOP_FILE --port N", printing "port=N" once
// it listens) as a child on a reserved port, stopped and reaped at the end.
class ScriptPeer {
 public:
  // name: the stem of its log and stop files in dir.
  ScriptPeer(const std::string& script, const std::string& dir, const std::string& name)
      : log_(dir + "/" + name + ".log"), stop_(dir + "/" + name + ".stop") {
    pipe_ = ::popen(("python3 '" + script + "' '" + log_ + "' '" + stop_ + "' --port " +
                     std::to_string(testing_support::FreePort()))
                        .c_str(),
                    "r");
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
// text/plain body, its subject a text string of the bytes given.
inline std::string SendReq(const std::string& to, const std::string& subject = "Hello") {
  std::string pdu = {'\x8C', '\x80', '\x98', 'T', '1', '\0', '\x8D', '\x90', '\x97'};
  pdu += to + "/TYPE=PLMN" + std::string(1, '\0');
  pdu += std::string("\x96") + subject + std::string(1, '\0');
  pdu += std::string("\x86\x80\x84\x83") + "hi there";
  return pdu;
}

// The relay program against a peer script: its outbound route leads to the
// peer, smtp_recorder.py (GW_SMTP_RECORDER) is its outside mail host (the
// RelayHost), and before it starts one message of joe@outside.example waits
// in its queue for each number given (VASPQ/<number less "+44">), its
// subject from subjects_.
class RelayAgainstPeerTest : public ::testing::Test {
 protected:
  RelayAgainstPeerTest(const char* script, const char* name)
      : peer_(script, dir_.path(), name), mail_host_(GW_SMTP_RECORDER, dir_.path()) {}

  // protocol: the route's Protocol; route: its name; path: the peer's URL
  // path; shm_prefix keeps the relay's shared memory apart; route_lines are
  // more lines of the route's [VASP] section, each ending in CR LF.
  void StartRelay(const std::string& protocol, const std::string& route, const std::string& path,
                  const std::vector<std::string>& numbers, const std::string& shm_prefix,
                  const std::string& route_lines = "") {
    using testing_support::WriteFile;
    ASSERT_NE(peer_.port(), 0) << "the peer script did not start";
    ASSERT_NE(mail_host_.port(), 0) << "smtp_recorder.py did not start";
    const uint16_t web_port = testing_support::FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) +
                  "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                  "\r\nPOP3Port=0\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n"
                  "RelayHost=127.0.0.1:" +
                  std::to_string(mail_host_.port()) + "\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    WriteFile(dir_.file("VASPOUT/" + route + "/VASP.INI"),
              "[VASP]\r\nProtocol=" + protocol + "\r\nServer=127.0.0.1:" +
                  std::to_string(peer_.port()) + path + "\r\n" + route_lines);
    for (const std::string& number : numbers) {
      const std::string key = number.substr(3);
      const std::string base = dir_.file("VASPQ/" + key + ".");
      const auto subject = subjects_.find(number);
      WriteFile(base + "MMS",
                subject == subjects_.end() ? SendReq(number) : SendReq(number, subject->second));
      WriteFile(base + "INI", "[Routing]\r\nMessageID=own-" + key +
                                  "@mms.relay.test\r\nSenderAddress=joe@outside.example\r\n"
                                  "[Recipients]\r\nRecip1=" +
                                  number + "/TYPE=VASP:" + route + "\r\n");
    }
    relay_ = std::make_unique<testing_support::ProgramProcess>("plenko", dir_.path(), shm_prefix);
    for (const auto& [name, value] : relay_env_) relay_->SetEnv(name, value);
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(testing_support::WaitFor([&] { return testing_support::PortOpen(web_port); }))
        << relay_->Output();
  }
  void TearDown() override {
    if (!relay_) return;
    testing_support::ExpectStopsCleanly(*relay_);
  }

  platform::TempDir dir_;
  // Subjects of the queued messages other than "Hello", by number.
  std::map<std::string, std::string> subjects_;
  // More environment of the relay program (name, value).
  std::vector<std::pair<std::string, std::string>> relay_env_;
  ScriptPeer peer_;
  testing_support::MailHost mail_host_;
  std::unique_ptr<testing_support::ProgramProcess> relay_;
};

}  // namespace relay_vasp_test
