// Modem PDUs checked against node-pdu (tests/peers): the SMS-SUBMITs we
// build must read back right in node-pdu, and the SMS-DELIVERs and status
// reports it builds must decode to what it reads from them. The peer is
// required: a missing node or package fails the test.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/gsm7.h"
#include "core/sms_segments.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "links/queue_file.h"
#include "links/sms_pdu.h"

namespace gw {
namespace {

std::filesystem::path PeerDir() {
  return std::filesystem::path(GW_SOURCE_DIR) / "tests" / "peers";
}

// Runs the check script with the arguments; one string per output line.
std::vector<std::string> RunPeer(const std::vector<std::string>& args) {
  if (!std::filesystem::exists(PeerDir() / "node_modules" / "node-pdu")) {
    ADD_FAILURE() << "node-pdu missing under " << PeerDir().string() << "; run scripts/peers.sh";
    return {};
  }
  std::string command = "node '" + (PeerDir() / "sms_pdu_check.js").string() + "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run node";
    return {};
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  const int rc = pclose(pipe);
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
    ADD_FAILURE() << "sms_pdu_check.js failed (is node installed?): " << out;
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::istringstream in(line);
  std::string part;
  while (std::getline(in, part, '\t')) parts.push_back(part);
  return parts;
}

using Fields = std::map<std::string, std::string>;

Fields ParseFields(const std::vector<std::string>& parts, size_t from) {
  Fields fields;
  for (size_t i = from; i < parts.size(); ++i) {
    const size_t eq = parts[i].find('=');
    if (eq != std::string::npos) fields[parts[i].substr(0, eq)] = parts[i].substr(eq + 1);
  }
  return fields;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
  }
  return out;
}

std::string Ucs2Hex(std::string_view text) {
  std::u16string units;
  Utf8ToUcs2(text, units, kMaxTextUnits);
  return UnitsToHex(units);
}

struct EncodeCase {
  const char* name;
  SubmitPduRequest request;
  const char* first;  // first octet node-pdu reads
  std::string text;   // text node-pdu reads; "-" to skip
  std::string udh;    // header node-pdu reads, "-" for none
  std::string ud;     // user data after the header, as hex; "-" to skip
};

TEST(SmsPduPeer, SubmitPdusReadBackInNodePdu) {
  const std::string long_text =
      "Parts of a long message travel behind a concatenation header, and the text of each "
      "part starts on a septet boundary after it, so one fill bit comes first. {[~]}";
  std::vector<uint8_t> septets(400);
  septets.resize(Utf8ToGsm(long_text, septets));
  const std::vector<std::string> parts = SplitSeptetParts(septets, false);
  ASSERT_EQ(parts.size(), 2u);
  const std::string concat_part = ConcatPartUdh(0x2A, 2, 1) + parts[0];
  std::string first_part_text;
  GsmToUtf8(std::span<const uint8_t>(septets).first(153), first_part_text, 1024);

  const std::string gsm_text = "Hello, world! @£$¥ èéù ÄÖÑÜ¿ äöñüà ΔΦΓ";
  const std::string escapes = "Escapes: [x] {y} 5€ ~|^\\";
  const std::string text160(160, 'Z');
  const std::string ucs2_text = "Привет, мир ☺ – ok";
  const std::string ucs2 = Ucs2Hex(ucs2_text);
  const std::string binary =
      "0B05040B8423F000030A0201"
      "DEADBEEF00FF";

  const EncodeCase cases[] = {
      {"international recipient, service centre",
       {.recipient = "+447700900123", .smsc = "+447785016005", .user_data = gsm_text},
       "01",
       gsm_text,
       "-",
       "-"},
      {"national recipient without service-centre part",
       {.recipient = "0712345678", .user_data = escapes, .exclude_smsc = true},
       "01",
       escapes,
       "-",
       "-"},
      {"160 septets", {.recipient = "+4412345", .user_data = text160}, "01", text160, "-", "-"},
      {"UCS-2 as binary hex",
       {.recipient = "+4412345", .dcs = 0x08, .user_data = ucs2, .text = false},
       "01",
       ucs2_text,
       "-",
       ucs2},
      {"8-bit binary with concatenation and port header",
       {.recipient = "+4412345",
        .dcs = 0xF5,
        .user_data = binary,
        .udh_present = true,
        .text = false},
       "41",
       "-",
       "0B05040B8423F000030A0201",
       "DEADBEEF00FF"},
      {"GSM part behind a concatenation header",
       {.recipient = "+4412345", .user_data = concat_part, .udh_present = true, .text = false},
       "41",
       first_part_text,
       ConcatPartUdh(0x2A, 2, 1),
       "-"},
      {"receipt requested with validity",
       {.recipient = "+4412345",
        .user_data = "Receipt please",
        .flags = kFlagReceiptRequested,
        .validity = "2D"},
       "31",
       "Receipt please",
       "-",
       "-"},
      {"reply path with validity in minutes",
       {.recipient = "12345",
        .user_data = "Reply here",
        .flags = kFlagReplyPath,
        .validity = "30M"},
       "91",
       "Reply here",
       "-",
       "-"},
  };

  std::vector<std::string> pdus;
  std::vector<SubmitPdu> built;
  for (const auto& c : cases) {
    SubmitPdu pdu;
    std::string error;
    ASSERT_TRUE(BuildSubmitPDU(c.request, pdu, error)) << c.name << ": " << error;
    // node-pdu always expects a service-centre part.
    pdus.push_back((c.request.exclude_smsc ? "00" : "") + pdu.hex);
    built.push_back(pdu);
  }
  std::vector<std::string> args = {"parse"};
  args.insert(args.end(), pdus.begin(), pdus.end());
  const std::vector<std::string> lines = RunPeer(args);
  ASSERT_EQ(lines.size(), std::size(cases));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const EncodeCase& c = cases[i];
    SCOPED_TRACE(std::string(c.name) + ": " + pdus[i]);
    const auto parts = SplitTabs(lines[i]);
    ASSERT_FALSE(parts.empty());
    ASSERT_EQ(parts[0], "ok") << lines[i];
    const Fields f = ParseFields(parts, 1);
    EXPECT_EQ(f.at("kind"), "submit");
    EXPECT_EQ(f.at("sca"), c.request.exclude_smsc ? "" : std::string(c.request.smsc));
    EXPECT_EQ(f.at("addr"), c.request.recipient);
    EXPECT_EQ(f.at("addrtype"), c.request.recipient[0] == '+' ? "91" : "81");
    EXPECT_EQ(f.at("first"), c.first);
    EXPECT_EQ(f.at("mr"), std::to_string(built[i].reference));
    EXPECT_EQ(std::stoi(f.at("pid"), nullptr, 16), c.request.pid);
    EXPECT_EQ(std::stoi(f.at("dcs"), nullptr, 16), c.request.dcs);
    if (c.text != "-") {
      EXPECT_EQ(FromHex(f.at("text")), c.text);
    }
    EXPECT_EQ(f.at("udh"), c.udh);
    if (c.ud != "-") {
      EXPECT_EQ(f.at("ud"), c.ud);
    }
  }
}

TEST(SmsPduPeer, ValidityOctetsMatchNodePdu) {
  // Periods up to 30 days (node-pdu writes no week values: it gives days
  // beyond 30 days as well).
  const struct {
    const char* text;
    int seconds;
  } cases[] = {
      {"7M", 420},     {"30M", 1800},  {"6H", 21600},  {"11H", 39600},
      {"12H", 43200},  {"13H", 46800}, {"24H", 86400}, {"25H", 90000},
      {"48H", 172800}, {"1D", 86400},  {"2D", 172800}, {"30D", 2592000},
  };
  std::vector<std::string> args = {"vp"};
  for (const auto& c : cases) args.push_back(std::to_string(c.seconds));
  const auto lines = RunPeer(args);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(RelativeValidityPeriod(cases[i].text), std::stoi(lines[i], nullptr, 16))
        << cases[i].text;
  }
}

// "YYYY-MM-DD_hh:mm:ss_<zone in minutes>" as the script writes time stamps.
std::string Stamp(const PduTimestamp& t) {
  return StringPrintf("%04d-%02d-%02d_%02d:%02d:%02d_%d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second, t.zone_quarters * 15);
}

TEST(SmsPduPeer, DecodesWhatNodePduBuilds) {
  const auto lines = RunPeer({"received"});
  ASSERT_GE(lines.size(), 40u);
  size_t reports = 0, binary = 0, texts = 0;
  for (const auto& line : lines) {
    const auto parts = SplitTabs(line);
    ASSERT_GE(parts.size(), 3u) << line;
    const std::string& pdu = parts[1];
    SCOPED_TRACE(parts[0] + ": " + pdu);
    const Fields f = ParseFields(parts, 2);
    const ReceivedPdu m = DecodeReceivedPdu(pdu);
    EXPECT_EQ(m.smsc, f.at("sca"));
    EXPECT_EQ(m.sender, f.at("addr"));

    if (f.at("kind") == "report") {
      ++reports;
      ASSERT_EQ(m.kind, ReceivedPduKind::kStatusReport);
      EXPECT_EQ(std::to_string(m.message_reference), f.at("mr"));
      EXPECT_EQ(m.status, std::stoi(f.at("status"), nullptr, 16));
      EXPECT_EQ(Stamp(m.submitted), f.at("scts"));
      EXPECT_EQ(Stamp(m.reported), f.at("dt"));
      // The transaction completed: received, forwarded without confirmation,
      // or replaced.
      const bool delivered = m.status <= 0x02;
      const bool pending = m.status >= 0x20 && m.status <= 0x3F;  // the centre still tries
      EXPECT_EQ(m.flags, static_cast<uint32_t>(kFlagIsReceipt | (delivered ? kFlagReceiptDelivered
                                                                 : pending ? kFlagReceiptEnRoute
                                                                           : kFlagReceiptFailed)));
      const std::string receipt = ModemReceiptText(m, "");
      EXPECT_NE(receipt.find(delivered ? "stat:DELIVRD"
                             : pending ? "stat:ENROUTE"
                                       : "stat:REJECTD"),
                std::string::npos);
      EXPECT_NE(receipt.find(StringPrintf("err:%03X", m.status)), std::string::npos);
      EXPECT_FALSE(m.binary);
    } else {
      ASSERT_EQ(m.kind, ReceivedPduKind::kDeliver);
      EXPECT_EQ(m.pid, std::stoi(f.at("pid"), nullptr, 16));
      EXPECT_EQ(m.dcs, std::stoi(f.at("dcs"), nullptr, 16));
      const std::string text = FromHex(f.at("text"));
      if (f.at("udh") != "-") {
        ++binary;
        EXPECT_TRUE(m.binary);
        EXPECT_EQ(m.udh_hex, f.at("udh"));
        if (IsGsmAlphabetDcs(m.dcs)) {
          // Still packed, with the fill bits that follow the header.
          std::string unpacked;
          UnpackHexSeptetsToUtf8(m.data, unpacked, m.udh_hex.size() / 2, 4096);
          EXPECT_EQ(unpacked, text);
        } else {
          EXPECT_EQ(m.data, f.at("ud"));
        }
      } else if (IsGsmAlphabetDcs(m.dcs)) {
        ++texts;
        EXPECT_FALSE(m.binary);
        EXPECT_EQ(m.data, text);
      } else {
        ++binary;
        EXPECT_TRUE(m.binary);
        EXPECT_EQ(m.data, f.at("ud"));
        if (IsUcs2Dcs(m.dcs)) {
          std::string utf8;
          HexUcs2ToUtf8(m.data, utf8, 4096);
          EXPECT_EQ(utf8, text);
        }
      }
    }

    // Cut anywhere, the same PDU is refused cleanly.
    for (size_t chars = 0; chars < pdu.size(); chars += 2) {
      const ReceivedPdu cut = DecodeReceivedPdu(pdu.substr(0, chars));
      ASSERT_EQ(cut.kind, ReceivedPduKind::kUnknown) << chars;
    }
  }
  EXPECT_GE(reports, 30u);
  EXPECT_GE(binary, 6u);
  EXPECT_GE(texts, 6u);
}

}  // namespace
}  // namespace gw
