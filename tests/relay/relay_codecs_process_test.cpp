// The relay program as a process, given binary MMS from phones (curl posting
// the m-send-req): a message whose body cannot be read whole is refused with
// the format-corrupt status and nothing of it is kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::Bytes;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::HttpBody;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::Text;
using testing_support::WaitFor;
using testing_support::WriteFile;

namespace fs = std::filesystem;

// m-send-req headers of MMS version 1.2 to one phone, up to the message's
// Content-Type field.
std::string SendReqHeaders(const std::string& subject_field = "") {
  return Bytes({0x8C, 0x80, 0x98}) + Text("t1") + Bytes({0x8D, 0x92, 0x89, 0x01, 0x81, 0x97}) +
         Text("+4479111/TYPE=PLMN") + subject_field;
}

class RelayCodecsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"), "[PLENKO]\r\nDebug=Yes\r\nWebPort=" +
                                           std::to_string(web_port_) +
                                           "\r\nHostName=127.0.0.1\r\nIPAddress=127.0.0.1\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    // An application whose messages go whole to the inbound MMS directory.
    namespace vasp = gw::accounts::vasp_account;
    setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    std::array<uint8_t, VASP_ACCOUNT_RECORD_SIZE> r{};
    gw::accounts::SetTextField(r.data(), vasp::kName, "inbound");
    gw::accounts::SetTextField(r.data(), vasp::kPassword, "Secret");
    r[vasp::kAllowMm1.offset] = 1;
    EXPECT_NE(VASPAddUser(r.data()), 0);
    unsetenv(platform::kProgramDirEnv);
    WriteFile(dir_.file("VASPIN/inbound/VASP.INI"), "[VASP]\r\nMMSRouting=~MMSIN\r\n");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rcodec" + std::to_string(getpid()) + "_");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << relay_->Output();
  }
  void TearDown() override {
    relay_->Kill(SIGTERM);
    int code = 1;
    EXPECT_TRUE(relay_->WaitExit(&code));
    EXPECT_EQ(code, 0) << relay_->Output();
  }

  // Posts the PDU to the relay's path, with curl's further options; the
  // body of the answer.
  std::string Post(const std::string& pdu, const std::string& path,
                   const std::string& options = "") {
    const std::string file = dir_.file("pdu.bin");
    WriteFile(file, pdu);
    return HttpBody(Curl("-s " + options + " --data-binary @" + file +
                         " -H 'Content-Type: application/vnd.wap.mms-message' 'http://127.0.0.1:" +
                         std::to_string(web_port_) + path + "'"));
  }

  size_t StoredMessages() const {
    size_t n = 0;
    if (!fs::exists(dir_.file("PLENKODATA"))) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_.file("PLENKODATA"))) {
      n += e.path().extension() == ".MMS";
    }
    return n;
  }

  platform::TempDir dir_;
  uint16_t web_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

// Bodies cut short, running past the PDU's end or holding fewer parts than
// they count, and header values longer than the PDU: the phone
// gets an m-send-conf with Error-permanent-message-format-corrupt and no
// message is stored for the recipient; the relay goes on, and a whole
// message is then stored and answered Ok.
TEST_F(RelayCodecsProcessTest, PhoneMessageThatCannotBeReadWholeIsRefusedAsCorrupt) {
  const std::string type = Bytes({0x84, 0xA3});  // multipart.related
  struct Case {
    const char* what;
    std::string tail;  // behind the headers
  };
  const std::vector<Case> cases = {
      {"count says two, one part", type + Bytes({0x02, 0x01, 0x08, 0x83}) + "Hi there"},
      {"data past the end", type + Bytes({0x01, 0x01, 0x64, 0x83}) + "Hi there"},
      {"headers past the end", type + Bytes({0x01, 0x7F, 0x02, 0x83}) + "Hi"},
      {"huge count, no part", type + Bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
      {"count cut short", type + Bytes({0x81})},
      {"length of six octets", type + Bytes({0x01, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01, 0x02})},
      {"content type past its headers", type + Bytes({0x01, 0x02, 0x02, 0x05, 0x83}) + "Hi"},
      {"text content type without its end", type + Bytes({0x01, 0x04, 0x02}) + "textHi"},
      {"subject longer than the PDU",
       Bytes({0x96, 0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0xEA}) + "Hi" + type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string conf = Post(SendReqHeaders() + c.tail, "/mm1/internalsys=zulk");
    EXPECT_EQ(conf.substr(0, 2), Bytes({0x8C, 0x81}));
    EXPECT_NE(conf.find(Bytes({0x92, 0xE2})), std::string::npos) << relay_->Output();
    EXPECT_EQ(StoredMessages(), 0u);
  }
  const std::string conf =
      Post(SendReqHeaders() + type + Bytes({0x01, 0x01, 0x08, 0x83}) + "Hi there",
           "/mm1/internalsys=zulk");
  EXPECT_NE(conf.find(Bytes({0x92, 0x80})), std::string::npos) << relay_->Output();
  EXPECT_EQ(StoredMessages(), 1u);
}

}  // namespace
