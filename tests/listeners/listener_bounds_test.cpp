// The listeners' bounds from both sides, through the running gateway
// (gorvans) and relay (plenko) with clients of many 127.x addresses: the
// attacker held (resident sizes, guesses per minute, a new client answered)
// and the legitimate peer at the bound's edge still served (parallel large
// uploads, a NAT's sessions mid-transaction, a mistyped password followed by
// the right one). Resident sizes, rates and waits are printed; the tests
// assert the bounds with a margin, never a time.
//   - Memory: parallel large uploads on both web ports are all answered,
//     their bodies waiting on disk, a small request of another address
//     meanwhile too; the process stays within its idle size, the bound on
//     finished bodies and a margin; mail without an end holds no more; MM1
//     messages of a million parts are refused at once, those of as many
//     parts as a message holds delivered;
//   - Per address: at the bound, sessions mid-transaction and a post under
//     way are not cut; the new connection is closed instead;
//   - Total: beside 600 addresses that each keep one silent connection open,
//     a new client is answered (web ports, SMTP, POP3);
//   - Put off: a NAT's guessing mail sessions leave its other mail through
//     (the guesses themselves: listener_guess_test.cpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/http_server.h"
#include "core/mms_headers.h"
#include "core/wsp_values.h"
#include "tests/listeners/listener_support.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mms_phone.h"

namespace {

using namespace listener_test;
using namespace std::chrono_literals;

// The bound on the finished bodies handlers hold in a process, and what the
// process may take beyond it and beyond its idle size: the handlers' own
// copies, the first bytes of each request under way and one request larger
// than what is free.
constexpr size_t kHeldBound = size_t{256} << 20;
constexpr size_t kMemoryMargin = size_t{64} << 20;

size_t Megabytes(size_t bytes) {
  return bytes >> 20;
}

// How an upload goes to a web port.
struct UploadCase {
  const char* name;
  ProgramKind program;
  bool tls;
  const char* path;
  const char* content_type;
};

void PrintTo(const UploadCase& c, std::ostream* os) {
  *os << c.name;
}

class UploadTest : public ProgramFixture, public ::testing::WithParamInterface<UploadCase> {
 protected:
  // Starts the case's program (with its SSL port when the case uses TLS)
  // and returns the port the uploads go to.
  uint16_t StartFor(const UploadCase& c, bool debug = false) {
    RaiseDescriptorLimit();
    std::string extra = debug ? "Debug=Yes\r\n" : "Debug=No\r\n";
    uint16_t port = 0;
    if (c.tls) {
      MakeServerCertificate();
      port = FreePort();
      extra += "WebPortSSL=" + std::to_string(port) + "\r\n";
    }
    Start(c.program, extra, 4096);
    if (port == 0) port = port_;
    EXPECT_TRUE(WaitFor([&] { return PortOpen(port); })) << program_->Output();
    return port;
  }

  // count clients of 127.0.0.1 post size bytes each at once (rate bytes a
  // second each, 0: as fast as they can); a second on, a client of
  // 127.0.0.9 asks for a small page. What the script printed: "ANSWERED n
  // OF count", "PROBE <status line> after <seconds>".
  std::string Upload(const UploadCase& c, uint16_t port, int count, size_t size, size_t rate) {
    // An m-send-req of one recipient whose content is the rest of the body.
    const std::string script =
        PythonClient(port, c.tls) + "N, SIZE, RATE = " + std::to_string(count) + ", " +
        std::to_string(size) + ", " + std::to_string(rate) +
        "\n"
        "HEAD = bytes([0x8C, 0x80, 0x98]) + b't1\\0' + bytes([0x8D, 0x90, 0x97]) + "
        "b'+4912345/TYPE=PLMN\\0' + bytes([0x84, 0xA3])\n"
        "BODY = memoryview(HEAD + b'x' * (SIZE - len(HEAD)))\n"
        "results, lock = [], threading.Lock()\n"
        "def upload():\n"
        "    try:\n"
        "        s = connect('127.0.0.1')\n"
        "        s.sendall(('POST " +
        std::string(c.path) + " HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: " + c.content_type +
        "\\r\\nContent-Length: %d\\r\\n\\r\\n' % SIZE).encode())\n"
        "        start, sent = time.time(), 0\n"
        "        while sent < SIZE:\n"
        "            s.sendall(BODY[sent:sent + 65536])\n"
        "            sent += 65536\n"
        "            if RATE:\n"
        "                ahead = sent / RATE - (time.time() - start)\n"
        "                if ahead > 0: time.sleep(ahead)\n"
        "        status = status_line(s)\n"
        "    except Exception as e:\n"
        "        status = 'FAILED ' + type(e).__name__\n"
        "    with lock: results.append(status)\n"
        "threads = [threading.Thread(target=upload) for i in range(N)]\n"
        "for t in threads: t.start()\n"
        "time.sleep(1)\n"
        "start = time.time()\n"
        "try:\n"
        "    s = connect('127.0.0.9', 30)\n"
        "    s.sendall(b'GET / HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n')\n"
        "    probe = status_line(s)\n"
        "except Exception as e:\n"
        "    probe = 'FAILED ' + type(e).__name__\n"
        "print('PROBE', probe, 'after %.2f s' % (time.time() - start))\n"
        "for t in threads: t.join()\n"
        "answered = sum(1 for r in results if r.startswith('HTTP/1.'))\n"
        "print('ANSWERED', answered, 'OF', N)\n"
        "for r in sorted(set(results)): print('STATUS', results.count(r), r)\n";
    return RunScript(dir_, "upload.py", "/usr/bin/python3", script);
  }
};

// 16 phones behind one gateway post 12 MB each at 3 MB/s at once: all are
// answered, and so is a small request of another address meanwhile; the
// process holds no more than the bytes under way.
TEST_P(UploadTest, ParallelLargeUploadsAreAllAnswered) {
  const UploadCase& c = GetParam();
  const uint16_t port = StartFor(c);
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  const std::string said = Upload(c, port, 16, size_t{12} << 20, size_t{3} << 20);
  const size_t peak = testing_support::ProcessPeakResidentBytes(pid);
  std::printf("%s: %s; %s; resident at most %zu MB, idle %zu MB\n", c.name,
              LineOf(said, "ANSWERED").c_str(), LineOf(said, "PROBE").c_str(), Megabytes(peak),
              Megabytes(idle));
  EXPECT_EQ(LineOf(said, "ANSWERED"), "ANSWERED 16 OF 16") << said;
  EXPECT_EQ(LineOf(said, "PROBE HTTP/1.").empty(), false) << said;
  EXPECT_LE(peak, idle + kHeldBound + kMemoryMargin);
}

// 64 of them post 15 MB each as fast as they can: nearly four times the
// bound at once. Their bodies wait on disk as they come, and the finished
// ones take their turn for the memory handlers hold; none is cut, a small
// request is answered meanwhile, and the process stays within the bound.
TEST_P(UploadTest, UploadsBeyondTheBoundAreSlowedNotCut) {
  const UploadCase& c = GetParam();
  const uint16_t port = StartFor(c);
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  const std::string said = Upload(c, port, 64, size_t{15} << 20, 0);
  const size_t peak = testing_support::ProcessPeakResidentBytes(pid);
  std::printf("%s: %s; %s; resident at most %zu MB, idle %zu MB\n", c.name,
              LineOf(said, "ANSWERED").c_str(), LineOf(said, "PROBE").c_str(), Megabytes(peak),
              Megabytes(idle));
  EXPECT_EQ(LineOf(said, "ANSWERED"), "ANSWERED 64 OF 64") << said;
  EXPECT_EQ(LineOf(said, "PROBE HTTP/1.").empty(), false) << said;
  EXPECT_LE(peak, idle + kHeldBound + kMemoryMargin);
  EXPECT_EQ(Occurrences(DebugLog(), "closed to make room"), 0u);
}

// With Debug on the relay traces every request: 16 phones posting 12 MB
// each at once are all answered within the same bound, each traced by its
// head and the count of the bytes left out, so that the log and the error
// stream grow by the head alone; a small message is traced whole.
TEST_P(UploadTest, WithDebugOnLargeUploadsAreTracedByTheirHead) {
  const UploadCase& c = GetParam();
  if (c.program.program != kRelay.program) GTEST_SKIP() << "the relay traces its requests";
  const uint16_t port = StartFor(c, true);
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  const size_t kSize = size_t{12} << 20;
  const std::string said = Upload(c, port, 16, kSize, size_t{3} << 20);
  const size_t peak = testing_support::ProcessPeakResidentBytes(pid);
  std::printf("%s with Debug on: %s; resident at most %zu MB, idle %zu MB\n", c.name,
              LineOf(said, "ANSWERED").c_str(), Megabytes(peak), Megabytes(idle));
  EXPECT_EQ(LineOf(said, "ANSWERED"), "ANSWERED 16 OF 16") << said;
  EXPECT_LE(peak, idle + kHeldBound + kMemoryMargin);

  // A small m-send-req whose last 16 bytes stand in a trace line of their own.
  const std::string script =
      PythonClient(port, c.tls) +
      "body = bytes([0x8C, 0x80, 0x98]) + b't2\\0' + bytes([0x8D, 0x90, 0x97]) + "
      "b'+4912345/TYPE=PLMN\\0' + bytes([0x84, 0xA3])\n"
      "def request(body):\n"
      "    return ('POST " +
      std::string(c.path) + " HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: " + c.content_type +
      "\\r\\nContent-Length: %d\\r\\n\\r\\n' % len(body)).encode() + body\n"
      "while len(request(body + b'LASTSIXTEENBYTES')) % 16: body += b'x'\n"
      "data = request(body + b'LASTSIXTEENBYTES')\n"
      "s = connect('127.0.0.1')\n"
      "s.sendall(data)\n"
      "print('SMALL', len(data), status_line(s))\n";
  const std::string small = RunScript(dir_, "small.py", "/usr/bin/python3", script);
  ASSERT_NE(LineOf(small, "SMALL").find("HTTP/1."), std::string::npos) << small;
  const long small_size = NumberOf(small, "SMALL ");

  const std::string log = ReadFile(dir_.file(kind_.debug_log));
  const std::string err = DebugLog();
  for (const std::string* text : {&log, &err}) {
    // Each large request: its length, then its head and the rest's count.
    EXPECT_EQ(Occurrences(*text, " further bytes not shown"), 16u);
    EXPECT_EQ(Occurrences(*text, "Packet Length is " + std::to_string(small_size) + " bytes"), 1u);
    EXPECT_NE(text->find("  LASTSIXTEENBYTES"), std::string::npos);
    // The heads alone, well below one message's size, let alone 16.
    EXPECT_LT(text->size(), kSize);
  }
  std::printf("debug log %zu KB, error stream %zu KB\n", log.size() >> 10, err.size() >> 10);
}

const UploadCase kUploads[] = {
    {"RelayMm1", kRelay, false, "/mm1", "application/vnd.wap.mms-message"},
    {"RelaySslMm1", kRelay, true, "/mm1", "application/vnd.wap.mms-message"},
    {"GatewayWeb", kGateway, false, "/", "application/octet-stream"},
};

INSTANTIATE_TEST_SUITE_P(WebPorts, UploadTest, ::testing::ValuesIn(kUploads),
                         [](const ::testing::TestParamInfo<UploadCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- MM1 messages of many parts ----

class PartsTest : public ProgramFixture {
 protected:
  void StartRelay() {
    RaiseDescriptorLimit();
    Start(kRelay, "Debug=No\r\nIPAddress=127.0.0.1\r\nHostName=127.0.0.1\r\n", 4096);
  }

  // count clients of 127.0.0.1 post at once, as the internal account, an
  // m-send-req to recipient whose multipart body holds parts one-byte text
  // parts. What the script printed: per post "ANSWER <seconds> <HTTP status>
  // <X-Mms-Response-Status in hexadecimal>", then "SLOWEST <seconds>".
  std::string PostParts(int count, size_t parts, const std::string& recipient) {
    const std::string script =
        PythonClient(port_, false) + "N, PARTS = " + std::to_string(count) + ", " +
        std::to_string(parts) + "\nTO = b'" + recipient +
        "'\n"
        "def uintvar(v):\n"
        "    out = [v & 0x7F]\n"
        "    v >>= 7\n"
        "    while v:\n"
        "        out.insert(0, 0x80 | (v & 0x7F))\n"
        "        v >>= 7\n"
        "    return bytes(out)\n"
        "PDU = (bytes([0x8C, 0x80, 0x98]) + b't1\\0' + bytes([0x8D, 0x92, 0x97]) + TO + b'\\0' +\n"
        "       bytes([0x84, 0xA3]) + uintvar(PARTS) + bytes([1, 1, 0x83]) + b'x' +\n"
        "       b''.join(bytes([1, 1, 0x83]) + b'%c' % (0x61 + i % 26) for i in range(1, PARTS)))\n"
        "def response_status(body):\n"
        "    i = 0\n"
        "    while i < len(body):\n"
        "        code = body[i]\n"
        "        if code == 0x92 and i + 1 < len(body): return '%02x' % body[i + 1]\n"
        "        if code in (0x98, 0x8B, 0x93):\n"
        "            i = body.find(b'\\0', i) + 1 or len(body)\n"
        "        else:\n"
        "            i += 2\n"
        "    return 'none'\n"
        "results, lock = [], threading.Lock()\n"
        "def post():\n"
        "    start = time.time()\n"
        "    try:\n"
        "        s = connect('127.0.0.1', 180)\n"
        "        s.sendall(b'POST /mm1/internalsys=zulk HTTP/1.1\\r\\nHost: x\\r\\n'\n"
        "                  b'Content-Type: application/vnd.wap.mms-message\\r\\n'\n"
        "                  b'Content-Length: %d\\r\\n\\r\\n' % len(PDU) + PDU)\n"
        "        data = b''\n"
        "        while b'\\r\\n\\r\\n' not in data:\n"
        "            b = s.recv(65536)\n"
        "            if not b: break\n"
        "            data += b\n"
        "        head, _, body = data.partition(b'\\r\\n\\r\\n')\n"
        "        length = 0\n"
        "        for line in head.split(b'\\r\\n'):\n"
        "            if line.lower().startswith(b'content-length:'): length = int(line[15:])\n"
        "        while len(body) < length:\n"
        "            b = s.recv(65536)\n"
        "            if not b: break\n"
        "            body += b\n"
        "        line = head.split(b'\\r\\n')[0].split(b' ')\n"
        "        answer = '%s %s' % (line[1].decode() if len(line) > 1 else 'NOTHING',\n"
        "                            response_status(body))\n"
        "    except Exception as e:\n"
        "        answer = 'FAILED ' + type(e).__name__\n"
        "    with lock: results.append((time.time() - start, answer))\n"
        "threads = [threading.Thread(target=post) for i in range(N)]\n"
        "for t in threads: t.start()\n"
        "for t in threads: t.join()\n"
        "for seconds, answer in results: print('ANSWER %.2f %s' % (seconds, answer))\n"
        "print('SLOWEST %.2f' % max(seconds for seconds, answer in results))\n";
    return RunScript(dir_, "parts.py", "/usr/bin/python3", script);
  }

  // Files of the extension anywhere under a directory of the program's.
  size_t Files(const std::string& dir, const std::string& extension) const {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir_.file(dir), ec), end;
         !ec && it != end; it.increment(ec)) {
      n += it->is_regular_file() && it->path().extension() == extension;
    }
    return n;
  }
};

// Answered "HTTP 200" with this X-Mms-Response-Status: taken, and not taken
// for its content (Error-permanent-content-not-accepted).
constexpr const char* kTaken = " 200 80";
constexpr const char* kNotTaken = " 200 e5";

// 16 posts at once of an m-send-req of 1,000,000 one-byte parts (3.9 MB
// each), to a phone and then one to a mail address: each is answered as a
// message the relay cannot take, at once, before anything is done for its
// parts; nothing is stored, and the relay stays within the bound. (Taken,
// each part was screened against the block list, and a mail recipient's
// copy made the relay take half a gigabyte for one message.)
TEST_F(PartsTest, AMessageOfAMillionPartsIsRefusedAtOnceWithinTheBound) {
  StartRelay();
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  const std::string phones = PostParts(16, 1000000, "+4912345/TYPE=PLMN");
  const std::string mail = PostParts(1, 1000000, "bob@mail.example");
  const size_t peak = testing_support::ProcessPeakResidentBytes(pid);
  std::printf(
      "16 posts of a million parts: %s; one to a mail address: %s; resident at most %zu "
      "MB, idle %zu MB\n",
      LineOf(phones, "SLOWEST").c_str(), LineOf(mail, "SLOWEST").c_str(), Megabytes(peak),
      Megabytes(idle));
  EXPECT_EQ(Occurrences(phones, kNotTaken), 16u) << phones;
  EXPECT_EQ(Occurrences(mail, kNotTaken), 1u) << mail;
  EXPECT_LE(peak, idle + kHeldBound + kMemoryMargin);
  EXPECT_EQ(Files("PLENKODATA", ".MMS"), 0u);
  EXPECT_EQ(Files("PLENKOOUT", ".RFC") + Files("Q", ".req"), 0u);
}

// The legitimate side: messages of 1, 20 and 100 parts, and of as many as a
// message may hold, are taken, stored and announced to the phone, which
// fetches every part; one part more is not taken.
TEST_F(PartsTest, MessagesOfAsManyPartsAsPhonesSendAreTakenAndDelivered) {
  StartRelay();
  for (const size_t parts : {size_t{1}, size_t{20}, size_t{100}, gw::kMaxMessageParts}) {
    const std::string number = "+49100" + std::to_string(parts);
    const std::string said = PostParts(1, parts, number + "/TYPE=PLMN");
    ASSERT_EQ(Occurrences(said, kTaken), 1u) << parts << " parts: " << said << DebugLog();
    std::vector<std::string> pushed;
    ASSERT_TRUE(WaitFor([&] {
      return !(pushed = testing_support::PushedPdus(dir_.file("Q"), number)).empty();
    })) << parts;
    const std::string url = testing_support::MmsTextField(pushed[0], 0x83);
    const std::string message = testing_support::HttpBody(Curl("'" + url + "'"));
    // The parts as they were sent, in order.
    const auto* const begin = reinterpret_cast<const uint8_t*>(message.data());
    const uint8_t* const end = begin + message.size();
    const size_t body = gw::FindMmsBodyOffset(std::span(begin, end));
    ASSERT_NE(body, std::string::npos) << url;
    const uint8_t* p = begin + body;
    uint32_t count = 0;
    ASSERT_TRUE(gw::DecodeUintvar(p, end, count));
    EXPECT_EQ(count, parts);
    std::string data;
    gw::MmsBodyEntry entry;
    while (p < end && gw::NextMmsBodyEntry(p, end, entry))
      data.append(entry.data.begin(), entry.data.end());
    ASSERT_EQ(data.size(), parts) << url;
    for (size_t i = 0; i < parts; ++i) {
      ASSERT_EQ(data[i], i == 0 ? 'x' : static_cast<char>('a' + i % 26)) << i;
    }
  }
  const std::string number = "+49100" + std::to_string(gw::kMaxMessageParts + 1);
  const std::string said = PostParts(1, gw::kMaxMessageParts + 1, number + "/TYPE=PLMN");
  EXPECT_EQ(Occurrences(said, kNotTaken), 1u) << said;
  EXPECT_TRUE(testing_support::PushedPdus(dir_.file("Q"), number).empty());
  EXPECT_EQ(Files("PLENKODATA", ".MMS"), 4u);
}

class MailTest : public ProgramFixture {
 protected:
  // Starts the relay with its SMTP (and POP3) port; the mail domain is
  // relay.test, whose system-user takes mail from anyone.
  void StartMail(const std::string& extra = "") {
    RaiseDescriptorLimit();
    smtp_ = FreePort();
    pop3_ = FreePort();
    Start(kRelay,
          extra + "DomainName=relay.test\r\nSMTPPort=" + std::to_string(smtp_) +
              "\r\nPOP3Port=" + std::to_string(pop3_) + "\r\n",
          4096);
    ASSERT_TRUE(WaitFor([&] { return PortOpen(smtp_) && PortOpen(pop3_); })) << program_->Output();
  }
  // A mail from source to system-user, by smtplib: "SENT" or what failed.
  std::string SendMail(const std::string& source) {
    return RunScript(dir_, "mail.py", "/usr/bin/python3",
                     "import smtplib\n"
                     "try:\n"
                     "    s = smtplib.SMTP('127.0.0.1', " +
                         std::to_string(smtp_) + ", source_address=('" + source +
                         "', 0), timeout=30)\n"
                         "    s.sendmail('a@outside.example', ['system-user@relay.test'],\n"
                         "               'Subject: hi\\r\\n\\r\\nhello\\r\\n')\n"
                         "    s.quit()\n"
                         "    print('SENT')\n"
                         "except Exception as e:\n"
                         "    print('FAILED', type(e).__name__, e)\n");
  }
  uint16_t smtp_ = 0;
  uint16_t pop3_ = 0;
};

// 240 sessions of 20 addresses send mail without an end: it waits on disk,
// the process holds no more than the bound, and a mail of another address
// goes through.
TEST_F(MailTest, MailWithoutAnEndStaysWithinTheBound) {
  StartMail();
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  std::atomic<size_t> sent{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> sessions;
  std::vector<int> fds(240, -1);
  for (int i = 0; i < 240; ++i) {
    sessions.emplace_back([&, i] {
      std::optional<platform::Socket> s =
          OpenMailData(smtp_, "127.0.0." + std::to_string(20 + i % 20));
      if (!s) return;
      bool ok = true;
      const std::string chunk(64 << 10, 'm');
      // Up to 12 MB each, until the relay takes no more for two seconds.
      for (size_t n = 0; ok && !stop && n < (size_t{12} << 20); n += chunk.size()) {
        ok = platform::SendAll(s->fd(), chunk, 2000);
        if (ok) sent += chunk.size();
      }
      fds[i] = s->Release();
    });
  }
  for (std::thread& t : sessions) t.join();
  const std::string mail = SendMail("127.0.0.9");
  const size_t peak = testing_support::ProcessPeakResidentBytes(pid);
  std::printf(
      "240 sessions sent %zu MB of mail without an end; resident at most %zu MB, idle "
      "%zu MB; another address: %s",
      Megabytes(sent), Megabytes(peak), Megabytes(idle), mail.c_str());
  EXPECT_LE(peak, idle + kHeldBound + kMemoryMargin);
  EXPECT_EQ(mail, "SENT\n");
  testing_support::CloseAll(fds);
}

// Per address: with two sessions an address, a NAT's two sessions between
// MAIL FROM and RCPT TO are not cut for its third; that one is told 421 and
// closed, and both mails go through.
TEST_F(MailTest, SessionsMidTransactionAreNotCutForAnotherOfTheirAddress) {
  StartMail("SMTPMaxSessionsPerAddress=2\r\n");
  const std::string said =
      RunScript(dir_, "nat.py", "/usr/bin/python3",
                "import smtplib\n"
                "def session():\n"
                "    s = smtplib.SMTP('127.0.0.1', " +
                    std::to_string(smtp_) +
                    ", source_address=('127.0.0.7', 0), timeout=30)\n"
                    "    s.ehlo()\n"
                    "    s.mail('a@outside.example')\n"
                    "    return s\n"
                    "a, b = session(), session()\n"
                    "try:\n"
                    "    session()\n"
                    "    print('THIRD served')\n"
                    "except smtplib.SMTPConnectError as e:\n"
                    "    print('THIRD told', e.smtp_code)\n"
                    "except (smtplib.SMTPServerDisconnected, ConnectionError) as e:\n"
                    "    print('THIRD closed')\n"
                    "for name, s in (('A', a), ('B', b)):\n"
                    "    try:\n"
                    "        s.rcpt('system-user@relay.test')\n"
                    "        print(name, s.data('Subject: hi\\r\\n\\r\\nhello\\r\\n')[0])\n"
                    "    except Exception as e:\n"
                    "        print(name, 'failed', type(e).__name__)\n");
  EXPECT_NE(said.find("THIRD told 421"), std::string::npos) << said;
  EXPECT_NE(said.find("A 250"), std::string::npos) << said;
  EXPECT_NE(said.find("B 250"), std::string::npos) << said;
}

// A NAT address whose 32 mail sessions guess at passwords, each session
// again and again: its other mail still goes through (the guessing sessions
// wait for their answers without a thread, and those beyond the room for
// delayed answers of one address are closed).
TEST_F(MailTest, GuessingSessionsOfAnAddressLeaveItsOtherMailThrough) {
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "bob", "secret", true));
  StartMail();
  const pid_t pid = program_->pid();
  const size_t threads_before = testing_support::ProcessThreads(pid);
  std::vector<platform::Socket> sessions;
  for (int i = 0; i < 32; ++i) {
    std::optional<platform::Socket> s =
        platform::ConnectTcp("127.0.0.1", smtp_, 20000, "127.0.0.5");
    ASSERT_TRUE(s);
    sessions.push_back(std::move(*s));
  }
  // Each: bob, then a new wrong password, again and again, each answer
  // awaited (the answer comes after the address's delay, or the session is
  // told to come back later, 421, when it found no room to wait for it; it
  // is never closed without a reply).
  std::atomic<bool> ended{false};
  std::atomic<int> busy{0};
  std::atomic<int> silent{0};
  std::vector<std::thread> guessers;
  for (size_t k = 0; k < sessions.size(); ++k) {
    guessers.emplace_back([&, fd = sessions[k].fd(), k] {
      char buf[512];
      platform::Receive(fd, buf, sizeof buf, 20000);
      for (int n = 0;; ++n) {
        const std::string password =
            gw::EncodeBase64String("guess" + std::to_string(k) + "-" + std::to_string(n));
        long got = 0;
        if (!platform::SendAll(fd, "AUTH LOGIN Ym9i\r\n", 5000) ||
            platform::Receive(fd, buf, sizeof buf, 120000) <= 0 ||
            !platform::SendAll(fd, password + "\r\n", 5000) ||
            (got = platform::Receive(fd, buf, sizeof buf, 120000)) <= 0) {
          if (!ended) ++silent;
          return;
        }
        if (std::string_view(buf, static_cast<size_t>(got)).starts_with("421 ")) {
          ++busy;
          return;
        }
      }
    });
  }
  struct Ending {
    std::vector<platform::Socket>& sessions;
    std::vector<std::thread>& threads;
    std::atomic<bool>& ended;
    ~Ending() {
      ended = true;
      for (platform::Socket& s : sessions) ::shutdown(s.fd(), SHUT_RDWR);
      for (std::thread& t : threads) t.join();
    }
  } ending{sessions, guessers, ended};
  ASSERT_TRUE(WaitFor([&] { return Occurrences(DebugLog(), "Refused log-in 3 in a row") > 0; }));
  const size_t threads = testing_support::ProcessThreads(pid);
  const std::string mail = SendMail("127.0.0.5");
  std::printf(
      "32 guessing sessions of 127.0.0.5: %zu threads (%zu before); sessions told to come back "
      "later: %d, closed without a reply: %d; its other mail: %s",
      threads, threads_before, busy.load(), silent.load(), mail.c_str());
  EXPECT_EQ(mail, "SENT\n");
  // More sessions guess than may wait for their answers at once.
  EXPECT_TRUE(WaitFor([&] { return busy.load() > 0; }));
  EXPECT_EQ(silent.load(), 0);

  // The same at POP3 from another address, 16 clients guessing for 10
  // seconds, each on a new connection after each answer (those still
  // waiting for their turn at the end give up): more than may wait for an
  // answer, fewer than the sessions an address may hold.
  const std::string pop3 = RunScript(
      dir_, "pop3_guess.py", "/usr/bin/python3",
      "import poplib, socket, threading, time\n"
      "PORT = " +
          std::to_string(pop3_) +
          "\n"
          "class FromAddress(poplib.POP3):\n"
          "    def _create_socket(self, timeout):\n"
          "        return socket.create_connection((self.host, self.port), timeout,\n"
          "                                        source_address=('127.0.0.6', 0))\n"
          "counts, lock = {'REFUSED': 0, 'BUSY': 0, 'SILENT': 0}, threading.Lock()\n"
          "end = time.time() + 10\n"
          "def guesser(k):\n"
          "    n = 0\n"
          "    while time.time() < end:\n"
          "        n += 1\n"
          "        try:\n"
          "            p = FromAddress('127.0.0.1', PORT, timeout=max(0.1, end - time.time()))\n"
          "            p.user('bob')\n"
          "            p.pass_('guess%d-%d' % (k, n))\n"
          "            kind = 'RIGHT'\n"
          "        except poplib.error_proto as e:\n"
          "            line = e.args[0] if e.args else b''\n"
          "            line = line.encode() if isinstance(line, str) else line\n"
          "            kind = 'BUSY' if b'[SYS/TEMP]' in line else \\\n"
          "                'REFUSED' if line == b'-ERR' else 'SILENT'\n"
          "        except Exception as e:\n"
          "            kind, line = 'SILENT', repr(e)\n"
          "        if time.time() < end:\n"
          "            with lock:\n"
          "                counts[kind] = counts.get(kind, 0) + 1\n"
          "                if kind == 'SILENT' and counts[kind] <= 5: print('WHY', line)\n"
          "threads = [threading.Thread(target=guesser, args=(k,)) for k in range(16)]\n"
          "for t in threads: t.start()\n"
          "for t in threads: t.join()\n"
          "for kind in sorted(counts): print(kind, counts[kind])\n");
  std::printf("16 POP3 guessers of 127.0.0.6 for 10 s:\n%s", pop3.c_str());
  EXPECT_GT(NumberOf(pop3, "REFUSED "), 0) << pop3;
  EXPECT_GT(NumberOf(pop3, "BUSY "), 0) << pop3;
  EXPECT_EQ(NumberOf(pop3, "SILENT "), 0) << pop3;
}

// Per address: with two connections an address, a phone's post halfway
// through its body and another's under way are not cut for a third
// connection of their WAP gateway's address: that one is told 503 and
// closed, and both posts are answered.
using WebAddressTest = ProgramFixture;

TEST_F(WebAddressTest, PostsUnderWayAreNotCutForAnotherOfTheirAddress) {
  Start(kRelay, "Debug=No\r\nWebMaxConnectionsPerAddress=2\r\n", 4096);
  const std::string said = RunScript(
      dir_, "posts.py", "/usr/bin/python3",
      PythonClient(port_, false) +
          "SIZE = 2 << 20\n"
          "HEAD = ('POST /mm1 HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: "
          "application/vnd.wap.mms-message\\r\\nContent-Length: %d\\r\\n\\r\\n' % SIZE).encode()\n"
          "BODY = bytes([0x8C, 0x80, 0x98]) + b't1\\0' + bytes([0x8D, 0x90])\n"
          "BODY += b'x' * (SIZE - len(BODY))\n"
          "posts = [connect('127.0.0.8') for i in range(2)]\n"
          "for p in posts: p.sendall(HEAD + BODY[:SIZE // 2])\n"
          "time.sleep(1)\n"
          "try:\n"
          "    third = connect('127.0.0.8')\n"
          "    third.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
          "    print('THIRD', status_line(third))\n"
          "except OSError:\n"
          "    print('THIRD NOTHING')\n"
          "for n, p in enumerate(posts):\n"
          "    try:\n"
          "        p.sendall(BODY[SIZE // 2:])\n"
          "        print('POST', n, status_line(p))\n"
          "    except Exception as e:\n"
          "        print('POST', n, 'failed', type(e).__name__)\n");
  EXPECT_NE(said.find("THIRD HTTP/1.1 503"), std::string::npos) << said;
  EXPECT_NE(said.find("POST 0 HTTP/1.1 200"), std::string::npos) << said;
  EXPECT_NE(said.find("POST 1 HTTP/1.1 200"), std::string::npos) << said;
}

// ---- Many addresses with one silent connection each ----

class SilentCrowdTest : public ProgramFixture, public ::testing::WithParamInterface<CrowdCase> {};

// Total: beside 600 addresses that each hold one silent connection open
// (more than the listener takes), a client of another address is answered:
// the connection silent longest makes room for it, whatever its address.
TEST_P(SilentCrowdTest, ANewClientIsAnsweredBeside600SilentAddresses) {
  const CrowdCase& c = GetParam();
  RaiseDescriptorLimit();
  uint16_t port = 0;
  std::string extra;
  if (std::string(c.port_key) != "WebPort") {
    port = FreePort();
    extra = std::string(c.port_key) + "=" + std::to_string(port) + "\r\n";
  }
  Start(c.program, extra, 4096);
  if (port == 0) port = port_;
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << program_->Output();
  AddressCrowd crowd(port, 600);
  // Every address has had its connection, and some had to open another.
  ASSERT_TRUE(WaitFor([&] { return crowd.opened() >= 650; }, 60s))
      << crowd.opened() << " connections opened, "
      << testing_support::ProcessSockets(program_->pid()) << " sockets; log:\n"
      << DebugLog().substr(DebugLog().size() > 3000 ? DebugLog().size() - 3000 : 0);
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = c.ask(dir_, port);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%s: beside 600 silent addresses (%zu connections opened), a new client was "
      "answered after %.2f s: %s\n",
      c.name, crowd.opened(), seconds, answer.substr(0, answer.find('\n')).c_str());
  EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
}

INSTANTIATE_TEST_SUITE_P(Listeners, SilentCrowdTest, ::testing::ValuesIn(kCrowds()),
                         [](const ::testing::TestParamInfo<CrowdCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
