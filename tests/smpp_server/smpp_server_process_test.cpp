// The gateway program's own SMPP server from the outside: a client
// application (the npm smpp client, driven by esme.js) binds to a running
// gorvans with an account of the account file, submits messages and receives
// what waits in the account's mailbox; the test reads the queue, the mailbox
// and the PDUs the client saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/node_smsc.h"
#include "tests/support/tmpfs.h"

namespace {

using testing_support::FreePort;
using testing_support::PeerPdu;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::UriDecode;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace std::chrono_literals;

// esme.js as a child process; every line it prints is kept.
class Esme {
 public:
  static constexpr std::chrono::milliseconds kDeadline = 60s;

  Esme() = default;
  Esme(const Esme&) = delete;
  Esme& operator=(const Esme&) = delete;
  ~Esme() {
    if (to_child_ >= 0) close(to_child_);  // the script ends when stdin closes
    if (pid_ > 0) {
      if (!WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 3s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (from_child_ >= 0) close(from_child_);
  }

  // Starts node; "" or what is missing.
  std::string Start() {
    if (!std::filesystem::exists(std::filesystem::path(GW_PEERS_DIR) / "node_modules" / "smpp")) {
      return std::string("the npm package smpp is missing under ") + GW_PEERS_DIR;
    }
    // Close-on-exec: a client started later must not hold this one's stdin
    // open, which keeps it from ending when its stdin closes.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return "pipe failed";
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execlp("node", "node", GW_ESME_SCRIPT, GW_PEERS_DIR, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (pid_ < 0) return "fork failed";
    reader_ = std::thread([this] { ReadLines(); });
    return {};
  }

  // Sends a command and waits for its acknowledgement.
  bool Command(const std::string& json) {
    const std::string line = json + "\n";
    if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return false;
    }
    return Take([](const std::string& l) { return l.rfind("OK ", 0) == 0; }).has_value();
  }

  // The first line not taken yet that matches (then taken).
  std::optional<std::string> Take(const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, deadline, [&] {
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (!taken_[i] && match(lines_[i])) {
          taken_[i] = true;
          found = lines_[i];
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // The answer to the request of that command: status and message id.
  std::optional<std::pair<long, std::string>> Response(const std::string& command) {
    const std::string prefix = "RESP " + command + " ";
    std::optional<std::string> line =
        Take([&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    if (!line) return std::nullopt;
    const std::string rest = line->substr(prefix.size());
    const size_t sp = rest.find(' ');
    return std::make_pair(std::stol(rest.substr(0, sp)),
                          sp == std::string::npos ? "" : UriDecode(rest.substr(sp + 1)));
  }

  // The next PDU of that command the client received.
  std::optional<PeerPdu> Pdu(const std::string& command) {
    std::optional<PeerPdu> pdu;
    Take([&](const std::string& l) {
      // "PDU <command> ..." parsed as the SMSC's lines with session 0.
      PeerPdu p;
      if (l.rfind("PDU " + command + " ", 0) != 0 || !PeerPdu::Parse("PDU 0 " + l.substr(4), p)) {
        return false;
      }
      pdu = std::move(p);
      return true;
    });
    return pdu;
  }

  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const std::string& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  void ReadLines() {
    std::string partial;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(from_child_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t start = 0, nl;
      {
        std::lock_guard<std::mutex> lock(mu_);
        while ((nl = partial.find('\n', start)) != std::string::npos) {
          lines_.push_back(partial.substr(start, nl - start));
          taken_.push_back(false);
          start = nl + 1;
        }
      }
      partial.erase(0, start);
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
  bool eof_ = false;
};

std::map<std::string, std::string> Keys(const std::string& text) {
  std::map<std::string, std::string> keys;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
    pos = end + 2;
  }
  return keys;
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

// A sound submission.
const char* const kSubmitOne =
    R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
    R"("destination_addr":"447700900001","short_message":"6f6b"},"hex":["short_message"]})";

class SmppServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = esme_.Start();
    ASSERT_EQ(failure, "") << failure;
    ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "alice", "pw", true));
    mailbox_ = dir_.file("USERS/alice/Q");
    std::filesystem::create_directories(mailbox_);
    std::filesystem::create_directories(dir_.file("Q"));
    web_port_ = FreePort();
    smpp_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMPPPort=" + std::to_string(smpp_port_) + "\r\n" + extra_settings_);
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    gw_->SetOpenFileLimit(file_limit_);
    for (const auto& [name, value] : env_) gw_->SetEnv(name, value);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(smpp_port_); })) << gw_->Output();
  }

  void TearDown() override {
    if (gw_ && gw_->Running()) Stop();
    if (HasFailure()) {
      testing_support::PrintLogTail(dir_.file("SMSDEBUG.LOG"));
    }
  }

  void Stop() {
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    int code = 1;
    ASSERT_TRUE(gw_->WaitExit(&code, 60s));
    EXPECT_EQ(code, 0);
  }

  // Publishes a mailbox entry whole under its name.
  void MailboxEntry(const std::string& name, const std::string& content) {
    const std::string temp = dir_.file("USERS/alice/" + name + ".tmp");
    WriteFile(temp, content);
    std::filesystem::rename(temp, mailbox_ + "/" + name);
  }

  void Bind(const std::string& password, long expected_status) {
    Bind(esme_, password, expected_status);
  }
  void Bind(Esme& esme, const std::string& password, long expected_status) {
    ASSERT_TRUE(esme.Command(R"({"cmd":"connect","port":)" + std::to_string(smpp_port_) + "}"));
    ASSERT_TRUE(esme.Command(
        R"({"cmd":"send","command":"bind_transceiver","params":{"system_id":"alice","password":")" +
        password + R"(","interface_version":52}})"));
    auto resp = esme.Response("bind_transceiver");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->first, expected_status);
  }

  // The sessions the gateway has ended so far.
  size_t Released() {
    return testing_support::Occurrences(ReadFile(dir_.file("SMSDEBUG.LOG")),
                                        "Releasing SMPP connection");
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwsmpps" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  std::string mailbox_;
  uint16_t web_port_ = 0;
  uint16_t smpp_port_ = 0;
  std::string extra_settings_;
  unsigned long file_limit_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ProgramProcess> gw_;
  Esme esme_;
};

// The passwords that clients bind with, right or wrong, are not in the
// SMPP library's debug log (its PDU dumps show asterisks); that log, the
// gateway's own and the account store are readable by their owner only.
TEST_F(SmppServerProcessTest, BindPasswordsStayOutOfTheDebugLog) {
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "bob", "Kx9right", true));
  Bind("Qz7guess", 0x0D);
  ASSERT_TRUE(esme_.Take([](const std::string& l) { return l == "CLOSE"; }).has_value());
  ASSERT_TRUE(esme_.Command(R"({"cmd":"connect","port":)" + std::to_string(smpp_port_) + "}"));
  ASSERT_TRUE(
      esme_.Command(R"({"cmd":"send","command":"bind_transceiver","params":{"system_id":"bob",)"
                    R"("password":"Kx9right","interface_version":52}})"));
  auto resp = esme_.Response("bind_transceiver");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0);
  Stop();
  const std::string log = ReadFile(dir_.file("SMPPDEBUG.LOG"));
  EXPECT_NE(log.find("byte packet"), std::string::npos) << log;
  EXPECT_NE(log.find("2A 2A 2A"), std::string::npos) << log;
  for (const char* secret : {"Qz7guess", "Kx9right", "51 7A 37", "4B 78 39"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  for (const char* name : {"SMPPDEBUG.LOG", "SMSDEBUG.LOG", "SMSUSERS.DB"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.file(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// A wrong password gets the bind refused with 0x0D, and the account's
// mailbox is not touched.
TEST_F(SmppServerProcessTest, WrongPasswordIsRefused) {
  const std::string entry = "[SMS]\r\nSender=4471\r\nPhoneNumber=4470\r\nData=private\r\n";
  MailboxEntry("00000001.req", entry);
  Bind("wrong", 0x0D);
  EXPECT_TRUE(esme_.Take([](const std::string& l) { return l == "CLOSE"; }).has_value());
  EXPECT_EQ(esme_.Count("PDU deliver_sm"), 0u);
  EXPECT_EQ(ReadFile(mailbox_ + "/00000001.req"), entry);
}

// A bound transceiver submits (the queue file carries the submission and its
// name is the message id) and receives its mailbox: an entry the client
// throttles stays with a retry count and comes again; once accepted it is
// removed.
TEST_F(SmppServerProcessTest, TransceiverSubmitsAndReceivesItsMailbox) {
  Bind("PW", 0);  // the password is compared without regard to case

  ASSERT_TRUE(esme_.Command(
      R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
      R"("destination_addr":"447700900001","registered_delivery":1,"short_message":"68656c6c6f"},)"
      R"("hex":["short_message"]})"));
  auto resp = esme_.Response("submit_sm");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0);
  ASSERT_EQ(resp->second.size(), 8u) << resp->second;
  const std::string queued = dir_.file("Q/" + resp->second + ".req");
  ASSERT_TRUE(std::filesystem::exists(queued));
  const auto keys = Keys(ReadFile(queued));
  EXPECT_EQ(keys.at("SubmittedBy"), "127.0.0.1");
  EXPECT_EQ(keys.at("SubmitUser"), "alice");
  EXPECT_EQ(keys.at("Sender"), "Shop");
  EXPECT_EQ(keys.at("PhoneNumber"), "447700900001");
  EXPECT_EQ(keys.at("Data"), "hello");
  EXPECT_EQ(keys.at("Binary"), "0");
  EXPECT_EQ(keys.at("ReceiptRequested"), "Yes");

  ASSERT_TRUE(esme_.Command(R"({"cmd":"deliver_status","status":88})"));
  const std::string entry = mailbox_ + "/00000002.req";
  MailboxEntry("00000002.req", "[SMS]\r\nSender=4471\r\nPhoneNumber=4470\r\nData=hello back\r\n");
  auto first = esme_.Pdu("deliver_sm");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text("source_addr"), "4471");
  EXPECT_EQ(first->Text("destination_addr"), "4470");
  EXPECT_EQ(first->fields["short_message"], Hex("hello back"));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(entry).find("RetryCount=1") != std::string::npos; }))
      << ReadFile(entry);

  ASSERT_TRUE(esme_.Command(R"({"cmd":"deliver_status","status":0})"));
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(entry); }, 60s));
  EXPECT_GE(esme_.Count("PDU deliver_sm"), 2u);

  ASSERT_TRUE(esme_.Command(R"({"cmd":"send","command":"unbind"})"));
  resp = esme_.Response("unbind");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0);
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(dir_.file("SMSDEBUG.LOG")).find("Releasing SMPP connection from 127.0.0.1") !=
           std::string::npos;
  }));
}

// A client that answers a deliver_sm with a temporary error (system error,
// temporary application error) keeps the entry for the next try; only a
// permanent refusal removes it.
TEST_F(SmppServerProcessTest, OnlyAPermanentRefusalRemovesAMailboxEntry) {
  WriteFile(dir_.file("GORVAN.INI"), ReadFile(dir_.file("GORVAN.INI")) + "RetryDelay=1\r\n");
  Bind("pw", 0);
  const std::string entry = mailbox_ + "/00000003.req";
  auto retry_count = [&] {
    const auto keys = Keys(ReadFile(entry));
    const auto it = keys.find("RetryCount");
    return it == keys.end() ? 0 : std::stoi(it->second);
  };
  ASSERT_TRUE(esme_.Command(R"({"cmd":"deliver_status","status":8})"));
  MailboxEntry("00000003.req", "[SMS]\r\nSender=4471\r\nPhoneNumber=4470\r\nData=receipt\r\n");
  ASSERT_TRUE(WaitFor([&] { return retry_count() >= 1; }, 60s)) << ReadFile(entry);
  ASSERT_TRUE(esme_.Command(R"({"cmd":"deliver_status","status":100})"));  // 0x64
  const int seen = retry_count();
  ASSERT_TRUE(WaitFor([&] { return retry_count() >= seen + 2; }, 60s)) << ReadFile(entry);
  EXPECT_TRUE(std::filesystem::exists(entry));
  ASSERT_TRUE(esme_.Command(R"({"cmd":"deliver_status","status":101})"));  // 0x65: never
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(entry); }, 60s));
  EXPECT_GE(esme_.Count("PDU deliver_sm"), 4u);
}

// A mailbox entry longer than one SMS reaches the client whole, in
// message_payload.
TEST_F(SmppServerProcessTest, LongMailboxEntryArrivesWhole) {
  std::string text;
  for (int i = 0; text.size() < 3000; ++i) text += "line " + std::to_string(i) + ", ";
  Bind("pw", 0);
  MailboxEntry("00000004.req", "[SMS]\r\nSender=4471\r\nPhoneNumber=4470\r\nData=" + text + "\r\n");
  auto pdu = esme_.Pdu("deliver_sm");
  ASSERT_TRUE(pdu);
  EXPECT_EQ(pdu->fields["short_message"], "");
  EXPECT_EQ(pdu->fields["message_payload"], Hex(text));
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(mailbox_ + "/00000004.req"); }));
}

// A submission whose destination no link could send to is answered
// ESME_RINVDSTADR and leaves nothing behind: no queue file, no SMSWEB line,
// no charge.
TEST_F(SmppServerProcessTest, SubmissionWithoutUsableDestinationIsRefused) {
  Bind("pw", 0);
  for (const char* destination : {"", "abc"}) {
    SCOPED_TRACE(std::string("[") + destination + "]");
    ASSERT_TRUE(esme_.Command(
        R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
        R"("destination_addr":")" +
        std::string(destination) + R"(","short_message":"68656c6c6f"},"hex":["short_message"]})"));
    auto resp = esme_.Response("submit_sm");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->first, 0x0B);
    EXPECT_EQ(resp->second, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("Q")));
  std::string web_log;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().filename().string().rfind("SMSWEB", 0) == 0) web_log += ReadFile(e.path());
  }
  EXPECT_EQ(web_log, "");
  EXPECT_NE(ReadFile(dir_.file("SMSDEBUG.LOG")).find("invalid destination address"),
            std::string::npos);

  // A number is accepted as before.
  ASSERT_TRUE(esme_.Command(
      R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
      R"("destination_addr":"447700900001","short_message":"6f6b"},"hex":["short_message"]})"));
  auto resp = esme_.Response("submit_sm");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("Q/" + resp->second + ".req")));
}

// Submissions that break the SMPP rules are refused with the status that
// names the fault, and nothing of them is queued: fields beyond their size
// or without their terminating zero, numbers out of their range, a user data
// header longer than the message, times not of the SMPP form, a message in
// both short_message and message_payload, an option of another size than
// SMPP gives it. The npm client sends what it can build; the rest go as raw
// PDUs. Sound submissions at the edges of those rules are queued.
TEST_F(SmppServerProcessTest, MalformedSubmissionsAreRefusedWithTheirStatus) {
  Bind("pw", 0);
  const struct {
    const char* what;
    std::string params;   // JSON members of the submit_sm besides short_message
    std::string message;  // hexadecimal
    long status;
  } sent[] = {
      {"destination of 100 digits",
       R"("source_addr":"Shop","destination_addr":")" + std::string(100, '7') + R"(")", "6f6b",
       0x0B},
      {"source of 30 characters",
       R"("source_addr":")" + std::string(30, 'S') + R"(","destination_addr":"447700900001")",
       "6f6b", 0x0A},
      {"sar_total_segments 0",
       R"("source_addr":"Shop","destination_addr":"447700900001","sar_msg_ref_num":7,)"
       R"("sar_total_segments":0,"sar_segment_seqnum":1)",
       "6f6b", 0xC4},
      {"udh length past the message",
       R"("source_addr":"Shop","destination_addr":"447700900001","esm_class":64)", "0a0003", 0x01},
      {"priority_flag 5",
       R"("source_addr":"Shop","destination_addr":"447700900001","priority_flag":5)", "6f6b", 0x06},
      {"dest_addr_ton 9",
       R"("source_addr":"Shop","destination_addr":"447700900001","dest_addr_ton":9)", "6f6b", 0x50},
      {"validity_period in month 13",
       R"("source_addr":"Shop","destination_addr":"447700900001",)"
       R"("validity_period":"251314150000000+")",
       "6f6b", 0x62},
      {"schedule_delivery_time of 16 other characters",
       R"("source_addr":"Shop","destination_addr":"447700900001",)"
       R"("schedule_delivery_time":"abcdefghijklmnop")",
       "6f6b", 0x61},
      {"short_message and message_payload",
       R"("source_addr":"Shop","destination_addr":"447700900001","message_payload":"and more")",
       "6869", 0xC1},
  };
  for (const auto& c : sent) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(esme_.Command(R"({"cmd":"send","command":"submit_sm","params":{)" + c.params +
                              R"(,"short_message":")" + c.message +
                              R"("},"hex":["short_message"]})"));
    auto resp = esme_.Response("submit_sm");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->first, c.status);
    EXPECT_EQ(resp->second, "");
  }

  // submit_sm bodies the package cannot build.
  // service_type, source TON and NPI, source_addr, destination TON and NPI.
  const std::string head = "000000" + Hex("Shop") + "000101";
  const struct {
    const char* what;
    std::string body;
    long status;
  } raw[] = {
      // destination_addr runs to the end of the PDU without its zero.
      {"destination without its zero", head + Hex("447700900001"), 0x0B},
      // Fields after the destination all 0, then sm_length 10 with two octets.
      {"sm_length past the end",
       head + Hex("447700900001") + "00" + "000000" + "0000" + "00000000" + "0a" + "6f6b", 0x01},
      // user_message_reference (two octets in SMPP) of five.
      {"user_message_reference of 5 octets",
       head + Hex("447700900001") + "00" + "000000" + "0000" + "00000000" + "026f6b" +
           "020400050102030405",
       0xC2},
  };
  uint32_t seq = 0x7F000000;
  for (const auto& c : raw) {
    SCOPED_TRACE(c.what);
    char header[33];
    std::snprintf(header, sizeof header, "%08x%08x%08x%08x",
                  static_cast<unsigned>(16 + c.body.size() / 2), 4u, 0u, ++seq);
    ASSERT_TRUE(esme_.Command(R"({"cmd":"raw","hex":")" + std::string(header) + c.body + R"("})"));
    std::optional<PeerPdu> answer;
    esme_.Take([&](const std::string& l) {
      PeerPdu p;
      if (l.rfind("PDU submit_sm_resp ", 0) != 0 || !PeerPdu::Parse("PDU 0 " + l.substr(4), p) ||
          p.Number("sequence_number") != static_cast<long>(seq)) {
        return false;
      }
      answer = std::move(p);
      return true;
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Number("command_status"), c.status);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("Q")));

  // The same session goes on; a sound submission is queued.
  ASSERT_TRUE(esme_.Command(kSubmitOne));
  auto resp = esme_.Response("submit_sm");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("Q/" + resp->second + ".req")));

  // So are sound ones at the edges of the rules above.
  const struct {
    const char* what;
    std::string params;  // JSON members besides the addresses; hex fields named in hex
    const char* hex;
    const char* data;  // the Data of the queue file
  } sound[] = {
      {"absolute validity west of UTC",
       R"("validity_period":"991231235959948-","short_message":"6f6b")", "short_message", "ok"},
      {"relative validity of 72 hours",
       R"("validity_period":"000000720000000R","short_message":"6f6b")", "short_message", "ok"},
      {"message in message_payload alone", R"("message_payload":"7061796c6f6164")",
       "message_payload", "payload"},
      {"user_message_reference", R"("user_message_reference":513,"short_message":"6f6b")",
       "short_message", "ok"},
  };
  for (const auto& c : sound) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(
        esme_.Command(R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
                      R"("destination_addr":"447700900001",)" +
                      c.params + R"(},"hex":[")" + c.hex + R"("]})"));
    resp = esme_.Response("submit_sm");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->first, 0);
    const std::string queued = dir_.file("Q/" + resp->second + ".req");
    ASSERT_TRUE(std::filesystem::exists(queued));
    EXPECT_EQ(Keys(ReadFile(queued))["Data"], c.data);
  }
}

// The SMPP port over TLS, with the gateway's own certificate.
class SmppServerTlsTest : public SmppServerProcessTest {
 protected:
  SmppServerTlsTest() {
    certificate_ = testing_support::MakeServerCertificate(dir_.path());
    extra_settings_ = "SMPPPortSSL=" + std::to_string(ssl_port_) + "\r\n";
    // The SSL library's own wait for the rest of a record, far longer than
    // any test: only the session's own waits may end one.
    env_["TIRZEL_SSL_TIMEOUT_MS"] = "600000";
  }
  std::string certificate_;  // what making the certificate failed with, if it did
  uint16_t ssl_port_ = FreePort();
};

// A client over TLS binds, submits and is delivered its mailbox: every PDU
// and answer of the session is read through records that the client's TLS
// stack (node's) writes as it likes.
TEST_F(SmppServerTlsTest, TransceiverOverTlsSubmitsAndReceivesItsMailbox) {
  ASSERT_EQ(certificate_, "");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(ssl_port_); })) << gw_->Output();
  ASSERT_TRUE(
      esme_.Command(R"({"cmd":"connect","tls":true,"port":)" + std::to_string(ssl_port_) + "}"));
  ASSERT_TRUE(esme_.Command(
      R"({"cmd":"send","command":"bind_transceiver","params":{"system_id":"alice","password":"pw",)"
      R"("interface_version":52}})"));
  auto resp = esme_.Response("bind_transceiver");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0);
  for (const char* text : {"68656c6c6f", "776f726c64"}) {
    ASSERT_TRUE(
        esme_.Command(R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
                      R"("destination_addr":"447700900001","short_message":")" +
                      std::string(text) + R"("},"hex":["short_message"]})"));
    resp = esme_.Response("submit_sm");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->first, 0);
    EXPECT_TRUE(std::filesystem::exists(dir_.file("Q/" + resp->second + ".req")));
  }
  const std::string entry = mailbox_ + "/00000002.req";
  MailboxEntry("00000002.req", "[SMS]\r\nSender=4471\r\nPhoneNumber=4470\r\nData=over tls\r\n");
  auto deliver = esme_.Pdu("deliver_sm");
  ASSERT_TRUE(deliver);
  EXPECT_EQ(deliver->fields["short_message"], Hex("over tls"));
  // Its answer was read: the entry is done.
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(entry); }, 60s));
}

// A client over TLS that binds and then stops inside a record (the header
// of a record of 16 KB and a few bytes of it) holds its session's reads no
// longer than a plain client that stops inside a PDU, however long the SSL
// library itself would wait for the rest (ten minutes here): the session
// goes on and delivers its mailbox to it, and ends once it leaves.
TEST_F(SmppServerTlsTest, ClientStoppingInsideARecordIsStillServed) {
  ASSERT_EQ(certificate_, "");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(ssl_port_); })) << gw_->Output();
  WriteFile(dir_.file("half_record.py"), R"(
import os, socket, ssl, struct, sys, time
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
s = context.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60))
body = b"alice\0pw\0\0" + bytes([0x34, 0, 0, 0])
s.sendall(struct.pack(">IIII", 16 + len(body), 9, 0, 1) + body)
answer = s.recv(4096)
print("bound %08x" % struct.unpack(">IIII", answer[:16])[2], flush=True)
os.write(s.fileno(), b"\x17\x03\x03\x40\x00" + b"\0" * 40)
print("stopped inside a record", flush=True)
data = b""
try:
    while True:
        more = s.recv(4096)
        if not more:
            break
        data += more
        while len(data) >= 16 and len(data) >= struct.unpack(">I", data[:4])[0]:
            length, command = struct.unpack(">II", data[:8])
            print("pdu %08x" % command, flush=True)
            data = data[length:]
            if command == 5:  # deliver_sm: the client leaves when told
                while not os.path.exists(sys.argv[2]):
                    time.sleep(0.05)
                sys.exit(0)
except OSError:
    pass
)");
  FILE* client = ::popen(
      ("python3 " + dir_.file("half_record.py") + " " + std::to_string(ssl_port_) + " " +
       dir_.file("leave"))
          .c_str(),
      "r");
  ASSERT_NE(client, nullptr);
  // What the client says, up to the line that holds the text.
  std::string said;
  const auto read_until = [&](const std::string& text) {
    char line[128] = {};
    while (said.find(text) == std::string::npos && std::fgets(line, sizeof line, client)) {
      said += line;
    }
    return said.find(text) != std::string::npos;
  };
  EXPECT_TRUE(read_until("stopped inside a record")) << said;
  EXPECT_NE(said.find("bound 00000000"), std::string::npos) << said;
  MailboxEntry("00000002.req", "[SMS]\r\nSender=4471\r\nPhoneNumber=4470\r\nData=still on\r\n");
  EXPECT_TRUE(read_until("pdu 00000005")) << said;  // deliver_sm
  const size_t before = Released();
  WriteFile(dir_.file("leave"), "");
  ::pclose(client);
  // The session ends with its client.
  EXPECT_TRUE(WaitFor([&] { return Released() > before; }));
}

// Room for many connections at once.
class SmppServerLoadTest : public SmppServerProcessTest {
 protected:
  void SetUp() override {
    extra_settings_ = "SMPPServerMaxSessions=1500\r\nSMPPServerMaxSessionsPerAddress=3000\r\n";
    file_limit_ = 4096;
    SmppServerProcessTest::SetUp();
  }
};

// 2000 clients that connect and never bind wait without a thread each, and
// a client that does bind is served among them.
TEST_F(SmppServerLoadTest, SilentConnectionsDoNotMakeThreads) {
  const pid_t pid = gw_->pid();
  // The connection that found the port open holds a session, and a
  // descriptor, until the session finds its peer gone: the counts start
  // once it has, and once they stay put.
  WaitFor([&] {
    return ReadFile(dir_.file("SMSDEBUG.LOG")).find("Releasing SMPP connection") !=
           std::string::npos;
  });
  size_t sockets_before = testing_support::ProcessSockets(pid);
  WaitFor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t now = testing_support::ProcessSockets(pid);
    return std::exchange(sockets_before, now) == now;
  });
  const size_t threads_before = testing_support::ProcessThreads(pid);
  std::vector<int> idle;
  // In batches that fit the listen backlog, each accepted before the next.
  for (size_t batch = 0; batch < 40; ++batch) {
    std::vector<int> more = testing_support::OpenSilentConnections(smpp_port_, 50);
    ASSERT_EQ(more.size(), 50u);
    idle.insert(idle.end(), more.begin(), more.end());
    ASSERT_TRUE(WaitFor([&] {
      return testing_support::ProcessSockets(pid) >= sockets_before + idle.size();
    })) << idle.size()
        << " connections";
  }
  EXPECT_LT(testing_support::ProcessThreads(pid), threads_before + 16)
      << threads_before << " threads before";

  Bind("pw", 0);
  EXPECT_LT(testing_support::ProcessThreads(pid), threads_before + 16);
  testing_support::CloseAll(idle);
}

// Two sessions at once on the port (four connections).
class SmppServerSessionTotalTest : public SmppServerProcessTest {
 protected:
  void SetUp() override {
    extra_settings_ = "SMPPServerMaxSessions=2\r\n";
    SmppServerProcessTest::SetUp();
  }
};

// Connections that have not bound hold no session: with the connection total
// held by silent ones, a client binds (a silent one gives way). With both
// sessions bound, each further bind is answered at once with the system
// error status (0x08, bind again later) and its connection closed, whatever
// its password (the answer tells nothing of it), while the bound sessions go
// on; once a session has ended with its unbind, a new bind is served.
TEST_F(SmppServerSessionTotalTest, BindsBeyondTheSessionsAreAnsweredBusyUntilOneEnds) {
  std::vector<int> silent = testing_support::OpenSilentConnections(smpp_port_, 4);
  ASSERT_EQ(silent.size(), 4u);
  Esme second;
  ASSERT_EQ(second.Start(), "");
  Bind(esme_, "pw", 0);
  Bind(second, "pw", 0);

  constexpr int kLate = 4;
  std::vector<std::unique_ptr<Esme>> late;
  for (int i = 0; i < kLate; ++i) {
    late.push_back(std::make_unique<Esme>());
    ASSERT_EQ(late.back()->Start(), "");
    ASSERT_TRUE(
        late.back()->Command(R"({"cmd":"connect","port":)" + std::to_string(smpp_port_) + "}"));
    const std::string password = i % 2 == 0 ? "pw" : "wrong";
    ASSERT_TRUE(late.back()->Command(
        R"({"cmd":"send","command":"bind_transmitter","params":{"system_id":"alice",)"
        R"("password":")" +
        password + R"(","interface_version":52}})"));
  }
  for (int i = 0; i < kLate; ++i) {
    SCOPED_TRACE(i);
    auto resp = late[i]->Response("bind_transmitter");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->first, 0x08);
    EXPECT_TRUE(late[i]->Take([](const std::string& l) { return l == "CLOSE"; }).has_value());
  }
  for (Esme* bound : {&esme_, &second}) {
    ASSERT_TRUE(bound->Command(kSubmitOne));
    auto resp = bound->Response("submit_sm");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->first, 0);
  }

  const size_t released = Released();
  ASSERT_TRUE(second.Command(R"({"cmd":"send","command":"unbind"})"));
  auto resp = second.Response("unbind");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0);
  ASSERT_TRUE(WaitFor([&] { return Released() > released; }));
  Esme third;
  ASSERT_EQ(third.Start(), "");
  Bind(third, "pw", 0);
  ASSERT_TRUE(third.Command(kSubmitOne));
  resp = third.Response("submit_sm");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0);
  testing_support::CloseAll(silent);
}

// The gateway's program directory on a tmpfs filled to the last byte: a
// submission whose queue file cannot be written is answered ESME_RSYSERR
// (the client keeps it and tries again) and charges nothing; once there is
// room the same submission is queued.
class SmppServerFullDiskTest : public SmppServerProcessTest {
 protected:
  void SetUp() override {
    const std::string mounted = tmpfs_.Mount(16 * 1024 * 1024);
    if (!mounted.empty()) GTEST_SKIP() << mounted;
    SmppServerProcessTest::SetUp();
  }
  void TearDown() override {
    tmpfs_.Free();
    SmppServerProcessTest::TearDown();
  }

  testing_support::TmpfsMount tmpfs_{dir_.path()};
};

TEST_F(SmppServerFullDiskTest, SubmissionOnAFullDiskIsASystemError) {
  std::string credits(4, '\0');
  credits[0] = 10;  // 10 credits, little-endian
  WriteFile(dir_.file("USERS/alice/SMS.CTR"), credits);
  Bind("pw", 0);
  const std::string submit =
      R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
      R"("destination_addr":"447700900001","short_message":"66756c6c"},"hex":["short_message"]})";
  ASSERT_TRUE(tmpfs_.Fill());
  for (int i = 0; i < 5; ++i) {
    tmpfs_.Fill();
    ASSERT_TRUE(esme_.Command(submit));
    auto resp = esme_.Response("submit_sm");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->first, 0x08);  // ESME_RSYSERR
  }
  size_t queued = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"))) {
    queued += e.path().extension() == ".req" ? 1 : 0;
  }
  EXPECT_EQ(queued, 0u);
  EXPECT_EQ(ReadFile(dir_.file("USERS/alice/SMS.CTR")), credits);

  tmpfs_.Free();
  ASSERT_TRUE(esme_.Command(submit));
  auto resp = esme_.Response("submit_sm");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0);
  ASSERT_EQ(resp->second.size(), 8u) << resp->second;
  EXPECT_EQ(Keys(ReadFile(dir_.file("Q/" + resp->second + ".req"))).at("Data"), "full");
  credits[0] = 9;
  EXPECT_EQ(ReadFile(dir_.file("USERS/alice/SMS.CTR")), credits);
}

// A disk that fails the sync of the queue directory: the submissions whose
// queue files a failed sync leaves unsafe are answered ESME_RSYSERR (the
// client keeps them and sends them again) and their files are taken back,
// so none is sent; once the syncs work again a submission is queued.
class SmppServerFailingSyncTest : public SmppServerProcessTest {
 protected:
  void SetUp() override {
    env_["LD_PRELOAD"] = GW_FAILING_QUEUE_SYNC;
    env_["GW_FAIL_QUEUE_SYNC"] = marker_;
    env_["GW_FAIL_NEW_SYNC"] = new_marker_;
    SmppServerProcessTest::SetUp();
  }

  // Queue files in Q.
  size_t Queued() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"))) {
      n += e.path().extension() == ".req" ? 1 : 0;
    }
    return n;
  }

  static std::string Submit(const std::string& hex) {
    return R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
           R"("destination_addr":"447700900001","short_message":")" +
           hex + R"("},"hex":["short_message"]})";
  }

  // A submission made while syncs fail: refused with a system error, no id.
  void ExpectRefused() {
    ASSERT_TRUE(esme_.Command(Submit("6f6b")));
    auto resp = esme_.Response("submit_sm");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->first, 0x08);  // ESME_RSYSERR
    EXPECT_EQ(resp->second, "");
  }

  const std::string marker_ = dir_.file("fail-queue-syncs");
  const std::string new_marker_ = dir_.file("fail-new-syncs");
};

TEST_F(SmppServerFailingSyncTest, SubmissionsOfAFailedSyncAreRefusedAndTakenBack) {
  Bind("pw", 0);
  WriteFile(marker_, "");
  for (int i = 0; i < 3; ++i) ExpectRefused();
  EXPECT_EQ(Queued(), 0u);

  std::filesystem::remove(marker_);
  ASSERT_TRUE(esme_.Command(Submit("6f6b")));
  auto resp = esme_.Response("submit_sm");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("Q/" + resp->second + ".req")));
  EXPECT_EQ(Queued(), 1u);
}

// A new queue file whose data cannot be synced never gets a name: the
// submission is refused before anything appears in Q.
TEST_F(SmppServerFailingSyncTest, NewFileWhoseDataCannotBeSyncedIsNeverNamed) {
  Bind("pw", 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.file("Q").c_str(), IN_CREATE | IN_MOVED_TO), 0);
  WriteFile(new_marker_, "");
  ExpectRefused();
  alignas(inotify_event) char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "a name appeared in Q";
  close(watch);
  EXPECT_EQ(Queued(), 0u);

  std::filesystem::remove(new_marker_);
  ASSERT_TRUE(esme_.Command(Submit("6f6b")));
  auto resp = esme_.Response("submit_sm");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0);
  EXPECT_EQ(Queued(), 1u);
}

// ---- The account's quota and credit files under submissions ----

std::string Credits(int32_t balance) {
  const uint32_t v = static_cast<uint32_t>(balance);
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

// The messages counted in a quota file, all days together.
uint64_t QuotaTotal(const std::string& path) {
  const std::string bytes = ReadFile(path);
  uint64_t total = 0;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    total += static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
             static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
             static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2])) << 16 |
             static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 3])) << 24;
  }
  return total;
}

size_t QueuedFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    n += e.path().extension() == ".req" ? 1 : 0;
  }
  return n;
}

class SmppServerAccountTest : public SmppServerProcessTest {
 protected:
  std::string QuotaFile() const {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return dir_.file("USERS/alice/" + std::to_string(local.tm_year + 1900) + ".QTA");
  }
  std::string CreditFile() const { return dir_.file("USERS/alice/SMS.CTR"); }

  // One submission on the first bind: its command_status.
  long SubmitOne() {
    if (!esme_.Command(kSubmitOne)) return -1;
    auto resp = esme_.Response("submit_sm");
    return resp ? resp->first : -1;
  }
};

// What other programs and operators do to the account's files while gorvans
// runs is seen by the next submission: a balance written by another program
// is the one charged, a credit file removed lifts the limit, and the
// account's directory, removed with everything in it, is made again with a
// new quota file and a new log of the day.
TEST_F(SmppServerAccountTest, FilesChangedBetweenSubmissionsAreSeen) {
  WriteFile(CreditFile(), Credits(2));
  Bind("pw", 0);
  EXPECT_EQ(SubmitOne(), 0);
  EXPECT_EQ(ReadFile(CreditFile()), Credits(1));

  WriteFile(CreditFile(), Credits(0));
  EXPECT_EQ(SubmitOne(), 0x58);
  EXPECT_EQ(ReadFile(CreditFile()), Credits(0));
  EXPECT_NE(ReadFile(dir_.file("SMSDEBUG.LOG")).find("Account alice:  credit limit exceeded."),
            std::string::npos);

  WriteFile(CreditFile(), Credits(5));
  EXPECT_EQ(SubmitOne(), 0);
  EXPECT_EQ(ReadFile(CreditFile()), Credits(4));

  std::filesystem::remove(CreditFile());
  EXPECT_EQ(SubmitOne(), 0);
  EXPECT_FALSE(std::filesystem::exists(CreditFile()));
  EXPECT_EQ(QuotaTotal(QuotaFile()), 3u);

  std::filesystem::remove_all(dir_.file("USERS/alice"));
  EXPECT_EQ(SubmitOne(), 0);
  EXPECT_EQ(QuotaTotal(QuotaFile()), 1u);
  EXPECT_EQ(QueuedFiles(dir_.file("Q")), 4u);
  // The account's log of the day goes on in a new file.
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("USERS/alice"))) {
    if (e.path().filename().string().rfind("SMS-", 0) == 0) log += ReadFile(e.path());
  }
  EXPECT_NE(log.find("SMSSubmit"), std::string::npos) << log;
}

// Submissions sent without waiting for each other's answers (a session
// answers the ones that wait together after one commit): each one is
// counted in the account's quota file by the time its answer arrives.
TEST_F(SmppServerAccountTest, SubmissionsAnsweredTogetherAreCountedBeforeTheirAnswers) {
  Bind("pw", 0);
  constexpr uint64_t kSubmissions = 8;
  for (uint64_t i = 0; i < kSubmissions; ++i) ASSERT_TRUE(esme_.Command(kSubmitOne));
  for (uint64_t i = 1; i <= kSubmissions; ++i) {
    auto resp = esme_.Response("submit_sm");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->first, 0);
    EXPECT_GE(QuotaTotal(QuotaFile()), i);
  }
  EXPECT_EQ(QuotaTotal(QuotaFile()), kSubmissions);
  EXPECT_EQ(QueuedFiles(dir_.file("Q")), kSubmissions);
}

// Several binds of one account submitting at once up to its limit: exactly
// the limit is accepted and counted, the rest refused with 0x58 and the
// reason in the debug log, nothing left queued for them.
struct LimitCase {
  const char* name;
  const char* settings;  // [GORVAN] lines
  int32_t credits;       // SMS.CTR balance, or -1 for no credit file
  const char* reason;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class SmppServerLimitTest : public SmppServerAccountTest,
                            public ::testing::WithParamInterface<LimitCase> {
 protected:
  void SetUp() override {
    for (char& c : prefix_) {
      if (c == '/') c = '_';
    }
    extra_settings_ = GetParam().settings;
    if (GetParam().credits >= 0) {
      std::filesystem::create_directories(dir_.file("USERS/alice"));
      WriteFile(CreditFile(), Credits(GetParam().credits));
    }
    SmppServerAccountTest::SetUp();
  }
};

TEST_P(SmppServerLimitTest, ConcurrentBindsStopExactlyAtTheLimit) {
  constexpr int kLimit = 6;
  constexpr int kBinds = 3;
  constexpr int kEach = 4;
  std::vector<std::unique_ptr<Esme>> others;
  std::vector<Esme*> clients{&esme_};
  for (int i = 1; i < kBinds; ++i) {
    others.push_back(std::make_unique<Esme>());
    ASSERT_EQ(others.back()->Start(), "");
    clients.push_back(others.back().get());
  }
  for (Esme* e : clients) Bind(*e, "pw", 0);
  for (int i = 0; i < kEach; ++i) {
    for (Esme* e : clients) ASSERT_TRUE(e->Command(kSubmitOne));
  }
  std::map<long, int> statuses;
  for (Esme* e : clients) {
    for (int i = 0; i < kEach; ++i) {
      auto resp = e->Response("submit_sm");
      ASSERT_TRUE(resp);
      ++statuses[resp->first];
    }
  }
  EXPECT_EQ(statuses[0], kLimit);
  EXPECT_EQ(statuses[0x58], kBinds * kEach - kLimit);
  EXPECT_EQ(QueuedFiles(dir_.file("Q")), static_cast<size_t>(kLimit));
  EXPECT_EQ(QuotaTotal(QuotaFile()), static_cast<uint64_t>(kLimit));
  if (GetParam().credits >= 0) {
    EXPECT_EQ(ReadFile(CreditFile()), Credits(0));
  }
  EXPECT_NE(ReadFile(dir_.file("SMSDEBUG.LOG")).find(GetParam().reason), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SmppServerLimitTest,
    ::testing::Values(
        LimitCase{"DailyQuota", "DefaultMsgLimitPerDay=6\r\n", -1,
                  "Account alice:  message quota exceeded.  Account can send no more than 6 "
                  "messages per day."},
        LimitCase{"Credit", "", 6, "Account alice:  credit limit exceeded."}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// A long text is queued as segments only when the account can take all of
// them, and a message refused at a later segment leaves none of its
// segments queued or charged: the client is told it failed and sends it
// again. The account's daily quota of one message refuses the two-segment
// text whole, and the short message after it is still accepted. When a
// segment cannot be written (every reference of the recipient's segments is
// taken by an older message), the segment queued before it is taken back.
class SmppServerSegmentTest : public SmppServerAccountTest {
 protected:
  void SetUp() override {
    extra_settings_ = "DefaultMsgLimitPerDay=1\r\n";
    SmppServerAccountTest::SetUp();
  }
};

TEST_F(SmppServerSegmentTest, ARefusedLongMessageLeavesNoSegmentQueuedOrCharged) {
  const std::string long_text = Hex(std::string(161, 'a'));
  const std::string submit_long =
      R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
      R"("destination_addr":"447700900001","short_message":")" +
      long_text + R"("},"hex":["short_message"]})";
  Bind("pw", 0);
  ASSERT_TRUE(esme_.Command(submit_long));
  auto resp = esme_.Response("submit_sm");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0x58);
  EXPECT_EQ(QueuedFiles(dir_.file("Q")), 0u);
  EXPECT_EQ(QuotaTotal(QuotaFile()), 0u);
  EXPECT_EQ(SubmitOne(), 0);
  EXPECT_EQ(QueuedFiles(dir_.file("Q")), 1u);
  EXPECT_EQ(QuotaTotal(QuotaFile()), 1u);
}

TEST_F(SmppServerProcessTest, ALongMessageWhoseSegmentCannotBeWrittenLeavesNoSegmentQueued) {
  // Under every reference of the recipient, the name of a second segment of
  // two is taken (by a directory, which no link takes away: the link's scan
  // removes only empty sub-directories of the queue).
  for (int reference = 0; reference < 256; ++reference) {
    char name[64];
    std::snprintf(name, sizeof name, "Q/SAR-447700900001-%x-2-2.req", reference);
    std::filesystem::create_directories(dir_.file(name));
    WriteFile(dir_.file(std::string(name) + "/keep"), "");
  }
  Bind("pw", 0);
  ASSERT_TRUE(esme_.Command(
      R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
      R"("destination_addr":"447700900001","short_message":")" +
      Hex(std::string(161, 'b')) + R"("},"hex":["short_message"]})"));
  auto resp = esme_.Response("submit_sm");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->first, 0x08);
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"))) {
    EXPECT_TRUE(e.is_directory()) << e.path();
  }
}

// Submissions that arrive together are answered together: every answered
// id names a file holding its own submission, each charged once; when the
// commit of such a batch fails, its files are taken back and their charges
// given back.
TEST_F(SmppServerFailingSyncTest, ABatchIsChargedAsItIsAnsweredAndGivenBackWhenItFails) {
  const auto charged = [&] {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return QuotaTotal(dir_.file("USERS/alice/" + std::to_string(local.tm_year + 1900) + ".QTA"));
  };
  Bind("pw", 0);
  const std::vector<std::string> texts = {"m0", "m1", "m2", "m3", "m4"};
  for (const std::string& text : texts) ASSERT_TRUE(esme_.Command(Submit(Hex(text))));
  std::multiset<std::string> queued;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto resp = esme_.Response("submit_sm");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->first, 0);
    queued.insert(Keys(ReadFile(dir_.file("Q/" + resp->second + ".req")))["Data"]);
  }
  EXPECT_EQ(queued, std::multiset<std::string>(texts.begin(), texts.end()));
  EXPECT_EQ(Queued(), texts.size());
  EXPECT_EQ(charged(), texts.size());

  WriteFile(marker_, "");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(esme_.Command(Submit("6f6b")));
  for (int i = 0; i < 3; ++i) {
    auto resp = esme_.Response("submit_sm");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->first, 0x08);
  }
  EXPECT_EQ(Queued(), texts.size());
  EXPECT_EQ(charged(), texts.size());
}

}  // namespace
