// Septet packing and unpacking checked against two GSM 7-bit codecs nobody
// here wrote (the node packages node-pdu and gsm7 under tests/peers). The
// peers are required: a missing node or package fails the test.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/gsm7.h"

namespace gw {
namespace {

std::filesystem::path PeerDir() {
  return std::filesystem::path(GW_SOURCE_DIR) / "tests" / "peers";
}

// Runs a command and returns its standard output; status gets the exit code.
std::string Run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  int rc = pclose(pipe);
  status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct PeerCase {
  unsigned fill;
  size_t septets;
  std::string text;
  std::string node_pdu;  // "-" when the peer was not asked
  std::string gsm7;      // "-" when the peer was not asked
};

std::vector<PeerCase> LoadPeerCases() {
  const auto modules = PeerDir() / "node_modules";
  if (!std::filesystem::exists(modules / "node-pdu") ||
      !std::filesystem::exists(modules / "gsm7")) {
    ADD_FAILURE() << "peer packages missing under " << modules.string() << "; run scripts/peers.sh";
    return {};
  }
  int status = 0;
  std::string out = Run("node '" + (PeerDir() / "gsm_check.js").string() + "' 2>&1", status);
  if (status != 0) {
    ADD_FAILURE() << "node gsm_check.js failed (is node installed?): " << out;
    return {};
  }
  std::vector<PeerCase> cases;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    PeerCase c;
    std::string text_hex;
    if (!(fields >> c.fill >> c.septets >> text_hex >> c.node_pdu >> c.gsm7)) {
      ADD_FAILURE() << "unreadable line from gsm_check.js: " << line;
      continue;
    }
    c.text = FromHex(text_hex);
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(GsmPeers, PackingAndUnpackingAgreeWithIndependentCodecs) {
  auto cases = LoadPeerCases();
  ASSERT_GE(cases.size(), 100u);
  size_t node_pdu_checked = 0, gsm7_checked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("fill " + std::to_string(c.fill) + ", " + std::to_string(c.septets) +
                 " septets: " + c.text);
    // Fill bits f come from a header of (7 - f) % 7 octets (mod 7).
    const size_t start = (7 - c.fill) % 7;
    std::vector<uint8_t> septets(1024);
    size_t n = Utf8ToGsm(c.text, septets);
    ASSERT_EQ(n, c.septets);
    ASSERT_EQ(CountGsmSeptets(c.text), c.septets);
    septets.resize(n);
    const std::string packed = PackSeptetsToHex(septets, start);
    std::string back;

    if (c.node_pdu != "-") {
      ++node_pdu_checked;
      EXPECT_EQ(packed, c.node_pdu);
      UnpackHexSeptetsToUtf8(c.node_pdu, back, start, 4096);
      EXPECT_EQ(back, c.text);
    }
    if (c.gsm7 != "-") {
      ++gsm7_checked;
      // gsm7 fills the seven spare bits after a last group of seven septets
      // with a carriage return, as the alphabet's standard allows; it then
      // reads back as a trailing CR.
      std::string expected = packed;
      std::string text = c.text;
      if (c.septets % 8 == 7) {
        std::string last = expected.substr(expected.size() - 2);
        int octet = std::stoi(last, nullptr, 16) | 0x1A;
        char hex[3];
        snprintf(hex, sizeof(hex), "%02X", octet);
        expected.replace(expected.size() - 2, 2, hex);
        text.push_back('\r');
      }
      EXPECT_EQ(c.gsm7, expected);
      UnpackHexSeptetsToUtf8(c.gsm7, back, start, 4096);
      EXPECT_EQ(back, text);
    }
  }
  EXPECT_GT(node_pdu_checked, 50u);
  EXPECT_GT(gsm7_checked, 10u);
}

}  // namespace
}  // namespace gw
