// The headers and data of EMS segments and voice mail indications, built
// into SMS-SUBMIT PDUs and read back by node-pdu (tests/peers), a PDU codec
// nobody here wrote: the information elements, what the data coding scheme
// says and the text must come back as they were meant. The peer is required:
// a missing node or package fails the test.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include "core/spool_test_support.h"
#include "core/strings.h"
#include "web/ems.h"
#include "web/voice_mail.h"

namespace gw {
namespace {

using testing_support::WriteFile;

const std::filesystem::path kSource = std::filesystem::path(GW_SOURCE_DIR);

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += StringPrintf("%02x", c);
  return out;
}

// One message as a phone link would send it.
struct Sent {
  uint8_t dcs;
  std::string udh;
  std::string data;
  size_t septets;  // of the text, for 7-bit messages; 0 for others
};

class UdhPeerTest : public testing_support::SpoolTest {
 protected:
  // node-pdu's reading of each message, one line each.
  std::vector<std::string> Peer(const std::vector<Sent>& messages) {
    std::string input;
    for (const Sent& m : messages) {
      const size_t header = m.udh.size() / 2;
      size_t udl = header + m.data.size() / 2;
      if (m.septets > 0 || m.data.empty()) {
        const size_t fill = (7 - header % 7) % 7;
        udl = (header * 8 + fill) / 7 + m.septets;
      }
      input += StringPrintf("%02X ", m.dcs) + (m.udh.empty() ? "-" : m.udh) + " " +
               (m.data.empty() ? "-" : m.data) + " " + std::to_string(udl) + "\n";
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
    while (std::getline(in, line)) lines.push_back(line);
    EXPECT_EQ(lines.size(), messages.size()) << output;
    return lines;
  }
};

TEST_F(UdhPeerTest, EmsElementsAndText) {
  // One segment: bold b, tada at 3, red from 3 on.
  QueuedMessage one = PlanEmsMessage(ParseEmsText("a<b>b</b>c<sound=tada><color=red>de"), "", 0, 0);
  ASSERT_EQ(one.parts.size(), 1u);
  // Two UCS-2 segments under reference 0x2A, italic throughout.
  std::string cyrillic;
  for (int i = 0; i < 80; ++i) cyrillic += "\xD0\x96";
  QueuedMessage wide = PlanEmsMessage(ParseEmsText("<i>" + cyrillic), cyrillic, 0, 0);
  ASSERT_EQ(wide.parts.size(), 2u);
  // Two 7-bit segments, underlined throughout.
  const std::string long_text = std::string(150, 'x') + "{end}";
  QueuedMessage two = PlanEmsMessage(ParseEmsText("<u>" + long_text), long_text, 0, 0);
  ASSERT_EQ(two.parts.size(), 2u);
  const EmsMessage parsed = ParseEmsText("<u>" + long_text);
  const std::string seg0 = parsed.segments[0].text;
  const std::string seg1 = parsed.segments[1].text;
  ASSERT_EQ(seg0, std::string(141, 'x'));  // the element takes room too
  ASSERT_EQ(seg1, "xxxxxxxxx{end}");

  const std::vector<std::string> peer = Peer({
      {one.dcs, one.PartUdh(0, 0), one.parts[0].data, 5},
      {wide.dcs, wide.PartUdh(0x2A, 0), wide.parts[0].data, 0},
      {wide.dcs, wide.PartUdh(0x2A, 1), wide.parts[1].data, 0},
      {two.dcs, two.PartUdh(7, 0), two.parts[0].data, 141},
      {two.dcs, two.PartUdh(7, 1), two.parts[1].data, 16},  // '{' and '}' take two
  });
  ASSERT_EQ(peer.size(), 5u);
  EXPECT_EQ(peer[0], "0A:010110,0B:0303,0A:0302000A 0 0 0 0 0 0 " + Hex("abcde"));
  // 62 units fit beside the concatenation and the italic element.
  std::string first_wide, second_wide;
  for (int i = 0; i < 62; ++i) first_wide += "\xD0\x96";
  for (int i = 0; i < 18; ++i) second_wide += "\xD0\x96";
  EXPECT_EQ(peer[1], "00:2A0201,0A:003E20 0 2 0 0 0 0 " + Hex(first_wide));
  EXPECT_EQ(peer[2], "00:2A0202,0A:001220 0 2 0 0 0 0 " + Hex(second_wide));
  // 7-bit segments: the element covers each segment, the text reads back.
  EXPECT_EQ(peer[3], "00:070201,0A:008D40 0 0 0 0 0 0 " + Hex(seg0));
  EXPECT_EQ(peer[4], "00:070202,0A:000E40 0 0 0 0 0 0 " + Hex(seg1));
}

TEST_F(UdhPeerTest, VoiceMailIndications) {
  Submission plain;
  Submission text;
  text.text = "You have mail";
  Submission cyr;
  cyr.text = "\xD0\x9F\xD1\x80\xD0\xB8";  // three Cyrillic letters
  const QueuedMessage fax = PlanVoiceMail("FaxOn", "300", plain);
  const QueuedMessage off = PlanVoiceMail("No", "", plain);
  const QueuedMessage mail = PlanVoiceMail("EMailOn", "2", text);
  const QueuedMessage wide = PlanVoiceMail("Yes", "", cyr);
  const std::vector<std::string> peer = Peer({
      {fax.dcs, fax.PartUdh(0, 0), "", 0},
      {off.dcs, off.PartUdh(0, 0), "", 0},
      {mail.dcs, mail.PartUdh(0, 0), mail.parts[0].data, 13},
      // The same header and data read as plain 7-bit text: the packing
      // behind the five header octets.
      {0x00, mail.PartUdh(0, 0), mail.parts[0].data, 13},
      {wide.dcs, wide.PartUdh(0, 0), wide.parts[0].data, 0},
  });
  ASSERT_EQ(peer.size(), 5u);
  // group C: discard, indication on, type fax (1); 255 messages.
  EXPECT_EQ(peer[0], "01:01FF 12 0 1 1 0 1 -");
  EXPECT_EQ(peer[1], "01:0000 12 0 0 0 0 1 -");
  // group D: store the message; e-mail (2).
  EXPECT_EQ(peer[2].substr(0, 21), "01:0202 13 2 1 2 1 0 ");
  EXPECT_EQ(peer[3], "01:0202 0 0 0 0 0 0 " + Hex("You have mail"));
  // group E: store, UCS-2, voice mail (0).
  EXPECT_EQ(peer[4], "01:0001 14 2 1 0 1 0 " + Hex(cyr.text));
}

}  // namespace
}  // namespace gw
