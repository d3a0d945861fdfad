// Ring tones and picture messages from the outside: curl submits them to the
// gateway program, a stand-in ring-tone converter (a shell script in the
// program directory, as the outside converter is placed) and ImageMagick
// convert them, and the test reads the queue files, the answers and what is
// left in the TEMP directory. The relay is not running.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::FileKeys;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;

// The converter's stand-in: writes a Smart Messaging tone, an iMelody or a
// MIDI file by the output's extension and keeps a copy of its input.
constexpr const char* kConverter =
    "#!/bin/sh\n"
    "[ \"$1\" = vizizuz ] || exit 2\n"
    "cp \"$2\" \"$(dirname \"$0\")/converter-input\"\n"
    "case \"$3\" in\n"
    "  *.nok) printf '024A3A51A9\\r\\n' > \"$3\" ;;\n"
    "  *.imy) printf 'BEGIN:IMELODY\\r\\nMELODY:c2d2\\r\\nEND:IMELODY\\r\\n' > \"$3\" ;;\n"
    "  *) printf 'MThd' > \"$3\" ;;\n"
    "esac\n";

class RingTonesProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (gw_ && gw_->Running()) Stop();
  }

  void Start() {
    port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) + "\r\n");
    WriteFile(dir_.file("gorvanr"), kConverter);
    ASSERT_EQ(chmod(dir_.file("gorvanr").c_str(), 0755), 0);
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port_); })) << gw_->Output();
  }

  void Stop() {
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    int code = 1;
    ASSERT_TRUE(gw_->WaitExit(&code, std::chrono::seconds(30)));
    EXPECT_EQ(code, 0);
  }

  std::string Curl(const std::string& args) {
    return RunCommand("curl -s -i --max-time 60 " + args +
                      " 'http://127.0.0.1:" + std::to_string(port_) + "/'");
  }

  std::vector<std::string> Listing(const std::string& dir) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(dir), ec)) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::map<std::string, std::string> Queued(const std::string& name) const {
    return FileKeys(ReadFile(dir_.file("Q/" + name)));
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwtone" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  uint16_t port_ = 0;
  std::unique_ptr<ProgramProcess> gw_;
};

TEST_F(RingTonesProcessTest, RingTonesThroughTheConverter) {
  Start();
  // RTTTL to binary Smart Messaging.
  std::string reply = Curl(
      "--data-urlencode 'PhoneNumber=+4479' --data-urlencode 'RingToneOut=Nokia' "
      "--data-urlencode 'RingToneDataText=Tone:d=4,o=5,b=100:c,d,e'");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  std::vector<std::string> q = Listing("Q");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(reply.find("MessageID=" + q[0] + ", Recipient=+4479"), std::string::npos) << reply;
  std::map<std::string, std::string> keys = Queued(q[0]);
  EXPECT_EQ(keys["UDH"], "06050415811581");
  EXPECT_EQ(keys["Data"], "024A3A51A9");
  EXPECT_EQ(keys["Binary"], "1");
  EXPECT_EQ(ReadFile(dir_.file("converter-input")), "Tone:d=4,o=5,b=100:c,d,e");

  // An uploaded RTTTL file to EMS: the converter's iMelody in the header.
  WriteFile(dir_.file("up.rtx"), "Up:d=4:c");
  reply = Curl("-F 'PhoneNumber=+4480' -F 'RingToneOut=EMS' -F 'RingToneDataFile=@" +
               dir_.file("up.rtx") + "'");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  q = Listing("Q");
  ASSERT_EQ(q.size(), 2u);
  const std::string imelody = "424547494E3A494D454C4F44590D0A4D454C4F44593A63326432";
  EXPECT_EQ(Queued(q[1])["UDH"].substr(0, 8 + imelody.size()).substr(8), imelody);

  // Unknown data for an SMS form; and the MMS form, which goes on as an MMS
  // submission and, with no relay running, gets its "not active" page.
  reply = Curl("--data 'PhoneNumber=1&RingToneOut=EMSShort&RingToneDataText=hello'");
  EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Unable to determine format of ring tone data"), std::string::npos);
  reply = Curl("--data 'PhoneNumber=1&RingToneDataText=Tone:d%3D4:c'");
  EXPECT_NE(reply.find("PLENKO Service Not Active"), std::string::npos) << reply;
  EXPECT_EQ(Listing("Q").size(), 2u);

  // Neither uploads, converter files nor the MIDI file are left behind.
  EXPECT_TRUE(Listing("TEMP").empty()) << Listing("TEMP").front();
}

TEST_F(RingTonesProcessTest, PicturesThroughImageMagick) {
  Start();
  const std::string image = dir_.file("logo.png");
  ASSERT_EQ(system(("convert -size 72x14 xc:white '" + image + "' 2>/dev/null").c_str()), 0)
      << "ImageMagick is needed";
  std::string reply = Curl(
      "-F 'PhoneNumber=+4479' -F 'PictureMessageOut=EMS' "
      "-F 'PictureMessageDataFile=@" +
      image + "'");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  std::vector<std::string> q = Listing("Q");
  ASSERT_EQ(q.size(), 1u);
  std::map<std::string, std::string> keys = Queued(q[0]);
  EXPECT_EQ(keys["UDH"], "83128100090E");
  EXPECT_EQ(keys["Data"], std::string(252, '0'));
  EXPECT_EQ(keys["dcs"], "F5");

  // A picture too narrow for the SMS forms.
  ASSERT_EQ(system(("convert -size 70x14 xc:white '" + image + "' 2>/dev/null").c_str()), 0);
  reply = Curl(
      "-F 'PhoneNumber=+4479' -F 'PictureMessageOut=Nokia' "
      "-F 'PictureMessageDataFile=@" +
      image + "'");
  EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("multiple of 8"), std::string::npos) << reply;
  EXPECT_EQ(Listing("Q").size(), 1u);
  EXPECT_TRUE(Listing("TEMP").empty()) << Listing("TEMP").front();
}

}  // namespace
