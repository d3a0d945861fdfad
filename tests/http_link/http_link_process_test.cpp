// The gateway program's HTTP provider links and its SDK link from the
// outside: queue files dropped into Q/ of a running gorvans go to a provider
// written with Python's http.server (provider.py beside this file) on
// 127.0.0.1; the test reads the requests the provider logged, the traffic
// log, the queue and the message-id store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/spool.h"
#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "tests/support/gateway_process.h"
#include "web/sms_queue_writer.h"

namespace {

using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace std::chrono_literals;

// provider.py as a child process.
class Provider {
 public:
  explicit Provider(const std::string& dir)
      : port_file_(dir + "/provider.port"), log_file_(dir + "/provider.log") {}
  ~Provider() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool Start() {
    const std::string port = std::to_string(FreePort());
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", GW_PROVIDER_SCRIPT, port_file_.c_str(), log_file_.c_str(),
             "--port", port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    if (!WaitFor([&] { return !ReadFile(port_file_).empty(); })) return false;
    port_ = static_cast<uint16_t>(std::stoi(ReadFile(port_file_)));
    return true;
  }

  uint16_t port() const { return port_; }
  // Request lines and headers, CR LF ended, in order of arrival.
  std::string Log() const { return ReadFile(log_file_); }
  size_t Requests() const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find("GET "); p != std::string::npos; p = log.find("GET ", p + 1)) ++n;
    return n;
  }

 private:
  std::string port_file_;
  std::string log_file_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

class HttpLinkProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start()) << "python3 did not start the provider";
    link_ = "HTTP - 127.0.0.1:" + std::to_string(provider_.port());
    std::filesystem::create_directories(dir_.file("Q"));
  }

  void TearDown() override {
    if (gw_ && gw_->Running()) StopThroughStatusArea();
    if (HasFailure()) {
      testing_support::PrintLogTail(dir_.file("SMSDEBUG.LOG"));
    }
  }

  // Starts gorvans; ini_tail follows the [GORVAN] keys given.
  void Start(const std::string& gorvan_keys, const std::string& ini_tail) {
    web_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nRetryDelay=1\r\n" + gorvan_keys + ini_tail);
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << gw_->Output();
  }

  // Starts gorvans with the HTTP link and its keys.
  void StartWithLink(const std::string& link_keys, const std::string& gorvan_keys = "") {
    Start("Modem1=" + link_ + "\r\n" + gorvan_keys, "[" + link_ + "]\r\n" + link_keys);
  }

  void StopThroughStatusArea() {
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    int code = 1;
    ASSERT_TRUE(gw_->WaitExit(&code, 60s));
    EXPECT_EQ(code, 0);
  }

  // Queues a text the way the web interface does; the file name.
  std::string Queue(const std::string& text, const std::string& recipient,
                    const std::string& sender = "4470000") {
    gw::SmsQueueFields f;
    f.submitted_by = "127.0.0.1";
    f.submit_user = "acme";
    f.phone_number = recipient;
    f.sender = sender;
    f.data = text;
    const std::string content = gw::SmsQueueFileText(f, gw::QueueKeyOrder::kSingle);
    std::optional<std::string> path = gw::CreateUniqueFile(dir_.file("Q/"), "req", content);
    EXPECT_TRUE(path);
    return path ? std::filesystem::path(*path).filename().string() : "";
  }

  std::vector<std::string> QueueFiles(const std::string& extension = ".req") const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"), ec)) {
      if (e.path().extension() == extension) names.push_back(e.path().filename());
    }
    return names;
  }

  std::string SmsOutLog() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
      if (e.path().filename().string().rfind("SMSOUT", 0) == 0) all += ReadFile(e.path());
    }
    return all;
  }

  platform::TempDir dir_;
  Provider provider_{dir_.path()};
  std::string prefix_ = "gwhttp" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  std::string link_;
  uint16_t web_port_ = 0;
  std::unique_ptr<ProgramProcess> gw_;
};

// A queued text leaves as the GET the template describes, with its values
// encoded and the Host header of the provider; the provider's id goes on the
// SMSOUT line and into the message-id store for its delivery report.
TEST_F(HttpLinkProcessTest, TextLeavesAsTheTemplatedGet) {
  StartWithLink(
      "TemplateText=/send?to=@@PhoneNumber@@&from=@@Sender@@&msg=@@Text@@\r\n"
      "RemovePlus=Yes\r\nTrackHTTPReceipts=Yes\r\n");
  const std::string name = Queue("hello world & more", "+447700900001");
  ASSERT_TRUE(WaitFor([&] { return QueueFiles().empty(); })) << SmsOutLog();
  ASSERT_TRUE(WaitFor([&] { return SmsOutLog().find("OK -- " + link_) != std::string::npos; }));
  const std::string log = provider_.Log();
  EXPECT_NE(log.find("GET /send?to=447700900001&from=4470000&msg=hello%20world%20%26%20more "
                     "HTTP/1.1\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Host: 127.0.0.1:" + std::to_string(provider_.port()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(provider_.Requests(), 1u);
  EXPECT_NE(SmsOutLog().find("SMSCMsgId=P1"), std::string::npos) << SmsOutLog();

  setenv("TIRZEL_PROGRAM_DIR", dir_.path().c_str(), 1);
  char id[100] = {}, user[100] = {}, recipient[150] = {}, sender[150] = {};
  long long submitted = 0;
  const int found = SMSCMessageIdGet2("HTTP", "P1", id, sizeof id, user, sizeof user, recipient,
                                      sizeof recipient, sender, sizeof sender, &submitted);
  unsetenv("TIRZEL_PROGRAM_DIR");
  ASSERT_NE(found, 0);
  EXPECT_EQ(std::string(id), name.substr(0, name.find('.')));
  EXPECT_EQ(std::string(user), "acme");
  EXPECT_EQ(std::string(recipient), "+447700900001");
}

// Whatever a text or a sender holds arrives as that one parameter, as the
// provider's own URL decoder reads it: line breaks, '#', '%', '+', '=', '&'
// and non-ASCII text. A long text in Cyrillic, nine times as long once
// percent-encoded, still goes as one well-formed request with its Host
// header.
TEST_F(HttpLinkProcessTest, EveryValueArrivesAsItsOwnParameter) {
  StartWithLink("TemplateText=/send?to=@@PhoneNumber@@&from=@@Sender@@&msg=@@Text@@&end=1\r\n");
  std::string cyrillic;
  for (int i = 0; i < 1500; ++i) cyrillic += "\xD0\xB6";  // U+0436
  const struct {
    std::string text;
    std::string sender;
    std::string text_json;  // as the provider's JSON line shows it
  } cases[] = {
      {"a\nX-Injected: 1\n#frag 50% a+b=c&to=999", "Shop&Co #1",
       "a\\nX-Injected: 1\\n#frag 50% a+b=c&to=999"},
      {cyrillic + " \xE2\x82\xAC", "+4470000", cyrillic + " \xE2\x82\xAC"},
  };
  for (const auto& c : cases) Queue(c.text, "447700900003", c.sender);
  ASSERT_TRUE(WaitFor([&] { return QueueFiles().empty(); }, 30s)) << SmsOutLog();
  const std::string log = provider_.Log();
  for (const auto& c : cases) {
    const std::string args = "ARGS {\"to\": [\"447700900003\"], \"from\": [\"" + c.sender +
                             "\"], \"msg\": [\"" + c.text_json + "\"], \"end\": [\"1\"]}\r\n";
    EXPECT_NE(log.find(args), std::string::npos) << c.sender << "\n" << log.substr(0, 3000);
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(provider_.port()) + "\r\n";
  EXPECT_EQ(testing_support::Occurrences(log, host), 2u);
  EXPECT_EQ(provider_.Requests(), 2u);
  EXPECT_EQ(SmsOutLog().find("status code"), std::string::npos) << SmsOutLog();
}

// A long UCS-2 message of 31 segments on a link that sends long messages
// whole: one request carries the data of every segment, in order, and all
// segment files go with it, each with its own OK line.
TEST_F(HttpLinkProcessTest, JoinedSegmentsAllArrive) {
  StartWithLink(
      "SendLongMessage=Yes\r\n"
      "TemplateBinary=/bin?to=@@PhoneNumber@@&data=@@Data@@&udh=@@UDH@@\r\n");
  constexpr unsigned kCount = 31;
  std::filesystem::create_directories(dir_.file("staging"));
  std::string whole;
  for (unsigned n = 1; n <= kCount; ++n) {
    gw::SmsQueueFields f;
    f.submitted_by = "127.0.0.1";
    f.submit_user = "acme";
    f.phone_number = "447700900004";
    f.sender = "4470000";
    f.binary = true;
    f.dcs = 8;
    char udh[16];
    std::snprintf(udh, sizeof udh, "0500032A%02X%02X", kCount, n);
    f.udh = udh;
    char unit[8];
    std::snprintf(unit, sizeof unit, "00%02X", 'A' + n % 26);
    for (int i = 0; i < 67; ++i) f.data += unit;  // 67 UCS-2 characters
    whole += f.data;
    const std::string name =
        "SAR-447700900004-2A-" + std::to_string(kCount) + "-" + std::to_string(n) + ".req";
    WriteFile(dir_.file("staging/" + name), gw::SmsQueueFileText(f, gw::QueueKeyOrder::kSingle));
    std::filesystem::rename(dir_.file("staging/" + name), dir_.file("Q/" + name));
  }
  ASSERT_TRUE(WaitFor([&] { return QueueFiles().empty(); }, 30s)) << SmsOutLog();
  EXPECT_EQ(provider_.Requests(), 1u);
  const std::string log = provider_.Log();
  EXPECT_NE(log.find("ARGS {\"to\": [\"447700900004\"], \"data\": [\"" + whole +
                     "\"], \"udh\": [\"\"]}\r\n"),
            std::string::npos)
      << log.substr(0, 600);
  const std::string out = SmsOutLog();
  size_t ok = 0;
  for (size_t p = out.find("OK -- " + link_); p != std::string::npos;
       p = out.find("OK -- " + link_, p + 1)) {
    ++ok;
  }
  EXPECT_EQ(ok, kCount) << out;
}

// A message longer than a client may submit that another writer queued (a
// 2-way reply sent as it is, say) is read whole: here it reaches the local
// account its number is routed to.
TEST_F(HttpLinkProcessTest, LongerMessageIsReadWhole) {
  StartWithLink("TemplateText=/send?to=@@PhoneNumber@@&msg=@@Text@@\r\n",
                "[Inbound SMS Routing]\r\nbob=+4490\r\n");
  const std::string text = std::string(8191, 'w') + "-the end";
  Queue(text, "+4490");
  std::string delivered;
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("USERS/bob/Q"), ec)) {
      delivered = ReadFile(e.path().string());
    }
    return !delivered.empty();
  })) << SmsOutLog();
  const size_t data = delivered.find("\r\nData=");
  ASSERT_NE(data, std::string::npos) << delivered.substr(0, 300);
  EXPECT_EQ(delivered.substr(data + 7, delivered.find("\r\n", data + 2) - data - 7), text);
  EXPECT_EQ(provider_.Requests(), 0u);
}

// A provider that answers with an error status: the message is retried, and
// given up once RetryMaxAttempts is used up, with its failure copy kept.
TEST_F(HttpLinkProcessTest, ProviderErrorIsRetriedThenGivenUp) {
  StartWithLink("TemplateText=/fail?to=@@PhoneNumber@@\r\n", "RetryMaxAttempts=1\r\n");
  const std::string name = Queue("doomed", "447700900002");
  const std::string error = "HTTPSMSC:  Connection failed, HTTP status code = 500.";
  ASSERT_TRUE(WaitFor([&] { return QueueFiles().empty(); }, 30s)) << SmsOutLog();
  const std::string out = SmsOutLog();
  EXPECT_NE(out.find("Retry Pending - " + error + " -- " + link_), std::string::npos) << out;
  EXPECT_NE(out.find(error + " -- " + link_), std::string::npos);
  EXPECT_EQ(out.find("OK -- "), std::string::npos);
  EXPECT_EQ(provider_.Requests(), 2u);
  EXPECT_EQ(QueueFiles(".ERR").size(), 1u);
}

// The virtual SDK link sends a recipient listed in [SDKLink] to the host and
// port listed there, with its default template.
TEST_F(HttpLinkProcessTest, SdkRecipientReachesItsHost) {
  const std::string server = "127.0.0.1:" + std::to_string(provider_.port());
  Start("", "[SDKLink]\r\n447700900123=" + server + "\r\n");
  Queue("Hi", "447700900123", "1234");
  ASSERT_TRUE(WaitFor([&] { return QueueFiles().empty(); })) << SmsOutLog();
  const std::string log = provider_.Log();
  EXPECT_NE(log.find("GET /?PhoneNumber=447700900123&Sender=1234&Text=Hi HTTP/1.1\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Host: " + server + "\r\n"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] {
    return SmsOutLog().find("OK -- SDKLINK - VirtualSMSC") != std::string::npos;
  })) << SmsOutLog();
}

}  // namespace
