// Test support for the outbound VASP queue and its MM7 clients: a program
// directory with routes and queue entries written by the test, binary MMS
// PDUs built from a few header fields, and a one-shot HTTP peer on
// 127.0.0.1 that records the request it receives and answers with a canned
// response. For tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/socket.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/relay_routing.h"
#include "relay/external/mm7_tracking.h"
#include "relay/external/vasp_queue.h"
#include "tests/support/free_port.h"

namespace gw::vasp_testing {

// A binary MMS PDU: the message type, header fields in the given order, then
// a text/plain body.
struct PduField {
  uint8_t code;
  std::vector<uint8_t> value;
};
inline std::vector<uint8_t> TextValue(std::string_view text) {
  std::vector<uint8_t> v(text.begin(), text.end());
  v.push_back(0);
  return v;
}
inline std::vector<uint8_t> ByteValue(uint8_t b) {
  return {b};
}
inline std::vector<uint8_t> BuildPdu(uint8_t type, const std::vector<PduField>& fields,
                                     std::string_view body = "hello") {
  std::vector<uint8_t> pdu = {0x8C, type, 0x98, 'T', '1', 0, 0x8D, 0x90};
  for (const auto& f : fields) {
    pdu.push_back(f.code);
    pdu.insert(pdu.end(), f.value.begin(), f.value.end());
  }
  if (type == 0x80 || type == 0x84) {
    pdu.push_back(0x84);
    pdu.push_back(0x83);  // text/plain
    pdu.insert(pdu.end(), body.begin(), body.end());
  }
  return pdu;
}

// The program directory of one test: routes under VASPOUT, entries in VASPQ.
class VaspQueueTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    SetIni("", "[PLENKO]\r\nDomainName=relay.example\r\nHostName=mmsc\r\n");
    ResetRelayTextCacheForTesting();
    ResetRoutingTableCache();
    ResetMm7TrackingMonthForTesting();
    Relay().stop.store(false);
    Relay().settings.short_code_max_length = 5;
    saved_services_ = VaspServices();
  }
  void TearDown() override {
    VaspServices() = saved_services_;
    ResetRelayTextCacheForTesting();
    SpoolTest::TearDown();
  }

  std::string QueueDir() { return Path("VASPQ") + "/"; }

  // Writes VASPOUT/<route>/VASP.INI with a [VASP] section of the lines.
  std::string WriteRoute(const std::string& route, const std::string& vasp_lines,
                         const std::string& more = "") {
    const std::string dir = Path("VASPOUT/" + route);
    platform::EnsureDirectory(dir);
    const std::string ini = dir + "/VASP.INI";
    testing_support::WriteFile(ini, "[VASP]\r\n" + vasp_lines + more);
    return ini;
  }

  // Writes a queue entry; recipients are the [Recipients] values (keys
  // Recip1, Recip2, ...). Returns the .MMS file name.
  std::string WriteEntry(
      const std::string& base, const std::vector<uint8_t>& pdu,
      const std::vector<std::string>& recipients,
      const std::string& routing = "MessageID=own-1@relay\r\nSenderAddress=+4910\r\n") {
    platform::EnsureDirectory(QueueDir());
    std::string ini = "[Routing]\r\n" + routing + "[Recipients]\r\n";
    for (size_t i = 0; i < recipients.size(); ++i) {
      ini += "Recip" + std::to_string(i + 1) + "=" + recipients[i] + "\r\n";
    }
    testing_support::WriteFile(QueueDir() + base + ".INI", ini);
    testing_support::WriteFile(QueueDir() + base + ".MMS", std::string(pdu.begin(), pdu.end()));
    return base + ".MMS";
  }

  std::vector<std::string> RemainingKeys(const std::string& base) {
    return platform::GetProfileKeys(QueueDir() + base + ".INI", "Recipients");
  }

  // The files of a spool directory under the program directory.
  std::vector<std::string> SpoolFiles(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : platform::ListDirectory(Path(name), "*")) out.push_back(e.name);
    return out;
  }

  VaspQueueServices saved_services_;
};

// Accepts one connection on 127.0.0.1, reads one request (header block and a
// Content-Length body), answers with the canned response and closes.
class OneShotHttpPeer {
 public:
  explicit OneShotHttpPeer(std::string response) : response_(std::move(response)) {
    listener_ = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    if (!listener_) return;
    port_ = listener_->port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotHttpPeer() {
    if (listener_) listener_->Close();
    if (thread_.joinable()) thread_.join();
  }
  OneShotHttpPeer(const OneShotHttpPeer&) = delete;
  OneShotHttpPeer& operator=(const OneShotHttpPeer&) = delete;

  uint16_t port() const { return port_; }
  // The request received (empty until the peer has answered).
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve() {
    auto accepted = listener_->Accept(30000);
    if (accepted.status != platform::TcpListener::AcceptStatus::kAccepted) return;
    const int fd = accepted.socket.fd();
    std::string data;
    char buffer[8192];
    while (data.size() < (16u << 20)) {
      const size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        const size_t at = data.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
        if (data.size() >= end + 4 + length) break;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    request_ = data;
    size_t sent = 0;
    while (sent < response_.size()) {
      const ssize_t n = ::send(fd, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  std::string response_;
  std::optional<platform::TcpListener> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

// A port reserved for this test process.
using ::testing_support::FreePort;

// An HTTP 200 answer carrying the XML body.
inline std::string HttpOk(const std::string& xml) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(xml.size()) + "\r\n\r\n" + xml;
}

}  // namespace gw::vasp_testing
