// Ring-tone and picture messages as a phone link sends them, built into
// SMS-SUBMIT PDUs and read back by node-pdu (tests/peers), a PDU codec nobody
// here wrote: the ports, concatenation, user prompt, iMelody and variable
// picture elements must come back as they were meant, also where the UDH and
// the data only together make one element. The peer is required: a missing
// node or package fails the test.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include "core/spool_test_support.h"
#include "core/strings.h"
#include "web/pictures.h"
#include "web/ring_tones.h"

namespace gw {
namespace {

using testing_support::WriteFile;

const std::filesystem::path kSource = std::filesystem::path(GW_SOURCE_DIR);

struct Sent {
  uint8_t dcs;
  std::string udh;
  std::string data;
};

class SmartMessagePeerTest : public testing_support::SpoolTest {
 protected:
  // The information elements node-pdu reads from each message.
  std::vector<std::string> Elements(const std::vector<Sent>& messages) {
    std::string input;
    for (const Sent& m : messages) {
      const size_t header = m.udh.size() / 2;
      // 8-bit data counts octets; a 7-bit message without text counts the
      // septets the header takes.
      const size_t udl = (m.dcs & 0x0C) == 0x04 ? header + m.data.size() / 2 : (header * 8 + 6) / 7;
      input += StringPrintf("%02X ", m.dcs) + m.udh + " " + (m.data.empty() ? "-" : m.data) + " " +
               std::to_string(udl) + "\n";
    }
    const auto modules = kSource / "tests" / "peers" / "node_modules" / "node-pdu";
    if (!std::filesystem::exists(modules)) {
      ADD_FAILURE() << "node-pdu missing under " << modules << "; run scripts/peers.sh";
      return {};
    }
    WriteFile(Path("messages.txt"), input);
    const std::string command = "node " + (kSource / "tests" / "web" / "udh_check.js").string() +
                                " < " + Path("messages.txt");
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
      ADD_FAILURE() << "cannot run node";
      return {};
    }
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    const int rc = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "node failed: " << output;
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(lines.size(), messages.size()) << output;
    return lines;
  }
};

TEST_F(SmartMessagePeerTest, RingTones) {
  const std::string imelody =
      "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nMELODY:" + std::string(100, 'c') +
      "\r\nEND:IMELODY\r\n";
  const EmsTone one = PlanEmsTone("BEGIN:IMELODY\r\nMELODY:c2d2\r\nEND:IMELODY\r\n", false, 6);
  const EmsTone two = PlanEmsTone(imelody, false, 6);
  ASSERT_EQ(one.texts.size(), 1u);
  ASSERT_EQ(two.texts.size(), 2u);
  const std::vector<std::string> peer = Elements({
      {0xF5, "06050415811581", "024A3A51A9"},
      {0xF5, "0B0504158115810003170201", std::string(256, 'A')},
      {0x00, one.Udh(0, 0), ""},
      {0x00, two.Udh(0x17, 0), ""},
      {0x00, two.Udh(0x17, 1), ""},
  });
  ASSERT_EQ(peer.size(), 5u);
  EXPECT_EQ(peer[0], "05:15811581");
  EXPECT_EQ(peer[1], "05:15811581,00:170201");
  EXPECT_EQ(peer[2], "0C:00" + BytesToHex(one.texts[0]));
  EXPECT_EQ(peer[3], "00:170201,13:02,0C:00" + BytesToHex(two.texts[0]));
  EXPECT_EQ(peer[4], "00:170202,0C:00" + BytesToHex(two.texts[1]));
}

TEST_F(SmartMessagePeerTest, Pictures) {
  std::string bitmap;
  for (int i = 0; i < 12 * 32; ++i) bitmap.push_back(static_cast<char>(i));
  const EmsPicture one = PlanEmsPicture(bitmap.substr(0, 9 * 14), 72, 14, 6);
  const EmsPicture four = PlanEmsPicture(bitmap, 96, 32, 6);
  ASSERT_EQ(four.parts, 4u);
  std::vector<Sent> sent;
  std::string udh, data;
  one.Part(0, 0, udh, data);
  sent.push_back({0xF5, udh, data});
  for (size_t k = 0; k < 4; ++k) {
    four.Part(0x33, k, udh, data);
    sent.push_back({0xF5, udh, data});
  }
  const std::string nokia = NokiaPictureMessage(std::string("\x00\x08\x01\x01\xFF", 5));
  sent.push_back({0xF5, "060504158A158A", BytesToHex(nokia)});
  const std::vector<std::string> peer = Elements(sent);
  ASSERT_EQ(peer.size(), 6u);
  // The lone part's element is whole only with the data behind the UDH.
  EXPECT_EQ(peer[0], "12:00090E" + BytesToHex(bitmap.substr(0, 126)));
  EXPECT_EQ(peer[1].substr(0, 29), "00:330401,13:04,12:000320" + BytesToHex(bitmap.substr(0, 2)));
  EXPECT_EQ(peer[4].substr(0, 25), "00:330404,12:000120" + BytesToHex(bitmap.substr(11, 1)) +
                                       BytesToHex(bitmap.substr(23, 1)) +
                                       BytesToHex(bitmap.substr(35, 1)));
  EXPECT_EQ(peer[5], "05:158A158A");
}

}  // namespace
}  // namespace gw
