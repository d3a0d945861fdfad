// WAP push through the gateway program from the outside: a PAP submission
// and a WAPURL request by curl. The queued parts are read back with node-pdu
// (tests/peers) as a phone link would send them, the pushed document is
// decoded by wbxml2xml (Debian package libwbxml2-utils), and the push to an
// IP recipient is caught on UDP port 2948 of a loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/push_catcher.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::PushCatcher;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;

bool HaveProgram(const std::string& name) {
  return !RunCommand("command -v " + name + " 2>/dev/null").empty();
}

std::map<std::string, std::string> Keys(const std::string& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The WBXML body of a push PDU: behind transaction id, PDU type, the headers'
// length (one octet here) and the headers.
std::vector<uint8_t> PushBody(const std::vector<uint8_t>& pdu, std::vector<uint8_t>* headers) {
  if (pdu.size() < 3 || pdu[1] != 0x06 || pdu[2] >= 0x80) return {};
  const size_t start = 3 + pdu[2];
  if (start > pdu.size()) return {};
  if (headers) headers->assign(pdu.begin() + 3, pdu.begin() + static_cast<long>(start));
  return std::vector<uint8_t>(pdu.begin() + static_cast<long>(start), pdu.end());
}

class PushProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("wbxml2xml")) GTEST_SKIP() << "wbxml2xml not installed (libwbxml2-utils)";
    if (!std::filesystem::exists(std::string(GW_PUSH_TEST_DIR) +
                                 "/../peers/node_modules/node-pdu")) {
      GTEST_SKIP() << "node-pdu not installed in tests/peers";
    }
    port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) + "\r\n");
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port_); })) << gw_->Output();
  }

  void TearDown() override {
    if (!gw_ || !gw_->Running()) return;
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    int code = 1;
    ASSERT_TRUE(gw_->WaitExit(&code, std::chrono::seconds(30)));
    EXPECT_EQ(code, 0);
  }

  std::string Url(const std::string& target) const {
    return "'http://127.0.0.1:" + std::to_string(port_) + target + "'";
  }

  std::vector<std::string> QueueFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"), ec)) {
      if (e.path().extension() == ".req") names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // node-pdu's reading of "<dcs> <udh> <data>" lines, one answer a line.
  std::vector<std::string> NodePdu(const std::string& lines) {
    WriteFile(dir_.file("parts.txt"), lines);
    std::istringstream in(RunCommand("node " + std::string(GW_PUSH_TEST_DIR) + "/push_udh_check.js < " +
                              dir_.file("parts.txt")));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // wbxml2xml's XML of a document, compact.
  std::string Decode(const std::vector<uint8_t>& wbxml) {
    const std::string in = dir_.file("push.wbxml");
    const std::string out = dir_.file("push.xml");
    std::filesystem::remove(out);
    WriteFile(in, std::string(wbxml.begin(), wbxml.end()));
    RunCommand("wbxml2xml -m 0 -o '" + out + "' '" + in + "' >/dev/null 2>&1");
    return ReadFile(out);
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwpush" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  uint16_t port_ = 0;
  std::unique_ptr<ProgramProcess> gw_;
};

TEST_F(PushProcessTest, PapPushGoesInPartsAndByUdp) {
  PushCatcher catcher;
  const std::string text = "News: " + std::string(150, 'x');
  const std::string control =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
      "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\r\n"
      "<pap><push-message push-id=\"pid-7@example.com\">\r\n"
      "<address address-value=\"WAPPUSH=+4479/TYPE=PLMN@ppg.example.com\"/>\r\n"
      "<address address-value=\"WAPPUSH=" +
      catcher.address() +
      "/TYPE=IPv4@ppg.example.com\"/>\r\n"
      "<quality-of-service delivery-method=\"unconfirmed\"/>\r\n"
      "</push-message></pap>\r\n";
  const std::string si =
      "<?xml version=\"1.0\"?>\r\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
      "\"http://www.wapforum.org/DTD/si.dtd\">\r\n<si><indication "
      "href=\"http://www.example.com/news\" action=\"signal-high\">" +
      text + "</indication></si>\r\n";
  const std::string body = "--pap-b\r\nContent-Type: application/xml\r\n\r\n" + control +
                           "\r\n--pap-b\r\nContent-Type: text/vnd.wap.si\r\n"
                           "X-Wap-Application-ID: x-wap-application:wml.ua\r\n\r\n" +
                           si + "\r\n--pap-b--\r\n";
  WriteFile(dir_.file("pap.txt"), body);
  const std::string reply =
      Curl("--data-binary @" + dir_.file("pap.txt") +
           " -H 'Content-Type: multipart/related; boundary=pap-b; type=\"application/xml\"' " +
           Url("/pap"));
  ASSERT_EQ(reply.rfind("HTTP/1.0 202 Accepted\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("<push-response push-id=\"pid-7@example.com\">\r\n"
                       "<response-result code=\"1001\"/>"),
            std::string::npos)
      << reply;

  // Two parts to the phone, each with the push ports and the concatenation.
  const std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  std::string lines;
  std::string pdu_hex;
  for (const std::string& f : files) {
    std::map<std::string, std::string> k = Keys(ReadFile(dir_.file("Q/" + f)));
    EXPECT_EQ(k["PhoneNumber"], "+4479");
    EXPECT_EQ(k["dcs"], "F5");
    EXPECT_EQ(k["Binary"], "1");
    lines += k["dcs"] + " " + k["UDH"] + " " + k["Data"] + "\n";
    pdu_hex += k["Data"];
  }
  const std::vector<std::string> parsed = NodePdu(lines);
  ASSERT_EQ(parsed.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Ports 2948 and 9200, the concatenation element, 8-bit data.
    EXPECT_TRUE(std::regex_match(
        parsed[i], std::regex("05:0B8423F0,00:[0-9A-F]{2}020" + std::to_string(i + 1) +
                              " 1 [0-9A-F]+")))
        << parsed[i];
  }

  // The joined parts are the push: Push, X-Wap-Application-ID 2, the SI.
  const std::vector<uint8_t> pdu = FromHex(pdu_hex);
  std::vector<uint8_t> headers;
  const std::string xml = Decode(PushBody(pdu, &headers));
  EXPECT_EQ(headers, (std::vector<uint8_t>{0xAE, 0xAF, 0x82}));
  EXPECT_NE(xml.find("<si><indication href=\"http://www.example.com/news\" "
                     "action=\"signal-high\">" +
                     text + "</indication></si>"),
            std::string::npos)
      << xml;

  if (catcher.bound()) {
    uint16_t source = 0;
    EXPECT_EQ(catcher.Next(&source), pdu);
    EXPECT_EQ(source, 9200);
  }

  // Anything but a multipart POST is a bad message.
  const std::string bad = Curl(Url("/PAP"));
  EXPECT_EQ(bad.rfind("HTTP/1.0 200 OK\r\nContent-type: application/xml\r\n", 0), 0u) << bad;
  EXPECT_NE(bad.find("<badmessage-response code=\"2000\" desc=\"Unsupported or invalid Push "
                     "Access Protocol (PAP) request - missing content type\"/>"),
            std::string::npos)
      << bad;
  EXPECT_EQ(QueueFiles().size(), 2u);
}

TEST_F(PushProcessTest, ServiceIndicationRequest) {
  const std::string reply = Curl(
      Url("/?Phone=%2B4480&WAPURL=www.example.com/a&Text=Hello&WAPSIID=7"
          "&WAPSIACTION=signal-high&WAPSIEXPIRES=2030-12-31"));
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  const std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(reply.find("MessageID=" + files[0] + ", Recipient=+4480"), std::string::npos) << reply;
  std::map<std::string, std::string> k = Keys(ReadFile(dir_.file("Q/" + files[0])));
  EXPECT_EQ(k["UDH"], "0605040B8423F0");
  const std::vector<std::string> parsed = NodePdu("F5 " + k["UDH"] + " " + k["Data"] + "\n");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0], "05:0B8423F0 1 " + k["Data"]);

  const std::string xml = Decode(PushBody(FromHex(k["Data"]), nullptr));
  EXPECT_NE(xml.find("<si><indication href=\"http://www.example.com/a\" si-id=\"7\" "
                     "action=\"signal-high\" si-expires=\"2030-12-31T00:00:00Z\">Hello"
                     "</indication></si>"),
            std::string::npos)
      << xml;
}

}  // namespace
