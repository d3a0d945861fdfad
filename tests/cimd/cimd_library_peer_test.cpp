// libtrevane.so bound by name, as the gateway binds it, against a fake CIMD2
// SMSC in Python (cimd_smsc.py, written from the protocol, with its own
// character table and checksum) on 127.0.0.1 on a free port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ini.h"
#include "core/library_binding.h"
#include "platform/os/test_dir.h"
#include "platform/trevane/trevane_api.h"
#include "tests/support/free_port.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 20s;
const char* const kLink = "CIMD - 127.0.0.1";

// One packet the SMSC received: "PDU <session> <operation> key=value ...",
// values percent-encoded.
struct PeerPdu {
  std::string operation;
  std::map<std::string, std::string> fields;

  static bool Parse(const std::string& line, PeerPdu& p) {
    if (line.rfind("PDU ", 0) != 0) return false;
    std::vector<std::string> words;
    for (size_t pos = 0; pos <= line.size();) {
      const size_t sp = line.find(' ', pos);
      words.push_back(line.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
      if (sp == std::string::npos) break;
      pos = sp + 1;
    }
    if (words.size() < 3) return false;
    p.operation = words[2];
    for (size_t i = 3; i < words.size(); ++i) {
      const size_t eq = words[i].find('=');
      if (eq != std::string::npos) p.fields[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return true;
  }
  // The field's value decoded; "" when absent.
  std::string Text(const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) return {};
    std::string out;
    const std::string& s = it->second;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }
  long Number(const std::string& key) const {
    const std::string t = Text(key);
    return t.empty() ? -1 : std::stol(t);
  }
};

// The fake SMSC as a child process: commands on its stdin, event lines from
// its stdout.
class PythonSmsc {
 public:
  PythonSmsc() = default;
  PythonSmsc(const PythonSmsc&) = delete;
  PythonSmsc& operator=(const PythonSmsc&) = delete;
  ~PythonSmsc() {
    if (to_child_ >= 0) close(to_child_);  // the script ends when stdin closes
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_child_ >= 0) close(from_child_);
  }

  std::string Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return "pipe failed";
    const std::string port = std::to_string(testing_support::FreePort());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", GW_CIMD_SMSC, "--port", port.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (pid_ < 0) return "fork failed";
    reader_ = std::thread([this] { ReadLines(); });
    std::string listen;
    if (!WaitLine("LISTEN ", &listen)) return "python3 did not start the SMSC";
    port_ = std::stoi(listen.substr(7));
    return {};
  }

  int port() const { return port_; }

  // Sends a command and waits until the SMSC has carried it out.
  bool Command(const std::string& line) {
    const std::string verb = line.substr(0, line.find(' '));
    const std::string text = line + "\n";
    if (write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return false;
    }
    return WaitLine("OK " + verb);
  }

  // The next line, not taken yet, that starts with prefix; it is then taken.
  bool WaitLine(const std::string& prefix, std::string* found = nullptr) {
    std::unique_lock<std::mutex> lock(mu_);
    bool matched = false;
    cv_.wait_for(lock, kDeadline, [&] {
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (!taken_[i] && lines_[i].rfind(prefix, 0) == 0) {
          taken_[i] = true;
          if (found) *found = lines_[i];
          matched = true;
          return true;
        }
      }
      return eof_;
    });
    return matched;
  }

  // The next packet of that operation ("03", "70") the SMSC received.
  std::optional<PeerPdu> WaitPdu(const std::string& operation) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<PeerPdu> out;
    cv_.wait_for(lock, kDeadline, [&] {
      for (size_t i = 0; i < lines_.size(); ++i) {
        PeerPdu p;
        if (!taken_[i] && PeerPdu::Parse(lines_[i], p) && p.operation == operation) {
          taken_[i] = true;
          out = std::move(p);
          return true;
        }
      }
      return eof_;
    });
    return out;
  }

 private:
  void ReadLines() {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(from_child_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mu_);
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, nl));
        taken_.push_back(false);
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
  bool eof_ = false;
};

// What the receive callback got, all eight arguments.
struct Received {
  std::string link, sender, recipient, udh, message;
  int pid = 0, dcs = 0, binary = 0;
};
std::mutex g_mu;
std::vector<Received> g_received;

int OnReceive(const char* link, const char* sender, const char* recipient, int pid, int dcs,
              const char* udh, const char* message, int binary) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_received.push_back({link, sender, recipient, udh, message, pid, dcs, binary});
  // The host could not store this one.
  return std::string_view(message) == "not stored" ? 0 : 1;
}

// The percent-encoded form the SMSC's commands take.
std::string Quote(std::string_view s) {
  std::string out;
  char cell[4];
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(cell, sizeof cell, "%%%02X", c);
      out += cell;
    }
  }
  return out;
}

class CimdPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    setenv("TIRZEL_PROGRAM_DIR", dir_.path().c_str(), 1);
    gw::SetIniFiles(dir_.file("GORVAN.INI"), dir_.file("PLENKO.INI"));
    std::filesystem::create_symlink(std::filesystem::path(GW_OUT_DIR) / "libtrevane.so",
                                    dir_.file("libtrevane.so"));
    lib_ = gw::BoundLibrary::Bind("TREVANE.DLL", gw::CimdLibraryEntryPoints());
    ASSERT_TRUE(lib_) << "libtrevane.so lacks an entry point or does not load";
    connect_ = lib_->Function<CIMDConnectFn>("CIMDConnect");
    bind_ = lib_->Function<CIMDBindFn>("CIMDBind");
    submit_ = lib_->Function<CIMDSubmitMessageFn>("CIMDSubmitMessage");
    check_ = lib_->Function<CIMDCheckLinkStatusFn>("CIMDCheckLinkStatus");
    enquire_ = lib_->Function<CIMDEnquireLinkFn>("CIMDEnquireLink");
    yield_ = lib_->Function<CIMDYieldFn>("CIMDYield");
    error_text_ = lib_->Function<CIMDErrorTextFn>("CIMDErrorText");
    lib_->Function<CIMDSetDebugModeFn>("CIMDSetDebugMode")(1);
    lib_->Function<CIMDSetReceiveMessageCallbackFnType>("CIMDSetReceiveMessageCallback")(
        &OnReceive);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_received.clear();
    }
    ASSERT_EQ(smsc_.Start(), "");
  }

  void TearDown() override {
    for (int s : sockets_) close(s);
  }

  int Connect() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockets_.push_back(s);
    EXPECT_EQ(connect_(kLink, s, "127.0.0.1", smsc_.port()), 0);
    return s;
  }

  int LoggedIn() {
    const int s = Connect();
    EXPECT_EQ(bind_(kLink, s, "user", "secret"), 0);
    EXPECT_TRUE(smsc_.WaitPdu("01"));
    return s;
  }

  // Yields until the callback has had n messages in all.
  bool YieldUntilReceived(const char* link, int s, size_t n) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      yield_(link, s, 1);
      std::lock_guard<std::mutex> lock(g_mu);
      if (g_received.size() >= n) return true;
    }
    return false;
  }

  Received Last() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_received.empty() ? Received{} : g_received.back();
  }

  platform::TempDir dir_;
  std::optional<gw::BoundLibrary> lib_;
  PythonSmsc smsc_;
  std::vector<int> sockets_;
  CIMDConnectFn connect_ = nullptr;
  CIMDBindFn bind_ = nullptr;
  CIMDSubmitMessageFn submit_ = nullptr;
  CIMDCheckLinkStatusFn check_ = nullptr;
  CIMDEnquireLinkFn enquire_ = nullptr;
  CIMDYieldFn yield_ = nullptr;
  CIMDErrorTextFn error_text_ = nullptr;
};

TEST_F(CimdPeerTest, LoginWithRightAndWrongPassword) {
  const int good = Connect();
  EXPECT_EQ(bind_(kLink, good, "user", "secret"), 0);
  auto login = smsc_.WaitPdu("01");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Text("010"), "user");
  EXPECT_EQ(login->Text("011"), "secret");
  EXPECT_EQ(login->Text("sum"), "1");      // the SMSC checked our checksum
  EXPECT_EQ(login->Number("num") % 2, 1);  // client packets are odd

  const int bad = Connect();
  const int r = bind_(kLink, bad, "user", "wrong");
  EXPECT_EQ(r, 100);
  EXPECT_STREQ(error_text_(r), "ERROR: Invalid login");
}

TEST_F(CimdPeerTest, SubmitsTextWithEuroAndSpecialCharacters) {
  const int s = LoggedIn();
  const std::string text = "5\xE2\x82\xAC {ok} [x] ~ \xC3\xA4_\xC3\xB6 \xC3\x9F @$ \xCE\x94";
  EXPECT_EQ(submit_(kLink, s, "+4470000", "", "+4471111", 0, 0, "", text.c_str(), 0, 0), 0);
  auto p = smsc_.WaitPdu("03");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Text("text"), text);
  EXPECT_EQ(p->Text("021"), "+4471111");
  EXPECT_EQ(p->Text("023"), "+4470000");
  EXPECT_EQ(p->Text("056"), "");  // no status report asked for
  EXPECT_EQ(p->Number("num") % 2, 1);

  EXPECT_EQ(submit_(kLink, s, "Shop_\xC3\x84", "", "4471111", 0, 0, "", "hi", 0, 0), 0);
  p = smsc_.WaitPdu("03");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Text("alpha"), "Shop_\xC3\x84");
  EXPECT_EQ(p->Text("023"), "");

  const int r = submit_(kLink, s, "1", "", "000", 0, 0, "", "x", 0, 0);
  EXPECT_EQ(r, 300);
  EXPECT_STREQ(error_text_(r), "ERROR: Incorrect destination address");
}

TEST_F(CimdPeerTest, BinaryWithUdhAndItsStatusReportMappedBack) {
  const int s = LoggedIn();
  EXPECT_EQ(submit_(kLink, s, "+4470000", "", "+4471111", 0, 0xF5, "0605040B8423F0", "C0FFEE",
                    TREVANE_FLAG_RECEIPT_REQUESTED, 1),
            0);
  auto p = smsc_.WaitPdu("03");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Text("032"), "0605040B8423F0");
  EXPECT_EQ(p->Text("034"), "C0FFEE");
  EXPECT_EQ(p->Text("033"), "");
  EXPECT_EQ(p->Text("030"), "245");
  EXPECT_EQ(p->Text("056"), "14");
  std::string stamp_line;
  ASSERT_TRUE(smsc_.WaitLine("STAMP ", &stamp_line));
  const std::string stamp = stamp_line.substr(stamp_line.rfind(' ') + 1);

  // The SMSC reports the message delivered.
  ASSERT_TRUE(smsc_.Command("send 23 021=%2B4471111 060=" + stamp + " 061=4 063=240102050607"));
  ASSERT_TRUE(YieldUntilReceived(kLink, s, 1));
  const Received r = Last();
  EXPECT_EQ(r.link, kLink);
  EXPECT_EQ(r.sender, "4471111");     // from the handset
  EXPECT_EQ(r.recipient, "4470000");  // back to our sender, as stored
  EXPECT_EQ(r.binary, 0);
  EXPECT_EQ(r.message, "id:" + stamp +
                           "-4471111 sub:001 dlvrd:001 submit date:" + stamp.substr(0, 10) +
                           " done date:2401020506 stat:DELIVRD err:000 text:");
  auto answer = smsc_.WaitPdu("73");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Number("num") % 2, 0);  // the SMSC's own even number, echoed
  EXPECT_EQ(answer->Text("900"), "");
}

TEST_F(CimdPeerTest, DeliverMessageCallsBackWithEightArguments) {
  const int s = LoggedIn();
  ASSERT_TRUE(smsc_.Command("send 20 021=12345 023=%2B4479999 052=0 text=" +
                            Quote("Gr\xC3\xBC\xC3\x9F"
                                  "e \xE2\x82\xAC 100 {x}")));
  // A connection the SMSC opened to the gateway carries no link name.
  ASSERT_TRUE(YieldUntilReceived(nullptr, s, 1));
  Received r = Last();
  EXPECT_EQ(r.link, "");
  EXPECT_EQ(r.sender, "+4479999");
  EXPECT_EQ(r.recipient, "12345");
  EXPECT_EQ(r.pid, 0);
  EXPECT_EQ(r.dcs, 0);
  EXPECT_EQ(r.udh, "");
  EXPECT_EQ(r.message,
            "Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x82\xAC 100 {x}");
  EXPECT_EQ(r.binary, 0);
  ASSERT_TRUE(smsc_.WaitPdu("70"));

  // Binary with a UDH, in a packet without checksum.
  ASSERT_TRUE(smsc_.Command("send 20 nosum 021=12345 023=555 030=4 032=050003A10201 034=00FF10"));
  ASSERT_TRUE(YieldUntilReceived(kLink, s, 2));
  r = Last();
  EXPECT_EQ(r.dcs, 4);
  EXPECT_EQ(r.udh, "050003A10201");
  EXPECT_EQ(r.message, "00FF10");
  EXPECT_EQ(r.binary, 1);
  std::optional<PeerPdu> answer = smsc_.WaitPdu("70");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Text("900"), "");

  // A message the host did not store is refused, so that the SMSC delivers
  // it again.
  ASSERT_TRUE(smsc_.Command("send 20 021=12345 023=555 text=" + Quote("not stored")));
  ASSERT_TRUE(YieldUntilReceived(kLink, s, 3));
  answer = smsc_.WaitPdu("70");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Text("900"), "9");
}

TEST_F(CimdPeerTest, AliveAndADroppedConnection) {
  const int s = LoggedIn();
  EXPECT_EQ(enquire_(kLink, s, "user"), 0);
  EXPECT_TRUE(smsc_.WaitPdu("40"));
  EXPECT_EQ(check_(kLink, s), 1);

  ASSERT_TRUE(smsc_.Command("drop"));
  bool broken = false;
  for (auto end = std::chrono::steady_clock::now() + kDeadline;
       !broken && std::chrono::steady_clock::now() < end;) {
    broken = check_(kLink, s) == 0;
    if (!broken) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(broken);
  EXPECT_NE(enquire_(kLink, s, "user"), 0);
}

}  // namespace
