// An outside mail host for process tests: a Python SMTP server run as a
// child (tests/relay_wire/smtp_recorder.py of the standard library, or
// tests/relay_smtp_out/mail_host.py of aiosmtpd), which records every command
// and every message that reaches it, one JSON object a line, in a log file of
// the test's directory. Stopped and reaped at the end.
#pragma once

#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/gateway_process.h"

namespace testing_support {

class MailHost {
 public:
  // script: the server's path; dir: where its log and stop file go.
  MailHost(const std::string& script, const std::string& dir)
      : log_(dir + "/mailhost.log"), stop_(dir + "/mailhost.stop") {
    pipe_ = ::popen(("python3 '" + script + "' '" + log_ + "' '" + stop_ + "' --port " +
                     std::to_string(FreePort()))
                        .c_str(),
                    "r");
    char line[256] = {};
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) {
      if (std::strncmp(line, "port=", 5) == 0) port_ = static_cast<uint16_t>(std::atoi(line + 5));
      if (std::strncmp(line, "skip=", 5) == 0) skip_ = line + 5;
    }
  }
  ~MailHost() {
    WriteFile(stop_, "");
    if (pipe_) ::pclose(pipe_);
  }
  MailHost(const MailHost&) = delete;
  MailHost& operator=(const MailHost&) = delete;

  uint16_t port() const { return port_; }
  // Why the server cannot run here (a module it needs is missing), or empty.
  const std::string& skip() const { return skip_; }
  const std::string& log_path() const { return log_; }
  // Every record so far, one JSON object a line.
  std::string Log() const { return ReadFile(log_); }

 private:
  std::string log_;
  std::string stop_;
  std::string skip_;
  FILE* pipe_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace testing_support
