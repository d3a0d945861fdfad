// The user data headers and data of queued messages, built into SMS-SUBMIT
// PDUs and read back by node-pdu (tests/peers), a PDU codec nobody here
// wrote: every part must parse, carry its concatenation header, and give
// back the submitted text or data. The peer is required: a missing node or
// package fails the test.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "core/gateway_state.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "web/sms_submit.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

const std::filesystem::path kSource = std::filesystem::path(GW_SOURCE_DIR);

std::map<std::string, std::string> Keys(const std::string& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct PeerPart {
  int reference = 0;
  int parts = 0;
  int number = 0;
  std::string udh;
  std::string text;  // UTF-8
};

class SmsSubmitPeerTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Gateway().settings.max_qdir_entries = 10000;
    Gateway().message_id_started.store(false);
  }

  // Submits, then gives the queued files' keys in part order.
  std::vector<std::map<std::string, std::string>> Queue(Submission s,
                                                        const SmsSettings& settings = {}) {
    s.who.peer = "10.0.0.1";
    if (s.recipients.empty()) s.recipients = {"+4479"};
    WebRequest request("GET /?Phone=1 HTTP/1.0\r\n\r\n");
    SubmitOutcome out = SubmitSmsMessage(request, s, settings);
    EXPECT_TRUE(out.invalid.empty()) << out.invalid;
    std::vector<std::map<std::string, std::string>> files;
    for (const auto& e : platform::ListDirectory(Path("Q"), "*.req")) {
      files.push_back(Keys(ReadFile(Path("Q/" + e.name))));
      std::filesystem::remove(Path("Q/" + e.name));
    }
    // "SAR-...-<n>.req" sort by name; the numbers stay below 10 here.
    return files;
  }

  // Each file as node-pdu reads it.
  std::vector<PeerPart> Peer(const std::vector<std::map<std::string, std::string>>& files) {
    std::string input;
    for (const auto& f : files) {
      const std::string udh = f.count("UDH") ? f.at("UDH") : "";
      const std::string data = f.at("Data");
      const unsigned dcs = std::stoul(f.at("dcs"), nullptr, 16);
      const size_t header_octets = udh.size() / 2;
      size_t udl;
      if ((dcs & 0x0C) == 0 && dcs < 0x40) {
        // 7-bit: header septets, then as many septets as the data's bits hold.
        const size_t fill = (7 - header_octets % 7) % 7;
        udl = (header_octets * 8 + fill) / 7 + (data.size() / 2 * 8 - fill) / 7;
      } else {
        udl = header_octets + data.size() / 2;
      }
      input += f.at("dcs") + " " + (udh.empty() ? "-" : udh) + " " + (data.empty() ? "-" : data) +
               " " + std::to_string(udl) + "\n";
    }
    const auto modules = kSource / "tests" / "peers" / "node_modules" / "node-pdu";
    if (!std::filesystem::exists(modules)) {
      ADD_FAILURE() << "node-pdu missing under " << modules << "; run scripts/peers.sh";
      return {};
    }
    WriteFile(Path("parts.txt"), input);
    const std::string command =
        "node " + (kSource / "tests" / "web" / "pdu_check.js").string() + " < " + Path("parts.txt");
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
      ADD_FAILURE() << "cannot run node";
      return {};
    }
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    int rc = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "node failed: " << output;
    std::vector<PeerPart> parts;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_NE(line.rfind("ERR", 0), 0u) << line;
      std::istringstream words(line);
      PeerPart p;
      std::string text_hex;
      words >> p.reference >> p.parts >> p.number >> p.udh >> text_hex;
      p.text = text_hex == "-" ? "" : FromHex(text_hex);
      parts.push_back(p);
    }
    EXPECT_EQ(parts.size(), files.size());
    return parts;
  }
};

// A phantom padding septet reads as '@' at the end of a part whose bits end
// on a septet boundary; the texts here hold no '@'.
std::string Joined(const std::vector<PeerPart>& parts, bool strip_cr = false) {
  std::string text;
  for (const PeerPart& p : parts) {
    std::string t = p.text;
    if (!t.empty() && t.back() == '@') t.pop_back();
    if (strip_cr) {
      EXPECT_EQ(t.substr(0, 1), "\r");
      t.erase(0, 1);
    }
    text += t;
  }
  return text;
}

// A user data header's elements, each as hex "IEI LEN DATA", in order.
std::vector<std::string> Elements(const std::string& udh_hex) {
  std::vector<std::string> elements;
  const std::string udh = FromHex(udh_hex);
  if (udh.empty()) return elements;
  const size_t end = std::min(udh.size(), 1 + static_cast<size_t>(static_cast<uint8_t>(udh[0])));
  size_t at = 1;
  while (at + 2 <= end) {
    const size_t len = static_cast<uint8_t>(udh[at + 1]);
    if (at + 2 + len > end) break;
    elements.push_back(udh_hex.substr(at * 2, (2 + len) * 2));
    at += 2 + len;
  }
  return elements;
}

void ExpectConcatenated(const std::vector<PeerPart>& parts) {
  ASSERT_GT(parts.size(), 1u);
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].reference, parts[0].reference);
    EXPECT_EQ(parts[i].parts, static_cast<int>(parts.size()));
    EXPECT_EQ(parts[i].number, static_cast<int>(i + 1));
  }
}

TEST_F(SmsSubmitPeerTest, LongSevenBitTextReadsBack) {
  const std::string text = std::string(150, 'x') + "ab\xE2\x82\xAC" + "Hello [world] {~} |^\\ " +
                           std::string(140, 'y') + "\xC3\xA9" + "nd";
  Submission s;
  s.text = text;
  std::vector<PeerPart> parts = Peer(Queue(s));
  ExpectConcatenated(parts);
  EXPECT_EQ(Joined(parts), text);

  SmsSettings alt;
  alt.alt_long_text = true;
  parts = Peer(Queue(s, alt));
  ExpectConcatenated(parts);
  EXPECT_EQ(Joined(parts, true), text);
}

TEST_F(SmsSubmitPeerTest, Ucs2TextsReadBack) {
  std::string cyrillic;
  for (int i = 0; i < 71; ++i) cyrillic += (i % 2 ? "\xD0\x96" : "\xD1\x8F");
  Submission s;
  s.text = cyrillic.substr(0, 140);  // 70 characters: one message
  std::vector<PeerPart> one = Peer(Queue(s));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].udh, "-");
  EXPECT_EQ(one[0].text, s.text);
  s.text = cyrillic;
  std::vector<PeerPart> parts = Peer(Queue(s));
  ExpectConcatenated(parts);
  EXPECT_EQ(parts.size(), 2u);
  EXPECT_EQ(Joined(parts), cyrillic);
}

TEST_F(SmsSubmitPeerTest, TextBehindAUserHeaderReadsBack) {
  Submission s;
  s.text = "Hello from behind a header";
  s.udh = "050003AB0201";
  s.binary = true;
  WebRequest request(
      "GET /?Phone=1&Text=Hello+from+behind+a+header&UDH=050003AB0201 HTTP/1.0\r\n\r\n");
  Submission read;
  ASSERT_EQ(ReadSubmission(request, {"", "", "10.0.0.1"}, read), "");
  std::vector<PeerPart> parts = Peer(Queue(read));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].reference, 0xAB);
  EXPECT_EQ(parts[0].number, 1);
  EXPECT_EQ(Joined(parts), s.text);
}

TEST_F(SmsSubmitPeerTest, LongBinaryKeepsThePortElement) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += StringPrintf("%02X", i & 0xFF);
  Submission s;
  s.text = data;
  s.binary = true;
  s.dcs = 0xF5;
  s.udh =
      "0B"
      "0003110301"
      "06040B8423F0";  // an old concatenation element and a port element
  std::vector<std::map<std::string, std::string>> files = Queue(s);
  std::vector<PeerPart> parts = Peer(files);
  ExpectConcatenated(parts);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // node-pdu rebuilds the header from its elements: the port element
    // survives, the old concatenation element is gone.
    EXPECT_EQ(parts[i].udh, files[i].at("UDH"));
    const std::vector<std::string> elements = Elements(parts[i].udh);
    EXPECT_EQ(std::count(elements.begin(), elements.end(), "06040B8423F0"), 1);
    // One concatenation element, the part's own (the old one's reference
    // may be drawn again: look at the whole element, not a substring).
    const std::string own = StringPrintf("0003%02X%02X%02X", parts[i].reference,
                                         static_cast<int>(parts.size()), static_cast<int>(i + 1));
    EXPECT_EQ(std::count_if(elements.begin(), elements.end(),
                            [](const std::string& e) { return e.rfind("00", 0) == 0; }),
              1)
        << parts[i].udh;
    EXPECT_EQ(std::count(elements.begin(), elements.end(), own), 1) << parts[i].udh;
    joined += parts[i].text;
  }
  std::string bytes = FromHex(data);
  // 8-bit data comes back one character per octet.
  std::string expected;
  for (unsigned char c : bytes)
    expected += c < 0x80 ? std::string(1, static_cast<char>(c))
                         : std::string{static_cast<char>(0xC0 | (c >> 6)),
                                       static_cast<char>(0x80 | (c & 0x3F))};
  EXPECT_EQ(joined, expected);
}

}  // namespace
}  // namespace gw
