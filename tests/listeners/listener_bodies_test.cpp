// Request bodies in flight against crowds of posts, through the running
// gateway (gorvans) and relay (plenko): posts that announce 16 MB and stop
// after 64 KB (480 of 24 addresses), trickle 350 bytes a second (200 of 20
// addresses), send 4 MB of a chunked body and stop (64 of one address), or
// send 1.3 MB and stop (200 of 20 addresses). What they sent waits on disk,
// each post holding its connection place, so uploads of other addresses
// (1 MB and 12 MB, on the crowd's port or another port of the relay) are
// answered while the crowd still holds its posts, about as fast as alone,
// and the program's resident size stays near idle. A chunked upload at
// 10 KB/s and one that pauses 30 s mid-body are answered beside such a
// crowd. Posts that wait for their log-in's turn wait with their bodies on
// disk too. Posts and mails that wait for their turn at the gate for
// finished bodies hold no worker: others are served meanwhile. Times and sizes are printed; the tests assert that each upload is
// answered (not "503") while the crowd holds, the resident size within a
// margin, and that no body file is left once the crowd has gone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/connection_server.h"
#include "core/password_scramble.h"
#include "platform/os/socket.h"
#include "tests/listeners/listener_support.h"
#include "tests/support/gateway_process.h"
#include "tests/support/relay_accounts.h"

namespace {

using namespace listener_test;

// How long the crowd holds its posts unless let go earlier: the uploads
// beside it are answered well within it (they took 20 to 130 s while posts
// held memory for what they announced or sent).
constexpr int kCrowdHoldSeconds = 20;
// The resident size a program may take beyond idle while a crowd holds:
// each post under way keeps 64 KB in memory at most.
constexpr size_t kCrowdMemoryMargin = size_t{96} << 20;
// The peak resident size a program may take beyond idle while guesses with
// bodies of 8 MB wait for their turns: none is read back.
constexpr size_t kGuessMemoryMargin = size_t{48} << 20;

// Python that looks at the program pid from outside: its peak resident size
// in MB (peak(), counted from the last write of '5' to its clear_refs) and
// the body files it has open in its program directory's TEMP/
// (body_files()).
std::string PythonLooks(pid_t pid, const platform::TempDir& dir) {
  return "import os\n"
         "PID, TEMP = " +
         std::to_string(pid) + ", '" + dir.file("TEMP") +
         "'\n"
         "def peak():\n"
         "    for line in open('/proc/%d/status' % PID):\n"
         "        if line.startswith('VmHWM:'): return int(line.split()[1]) >> 10\n"
         "def body_files():\n"
         "    n = 0\n"
         "    for fd in os.listdir('/proc/%d/fd' % PID):\n"
         "        try:\n"
         "            if os.readlink('/proc/%d/fd/%s' % (PID, fd)).startswith(TEMP): n += 1\n"
         "        except OSError: pass\n"
         "    return n\n"
         "# The most body files open while fn runs, looked at every 0.1 s, and\n"
         "# what fn gave back.\n"
         "def most_on_disk(fn):\n"
         "    most, done = [0], threading.Event()\n"
         "    def look():\n"
         "        while not done.wait(0.1): most[0] = max(most[0], body_files())\n"
         "    looker = threading.Thread(target=look)\n"
         "    looker.start()\n"
         "    out = fn()\n"
         "    done.set()\n"
         "    looker.join()\n"
         "    return most[0], out\n";
}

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

class StalledPostsBase : public ProgramFixture {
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

class StalledPostsTest : public StalledPostsBase, public ::testing::WithParamInterface<PostCase> {};
class StalledPostsTestSlow : public StalledPostsBase {};

// A crowd of addresses 127.0.7.1 onwards: its connections post with a
// length of 16 MB (or chunked, as one chunk of 16 MB), send their first
// bytes, and then send per_second bytes a second (none: they stop), until
// let go.
struct Crowd {
  const char* name;
  int connections;
  int addresses;
  size_t first;
  int per_second;
  bool chunked;
};

// What goes beside the crowd: the usual uploads (1 MB and 12 MB at line
// speed, alone, beside the crowd, and again later), or slow ones (a chunked
// 1 MB at 10 KB/s, and 1 MB that pauses 30 s mid-body).
enum class Uploads { kUsual, kSlow };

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
void UploadBeside(const platform::TempDir& dir, pid_t pid, const PostCase& c, uint16_t port,
                  const Crowd& crowd, const UploadsTo* to = nullptr,
                  Uploads uploads = Uploads::kUsual) {
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  const bool slow = uploads == Uploads::kSlow;
  const PostCase& u = to ? to->post : c;
  const auto head = [](const PostCase& post) {
    return std::string("b'POST ") + post.path +
           " HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: " + post.content_type +
           "\\r\\nContent-Length: %d\\r\\n\\r\\n'";
  };
  const std::string said = RunScript(
      dir, "crowd.py", "/usr/bin/python3",
      "import os, socket, ssl, threading, time\n"
      "PORT, HOLD, STALLERS, ADDRESSES, ANNOUNCED, FIRST, RATE, CHUNKED = " +
          std::to_string(port) + ", " + std::to_string(slow ? 150 : kCrowdHoldSeconds) + ", " +
          std::to_string(crowd.connections) + ", " + std::to_string(crowd.addresses) +
          ", 16000000, " + std::to_string(crowd.first) + ", " + std::to_string(crowd.per_second) +
          ", " + (crowd.chunked ? "True" : "False") +
          "\nUPLOAD_PORT, TLS, PID, SLOW = " + std::to_string(to ? to->port : port) + ", " +
          (to && to->tls ? "True" : "False") + ", " + std::to_string(pid) + ", " +
          (slow ? "True" : "False") + "\nHEAD = " + head(c) + "\nUPLOAD_HEAD = " + head(u) +
          "\n"
          "MMS = bytes([0x8C, 0x80, 0x98]) + b't1\\0' + bytes([0x8D, 0x90, 0x97]) + "
          "b'+4912345/TYPE=PLMN\\0' + bytes([0x84, 0xA3])\n"
          "def chunked_head(head):\n"
          "    return head.replace(b'Content-Length: %d', b'Transfer-Encoding: chunked')\n"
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
          "def resident():\n"
          "    for line in open('/proc/%d/status' % PID):\n"
          "        if line.startswith('VmRSS:'): return int(line.split()[1]) >> 10\n"
          "def upload(source, size, rate, chunked=False, pause=0):\n"
          "    start = time.time()\n"
          "    body = memoryview(MMS + b'x' * (size - len(MMS)))\n"
          "    try:\n"
          "        s = connect(source, UPLOAD_PORT, TLS)\n"
          "        s.sendall(chunked_head(UPLOAD_HEAD) if chunked else UPLOAD_HEAD % size)\n"
          "        sent, paused = 0, not pause\n"
          "        while sent < size:\n"
          "            piece = body[sent:sent + (1024 if rate else 65536)]\n"
          "            s.sendall(b'%x\\r\\n' % len(piece) + piece + b'\\r\\n' if chunked else "
          "piece)\n"
          "            sent += len(piece)\n"
          "            if not paused and sent >= size // 2:\n"
          "                paused = True\n"
          "                time.sleep(pause)\n"
          "            ahead = sent / rate - (time.time() - start) if rate else 0\n"
          "            if ahead > 0: time.sleep(ahead)\n"
          "        if chunked: s.sendall(b'0\\r\\n\\r\\n')\n"
          "        status = status_line(s)\n"
          "        s.close()\n"
          "    except Exception as e:\n"
          "        status = 'FAILED ' + type(e).__name__\n"
          "    return status, start, time.time()\n"
          "UPLOADS = ([('1 MB chunked at 10 KB/s', 1 << 20, 10 << 10, True, 0),\n"
          "            ('1 MB pausing 30 s', 1 << 20, 0, False, 30)] if SLOW else\n"
          "           [('1 MB', 1 << 20, 0, False, 0), ('12 MB', 12 << 20, 0, False, 0)])\n"
          "for name, size, rate, chunked, pause in ([] if SLOW else UPLOADS):\n"
          "    status, start, end = upload('127.0.6.2', size, rate, chunked, pause)\n"
          "    print('ALONE %s: %s after %.2f s' % (name, status, end - start))\n"
          "release, lock, stalled, all_stalled = (threading.Event(), threading.Lock(), [0],\n"
          "                                       threading.Event())\n"
          "def staller(i):\n"
          "    s = None\n"
          "    try:\n"
          "        s = connect('127.0.7.%d' % (1 + i % ADDRESSES))\n"
          "        first = MMS + b'x' * (FIRST - len(MMS))\n"
          "        if CHUNKED: s.sendall(chunked_head(HEAD) + b'%x\\r\\n' % ANNOUNCED + first)\n"
          "        else: s.sendall(HEAD % ANNOUNCED + first)\n"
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
          "crowd = [threading.Thread(target=staller, args=(i,)) for i in range(STALLERS)]\n"
          "for t in crowd: t.start()\n"
          "all_stalled.wait(HOLD)\n"
          "crowd_start = time.time()\n"
          "results = {}\n"
          "def beside(i, name, size, rate, chunked, pause):\n"
          "    results[name] = upload('127.0.6.%d' % (3 + i), size, rate, chunked, pause)\n"
          "def beside_all(uploads, first):\n"
          "    others = [threading.Thread(target=beside, args=(first + i,) + u)\n"
          "              for i, u in enumerate(uploads)]\n"
          "    for t in others: t.start()\n"
          "    for t in others: t.join()\n"
          "    return {u[0]: results[u[0]] for u in uploads}\n"
          "rounds = [('BESIDE', beside_all(UPLOADS, 0))]\n"
          "print('RESIDENT WHILE HELD %d MB' % resident())\n"
          "if not SLOW: rounds.append(('LATER', beside_all(UPLOADS, 3)))\n"
          "release.set()\n"
          "for t in crowd: t.join()\n"
          "for when, answers in rounds:\n"
          "    for name, (status, start, end) in answers.items():\n"
          "        print('%s %s: %s after %.2f s, %s' % (when, name, status, end - start,\n"
          "              'while held' if end < crowd_start + HOLD else 'after the crowd let "
          "go'))\n");
  std::printf("%s beside %s:\n%s", u.name, crowd.name, said.c_str());
  const char* const usual[] = {"1 MB", "12 MB"};
  const char* const slow_ones[] = {"1 MB chunked at 10 KB/s", "1 MB pausing 30 s"};
  for (const char* when : {"ALONE ", "BESIDE ", "LATER "}) {
    if (slow && std::string(when) != "BESIDE ") continue;
    for (const char* upload : slow ? slow_ones : usual) {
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
  const size_t at = said.find("RESIDENT WHILE HELD ");
  ASSERT_NE(at, std::string::npos) << said;
  const size_t held_mb = std::strtoul(said.c_str() + at + 20, nullptr, 10);
  EXPECT_LE(held_mb, (idle + kCrowdMemoryMargin) >> 20) << "idle " << (idle >> 20) << " MB";
  EXPECT_EQ(said.find("FAILED"), std::string::npos) << said;
}

// The crowds of the issue's evidence, each against the uploads of others.
const Crowd kCrowds[] = {
    {"480 posts of 24 addresses that announce 16 MB and stop after 64 KB", 480, 24, 65536, 0,
     false},
    {"200 posts of 20 addresses trickling 350 B/s", 200, 20, 1024, 350, false},
    {"64 chunked posts of one address that send 4 MB and stop", 64, 1, 4 << 20, 0, true},
    {"200 posts of 20 addresses that send 1.3 MB and stop", 200, 20, 1300000, 0, false},
};

// Each crowd against uploads of others to its own port, and no body file
// left once it has gone.
TEST_P(StalledPostsTest, UploadsOfOthersAreAnsweredWhileCrowdsHold) {
  const PostCase& c = GetParam();
  const uint16_t port = StartFor(c);
  for (const Crowd& crowd : kCrowds) {
    SCOPED_TRACE(crowd.name);
    UploadBeside(dir_, program_->pid(), c, port, crowd);
    EXPECT_TRUE(WaitFor([&] { return OpenBodyFiles(program_->pid(), dir_.path()).files == 0; }));
    EXPECT_TRUE(NoBodyFileNamed(dir_.path()));
  }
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

// A chunked upload at 10 KB/s and one that pauses 30 s mid-body are
// answered beside 200 posts that sent 1.3 MB and stopped: nothing holds a
// slow client to a time of its own while its connection and its bytes keep
// to their bounds. (About two minutes: the slow upload takes 100 s.)
TEST_F(StalledPostsTestSlow, SlowAndPausingUploadsAreAnsweredBesideAHeavyCrowd) {
  const uint16_t port = StartFor(kPosts[0]);
  UploadBeside(dir_, program_->pid(), kPosts[0], port, kCrowds[3], nullptr, Uploads::kSlow);
}

// Mail sessions of 8 addresses (25 each, 200 in all) that send 1.3 MB of a
// message after DATA and stop, or 64 KB: a mail of 10 MB from another address
// is taken beside them about as fast as alone, the relay's resident size
// stays near idle, and no body file is left once the crowd has gone.
TEST_F(StalledPostsTestSlow, AMailOfTenMegabytesIsTakenBesideStalledMessages) {
  RaiseDescriptorLimit();
  const uint16_t smtp = FreePort();
  Start(kRelay, "Debug=No\r\nDomainName=relay.test\r\nSMTPPort=" + std::to_string(smtp) + "\r\n",
        4096);
  ASSERT_TRUE(WaitFor([&] { return PortOpen(smtp); })) << program_->Output();
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  for (const size_t first : {size_t{1300000}, size_t{65536}}) {
    SCOPED_TRACE(first);
    const std::string said = RunScript(
        dir_, "mail_crowd.py", "/usr/bin/python3",
        "import smtplib, socket, threading, time\n"
        "PORT, PID, FIRST, HOLD = " +
            std::to_string(smtp) + ", " + std::to_string(pid) + ", " + std::to_string(first) +
            ", " + std::to_string(kCrowdHoldSeconds) +
            "\n"
            "def resident():\n"
            "    for line in open('/proc/%d/status' % PID):\n"
            "        if line.startswith('VmRSS:'): return int(line.split()[1]) >> 10\n"
            "MAIL = b'Subject: big\\r\\n\\r\\n' + (b'x' * 998 + b'\\r\\n') * 10000\n"
            "def send(source):\n"
            "    start = time.time()\n"
            "    try:\n"
            "        s = smtplib.SMTP('127.0.0.1', PORT, source_address=(source, 0), timeout=60)\n"
            "        s.ehlo()\n"
            "        s.sendmail('a@outside.example', ['system-user@relay.test'], MAIL)\n"
            "        s.quit()\n"
            "        return 'SENT', start, time.time()\n"
            "    except Exception as e:\n"
            "        return 'FAILED %s %s' % (type(e).__name__, e), start, time.time()\n"
            "status, start, end = send('127.0.0.2')\n"
            "print('ALONE 10 MB mail: %s after %.2f s' % (status, end - start))\n"
            "release, lock, opened, all_open = threading.Event(), threading.Lock(), [0], "
            "threading.Event()\n"
            "def staller(i):\n"
            "    s = None\n"
            "    try:\n"
            "        s = socket.create_connection(('127.0.0.1', PORT), 60, "
            "source_address=('127.0.8.%d' % (1 + i % 8), 0))\n"
            "        f = s.makefile('rb')\n"
            "        f.readline()\n"
            "        for line in [b'EHLO x', b'MAIL FROM:<a@outside.example>', "
            "b'RCPT TO:<system-user@relay.test>', b'DATA']:\n"
            "            s.sendall(line + b'\\r\\n')\n"
            "            while True:\n"
            "                reply = f.readline()\n"
            "                if not reply or reply[3:4] != b'-': break\n"
            "        s.sendall(b'Subject: stalled\\r\\n\\r\\n' + b'y' * FIRST)\n"
            "    except Exception as e:\n"
            "        print('STALLER FAILED', type(e).__name__)\n"
            "    with lock:\n"
            "        opened[0] += 1\n"
            "        if opened[0] == 200: all_open.set()\n"
            "    release.wait(HOLD)\n"
            "    if s: s.close()\n"
            "crowd = [threading.Thread(target=staller, args=(i,)) for i in range(200)]\n"
            "for t in crowd: t.start()\n"
            "all_open.wait(HOLD)\n"
            "crowd_start = time.time()\n"
            "status, start, end = send('127.0.0.3')\n"
            "print('RESIDENT WHILE HELD %d MB' % resident())\n"
            "release.set()\n"
            "for t in crowd: t.join()\n"
            "print('BESIDE 10 MB mail: %s after %.2f s, %s' % (status, end - start,\n"
            "      'while held' if end < crowd_start + HOLD else 'after the crowd let go'))\n");
    std::printf("SMTP beside 200 messages that stop after %zu bytes:\n%s", first, said.c_str());
    EXPECT_NE(said.find("ALONE 10 MB mail: SENT"), std::string::npos) << said;
    EXPECT_NE(said.find("BESIDE 10 MB mail: SENT"), std::string::npos) << said;
    EXPECT_NE(said.find(", while held"), std::string::npos) << said;
    EXPECT_EQ(said.find("FAILED"), std::string::npos) << said;
    const size_t at = said.find("RESIDENT WHILE HELD ");
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_LE(std::strtoul(said.c_str() + at + 20, nullptr, 10), (idle + kCrowdMemoryMargin) >> 20);
    EXPECT_TRUE(WaitFor([&] { return OpenBodyFiles(pid, dir_.path()).files == 0; }));
  }
}

// Posts that wait for their log-in's turn (their address refused a password
// for bob a moment before): 16 addresses each send bob three wrong passwords
// and the right one at once, each with a body of 8 MB. While they wait (each
// checked after the delay of the one before) they hold their connection
// place and their body on disk, not in memory: the resident size stays
// within the margin of idle while they wait. Every one is answered in its
// turn, the right ones served (200), none told 503.
TEST_F(StalledPostsTestSlow, PostsWaitingForTheirLogInsTurnWaitOnDisk) {
  RaiseDescriptorLimit();
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "bob", "secret"));
  Start(kGateway, "Debug=No\r\nWebAuth=Yes\r\n", 4096);
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  const std::string said = RunScript(
      dir_, "turns.py", "/usr/bin/python3",
      PythonClient(port_, false) +
          "import base64, os, select\n"
          "PID, TEMP, ADDRESSES = " +
          std::to_string(pid) + ", '" + dir_.file("TEMP") +
          "', 16\n"
          "BODY = b'x' * (8 << 20)\n"
          "def resident():\n"
          "    for line in open('/proc/%d/status' % PID):\n"
          "        if line.startswith('VmRSS:'): return int(line.split()[1]) >> 10\n"
          "def body_files():\n"
          "    n = 0\n"
          "    for fd in os.listdir('/proc/%d/fd' % PID):\n"
          "        try:\n"
          "            if os.readlink('/proc/%d/fd/%s' % (PID, fd)).startswith(TEMP): n += 1\n"
          "        except OSError: pass\n"
          "    return n\n"
          "def request(password, body=b''):\n"
          "    auth = base64.b64encode(b'bob:' + password).decode()\n"
          "    return ('POST /?Phone=1&Text=turn HTTP/1.0\\r\\nAuthorization: Basic %s\\r\\n'\n"
          "            'Content-Type: application/octet-stream\\r\\nContent-Length: %d\\r\\n\\r\\n'\n"
          "            % (auth, len(body))).encode() + body\n"
          "sources = ['127.0.9.%d' % (1 + a) for a in range(ADDRESSES)]\n"
          "for source in sources:\n"
          "    s = connect(source)\n"
          "    s.sendall(request(b'typo'))\n"
          "    status_line(s)\n"
          "    s.close()\n"
          "posts = []\n"
          "def post(source, password):\n"
          "    s = connect(source)\n"
          "    s.sendall(request(password, BODY))\n"
          "    posts.append((password, s))\n"
          "threads = [threading.Thread(target=post, args=(source, p)) for source in sources\n"
          "           for p in [b'guess1', b'guess2', b'guess3', b'secret']]\n"
          "started = time.time()\n"
          "for t in threads: t.start()\n"
          "for t in threads: t.join()\n"
          "print('SENT after %.1f s' % (time.time() - started))\n"
          "# The resident size as the posts wait, a sample every 0.1 s until all\n"
          "# are answered; the median of those taken while 16 or more wait.\n"
          "samples = []\n"
          "while True:\n"
          "    waiting = sum(not select.select([s], [], [], 0)[0] for p, s in posts)\n"
          "    if waiting == 0 or time.time() > started + 120: break\n"
          "    if waiting >= 16: samples.append((resident(), body_files()))\n"
          "    time.sleep(0.1)\n"
          "samples.sort()\n"
          "rss, files = samples[len(samples) // 2] if samples else (0, 0)\n"
          "print('WAITING %d samples, median resident %d MB (%d body files)' %\n"
          "      (len(samples), rss, files))\n"
          "answers = {}\n"
          "for p, s in posts:\n"
          "    status = status_line(s)\n"
          "    key = 'RIGHT' if p == b'secret' else 'WRONG'\n"
          "    answers[(key, status[:12])] = answers.get((key, status[:12]), 0) + 1\n"
          "    s.close()\n"
          "for (key, status), n in sorted(answers.items()): print(key, status, n)\n");
  std::printf("%s", said.c_str());
  const size_t at = said.find("WAITING ");
  ASSERT_NE(at, std::string::npos) << said;
  // Most of them wait a while: each address's are checked seconds apart.
  EXPECT_GE(std::strtoul(said.c_str() + at + 8, nullptr, 10), 5u) << said;
  const size_t mb = said.find("resident ", at);
  ASSERT_NE(mb, std::string::npos) << said;
  EXPECT_LE(std::strtoul(said.c_str() + mb + 9, nullptr, 10), (idle + kCrowdMemoryMargin) >> 20)
      << said;
  EXPECT_NE(said.find("RIGHT HTTP/1.0 200 16\n"), std::string::npos) << said;
  EXPECT_EQ(said.find(" 503"), std::string::npos) << said;
  EXPECT_TRUE(WaitFor([&] { return OpenBodyFiles(pid, dir_.path()).files == 0; }));
}

// A log-in whose credentials come in the header block (Authorization:
// Basic), or in the path of an MM1 submission, guessed at from 16
// addresses.
struct GuessCase {
  const char* name;
  ProgramKind program;
  const char* extra;   // settings
  const char* target;  // what the posts ask for
  const char* user;
  const char* password;  // the right one
  const char* page;      // the page a right log-in gets, in the program directory
  // An MM1 submission: the name and password follow the target in the path
  // ("/name=password"), the body is an m-send-req to +4922222 whose one part
  // holds the body's bytes, and an answer is told by its status line and
  // the m-send-conf's status; one with status Ok also says whether the
  // message was stored whole.
  bool mm1 = false;
  const char* refused = "HTTP/1.0 401";  // what a guess is told
  const char* served = "HTTP/1.0 200";   // what a right log-in is told
};

void PrintTo(const GuessCase& c, std::ostream* os) {
  *os << c.name;
}

class GuessesWithBodiesTest : public ProgramFixture,
                              public ::testing::WithParamInterface<GuessCase> {};

// Guesses from 16 addresses, four each with a body of 8 MB, after a first
// wrong one: their log-ins are judged by the request's head before their
// bodies are read back, so while they wait for their turns (their bodies
// on disk), and as they are refused, no body comes back into memory: the
// process's peak resident size over the whole time stays near idle (one
// body read back would take 8 MB). Every guess is refused (401, or an
// m-send-conf whose status is "sending address unresolved"); the right
// password from each address afterwards, with a body of 8 MB, is served as
// a right log-in from another address with a small body was before (a
// message stored whole).
TEST_P(GuessesWithBodiesTest, GuessesAreJudgedBeforeTheirBodiesComeBack) {
  const GuessCase& c = GetParam();
  RaiseDescriptorLimit();
  if (c.program.program == kGateway.program) {
    ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), c.user, c.password));
  } else if (std::string(c.target) == "/mm7") {
    testing_support::AddVaspAccount(dir_.path(), c.user, gw::accounts::vasp_account::kAllowMm7);
  } else {
    testing_support::AddMailAccounts(dir_.path(), c.password);
  }
  WriteFile(dir_.file(c.page), "<HTML><BODY>Welcome</BODY></HTML>\r\n");
  Start(c.program, std::string("Debug=No\r\n") + c.extra, 4096);
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  const std::string said = RunScript(
      dir_, "guesses.py", "/usr/bin/python3",
      PythonClient(port_, false) + PythonLooks(pid, dir_) +
          "import base64\n"
          "ADDRESSES, TARGET, USER, RIGHT, MM1 = 16, '" +
          c.target + "', b'" + c.user + "', b'" + c.password + "', " + (c.mm1 ? "True" : "False") +
          "\nDATA = '" + dir_.file("PLENKODATA") +
          "/'\n"
          "def uintvar(n):\n"
          "    out = bytes([n & 0x7F])\n"
          "    while n > 0x7F:\n"
          "        n >>= 7\n"
          "        out = bytes([0x80 | (n & 0x7F)]) + out\n"
          "    return out\n"
          "def body(size):\n"
          "    if not MM1: return b'x' * size\n"
          "    # m-send-req, version 1.2, to +4922222; multipart/mixed of one text part.\n"
          "    return (bytes([0x8C, 0x80, 0x98]) + b't1\\0' + bytes([0x8D, 0x92, 0x97]) +\n"
          "            b'+4922222/TYPE=PLMN\\0' + bytes([0x84, 0xA3, 0x01, 0x01]) + "
          "uintvar(size) +\n"
          "            bytes([0x83]) + b'x' * size)\n"
          "BODY = body(8 << 20)\n"
          "def head(password, length):\n"
          "    if MM1:\n"
          "        return ('POST %s/%s=%s HTTP/1.0\\r\\n'\n"
          "                'Content-Type: application/vnd.wap.mms-message\\r\\n'\n"
          "                'Content-Length: %d\\r\\n\\r\\n'\n"
          "                % (TARGET, USER.decode(), password.decode(), length)).encode()\n"
          "    auth = base64.b64encode(USER + b':' + password).decode()\n"
          "    return ('POST %s HTTP/1.0\\r\\nAuthorization: Basic %s\\r\\n'\n"
          "            'Content-Type: application/octet-stream\\r\\nContent-Length: "
          "%d\\r\\n\\r\\n'\n"
          "            % (TARGET, auth, length)).encode()\n"
          "# An MM1 answer: its status line, the m-send-conf's status behind the\n"
          "# message type, transaction id and version, and for Ok whether the\n"
          "# message id names a message stored whole.\n"
          "def mm1_answer(s, sent):\n"
          "    data = b''\n"
          "    while True:\n"
          "        b = s.recv(65536)\n"
          "        if not b: break\n"
          "        data += b\n"
          "    top, _, conf = data.partition(b'\\r\\n\\r\\n')\n"
          "    st = top.split(b'\\r\\n')[0].decode(errors='replace')[:12] or 'NOTHING'\n"
          "    at = conf.find(b'\\0') + 4\n"
          "    if at < 4 or len(conf) <= at or conf[at - 2] != 0x92: return st + ' NO CONF'\n"
          "    st += ' %02X' % conf[at]\n"
          "    if conf[at] == 0x80:\n"
          "        mid = conf[at + 2:conf.find(b'\\0', at + 2)].decode(errors='replace')\n"
          "        stored = DATA + mid.split('@')[0] + '.MMS'\n"
          "        whole = os.path.exists(stored) and os.path.getsize(stored) >= len(sent)\n"
          "        st += ' STORED' if whole else ' NOT STORED ' + mid\n"
          "    return st\n"
          "def ask(source, password, data=b''):\n"
          "    if MM1 and not data: data = body(16)\n"
          "    s = connect(source)\n"
          "    s.sendall(head(password, len(data)))\n"
          "    s.sendall(data)\n"
          "    st = mm1_answer(s, data) if MM1 else status_line(s)\n"
          "    s.close()\n"
          "    return st\n"
          "alone = ask('127.0.0.2', RIGHT)\n"
          "sources = ['127.0.9.%d' % (1 + a) for a in range(ADDRESSES)]\n"
          "for source in sources: ask(source, b'typo')\n"
          "# The peak resident size counts from here on.\n"
          "open('/proc/%d/clear_refs' % PID, 'w').write('5')\n"
          "def run(passwords):\n"
          "    out = []\n"
          "    def one(source, p): out.append(ask(source, p, BODY))\n"
          "    threads = [threading.Thread(target=one, args=(source, p))\n"
          "               for source in sources for p in passwords]\n"
          "    for t in threads: t.start()\n"
          "    for t in threads: t.join()\n"
          "    return out\n"
          "on_disk, guessed = most_on_disk(lambda: run([b'guess1', b'guess2', b'guess3', "
          "b'guess4']))\n"
          "print('GUESSES PEAK RESIDENT %d MB' % peak())\n"
          "print('GUESSES ON DISK UP TO %d BODY FILES' % on_disk)\n"
          "def short(st): return st if MM1 else st[:12]\n"
          "for st in sorted(set(guessed)): print('GUESS', short(st), guessed.count(st))\n"
          "right = run([RIGHT])\n"
          "print('RIGHT AS ALONE %d of %d (%s)' % (right.count(alone), len(right), alone))\n"
          "for st in sorted(set(right)): print('RIGHT', short(st), right.count(st))\n");
  std::printf("idle %zu MB\n%s", idle >> 20, said.c_str());
  EXPECT_NE(said.find(std::string("GUESS ") + c.refused + " 64\n"), std::string::npos) << said;
  EXPECT_NE(said.find(std::string("RIGHT AS ALONE 16 of 16 (") + c.served), std::string::npos)
      << said;
  const long peak = NumberOf(said, "GUESSES PEAK RESIDENT ");
  ASSERT_GE(peak, 0) << said;
  EXPECT_LE(static_cast<size_t>(peak), (idle + kGuessMemoryMargin) >> 20) << said;
  // Each address's later guesses wait for their turns with their bodies
  // on disk.
  EXPECT_GE(NumberOf(said, "GUESSES ON DISK UP TO "), 16) << said;
  EXPECT_TRUE(WaitFor([&] { return OpenBodyFiles(pid, dir_.path()).files == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    LogIns, GuessesWithBodiesTest,
    ::testing::Values(GuessCase{"GatewaySubmission", kGateway, "WebAuth=Yes\r\n",
                                "/?Phone=1&Text=guess", "bob", "secret", "html/default.htm"},
                      GuessCase{"RelayUserPages", kRelay, "DomainName=relay.test\r\n", "/USER",
                                "+4911111", "Secret", "PLENKOUSER/INDEX.HTM"},
                      // An application's post that is no MM7 request: past its log-in it is
                      // answered with the MM7 server's error.
                      GuessCase{"RelayMm7", kRelay, "", "/mm7", "mm7peer", "Secret", "unused.htm"},
                      // A phone's m-send-req whose body is sent on as a message.
                      GuessCase{"RelayMm1", kRelay, "", "", "+4911111", "Secret", "unused.htm",
                                true, "HTTP/1.0 200 C1", "HTTP/1.0 200 80 STORED"}),
    [](const ::testing::TestParamInfo<GuessCase>& info) { return std::string(info.param.name); });

// Guesses at the MMS-to-SMS link's retrieval codes, the number and the code
// in the query, from 16 addresses, each at a number of its own: a wrong
// code first, then four at once, each with a body of 8 MB. Each code is
// checked by the request's head in its turn (its number's tries from the
// address wait seconds apart), before the body is read back: while they
// wait (their bodies on disk) and as they are refused, no body comes back
// into memory, so the peak resident size stays near idle. Every guess gets
// the login page with "Invalid Code"; the right codes from 16 other
// addresses, each with a body of 8 MB too, get their messages' pages as
// the right code from another address without a body did before.
TEST_F(StalledPostsTestSlow, RetrievalCodesInTheQueryAreJudgedBeforeTheirBodiesComeBack) {
  const uint16_t port = StartFor(kPosts[1]);
  const std::string store = dir_.file("MMSSMS") + "/";
  WriteFile(store + "LOGIN.HTM", "<html>@@ErrorMessage@@</html>");
  for (int i = 0; i <= 16; ++i) {
    const std::string six = std::to_string(100100 + i);
    WriteFile(store + "12/34/" + six + ".HTM", "<html>page " + six + "</html>");
    WriteFile(store + "12/34/" + six + ".INI",
              "[Message]\r\nSender=+111\r\nRecipient=+447700" + six + "\r\nStatus=Pending\r\n");
  }
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  const std::string said = RunScript(
      dir_, "codes.py", "/usr/bin/python3",
      PythonClient(port, false) + PythonLooks(pid, dir_) +
          "BODY = b'x' * (8 << 20)\n"
          "# The answer: its status line and what its page says.\n"
          "def ask(source, number, code, body=b''):\n"
          "    s = connect(source)\n"
          "    s.sendall(('POST /?PhoneNumber=+447700%d&Code=%s HTTP/1.0\\r\\n'\n"
          "               'Content-Type: application/octet-stream\\r\\n'\n"
          "               'Content-Length: %d\\r\\n\\r\\n' % (100100 + number, code, "
          "len(body))).encode())\n"
          "    s.sendall(body)\n"
          "    data = b''\n"
          "    while True:\n"
          "        b = s.recv(65536)\n"
          "        if not b: break\n"
          "        data += b\n"
          "    s.close()\n"
          "    st = data.split(b'\\r\\n')[0].decode(errors='replace')[:12] or 'NOTHING'\n"
          "    if b'<html>page %d<' % (100100 + number) in data: return st + ' PAGE'\n"
          "    if b'<html>Invalid Code<' in data: return st + ' INVALID CODE'\n"
          "    return st + ' OTHER ' + data[-60:].decode(errors='replace')\n"
          "def run(asks):\n"
          "    out = []\n"
          "    threads = [threading.Thread(target=lambda a=a: out.append(ask(*a))) for a in asks]\n"
          "    for t in threads: t.start()\n"
          "    for t in threads: t.join()\n"
          "    return out\n"
          "alone = ask('127.0.0.2', 0, '1234')\n"
          "print('ALONE', alone)\n"
          "guessers = range(1, 17)\n"
          "for n in guessers: ask('127.0.9.%d' % n, n, '9990')\n"
          "# The peak resident size counts from here on.\n"
          "open('/proc/%d/clear_refs' % PID, 'w').write('5')\n"
          "on_disk, guessed = most_on_disk(lambda: run(\n"
          "    [('127.0.9.%d' % n, n, code, BODY) for n in guessers\n"
          "     for code in ['9991', '9992', '9993', '9994']]))\n"
          "print('GUESSES PEAK RESIDENT %d MB' % peak())\n"
          "print('GUESSES ON DISK UP TO %d BODY FILES' % on_disk)\n"
          "for st in sorted(set(guessed)): print('GUESS', st, guessed.count(st))\n"
          "right = run([('127.0.10.%d' % n, n, '1234', BODY) for n in guessers])\n"
          "for st in sorted(set(right)): print('RIGHT', st, right.count(st))\n");
  std::printf("idle %zu MB\n%s", idle >> 20, said.c_str());
  EXPECT_NE(said.find("ALONE HTTP/1.0 200 PAGE\n"), std::string::npos) << said;
  EXPECT_NE(said.find("GUESS HTTP/1.0 200 INVALID CODE 64\n"), std::string::npos) << said;
  EXPECT_NE(said.find("RIGHT HTTP/1.0 200 PAGE 16\n"), std::string::npos) << said;
  const long peak = NumberOf(said, "GUESSES PEAK RESIDENT ");
  ASSERT_GE(peak, 0) << said;
  EXPECT_LE(static_cast<size_t>(peak), (idle + kGuessMemoryMargin) >> 20) << said;
  EXPECT_GE(NumberOf(said, "GUESSES ON DISK UP TO "), 16) << said;
  EXPECT_TRUE(WaitFor([&] { return OpenBodyFiles(pid, dir_.path()).files == 0; }));
}

// Posts to the administration site or the provisioning interface with a
// wrong administrator's password, and what the right client posts there.
struct AdminCase {
  const char* name;
  ProgramKind kind;
  const char* guessed;      // where the wrong passwords post
  const char* guess_form;   // what their bodies begin with
  const char* served;       // where the post that is served goes
  const char* served_form;  // what its body begins with
  bool administrator;       // it comes with the administrator's password
  const char* answer;       // what its answer holds
  const char* holders;      // the status line of the posts that hold the gate
};

void PrintTo(const AdminCase& c, std::ostream* os) {
  *os << c.name;
}

class AdminGuessesWithBodiesTest : public ProgramFixture,
                                   public ::testing::WithParamInterface<AdminCase> {};

// Posts of 8 MB with a wrong administrator's password from 16 addresses are
// refused by their heads, never read back: four from each at once (each
// checked in its turn, answered after its address's delay) keep the
// process's peak resident size near idle, and one from each is told 401
// while handlers hold the whole gate for finished bodies (a test hook holds
// their turns), as are those of an address the site's list leaves out (403).
// Then the administrator's form post, or the SDK link client's post that
// names its Type in the body, of 8 MB as well, is served and its change made.
// The same at the relay's administration pages.
TEST_P(AdminGuessesWithBodiesTest, WrongAdministratorsAreRefusedBeforeTheirBodiesComeBack) {
  const AdminCase& c = GetParam();
  RaiseDescriptorLimit();
  const std::string hold = dir_.file("hold");
  env_["GW_HOLD_BODY_GATE"] = hold;
  WriteFile(dir_.file("html/default.htm"), "<HTML><BODY>Menu</BODY></HTML>\r\n");
  WriteFile(dir_.file("WEBADMIN/SMSUSERS.HTM"),
            "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n"
            "<OPTION>@@DefinedSMSUsers@@\r\n");
  WriteFile(dir_.file("WEBADMIN/NEWSMSUSER.HTM"),
            "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n");
  WriteFile(dir_.file("PLENKOADMIN/USERS.HTM"), "Relay users\r\n<OPTION>@@DefinedUsers@@\r\n");
  const bool gateway = c.kind.program == std::string(kGateway.program);
  Start(c.kind,
        "AdminUser=admin\r\nAdminPassword=" +
            gw::ScramblePassword(gw::kPasswordScrambleKey, "S3cret") +
            "\r\nAdminIPAddressList=127.0.0.*\r\nSDKLinkEnabled=Yes\r\n",
        4096);
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  const std::string said = RunScript(
      dir_, "admin_guesses.py", "/usr/bin/python3",
      PythonClient(port_, false) +
          "import base64, os\n"
          "PID, HOLD, TARGET, FORM = " +
          std::to_string(pid) + ", '" + hold + "', '" + c.guessed + "', b'" + c.guess_form +
          "'\n"
          "LARGE = (16 << 20) - 4096\n"
          "BODY = FORM + b'&Pad=' + b'x' * ((8 << 20) - len(FORM) - 5)\n"
          "def peak():\n"
          "    for line in open('/proc/%d/status' % PID):\n"
          "        if line.startswith('VmHWM:'): return int(line.split()[1]) >> 10\n"
          "def head(target, password, length):\n"
          "    auth = ('Authorization: Basic %s\\r\\n' %\n"
          "            base64.b64encode(b'admin:' + password).decode()) if password else ''\n"
          "    return ('POST %s HTTP/1.0\\r\\n%sContent-Type: application/x-www-form-urlencoded'\n"
          "            '\\r\\nContent-Length: %d\\r\\n\\r\\n' % (target, auth, length)).encode()\n"
          "def ask(source, target, password, body):\n"
          "    try:\n"
          "        s = connect(source)\n"
          "        s.sendall(head(target, password, len(body)))\n"
          "        s.sendall(body)\n"
          "        st = status_line(s)\n"
          "        s.close()\n"
          "    except OSError:\n"
          "        st = 'NO ANSWER'\n"
          "    return st\n"
          "def crowd(label, asks):\n"
          "    out = []\n"
          "    threads = [threading.Thread(target=lambda a=a: out.append(ask(*a))) for a in asks]\n"
          "    for t in threads: t.start()\n"
          "    for t in threads: t.join()\n"
          "    for st in sorted(set(out)): print(label, st[:12], out.count(st))\n"
          "sources = ['127.0.0.%d' % (10 + a) for a in range(16)]\n"
          "# The peak resident size counts from here on.\n"
          "open('/proc/%d/clear_refs' % PID, 'w').write('5')\n"
          "crowd('GUESS', [(s, TARGET, p, BODY) for s in sources\n"
          "                for p in [b'guess1', b'guess2', b'guess3', b'guess4']])\n"
          "print('GUESSES PEAK RESIDENT %d MB' % peak())\n"
          "# Handlers keep their turns at the gate, which they fill, until HOLD goes.\n"
          "open(HOLD, 'w').write('held')\n"
          "crowd('HOLDER', [('127.0.10.%d' % (1 + i), '/', None, b'x' * LARGE)\n"
          "                 for i in range(16)])\n"
          "crowd('HELD GUESS', [(s, TARGET, b'guess5', BODY) for s in sources])\n"
          "crowd('HELD OUTSIDE', [('127.0.9.%d' % (1 + i), TARGET, b'S3cret', BODY)\n"
          "                       for i in range(4)])\n"
          "os.remove(HOLD)\n");
  std::printf("idle %zu MB\n%s", idle >> 20, said.c_str());
  EXPECT_NE(said.find("GUESS HTTP/1.0 401 64\n"), std::string::npos) << said;
  const size_t at = said.find("GUESSES PEAK RESIDENT ");
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_LE(std::strtoul(said.c_str() + at + 22, nullptr, 10), (idle + kGuessMemoryMargin) >> 20)
      << said;
  EXPECT_NE(said.find(std::string("HOLDER ") + c.holders + " 16\n"), std::string::npos) << said;
  // Each address's guesses, checked one at a time, were told after delays
  // of 1, 2, 3 and 4 seconds, and the held one after 5.
  const std::string log = ReadFile(dir_.file(kind_.debug_log));
  EXPECT_EQ(Occurrences(log, "Refused log-in 5 in a row from 127.0.0."), 16u);
  EXPECT_EQ(Occurrences(log, "Refused log-in 6 in a row"), 0u);
  EXPECT_NE(said.find("HELD GUESS HTTP/1.0 401 16\n"), std::string::npos) << said;
  EXPECT_NE(said.find("HELD OUTSIDE HTTP/1.0 403 4\n"), std::string::npos) << said;
  EXPECT_EQ(
      Occurrences(ReadFile(dir_.file(kind_.debug_log)), "Connection not allowed from 127.0.9."),
      4u);

  // The right client's post, by curl.
  std::string form = c.served_form;
  form += "&Pad=" + std::string((8 << 20) - form.size() - 5, 'x');
  WriteFile(dir_.file("served.txt"), form);
  const std::string answer = Curl(
      std::string(c.administrator ? "-u admin:S3cret " : "") +
      "-H 'Content-Type: application/x-www-form-urlencoded' --data-binary @" +
      dir_.file("served.txt") + " 'http://127.0.0.1:" + std::to_string(port_) + c.served + "'");
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer.substr(0, 400);
  EXPECT_NE(answer.find(c.answer), std::string::npos) << answer.substr(0, 400);
  if (!gateway) {
    EXPECT_TRUE(WaitFor([&] { return OpenBodyFiles(pid, dir_.path()).files == 0; }));
    return;
  }
  // Its change is made; none of the wrong passwords' is.
  const std::string accounts = Get("/ADMIN/SMSUSERS", "-u admin:S3cret");
  const std::string settings = ReadFile(dir_.file(kind_.ini));
  EXPECT_EQ(accounts.find("guess"), std::string::npos) << accounts;
  EXPECT_EQ(settings.find("666="), std::string::npos) << settings;
  if (c.administrator) {
    EXPECT_NE(accounts.find("<OPTION>acme - Acme\r\n"), std::string::npos) << accounts;
  } else {
    EXPECT_NE(settings.find("4471=10.0.0.1:80"), std::string::npos) << settings;
  }
  EXPECT_TRUE(WaitFor([&] { return OpenBodyFiles(pid, dir_.path()).files == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    LogIns, AdminGuessesWithBodiesTest,
    ::testing::Values(
        AdminCase{"Admin", kGateway, "/ADMIN/SMSUSERS",
                  "SaveSMSUser=Save&NewUserName=guess&Password=pw&ConfirmPassword=pw",
                  "/ADMIN/SMSUSERS",
                  "SaveSMSUser=Save&NewUserName=acme&Password=pw&ConfirmPassword=pw&"
                  "FullName=Acme&EnableWebLogin=on",
                  true, "<OPTION SELECTED>acme - Acme\r\n", "HTTP/1.0 200"},
        // The query's Type counts before the body's.
        AdminCase{"Provision", kGateway, "/PROVISION?Type=MMS",
                  "Type=SDKLink&Action=Add&PhoneNumber=666&IPAddress=10.6.6.6&IPPort=6",
                  "/PROVISION",
                  "Type=SDKLink&Action=Add&PhoneNumber=4471&IPAddress=10.0.0.1&IPPort=80", false,
                  "\r\n\r\nOK\r\n", "HTTP/1.0 200"},
        // A form post to "/" is no page of the relay's.
        AdminCase{"RelayAdmin", kRelay, "/ADMIN/USERS", "AdminSelectOption=Go&AdminOption=Users",
                  "/ADMIN", "AdminSelectOption=Go&AdminOption=Users", true, "Relay users\r\n",
                  "HTTP/1.0 500"}),
    [](const ::testing::TestParamInfo<AdminCase>& info) { return std::string(info.param.name); });

// A request waiting for its turn at the gate for finished bodies holds no
// worker. 16 posts of nearly 16 MB fill the gate, their handlers keeping
// their turns (a test hook holds them as a handler that waits on a peer
// would, each on a worker); 60 posts of 200 KB of other addresses come
// whole behind them and wait for their turns. A GET of the menu from a new
// address is answered while the gate is still held (before the hook lets
// go; with each waiting post on a worker, the 64 workers would all be
// taken); the 60 posts are answered once the gate has room.
TEST_F(StalledPostsTestSlow, AGetIsAnsweredWhilePostsWaitForTheirTurnAtTheGate) {
  RaiseDescriptorLimit();
  const std::string hold = dir_.file("hold");
  WriteFile(hold, "held");
  env_["GW_HOLD_BODY_GATE"] = hold;
  WriteFile(dir_.file("html/default.htm"), "<HTML><BODY>Menu</BODY></HTML>\r\n");
  Start(kGateway, "Debug=No\r\n", 4096);
  const pid_t pid = program_->pid();
  const std::string said = RunScript(
      dir_, "gate.py", "/usr/bin/python3",
      PythonClient(port_, false) +
          "import os\n"
          "PID, TEMP, HOLD = " +
          std::to_string(pid) + ", '" + dir_.file("TEMP") + "', '" + hold +
          "'\n"
          "LARGE, SMALL, MEMORY = (16 << 20) - 4096, 200 << 10, 64 << 10\n"
          "def head(length):\n"
          "    return ('POST / HTTP/1.0\\r\\nContent-Type: application/octet-stream\\r\\n'\n"
          "            'Content-Length: %d\\r\\n\\r\\n' % length).encode()\n"
          "def body_files():\n"
          "    n = size = 0\n"
          "    for fd in os.listdir('/proc/%d/fd' % PID):\n"
          "        try:\n"
          "            path = '/proc/%d/fd/%s' % (PID, fd)\n"
          "            if os.readlink(path).startswith(TEMP):\n"
          "                n += 1\n"
          "                size += os.stat(path).st_size\n"
          "        except OSError: pass\n"
          "    return n, size\n"
          "def post(source, length, out, answer):\n"
          "    s = connect(source)\n"
          "    s.sendall(head(length))\n"
          "    s.sendall(b'x' * length)\n"
          "    out.append((s, status_line(s) if answer else None))\n"
          "def crowd(sources, length, answer):\n"
          "    out = []\n"
          "    threads = [threading.Thread(target=post, args=(source, length, out, answer))\n"
          "               for source in sources]\n"
          "    for t in threads: t.start()\n"
          "    for t in threads: t.join()\n"
          "    return out\n"
          "holders = crowd(['127.0.10.%d' % (1 + i) for i in range(16)], LARGE, True)\n"
          "print('HOLDERS', sorted(set(st[:12] for s, st in holders)))\n"
          "waiting = crowd(['127.0.11.%d' % (1 + i) for i in range(60)], SMALL, False)\n"
          "# Each of the 60 is whole once its body file holds what memory does not:\n"
          "# it then waits for its turn.\n"
          "whole = (60, 60 * (len(head(SMALL)) + SMALL - MEMORY))\n"
          "deadline = time.time() + 120\n"
          "while body_files() != whole and time.time() < deadline: time.sleep(0.1)\n"
          "print('WAITING AT THE GATE', body_files() == whole)\n"
          "g = connect('127.0.12.1', 60)\n"
          "g.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
          "try:\n"
          "    st = status_line(g)\n"
          "except OSError:\n"
          "    st = 'NO ANSWER'\n"
          "print('MENU %s, %s' % (st[:12], 'while held' if os.path.exists(HOLD) else 'after'))\n"
          "os.remove(HOLD)\n"
          "answers = [status_line(s) for s, _ in waiting]\n"
          "for st in sorted(set(answers)): print('WAITED', st[:12], answers.count(st))\n");
  std::printf("%s", said.c_str());
  EXPECT_NE(said.find("HOLDERS ['HTTP/1.0 200']"), std::string::npos) << said;
  EXPECT_NE(said.find("WAITING AT THE GATE True"), std::string::npos) << said;
  EXPECT_NE(said.find("MENU HTTP/1.0 200, while held"), std::string::npos) << said;
  EXPECT_NE(said.find("WAITED HTTP/1.0 200 60\n"), std::string::npos) << said;
  EXPECT_TRUE(WaitFor([&] { return OpenBodyFiles(pid, dir_.path()).files == 0; }));
}

// A mail waiting for its turn at the gate for finished bodies holds no
// worker of the relay's SMTP port. 16 posts of nearly 16 MB to the relay's
// web port fill the gate, their handlers keeping their turns (the test hook,
// as in the test above); then more mails of 100 KB than the SMTP port has
// workers come whole from other addresses and wait for their turns, their
// messages on disk. A new client is greeted and its small mail (held in
// memory: it needs no turn) is taken while the gate is still held, about as
// fast as one alone before; with each waiting mail on a worker, every worker
// would be taken. Once the gate
// has room, every waiting mail is answered 250 and reaches bob's mailbox,
// each once.
TEST_F(StalledPostsTestSlow, AMailIsTakenWhileMailsWaitForTheirTurnAtTheGate) {
  RaiseDescriptorLimit();
  const std::string hold = dir_.file("hold");
  WriteFile(hold, "held");
  env_["GW_HOLD_BODY_GATE"] = hold;
  testing_support::AddMailAccounts(dir_.path(), "");
  const uint16_t smtp = FreePort();
  Start(kRelay, "Debug=No\r\nDomainName=relay.test\r\nSMTPPort=" + std::to_string(smtp) + "\r\n",
        4096);
  ASSERT_TRUE(WaitFor([&] { return PortOpen(smtp); })) << program_->Output();
  // The SMTP port's workers: as many as its sessions (256), this many at most.
  const size_t workers = gw::kDefaultWebThreadCount;
  const size_t mails = workers + 16;
  const pid_t pid = program_->pid();
  const std::string said = RunScript(
      dir_, "mail_gate.py", "/usr/bin/python3",
      PythonClient(port_, false) +
          "import os, smtplib\n"
          "PID, TEMP, HOLD, SMTP, MAILS = " +
          std::to_string(pid) + ", '" + dir_.file("TEMP") + "', '" + hold + "', " +
          std::to_string(smtp) + ", " + std::to_string(mails) +
          "\n"
          "LARGE, MEMORY = (16 << 20) - 4096, 64 << 10\n"
          "BODY = b'x' * LARGE\n"
          "def send(source, text, out, timeout):\n"
          "    try:\n"
          "        s = smtplib.SMTP('127.0.0.1', SMTP, source_address=(source, 0),\n"
          "                         timeout=timeout)\n"
          "        s.ehlo()\n"
          "        s.mail('joe@outside.example')\n"
          "        s.rcpt('bob@relay.test')\n"
          "        code = s.data(text)[0]\n"
          "        s.quit()\n"
          "        out.append(str(code))\n"
          "    except Exception as e:\n"
          "        out.append('FAILED %s' % type(e).__name__)\n"
          "alone, start = [], time.time()\n"
          "send('127.0.12.2', b'Subject: alone\\r\\n\\r\\nhi\\r\\n', alone, 60)\n"
          "print('ALONE %s after %.2f s' % (alone[0], time.time() - start))\n"
          "def post(source, out):\n"
          "    s = connect(source)\n"
          "    s.sendall(('POST /mm1 HTTP/1.0\\r\\nContent-Type: application/vnd.wap.mms-message'\n"
          "               '\\r\\nContent-Length: %d\\r\\n\\r\\n' % LARGE).encode() + BODY)\n"
          "    out.append((s, status_line(s)))\n"
          "holders = []\n"
          "threads = [threading.Thread(target=post, args=('127.0.10.%d' % (1 + i), holders))\n"
          "           for i in range(16)]\n"
          "for t in threads: t.start()\n"
          "for t in threads: t.join()\n"
          "print('HOLDERS', sorted(set(st[:7] for s, st in holders)), len(holders))\n"
          "def message(i):\n"
          "    head = ('Subject: gate %03d\\r\\n\\r\\n' % i).encode()\n"
          "    return head + (b'y' * 998 + b'\\r\\n') * 100\n"
          "# What each mail keeps on disk once whole: all but its first MEMORY\n"
          "# bytes, without the CR LF that the end marker claims.\n"
          "ON_DISK = len(message(0)) - 2 - MEMORY\n"
          "def whole():\n"
          "    n = 0\n"
          "    for fd in os.listdir('/proc/%d/fd' % PID):\n"
          "        try:\n"
          "            path = '/proc/%d/fd/%s' % (PID, fd)\n"
          "            if os.readlink(path).startswith(TEMP):\n"
          "                n += os.stat(path).st_size == ON_DISK\n"
          "        except OSError: pass\n"
          "    return n\n"
          "answers = []\n"
          "senders = [threading.Thread(target=send,\n"
          "                            args=('127.0.11.%d' % (1 + i), message(i), answers, 300))\n"
          "           for i in range(MAILS)]\n"
          "for t in senders: t.start()\n"
          "deadline = time.time() + 120\n"
          "while whole() != MAILS and time.time() < deadline: time.sleep(0.1)\n"
          "print('WAITING AT THE GATE %d of %d, none answered: %s'\n"
          "      % (whole(), MAILS, not answers))\n"
          "small, start = [], time.time()\n"
          "send('127.0.12.1', b'Subject: small\\r\\n\\r\\nhi\\r\\n', small, 60)\n"
          "print('SMALL %s after %.2f s, %s' % (small[0], time.time() - start,\n"
          "      'while held' if os.path.exists(HOLD) else 'after'))\n"
          "os.remove(HOLD)\n"
          "for t in senders: t.join()\n"
          "for a in sorted(set(answers)): print('WAITED', a, answers.count(a))\n");
  std::printf("%s", said.c_str());
  EXPECT_NE(said.find("HOLDERS ['HTTP/1.'] 16"), std::string::npos) << said;
  EXPECT_NE(said.find("WAITING AT THE GATE " + std::to_string(mails) + " of " +
                      std::to_string(mails) + ", none answered: True"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("ALONE 250 after"), std::string::npos) << said;
  EXPECT_NE(said.find("SMALL 250 after"), std::string::npos) << said;
  EXPECT_NE(said.find(", while held"), std::string::npos) << said;
  EXPECT_NE(said.find("WAITED 250 " + std::to_string(mails) + "\n"), std::string::npos) << said;
  // Each mail reaches the mailbox once.
  const std::string box = dir_.file("USERS/bob/MMSQ");
  auto filed = [&] {
    std::map<std::string, size_t> subjects;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(box, ec)) {
      if (e.path().extension() != ".RFC") continue;
      const std::string text = ReadFile(e.path().string());
      const size_t at = text.find("Subject: ");
      if (at != std::string::npos) ++subjects[text.substr(at, text.find('\r', at) - at)];
    }
    return subjects;
  };
  EXPECT_TRUE(WaitFor([&] { return filed().size() == mails + 2; }, 120s)) << filed().size();
  const std::map<std::string, size_t> subjects = filed();
  for (size_t i = 0; i < mails; ++i) {
    char subject[32];
    std::snprintf(subject, sizeof subject, "Subject: gate %03zu", i);
    EXPECT_EQ(subjects.count(subject) ? subjects.at(subject) : 0, 1u) << subject;
  }
  for (const char* subject : {"Subject: alone", "Subject: small"}) {
    EXPECT_EQ(subjects.count(subject) ? subjects.at(subject) : 0, 1u) << subject;
  }
  EXPECT_TRUE(WaitFor([&] { return OpenBodyFiles(pid, dir_.path()).files == 0; }));
}

// A program killed while bodies are under way leaves no body file behind
// (they had no name), and a program that starts removes only what it left
// itself of named body files, never those of the other program that shares
// the directory.
TEST_F(StalledPostsTestSlow, AKilledProgramLeavesNoBodyFileAndAStartRemovesOnlyItsOwn) {
  for (const ProgramKind& kind : {kGateway, kRelay}) {
    SCOPED_TRACE(kind.program);
    Start(kind, "Debug=No\r\n");
    std::optional<platform::Socket> post = platform::ConnectTcp("127.0.0.1", port_, 5000);
    ASSERT_TRUE(post);
    const std::string head =
        "POST /mm1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/vnd.wap.mms-message\r\n"
        "Transfer-Encoding: chunked\r\n\r\n400000\r\n";
    ASSERT_TRUE(platform::SendAll(post->fd(), head + std::string(1 << 20, 'x'), 5000));
    const pid_t pid = program_->pid();
    ASSERT_TRUE(WaitFor([&] { return OpenBodyFiles(pid, dir_.path()).bytes >= 900000; }));
    program_->Kill(SIGKILL);
    int code = 0;
    ASSERT_TRUE(program_->WaitExit(&code));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("TEMP"), ec)) << ec.message();
    // Named files of an earlier run of each program.
    WriteFile(dir_.file("TEMP/gorvans-7-1.body"), "left");
    WriteFile(dir_.file("TEMP/plenko-7-1.body"), "left");
    Start(kind, "Debug=No\r\n");
    const std::string own = std::string("TEMP/") + kind.program + "-7-1.body";
    const std::string other = std::string("TEMP/") +
                              (kind.program == std::string("plenko") ? "gorvans" : "plenko") +
                              "-7-1.body";
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir_.file(own)); }));
    EXPECT_TRUE(std::filesystem::exists(dir_.file(other)));
    std::filesystem::remove(dir_.file(other));
    program_->Kill(SIGTERM);
    ASSERT_TRUE(program_->WaitExit(&code));
  }
}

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

// Posts to the relay's plain web port (/mm1) that announce 16 MB, send their
// first 64 KB and stop hold nothing that uploads of other addresses to
// another port of the same relay wait for: they are answered while the
// crowd still holds its posts.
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
  UploadBeside(dir_, program_->pid(), kPosts[0], port_, kCrowds[0], &to);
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
