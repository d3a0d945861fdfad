// The gateway program's CIMD links on the wire: queue files dropped into Q/
// of a running gorvans go to the CIMD2 centre of the tests (cimd_smsc.py),
// which prints the bytes of every packet; tshark's CIMD dissector reads them
// back, so that our centre is not the only judge of what the gateway sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/spool.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/line_peer.h"
#include "tests/support/tshark.h"
#include "web/sms_queue_writer.h"

namespace {

using testing_support::FreePort;
using testing_support::LinePeer;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WriteFile;
using namespace std::chrono_literals;

class CimdLinkProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure =
        smsc_.StartListening({"python3", "-u", GW_CIMD_SMSC, "--port", std::to_string(FreePort())},
                             "python3 did not start the SMSC");
    ASSERT_EQ(failure, "") << failure;
    link_ = "CIMD - 127.0.0.1:" + std::to_string(smsc_.port());
    std::filesystem::create_directories(dir_.file("Q"));
  }

  void TearDown() override {
    if (gw_ && gw_->Running()) {
      EXPECT_TRUE(testing_support::RequestGatewayStop(prefix_));
      int code = 1;
      EXPECT_TRUE(gw_->WaitExit(&code, 90s));
    }
    if (HasFailure()) {
      testing_support::PrintLogTail(dir_.file("SMSDEBUG.LOG"));
      std::printf("--- peer\n%s\n", smsc_.AllLines().c_str());
    }
  }

  void Start() {
    const uint16_t web_port = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) +
                  "\r\nModem1=" + link_ + "\r\n[" + link_ +
                  "]\r\nUserName=user\r\nPassword=secret\r\nReceive=Yes\r\n");
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(LinePeer::Wait([&] { return PortOpen(web_port); })) << gw_->Output();
  }

  std::string InboundFiles() const {
    return testing_support::InboundSmsFiles(dir_.path(), {".LOG"});
  }

  LinePeer smsc_;
  platform::TempDir dir_;
  std::string prefix_ = "gwcimd" + std::to_string(getpid()) + "_";
  std::string link_;
  std::unique_ptr<ProgramProcess> gw_;
};

// A table of messages (text with the characters CIMD2 writes as special
// combinations, an alphanumeric sender, UCS-2, 8-bit data with a UDH) leaves
// as tshark reads it; a message the centre delivers on the link is answered.
TEST_F(CimdLinkProcessTest, WireBytesAreWhatAnIndependentDecoderReads) {
  struct Row {
    const char* name;
    const char* sender;
    const char* text;
    const char* udh;
    int dcs;
    bool receipt;
    // What tshark reads: originating (numeric/alphanumeric) address, user
    // data (tshark writes the alphabet's characters as Latin-1 octets, the
    // Greek capitals and the escape as their GSM codes), user data header
    // and binary user data, data coding, status report request.
    const char* oa;
    const char* aoa;
    std::string ud;
    const char* udh_hex;
    const char* udb;
    const char* dcs_text;
    const char* srr;
  };
  const Row rows[] = {
      {"GSM text with receipt", "4470001",
       "\xC2\xA3$_ {x} [y] ~ \\ \xC3\xA9\xC3\x84\xC3\x9F\xC2\xA7 \xE2\x82\xAC \xCE\x94\xCE\xA9", "",
       0, true, "4470001", "",
       "\xA3$_ \x1B(x\x1B) \x1B<y\x1B> \x1B= \x1B/ \xE9\xC4\xDF\xA7 \x1B"
       "e \x10\x15",
       "", "", "", "14"},
      {"alphanumeric sender", "Shop", "hi", "", 0, false, "", "Shop", "hi", "", "", "", ""},
      {"UCS-2", "4470001", "03A903BC", "", 8, false, "4470001", "", "", "", "03A903BC",
       "0x08", ""},
      {"8-bit with concatenation and ports", "4470001", "C0FFEE", "0B05040B8423F00003AB0201", 0xF5,
       false, "4470001", "", "", "0B05040B8423F00003AB0201", "C0FFEE", "0xf5", ""},
  };
  std::map<std::string, const Row*> by_recipient;
  int n = 0;
  for (const Row& r : rows) {
    gw::SmsQueueFields f;
    f.submitted_by = "127.0.0.1";
    f.phone_number = "+4477009003" + std::to_string(10 + n++);
    f.sender = r.sender;
    f.data = r.text;
    f.udh = r.udh;
    f.dcs = static_cast<uint8_t>(r.dcs);
    f.binary = r.dcs != 0;  // UCS-2 and 8-bit data queue as hexadecimal
    f.receipt_requested = r.receipt;
    by_recipient[f.phone_number] = &r;
    ASSERT_TRUE(gw::CreateUniqueFile(dir_.file("Q/"), ".req",
                                     gw::SmsQueueFileText(f, gw::QueueKeyOrder::kSingle)));
  }
  Start();
  ASSERT_TRUE(LinePeer::Wait([&] { return smsc_.Count("03") == std::size(rows); }))
      << smsc_.AllLines();
  ASSERT_TRUE(smsc_.Command("send 20 021=4470000 023=447700900130 text=@home_%5Bx%5D"));
  ASSERT_TRUE(LinePeer::Wait([&] { return smsc_.Count("70") == 1; })) << smsc_.AllLines();
  ASSERT_TRUE(LinePeer::Wait([&] {
    return InboundFiles().find("Data=@home_[x]") != std::string::npos;
  })) << InboundFiles();

  const testing_support::TsharkStream wire = testing_support::DissectTcpWithTshark(
      testing_support::WireChunksFromLines(smsc_.Lines(), true), smsc_.port(), "cimd", dir_.path());
  if (!wire.available) GTEST_SKIP() << "tshark is not installed";
  EXPECT_EQ(wire.problems, "") << wire.text;
  const auto packets = testing_support::TsharkFieldRows(
      wire, {"cimd.opcode", "cimd.da", "cimd.oa", "cimd.aoi", "cimd.ud", "cimd.udh", "cimd.udb",
             "cimd.dcs", "cimd.srr", "cimd.ui", "cimd.passwd"});
  size_t submits = 0, logins = 0, answers = 0;
  for (const std::vector<std::string>& p : packets) {
    SCOPED_TRACE(p[0] + " " + p[1]);
    if (p[0] == "3") {
      ++submits;
      ASSERT_EQ(by_recipient.count(p[1]), 1u);
      const Row& r = *by_recipient[p[1]];
      SCOPED_TRACE(r.name);
      EXPECT_EQ(p[2], r.oa);
      EXPECT_EQ(p[3], r.aoa);
      EXPECT_EQ(p[4], r.ud);
      EXPECT_EQ(p[5], r.udh_hex);
      EXPECT_EQ(p[6], r.udb);
      EXPECT_EQ(p[7], r.dcs_text);
      EXPECT_EQ(p[8], r.srr);
    } else if (p[0] == "1") {
      ++logins;
      EXPECT_EQ(p[9] + "/" + p[10], "user/secret");
    } else if (p[0] == "70") {
      ++answers;
    }
  }
  EXPECT_EQ(submits, std::size(rows)) << wire.text;
  EXPECT_EQ(logins, 1u);
  EXPECT_EQ(answers, 1u) << wire.text;
}

}  // namespace
