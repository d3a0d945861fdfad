// Fixture of the tests of the relay's pages: a program directory of its own
// with the relay's administrator admin/Secret in the settings, users put
// straight into the account store, templates written by the test, a page
// served on one end of a socket pair and the answer read from the other, and
// a stand-in for the gateway's web interface that records what it is asked.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/relay_accounts.h"
#include "core/http_server.h"
#include "core/password_scramble.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/socket.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/relay_admin_pages.h"
#include "tests/support/free_port.h"
#include "web/relay_users.h"

namespace gw::testing_support {

// Answers every request with 200 (or closes without an answer when refuse is
// set) and keeps the request lines.
class FakeGatewayWeb {
 public:
  FakeGatewayWeb() {
    auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    EXPECT_TRUE(listener);
    if (!listener) return;
    listener_.emplace(std::move(*listener));
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeGatewayWeb() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_ ? listener_->port() : 0; }
  void set_refuse(bool refuse) { refuse_ = refuse; }
  // What it sends, whole or not, before it closes (instead of its success).
  void set_answer(std::string answer) {
    std::lock_guard<std::mutex> lock(lock_);
    answer_ = std::move(answer);
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      auto accepted = listener_->Accept(100);
      if (accepted.status != platform::TcpListener::AcceptStatus::kAccepted) continue;
      std::string request;
      char buf[4096];
      long n;
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = platform::Receive(accepted.socket.fd(), buf, sizeof buf, 5000)) > 0) {
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(lock_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(lock_);
        answer = answer_;
      }
      if (!refuse_) {
        platform::SendAll(
            accepted.socket.fd(),
            answer.empty() ? "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK" : answer, 5000);
      }
      accepted.socket.Close();
    }
  }

  std::optional<platform::TcpListener> listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_{false};
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::string answer_;
};

class RelayPagesTest : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    Relay().stop.store(false);
    SetRelayIni("");
  }

  // PLENKO.INI with the administrator admin/Secret and more [PLENKO] lines;
  // GORVAN.INI with the gateway lines.
  void SetRelayIni(const std::string& plenko, const std::string& gorvan = "") {
    SetIni("[GORVAN]\r\n" + gorvan, "[PLENKO]\r\nAdminUser=admin\r\nAdminPassword=" +
                                        ScramblePassword(kRelayAdminPasswordKey, "Secret") +
                                        "\r\n" + plenko);
    ResetRelayTextCacheForTesting();
  }

  static std::string Auth(const std::string& user_password = "admin:Secret") {
    return "Authorization: Basic " + EncodeBase64String(user_password) + "\r\n";
  }
  static std::string Get(const std::string& target, const std::string& headers = Auth()) {
    return "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n";
  }
  static std::string Post(const std::string& target, const std::string& body,
                          const std::string& headers = Auth()) {
    return "POST " + target + " HTTP/1.0\r\n" + headers +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  using Handler = std::function<void(Connection&, std::string_view request)>;
  // Everything the handler answered to the request.
  static std::string Serve(const Handler& handler, const std::string& request) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string reply;
    std::thread reader([&reply, fd = fds[1]] {
      char buf[8192];
      long n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    });
    {
      Connection server{platform::Socket(fds[0])};
      handler(server, request);
    }
    reader.join();
    ::close(fds[1]);
    return reply;
  }

  using LogInHandler =
      std::function<void(Connection&, std::string_view request, PutOffAnswer& put_off)>;
  // Everything the handler answered to the request, or put off (a refused
  // log-in's answer), from a client without refused log-ins.
  static std::string ServeLogIn(const LogInHandler& handler, const std::string& request) {
    RelayRefusedLogins().Clear();
    PutOffAnswer put_off;
    const std::string sent =
        Serve([&](Connection& c, std::string_view r) { handler(c, r, put_off); }, request);
    return sent + put_off.answer;
  }

  void WriteTemplate(const std::string& directory, const std::string& name,
                     const std::string& content) {
    platform::EnsureDirectory(Path(directory));
    WriteFile(Path(directory + "/" + name), content);
  }

  static void AddUser(const std::string& phone, const std::string& alias,
                      const std::string& password = "pw", const std::string& full_name = "",
                      uint32_t day = 0) {
    namespace f = accounts::relay_user;
    std::array<unsigned char, RELAY_USER_RECORD_SIZE> r{};
    accounts::SetTextField(r.data(), f::kPhoneNumber, phone);
    accounts::SetTextField(r.data(), f::kAlias, alias);
    accounts::SetTextField(r.data(), f::kPassword, password);
    accounts::SetTextField(r.data(), f::kFullName, full_name);
    accounts::SetU32Field(r.data(), f::kMessagesPerDay, day);
    accounts::SetTextField(r.data(), f::kImsi, "123456789012345");
    ASSERT_NE(PlenkoAddUser(r.data()), 0);
    if (!alias.empty()) {
      ASSERT_NE(PlenkoAddAlias(alias.c_str(), phone.c_str()), 0);
    }
  }
  static std::string AliasOwner(const std::string& alias) {
    return FindRelayAlias(alias).value_or("");
  }
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

}  // namespace gw::testing_support
