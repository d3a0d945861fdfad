#include "relay/delivery/ppg_push.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/http_server.h"
#include "core/http_test_support.h"
#include "core/spool.h"
#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"

namespace gw {
namespace {

using testing::PeerProcess;
using testing::WaitUntil;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// A push proxy gateway stand-in: Python's HTTP server taking the multipart
// body apart with the email package and the control document with minidom.
// Each request is logged as "KEY value" lines ended by "END"; the status of
// the answer is read from the status file at each request.
constexpr const char* kPapPeer = R"PY(
import email, email.policy, http.server, sys, xml.dom.minidom
port_file, log_file, status_file, port = sys.argv[1:5]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length']))
        msg = email.message_from_bytes(
            b'Content-Type: ' + self.headers['Content-Type'].encode() + b'\r\n\r\n' + body,
            policy=email.policy.compat32)
        parts = msg.get_payload()
        doc = xml.dom.minidom.parseString(parts[0].get_payload(decode=True))
        pm = doc.getElementsByTagName('push-message')[0]
        ad = doc.getElementsByTagName('address')[0]
        lines = ['PATH ' + self.path, 'HOST ' + self.headers['Host'],
                 'AUTH ' + (self.headers['Authorization'] or '-'),
                 'TYPE ' + msg.get_content_type() + ';' + msg.get_param('type'),
                 'CONTROLTYPE ' + parts[0].get_content_type(),
                 'PUSHID ' + pm.getAttribute('push-id'),
                 'ADDRESS ' + ad.getAttribute('address-value'),
                 'CONTENTTYPE ' + parts[1]['Content-Type'],
                 'APPID ' + (parts[1]['X-Wap-Application-id'] or '-'),
                 'DATA ' + parts[1].get_payload(decode=True).hex().upper(), 'END']
        with open(log_file, 'a') as f: f.write('\n'.join(lines) + '\n')
        self.send_response(int(open(status_file).read()))
        self.send_header('Content-Length', '0')
        self.end_headers()
s = http.server.HTTPServer(('127.0.0.1', int(port)), H)
open(port_file, 'w').write(str(s.server_address[1]))
s.serve_forever()
)PY";

// One request as the stand-in saw it.
using PeerRequest = std::map<std::string, std::string>;

class PpgPushTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    ResetRelayTextCacheForTesting();
    SetIni("", "[PLENKO]\r\nHostName=relay.example\r\n");
    Relay().stop.store(false);
    queue_ = Path(kPpgQueueDirectory) + "/";
    platform::EnsureDirectory(queue_);
  }
  void TearDown() override {
    ResetRelayTextCacheForTesting();
    SpoolTest::TearDown();
  }

  // Starts the stand-in; false when it did not come up.
  bool StartPeer() {
    WriteFile(Path("pap_peer.py"), kPapPeer);
    SetStatus(202);
    peer_.emplace("python3 " + Path("pap_peer.py") + " " + Path("port") + " " + Path("log") + " " +
                      Path("status") + " " + std::to_string(testing::FreePort()),
                  Path("peer.out"));
    if (!peer_->started()) return false;
    WaitUntil([&] { return !peer_->running() || !ReadFile(Path("port")).empty(); });
    const std::string port = ReadFile(Path("port"));
    if (port.empty()) return false;
    url_ = "127.0.0.1:" + port + "/pap/push";
    return true;
  }
  void SetStatus(int status) { WriteFile(Path("status"), std::to_string(status)); }

  std::vector<PeerRequest> Requests() const {
    std::vector<PeerRequest> out(1);
    std::istringstream in(ReadFile(Path("log")));
    std::string line;
    while (std::getline(in, line)) {
      if (line == "END") {
        out.emplace_back();
        continue;
      }
      const size_t blank = line.find(' ');
      out.back()[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    out.pop_back();
    return out;
  }

  void Queue(const std::string& name, const std::string& text) { WriteFile(queue_ + name, text); }
  std::vector<std::string> Queued() const {
    std::vector<std::string> out;
    for (const auto& e : platform::ListDirectory(queue_)) out.push_back(e.name);
    return out;
  }

  std::string queue_;
  std::string url_;
  std::optional<PeerProcess> peer_;
};

TEST_F(PpgPushTest, PassPushesAcceptedRequestsAndDropsOnesWithoutPhone) {
  ASSERT_TRUE(StartPeer()) << peer_->output();
  Queue("00000001.REQ",
        "[WAPPUSH]\r\nPhoneNumber=+4912345\r\nContentType=application/vnd.wap.mms-message\r\n"
        "XWapApplicationId=x-wap-application:mms.ua\r\nData=8C8298410\r\n");
  Queue("00000002.req",
        "[WAPPUSH]\r\nphonenumber=  +4955555\r\nContentType=application/vnd.wap.sic\r\n"
        "XWapApplicationId=x-example:app\r\nData=02056A00\r\n");
  Queue("00000003.REQ", "[WAPPUSH]\r\nContentType=text/plain\r\nData=41\r\n");
  Queue("00000004.REQ",
        "[WAPPUSH]\r\nPhoneNumber=+4966666\r\nContentType=text/plain\r\nData=41\r\n"
        "\r\nXWapApplicationId=after-the-empty-line\r\n");

  const std::string long_data(3000, 'A');
  Queue("00000005.REQ", "[WAPPUSH]\r\nPhoneNumber=+4977777\r\nContentType=text/plain\r\nData=" +
                            long_data + "\r\n");

  EXPECT_EQ(ProcessPpgQueue(queue_, url_, Relay().stop), 5u);
  EXPECT_TRUE(Queued().empty());

  struct Expected {
    const char* address;
    const char* content_type;
    const char* app_id;
    const char* data;
  };
  const std::vector<Expected> expected = {
      // An odd last digit is dropped; the MMS agent's id travels as its number.
      {"WAPPUSH=+4912345/TYPE=PLMN", "application/vnd.wap.mms-message", "4", "8C829841"},
      {"WAPPUSH=+4955555/TYPE=PLMN", "application/vnd.wap.sic", "x-example:app", "02056A00"},
      {"WAPPUSH=+4966666/TYPE=PLMN", "text/plain", "-", "41"},
      // A long Data line is pushed whole.
      {"WAPPUSH=+4977777/TYPE=PLMN", "text/plain", "-", long_data.c_str()},
  };
  const std::vector<PeerRequest> seen = Requests();
  ASSERT_EQ(seen.size(), expected.size()) << ReadFile(Path("log"));
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].address);
    PeerRequest r = seen[i];
    EXPECT_EQ(r["PATH"], "/pap/push");
    EXPECT_EQ(r["HOST"], url_.substr(0, url_.find('/')));
    EXPECT_EQ(r["AUTH"], "-");
    EXPECT_EQ(r["TYPE"], "multipart/related;application/xml");
    EXPECT_EQ(r["CONTROLTYPE"], "application/xml");
    EXPECT_EQ(r["ADDRESS"], expected[i].address);
    EXPECT_EQ(r["CONTENTTYPE"], expected[i].content_type);
    EXPECT_EQ(r["APPID"], expected[i].app_id);
    EXPECT_EQ(r["DATA"], expected[i].data);
    EXPECT_NE(r["PUSHID"].find("@relay.example"), std::string::npos) << r["PUSHID"];
  }
}

TEST_F(PpgPushTest, RefusedOrUnreachablePushStaysQueuedAndHeldFileIsSkipped) {
  ASSERT_TRUE(StartPeer()) << peer_->output();
  const std::string request =
      "[WAPPUSH]\r\nPhoneNumber=+4912345\r\nContentType=text/plain\r\nData=41\r\n";
  Queue("00000001.REQ", request);

  SetStatus(400);
  EXPECT_EQ(ProcessPpgQueue(queue_, url_, Relay().stop), 0u);
  EXPECT_EQ(
      ProcessPpgQueue(queue_, "127.0.0.1:" + std::to_string(testing::FreePort()), Relay().stop),
      0u);
  EXPECT_EQ(ProcessPpgQueue(queue_, "https://127.0.0.1/pap", Relay().stop), 0u);
  EXPECT_EQ(Queued(), std::vector<std::string>{"00000001.REQ"});
  EXPECT_EQ(Requests().size(), 1u);

  SetStatus(202);
  {
    std::optional<platform::ShareFile> held =
        platform::ShareFile::OpenClaim(queue_ + "00000001.REQ");
    ASSERT_TRUE(held);
    EXPECT_EQ(ProcessPpgQueue(queue_, url_, Relay().stop), 0u);
    EXPECT_EQ(Requests().size(), 1u);
  }
  EXPECT_EQ(ProcessPpgQueue(queue_, url_, Relay().stop), 1u);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(PpgPushTest, RefusedPushIsGivenUpADayAfterItWasQueued) {
  ASSERT_TRUE(StartPeer()) << peer_->output();
  SetStatus(400);
  Queue("00000001.REQ",
        "[WAPPUSH]\r\nPhoneNumber=+4912345\r\nContentType=text/plain\r\nData=41\r\n");
  platform::FakeClock clock(std::chrono::system_clock::now() +
                            std::chrono::minutes(kPpgGiveUpMinutes - 5));
  platform::ScopedClock scoped(&clock);
  EXPECT_EQ(ProcessPpgQueue(queue_, url_, Relay().stop), 0u);
  clock.Advance(std::chrono::minutes(10));
  EXPECT_EQ(ProcessPpgQueue(queue_, url_, Relay().stop), 1u);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(Requests().size(), 2u);  // tried on both passes
}

TEST_F(PpgPushTest, HostileRequestFilesAreReadWithinTheirBounds) {
  for (const std::string& text : std::vector<std::string>{
           "PhoneNumber=" + std::string(1 << 20, '9'),
           "Data=" + std::string(100000, 'A') + "\r\nPhoneNumber=1\r\n",
           std::string("ContentType=\0\xFF\r\nXWapApplicationId=\x01\r\n", 37),
       }) {
    Queue("X.REQ", text);
    std::optional<platform::ShareFile> f = platform::ShareFile::OpenClaim(queue_ + "X.REQ");
    ASSERT_TRUE(f);
    const PpgPushRequest r = ReadPpgPushRequest(f->fd());
    EXPECT_LE(r.phone_number.size(), kPpgValueMax);
    EXPECT_LE(r.content_type.size(), kPpgValueMax);
    EXPECT_LE(r.application_id.size(), kPpgValueMax);
    EXPECT_LE(r.data.size(), kPpgDataMax);
  }
}

TEST_F(PpgPushTest, CredentialsDomainAndHostileValuesReachThePeerIntact) {
  ASSERT_TRUE(StartPeer()) << peer_->output();
  SetIni("",
         "[PLENKO]\r\nHostName=relay.example\r\n"
         "[WAPPPG]\r\nPushAddressDomain=ppg.example\r\nUser=pushuser\r\nPassword=s3cret\r\n");
  ASSERT_TRUE(DeliverWAPPushViaPAPTo(url_, "+49\"<1>&'", "text/plain", "x\r\nInjected: yes", "41"));
  PeerRequest r = Requests().at(0);
  EXPECT_EQ(r["AUTH"], "Basic " + EncodeBase64String("pushuser:s3cret"));
  EXPECT_EQ(r["ADDRESS"], "WAPPUSH=+49\"<1>&'/TYPE=PLMN@ppg.example");
  EXPECT_EQ(r["APPID"], "xInjected: yes");
}

TEST(PpgPushUnitTest, UrlsHeadsAndHexData) {
  struct UrlCase {
    const char* url;
    bool valid;
    const char* host;
    uint16_t port;
    const char* path;
  };
  for (const UrlCase& c : std::vector<UrlCase>{
           {"ppg.example", true, "ppg.example", 80, ""},
           {"HTTP://ppg.example:9090/pap/x  ", true, "ppg.example", 9090, "pap/x"},
           {"http://10.0.0.1/", true, "10.0.0.1", 80, ""},
           {"https://ppg.example/pap", false, "", 80, ""},
           {"http://ppg.example:99999/", false, "", 80, ""},
           {"http://:8080/", false, "", 80, ""},
       }) {
    SCOPED_TRACE(c.url);
    const PpgUrl u = ParsePpgUrl(c.url);
    EXPECT_EQ(u.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }

  PpgUrl u;
  u.host = "ppg.example";
  u.path = "pap";
  u.port = 80;
  std::string head = BuildPapRequestHead(u, {}, "b", 10);
  EXPECT_NE(head.find("POST /pap HTTP/1.0\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nHost: ppg.example\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Authorization"), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\nContent-Length: 10\r\n\r\n")) << head;
  u.port = 8080;
  head = BuildPapRequestHead(u, {}, "b", 10);
  EXPECT_NE(head.find("\r\nHost: ppg.example:8080\r\n"), std::string::npos) << head;

  EXPECT_EQ(PpgHexToBytes("0aFf1"), (std::vector<uint8_t>{0x0A, 0xFF}));
  EXPECT_EQ(PpgHexToBytes("zz"), (std::vector<uint8_t>{0x00}));
}

}  // namespace
}  // namespace gw
