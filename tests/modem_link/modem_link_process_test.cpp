// The gateway program's GSM modem links from the outside: a running gorvans
// drives a modem (fake_gsm_modem.py on a pseudo-terminal, named through the
// [Modem Devices] table), sends queued messages through it in PDU mode (the
// PDUs read back by node-pdu and python-gammu), takes in the messages the
// modem stores, and turns the modem's status reports into receipts for the
// messages sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/spool.h"
#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/modem_link/modem_peer.h"
#include "tests/support/gateway_process.h"
#include "web/sms_queue_writer.h"

namespace {

using testing_support::FreePort;
using testing_support::ModemPeer;
using testing_support::Occurrences;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace std::chrono_literals;

constexpr auto kDeadline = 40s;

// The fields node-pdu reads from a PDU ("ok\tkey=value...").
std::map<std::string, std::string> ParsePdu(const std::string& hex) {
  const std::string line =
      RunCommand("node " + std::string(GW_PEERS_DIR) + "/sms_pdu_check.js parse " + hex);
  std::map<std::string, std::string> fields;
  std::istringstream in(line);
  std::string item;
  std::getline(in, item, '\t');
  fields["status"] = item;
  while (std::getline(in, item, '\t')) {
    if (!item.empty() && item.back() == '\n') item.pop_back();
    const size_t eq = item.find('=');
    if (eq != std::string::npos) fields[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return fields;
}

std::string HexOf(const std::string& text) {
  std::string hex;
  for (unsigned char c : text) {
    static const char* digits = "0123456789ABCDEF";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Every octet outside the unreserved set as %XX, for a query value.
std::string UrlEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += "%" + HexOf(std::string(1, static_cast<char>(c)));
    }
  }
  return out;
}

// The fields python-gammu reads from SMS-SUBMIT PDUs, one map a PDU: status,
// number, udh_type, udh, coding, class, validity, length, text (hex of its
// UTF-8, or of the octets of 8-bit data).
std::vector<std::map<std::string, std::string>> GammuReadSubmits(
    const std::vector<std::string>& pdus) {
  std::string args;
  for (const std::string& p : pdus) args += " " + p;
  std::istringstream in(RunCommand("/usr/bin/python3 " + std::string(GW_MODEM_PEER_DIR) +
                                   "/gammu_read_submit.py" + args));
  static const char* const kKeys[] = {"status", "number",   "udh_type", "udh", "coding",
                                      "class",  "validity", "length",   "text"};
  std::vector<std::map<std::string, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::map<std::string, std::string> m;
    std::string value;
    for (const char* key : kKeys) {
      if (!std::getline(fields, value, '\t')) break;
      m[key] = value;
    }
    out.push_back(m);
  }
  return out;
}

class ModemLinkProcessTest : public ::testing::Test {
 protected:
  static constexpr const char* kLink = "Office GSM";
  static constexpr const char* kOwnNumber = "+447700900000";

  void SetUp() override {
    const std::string failure = modem_.Start();
    ASSERT_EQ(failure, "") << failure;
    std::filesystem::create_directories(dir_.file("Q"));
  }

  void TearDown() override {
    if (gw_ && gw_->Running()) StopThroughStatusArea();
    if (HasFailure()) {
      testing_support::PrintLogTail(dir_.file("SMSDEBUG.LOG"), 8000);
      std::printf("--- modem\n%s\n", modem_.Lines().c_str());
    }
  }

  // Starts gorvans; link_keys go into the modem link's section,
  // gateway_keys into [GORVAN].
  void Start(const std::string& link_keys = "", const std::string& gateway_keys = "") {
    web_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\n" + gateway_keys + "WebPort=" + std::to_string(web_port_) +
                  "\r\nModem1=" + kLink + "\r\n[Modem Devices]\r\n" + kLink + "=" +
                  modem_.device() + "\r\n[Modem - " + kLink + "]\r\nPhoneNumber=" + kOwnNumber +
                  "\r\nReceiveSMS=Yes\r\nReceiveTo=SM\r\n" + link_keys);
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    for (const auto& [name, value] : env_) gw_->SetEnv(name, value);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); }, kDeadline)) << gw_->Output();
  }

  void StopThroughStatusArea() {
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    int code = 1;
    ASSERT_TRUE(gw_->WaitExit(&code, 90s));
    EXPECT_EQ(code, 0);
  }

  std::string Queue(const std::string& recipient, const std::string& text, bool receipt,
                    const std::string& validity = "") {
    gw::SmsQueueFields f;
    f.submitted_by = "127.0.0.1";
    f.submit_user = "alice";
    f.phone_number = recipient;
    f.sender = "4470001";
    f.data = text;
    f.receipt_requested = receipt;
    f.validity = validity;
    const std::string content = gw::SmsQueueFileText(f, gw::QueueKeyOrder::kSingle);
    std::optional<std::string> path = gw::CreateUniqueFile(dir_.file("Q/"), "req", content);
    EXPECT_TRUE(path);
    return path ? std::filesystem::path(*path).filename().string() : "";
  }

  // The messages in the modem's storage; -1 when the modem does not say.
  int StoredInModem() {
    const size_t before = modem_.Starting("STORED ").size();
    if (!modem_.Command(R"({"cmd":"count"})", "count")) return -1;
    return std::stoi(modem_.Starting("STORED ").at(before));
  }

  // Whether the modem was given the command line (at least times times).
  // How many times the modem was sent the command.
  size_t Sent(const std::string& command) {
    const std::vector<std::string> commands = modem_.Starting("CMD ");
    return static_cast<size_t>(std::count(commands.begin(), commands.end(), command));
  }
  bool ModemSaw(const std::string& command, size_t times = 1) { return Sent(command) >= times; }

  std::string Log(const std::string& prefix) const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) all += ReadFile(e.path());
    }
    return all;
  }

  // Every stored inbound message, wherever the inbound workers have put it.
  std::string InboundFiles() const {
    return testing_support::InboundSmsFiles(dir_.path(), {".LOG", ".INI", ".req"});
  }

  ModemPeer modem_;
  platform::TempDir dir_;
  std::string prefix_ = "gwmodem" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  uint16_t web_port_ = 0;
  std::map<std::string, std::string> env_;  // for gorvans
  std::unique_ptr<ProgramProcess> gw_;
};

// A queued text with a receipt request and a long text submitted on the web
// interface leave as SMS-SUBMIT PDUs; a message the modem stores is taken in
// and deleted; the modem's status report for the text comes back as a receipt
// that names the gateway's id of the message.
TEST_F(ModemLinkProcessTest, SendsReceivesAndMapsStatusReports) {
  const std::string text_name = Queue("+447700900001", "Hello from the gateway", true);
  Start();
  ASSERT_TRUE(WaitFor([&] { return modem_.Starting("MR ").size() == 1; }, kDeadline))
      << Log("SMSOUT");

  // The initialisation the modem saw, in order, before the first message.
  const std::vector<std::string> commands = modem_.Starting("CMD ");
  std::vector<std::string> wanted = {"ATZ", "ATE0V1", "AT+CSMS=1", "AT+CMGF=0", "AT+CMGS="};
  size_t at = 0;
  for (const std::string& c : commands) {
    if (at < wanted.size() && c.rfind(wanted[at], 0) == 0) ++at;
  }
  EXPECT_EQ(at, wanted.size()) << modem_.Lines();

  const std::vector<std::string> first = modem_.Starting("PDU ");
  ASSERT_EQ(first.size(), 1u);
  std::map<std::string, std::string> pdu = ParsePdu(first[0]);
  ASSERT_EQ(pdu["status"], "ok") << first[0];
  EXPECT_EQ(pdu["kind"], "submit");
  EXPECT_EQ(pdu["addr"], "+447700900001");
  EXPECT_EQ(pdu["text"], HexOf("Hello from the gateway"));
  EXPECT_EQ(std::stoi(pdu["first"], nullptr, 16) & 0x20, 0x20);  // status report requested
  // AT+CMGS announced the TPDU: the PDU less its service-centre part.
  bool length_ok = false;
  std::string announced;
  for (const std::string& c : commands) {
    if (c.rfind("AT+CMGS=", 0) != 0) continue;
    announced = c;
    const size_t sca = std::stoul(first[0].substr(0, 2), nullptr, 16);
    length_ok = std::stoul(c.substr(8)) == (first[0].size() / 2 - 1 - sca);
  }
  EXPECT_TRUE(length_ok) << announced;
  ASSERT_TRUE(WaitFor([&] {
    return Log("SMSOUT").find(text_name + ",127.0.0.1,+447700900001,OK -- " + std::string(kLink)) !=
           std::string::npos;
  }, kDeadline)) << Log("SMSOUT");

  // 161 characters become two parts under one concatenation reference.
  const std::string long_text = std::string(150, 'a') + "0123456789z";
  const std::string reply =
      RunCommand("curl -s --max-time 60 'http://127.0.0.1:" + std::to_string(web_port_) +
          "/?Phone=%2B447700900002&Text=" + long_text + "'");
  ASSERT_NE(reply.find("MessageID=SAR-"), std::string::npos) << reply;
  ASSERT_TRUE(WaitFor([&] { return modem_.Starting("MR ").size() == 3; }, kDeadline))
      << Log("SMSOUT");
  std::vector<std::map<std::string, std::string>> parts;
  for (const std::string& hex : modem_.Starting("PDU ")) {
    std::map<std::string, std::string> p = ParsePdu(hex);
    if (p["addr"] == "+447700900002") parts.push_back(p);
  }
  ASSERT_EQ(parts.size(), 2u);
  for (auto& p : parts) {
    EXPECT_EQ(p["status"], "ok");
    EXPECT_EQ(std::stoi(p["first"], nullptr, 16) & 0x40, 0x40);  // a user data header
  }
  // node-pdu reads the header: part numbers 1 and 2 of 2 under one reference.
  std::sort(parts.begin(), parts.end(),
            [](auto& a, auto& b) { return a["udh"].substr(8) < b["udh"].substr(8); });
  EXPECT_EQ(parts[0]["udh"].substr(0, 6), "050003");
  EXPECT_EQ(parts[0]["udh"].substr(6, 2), parts[1]["udh"].substr(6, 2));
  EXPECT_EQ(parts[0]["udh"].substr(8), "0201");
  EXPECT_EQ(parts[1]["udh"].substr(8), "0202");

  // A message the modem stores is taken in and deleted.
  ASSERT_TRUE(modem_.Command(R"({"cmd":"store","sender":"+447700900123","text":"Hi there"})",
                             "store"));
  ASSERT_TRUE(WaitFor([&] {
    return InboundFiles().find("Data=Hi there") != std::string::npos;
  }, kDeadline)) << InboundFiles();
  std::string inbound = InboundFiles();
  EXPECT_NE(inbound.find("ModemName=" + std::string(kLink) + "\r\nSender=+447700900123\r\n"
                         "PhoneNumber=" + kOwnNumber + "\r\n"),
            std::string::npos)
      << inbound;
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& c : modem_.Starting("CMD ")) {
      if (c == "AT+CMGD=1") return true;
    }
    return false;
  }, kDeadline));
  EXPECT_NE(Log("SMSIN").find("Hi there"), std::string::npos);

  // The status report for the first message becomes its receipt.
  const std::string mr = modem_.Starting("MR ")[0].substr(0, modem_.Starting("MR ")[0].find(' '));
  ASSERT_TRUE(modem_.Command(R"({"cmd":"report","mr":)" + mr +
                                 R"(,"recipient":"+447700900001","status":0})",
                             "report"));
  const std::string id = text_name.substr(0, text_name.find('.'));
  ASSERT_TRUE(WaitFor([&] {
    return InboundFiles().find("ReceiptMessageId=" + id) != std::string::npos;
  }, kDeadline)) << InboundFiles();
  inbound = InboundFiles();
  EXPECT_NE(inbound.find("ReceiptDelivered=Yes"), std::string::npos) << inbound;
  EXPECT_NE(inbound.find("RouteToLocalUser=alice"), std::string::npos) << inbound;
  EXPECT_NE(inbound.find("id:" + id + " sub:001 dlvrd:001"), std::string::npos) << inbound;
  EXPECT_NE(inbound.find("stat:DELIVRD err:000"), std::string::npos) << inbound;
}

// A stored message the gateway cannot keep (its sync fails, as on a failing
// disk) stays in the modem's storage instead of being deleted there, and a
// status report it cannot keep is not acknowledged (the network sends it
// again); what it keeps is deleted and acknowledged. The message left in the
// modem, which the modem marked read when it listed it, is tried again
// (without a new SMSIN line: one a message) and taken once it can be
// stored, once, and deleted then.
TEST_F(ModemLinkProcessTest, AMessageThatCannotBeStoredStaysInTheModem) {
  const std::string marker = dir_.file("fail-inbound-sync");
  env_["LD_PRELOAD"] = GW_FAILING_QUEUE_SYNC;
  env_["GW_FAIL_INBOUND_SYNC"] = marker;
  WriteFile(marker, "");
  Start();
  auto commands = [&] { return modem_.Starting("CMD "); };
  ASSERT_TRUE(modem_.Command(R"({"cmd":"store","sender":"+447700900123","text":"Not yet"})",
                             "store"));
  ASSERT_TRUE(WaitFor([&] { return Log("SMSIN").find("Not yet") != std::string::npos; },
                      kDeadline));
  // The storage is listed again after the failed message was handed over.
  const size_t listed = commands().size();
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> now = commands();
    for (size_t i = listed; i < now.size(); ++i) {
      if (now[i].rfind("AT+CMGL", 0) == 0) return true;
    }
    return false;
  }, kDeadline)) << modem_.Lines();
  EXPECT_FALSE(ModemSaw("AT+CMGD=1")) << modem_.Lines();
  EXPECT_EQ(InboundFiles().find("Not yet"), std::string::npos) << InboundFiles();
  // Tried again, and still not stored.
  ASSERT_TRUE(WaitFor(
      [&] {
        return Occurrences(ReadFile(dir_.file("SMSDEBUG.LOG")),
                           "Message index 1 could not be stored") >= 2;
      },
      kDeadline));
  auto report = [&] {
    const size_t before = commands().size();
    EXPECT_TRUE(modem_.Command(
        R"({"cmd":"report","mr":7,"recipient":"+447700900001","status":0})", "report"));
    // Handed over once the link writes its next command after it.
    EXPECT_TRUE(WaitFor([&] { return commands().size() > before + 1; }, kDeadline));
  };
  report();
  EXPECT_FALSE(ModemSaw("AT+CNMA")) << modem_.Lines();

  std::filesystem::remove(marker);
  report();
  EXPECT_TRUE(WaitFor([&] { return ModemSaw("AT+CNMA"); }, kDeadline)) << modem_.Lines();
  ASSERT_TRUE(modem_.Command(R"({"cmd":"store","sender":"+447700900124","text":"Stored"})",
                             "store"));
  ASSERT_TRUE(WaitFor([&] { return ModemSaw("AT+CMGD=2") && ModemSaw("AT+CMGD=1"); }, kDeadline))
      << modem_.Lines();
  EXPECT_TRUE(WaitFor([&] { return StoredInModem() == 0; }, kDeadline)) << modem_.Lines();
  const std::string inbound = InboundFiles();
  for (const std::string text : {"Data=Stored\r\n", "Data=Not yet\r\n"}) {
    const size_t at = inbound.find(text);
    EXPECT_NE(at, std::string::npos) << text << "\n" << inbound;
    EXPECT_EQ(inbound.find(text, at + 1), std::string::npos) << "twice: " << text << inbound;
  }
  EXPECT_EQ(Occurrences(Log("SMSIN"), "Not yet"), 1u) << Log("SMSIN");
}

// In text mode too a message that could not be stored is taken on a later
// pass, among the read ones, once it can be (with one SMSIN line however
// often it was tried). One that was stored but whose
// deletion the modem refused is deleted on a later pass and not stored again.
TEST_F(ModemLinkProcessTest, TextModeMessageLeftInTheModemIsTakenLaterOnce) {
  const std::string marker = dir_.file("fail-inbound-sync");
  env_["LD_PRELOAD"] = GW_FAILING_QUEUE_SYNC;
  env_["GW_FAIL_INBOUND_SYNC"] = marker;
  WriteFile(marker, "");
  ASSERT_TRUE(modem_.Command(
      R"({"cmd":"store_text","sender":"+447700900123","texts":["Kept for later"]})",
      "store_text"));
  Start("ModemTextMode=Yes\r\n");
  ASSERT_TRUE(WaitFor([&] { return Log("SMSIN").find("Kept for later") != std::string::npos; },
                      kDeadline));
  // Listed again (now read) while it still cannot be stored: it stays.
  const size_t listed = modem_.Starting("CMD ").size();
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> now = modem_.Starting("CMD ");
    return std::any_of(now.begin() + static_cast<std::ptrdiff_t>(listed), now.end(),
                       [](const std::string& c) { return c.rfind("AT+CMGL", 0) == 0; });
  }, kDeadline)) << modem_.Lines();
  EXPECT_FALSE(ModemSaw("AT+CMGD=1")) << modem_.Lines();
  EXPECT_EQ(InboundFiles().find("Kept for later"), std::string::npos) << InboundFiles();
  ASSERT_TRUE(WaitFor(
      [&] {
        return Occurrences(ReadFile(dir_.file("SMSDEBUG.LOG")),
                           "Message index 1 could not be stored") >= 2;
      },
      kDeadline));

  ASSERT_TRUE(modem_.Command(R"({"cmd":"cmgd_error","count":1})", "cmgd_error"));
  std::filesystem::remove(marker);
  ASSERT_TRUE(WaitFor([&] { return ModemSaw("AT+CMGD=1", 2); }, kDeadline)) << modem_.Lines();
  EXPECT_TRUE(WaitFor([&] { return StoredInModem() == 0; }, kDeadline)) << modem_.Lines();
  const std::string inbound = InboundFiles();
  const size_t at = inbound.find("Data=Kept for later\r\n");
  EXPECT_NE(at, std::string::npos) << inbound;
  EXPECT_EQ(inbound.find("Data=Kept for later", at + 1), std::string::npos) << inbound;
  EXPECT_EQ(Occurrences(Log("SMSIN"), "Kept for later"), 1u) << Log("SMSIN");
}

// A modem that leaves what it lists unread lists the messages the gateway
// cannot store as unread at every poll: in PDU and in text mode each of them
// gets one SMSIN line and is tried again once in ten seconds, not at every
// poll; once there is room each is stored once and deleted once.
TEST_F(ModemLinkProcessTest, MessagesTheModemLeavesUnreadAreTriedAtTheirPace) {
  const std::string marker = dir_.file("fail-inbound-sync");
  env_["LD_PRELOAD"] = GW_FAILING_QUEUE_SYNC;
  env_["GW_FAIL_INBOUND_SYNC"] = marker;
  ASSERT_TRUE(modem_.Command(R"({"cmd":"stay_unread","on":true})", "stay_unread"));
  // Listings watched while nothing can be stored (two a poll: with
  // ReceiveTo set both passes list that storage); with a try at each poll,
  // half as many tries.
  constexpr size_t kListings = 20;
  constexpr int64_t kRetrySeconds = 10;
  const struct {
    const char* name;
    const char* link_keys;
    const char* unread_listing;
    std::vector<std::string> stores;
    std::vector<std::string> texts;
  } runs[] = {
      {"pdu",
       "",
       "AT+CMGL=0",
       {R"({"cmd":"store","sender":"+447700900131","text":"Unread one"})",
        R"({"cmd":"store","sender":"+447700900132","text":"Unread two"})"},
       {"Unread one", "Unread two"}},
      {"text",
       "ModemTextMode=Yes\r\n",
       "AT+CMGL=\"REC UNREAD\"",
       {R"({"cmd":"store_text","sender":"+447700900133","texts":["Unread three","Unread four"]})"},
       {"Unread three", "Unread four"}},
  };
  unsigned index = 0;  // the modem's indices go on from run to run
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    auto listings = [&] {
      const std::vector<std::string> c = modem_.Starting("CMD ");
      return static_cast<size_t>(std::count(c.begin(), c.end(), run.unread_listing));
    };
    auto saw = [&](const std::string& command) {
      const std::vector<std::string> c = modem_.Starting("CMD ");
      return static_cast<size_t>(std::count(c.begin(), c.end(), command));
    };
    auto tries = [&](unsigned i) {
      return Occurrences(ReadFile(dir_.file("SMSDEBUG.LOG")),
                         "Message index " + std::to_string(i) + " could not be stored");
    };
    const unsigned first = index + 1;
    index += static_cast<unsigned>(run.texts.size());
    WriteFile(marker, "");
    for (const std::string& store : run.stores) {
      ASSERT_TRUE(modem_.Command(store, store.substr(8, store.find('"', 8) - 8)));
    }
    Start(run.link_keys);
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string smsin = Log("SMSIN");
          return std::all_of(run.texts.begin(), run.texts.end(), [&](const std::string& t) {
            return smsin.find(t) != std::string::npos;
          });
        },
        kDeadline))
        << Log("SMSIN") << modem_.Lines();
    const auto since = std::chrono::steady_clock::now();
    const size_t polled = listings();
    ASSERT_TRUE(WaitFor([&] { return listings() >= polled + kListings; }, 3 * kDeadline))
        << modem_.Lines();
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since)
            .count();
    for (unsigned i = first; i <= index; ++i) {
      // The first try, one each ten seconds since, and one whose time came
      // as the watch began.
      EXPECT_LE(tries(i), 2 + static_cast<size_t>(seconds / kRetrySeconds))
          << "index " << i << " in " << seconds << " s";
      EXPECT_TRUE(WaitFor([&] { return tries(i) >= 2; }, kDeadline)) << "index " << i;
    }
    EXPECT_EQ(saw("AT+CMGD=" + std::to_string(first)), 0u) << modem_.Lines();
    for (const std::string& t : run.texts) {
      EXPECT_EQ(Occurrences(Log("SMSIN"), t), 1u) << Log("SMSIN");
    }

    std::filesystem::remove(marker);
    ASSERT_TRUE(WaitFor([&] { return StoredInModem() == 0; }, kDeadline)) << modem_.Lines();
    // A few polls more: nothing is stored or deleted again.
    const size_t emptied = listings();
    ASSERT_TRUE(WaitFor([&] { return listings() >= emptied + 3; }, kDeadline));
    const std::string inbound = InboundFiles();
    for (const std::string& t : run.texts) {
      EXPECT_EQ(Occurrences(inbound, "Data=" + t + "\r\n"), 1u) << inbound;
      EXPECT_EQ(Occurrences(Log("SMSIN"), t), 1u) << Log("SMSIN");
    }
    for (unsigned i = first; i <= index; ++i) {
      EXPECT_EQ(saw("AT+CMGD=" + std::to_string(i)), 1u) << modem_.Lines();
    }
    StopThroughStatusArea();
  }
}

// An SMS-DELIVER PDU (service-centre part included) from an international
// number (digits only) holding 8-bit data (hex) behind a user data header.
std::string DeliverPduWithHeader(const std::string& sender, const std::string& udh,
                                 const std::string& data) {
  auto semi_octets = [](std::string digits) {
    if (digits.size() % 2 != 0) digits += 'F';
    for (size_t i = 0; i < digits.size(); i += 2) std::swap(digits[i], digits[i + 1]);
    return digits;
  };
  auto octet = [](size_t value) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(value));
    return std::string(hex);
  };
  return "0791" + semi_octets("447785016005") + "44" +  // SMS-DELIVER with a header
         octet(sender.size()) + "91" + semi_octets(sender) + "0004" +
         "52304151906240" +  // PID, 8-bit data, time stamp
         octet((udh.size() + data.size()) / 2) + udh + data;
}

// Two long messages from one sender under one reference (9), one to each of
// two of the gateway's modems (numbers +447700900001 and +447700900002),
// are both stored whole, each under its modem and number. Both part 1s
// reach the gateway before either part 2.
TEST_F(ModemLinkProcessTest, LongMessagesToTwoModemsUnderOneReferenceAreBothStored) {
  ModemPeer second;
  ASSERT_EQ(second.Start(), "");
  web_port_ = FreePort();
  WriteFile(dir_.file("GORVAN.INI"),
            "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                "\r\nModem1=GSM One\r\nModem2=GSM Two\r\n[Modem Devices]\r\nGSM One=" +
                modem_.device() + "\r\nGSM Two=" + second.device() +
                "\r\n[Modem - GSM One]\r\nPhoneNumber=+447700900001\r\nReceiveSMS=Yes\r\n"
                "ReceiveTo=SM\r\n[Modem - GSM Two]\r\nPhoneNumber=+447700900002\r\n"
                "ReceiveSMS=Yes\r\nReceiveTo=SM\r\n");
  gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(gw_->Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); }, kDeadline)) << gw_->Output();

  auto in_sms_in = [&](const std::string& ext) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("SMS-IN"), ec)) {
      n += e.path().extension() == ext ? 1 : 0;
    }
    return n;
  };
  ModemPeer* modems[] = {&modem_, &second};
  for (const char part : {'1', '2'}) {
    for (ModemPeer* modem : modems) {
      const std::string letter = modem == &modem_ ? "41" : "42";
      const std::string pdu = DeliverPduWithHeader(
          "447700900555", std::string("05000309020") + part, letter + "3" + part);
      ASSERT_TRUE(modem->Command(R"({"cmd":"store_pdus","pdus":[")" + pdu + "\"]}", "store_pdus"));
    }
    // Both parts are taken from the modems and stored as parts.
    const size_t parts = part == '1' ? 2 : 4;
    ASSERT_TRUE(WaitFor(
        [&] {
          return Occurrences(ReadFile(dir_.file("SMSDEBUG.LOG")), "SAR Segment Reference") ==
                     parts &&
                 in_sms_in(".in") == 0;
        },
        kDeadline))
        << InboundFiles();
  }
  ASSERT_TRUE(WaitFor([&] { return in_sms_in(".SMS") >= 2 && in_sms_in(".SAR") == 0; }, kDeadline))
      << InboundFiles();
  const std::string inbound = InboundFiles();
  EXPECT_NE(inbound.find("Sender=+447700900555\r\nPhoneNumber=+447700900001\r\n"
                         "ModemName=GSM One\r\ndcs=4\r\nBinary=1\r\nData=41314132\r\n"),
            std::string::npos)
      << inbound;
  EXPECT_NE(inbound.find("Sender=+447700900555\r\nPhoneNumber=+447700900002\r\n"
                         "ModemName=GSM Two\r\ndcs=4\r\nBinary=1\r\nData=42314232\r\n"),
            std::string::npos)
      << inbound;
  EXPECT_EQ(in_sms_in(".SMS"), 2u);
  EXPECT_EQ(Occurrences(Log("SMSIN"), "447700900555"), 4u) << Log("SMSIN");
}

// A modem whose answer to a deletion is lost may have deleted the entry and
// put the next message it receives at the freed index, the same text from
// the same sender (an alert sent again): before such an entry is taken for
// the one stored, the gateway asks the modem what the index holds, and each
// message is stored once. One comes while the answer is awaited (listed with
// its own time stamp), one after the gateway saw the entry gone (listed with
// the very time stamp of the one before it).
TEST_F(ModemLinkProcessTest, RepeatedMessageAtAFreedIndexIsStored) {
  constexpr const char* kText = "Balance low";
  ASSERT_TRUE(modem_.Command(
      R"({"cmd":"store_text","sender":"+447700900141","texts":["Balance low"]})", "store_text"));
  ASSERT_TRUE(
      modem_.Command(R"({"cmd":"cmgd_unanswered","then_store_text":{"sender":"+447700900141",)"
                     R"("text":"Balance low","time":"25/03/14,15:19:26+04"}})",
                     "cmgd_unanswered"));
  ASSERT_TRUE(modem_.Command(R"({"cmd":"cmgd_unanswered"})", "cmgd_unanswered"));
  Start("ModemTextMode=Yes\r\n");
  auto stored = [&] { return Occurrences(InboundFiles(), "Data=" + std::string(kText) + "\r\n"); };
  auto debug = [&] { return ReadFile(dir_.file("SMSDEBUG.LOG")); };
  // Each deletion's answer is waited for a minute.
  constexpr auto kLostAnswerDeadline = 3 * kDeadline;
  ASSERT_TRUE(WaitFor([&] { return stored() >= 2; }, kLostAnswerDeadline))
      << InboundFiles() << modem_.Lines();
  ASSERT_TRUE(WaitFor([&] { return debug().find("Message index 1 is gone") != std::string::npos; },
                      kLostAnswerDeadline))
      << modem_.Lines();
  ASSERT_TRUE(modem_.Command(R"({"cmd":"store_text","sender":"+447700900141",)"
                             R"("texts":["Balance low"],"time":"25/03/14,15:19:26+04",)"
                             R"("first_free":true})",
                             "store_text"));
  ASSERT_TRUE(WaitFor([&] { return stored() >= 3 && StoredInModem() == 0; }, kDeadline))
      << InboundFiles() << modem_.Lines();
  // A few polls more: nothing is stored again.
  const auto listings = [&] { return Sent("AT+CMGL=\"REC UNREAD\""); };
  const auto emptied = listings();
  ASSERT_TRUE(WaitFor([&] { return listings() >= emptied + 3; }, kDeadline));
  EXPECT_EQ(modem_.Starting("UNANSWERED ").size(), 2u) << modem_.Lines();
  EXPECT_EQ(stored(), 3u) << InboundFiles();
  EXPECT_EQ(Occurrences(Log("SMSIN"), kText), 3u) << Log("SMSIN");
}

// A deletion left unanswered that the modem did not do: the entry it still
// lists is the one stored, deleted on a later pass and not stored again, in
// PDU and in text mode.
TEST_F(ModemLinkProcessTest, EntryAnUnansweredDeletionLeftIsStoredOnce) {
  const struct {
    const char* name;
    const char* link_keys;
    const char* store;
    const char* text;
    const char* whole_listing;
  } runs[] = {
      {"pdu", "", R"({"cmd":"store","sender":"+447700900151","text":"Left in place"})",
       "Left in place", "AT+CMGL=4"},
      {"text", "ModemTextMode=Yes\r\n",
       R"({"cmd":"store_text","sender":"+447700900151","texts":["Left as it was"]})",
       "Left as it was", "AT+CMGL=\"ALL\""},
  };
  unsigned index = 0;  // the modem's indices go on from run to run
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string del = "AT+CMGD=" + std::to_string(++index);
    ASSERT_TRUE(modem_.Command(R"({"cmd":"cmgd_unanswered","delete":false})", "cmgd_unanswered"));
    const std::string store(run.store);
    ASSERT_TRUE(modem_.Command(store, store.substr(8, store.find('"', 8) - 8)));
    Start(run.link_keys);
    ASSERT_TRUE(WaitFor(
        [&] {
          return ReadFile(dir_.file("SMSDEBUG.LOG"))
                     .find("Message index " + std::to_string(index) + " is still in") !=
                 std::string::npos;
        },
        3 * kDeadline))
        << modem_.Lines();
    EXPECT_TRUE(ModemSaw(run.whole_listing)) << modem_.Lines();
    ASSERT_TRUE(WaitFor([&] { return StoredInModem() == 0; }, kDeadline)) << modem_.Lines();
    EXPECT_TRUE(ModemSaw(del, 2));
    EXPECT_FALSE(ModemSaw(del, 3)) << modem_.Lines();
    EXPECT_EQ(Occurrences(InboundFiles(), "Data=" + std::string(run.text) + "\r\n"), 1u)
        << InboundFiles();
    EXPECT_EQ(Occurrences(Log("SMSIN"), run.text), 1u) << Log("SMSIN");
    StopThroughStatusArea();
  }
}

// Whether the modem's messages are taken in text mode or in PDU mode.
struct ReceiveMode {
  const char* name;
  bool text_mode;
};

class ModemNoticeTest : public ModemLinkProcessTest,
                        public ::testing::WithParamInterface<ReceiveMode> {
 protected:
  ModemNoticeTest() {
    prefix_ = "gwmodemnotice" + std::to_string(getpid()) + "_" + GetParam().name + "_";
  }
  // The modem's command that stores the message as it receives it: listed
  // without a time stamp in text mode, as an SMS-DELIVER of a fixed time
  // stamp (a repeat within the same second) in PDU mode.
  std::string StoreCommand(const std::string& sender, const std::string& text) const {
    if (GetParam().text_mode) {
      return R"({"cmd":"store_text","sender":")" + sender + R"(","texts":[")" + text +
             R"("],"time":""})";
    }
    return R"({"cmd":"store","sender":")" + sender + R"(","text":")" + text + R"("})";
  }
  // A deletion left unanswered; the modem (which did delete the entry when
  // deleted) receives the message meanwhile and announces it by its +CMTI
  // (notify: how, as fake_gsm_modem.py takes it).
  std::string UnansweredThenStored(bool deleted, const std::string& sender, const std::string& text,
                                   const std::string& notify = R"("notify":true)") const {
    return R"({"cmd":"cmgd_unanswered",)" + notify + R"(,"delete":)" +
           (deleted ? "true" : "false") + ",\"" +
           (GetParam().text_mode ? "then_store_text" : "then_store") + R"(":{"sender":")" + sender +
           R"(","text":")" + text + R"(","time":""}})";
  }
};

// A modem whose answer to a deletion is lost, and that receives the same
// message again meanwhile (its entry listed as the one before it: in text
// mode without a time stamp, in PDU mode within the same second) at the
// index it freed, says so with its notice of the new entry (+CMTI) for that
// index: both messages are stored. A notice for another index says nothing
// of an entry whose deletion the modem did not do: that entry is stored
// once and deleted on a later pass, and the message of the notice is
// stored once too.
TEST_P(ModemNoticeTest, NoticeOfARepeatAtTheFreedIndexHasItStored) {
  const std::string repeated = "Same again";
  const std::string kept = "Only once";
  const std::string other = "Another one";
  ASSERT_TRUE(
      modem_.Command(UnansweredThenStored(true, "+447700900161", repeated), "cmgd_unanswered"));
  ASSERT_TRUE(
      modem_.Command(UnansweredThenStored(false, "+447700900163", other), "cmgd_unanswered"));
  const std::string store = GetParam().text_mode ? "store_text" : "store";
  ASSERT_TRUE(modem_.Command(StoreCommand("+447700900161", repeated), store));  // index 1
  ASSERT_TRUE(modem_.Command(StoreCommand("+447700900162", kept), store));      // index 2
  Start(GetParam().text_mode ? "ModemTextMode=Yes\r\n" : "");
  auto stored = [&](const std::string& text) {
    return Occurrences(InboundFiles(), "Data=" + text + "\r\n");
  };
  // Each deletion's answer is waited for a minute.
  ASSERT_TRUE(WaitFor(
      [&] {
        return stored(repeated) >= 2 && stored(kept) >= 1 && stored(other) >= 1 &&
               StoredInModem() == 0;
      },
      5 * kDeadline))
      << InboundFiles() << modem_.Lines();
  // A few polls more: nothing is stored again.
  const std::string unread = GetParam().text_mode ? "AT+CMGL=\"REC UNREAD\"" : "AT+CMGL=0";
  const auto listings = [&] { return Sent(unread); };
  const auto emptied = listings();
  ASSERT_TRUE(WaitFor([&] { return listings() >= emptied + 3; }, kDeadline));
  EXPECT_EQ(modem_.Starting("UNANSWERED ").size(), 2u) << modem_.Lines();
  EXPECT_TRUE(ModemSaw("AT+CMGD=2", 2)) << modem_.Lines();
  for (const auto& [text, times] :
       std::vector<std::pair<std::string, size_t>>{{repeated, 2}, {kept, 1}, {other, 1}}) {
    EXPECT_EQ(stored(text), times) << text << "\n" << InboundFiles();
    EXPECT_EQ(Occurrences(Log("SMSIN"), text), times) << Log("SMSIN");
  }
}

// The notice of such a repeat cut in two by the end of a read: the modem
// begins it right after the result of the listing that asks what the freed
// index holds (which lists the repeat as the message before it), and its
// rest comes with the next reply. It is read whole there, and both messages
// are stored.
TEST_P(ModemNoticeTest, NoticeCutByAReadsEndHasTheRepeatStored) {
  const std::string repeated = "Cut in two";
  ASSERT_TRUE(
      modem_.Command(UnansweredThenStored(true, "+447700900171", repeated, R"("notify_cut":5)"),
                     "cmgd_unanswered"));
  const std::string store = GetParam().text_mode ? "store_text" : "store";
  ASSERT_TRUE(modem_.Command(StoreCommand("+447700900171", repeated), store));
  Start(GetParam().text_mode ? "ModemTextMode=Yes\r\n" : "");
  // The deletion's answer is waited for a minute; then the storage empties.
  ASSERT_TRUE(
      WaitFor([&] { return !modem_.Starting("UNANSWERED ").empty() && StoredInModem() == 0; },
              3 * kDeadline))
      << InboundFiles() << modem_.Lines();
  const std::string unread = GetParam().text_mode ? "AT+CMGL=\"REC UNREAD\"" : "AT+CMGL=0";
  const auto listings = [&] { return Sent(unread); };
  const auto emptied = listings();
  ASSERT_TRUE(WaitFor([&] { return listings() >= emptied + 2; }, kDeadline));
  EXPECT_EQ(Occurrences(InboundFiles(), "Data=" + repeated + "\r\n"), 2u)
      << InboundFiles() << modem_.Lines();
  EXPECT_EQ(Occurrences(Log("SMSIN"), repeated), 2u) << Log("SMSIN");
}

INSTANTIATE_TEST_SUITE_P(Modes, ModemNoticeTest,
                         ::testing::Values(ReceiveMode{"pdu", false}, ReceiveMode{"text", true}),
                         [](const ::testing::TestParamInfo<ReceiveMode>& info) {
                           return std::string(info.param.name);
                         });

// A modem that chatters on its AT port (unsolicited result codes between
// the entries of a storage listing, after every listing and every two
// seconds, as many USB modems send) holds the link up in neither PDU nor
// text mode: the queued message goes out and the stored ones are taken in
// and deleted, each text as it was sent, without the lines that came after
// it. A text-mode body that reads like a result is still read to its end.
TEST_F(ModemLinkProcessTest, ChatteringModemDoesNotHoldTheLinkUp) {
  // Well within a wait as long as this, however busy the machine.
  constexpr auto kChatterDeadline = 25s;
  ASSERT_TRUE(modem_.Command(
      R"({"cmd":"chatter","after_listing":["+CMTI: \"SM\",30","^RSSI: 14","+CREG: 1"],)"
      R"("between_entries":["+CDSI: \"SR\",3","RING","^DSFLOWRPT: 0000001A,00000000,00000000"],)"
      R"("every":2,"line":"^DSFLOWRPT: 0000001A,00000000,00000000,0000000000000F3C,)"
      R"(0000000000001A20,0003E800,0003E800"})",
      "chatter"));
  const struct {
    const char* link_keys;
    const char* store;
    const char* stored;
  } modes[] = {
      {"", R"({"cmd":"store","sender":"+447700900123","text":"Chatter one"})",
       "Data=Chatter one\r\n"},
      {"ModemTextMode=Yes\r\n",
       R"({"cmd":"store_text","sender":"+447700900123","texts":["Payment ERROR at till 4",)"
       R"("Chatter two"]})",
       "Data=Chatter two\r\n"},
  };
  size_t sent = 0;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.link_keys);
    Queue("+447700900007", "Through the chatter", false);
    const std::string store = m.store;
    ASSERT_TRUE(modem_.Command(store, store.substr(8, store.find('"', 8) - 8)));
    Start(m.link_keys);
    ASSERT_TRUE(WaitFor([&] { return modem_.Starting("MR ").size() == sent + 1; },
                        kChatterDeadline))
        << Log("SMSOUT") << modem_.Lines();
    ++sent;
    ASSERT_TRUE(WaitFor([&] { return InboundFiles().find(m.stored) != std::string::npos; },
                        kChatterDeadline))
        << InboundFiles();
    EXPECT_TRUE(WaitFor([&] { return StoredInModem() == 0; }, kChatterDeadline))
        << modem_.Lines();
    StopThroughStatusArea();
  }
  EXPECT_NE(InboundFiles().find("Data=Payment ERROR at till 4\r\n"), std::string::npos)
      << InboundFiles();
}

// Unsolicited lines and received messages (+CMT) that the modem sends right
// before its "> " prompt and between the body and the "+CMGS: <mr>" result
// disturb no send, in PDU and text mode and with the old single-read reply
// reader: each message goes out once, its body exactly the message (the
// modem reads the PDU with python-gammu and refuses a malformed one), its
// reference is read from its own result (the status report finds it), and
// each received message is stored once and acknowledged once, after the
// send. In text mode the received bodies read like a prompt and a result.
// The old reply reader also meets a report line every second between
// commands, which it takes for no command's reply.
TEST_F(ModemLinkProcessTest, SendsBesideIndicationsAndUnsolicitedLines) {
  const struct {
    const char* name;
    const char* link_keys;
    const char* gateway_keys;
    const char* before_prompt;  // the received messages
    const char* before_result;
    bool chatter;
  } runs[] = {
      {"pdu", "", "", "Before the prompt", "Before the result", false},
      {"text", "ModemTextMode=Yes\r\n", "", "See you > there", "OK", false},
      {"old handler", "", "OldModemHandler=Yes\r\n", "Old handler one", "Old handler two", true},
  };
  int run_number = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    ++run_number;
    const bool text_mode = *run.link_keys != '\0';
    const std::string from = "+44770090040" + std::to_string(run_number);
    ASSERT_TRUE(modem_.Command(
        R"({"cmd":"around_send","sends":[)"
        R"({"before_prompt":["^RSSI: 14",{"sender":")" + from + R"(","text":")" +
            run.before_prompt +
            R"("}],"before_result":["+CMTI: \"SM\",30","+CREG: 1"]},)"
            R"({"before_prompt":["+CREG: 1"],"before_result":["^RSSI: 9",{"sender":")" +
            from + R"(","text":")" + run.before_result + R"("}]}]})",
        "around_send"));
    // Recipient and text of each message, and its queue-file name.
    const std::string recipients[] = {"+44770090030" + std::to_string(run_number) + "1",
                                      "+44770090030" + std::to_string(run_number) + "2"};
    const std::string texts[] = {"Out one", "Out two"};
    std::map<std::string, std::string> ids;  // recipient -> gateway message id
    std::string names[2];
    for (int i = 0; i < 2; ++i) {
      names[i] = Queue(recipients[i], texts[i], true);
      ids[recipients[i]] = names[i].substr(0, names[i].find('.'));
    }
    ASSERT_TRUE(modem_.Command(run.chatter ? R"({"cmd":"chatter","every":1,"line":"^RSSI: 17"})"
                                           : R"({"cmd":"chatter"})",
                               "chatter"));
    const size_t mrs_before = modem_.Starting("MR ").size();
    const size_t pdus_before = modem_.Starting("PDU ").size();
    const size_t texts_before = modem_.Starting("TEXT ").size();
    const size_t acks_before = modem_.Starting("CNMA ok").size();
    Start(run.link_keys, run.gateway_keys);
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string out = Log("SMSOUT");
          return out.find(names[0] + ",127.0.0.1," + recipients[0] + ",OK -- ") !=
                     std::string::npos &&
                 out.find(names[1] + ",127.0.0.1," + recipients[1] + ",OK -- ") !=
                     std::string::npos;
        },
        kDeadline))
        << Log("SMSOUT") << modem_.Lines();
    EXPECT_EQ(Log("SMSOUT").find("Retry Pending"), std::string::npos) << Log("SMSOUT");
    EXPECT_TRUE(modem_.Starting("BADPDU ").empty()) << modem_.Lines();

    // Each message went out once, its body exactly the message. The modem
    // notes each reference it gave as it answers, which the gateway may have
    // read (and counted) before the note is written.
    EXPECT_TRUE(WaitFor([&] { return modem_.Starting("MR ").size() >= mrs_before + 2; }))
        << modem_.Lines();
    std::vector<std::string> mrs = modem_.Starting("MR ");
    ASSERT_EQ(mrs.size(), mrs_before + 2) << modem_.Lines();
    mrs.erase(mrs.begin(), mrs.begin() + static_cast<long>(mrs_before));
    std::map<std::string, std::string> recipient_of_mr;
    if (text_mode) {
      std::vector<std::string> bodies = modem_.Starting("TEXT ");
      bodies.erase(bodies.begin(), bodies.begin() + static_cast<long>(texts_before));
      std::sort(bodies.begin(), bodies.end());
      EXPECT_EQ(bodies, (std::vector<std::string>{HexOf(texts[0]), HexOf(texts[1])}));
      for (const std::string& m : mrs) {
        std::string body = m.substr(m.find(' ') + 1);
        for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        recipient_of_mr[m.substr(0, m.find(' '))] =
            body == HexOf(texts[0]) ? recipients[0] : recipients[1];
      }
    } else {
      std::vector<std::string> pdus = modem_.Starting("PDU ");
      pdus.erase(pdus.begin(), pdus.begin() + static_cast<long>(pdus_before));
      ASSERT_EQ(pdus.size(), 2u);
      std::vector<std::string> bodies;
      for (const std::string& m : mrs) bodies.push_back(m.substr(m.find(' ') + 1));
      const auto read = GammuReadSubmits(bodies);
      ASSERT_EQ(read.size(), 2u) << "python-gammu (Debian python3-gammu) missing?";
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read[i].at("status"), "ok") << bodies[i];
        const bool first = read[i].at("number") == recipients[0];
        EXPECT_EQ(read[i].at("text"), HexOf(first ? texts[0] : texts[1])) << bodies[i];
        recipient_of_mr[mrs[i].substr(0, mrs[i].find(' '))] = read[i].at("number");
      }
    }

    // Each received message stored once, each acknowledged once.
    for (const std::string received : {run.before_prompt, run.before_result}) {
      ASSERT_TRUE(WaitFor(
          [&] { return InboundFiles().find("Data=" + received + "\r\n") != std::string::npos; },
          kDeadline))
          << InboundFiles();
    }
    EXPECT_TRUE(WaitFor([&] { return modem_.Starting("CNMA ok").size() == acks_before + 2; },
                        kDeadline))
        << modem_.Lines();
    EXPECT_TRUE(modem_.Starting("CNMA unexpected").empty()) << modem_.Lines();

    // The reference of each is its own: its status report names it.
    for (const auto& entry : recipient_of_mr) {
      const std::string& mr = entry.first;
      const std::string& recipient = entry.second;
      ASSERT_TRUE(modem_.Command(R"({"cmd":"report","mr":)" + mr + R"(,"recipient":")" +
                                     recipient + R"(","status":0})",
                                 "report"));
      EXPECT_TRUE(WaitFor(
          [&] {
            return InboundFiles().find("ReceiptMessageId=" + ids[recipient]) != std::string::npos;
          },
          kDeadline))
          << recipient << "\n" << InboundFiles();
    }
    StopThroughStatusArea();
    const std::string inbound = InboundFiles();
    for (const std::string received : {run.before_prompt, run.before_result}) {
      const std::string data = "Data=" + received + "\r\n";
      EXPECT_EQ(inbound.find(data), inbound.rfind(data)) << inbound;
    }
  }
}

// The stored inbound messages, each as its keys and values.
std::vector<std::map<std::string, std::string>> InboundRecords(const std::string& files) {
  std::vector<std::map<std::string, std::string>> records;
  std::istringstream in(files);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "[SMS-IN]") {
      records.emplace_back();
    } else if (!records.empty() && line.find('=') != std::string::npos) {
      records.back().emplace(line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
    }
  }
  return records;
}

// A status report comes as the same receipt in text mode as in PDU mode,
// as an indication (+CDS: with its fields on one line in text mode) and
// stored in the modem (a listing entry without a body in text mode): each
// names the message it reports on, and none is stored as a message from
// its first field, the "6" of its first octet. The indication is
// acknowledged and the stored report deleted.
TEST_F(ModemLinkProcessTest, TextModeStatusReportsAreReceiptsAsInPduMode) {
  const struct {
    const char* name;
    const char* link_keys;
  } modes[] = {{"pdu", ""}, {"text", "ModemTextMode=Yes\r\n"}};
  // The receipt texts, the times being the test modem's.
  const std::string delivered =
      " sub:001 dlvrd:001 submit date:2503141500 done date:2503141501 stat:DELIVRD err:000";
  const std::string failed =
      " sub:001 dlvrd:000 submit date:2503141500 done date:2503141501 stat:REJECTD err:046";
  int run = 0;
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    ++run;
    const std::string recipients[] = {"+44770090050" + std::to_string(run) + "1",
                                      "+44770090050" + std::to_string(run) + "2"};
    const std::string texts[] = {"Report on me", "Report on me too"};
    std::string ids[2];
    const size_t mrs_before = modem_.Starting("MR ").size();
    const size_t acks_before = modem_.Starting("CNMA ok").size();
    for (int i = 0; i < 2; ++i) {
      const std::string name = Queue(recipients[i], texts[i], true);
      ids[i] = name.substr(0, name.find('.'));
    }
    Start(mode.link_keys);
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string out = Log("SMSOUT");
          return out.find("," + recipients[0] + ",OK -- ") != std::string::npos &&
                 out.find("," + recipients[1] + ",OK -- ") != std::string::npos;
        },
        kDeadline))
        << Log("SMSOUT") << modem_.Lines();
    std::map<std::string, std::string> mr_of;  // recipient -> its reference
    const std::vector<std::string> mrs = modem_.Starting("MR ");
    ASSERT_EQ(mrs.size(), mrs_before + 2);
    for (size_t i = mrs_before; i < mrs.size(); ++i) {
      // The body the reference was given for: a PDU, or the text as hex.
      std::string body = mrs[i].substr(mrs[i].find(' ') + 1);
      for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const bool first =
          run == 1 ? ParsePdu(body)["addr"] == recipients[0] : body == HexOf(texts[0]);
      mr_of[recipients[first ? 0 : 1]] = mrs[i].substr(0, mrs[i].find(' '));
    }
    ASSERT_EQ(mr_of.size(), 2u) << modem_.Lines();
    ASSERT_TRUE(modem_.Command(R"({"cmd":"report","mr":)" + mr_of[recipients[0]] +
                                   R"(,"recipient":")" + recipients[0] + R"(","status":0})",
                               "report"));
    ASSERT_TRUE(modem_.Command(R"({"cmd":"store_report","mr":)" + mr_of[recipients[1]] +
                                   R"(,"recipient":")" + recipients[1] + R"(","status":70})",
                               "store_report"));
    std::vector<std::map<std::string, std::string>> receipts;
    ASSERT_TRUE(WaitFor(
        [&] {
          receipts.clear();
          for (auto& r : InboundRecords(InboundFiles())) {
            if (r["ReceiptMessageId"] == ids[0] || r["ReceiptMessageId"] == ids[1]) {
              receipts.push_back(r);
            }
          }
          return receipts.size() == 2;
        },
        kDeadline))
        << InboundFiles() << modem_.Lines();
    for (auto& r : receipts) {
      const bool first = r["ReceiptMessageId"] == ids[0];
      EXPECT_EQ(r["Sender"], first ? recipients[0] : recipients[1]);
      EXPECT_EQ(r["PhoneNumber"], "4470001");  // the sender of the message sent
      EXPECT_EQ(r["RouteToLocalUser"], "alice");
      EXPECT_EQ(r["Data"], "id:" + r["ReceiptMessageId"] + (first ? delivered : failed));
      EXPECT_EQ(r[first ? "ReceiptDelivered" : "ReceiptFailed"], "Yes");
    }
    EXPECT_TRUE(WaitFor([&] { return StoredInModem() == 0; }, kDeadline)) << modem_.Lines();
    EXPECT_TRUE(WaitFor([&] { return modem_.Starting("CNMA ok").size() == acks_before + 1; },
                        kDeadline))
        << modem_.Lines();
    StopThroughStatusArea();
  }
  EXPECT_TRUE(modem_.Starting("CNMA unexpected").empty()) << modem_.Lines();
  // Nothing else came in: no message from "6", no receipt twice.
  const auto records = InboundRecords(InboundFiles());
  EXPECT_EQ(records.size(), 4u) << InboundFiles();
  for (auto r : records) EXPECT_NE(r["Sender"], "6") << InboundFiles();
  EXPECT_EQ(Log("SMSIN").find(",6,Text,"), std::string::npos) << Log("SMSIN");
}

// SMS-DELIVER PDUs written by python-gammu and by node-pdu, listed from the
// modem's storage, are stored as their encoder was given them: the sender
// (an alphanumeric one too), the GSM text with its extension characters, a
// class 0 text, UCS-2 with a surrogate pair and 8-bit data as hex, the user
// data header of a port-addressed message and of concatenated parts (8- and
// 16-bit references) as it was written, each part with its packed septets;
// status reports become receipts of their kind with the dates written.
TEST_F(ModemLinkProcessTest, DeliverPdusOfOtherEncodersAreStoredAsEncoded) {
  struct Case {
    std::string name, pdu, sender, udh, data_hex, binary, dcs;
  };
  std::vector<Case> cases;
  {
    std::istringstream in(RunCommand("/usr/bin/python3 " + std::string(GW_MODEM_PEER_DIR) +
                                     "/gammu_deliver_pdus.py"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      Case c;
      for (std::string* f : {&c.name, &c.pdu, &c.sender, &c.udh, &c.data_hex, &c.binary, &c.dcs}) {
        std::getline(fields, *f, '\t');
      }
      cases.push_back(c);
    }
  }
  ASSERT_EQ(cases.size(), 7u) << "python-gammu (Debian python3-gammu) missing?";
  {
    // node-pdu: its messages as it reads them back.
    const std::set<std::string> wanted = {"text-extension", "text-alphanumeric", "text-at-end-8",
                                          "ucs2",           "binary-8bit-udh",   "concat-text-1",
                                          "concat-text-2"};
    std::istringstream in(
        RunCommand("node " + std::string(GW_PEERS_DIR) + "/sms_pdu_check.js received"));
    std::string line;
    while (std::getline(in, line)) {
      const std::string name = line.substr(0, line.find('\t'));
      if (!wanted.count(name)) continue;
      const size_t pdu_at = name.size() + 1;
      const std::string pdu = line.substr(pdu_at, line.find('\t', pdu_at) - pdu_at);
      std::map<std::string, std::string> f = ParsePdu(pdu);
      const bool text = f["dcs"] == "00" && f["udh"] == "-";
      cases.push_back(
          {name, pdu, f["addr"], f["udh"], text ? f["text"] : f["ud"], text ? "0" : "1", f["dcs"]});
    }
  }
  ASSERT_EQ(cases.size(), 14u) << "node-pdu missing?";
  // Status reports node-pdu reads, one of each kind of status: the
  // transaction completed, still tried, ended without delivery.
  struct Report {
    std::string status, state, flag;
    std::map<std::string, std::string> fields = {};
    std::string pdu = {};
  };
  std::vector<Report> reports = {
      {"00", "DELIVRD", "ReceiptDelivered"}, {"01", "DELIVRD", "ReceiptDelivered"},
      {"25", "ENROUTE", "ReceiptIntransit"}, {"30", "ENROUTE", "ReceiptIntransit"},
      {"41", "REJECTD", "ReceiptFailed"},    {"66", "REJECTD", "ReceiptFailed"}};
  {
    std::istringstream in(
        RunCommand("node " + std::string(GW_PEERS_DIR) + "/sms_pdu_check.js received"));
    std::string line;
    while (std::getline(in, line)) {
      for (Report& r : reports) {
        if (line.rfind("report-" + r.status + "\t", 0) != 0) continue;
        const size_t at = line.find('\t') + 1;
        r.pdu = line.substr(at, line.find('\t', at) - at);
        r.fields = ParsePdu(r.pdu);
      }
    }
  }

  std::string pdus;
  for (const Case& c : cases) pdus += std::string(pdus.empty() ? "" : ",") + "\"" + c.pdu + "\"";
  for (const Report& r : reports) pdus += ",\"" + r.pdu + "\"";
  // The two whole sets of concatenated parts: their senders and the text
  // of the parts in order. A set may be joined into one message before the
  // last of the others is stored; its parts are then seen as received in
  // the SMSIN log.
  std::map<std::string, std::string> joined_hex;
  for (const Case& c : cases) {
    if (c.name.find("concat") != std::string::npos) joined_hex[c.sender] += ParsePdu(c.pdu)["text"];
  }
  ASSERT_EQ(joined_hex.size(), 2u);
  using Record = std::map<std::string, std::string>;
  auto value = [](const Record& r, const char* key) {
    auto at = r.find(key);
    return at == r.end() ? std::string() : at->second;
  };
  auto part_record = [&](const std::vector<Record>& records, const Case& c) -> const Record* {
    for (const Record& r : records) {
      const std::string data = c.binary == "1" ? value(r, "Data") : HexOf(value(r, "Data"));
      if (value(r, "Sender") == c.sender && value(r, "UDH") == (c.udh == "-" ? "" : c.udh) &&
          data == c.data_hex) {
        return &r;
      }
    }
    return nullptr;
  };
  auto joined_record = [&](const std::vector<Record>& records,
                           const std::string& sender) -> const Record* {
    for (const Record& r : records) {
      if (value(r, "Sender") == sender && !r.count("UDH") &&
          HexOf(value(r, "Data")) == joined_hex[sender]) {
        return &r;
      }
    }
    return nullptr;
  };
  auto all_stored = [&] {
    const auto records = InboundRecords(InboundFiles());
    for (const Report& rep : reports) {
      if (std::none_of(records.begin(), records.end(), [&](const Record& r) {
            return value(r, "Data").find(" err:0" + rep.status) != std::string::npos;
          })) {
        return false;
      }
    }
    for (const Case& c : cases) {
      const bool part = c.name.find("concat") != std::string::npos;
      if (!part_record(records, c) && !(part && joined_record(records, c.sender))) return false;
    }
    return true;
  };
  ASSERT_TRUE(modem_.Command(R"({"cmd":"store_pdus","pdus":[)" + pdus + "]}", "store_pdus"));
  Start();
  ASSERT_TRUE(WaitFor(all_stored, kDeadline)) << InboundFiles();
  const auto records = InboundRecords(InboundFiles());
  const std::string smsin = Log("SMSIN");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (const auto* found = part_record(records, c)) {
      auto r = *found;
      EXPECT_EQ(r["Binary"], c.binary);
      EXPECT_EQ(r["dcs"], c.dcs == "00" ? "" : c.dcs.substr(c.dcs[0] == '0' ? 1 : 0));
      EXPECT_EQ(r["PhoneNumber"], kOwnNumber);
      continue;
    }
    // Joined with the rest of its set: the message holds its text, the
    // part was received with its header and packed septets.
    const auto* joined = joined_record(records, c.sender);
    ASSERT_NE(joined, nullptr) << c.sender << " " << c.udh << " " << c.data_hex << "\n"
                               << InboundFiles();
    EXPECT_EQ(value(*joined, "PhoneNumber"), kOwnNumber);
    EXPECT_NE(smsin.find("," + c.sender + ",Binary," + c.udh + c.data_hex + "," + kOwnNumber),
              std::string::npos)
        << smsin;
  }
  // "yyyy-mm-dd_hh:mm:ss_zone" as yymmddhhmm.
  auto date = [](const std::string& t) {
    return t.substr(2, 2) + t.substr(5, 2) + t.substr(8, 2) + t.substr(11, 2) + t.substr(14, 2);
  };
  for (const Report& rep : reports) {
    SCOPED_TRACE("status " + rep.status);
    ASSERT_EQ(rep.fields.at("status"), rep.status);
    size_t found = 0;
    for (auto r : records) {
      if (r["Data"].find(" err:0" + rep.status) == std::string::npos) continue;
      ++found;
      EXPECT_EQ(r["Sender"], rep.fields.at("addr"));
      EXPECT_EQ(r["Data"],
                "id:unknown sub:001 dlvrd:00" + std::string(rep.state == "DELIVRD" ? "1" : "0") +
                    " submit date:" + date(rep.fields.at("scts")) + " done date:" +
                    date(rep.fields.at("dt")) + " stat:" + rep.state + " err:0" + rep.status);
      EXPECT_EQ(r[rep.flag], "Yes");
    }
    EXPECT_EQ(found, 1u) << InboundFiles();
  }
}

// PDUs that end before what they announce (a service-centre part, a sender,
// a user data header, a septet count past the data) are refused: nothing of
// them is stored, each leaves an "Unknown" SMSIN line and is deleted from the
// modem, and the message after them is stored.
TEST_F(ModemLinkProcessTest, TruncatedPdusAreRefusedAndDeleted) {
  // No service-centre part, the first octet, the sender +447700900123.
  auto head = [](const char* first) { return "00" + std::string(first) + "0C91447700091032"; };
  const std::string scts = "52301241000040";
  const std::vector<std::string> hostile = {
      "FF0400",                                            // service-centre part past the end
      "00040C914477",                                      // sender past the end
      head("44") + "0004" + scts + "05" + "0A01020304",    // UDH length 10 in 5 octets
      head("04") + "0000" + scts + "A0" + "C8329BFD06",    // 160 septets in 5 octets
      head("04") + "0008" + scts + "FF" + "00480069",      // 255 octets in 4
      head("44") + "0000" + scts + "03" + "0500030A0201",  // header longer than 3 septets
  };
  std::string pdus;
  for (const std::string& p : hostile) pdus += "\"" + p + "\",";
  pdus += "\"" + head("04") + "0000" + scts + "05C8329BFD06\"";  // "Hello"
  ASSERT_TRUE(modem_.Command(R"({"cmd":"store_pdus","pdus":[)" + pdus + "]}", "store_pdus"));
  Start();
  auto left = [&] {
    const size_t before = modem_.Starting("STORED ").size();
    if (!modem_.Command(R"({"cmd":"count"})", "count")) return -1;
    return std::stoi(modem_.Starting("STORED ").at(before));
  };
  ASSERT_TRUE(
      WaitFor([&] { return InboundFiles().find("Data=Hello") != std::string::npos; }, kDeadline))
      << InboundFiles();
  EXPECT_TRUE(WaitFor([&] { return left() == 0; }, kDeadline)) << modem_.Lines();
  EXPECT_EQ(InboundRecords(InboundFiles()).size(), 1u) << InboundFiles();
  const std::string smsin = Log("SMSIN");
  size_t unknown = 0;
  for (size_t at = smsin.find("Unknown"); at != std::string::npos;
       at = smsin.find("Unknown", at + 1)) {
    ++unknown;
  }
  EXPECT_EQ(unknown, hostile.size()) << smsin;
  EXPECT_TRUE(gw_->Running());
}

// A storage entry the modem lists cut short (its PDU cut to 34 of its 64
// hex digits under a header with its whole length) is no message the
// gateway cannot read: it is neither logged unknown nor deleted, but left
// in the modem, and once listed whole it is stored once and deleted. A PDU
// that is whole but unreadable is still logged unknown and deleted.
TEST_F(ModemLinkProcessTest, AnEntryListedCutShortIsTakenWhenListedWhole) {
  // "Hello" from +447700900123, service-centre part included.
  const std::string hello = "07914477581006F5040C9144770009103200005230124100004005C8329BFD06";
  ASSERT_TRUE(modem_.Command(R"({"cmd":"store_pdus","cut_to":34,"pdus":[")" + hello + "\"]}",
                             "store_pdus"));
  ASSERT_TRUE(modem_.Command(R"({"cmd":"store_pdus","pdus":["00040C914477"]})", "store_pdus"));
  Start();
  ASSERT_TRUE(WaitFor([&] { return InboundFiles().find("Data=Hello\r\n") != std::string::npos; },
                      kDeadline))
      << InboundFiles() << Log("SMSIN") << modem_.Lines();
  EXPECT_TRUE(WaitFor([&] { return StoredInModem() == 0; }, kDeadline)) << modem_.Lines();
  EXPECT_EQ(Occurrences(InboundFiles(), "Data=Hello"), 1u) << InboundFiles();
  const std::string smsin = Log("SMSIN");
  EXPECT_EQ(Occurrences(smsin, "Hello"), 1u) << smsin;
  EXPECT_EQ(Occurrences(smsin, "Unknown"), 1u) << smsin;
  EXPECT_EQ(Occurrences(smsin, "00040C914477"), 1u) << smsin;
  // Deleted on a later poll than the one that listed it cut.
  const std::vector<std::string> commands = modem_.Starting("CMD ");
  const auto deleted = std::find(commands.begin(), commands.end(), "AT+CMGD=1");
  ASSERT_NE(deleted, commands.end()) << modem_.Lines();
  EXPECT_GE(std::count(commands.begin(), deleted, "AT+CMGL=0"), 2) << modem_.Lines();
  EXPECT_TRUE(ModemSaw("AT+CMGD=2")) << modem_.Lines();
}

// In text mode a message whose text reads like a result ("ERROR" in it, a
// line "OK") does not end the storage listing: the entries the modem lists
// after it (and has marked read) are stored too, and every entry is deleted.
TEST_F(ModemLinkProcessTest, TextModeListingGoesOnPastBodiesThatReadLikeResults) {
  ASSERT_TRUE(modem_.Command(R"({"cmd":"store_text","sender":"+447700900123","texts":["First one",)"
                             R"("Payment ERROR at till 4","Second line\r\nOK","Last one"]})",
                             "store_text"));
  Start("ModemTextMode=Yes\r\n");
  ASSERT_TRUE(
      WaitFor([&] { return InboundFiles().find("Data=Last one") != std::string::npos; }, kDeadline))
      << InboundFiles();
  EXPECT_TRUE(WaitFor([&] { return StoredInModem() == 0; }, kDeadline)) << modem_.Lines();
  const std::string inbound = InboundFiles();
  for (const char* text : {"Data=First one\r\n", "Data=Payment ERROR at till 4\r\n"}) {
    EXPECT_NE(inbound.find(text), std::string::npos) << text << "\n" << inbound;
  }
}

// A storage listing longer than the listing buffer (here 220 full-length
// messages, some 77 KiB) is taken in whole: every message is stored once and
// deleted, none is lost at the cut and none stays behind marked read.
TEST_F(ModemLinkProcessTest, ListingLongerThanTheBufferIsTakenInWhole) {
  constexpr int kMessages = 220;
  std::string pdus;
  for (int i = 0; i < kMessages; ++i) {
    // 8-bit data, 140 octets: the number of the message, then filler.
    char number[8];
    std::snprintf(number, sizeof number, "%04X", i);
    const std::string data = number + std::string(276, 'A');
    pdus += std::string(pdus.empty() ? "" : ",") + "\"07914477581006F5040C9144770090012300" +
            "0452301241000040" + "8C" + data + "\"";
  }
  ASSERT_TRUE(
      modem_.Command(R"({"cmd":"store_pdus","notify":false,"pdus":[)" + pdus + "]}", "store_pdus"));
  Start();
  auto stored = [&] {
    std::vector<std::string> found;
    const std::string all = InboundFiles();
    for (size_t at = all.find("Data="); at != std::string::npos; at = all.find("Data=", at + 1)) {
      found.push_back(all.substr(at + 5, 4));
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  auto left = [&] {
    const size_t before = modem_.Starting("STORED ").size();
    if (!modem_.Command(R"({"cmd":"count"})", "count")) return -1;
    return std::stoi(modem_.Starting("STORED ").at(before));
  };
  ASSERT_TRUE(WaitFor([&] { return stored().size() >= kMessages && left() == 0; }, kDeadline))
      << stored().size() << " stored, " << left() << " left in the modem";
  std::vector<std::string> wanted;
  for (int i = 0; i < kMessages; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%04X", i);
    wanted.push_back(number);
  }
  EXPECT_EQ(stored(), wanted);
  EXPECT_EQ(Log("SMSIN").find("Unknown"), std::string::npos);
}

// The TP-VP octet of an SMS-SUBMIT: after the service-centre part, the first
// octet, TP-MR, TP-DA, TP-PID and TP-DCS.
int ValidityOctet(const std::string& pdu) {
  size_t at = 2 * (1 + std::stoul(pdu.substr(0, 2), nullptr, 16)) + 4;  // SCA, first, MR
  const size_t digits = std::stoul(pdu.substr(at, 2), nullptr, 16);
  at += 4 + 2 * ((digits + 1) / 2) + 4;  // length, type, digits, PID, DCS
  return static_cast<int>(std::stoul(pdu.substr(at, 2), nullptr, 16));
}

// Validity periods beyond 24 hours leave as what they are (2 days, 5 weeks,
// 63 weeks), not as 24 hours; node-pdu reads each PDU as a valid SMS-SUBMIT
// with a relative validity period.
TEST_F(ModemLinkProcessTest, ValidityBeyondOneDayIsKept) {
  const struct {
    const char* validity;
    int octet;
  } cases[] = {{"48H", 0xA8}, {"12H", 0x8F}, {"35D", 0xC5}, {"441D", 0xFF}};
  for (const auto& c : cases)
    Queue("+447700900005", std::string("valid ") + c.validity, false, c.validity);
  Start();
  ASSERT_TRUE(WaitFor([&] { return modem_.Starting("MR ").size() == std::size(cases); }, kDeadline))
      << Log("SMSOUT");
  std::map<std::string, int> octets;
  for (const std::string& hex : modem_.Starting("PDU ")) {
    std::map<std::string, std::string> pdu = ParsePdu(hex);
    ASSERT_EQ(pdu["status"], "ok") << hex;
    EXPECT_EQ(std::stoi(pdu["first"], nullptr, 16) & 0x18, 0x10) << hex;  // relative period
    octets[pdu["text"]] = ValidityOctet(hex);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(octets[HexOf(std::string("valid ") + c.validity)], c.octet) << c.validity;
  }
}

// A status report with a temporary error (the centre still tries) becomes an
// en-route receipt, not a failed one; the final report then says delivered.
TEST_F(ModemLinkProcessTest, TemporaryStatusReportIsAnEnRouteReceipt) {
  const std::string name = Queue("+447700900004", "Are you there?", true);
  const std::string id = name.substr(0, name.find('.'));
  Start();
  ASSERT_TRUE(WaitFor([&] { return modem_.Starting("MR ").size() == 1; }, kDeadline))
      << Log("SMSOUT");
  const std::string mr = modem_.Starting("MR ")[0].substr(0, modem_.Starting("MR ")[0].find(' '));
  ASSERT_TRUE(WaitFor(
      [&] {
        return Log("SMSOUT").find(name + ",127.0.0.1,+447700900004,OK -- ") != std::string::npos;
      },
      kDeadline))
      << Log("SMSOUT");

  ASSERT_TRUE(modem_.Command(
      R"({"cmd":"report","mr":)" + mr + R"(,"recipient":"+447700900004","status":48})",
      "report"));  // 0x30: temporary, still trying
  ASSERT_TRUE(
      WaitFor([&] { return InboundFiles().find("ReceiptMessageId=" + id) != std::string::npos; },
              kDeadline))
      << InboundFiles();
  std::string inbound = InboundFiles();
  EXPECT_NE(inbound.find("stat:ENROUTE err:030"), std::string::npos) << inbound;
  EXPECT_NE(inbound.find("ReceiptIntransit=Yes"), std::string::npos) << inbound;
  EXPECT_EQ(inbound.find("REJECTD"), std::string::npos) << inbound;
  EXPECT_EQ(inbound.find("ReceiptFailed"), std::string::npos) << inbound;

  ASSERT_TRUE(modem_.Command(
      R"({"cmd":"report","mr":)" + mr + R"(,"recipient":"+447700900004","status":0})", "report"));
  ASSERT_TRUE(WaitFor(
      [&] { return InboundFiles().find("stat:DELIVRD err:000") != std::string::npos; }, kDeadline))
      << InboundFiles();
  EXPECT_NE(InboundFiles().find("ReceiptDelivered=Yes"), std::string::npos);
}

// Status reports of a completed transaction other than plain delivery
// (forwarded without a confirmation, replaced by the centre) are delivered
// receipts, not failed ones.
TEST_F(ModemLinkProcessTest, CompletedStatusReportsAreDeliveredReceipts) {
  Start();
  const struct {
    int status;
    const char* recipient;
    const char* text;
  } cases[] = {{1, "+447700900005", "stat:DELIVRD err:001"},
               {2, "+447700900006", "stat:DELIVRD err:002"}};
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string name = Queue(c.recipient, "Are you there?", true);
    const std::string id = name.substr(0, name.find('.'));
    ++sent;
    ASSERT_TRUE(WaitFor([&] { return modem_.Starting("MR ").size() == sent; }, kDeadline))
        << Log("SMSOUT");
    const std::string line = modem_.Starting("MR ")[sent - 1];
    ASSERT_TRUE(WaitFor(
        [&] {
          return Log("SMSOUT").find(name + ",127.0.0.1," + c.recipient + ",OK -- ") !=
                 std::string::npos;
        },
        kDeadline))
        << Log("SMSOUT");
    ASSERT_TRUE(modem_.Command(R"({"cmd":"report","mr":)" + line.substr(0, line.find(' ')) +
                                   R"(,"recipient":")" + c.recipient + R"(","status":)" +
                                   std::to_string(c.status) + "}",
                               "report"));
    // The receipt for this message, as the inbound side stored it.
    std::string receipt;
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string all = InboundFiles();
          const size_t at = all.find("ReceiptMessageId=" + id);
          if (at == std::string::npos) return false;
          const size_t start = all.rfind("[SMS-IN]", at);
          receipt = all.substr(start, all.find("[SMS-IN]", at) - start);
          return true;
        },
        kDeadline))
        << InboundFiles();
    EXPECT_NE(receipt.find(c.text), std::string::npos) << receipt;
    EXPECT_NE(receipt.find("dlvrd:001 "), std::string::npos) << receipt;
    EXPECT_NE(receipt.find("ReceiptDelivered=Yes"), std::string::npos) << receipt;
    EXPECT_EQ(receipt.find("REJECTD"), std::string::npos) << receipt;
    EXPECT_EQ(receipt.find("ReceiptFailed"), std::string::npos) << receipt;
  }
}

// In text mode the body goes in the character set the modem names for
// AT+CSCS?: the text taken into the GSM alphabet, then written as that set
// writes it (the bytes as the modem read them, worked out by hand).
TEST_F(ModemLinkProcessTest, TextModeBodiesInTheModemsCharacterSet) {
  const std::string text =
      "Price \xC2\xA3"
      "5 @ caf\xC3\xA9 {x}";
  const struct {
    const char* charset;
    std::string body_hex;
  } cases[] = {
      {"GSM", "507269636520013520002063616605202D782D"},
      {"IRA", "5072696365202D352040206361662D207B787D"},
      {"UCS2", HexOf("005000720069006300650020"
                     "00A3003500200040002000630061006600E90020"
                     "007B0078007D")},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    ASSERT_TRUE(
        modem_.Command(R"({"cmd":"charset","name":")" + std::string(c.charset) + "\"}", "charset"));
    Queue("+447700900006", text, false);
    Start("ModemTextMode=Yes\r\n");
    ASSERT_TRUE(WaitFor([&] { return modem_.Starting("TEXT ").size() == sent + 1; }, kDeadline))
        << Log("SMSOUT") << modem_.Lines();
    EXPECT_EQ(modem_.Starting("TEXT ")[sent], c.body_hex);
    ++sent;
    ASSERT_TRUE(WaitFor(
        [&] {
          return Log("SMSOUT").find(",+447700900006,OK -- ") != std::string::npos &&
                 std::filesystem::is_empty(dir_.file("Q"));
        },
        kDeadline))
        << Log("SMSOUT");
    StopThroughStatusArea();
  }
  const std::vector<std::string> commands = modem_.Starting("CMD ");
  EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CMGF=1"), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CSCS?"), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CMGS=\"+447700900006\""),
            commands.end());
  EXPECT_TRUE(modem_.Starting("PDU ").empty());
}

// Messages submitted on the web interface leave the modem as SMS-SUBMIT PDUs
// that python-gammu reads as they were submitted: GSM text with extension
// characters, filling one message exactly or cut into parts (an extension
// character at the cut), UCS-2 with a character beyond the BMP at the cut,
// port-addressed 8-bit data, a text given with a port header and cut into
// parts, flash messages (a UCS-2 one of plain text too), a 16-bit
// concatenation reference, a national destination, a validity period, and
// message waiting indications set and cleared with their counts.
TEST_F(ModemLinkProcessTest, SubmitPdusReadByGammuAsSubmitted) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string zhe = "\xD0\xB6";           // Cyrillic zhe, one UCS-2 unit
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair
  std::string cyrillic_62;
  for (int i = 0; i < 62; ++i) cyrillic_62 += zhe;
  struct Case {
    std::string number;  // as gammu gives it
    std::string query;   // after Phone=
    size_t parts;
    std::string udh_type, udh, coding, cls, validity;
    std::string text;  // UTF-8, or the octets of 8-bit data
  };
  const std::string extension = "Price 5" + euro + " [a] {b} ~c\\d^e|f";
  const std::string full = euro + std::string(158, 'a');  // 160 septets
  const std::string cut = std::string(152, 'b') + euro + "tail of it";
  const std::string ucs2 = cyrillic_62 + grin + "end";
  const std::vector<Case> cases = {
      {"+447700900201", "Text=" + UrlEncode(extension), 1, "NoUDH", "-", "Default_No_Compression",
       "-1", "NA", extension},
      {"+447700900202", "Text=" + UrlEncode(full), 1, "NoUDH", "-", "Default_No_Compression", "-1",
       "NA", full},
      {"+447700900203", "Text=" + UrlEncode(cut), 2, "ConcatenatedMessages", "",
       "Default_No_Compression", "-1", "NA", cut},
      {"+447700900204", "Text=" + UrlEncode(ucs2 + ucs2), 3, "ConcatenatedMessages", "",
       "Unicode_No_Compression", "-1", "NA", ucs2 + ucs2},
      {"+447700900205", "Data=0001FEFF&UDH=0605040B8423F0&dcs=F5", 1, "UserUDH", "0605040B8423F0",
       "8bit", "1", "NA", std::string("\x00\x01\xFE\xFF", 4)},
      {"+447700900206", "Text=Flash%21&dcs=10", 1, "NoUDH", "-", "Default_No_Compression", "0",
       "NA", "Flash!"},
      {"+447700900216", "Text=Flash%21&dcs=18", 1, "NoUDH", "-", "Unicode_No_Compression", "0",
       "NA", "Flash!"},
      {"+447700900207", "Data=48656C6C6F&UDH=060804ABCD0201&dcs=04", 1, "ConcatenatedMessages16bit",
       "060804ABCD0201", "8bit", "-1", "NA", "Hello"},
      {"07700900208", "Text=national", 1, "NoUDH", "-", "Default_No_Compression", "-1", "NA",
       "national"},
      {"+447700900209", "Text=valid&Validity=2D", 1, "NoUDH", "-", "Default_No_Compression", "-1",
       "2D", "valid"},
      {"+447700900210", "VoiceMail=Yes&VoiceMailMessageCount=3", 1, "UserUDH", "0401020003",
       "Default_No_Compression", "-1", "NA", ""},
      {"+447700900211", "VoiceMail=No&VoiceMailMessageCount=3", 1, "DisableVoice", "0401020000",
       "Default_No_Compression", "-1", "NA", ""},
      {"+447700900212", "VoiceMail=FaxOn&VoiceMailMessageCount=300", 1, "UserUDH", "04010201FF",
       "Default_No_Compression", "-1", "NA", ""},
      {"+447700900213", "VoiceMail=EMailOn&Text=You%20have%20mail", 1, "EnableEmail", "0401020201",
       "Default_No_Compression", "-1", "NA", "You have mail"},
      {"+447700900215", "VoiceMail=Yes", 1, "EnableVoice", "0401020001", "Default_No_Compression",
       "-1", "NA", ""},
      {"+447700900214", "UDH=0605040B8423F0&Text=" + std::string(200, 'p'), 2, "UserUDH", "",
       "Default_No_Compression", "-1", "NA", std::string(200, 'p')},
  };
  Start();
  size_t wanted = 0;
  for (const Case& c : cases) {
    const std::string phone = UrlEncode(c.number);
    const std::string reply =
        RunCommand("curl -s --max-time 60 'http://127.0.0.1:" + std::to_string(web_port_) +
                   "/?Phone=" + phone + "&" + c.query + "'");
    EXPECT_NE(reply.find("MessageID="), std::string::npos) << c.query << "\n" << reply;
    wanted += c.parts;
  }
  ASSERT_TRUE(WaitFor([&] { return modem_.Starting("PDU ").size() >= wanted; }, kDeadline))
      << Log("SMSOUT");
  const std::vector<std::string> pdus = modem_.Starting("PDU ");
  const auto read = GammuReadSubmits(pdus);
  ASSERT_EQ(read.size(), pdus.size()) << "python-gammu (Debian python3-gammu) missing?";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::map<std::string, std::string>> parts;
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].at("status"), "ok") << pdus[i];
      if (read[i].count("number") && read[i].at("number") == c.number) parts.push_back(read[i]);
    }
    ASSERT_EQ(parts.size(), c.parts);
    // In part order: the part number is the last octet of the header.
    std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) {
      return a["udh"].substr(a["udh"].size() - 2) < b["udh"].substr(b["udh"].size() - 2);
    });
    std::string text;
    for (auto& p : parts) {
      EXPECT_EQ(p["udh_type"], c.udh_type);
      if (!c.udh.empty()) {
        EXPECT_EQ(p["udh"], c.udh);
      }
      EXPECT_EQ(p["coding"], c.coding);
      EXPECT_EQ(p["class"], c.cls);
      EXPECT_EQ(p["validity"], c.validity);
      if (p["text"] != "-") text += p["text"];
    }
    EXPECT_EQ(text, HexOf(c.text)) << pdus.size();
  }
}

// Queued messages whose destination cannot be written as an address never
// leave as a PDU: one without a digit (an alphanumeric one, a bare '+') fails
// for good as no number at all, one of more than 20 digits with the reason
// the link gives; the message beside them goes out, and every PDU sent reads
// back in python-gammu.
TEST_F(ModemLinkProcessTest, UnaddressableDestinationsAreRefusedNotSent) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"InfoCo", "Error:  Invalid destination number"},
      {"+", "Error:  Invalid destination number"},
      {"+4477009002171234567890", "Retry Pending - ERROR - recipient cannot be encoded"}};
  for (const auto& [r, reason] : refused) Queue(r, "To nobody", false);
  Queue("+44 7700 900-218", "To someone", false);
  Start();
  ASSERT_TRUE(
      WaitFor([&] { return Log("SMSOUT").find(",+44 7700 900-218,OK -- ") != std::string::npos; },
              kDeadline))
      << Log("SMSOUT");
  for (const auto& [r, reason] : refused) {
    SCOPED_TRACE(r);
    const std::string line = "," + r + "," + reason;
    EXPECT_TRUE(WaitFor([&] { return Log("SMSOUT").find(line) != std::string::npos; }, kDeadline))
        << Log("SMSOUT");
  }
  const std::vector<std::string> pdus = modem_.Starting("PDU ");
  auto read = GammuReadSubmits(pdus);
  ASSERT_EQ(read.size(), pdus.size()) << "python-gammu (Debian python3-gammu) missing?";
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i]["status"], "ok") << pdus[i];
    EXPECT_EQ(read[i]["number"], "+447700900218") << pdus[i];
  }
}

// Refusals from the network are retried; the modem still answers, so the link
// goes on without being set up again, and the next attempt goes out.
TEST_F(ModemLinkProcessTest, RefusedMessageIsRetriedWithoutReinitialising) {
  ASSERT_TRUE(modem_.Command(R"({"cmd":"cms_error","code":500,"count":1})", "cms_error"));
  const std::string name = Queue("+447700900003", "Try again", false);
  Start();
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir_.file("Q/" + name)).find("RetryCount=1") != std::string::npos;
  }, kDeadline)) << Log("SMSOUT");
  EXPECT_NE(Log("SMSOUT").find("Retry Pending - ERROR - Modem Response (2):  "),
            std::string::npos)
      << Log("SMSOUT");
  // The modem test after the refusal was answered, so the modem was set up
  // only once. The test goes out after the retry is written down.
  std::vector<std::string> commands;
  WaitFor([&] {
    commands = modem_.Starting("CMD ");
    const auto cmgs = std::find(commands.begin(), commands.end(), "AT+CMGS=21");
    return cmgs != commands.end() && cmgs + 1 != commands.end();
  }, kDeadline);
  const auto cmgs = std::find(commands.begin(), commands.end(), "AT+CMGS=21");
  ASSERT_NE(cmgs, commands.end()) << modem_.Lines();
  ASSERT_NE(cmgs + 1, commands.end()) << modem_.Lines();
  EXPECT_EQ(*(cmgs + 1), "ATE0V1");
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+CMGF=0"), 1);
}

}  // namespace
