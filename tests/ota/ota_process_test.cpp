// OTA settings through the gateway program from the outside: curl asks for
// browser settings, a signed OMA provisioning document and posted or stored
// documents. The queued parts are read back with node-pdu (tests/peers) as a
// phone link would send them and joined, the push PDU is taken apart, its
// document decoded by wbxml2xml (Debian package libwbxml2-utils) and the MAC
// of the signed document recomputed by the openssl program.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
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
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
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

std::string ToHex(const std::vector<uint8_t>& octets) {
  std::string hex;
  char buf[3];
  for (uint8_t o : octets) {
    snprintf(buf, sizeof buf, "%02X", o);
    hex += buf;
  }
  return hex;
}

// A connectionless push PDU taken apart.
struct PushPdu {
  bool valid = false;
  uint8_t transaction_id = 0;
  std::vector<uint8_t> headers;
  std::vector<uint8_t> body;
};

PushPdu ParsePushPdu(const std::vector<uint8_t>& pdu) {
  PushPdu p;
  if (pdu.size() < 3 || pdu[1] != 0x06) return p;
  size_t at = 2;
  size_t length = 0;
  for (int i = 0; i < 5 && at < pdu.size(); ++i) {  // uintvar
    length = length << 7 | (pdu[at] & 0x7F);
    if ((pdu[at++] & 0x80) == 0) break;
  }
  if (at + length > pdu.size()) return p;
  p.valid = true;
  p.transaction_id = pdu[0];
  p.headers.assign(pdu.begin() + static_cast<long>(at),
                   pdu.begin() + static_cast<long>(at + length));
  p.body.assign(pdu.begin() + static_cast<long>(at + length), pdu.end());
  return p;
}

class OtaProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("wbxml2xml")) GTEST_SKIP() << "wbxml2xml not installed (libwbxml2-utils)";
    if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl program not installed";
    if (!std::filesystem::exists(std::string(GW_OTA_TEST_DIR) +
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

  // Queue files in name order (the parts of one message in their order),
  // removed once read.
  std::vector<std::map<std::string, std::string>> TakeQueued() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"), ec)) {
      if (e.path().extension() == ".req") names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::map<std::string, std::string>> files;
    for (const std::string& name : names) {
      files.push_back(Keys(ReadFile(dir_.file("Q/" + name))));
      files.back()["name"] = name;
      std::filesystem::remove(dir_.file("Q/" + name));
    }
    return files;
  }

  // node-pdu's reading of the queued parts: for each, its header elements
  // ("<type>:<data>" joined by ',') and its data; the PDU they carry, joined.
  std::vector<uint8_t> JoinParts(const std::vector<std::map<std::string, std::string>>& files,
                                 std::vector<std::string>* elements) {
    std::string lines;
    for (const auto& f : files) {
      if (!f.count("dcs") || !f.count("UDH") || !f.count("Data")) {
        ADD_FAILURE() << "incomplete queue file " << f.at("name");
        return {};
      }
      lines += f.at("dcs") + " " + f.at("UDH") + " " + f.at("Data") + "\n";
    }
    WriteFile(dir_.file("parts.txt"), lines);
    std::istringstream in(RunCommand("node " + std::string(GW_OTA_TEST_DIR) +
                                     "/../push/push_udh_check.js < " + dir_.file("parts.txt")));
    std::string pdu;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string ies, alphabet, data;
      fields >> ies >> alphabet >> data;
      EXPECT_EQ(alphabet, "1") << line;  // 8-bit data
      elements->push_back(ies);
      pdu += data;
    }
    return FromHex(pdu);
  }

  // wbxml2xml's XML of a document, compact; language names the document
  // type when its public identifier does not.
  std::string Decode(const std::vector<uint8_t>& wbxml, const std::string& language = "") {
    const std::string in = dir_.file("doc.wbxml");
    const std::string out = dir_.file("doc.xml");
    std::filesystem::remove(out);
    WriteFile(in, std::string(wbxml.begin(), wbxml.end()));
    RunCommand("wbxml2xml -m 0 " + (language.empty() ? "" : "-l " + language + " ") + "-o '" + out +
               "' '" + in + "' >/dev/null 2>&1");
    return ReadFile(out);
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwota" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  uint16_t port_ = 0;
  std::unique_ptr<ProgramProcess> gw_;
};

TEST_F(OtaProcessTest, BrowserSettingsKeepTheirValues) {
  // A name that tries to add a proxy of its own, a URL with '&' and '$'.
  const std::string reply = Curl(
      Url("/?Phone=%2B4479&OTA_BEARER=GPRS&OTA_PROXY=10.11.12.13&OTA_GPRS_ACCESSPOINTNAME=internet"
          "&OTA_NAME=Net%22%2F%3E%3CPARM+NAME%3D%22PROXY%22+VALUE%3D%226.6.6.6"
          "&OTA_URL=http://wap.example.com/%3Fa%3D1%26b%3D%242"));
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
  const auto files = TakeQueued();
  ASSERT_FALSE(files.empty());
  EXPECT_NE(reply.find("MessageID=" + files[0].at("name") + ", Recipient=+4479"), std::string::npos)
      << reply;
  std::vector<std::string> elements;
  const PushPdu pdu = ParsePushPdu(JoinParts(files, &elements));
  ASSERT_TRUE(pdu.valid);
  for (const std::string& e : elements) {
    const std::string ports = files.size() == 1 ? "05:C34FC002" : "05:C34FC002,00:";
    EXPECT_EQ(e.substr(0, ports.size()), ports) << e;
  }
  EXPECT_EQ(ToHex(pdu.headers).substr(0, 6), "1F2A61");

  const std::string xml = Decode(pdu.body, "OTA");
  EXPECT_NE(xml.find("<PARM NAME=\"PROXY\" VALUE=\"10.11.12.13\"/>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("NAME=\"PROXY\""), xml.rfind("NAME=\"PROXY\"")) << xml;
  EXPECT_NE(xml.find("VALUE=\"Net&quot;/&gt;&lt;PARM NAME=&quot;PROXY&quot; VALUE=&quot;6.6.6.6\""),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<CHARACTERISTIC TYPE=\"URL\" VALUE=\"http://wap.example.com/?a=1&amp;b=$2\""),
            std::string::npos)
      << xml;
}

TEST_F(OtaProcessTest, SignedProvisioningDocumentInParts) {
  const std::string reply = Curl(Url(
      "/?Phone=%2B4479&OTAPIN=234150123456789:1234&OTAPINTYPE=NETWPIN"
      "&OTAOMA_BOOTSTRAP_NAME=Example+Operator&OTAOMA_NAPDEF_NAP-ADDRESS=internet.example"
      "&OTAOMA_NAPDEF_BEARER=GSM-GPRS&OTAOMA_NAPDEF_NAPAUTHINFO_AUTHNAME=user"
      "&OTAOMA_NAPDEF_NAPAUTHINFO_AUTHSECRET=secret"
      "&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR=10.1.2.3&OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR=9201"
      "&OTAOMA_PXLOGICAL_STARTPAGE=http://portal.example.com/"
      "&OTAOMA_PLENKOURL=http://mmsc.example.com/"));
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
  const auto files = TakeQueued();
  ASSERT_GT(files.size(), 1u);
  std::vector<std::string> elements;
  const PushPdu pdu = ParsePushPdu(JoinParts(files, &elements));
  ASSERT_TRUE(pdu.valid);
  // Every part: the WAP push ports, then the concatenation element with the
  // PDU's transaction id as reference, the count and the part number.
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::string concat = ToHex(
        {pdu.transaction_id, static_cast<uint8_t>(files.size()), static_cast<uint8_t>(i + 1)});
    EXPECT_EQ(elements[i], "05:0B8423F0,00:" + concat) << i;
  }

  // Content type 0x36 with SEC=USERNETWPIN and a MAC of 40 characters.
  const std::string headers = ToHex(pdu.headers);
  ASSERT_EQ(headers.size(), 2 * 47u) << headers;
  EXPECT_EQ(headers.substr(0, 12), "1F2DB6918292") << headers;
  EXPECT_EQ(headers.substr(92, 2), "00") << headers;
  const std::vector<uint8_t> mac_octets = FromHex(headers.substr(12, 80));
  const std::string mac(mac_octets.begin(), mac_octets.end());
  // The key: the IMSI as a mobile identity, then the user PIN.
  WriteFile(dir_.file("body.bin"), std::string(pdu.body.begin(), pdu.body.end()));
  std::string expected =
      RunCommand("openssl mac -digest SHA1 -macopt hexkey:2943511032547698" +
                 ToHex({'1', '2', '3', '4'}) + " -in '" + dir_.file("body.bin") + "' HMAC");
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
    expected.pop_back();
  }
  EXPECT_EQ(mac, expected);

  const std::string xml = Decode(pdu.body);
  for (const char* part :
       {"<characteristic type=\"BOOTSTRAP\"><parm name=\"NAME\" value=\"Example Operator\"/>",
        "<parm name=\"NAPID\" value=\"Example_Operator_NAPID\"/>",
        "<parm name=\"AUTHSECRET\" value=\"secret\"/>",
        "<parm name=\"PXADDR\" value=\"10.1.2.3\"/>", "<parm name=\"SERVICE\" value=\"CO-WSP\"/>",
        "<parm name=\"ADDR\" value=\"http://mmsc.example.com/\"/>"}) {
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  }
}

TEST_F(OtaProcessTest, PostedStoredAndShownDocuments) {
  // A posted service indication goes to the WAP push port.
  WriteFile(
      dir_.file("si.xml"),
      "<?xml version=\"1.0\"?>\r\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
      "\"http://www.wapforum.org/DTD/si.dtd\">\r\n<si><indication "
      "href=\"http://www.example.com/news\" action=\"signal-high\">News</indication></si>\r\n");
  std::string reply = Curl("-H 'Content-Type: text/xml' --data-binary @" + dir_.file("si.xml") +
                           " " + Url("/?Phone=%2B4479&OTA="));
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
  auto files = TakeQueued();
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::string> elements;
  PushPdu pdu = ParsePushPdu(JoinParts(files, &elements));
  ASSERT_TRUE(pdu.valid);
  EXPECT_EQ(elements[0], "05:0B8423F0");
  EXPECT_EQ(ToHex(pdu.headers), "03AE81EA");
  std::string xml = Decode(pdu.body);
  EXPECT_NE(xml.find("<si><indication href=\"http://www.example.com/news\" "
                     "action=\"signal-high\">News</indication></si>"),
            std::string::npos)
      << xml;

  // A stored file is found without regard to case; names do not leave the
  // OTA directory.
  WriteFile(dir_.file("OTA/Office.BM"),
            "<CHARACTERISTIC-LIST>\r\n<CHARACTERISTIC TYPE=\"BOOKMARK\">\r\n"
            "<PARM NAME=\"NAME\" VALUE=\"Office\"/>\r\n"
            "<PARM NAME=\"URL\" VALUE=\"http://office.example.com/\"/>\r\n"
            "</CHARACTERISTIC>\r\n</CHARACTERISTIC-LIST>\r\n");
  reply = Curl(Url("/?Phone=%2B4479&OTABookmark=office"));
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
  files = TakeQueued();
  ASSERT_EQ(files.size(), 1u);
  elements.clear();
  pdu = ParsePushPdu(JoinParts(files, &elements));
  ASSERT_TRUE(pdu.valid);
  EXPECT_EQ(ToHex(pdu.headers).substr(0, 4), "1F2B");
  xml = Decode(pdu.body, "OTA");
  EXPECT_NE(xml.find("<PARM NAME=\"URL\" VALUE=\"http://office.example.com/\"/>"),
            std::string::npos)
      << xml;
  WriteFile(dir_.file("secret.OTA"), "<CHARACTERISTIC-LIST></CHARACTERISTIC-LIST>");
  reply = Curl(Url("/?Phone=%2B4479&OTA=..%2Fsecret"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("OTA File Not Found"), std::string::npos) << reply;
  EXPECT_TRUE(TakeQueued().empty());

  // The generated document instead of a message.
  reply =
      Curl(Url("/?Phone=&OTA_SUBMIT_VIEWXML=1&OTAIMPS_HOSTADDR=http://im.example.com/"
               "&OTAIMPS_USERNAME=ann"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\nContent-type: text/xml\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\n<WVSettings>\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<WVUserID>ann</WVUserID>\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(TakeQueued().empty());
}

}  // namespace
