// What the process tests of the listeners share: the programs they start in
// a program directory of their own, and the clients of other addresses that
// ask them something.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace listener_test {

using namespace std::chrono_literals;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Where each program keeps its settings and debug log, and how it stops.
struct ProgramKind {
  const char* program;
  const char* ini;
  const char* section;
  const char* debug_log;
};

constexpr ProgramKind kGateway{"gorvans", "GORVAN.INI", "GORVAN", "SMSDEBUG.LOG"};
constexpr ProgramKind kRelay{"plenko", "PLENKO.INI", "PLENKO", "PLENKODEBUG.LOG"};

inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// A program of its own in a program directory of its own.
class ProgramFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    testing_support::CloseAll(idle_);
    if (program_ && program_->Running()) {
      program_->Kill(SIGTERM);
      int code = 1;
      EXPECT_TRUE(program_->WaitExit(&code, 60s));
      EXPECT_EQ(code, 0);
    }
    if (HasFailure() && program_) {
      const std::string log = ReadFile(dir_.file(kind_.debug_log));
      std::printf("--- debug log (end)\n%s\n",
                  log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    }
  }

  // Starts the program with its web port and the extra settings.
  void Start(const ProgramKind& kind, const std::string& extra, unsigned long file_limit = 0) {
    kind_ = kind;
    port_ = FreePort();
    // The extra settings come first: of two equal keys the first counts.
    // The relay's mail listener goes on a free port rather than 25.
    WriteFile(dir_.file(kind.ini), std::string("[") + kind.section + "]\r\n" + extra +
                                       "Debug=Yes\r\nWebPort=" + std::to_string(port_) +
                                       "\r\nSMTPPort=" + std::to_string(FreePort()) + "\r\n");
    program_ = std::make_unique<ProgramProcess>(kind.program, dir_.path(), prefix_);
    if (file_limit != 0) program_->SetOpenFileLimit(file_limit);
    ASSERT_TRUE(program_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port_); })) << program_->Output();
  }

  // Every debug line goes to the error stream as well (the relay's shared
  // HTTP routines write there only): what the program printed.
  std::string DebugLog() const { return program_->Output(); }

  // A certificate in the program directory, made with the SSL library.
  void MakeServerCertificate() {
    ASSERT_EQ(testing_support::MakeServerCertificate(dir_.path()), "");
  }

  // curl's answer to a plain GET of the web port.
  std::string Get(const std::string& target, const std::string& options = "") const {
    return Curl(options + " 'http://127.0.0.1:" + std::to_string(port_) + target + "'");
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwlisten" + std::to_string(getpid()) + "_" +
                        std::to_string(reinterpret_cast<uintptr_t>(this)) + "_";
  ProgramKind kind_{};
  uint16_t port_ = 0;
  std::unique_ptr<ProgramProcess> program_;
  std::vector<int> idle_;
};

// Raises this process's own descriptor limit to its hard limit: the tests
// below hold some 800 connections at once.
inline void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Runs a script of the given interpreter, written into dir; what it printed.
inline std::string RunScript(const platform::TempDir& dir, const std::string& name,
                             const std::string& interpreter, const std::string& text) {
  WriteFile(dir.file(name), text);
  return testing_support::RunCommand(interpreter + " " + dir.file(name) + " 2>&1");
}

inline std::string PeersDir() {
  return GW_PEERS_DIR;
}

// What a client from 127.0.0.2 gets: a status line, a greeting, a bind
// response, each from a peer program nobody here wrote.
inline std::string AskHttp(uint16_t port, const std::string& options, const std::string& scheme,
                           const std::string& path) {
  return testing_support::Curl("--max-time 5 --interface 127.0.0.2 " + options + " '" + scheme +
                               "://127.0.0.1:" + std::to_string(port) + path + "'");
}

inline std::string AskSmtp(const platform::TempDir& dir, uint16_t port) {
  return RunScript(dir, "ask_smtp.py", "/usr/bin/python3",
                   "import smtplib\n"
                   "s = smtplib.SMTP('127.0.0.1', " +
                       std::to_string(port) +
                       ", source_address=('127.0.0.2', 0), timeout=5)\n"
                       "print('EHLO', s.ehlo()[0])\n"
                       "s.quit()\n");
}

inline std::string AskPop3(const platform::TempDir& dir, uint16_t port) {
  return RunScript(dir, "ask_pop3.py", "/usr/bin/python3",
                   "import poplib, socket\n"
                   "class FromOther(poplib.POP3):\n"
                   "    def _create_socket(self, timeout):\n"
                   "        return socket.create_connection((self.host, self.port), timeout,\n"
                   "                                        source_address=('127.0.0.2', 0))\n"
                   "p = FromOther('127.0.0.1', " +
                       std::to_string(port) +
                       ", timeout=5)\n"
                       "print('GREETING', p.getwelcome().decode())\n"
                       "p.quit()\n");
}

inline std::string AskSmpp(const platform::TempDir& dir, uint16_t port) {
  return RunScript(
      dir, "ask_smpp.js", "node",
      "const smpp = require('" + PeersDir() +
          "/node_modules/smpp');\n"
          "const s = smpp.connect({host: '127.0.0.1', port: " +
          std::to_string(port) +
          ", localAddress: '127.0.0.2'});\n"
          "setTimeout(() => { console.log('TIMEOUT'); process.exit(1); }, 5000);\n"
          "s.on('error', (e) => { console.log('ERROR ' + e.message); process.exit(1); });\n"
          "s.bind_transceiver({system_id: 'alice', password: 'pw'}, (pdu) => {\n"
          "  console.log('BIND ' + pdu.command_status); process.exit(0); });\n");
}

}  // namespace listener_test
