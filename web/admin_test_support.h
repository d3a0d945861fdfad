// Fixture of the administration and provisioning tests: a program directory
// of its own with an administrator in GORVAN.INI, templates written by the
// test, and requests served by the connection handler over loopback TCP.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "core/gateway_state.h"
#include "core/http_server.h"
#include "core/password_scramble.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/socket.h"
#include "platform/sulmo/sulmo_api.h"
#include "tests/support/free_port.h"
#include "web/connection.h"
#include "web/web_auth.h"

namespace gw::testing_support {

class AdminTest : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    GatewayState& g = Gateway();
    g.tables = GatewayTables{};
    g.ssl_available = false;
    g.web_port_ssl = 0;
    WebRefusedLogins().Clear();
    SetAdminIni("");
    auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    ASSERT_TRUE(listener);
    listener_.emplace(std::move(*listener));
    platform::EnsureDirectory(Path("WEBADMIN"));
  }
  void TearDown() override {
    Gateway().ini_path.clear();
    SpoolTest::TearDown();
  }

  // GORVAN.INI with the administrator admin/Secret (scrambled) and more lines.
  void SetAdminIni(const std::string& extra) {
    SetIni("[GORVAN]\r\nAdminUser=admin\r\nAdminPassword=" +
           ScramblePassword(kPasswordScrambleKey, "Secret") + "\r\n" + extra);
    Gateway().ini_path = IniPath();
  }
  std::string IniPath() const { return Path("GORVAN" + std::to_string(ini_generation_) + ".INI"); }
  std::string Ini() const { return ReadFile(IniPath()); }

  static std::string Auth(const std::string& user_password = "admin:Secret") {
    return "Authorization: Basic " + EncodeBase64String(user_password) + "\r\n";
  }
  static std::string Get(const std::string& target, const std::string& headers = Auth()) {
    return "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n";
  }
  static std::string Post(const std::string& target, const std::string& body,
                          const std::string& headers = Auth()) {
    return "POST " + target + " HTTP/1.0\r\n" + headers +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Everything the handler answered to the request sent from local_address.
  std::string Exchange(const std::string& request, const std::string& local_address = "127.0.0.1") {
    auto client = platform::ConnectTcp("127.0.0.1", listener_->port(), 5000, local_address);
    EXPECT_TRUE(client);
    if (!client) return {};
    auto accepted = listener_->Accept(5000);
    EXPECT_EQ(accepted.status, platform::TcpListener::AcceptStatus::kAccepted);
    std::thread server([s = std::move(accepted.socket)]() mutable {
      ThreadProcessConnection(std::move(s), false);
    });
    platform::SendAll(client->fd(), request, 5000);
    std::string reply;
    char buf[8192];
    long n;
    while ((n = platform::Receive(client->fd(), buf, sizeof buf, 30000)) > 0) {
      reply.append(buf, static_cast<size_t>(n));
    }
    client->Close();
    server.join();
    return reply;
  }

  void WriteTemplate(const std::string& name, const std::string& content) {
    WriteFile(Path("WEBADMIN/" + name), content);
  }

  void AddAccount(const std::string& name, const std::string& password,
                  const std::string& full_name = "") {
    void* h = nullptr;
    ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
    SmsAccountRecord r{};
    std::strncpy(r.name, name.c_str(), sizeof r.name - 1);
    std::strncpy(r.password, password.c_str(), sizeof r.password - 1);
    std::strncpy(r.full_name, full_name.c_str(), sizeof r.full_name - 1);
    ASSERT_NE(SMSAddUser(h, &r), 0);
    SMSCloseUserFile(h);
  }

  static std::optional<SmsAccountRecord> FindAccount(const std::string& name) {
    void* h = nullptr;
    if (!SMSOpenUserFile(&h, SMS_USER_FILE_READ)) return std::nullopt;
    SmsAccountRecord r{};
    const bool found = SMSFindUserRecord(h, name.c_str(), &r) != 0;
    SMSCloseUserFile(h);
    if (!found) return std::nullopt;
    return r;
  }

  static int AccountCount() {
    void* h = nullptr;
    if (!SMSOpenUserFile(&h, SMS_USER_FILE_READ)) return -1;
    const int n = SMSGetRecordCount(h);
    SMSCloseUserFile(h);
    return n;
  }

  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  std::optional<platform::TcpListener> listener_;
};

}  // namespace gw::testing_support
