// The relay program's message ids as its peers read them: a phone's
// m-send-conf and the m-retrieve-conf of the message it sent, and an MM7
// application's SubmitRsp. Each names the relay's host: its HostName, or the
// machine's own name when none is set, as the message URLs do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "accounts/relay_accounts.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mms_phone.h"
#include "tests/support/relay_accounts.h"
#include "tests/support/stop_check.h"

namespace {

using testing_support::Bytes;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::HttpBody;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::Text;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr const char* kSchema =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2";
constexpr const char* kRecipient = "+4470000456";

// An MM7 SubmitReq for one phone with a text part.
std::string SubmitReq() {
  const std::string xml =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") +
      "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
      "<env:Header><TransactionID xmlns=\"" +
      kSchema + "\" env:mustUnderstand=\"1\">tx-9</TransactionID></env:Header>\r\n" +
      "<env:Body><SubmitReq xmlns=\"" + kSchema +
      "\">\r\n<MM7Version>5.3.0</MM7Version>\r\n"
      "<SenderIdentification><VASPID>app</VASPID></SenderIdentification>\r\n"
      "<Recipients><To><Number>" +
      kRecipient +
      "</Number></To></Recipients>\r\n"
      "<Subject>Meter reading</Subject>\r\n<Content href=\"cid:part1\"/>\r\n"
      "</SubmitReq></env:Body></env:Envelope>\r\n";
  return "--b-mm7\r\nContent-Type: text/xml\r\nContent-ID: <mm7_msg>\r\n\r\n" + xml +
         "\r\n--b-mm7\r\nContent-Type: text/plain\r\nContent-ID: <part1>\r\n\r\nReading 4711\r\n"
         "--b-mm7--\r\n";
}

// The text between <MessageID> and its end tag; "" without one.
std::string Mm7MessageId(const std::string& answer) {
  const std::string open = "<MessageID>";
  const size_t at = answer.find(open);
  if (at == std::string::npos) return {};
  const size_t end = answer.find("</MessageID>", at);
  return end == std::string::npos ? std::string()
                                  : answer.substr(at + open.size(), end - at - open.size());
}

class RelayIdsProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (relay_) testing_support::ExpectStopsCleanly(*relay_);
  }

  // Starts the relay with the [PLENKO] lines given (a HostName or none).
  void StartRelay(const std::string& host_line) {
    if (relay_) {
      testing_support::ExpectStopsCleanly(*relay_);
      relay_.reset();
    }
    web_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) + "\r\nPOP3Port=0\r\n" + host_line);
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), prefix_);
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << relay_->Output();
  }

  std::string Url(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(web_port_) + path + "'";
  }

  // A phone's m-send-req to the recipient, posted to the MM1 port: the
  // m-send-conf's Message-ID.
  std::string SendFromPhone() {
    const std::string file = dir_.file("pdu.bin");
    WriteFile(file, Bytes({0x8C, 0x80, 0x98}) + Text("t1") +
                        Bytes({0x8D, 0x90, 0x89, 0x01, 0x81, 0x97}) + Text(kRecipient) +
                        Bytes({0x96}) + Text("Ids") + Bytes({0x84, 0xA3}) +
                        Bytes({0x01, 0x01, 0x08, 0x83}) + "Hi there");
    const std::string conf = HttpBody(Curl("-s -i --data-binary @'" + file +
                                           "' -H 'Content-Type: application/vnd.wap.mms-message' " +
                                           Url("/mm1/internalsys=zulk")));
    return testing_support::MmsTextField(conf, 0x8B);
  }

  // The Message-ID of the m-retrieve-conf the recipient fetches for the
  // stored message of the path (YYYYMMDD/HH/XXXXXXXX).
  std::string RetrievedId(const std::string& store_path) {
    const std::string message =
        HttpBody(Curl("-s -i " + Url("/" + store_path + ".mms?id=%2B4470000456")));
    return testing_support::MmsTextField(message, 0x8B);
  }

  // An MM7 SubmitReq of the VASP account app: the SubmitRsp's MessageID.
  std::string SubmitFromApplication() {
    const std::string body = dir_.file("submit.body");
    WriteFile(body, SubmitReq());
    const std::string answer = Curl(
        "-s -i -u app:Secret -H 'Content-Type: multipart/related; boundary=\"b-mm7\"; "
        "type=\"text/xml\"; start=\"<mm7_msg>\"' --data-binary @'" +
        body + "' " + Url("/mm7"));
    EXPECT_NE(answer.find("<StatusCode>1000</StatusCode>"), std::string::npos) << answer;
    return Mm7MessageId(answer);
  }

  platform::TempDir dir_;
  std::string prefix_ = "rids" + std::to_string(getpid()) + "_";
  uint16_t web_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

// Without HostName (absent or empty) the ids name the machine, never a bare
// "@" (20261216/07/4C22FB96@); with one they name it. The phone reads the
// same id in the m-send-conf and in the message it fetches, which carried no
// host at all without HostName.
TEST_F(RelayIdsProcessTest, IdsNameTheHostOrTheMachine) {
  const std::string machine = platform::MachineHostName();
  ASSERT_FALSE(machine.empty());
  testing_support::AddVaspAccount(dir_.path(), "app", gw::accounts::vasp_account::kAllowMm7);
  const struct {
    const char* setting;
    std::string host;
  } cases[] = {
      {"", machine},
      {"HostName=\r\n", machine},
      {"HostName=mms.relay.test\r\n", "mms.relay.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    StartRelay(c.setting);
    const std::string sent = SendFromPhone();
    const size_t at = sent.find('@');
    ASSERT_NE(at, std::string::npos) << sent << relay_->Output();
    EXPECT_EQ(sent.substr(at + 1), c.host) << sent;
    EXPECT_EQ(RetrievedId(sent.substr(0, at)), sent);

    const std::string submitted = SubmitFromApplication();
    const size_t vasp_at = submitted.find('@');
    ASSERT_NE(vasp_at, std::string::npos) << submitted;
    EXPECT_EQ(submitted.substr(vasp_at + 1), c.host) << submitted;
    EXPECT_GT(vasp_at, 0u) << submitted;
  }
}

}  // namespace
