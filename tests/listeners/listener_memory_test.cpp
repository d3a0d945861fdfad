// The memory bound of the web listeners against posts that announce a large
// size and bring little, through the running gateway (gorvans) and relay
// (plenko): twenty such posts of one address that stop, or sixteen that
// trickle just above the floor, hold what they sent (and a window of what
// they bring), never what they announced, within seconds, so uploads of
// other addresses (1 MB, 12 MB, and one at 50 KB a second) are answered
// while the crowd still holds its posts open, about as fast as alone; so are
// uploads to another port of the same relay, which wait for the same memory
// as those to the crowd's own port. Times are printed; the test asserts only
// that each upload is answered while the crowd still holds (it lets go after
// a minute).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/listeners/listener_support.h"
#include "tests/support/gateway_process.h"

namespace {

using namespace listener_test;

// How long the stalled posts hold their connections unless let go earlier.
constexpr int kCrowdHoldSeconds = 60;

// A listener that takes posts, and how a post goes to it.
struct PostCase {
  const char* name;
  ProgramKind program;
  bool mms_sms_link;  // the relay's MMS-to-SMS link server, not its web port
  const char* path;
  const char* content_type;
};

void PrintTo(const PostCase& c, std::ostream* os) {
  *os << c.name;
}

class StalledPostsTest : public ProgramFixture, public ::testing::WithParamInterface<PostCase> {
 protected:
  // Starts the case's program; the port the posts go to.
  uint16_t StartFor(const PostCase& c) {
    RaiseDescriptorLimit();
    uint16_t port = 0;
    if (c.mms_sms_link) {
      port = FreePort();
      WriteFile(
          dir_.file("VASPOUT/SmsRoute/VASP.INI"),
          "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" + std::to_string(port) + "\r\n");
    }
    Start(c.program, "Debug=No\r\n", 4096);
    if (port == 0) port = port_;
    EXPECT_TRUE(WaitFor([&] { return PortOpen(port); })) << program_->Output();
    return port;
  }
};

// A crowd of one address, 127.0.6.1: its connections post with a length of
// 16 MB, send their first bytes, and then send per_second bytes a second
// (none: they stop), for a minute unless let go.
struct Crowd {
  int connections;
  size_t first;
  int per_second;
};

// Where the uploads of others go when not where the crowd posts: another
// listener of the same program, over TLS or not.
struct UploadsTo {
  const PostCase& post;
  uint16_t port;
  bool tls;
};

// The uploads of other addresses go once alone, then beside the crowd as
// soon as all its connections have sent their first bytes, and the fast ones
// once more after that; each prints "ALONE <upload>: <status line> after
// <seconds>", then "BESIDE" and "LATER" lines that end with ", while held"
// (or ", after the crowd let go"). Each is checked to be answered, not "503",
// and (beside the crowd) while the crowd still holds. The uploads go where
// the crowd posts, or to `to`.
void UploadBeside(const std::string& name, const platform::TempDir& dir, const PostCase& c,
                  uint16_t port, const Crowd& crowd, const UploadsTo* to = nullptr) {
  const PostCase& u = to ? to->post : c;
  const auto head = [](const PostCase& post) {
    return std::string("b'POST ") + post.path +
           " HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: " + post.content_type +
           "\\r\\nContent-Length: %d\\r\\n\\r\\n'";
  };
  const std::string said = RunScript(
      dir, "crowd.py", "/usr/bin/python3",
      "import socket, ssl, threading, time\n"
      "PORT, HOLD, STALLERS, ANNOUNCED, FIRST, RATE = " +
          std::to_string(port) + ", " + std::to_string(kCrowdHoldSeconds) + ", " +
          std::to_string(crowd.connections) + ", 16000000, " + std::to_string(crowd.first) + ", " +
          std::to_string(crowd.per_second) + "\nUPLOAD_PORT, TLS = " +
          std::to_string(to ? to->port : port) + ", " + (to && to->tls ? "True" : "False") +
          "\nHEAD = " + head(c) + "\nUPLOAD_HEAD = " + head(u) +
          "\n"
          "MMS = bytes([0x8C, 0x80, 0x98]) + b't1\\0' + bytes([0x8D, 0x90, 0x97]) + "
          "b'+4912345/TYPE=PLMN\\0' + bytes([0x84, 0xA3])\n"
          "def connect(source, port=PORT, tls=False):\n"
          "    s = socket.create_connection(('127.0.0.1', port), 120, "
          "source_address=(source, 0))\n"
          "    if not tls: return s\n"
          "    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
          "    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE\n"
          "    return context.wrap_socket(s)\n"
          "def status_line(s):\n"
          "    data = b''\n"
          "    while b'\\r\\n' not in data:\n"
          "        b = s.recv(4096)\n"
          "        if not b: break\n"
          "        data += b\n"
          "    return data.split(b'\\r\\n')[0].decode(errors='replace') or 'NOTHING'\n"
          "def upload(source, size, rate):\n"
          "    start = time.time()\n"
          "    body = memoryview(MMS + b'x' * (size - len(MMS)))\n"
          "    try:\n"
          "        s = connect(source, UPLOAD_PORT, TLS)\n"
          "        s.sendall(UPLOAD_HEAD % size)\n"
          "        sent = 0\n"
          "        while sent < size:\n"
          "            s.sendall(body[sent:sent + 65536])\n"
          "            sent += 65536\n"
          "            ahead = sent / rate - (time.time() - start) if rate else 0\n"
          "            if ahead > 0: time.sleep(ahead)\n"
          "        status = status_line(s)\n"
          "        s.close()\n"
          "    except Exception as e:\n"
          "        status = 'FAILED ' + type(e).__name__\n"
          "    return status, start, time.time()\n"
          "UPLOADS = [('1 MB', 1 << 20, 0), ('12 MB', 12 << 20, 0),\n"
          "           ('512 KB at 50 KB/s', 512 << 10, 50 << 10)]\n"
          "for name, size, rate in UPLOADS:\n"
          "    status, start, end = upload('127.0.6.2', size, rate)\n"
          "    print('ALONE %s: %s after %.2f s' % (name, status, end - start))\n"
          "release, lock, stalled, all_stalled = (threading.Event(), threading.Lock(), [0],\n"
          "                                       threading.Event())\n"
          "def staller():\n"
          "    s = None\n"
          "    try:\n"
          "        s = connect('127.0.6.1')\n"
          "        s.sendall(HEAD % ANNOUNCED + MMS + b'x' * (FIRST - len(MMS)))\n"
          "    except Exception as e:\n"
          "        print('STALLER FAILED', type(e).__name__)\n"
          "    with lock:\n"
          "        stalled[0] += 1\n"
          "        if stalled[0] == STALLERS: all_stalled.set()\n"
          "    # A tenth of its rate each tenth of a second until let go.\n"
          "    end = time.time() + HOLD\n"
          "    while s and RATE and not release.is_set() and time.time() < end:\n"
          "        try: s.sendall(b'x' * (RATE // 10))\n"
          "        except Exception: break\n"
          "        release.wait(0.1)\n"
          "    release.wait(max(end - time.time(), 0))\n"
          "    if s: s.close()\n"
          "crowd = [threading.Thread(target=staller) for i in range(STALLERS)]\n"
          "crowd_start = time.time()\n"
          "for t in crowd: t.start()\n"
          "all_stalled.wait(HOLD)\n"
          "results = {}\n"
          "def beside(i, name, size, rate):\n"
          "    results[name] = upload('127.0.6.%d' % (3 + i), size, rate)\n"
          "def beside_all(uploads, first):\n"
          "    others = [threading.Thread(target=beside, args=(first + i,) + u)\n"
          "              for i, u in enumerate(uploads)]\n"
          "    for t in others: t.start()\n"
          "    for t in others: t.join()\n"
          "    return {name: results[name] for name, size, rate in uploads}\n"
          "rounds = [('BESIDE', beside_all(UPLOADS, 0)), ('LATER', beside_all(UPLOADS[:2], 3))]\n"
          "release.set()\n"
          "for t in crowd: t.join()\n"
          "for when, answers in rounds:\n"
          "    for name, (status, start, end) in answers.items():\n"
          "        print('%s %s: %s after %.2f s, %s' % (when, name, status, end - start,\n"
          "              'while held' if end < crowd_start + HOLD else 'after the crowd let "
          "go'))\n");
  std::printf("%s beside %s:\n%s", u.name, name.c_str(), said.c_str());
  for (const char* when : {"ALONE ", "BESIDE ", "LATER "}) {
    for (const char* upload : {"1 MB", "12 MB", "512 KB at 50 KB/s"}) {
      if (std::string(when) == "LATER " && upload[0] == '5') continue;
      const std::string prefix = std::string(when) + upload + ": HTTP/1.";
      const size_t at = said.find(prefix);
      ASSERT_NE(at, std::string::npos) << prefix << "\n" << said;
      const std::string line = said.substr(at, said.find('\n', at) - at);
      EXPECT_EQ(line.find(" 503 "), std::string::npos) << line;
      if (std::string(when) != "ALONE ") {
        EXPECT_NE(line.find(", while held"), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ(said.find("FAILED"), std::string::npos) << said;
}

// Twenty posts that send their first 64 KB and stop hold what they sent
// within seconds, not the 16 MB they announced.
TEST_P(StalledPostsTest, UploadsOfOthersAreAnsweredWhileStalledPostsHold) {
  const PostCase& c = GetParam();
  const uint16_t port = StartFor(c);
  UploadBeside("twenty stalled posts", dir_, c, port, {20, 65536, 0});
}

// Sixteen posts that trickle 350 bytes a second, just above the floor, hold
// what they sent and a window of a few seconds of it while others wait, not
// the 16 MB they announced.
TEST_P(StalledPostsTest, UploadsOfOthersAreAnsweredWhileTricklingPostsHold) {
  const PostCase& c = GetParam();
  const uint16_t port = StartFor(c);
  UploadBeside("sixteen posts trickling 350 B/s", dir_, c, port, {16, 1024, 350});
}

const PostCase kPosts[] = {
    {"RelayMm1", kRelay, false, "/mm1", "application/vnd.wap.mms-message"},
    {"RelayMmsToSmsLink", kRelay, true, "/", "application/x-www-form-urlencoded"},
    {"GatewayWeb", kGateway, false, "/", "application/octet-stream"},
};

INSTANTIATE_TEST_SUITE_P(WebPorts, StalledPostsTest, ::testing::ValuesIn(kPosts),
                         [](const ::testing::TestParamInfo<PostCase>& info) {
                           return std::string(info.param.name);
                         });

// Uploads that go to another listener of the relay than the crowd's.
struct OtherPortCase {
  const char* name;
  PostCase uploads;
  bool tls;  // the SSL web port; else the MMS-to-SMS link
};

void PrintTo(const OtherPortCase& c, std::ostream* os) {
  *os << c.name;
}

class CrowdOnAnotherPortTest : public ProgramFixture,
                               public ::testing::WithParamInterface<OtherPortCase> {};

// Sixteen posts to the relay's plain web port (/mm1) that announce 16 MB,
// send their first 64 KB and stop fit the bound together, so that none of
// them waits on that port. Uploads of other addresses to another port of the
// same relay wait for the same memory: the crowd gives back what it does not
// use for them as for uploads to its own port, and they are answered while
// it still holds its posts.
TEST_P(CrowdOnAnotherPortTest, UploadsToAnotherPortAreAnsweredWhileStalledPostsHold) {
  const OtherPortCase& c = GetParam();
  RaiseDescriptorLimit();
  const uint16_t other = FreePort();
  std::string extra = "Debug=No\r\n";
  if (c.tls) {
    MakeServerCertificate();
    extra += "WebPortSSL=" + std::to_string(other) + "\r\n";
  } else {
    WriteFile(dir_.file("VASPOUT/SmsRoute/VASP.INI"),
              "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" + std::to_string(other) + "\r\n");
  }
  Start(kRelay, extra, 4096);
  ASSERT_TRUE(WaitFor([&] { return PortOpen(other); })) << program_->Output();
  const UploadsTo to{c.uploads, other, c.tls};
  UploadBeside("sixteen stalled posts on the plain web port", dir_, kPosts[0], port_,
               {16, 65536, 0}, &to);
}

INSTANTIATE_TEST_SUITE_P(RelayPorts, CrowdOnAnotherPortTest,
                         ::testing::Values(OtherPortCase{"SslWeb",
                                                         {"RelaySslMm1", kRelay, false, "/mm1",
                                                          "application/vnd.wap.mms-message"},
                                                         true},
                                           OtherPortCase{"MmsToSmsLink", kPosts[1], false}),
                         [](const ::testing::TestParamInfo<OtherPortCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
