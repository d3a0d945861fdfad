// The relay program as a process handing SMS to the gateway's web interface
// (Python's http.server, tests/peers/http_peer.py) while someone waits for
// its answer: a person's page (password recovery, the user pages' test SMS,
// the sign-up code) and phones posting messages to recipients reached by an
// SMS with a link (curl, giving up after a minute as a phone does). A
// gateway that stalls or trickles its answer holds none of them; a phone
// told its message is on its way has the SMS handed over once, however the
// relay ends meanwhile (a stop, kill -9, a crash after the gateway took it),
// with its record written once, and its traffic line and charge (an
// accounting callback to another http.server) at most once: a relay that
// ended while they could be on their way has the operator told that the
// charge is left in doubt.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "core/http_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/stop_check.h"
#include "tests/support/tmpfs.h"

namespace {

using testing_support::Bytes;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::Text;
using testing_support::WaitFor;
using testing_support::WriteFile;

// The relay users numbered (password pw).
void AddRelayUsers(const std::string& program_dir, const std::vector<std::string>& numbers) {
  setenv(platform::kProgramDirEnv, program_dir.c_str(), 1);
  for (const std::string& number : numbers) {
    std::array<char, 512> user{};
    std::snprintf(user.data(), 51, "%s", number.c_str());
    std::snprintf(user.data() + 102, 51, "%s", "pw");
    EXPECT_NE(PlenkoAddUser(user.data()), 0);
  }
  unsetenv(platform::kProgramDirEnv);
}

// Lines of text that hold every one of the parts.
size_t CountLines(const std::string& text, const std::vector<std::string>& parts) {
  size_t n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    n += all ? 1 : 0;
    at = end + 1;
  }
  return n;
}

class RelaySmsHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(gateway_.port(), 0) << gateway_.output();
    ASSERT_NE(accounting_.port(), 0) << accounting_.output();
    web_port_ = FreePort();
    // Enough workers and connections of one address for 110 phones at once.
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nPOP3Port=0\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n"
                  "WebThreadCount=200\r\nWebMaxConnectionsPerAddress=200\r\n"
                  "MMSAccountingURL=http://127.0.0.1:" +
                  std::to_string(accounting_.port()) + "/accounting/\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                                           std::to_string(gateway_.port()) + "\r\n");
    WriteFile(dir_.file("VASPOUT/smslink/VASP.INI"), "[VASP]\r\nProtocol=SMS\r\n");
    // The phone that sends, and the users of the pages.
    AddRelayUsers(dir_.path(), {kPhone, "+447700900601", "+447700900602", "+447700900603"});
  }
  void TearDown() override {
    if (relay_ && relay_->Running()) testing_support::ExpectStopsCleanly(*relay_);
  }

  // The gateway's submission page answers as the path given ("/stall",
  // "/hold/<file>", "/" at once...).
  void GatewayAnswersAs(const std::string& path) { WriteFile(gateway_as_, path); }
  // The accounting's events are answered as the path given ("/hold/<file>",
  // "/late/1"...; its pre-authorisations are answered at once).
  void AccountingAnswersAs(const std::string& path) { WriteFile(accounting_as_, path); }

  void StartRelay(const std::string& crash_at = "",
                  const std::map<std::string, std::string>& env = {}) {
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), shm_prefix_);
    if (!crash_at.empty()) relay_->SetEnv("GW_CRASH_AT", crash_at);
    for (const auto& [name, value] : env) relay_->SetEnv(name, value);
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << relay_->Output();
  }

  static constexpr const char* kPhone = "+447700900609";

  // A message from +4955 of the type given (m-send-req 0x80, m-retrieve-conf
  // 0x84) with its To.
  static std::string Pdu(uint8_t type, const std::vector<std::string>& to) {
    std::string recipients;
    for (const std::string& address : to) recipients += Bytes({0x97}) + Text(address);
    return Bytes({0x8C, type, 0x98}) + Text("t1") + Bytes({0x8D, 0x92, 0x89, 0x01, 0x81}) +
           recipients + Bytes({0x84, 0xA3, 0x01, 0x01, 0x05, 0x83}) + "hello";
  }
  static std::string Pdu(uint8_t type, const std::string& to) {
    return Pdu(type, std::vector<std::string>{to});
  }

  // The phone's m-send-req to the numbers, each reached by an SMS with a
  // link: the relay's m-send-conf (within curl's minute).
  std::string PhoneConf(const std::vector<std::string>& numbers) {
    const std::string file = dir_.file("send-req-" + numbers.front() + ".bin");
    std::vector<std::string> to;
    for (const std::string& number : numbers) to.push_back(number + "/TYPE=SMS::smslink");
    WriteFile(file, Pdu(0x80, to));
    return testing_support::HttpBody(
        Curl("-u '" + std::string(kPhone) + ":pw' --data-binary @'" + file +
             "' -H 'Content-Type: application/vnd.wap.mms-message' 'http://127.0.0.1:" +
             std::to_string(web_port_) + "/'"));
  }
  std::string PhoneConf(const std::string& number) {
    return PhoneConf(std::vector<std::string>{number});
  }
  // Whether the relay answered that it took the message.
  bool PhoneSends(const std::vector<std::string>& numbers) {
    return PhoneConf(numbers).find(Bytes({0x92, 0x80})) != std::string::npos;
  }
  bool PhoneSends(const std::string& number) {
    return PhoneSends(std::vector<std::string>{number});
  }

  // The gateway's requests for an SMS to the number (+ and digits).
  std::string SmsTo(const std::string& number) {
    return "GET /?PhoneNumber=%2B" + number.substr(1) + "&";
  }
  // The records of the store's SMS-link messages sent to number.
  size_t Recorded(const std::string& number) {
    size_t n = 0;
    if (!std::filesystem::exists(dir_.file("MMSSMS"))) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("MMSSMS"))) {
      if (e.path().extension() == ".INI" &&
          platform::GetProfileString(e.path().string(), "Message", "Recipient", "") == number) {
        ++n;
      }
    }
    return n;
  }
  // Traffic lines of SMS-link messages to the number.
  size_t TrafficLines(const std::string& number) {
    size_t n = 0;
    for (const platform::DirEntry& e : platform::ListDirectory(dir_.path() + "/", "PLENKO-*.LOG")) {
      n += CountLines(ReadFile(dir_.file(e.name)), {",MMSIN,", "," + number + ","});
    }
    return n;
  }
  // Charges of messages to the number (the accounting events), counted as
  // the accounting received them.
  size_t Charges(const std::string& number) {
    return CountLines(accounting_.requests(),
                      {"GET /accounting/?Type=MMSSend&", "To=%2B" + number.substr(1) + "&"});
  }
  // The operator's notes that the charge of an SMS to the number is left in
  // doubt.
  std::string Events() { return ReadFile(dir_.file("EVENTLOG.LOG")); }
  size_t ChargesInDoubt(const std::string& number) {
    return CountLines(Events(), {"charge left in doubt", " for " + number + " "});
  }
  // Messages in the store for the number that an SMS may point at: the
  // record names the number, and the header file and both pages are beside
  // it.
  size_t StoredWhole(const std::string& number) {
    size_t n = 0;
    std::error_code ec;  // the relay writes as the store is walked
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.file("MMSSMS"), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::filesystem::path& path = it->path();
      if (path.extension() != ".INI" ||
          platform::GetProfileString(path.string(), "Message", "Recipient", "") != number) {
        continue;
      }
      bool whole = true;
      for (const char* ext : {".HDR", ".WML", ".HTM"}) {
        std::filesystem::path beside = path;
        whole = whole && std::filesystem::exists(beside.replace_extension(ext), ec);
      }
      n += whole;
    }
    return n;
  }
  // Records of SMS still owed.
  size_t Owed() { return platform::ListDirectory(dir_.file("SMSHANDOVER"), "*.sms").size(); }
  // Their texts.
  std::vector<std::string> OwedRecords() {
    std::vector<std::string> texts;
    for (const platform::DirEntry& e : platform::ListDirectory(dir_.file("SMSHANDOVER"), "*.sms")) {
      texts.push_back(ReadFile(dir_.file("SMSHANDOVER/" + e.name)));
    }
    return texts;
  }
  // The record of an SMS owed to the number (+ and digits), as an earlier
  // run left it, with the message's page in the store under 00/43/.
  void WriteOwedRecord(const std::string& name, const std::string& number) {
    WriteFile(dir_.file("MMSSMS/00/43/" + number.substr(number.size() - 6) + ".HDR"), "page");
    WriteFile(dir_.file("SMSHANDOVER/" + name + ".sms"),
              "State=Owed\r\nTries=0\r\nNumber=%2B" + number.substr(1) +
                  "\r\nSender=\r\nText=Multimedia%20message%20from%20%2B4955.\r\n"
                  "ShortName=00%2F43%2F" +
                  number.substr(number.size() - 6) +
                  "\r\nSubject=Hi\r\nAccount=%2B4955\r\nMessageSender=%2B4955\r\n"
                  "Source=127.0.0.1\r\nMessageID=id-" +
                  number.substr(1) +
                  "\r\nFrom=%2B4955\r\nFromEMail=0\r\nDeliveryReport=0\r\nSize=50\r\n");
  }

  platform::TempDir dir_;
  const std::string gateway_as_ = dir_.file("gateway-answers");
  gw::testing::HttpPeer gateway_{dir_, "gateway", {}, "", gateway_as_};
  const std::string accounting_as_ = dir_.file("accounting-answers");
  gw::testing::HttpPeer accounting_{dir_, "accounting", {}, "", accounting_as_};
  const std::string shm_prefix_ = "rsho" + std::to_string(getpid()) + "_";
  uint16_t web_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

// A person's page that sends an SMS through the gateway is answered within
// the time a person waits (curl gives up after a minute) while the gateway
// stalls (120 seconds of silence) or trickles its answer (five minutes): the
// page says the SMS is on its way, and the gateway has the request. A
// gateway that answers at once has the test SMS told as submitted. The
// sign-up's code goes through the gateway's queue, whatever its web port
// does.
TEST_F(RelaySmsHandoverTest, PagesAreAnsweredWhileTheGatewayStallsOrTrickles) {
  ASSERT_TRUE(testing_support::CopyShippedPages(dir_.path()));
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  struct Case {
    const char* answer;
    const char* test_sms;
  };
  int n = 0;
  for (const Case& c : {Case{"/", "SMS Message Submitted"},
                        Case{"/stall", "SMS Message on its way to the SMS Gateway"},
                        Case{"/trickle", "SMS Message on its way to the SMS Gateway"}}) {
    SCOPED_TRACE(c.answer);
    GatewayAnswersAs(c.answer);
    const std::string user = "+44770090060" + std::to_string(++n);
    const std::string relay = "http://127.0.0.1:" + std::to_string(web_port_);
    std::string password, test_sms, signup;
    std::thread pages[] = {
        std::thread([&] {
          password = Curl("--data-urlencode 'PhoneNumber=" + user +
                          "' --data RecoverPassword=Send " + relay + "/PASSWORD");
        }),
        std::thread([&] {
          test_sms = Curl("-u '" + user + ":pw' --data 'UserOption=UserTestSMS&TestSMS=hi' " +
                          relay + "/USER");
        }),
        std::thread([&] {
          signup = Curl("--data-urlencode 'PhoneNumber=+44770090070" + std::to_string(n) +
                        "' --data SignUp=Next " + relay + "/SIGNUP");
        })};
    for (std::thread& t : pages) t.join();
    EXPECT_NE(password.find("<h1>Password sent</h1>"), std::string::npos) << password;
    EXPECT_NE(password.find("is on its way to " + user), std::string::npos) << password;
    EXPECT_NE(test_sms.find("<p class=\"error\">" + std::string(c.test_sms) + "</p>"),
              std::string::npos)
        << test_sms;
    EXPECT_NE(signup.find("<h1>Authorisation code</h1>"), std::string::npos) << signup;
    // The gateway has both requests (its log may lag behind a page that
    // stopped waiting).
    EXPECT_TRUE(WaitFor([&] { return CountLines(gateway_.requests(), {SmsTo(user)}) == 2u; }))
        << gateway_.requests();
  }
}

// 110 phones at once post messages to recipients reached by SMS while the
// gateway stalls: every one is answered that its message is taken within
// the minute a phone waits (the first 100 after the wait for the gateway's
// answer; the others have their SMS left owed at once), and every SMS is on
// record, owed.
TEST_F(RelaySmsHandoverTest, HundredAndTenPhonesAreAnsweredBesideAStalledGateway) {
  GatewayAnswersAs("/stall");
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  constexpr int kPhones = 110;
  std::vector<char> taken(kPhones, 0);
  std::vector<std::thread> phones;
  for (int i = 0; i < kPhones; ++i) {
    phones.emplace_back([&, i] { taken[i] = PhoneSends("+447000100" + std::to_string(100 + i)); });
  }
  for (std::thread& t : phones) t.join();
  for (int i = 0; i < kPhones; ++i) EXPECT_TRUE(taken[i]) << "phone " << i;
  EXPECT_EQ(Owed(), static_cast<size_t>(kPhones));
}

// A stop while the gateway holds its answer to a phone's SMS (the relay's
// stop through its status area, or kill -9) leaves the SMS owed: the phone
// was told its message is taken. The gateway drops the request its client
// left; once the relay runs again the SMS goes, once, and its record,
// traffic line and charge are written once; no record of it is left.
TEST_F(RelaySmsHandoverTest, SmsCutOffByAStopIsHandedOverOnceAfterTheRestart) {
  struct Case {
    const char* number;
    bool kill;
  };
  for (const Case& c : {Case{"+4470000811", false}, Case{"+4470000812", true}}) {
    SCOPED_TRACE(c.number);
    const std::string held = dir_.file(std::string("held-") + (c.number + 1));
    WriteFile(held, "");
    GatewayAnswersAs("/hold" + held);
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    EXPECT_TRUE(PhoneSends(c.number)) << relay_->Output();
    EXPECT_TRUE(
        WaitFor([&] { return CountLines(gateway_.requests(), {SmsTo(c.number)}) == 1u; }))
        << gateway_.requests();
    EXPECT_EQ(Recorded(c.number), 0u);
    if (c.kill) {
      relay_->Kill(SIGKILL);
      int code = 0;
      ASSERT_TRUE(relay_->WaitExit(&code)) << relay_->Output();
    } else {
      ASSERT_TRUE(testing_support::RequestRelayStop(shm_prefix_));
      int code = 1;
      ASSERT_TRUE(relay_->WaitExit(&code, std::chrono::seconds(60))) << relay_->Output();
      EXPECT_EQ(code, 0) << relay_->Output();
    }
    ::unlink(held.c_str());
    ASSERT_TRUE(WaitFor([&] {
      return CountLines(gateway_.served(), {"dropped " + SmsTo(c.number)});
    })) << gateway_.served();
    EXPECT_EQ(Recorded(c.number), 0u);
    EXPECT_EQ(TrafficLines(c.number), 0u);
    EXPECT_EQ(Charges(c.number), 0u);

    ASSERT_NO_FATAL_FAILURE(StartRelay());
    EXPECT_TRUE(WaitFor([&] { return Owed() == 0; }, std::chrono::seconds(60))) << relay_->Output();
    EXPECT_EQ(CountLines(gateway_.served(), {"served " + SmsTo(c.number)}), 1u)
        << gateway_.served();
    EXPECT_EQ(Recorded(c.number), 1u);
    EXPECT_EQ(TrafficLines(c.number), 1u);
    EXPECT_EQ(Charges(c.number), 1u) << accounting_.requests();
    testing_support::ExpectStopsCleanly(*relay_);
  }
}

// A stop while the gateway holds its answer to the first of a message's two
// SMS leaves the second unsent and owed too: sent during the stop, its
// answer would never be read, and it would go again after the restart. Once
// the relay runs again each goes once.
TEST_F(RelaySmsHandoverTest, AStopLeavesTheRestOfADeliverysSmsOwedUnsent) {
  const std::string first = "+4470000841", second = "+4470000842";
  const std::string held = dir_.file("held-two");
  WriteFile(held, "");
  GatewayAnswersAs("/hold" + held);
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  EXPECT_TRUE(PhoneSends({first, second})) << relay_->Output();
  EXPECT_TRUE(WaitFor([&] { return CountLines(gateway_.requests(), {SmsTo(first)}) == 1u; }))
      << gateway_.requests();
  ASSERT_TRUE(testing_support::RequestRelayStop(shm_prefix_));
  int code = 1;
  ASSERT_TRUE(relay_->WaitExit(&code, std::chrono::seconds(60))) << relay_->Output();
  EXPECT_EQ(code, 0) << relay_->Output();
  ::unlink(held.c_str());
  EXPECT_EQ(CountLines(gateway_.requests(), {SmsTo(second)}), 0u) << gateway_.requests();
  EXPECT_EQ(Owed(), 2u);

  ASSERT_NO_FATAL_FAILURE(StartRelay());
  EXPECT_TRUE(WaitFor([&] { return Owed() == 0; }, std::chrono::seconds(60))) << relay_->Output();
  for (const std::string& number : {first, second}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(CountLines(gateway_.served(), {"served " + SmsTo(number)}), 1u)
        << gateway_.served();
    EXPECT_EQ(Recorded(number), 1u);
  }
  EXPECT_EQ(CountLines(gateway_.requests(), {SmsTo(second)}), 1u) << gateway_.requests();
  testing_support::ExpectStopsCleanly(*relay_);
}

// A gateway that answers at once has the phone's SMS handed over, recorded
// and charged once, and no record of it left; so has a relay that crashed
// right after it noted that the gateway took the SMS (its handover record
// marked, the message's record in the store not written yet), once it runs
// again, without sending it a second time.
TEST_F(RelaySmsHandoverTest, SmsTakenByTheGatewayIsNeverSentAgain) {
  // Served at once, and logged as served.
  GatewayAnswersAs("/hold" + dir_.file("never-held"));
  struct Case {
    const char* number;
    const char* crash_at;
  };
  for (const Case& c : {Case{"+4470000821", ""}, Case{"+4470000822", "sms-handover-taken"}}) {
    SCOPED_TRACE(c.number);
    ASSERT_NO_FATAL_FAILURE(StartRelay(c.crash_at));
    const bool answered = PhoneSends(c.number);
    if (*c.crash_at == '\0') {
      EXPECT_TRUE(answered) << relay_->Output();
    } else {
      int code = 0;
      ASSERT_TRUE(relay_->WaitExit(&code)) << relay_->Output();
      EXPECT_EQ(code, 86) << relay_->Output();
      EXPECT_EQ(Recorded(c.number), 0u);
      EXPECT_EQ(TrafficLines(c.number), 0u);
      EXPECT_EQ(Owed(), 1u);
      ASSERT_NO_FATAL_FAILURE(StartRelay());
    }
    EXPECT_TRUE(
        WaitFor([&] { return Owed() == 0 && Recorded(c.number) == 1; }, std::chrono::seconds(60)))
        << relay_->Output();
    EXPECT_EQ(CountLines(gateway_.served(), {"served " + SmsTo(c.number)}), 1u)
        << gateway_.served();
    EXPECT_EQ(CountLines(gateway_.requests(), {SmsTo(c.number)}), 1u) << gateway_.requests();
    EXPECT_EQ(TrafficLines(c.number), 1u);
    EXPECT_EQ(Charges(c.number), 1u) << accounting_.requests();
    EXPECT_EQ(ChargesInDoubt(c.number), 0u) << Events();
    testing_support::ExpectStopsCleanly(*relay_);
  }
}

// The value of a "key=value" line of a handover record, percent-decoded.
std::string RecordValue(const std::string& record, const std::string& key) {
  const size_t at = record.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  const std::string raw = record.substr(from, record.find('\r', from) - from);
  std::string value;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      value += raw[i];
    }
  }
  return value;
}

// A relay that ends once the gateway took a phone's SMS and its traffic
// line and charge may be on their way never writes them a second time: it
// is killed while the accounting holds its answer to the charge (the kill
// lands in the charge's round trip: the accounting has the charge and
// answers only after the kill), or it crashes right after the charge, or
// right before the traffic line. Once it runs again, the SMS is not sent
// again, the message's record is in the store, the traffic line and the
// charge are there at most once, as before the end, and the operator is
// told in the event log that the charge is left in doubt, with the message
// id and the account.
TEST_F(RelaySmsHandoverTest, ARelayEndedWhileChargingNeverChargesTwice) {
  GatewayAnswersAs("/hold" + dir_.file("never-held"));
  struct Case {
    const char* number;
    const char* crash_at;  // "": killed while the accounting holds the charge
    size_t charged;        // traffic lines and charges before the end
  };
  for (const Case& c : {Case{"+4470000851", "", 1}, Case{"+4470000852", "sms-handover-charged", 1},
                        Case{"+4470000853", "sms-handover-sent", 0}}) {
    SCOPED_TRACE(c.number);
    const std::string held = dir_.file(std::string("charge-held-") + (c.number + 1));
    WriteFile(held, "");
    AccountingAnswersAs(*c.crash_at == '\0' ? "/hold" + held : "/");
    ASSERT_NO_FATAL_FAILURE(StartRelay(c.crash_at));
    std::thread phone([&] { PhoneSends(c.number); });
    if (*c.crash_at == '\0') {
      EXPECT_TRUE(WaitFor([&] { return Charges(c.number) == 1; })) << accounting_.requests();
      relay_->Kill(SIGKILL);
    }
    int code = 0;
    EXPECT_TRUE(relay_->WaitExit(&code)) << relay_->Output();
    phone.join();
    ::unlink(held.c_str());
    EXPECT_EQ(Recorded(c.number), 1u);
    EXPECT_EQ(TrafficLines(c.number), c.charged);
    EXPECT_EQ(Charges(c.number), c.charged) << accounting_.requests();
    const std::vector<std::string> records = OwedRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].starts_with("State=Bill\r\n")) << records[0];
    const std::string message_id = RecordValue(records[0], "MessageID");
    const std::string account = RecordValue(records[0], "Account");
    EXPECT_FALSE(message_id.empty()) << records[0];
    EXPECT_EQ(account, kPhone) << records[0];

    ASSERT_NO_FATAL_FAILURE(StartRelay());
    EXPECT_TRUE(WaitFor([&] { return Owed() == 0; }, std::chrono::seconds(60))) << relay_->Output();
    EXPECT_TRUE(WaitFor([&] { return ChargesInDoubt(c.number) == 1; })) << Events();
    EXPECT_EQ(CountLines(Events(), {"charge left in doubt", " for " + std::string(c.number) + " ",
                                    "message " + message_id + ", account " + account + ")"}),
              1u)
        << Events();
    EXPECT_EQ(CountLines(gateway_.requests(), {SmsTo(c.number)}), 1u) << gateway_.requests();
    EXPECT_EQ(Recorded(c.number), 1u);
    EXPECT_EQ(TrafficLines(c.number), c.charged);
    EXPECT_EQ(Charges(c.number), c.charged) << accounting_.requests();
    testing_support::ExpectStopsCleanly(*relay_);
  }
}

// Phones post messages to recipients reached by SMS and the relay is killed
// among them (kill -9 once the accounting has some of their charges),
// beside an accounting that answers at once and one that answers after a
// second. Once the relay runs again and its owed SMS are handed over, each
// SMS the gateway had has its message's record in the store, its traffic
// line and its charge at most once each, and both unless the operator was
// told that its charge is left in doubt.
TEST_F(RelaySmsHandoverTest, KillsAmongPhonesPostsChargeEachSmsAtMostOnce) {
  GatewayAnswersAs("/hold" + dir_.file("never-held"));
  constexpr int kPhones = 8;
  struct Case {
    const char* accounting;
    size_t charges_before_kill;
  };
  int run = 0;
  for (const Case& c : {Case{"/", 3}, Case{"/late/1", 1}, Case{"/", 5}, Case{"/late/1", 2}}) {
    SCOPED_TRACE(std::string(c.accounting) + " run " + std::to_string(run));
    AccountingAnswersAs(c.accounting);
    std::vector<std::string> numbers;
    for (int i = 0; i < kPhones; ++i) {
      numbers.push_back("+44700009" + std::to_string(100 + run * 10 + i));
    }
    ++run;
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    std::vector<std::thread> phones;
    for (const std::string& number : numbers) {
      phones.emplace_back([&, number] { PhoneSends(number); });
    }
    auto charged = [&] {
      size_t n = 0;
      for (const std::string& number : numbers) n += Charges(number);
      return n;
    };
    EXPECT_TRUE(WaitFor([&] { return charged() >= c.charges_before_kill; }))
        << accounting_.requests();
    relay_->Kill(SIGKILL);
    int code = 0;
    EXPECT_TRUE(relay_->WaitExit(&code)) << relay_->Output();
    for (std::thread& t : phones) t.join();

    ASSERT_NO_FATAL_FAILURE(StartRelay());
    EXPECT_TRUE(WaitFor([&] { return Owed() == 0; }, std::chrono::seconds(60))) << relay_->Output();
    testing_support::ExpectStopsCleanly(*relay_);
    for (const std::string& number : numbers) {
      SCOPED_TRACE(number);
      if (CountLines(gateway_.requests(), {SmsTo(number)}) == 0) {
        EXPECT_EQ(Charges(number), 0u);
        continue;
      }
      EXPECT_EQ(Recorded(number), 1u);
      EXPECT_LE(TrafficLines(number), 1u);
      EXPECT_LE(Charges(number), 1u) << accounting_.requests();
      EXPECT_LE(ChargesInDoubt(number), 1u) << Events();
      if (ChargesInDoubt(number) == 0) {
        EXPECT_EQ(TrafficLines(number), 1u);
        EXPECT_EQ(Charges(number), 1u) << accounting_.requests();
      }
    }
  }
}

// The SMS owed from an earlier run wait beside a gateway that holds its
// answers; the pass that takes them up holds nothing else: a message left
// undelivered is turned into an SMS with a link in its minute all the same,
// its SMS at the gateway while the first owed one is, and no other owed SMS
// is sent meanwhile. Once the gateway answers, each owed SMS goes once and
// is recorded, and the conversion is done.
TEST_F(RelaySmsHandoverTest, OwedSmsBesideAHoldingGatewayHoldNoConversion) {
  constexpr int kOwed = 40;
  std::vector<std::string> owed;
  for (int i = 0; i < kOwed; ++i) {
    owed.push_back("+4470003000" + std::to_string(10 + i));
    WriteOwedRecord("0000A0" + std::to_string(10 + i), owed.back());
  }
  // A message stored three hours ago and never fetched, for the conversions
  // to SMS through the route smslink.
  const platform::LocalTime now = platform::LocalNow();
  char hour[16];
  std::snprintf(hour, sizeof hour, "%04d%02d%02d/%02d", now.year, now.month, now.day, now.hour);
  const std::string stored = dir_.file("PLENKODATA/" + std::string(hour) + "/0000000A");
  const std::string waiting = "+447000400001";
  WriteFile(stored + ".MMS", Pdu(0x84, waiting + "/TYPE=PLMN"));
  WriteFile(stored + ".INI",
            "[Message]\r\nSender=+4955\r\n[Recipient Status]\r\n" + waiting + "=Pending\r\n");
  const platform::SystemTime three_hours_ago = platform::Now() - std::chrono::hours(3);
  ASSERT_TRUE(platform::SetFileCreationTime(stored + ".MMS", three_hours_ago));
  ASSERT_TRUE(platform::SetFileCreationTime(stored + ".INI", three_hours_ago));
  WriteFile(dir_.file("PLENKO.INI"), ReadFile(dir_.file("PLENKO.INI")) +
                                         "UndeliverableRouteToSMS=smslink\r\n"
                                         "UndeliverableRouteToSMSTimeout=1\r\n");
  const std::string held = dir_.file("held");
  WriteFile(held, "");
  GatewayAnswersAs("/hold" + held);
  ASSERT_NO_FATAL_FAILURE(StartRelay());

  auto owed_requests = [&] {
    size_t n = 0;
    for (const std::string& number : owed) n += CountLines(gateway_.requests(), {SmsTo(number)});
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return CountLines(gateway_.requests(), {SmsTo(waiting)}) == 1; },
                      std::chrono::seconds(60)))
      << gateway_.requests();
  EXPECT_TRUE(WaitFor([&] { return owed_requests() == 1; })) << gateway_.requests();
  EXPECT_EQ(Owed(), static_cast<size_t>(kOwed));

  ::unlink(held.c_str());
  EXPECT_TRUE(WaitFor(
      [&] {
        return Owed() == 0 &&
               ReadFile(stored + ".INI").find(waiting + "=Converted") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << relay_->Output();
  for (const std::string& number : owed) {
    EXPECT_EQ(CountLines(gateway_.requests(), {SmsTo(number)}), 1u) << number;
    EXPECT_EQ(CountLines(gateway_.served(), {"served " + SmsTo(number)}), 1u) << number;
    EXPECT_EQ(Recorded(number), 1u) << number;
  }
  EXPECT_EQ(CountLines(gateway_.served(), {"served " + SmsTo(waiting)}), 1u) << gateway_.served();
  EXPECT_EQ(Recorded(waiting), 1u);
}

// With every handover thread waiting on a stalled gateway, a person's page
// makes its request to the gateway from its own thread, the connection
// included within the page's 20 seconds: a gateway host that drops new
// connections unanswered (a listener whose backlog is full) is given up at
// that time, and the page says the SMS could not be sent.
TEST_F(RelaySmsHandoverTest, PageWithNoHandoverThreadFreeGivesUpAnUnreachableGatewayInTime) {
  ASSERT_TRUE(testing_support::CopyShippedPages(dir_.path()));
  // The gateway holds every answer until the test ends.
  const std::string held = dir_.file("held");
  WriteFile(held, "");
  GatewayAnswersAs("/hold" + held);
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  constexpr int kPhones = 100;
  std::vector<char> taken(kPhones, 0);
  std::vector<std::thread> phones;
  for (int i = 0; i < kPhones; ++i) {
    phones.emplace_back([&, i] { taken[i] = PhoneSends("+447000500" + std::to_string(100 + i)); });
  }
  for (std::thread& t : phones) t.join();
  for (int i = 0; i < kPhones; ++i) ASSERT_TRUE(taken[i]) << "phone " << i;

  std::optional<platform::TcpListener> unreachable =
      platform::TcpListener::Listen("127.0.0.1", FreePort(), 0);
  ASSERT_TRUE(unreachable);
  std::optional<platform::Socket> filler =
      platform::ConnectTcp("127.0.0.1", unreachable->port(), 5000);
  ASSERT_TRUE(filler);
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                                         std::to_string(unreachable->port()) + "\r\n");
  const std::string page = Curl(
      "--data-urlencode 'PhoneNumber=+447700900601' --data RecoverPassword=Send "
      "http://127.0.0.1:" +
      std::to_string(web_port_) + "/PASSWORD");
  EXPECT_NE(page.find("Unable to connect to SMS Gateway to send message"), std::string::npos)
      << page;
  EXPECT_EQ(CountLines(ReadFile(dir_.file("PLENKODEBUG.LOG")),
                       {"RecoverPasswordPage", "not connected within the time given"}),
            1u);
  std::filesystem::remove(held);
}

// A phone's message to a recipient reached by SMS while no record of the
// SMS can be made (SMSHANDOVER is no directory): the phone is told that the
// message could not be stored, to try again, and nothing goes to the
// gateway. Once records can be made again, the phone's next try is taken
// and its SMS goes once, recorded and charged.
TEST_F(RelaySmsHandoverTest, PhoneIsToldToTryAgainWhileNoSmsRecordCanBeMade) {
  GatewayAnswersAs("/hold" + dir_.file("never-held"));
  WriteFile(dir_.file("SMSHANDOVER"), "no directory");
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  const std::string number = "+4470000831";
  const std::string conf = PhoneConf(number);
  EXPECT_EQ(conf.find(Bytes({0x92, 0x80})), std::string::npos) << conf;
  EXPECT_NE(conf.find("Message could not be stored"), std::string::npos) << conf;
  EXPECT_EQ(CountLines(gateway_.requests(), {SmsTo(number)}), 0u) << gateway_.requests();
  // No SMS names the message's files in the store: they are gone again.
  EXPECT_EQ(testing_support::CountFilesBelow(dir_.file("MMSSMS"), ".HDR"), 0u);

  ::unlink(dir_.file("SMSHANDOVER").c_str());
  EXPECT_TRUE(PhoneSends(number)) << relay_->Output();
  EXPECT_TRUE(
      WaitFor([&] { return Owed() == 0 && Recorded(number) == 1; }, std::chrono::seconds(60)))
      << relay_->Output();
  EXPECT_EQ(CountLines(gateway_.requests(), {SmsTo(number)}), 1u) << gateway_.requests();
  EXPECT_EQ(CountLines(gateway_.served(), {"served " + SmsTo(number)}), 1u) << gateway_.served();
  EXPECT_EQ(TrafficLines(number), 1u);
  EXPECT_EQ(Charges(number), 1u) << accounting_.requests();
}

// A time zone ("TZ") in which the local hour changes the time given from
// now.
std::string ZoneWithHourChangeIn(std::chrono::seconds in) {
  const int64_t into_hour = platform::UnixSeconds(platform::Now()) % 3600;
  const int64_t offset = ((3600 - in.count() - into_hour) % 3600 + 3600) % 3600;
  char zone[32];
  std::snprintf(zone, sizeof zone, "GWT-0:%02d:%02d", static_cast<int>(offset / 60),
                static_cast<int>(offset % 60));
  return zone;
}

// Phones post messages to recipients reached by SMS while the relay purges
// its MMS-to-SMS store, after a start and at an hour change (the relay's
// clock in a time zone whose hour changes 20 seconds after the start): each
// delivery is held once it has made its message's part directory, the
// purge walks the store then (an old file in the directory it comes to
// last tells when it is past them), and the deliveries go on. Every phone
// is told its message is taken, and every SMS points at the message's
// header file, pages and record in the store.
TEST_F(RelaySmsHandoverTest, MessagesPostedWhileTheStoreIsPurgedKeepTheirFiles) {
  GatewayAnswersAs("/hold" + dir_.file("never-held"));
  const std::string part_hold = dir_.file("hold-part-dirs");
  const std::string listing_hold = dir_.file("hold-store-listing");
  const std::string last = dir_.file("MMSSMS/zz");
  auto plant_old_file = [&] {
    WriteFile(last + "/old", "old");
    ASSERT_TRUE(platform::SetFileCreationTime(last + "/old",
                                              platform::Now() - std::chrono::hours(24 * 20)));
  };
  auto part_directories = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.file("MMSSMS"), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      n += it.depth() == 2 && it->is_directory(ec);
    }
    return n;
  };
  struct Case {
    const char* when;
    bool hour_change;
  };
  int n = 0;
  for (const Case& c : {Case{"after a start", false}, Case{"at an hour change", true}}) {
    SCOPED_TRACE(c.when);
    std::filesystem::remove_all(dir_.file("MMSSMS"));
    ASSERT_NO_FATAL_FAILURE(plant_old_file());
    std::map<std::string, std::string> env = {{"LD_PRELOAD", GW_MMS_SMS_STORE_HOLD},
                                              {"GW_HOLD_PART_DIRS", part_hold},
                                              {"GW_HOLD_STORE_LISTING", listing_hold}};
    const auto hour_change = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (c.hour_change) {
      env["TZ"] = ZoneWithHourChangeIn(std::chrono::seconds(20));
    } else {
      WriteFile(listing_hold, "");  // the start's purge waits for the phones
    }
    ASSERT_NO_FATAL_FAILURE(StartRelay("", env));
    if (c.hour_change) {
      // The start's purge has run; the next is the hour's.
      ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(last); })) << relay_->Output();
      ASSERT_LT(std::chrono::steady_clock::now(), hour_change)
          << "the relay started too late for its start to come before the hour's change";
      WriteFile(listing_hold, "");
      ASSERT_NO_FATAL_FAILURE(plant_old_file());
    }

    WriteFile(part_hold, "");
    constexpr int kPhones = 8;
    std::vector<std::string> numbers;
    for (int i = 0; i < kPhones; ++i) numbers.push_back("+44700020" + std::to_string(++n + 100));
    std::vector<char> taken(kPhones, 0);
    std::vector<std::thread> phones;
    for (int i = 0; i < kPhones; ++i) {
      phones.emplace_back([&, i] { taken[i] = PhoneSends(numbers[i]); });
    }
    EXPECT_TRUE(WaitFor([&] { return part_directories() == kPhones; })) << relay_->Output();
    ::unlink(listing_hold.c_str());
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(last); }, std::chrono::seconds(60)))
        << relay_->Output();
    ::unlink(part_hold.c_str());
    for (std::thread& t : phones) t.join();

    for (int i = 0; i < kPhones; ++i) {
      SCOPED_TRACE(numbers[i]);
      EXPECT_TRUE(taken[i]);
      EXPECT_TRUE(WaitFor([&] {
        return CountLines(gateway_.served(), {"served " + SmsTo(numbers[i])}) == 1;
      })) << gateway_.served();
      EXPECT_TRUE(WaitFor([&] { return StoredWhole(numbers[i]) == 1; })) << relay_->Output();
    }
    testing_support::ExpectStopsCleanly(*relay_);
  }
}

// While the MMS-to-SMS store (a small tmpfs) is full, a phone's message to
// a recipient reached by SMS cannot be written there: the phone is told
// that its message could not be stored, to try again, no SMS goes and
// nothing is owed. Once there is room, the phone's next try is taken and
// its SMS goes once, pointing at the message in the store.
TEST_F(RelaySmsHandoverTest, PhoneIsToldToTryAgainWhileTheStoreIsFull) {
  std::filesystem::create_directories(dir_.file("MMSSMS"));
  testing_support::TmpfsMount store(dir_.file("MMSSMS"));
  const std::string mounted = store.Mount(1 << 20);
  if (!mounted.empty()) GTEST_SKIP() << mounted;
  GatewayAnswersAs("/hold" + dir_.file("never-held"));
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  const std::string number = "+4470000851";
  ASSERT_TRUE(store.Fill());
  const std::string conf = PhoneConf(number);
  EXPECT_EQ(conf.find(Bytes({0x92, 0x80})), std::string::npos) << conf;
  EXPECT_NE(conf.find("Message could not be stored"), std::string::npos) << conf;
  EXPECT_EQ(CountLines(gateway_.requests(), {SmsTo(number)}), 0u) << gateway_.requests();
  EXPECT_EQ(Owed(), 0u);

  store.Free();
  EXPECT_TRUE(PhoneSends(number)) << relay_->Output();
  EXPECT_TRUE(WaitFor([&] {
    return CountLines(gateway_.served(), {"served " + SmsTo(number)}) == 1 && Owed() == 0;
  })) << gateway_.served();
  EXPECT_EQ(CountLines(gateway_.requests(), {SmsTo(number)}), 1u) << gateway_.requests();
  EXPECT_EQ(StoredWhole(number), 1u);
  testing_support::ExpectStopsCleanly(*relay_);
}

// The store (a small tmpfs) fills between the phone's answer and the
// gateway's take of its SMS: the SMS goes once, and its record stays, Sent,
// with no traffic line or charge yet, while the message's record cannot be
// written into the store. Once there is room, the minute's pass writes it
// whole (a delivery report can follow the recipient's fetch), then the
// traffic line and the charge, and removes the record; the SMS never goes
// again.
TEST_F(RelaySmsHandoverTest, TheStoresRecordOfAnSmsTakenOnAFullDiskIsWrittenOnceThereIsRoom) {
  std::filesystem::create_directories(dir_.file("MMSSMS"));
  testing_support::TmpfsMount store(dir_.file("MMSSMS"));
  const std::string mounted = store.Mount(1 << 20);
  if (!mounted.empty()) GTEST_SKIP() << mounted;
  const std::string held = dir_.file("held");
  WriteFile(held, "");
  GatewayAnswersAs("/hold" + held);
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  const std::string number = "+4470000861";
  bool taken = false;
  std::thread phone([&] { taken = PhoneSends(number); });
  EXPECT_TRUE(WaitFor([&] { return CountLines(gateway_.requests(), {SmsTo(number)}) == 1; }))
      << gateway_.requests();
  ASSERT_TRUE(store.Fill());
  ::unlink(held.c_str());
  phone.join();
  EXPECT_TRUE(taken) << relay_->Output();
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<std::string> owed = OwedRecords();
    return owed.size() == 1 && owed[0].starts_with("State=Sent\r\n");
  })) << relay_->Output();
  EXPECT_EQ(Recorded(number), 0u);
  EXPECT_EQ(TrafficLines(number), 0u);
  EXPECT_EQ(Charges(number), 0u) << accounting_.requests();

  store.Free();
  EXPECT_TRUE(WaitFor([&] { return Owed() == 0; }, std::chrono::seconds(90))) << relay_->Output();
  EXPECT_EQ(StoredWhole(number), 1u);
  // What the link server's fetch marks, and reports to the sender from.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("MMSSMS"))) {
    if (e.path().extension() != ".INI") continue;
    EXPECT_EQ(platform::GetProfileString(e.path().string(), "Message", "Status", ""), "Pending");
    EXPECT_EQ(platform::GetProfileString(e.path().string(), "Message", "Sender", ""), kPhone);
  }
  EXPECT_EQ(TrafficLines(number), 1u);
  EXPECT_TRUE(WaitFor([&] { return Charges(number) == 1; })) << accounting_.requests();
  EXPECT_EQ(CountLines(gateway_.requests(), {SmsTo(number)}), 1u) << gateway_.requests();
  testing_support::ExpectStopsCleanly(*relay_);
}

}  // namespace
