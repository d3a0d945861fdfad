// The listeners at their total and under large posts, through the running
// gateway (gorvans) and relay (plenko): crowds of addresses that hold their
// connections open without using them, and mail that never ends, against
// the clients that use the listeners as they should. Waits, rates and
// resident sizes are printed; the tests assert that the new client is
// answered within its client's own time-out and the bounds with a margin.
//   - 600 addresses that each trickle one byte every half second: a new
//     client is answered on both web ports, SMTP and POP3; a slow web client
//     that keeps sending and a mail session that sends each command within a
//     second are still served;
//   - 256 addresses that each open a mail transaction and then say nothing:
//     a new mail client is greeted, and a prompt session's mail goes through;
//   - 600 addresses whose mail sessions wait (after DATA, after MAIL FROM,
//     trickling from just before the grace of a silent connection, or a mix)
//     and that come again 0.1 to 0.3 s after each cut: a new mail client is
//     greeted each time it asks, and a prompt session's mail goes through;
//   - 260 sessions that send mail without an end and then go: a new mail
//     client is greeted meanwhile and afterwards, 16 large MM1 posts beside
//     them are answered, the relay stays within its bound, its sessions are
//     gone within seconds of their clients, and its resident size comes
//     back near idle;
//   - 500 connections of 20 addresses that post MM1 messages whose
//     chunk-size line never ends, then go: each is refused, phones' posts
//     beside them are answered, and the relay's connections and resident
//     size are back near idle within seconds of the clients;
//   - 30 posts of 12 MB under way at once, each waiting for its end: what
//     they sent waits on disk while the resident size stays near idle, and
//     all are answered, within the bound of what handlers hold.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_server.h"
#include "platform/os/socket.h"
#include "tests/listeners/listener_support.h"
#include "tests/support/gateway_process.h"

namespace {

using namespace listener_test;
using namespace std::chrono_literals;

// The bound on what requests hold in a process, what the process may take
// beyond it and its idle size under load, and what it may keep beyond its
// idle size once the load has gone.
constexpr size_t kHeldBound = size_t{256} << 20;
constexpr size_t kMemoryMargin = size_t{64} << 20;
constexpr size_t kIdleMargin = size_t{32} << 20;

size_t Megabytes(size_t bytes) {
  return bytes >> 20;
}

// What a script printed, on one line.
std::string OneLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A mail by smtplib from source to system-user@relay.test, answering the
// greeting at once and pausing before each further command: "SENT" or what
// failed.
std::string SendMailSlowly(const platform::TempDir& dir, uint16_t port, const std::string& source,
                           double pause) {
  return RunScript(dir, "slow_mail.py", "/usr/bin/python3",
                   "import smtplib, time\n"
                   "PAUSE = " +
                       std::to_string(pause) +
                       "\n"
                       "try:\n"
                       "    s = smtplib.SMTP('127.0.0.1', " +
                       std::to_string(port) + ", source_address=('" + source +
                       "', 0), timeout=30)\n"
                       "    s.ehlo()\n"
                       "    time.sleep(PAUSE); s.mail('a@outside.example')\n"
                       "    time.sleep(PAUSE); s.rcpt('system-user@relay.test')\n"
                       "    time.sleep(PAUSE)\n"
                       "    code = s.data('Subject: hi\\r\\n\\r\\nhello\\r\\n')[0]\n"
                       "    s.quit()\n"
                       "    print('SENT' if code == 250 else 'REFUSED %d' % code)\n"
                       "except Exception as e:\n"
                       "    print('FAILED', type(e).__name__, e)\n");
}

// A POST of size bytes sent at rate bytes a second from source: the status
// line of its answer, or what failed.
std::string PostSlowly(const platform::TempDir& dir, uint16_t port, const std::string& source,
                       const std::string& path, size_t size, size_t rate) {
  return RunScript(dir, "slow_post.py", "/usr/bin/python3",
                   "import socket, time\n"
                   "SIZE, RATE = " +
                       std::to_string(size) + ", " + std::to_string(rate) +
                       "\n"
                       "try:\n"
                       "    s = socket.create_connection(('127.0.0.1', " +
                       std::to_string(port) + "), 60, source_address=('" + source +
                       "', 0))\n"
                       "    s.sendall(('POST " +
                       path +
                       " HTTP/1.0\\r\\nContent-Type: application/x-www-form-urlencoded\\r\\n"
                       "Content-Length: %d\\r\\n\\r\\n' % SIZE).encode())\n"
                       "    for sent in range(0, SIZE, RATE // 4):\n"
                       "        s.sendall(b'x' * min(RATE // 4, SIZE - sent))\n"
                       "        time.sleep(0.25)\n"
                       "    data = b''\n"
                       "    while b'\\r\\n' not in data:\n"
                       "        b = s.recv(4096)\n"
                       "        if not b: break\n"
                       "        data += b\n"
                       "    print(data.split(b'\\r\\n')[0].decode(errors='replace') or 'NOTHING')\n"
                       "except Exception as e:\n"
                       "    print('FAILED', type(e).__name__, e)\n");
}

// MM1 messages of the given sizes posted at once by phones of 127.0.0.1 to
// the relay's web port, each at 3 MB/s: "ANSWERED <n> OF <all>" (answers with
// a status line other than "503" with Retry-After), "NO ROOM <n>" (those)
// and the slowest answer's wait.
std::string PostMessages(const platform::TempDir& dir, uint16_t port,
                         const std::vector<size_t>& sizes) {
  std::string list;
  for (size_t size : sizes) list += std::to_string(size) + ",";
  return RunScript(
      dir, "posts.py", "/usr/bin/python3",
      "import socket, threading, time\n"
      "SIZES = [" +
          list +
          "]\n"
          "HEAD = bytes([0x8C, 0x80, 0x98]) + b't1\\0' + bytes([0x8D, 0x90, 0x97]) + "
          "b'+4912345/TYPE=PLMN\\0' + bytes([0x84, 0xA3])\n"
          "results, lock = [], threading.Lock()\n"
          "def post(size):\n"
          "    start = time.time()\n"
          "    body = memoryview(HEAD + b'x' * (size - len(HEAD)))\n"
          "    try:\n"
          "        s = socket.create_connection(('127.0.0.1', " +
          std::to_string(port) +
          "), 120)\n"
          "        s.sendall(('POST /mm1 HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: "
          "application/vnd.wap.mms-message\\r\\nContent-Length: %d\\r\\n\\r\\n' % "
          "size).encode())\n"
          "        for sent in range(0, size, 65536):\n"
          "            s.sendall(body[sent:sent + 65536])\n"
          "            ahead = (sent + 65536) / (3 << 20) - (time.time() - start)\n"
          "            if ahead > 0: time.sleep(ahead)\n"
          "        answer = s.recv(4096)\n"
          "        status = answer.split(b'\\r\\n')[0].decode(errors='replace')\n"
          "        if status.startswith('HTTP/1.1 503') and b'Retry-After:' in answer:\n"
          "            status = 'NO ROOM'\n"
          "    except Exception as e:\n"
          "        status = 'FAILED ' + type(e).__name__\n"
          "    with lock: results.append((status, time.time() - start))\n"
          "threads = [threading.Thread(target=post, args=(size,)) for size in SIZES]\n"
          "for t in threads: t.start()\n"
          "for t in threads: t.join()\n"
          "print('ANSWERED', sum(1 for r in results if r[0].startswith('HTTP/1.')), 'OF', "
          "len(SIZES))\n"
          "print('NO ROOM', sum(1 for r in results if r[0] == 'NO ROOM'))\n"
          "print('SLOWEST %.1f s' % max(r[1] for r in results))\n");
}

class StressTest : public ProgramFixture {
 protected:
  // Starts the case's program with the case's port on a port of its own
  // (the relay's mail domain is relay.test); the port.
  uint16_t StartFor(const CrowdCase& c) {
    RaiseDescriptorLimit();
    uint16_t port = 0;
    std::string extra = "Debug=No\r\nDomainName=relay.test\r\n";
    if (std::string(c.port_key) != "WebPort") {
      port = FreePort();
      extra += std::string(c.port_key) + "=" + std::to_string(port) + "\r\n";
    }
    Start(c.program, extra, 4096);
    if (port == 0) port = port_;
    EXPECT_TRUE(WaitFor([&] { return PortOpen(port); })) << program_->Output();
    return port;
  }
  // The case's client of another address, and how long it waited.
  std::string Ask(const CrowdCase& c, uint16_t port, double* seconds) {
    const auto start = std::chrono::steady_clock::now();
    std::string answer = c.ask(dir_, port);
    *seconds = SecondsSince(start);
    return answer;
  }
};

// ---- A trickling crowd ----

class TrickleCrowdTest : public StressTest, public ::testing::WithParamInterface<CrowdCase> {};

// 600 addresses each send one byte every half second on a connection of
// their own, more than the listener takes: at its total a request that
// brings so little goes within seconds, so a new client of another address
// is answered; beside them a client that keeps sending (a web post at 1 KB
// a second, a mail session that sends each command within a second) is
// served.
TEST_P(TrickleCrowdTest, ANewClientIsAnsweredAndSteadyClientsServed) {
  const CrowdCase& c = GetParam();
  const uint16_t port = StartFor(c);
  AddressCrowd crowd(port, 600, {}, false, 500ms);
  // Every address has had its connection, and some had to open another.
  ASSERT_TRUE(WaitFor([&] { return crowd.opened() >= 650; }, 60s))
      << crowd.opened() << " connections opened";
  std::string steady;
  std::thread steady_client([&] {
    const std::string kind = c.port_key;
    if (kind == "SMTPPort") steady = SendMailSlowly(dir_, port, "127.0.0.8", 0.8);
    if (kind == "WebPort") steady = PostSlowly(dir_, port, "127.0.0.8", "/", 8192, 1024);
  });
  double seconds = 0;
  const std::string answer = Ask(c, port, &seconds);
  steady_client.join();
  std::printf(
      "%s: beside 600 trickling addresses (%zu connections opened), a new client was "
      "answered after %.2f s: %s; a steady client: %s",
      c.name, crowd.opened(), seconds, answer.substr(0, answer.find('\n')).c_str(),
      steady.empty() ? "-\n" : steady.c_str());
  EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
  if (std::string(c.port_key) == "SMTPPort") {
    EXPECT_EQ(steady, "SENT\n");
  }
  if (std::string(c.port_key) == "WebPort") {
    EXPECT_EQ(steady.rfind("HTTP/1.", 0), 0u) << steady;
  }
}

INSTANTIATE_TEST_SUITE_P(Listeners, TrickleCrowdTest, ::testing::ValuesIn(kCrowds()),
                         [](const ::testing::TestParamInfo<CrowdCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Stopping beside a crowd ----

// A listener of a program: the setting that gives its port ("MMSSMS": the
// relay's link server of an SMS route) and what a client sends it first.
struct StopListener {
  const char* key;
  std::string first;
};

// A program with every listener it has, and totals small enough for a
// crowd of 100 addresses to go beyond each.
struct StopCase {
  const char* name;
  ProgramKind program;
  const char* bounds;
  std::vector<StopListener> listeners;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kWebFirst = "GET / HTTP/1.0\r\nX-Slow: ";
const std::string kTlsFirst("\x16\x03\x01\x02\x00\x01", 6);

std::vector<StopCase> kStops() {
  return {
      {"Gateway",
       kGateway,
       "WebMaxConnections=40\r\nSMPPServerMaxSessions=20\r\n",
       {{"WebPort", kWebFirst},
        {"WebPortSSL", kTlsFirst},
        {"SMPPPort", std::string("\x00\x00\x00\x30\x00", 5)},
        {"SMPPPortSSL", kTlsFirst}}},
      {"Relay",
       kRelay,
       "WebMaxConnections=40\r\nSMTPMaxSessions=40\r\nPOP3MaxSessions=40\r\n",
       {{"WebPort", kWebFirst},
        {"WebPortSSL", kTlsFirst},
        {"SMTPPort", "EHLO slow"},
        {"POP3Port", "USER slow"},
        {"MMSSMS", kWebFirst}}},
  };
}

class StopTest : public StressTest, public ::testing::WithParamInterface<StopCase> {};

// On every listener, 100 addresses, more than it takes: each connects,
// sends what its client sends first and then a byte every half second, is
// reset by its client within two seconds or cut by the program to make
// room, and comes again 0.1 to 0.3 s later. Stopped while they go on, the
// program ends in order: status 0, its shutdown complete.
TEST_P(StopTest, TheProgramStopsInOrderWhileCrowdsConnectCloseAndTrickleOnEveryListener) {
  const StopCase& c = GetParam();
  RaiseDescriptorLimit();
  MakeServerCertificate();
  std::string extra = std::string("Debug=No\r\n") + c.bounds;
  std::vector<uint16_t> ports;
  for (const StopListener& l : c.listeners) {
    const std::string key = l.key;
    ports.push_back(key == "WebPort" ? 0 : FreePort());
    if (key == "MMSSMS") {
      WriteFile(dir_.file("VASPOUT/SmsRoute/VASP.INI"),
                "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" + std::to_string(ports.back()) +
                    "\r\n");
    } else if (ports.back() != 0) {
      extra += key + "=" + std::to_string(ports.back()) + "\r\n";
    }
  }
  Start(c.program, extra, 4096);
  for (uint16_t& port : ports) {
    if (port == 0) port = port_;
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << port << program_->Output();
  }
  std::vector<std::unique_ptr<AddressCrowd>> crowds;
  for (size_t i = 0; i < ports.size(); ++i) {
    CrowdOptions options{{{{c.listeners[i].first}, 500ms}}};
    options.come_again = true;
    options.hang_up = 5000ms;
    crowds.push_back(std::make_unique<AddressCrowd>(ports[i], 100, options));
  }
  // What each crowd did so far.
  auto counts = [&] {
    std::string text;
    for (size_t i = 0; i < crowds.size(); ++i) {
      text += std::string(c.listeners[i].key) + ": " + std::to_string(crowds[i]->opened()) +
              " connections opened, " + std::to_string(crowds[i]->hung_up()) +
              " reset by their clients, " + std::to_string(crowds[i]->cut()) + " closed by " +
              c.program.program + "\n";
    }
    return text;
  };
  // Each crowd has come again twice over, of its own accord and cut by the
  // program.
  ASSERT_TRUE(WaitFor(
      [&] {
        return std::all_of(crowds.begin(), crowds.end(), [](const auto& crowd) {
          return crowd->opened() >= 250 && crowd->hung_up() >= 50 && crowd->cut() >= 10;
        });
      },
      60s))
      << counts();
  const std::string before_stop = counts();
  program_->Kill(SIGTERM);
  int code = 1;
  ASSERT_TRUE(program_->WaitExit(&code, 60s));
  const std::string output = program_->Output();
  EXPECT_EQ(code, 0) << Tail(output);
  EXPECT_NE(output.find("Shutdown complete!"), std::string::npos);
  std::printf("At the stop:\n%s", before_stop.c_str());
}

INSTANTIATE_TEST_SUITE_P(Programs, StopTest, ::testing::ValuesIn(kStops()),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Sessions that wait mid-transaction ----

// 256 addresses each open a mail transaction (EHLO, MAIL FROM) and then say
// nothing, as many sessions as the relay takes: at the total the session
// silent longest goes, so a new client of another address is greeted, and a
// session that sends each command within a second (here after 0.8 s) sends
// its mail.
TEST_F(StressTest, SessionsSilentMidTransactionMakeRoomAtTheTotal) {
  const CrowdCase smtp = kCrowds()[2];
  const uint16_t port = StartFor(smtp);
  AddressCrowd crowd(port, 256, {"EHLO crowd\r\n", "MAIL FROM:<a@outside.example>\r\n"}, true);
  ASSERT_TRUE(WaitFor([&] { return crowd.scripted() >= 256; }, 60s))
      << crowd.scripted() << " transactions opened";
  std::this_thread::sleep_for(2s);
  std::string steady;
  std::thread steady_client([&] { steady = SendMailSlowly(dir_, port, "127.0.0.8", 0.8); });
  double seconds = 0;
  const std::string answer = Ask(smtp, port, &seconds);
  steady_client.join();
  std::printf(
      "beside 256 silent transactions (%zu opened), a new mail client was answered after "
      "%.2f s: %s; a prompt session: %s",
      crowd.scripted(), seconds, answer.substr(0, answer.find('\n')).c_str(), steady.c_str());
  EXPECT_EQ(answer.rfind(smtp.answer, 0), 0u) << answer;
  EXPECT_EQ(steady, "SENT\n");
}

// ---- Crowds that come again at once ----

// Mail clients of 127.0.0.2, one after another, each greeted (within
// smtplib's time-out) and asked EHLO: a line "EHLO <code> <seconds to the
// greeting>" for each, or "FAILED ...".
std::string GreetSmtp(const platform::TempDir& dir, uint16_t port, int clients) {
  return RunScript(dir, "greet_smtp.py", "/usr/bin/python3",
                   "import smtplib, time\n"
                   "for i in range(" +
                       std::to_string(clients) +
                       "):\n"
                       "    start = time.time()\n"
                       "    try:\n"
                       "        s = smtplib.SMTP('127.0.0.1', " +
                       std::to_string(port) +
                       ", source_address=('127.0.0.2', 0), timeout=5)\n"
                       "        greeted = time.time() - start\n"
                       "        print('EHLO', s.ehlo()[0], '%.3f' % greeted)\n"
                       "        s.quit()\n"
                       "    except Exception as e:\n"
                       "        print('FAILED', type(e).__name__, '%.3f' % (time.time() - start))\n"
                       "    time.sleep(0.3)\n");
}

struct WaitingSessionsCase {
  const char* name;
  std::vector<CrowdScript> scripts;
};

void PrintTo(const WaitingSessionsCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<WaitingSessionsCase> kWaitingSessions() {
  const CrowdScript after_data{{"EHLO crowd\r\n", "MAIL FROM:<a@outside.example>\r\n",
                                "RCPT TO:<system-user@relay.test>\r\n", "DATA\r\n"}};
  const CrowdScript after_mail{{"EHLO crowd\r\n", "MAIL FROM:<a@outside.example>\r\n"}};
  // Its first byte just before a silent connection may go (0.75 s after
  // its greeting), then one byte every 0.9 s.
  const CrowdScript trickling{{}, 900ms, 700ms};
  return {
      {"AfterData", {after_data}},
      {"AfterMailFrom", {after_mail}},
      {"TricklingFromTheGrace", {trickling}},
      {"Mixed", {after_data, after_mail, trickling}},
  };
}

class ComeAgainCrowdTest : public StressTest,
                           public ::testing::WithParamInterface<WaitingSessionsCase> {};

// 600 addresses each hold a mail session that waits in the case's state,
// more than the relay takes, and open another 0.1 to 0.3 s after the relay
// cuts it, so the listen backlog is never empty of them: at the total the
// session that waits longest goes, a new connection of an address just cut
// waits behind those of others, and none waits for a handshake the system
// dropped. So a new mail client of another address is greeted each of ten
// times it asks, and a session that sends each command within a second
// (here after 0.8 s) sends its mail. The greeting times are printed.
TEST_P(ComeAgainCrowdTest, ANewMailClientIsGreetedEachTimeAndAPromptSessionSendsItsMail) {
  const CrowdCase smtp = kCrowds()[2];
  const uint16_t port = StartFor(smtp);
  AddressCrowd crowd(port, 600, CrowdOptions{GetParam().scripts, true, true});
  // Every address has had its connection, and a third of them came again.
  ASSERT_TRUE(WaitFor([&] { return crowd.opened() >= 800; }, 60s))
      << crowd.opened() << " connections opened";
  std::string steady;
  std::thread steady_client([&] { steady = SendMailSlowly(dir_, port, "127.0.0.8", 0.8); });
  const std::string said = GreetSmtp(dir_, port, 10);
  steady_client.join();
  // The seconds each client waited, the last word of its line.
  std::vector<double> waits;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    waits.push_back(std::atof(line.substr(line.rfind(' ') + 1).c_str()));
  }
  std::sort(waits.begin(), waits.end());
  std::printf(
      "%s: beside 600 addresses that come again (%zu connections opened), new mail clients "
      "were greeted after %.2f s (median), %.2f s at most; a prompt session: %s",
      GetParam().name, crowd.opened(), waits.empty() ? -1.0 : waits[waits.size() / 2],
      waits.empty() ? -1.0 : waits.back(), steady.c_str());
  EXPECT_EQ(Occurrences(said, "EHLO 250 "), 10u) << said;
  EXPECT_EQ(steady, "SENT\n");
}

INSTANTIATE_TEST_SUITE_P(Relay, ComeAgainCrowdTest, ::testing::ValuesIn(kWaitingSessions()),
                         [](const ::testing::TestParamInfo<WaitingSessionsCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Mail without an end ----

// 260 sessions of 20 addresses send a message without an end, as fast as
// they can, for 25 seconds, then close. Meanwhile 16 phones post 12 MB MM1
// messages at 3 MB/s and a mail client of another address asks for the
// greeting. The mail goes to disk as it comes (beyond its size bound it is
// dropped), so the posts are answered, the new mail client is greeted, the
// relay's memory stays near idle; once the senders have gone their sessions
// and their files end within seconds, a new client is greeted at once, and
// the resident size comes back near idle within a minute.
TEST_F(StressTest, MailWithoutAnEndWaitsOnDiskAndGoesWithItsClients) {
  const CrowdCase smtp = kCrowds()[2];
  const uint16_t port = StartFor(smtp);
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  const size_t sockets_idle = testing_support::ProcessSockets(pid);
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::atomic<size_t> peak{0};
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak.load(), testing_support::ProcessResidentBytes(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < 260; ++i) {
    senders.emplace_back([&, i] {
      std::optional<platform::Socket> s =
          OpenMailData(port, "127.0.0." + std::to_string(20 + i % 20));
      if (!s) return;
      bool ok = true;
      const std::string chunk(64 << 10, 'm');
      while (ok && !stop) {
        ok = platform::SendAll(s->fd(), chunk, 500) || errno == EAGAIN || errno == ETIMEDOUT;
        if (ok) sent += chunk.size();
      }
      // Closed with the rest of its message still unsent: its end waits
      // behind it.
    });
  }
  std::this_thread::sleep_for(5s);
  // The posts of the phones beside the mail, and a new mail client.
  std::string posts;
  std::thread phones([&] { posts = PostMessages(dir_, port_, std::vector<size_t>(16, 12 << 20)); });
  double during = 0;
  const std::string greeted = Ask(smtp, port, &during);
  phones.join();
  std::this_thread::sleep_for(5s);
  stop = true;
  for (std::thread& t : senders) t.join();
  const auto gone = std::chrono::steady_clock::now();
  // Every session of the senders ends within seconds.
  size_t sockets = 0;
  const bool ended = WaitFor(
      [&] {
        sockets = testing_support::ProcessSockets(pid);
        return sockets <= sockets_idle + 2;
      },
      60s);
  const double ending = SecondsSince(gone);
  double after = 0;
  const std::string greeted_after = Ask(smtp, port, &after);
  size_t now = 0;
  const bool back = WaitFor(
      [&] {
        now = testing_support::ProcessResidentBytes(pid);
        return now <= idle + kIdleMargin;
      },
      60s);
  const double returning = SecondsSince(gone);
  sampler.join();
  std::printf(
      "260 sessions sent %zu MB of mail without an end; posts beside them: %s; a new mail client "
      "during the load after %.2f s: %s; the sessions ended %.1f s after their clients (%zu "
      "sockets, idle %zu); a new client then after %.2f s: %s; resident at most %zu MB, idle %zu "
      "MB, %zu MB %.1f s after the load\n",
      Megabytes(sent), posts.c_str(), during, greeted.substr(0, greeted.find('\n')).c_str(), ending,
      sockets, sockets_idle, after, greeted_after.substr(0, greeted_after.find('\n')).c_str(),
      Megabytes(peak), Megabytes(idle), Megabytes(now), returning);
  EXPECT_NE(posts.find("ANSWERED 16 OF 16"), std::string::npos) << posts;
  EXPECT_EQ(greeted.rfind(smtp.answer, 0), 0u) << greeted;
  EXPECT_TRUE(ended) << sockets << " sockets still open";
  EXPECT_EQ(greeted_after.rfind(smtp.answer, 0), 0u) << greeted_after;
  EXPECT_LE(peak.load(), idle + kHeldBound + kMemoryMargin);
  EXPECT_TRUE(back) << Megabytes(now) << " MB resident a minute after the load";
  EXPECT_TRUE(WaitFor([&] { return OpenBodyFiles(pid, dir_.path()).files == 0; }));
}

// ---- Web requests under load ----

// 500 connections of 20 addresses post MM1 messages of unknown size
// (chunked) that send one chunk-size line without an end, 64 KB at a time,
// and come again when cut, for 20 seconds; then they close with what they
// have not sent. Such a line is refused at its bound, so the posts of phones
// of another address beside them (1, 2 and 12 MB) are answered, and once the
// clients have closed the relay's connections are gone and its resident
// size back near idle within seconds.
TEST_F(StressTest, ChunkSizeLinesWithoutAnEndGoWithTheirClients) {
  const CrowdCase web = kCrowds()[1];
  const uint16_t port = StartFor(web);
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  const size_t sockets_idle = testing_support::ProcessSockets(pid);
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::atomic<size_t> connections{0};
  std::atomic<size_t> refused{0};
  std::atomic<size_t> peak{0};
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak.load(), testing_support::ProcessResidentBytes(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string head =
      "POST /mm1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/vnd.wap.mms-message\r\n"
      "Transfer-Encoding: chunked\r\n\r\n1;x=";
  const std::string line(64 << 10, 'x');
  const auto load_start = std::chrono::steady_clock::now();
  std::vector<std::thread> posters;
  for (int i = 0; i < 500; ++i) {
    posters.emplace_back([&, i] {
      const std::string source = "127.0.3." + std::to_string(1 + i % 20);
      while (!stop) {
        std::optional<platform::Socket> s = platform::ConnectTcp("127.0.0.1", port, 20000, source);
        if (!s) {
          std::this_thread::sleep_for(100ms);
          continue;
        }
        ++connections;
        bool ok = platform::SendAll(s->fd(), head, 20000);
        while (ok && !stop) {
          ok = platform::SendAll(s->fd(), line, 500) || errno == EAGAIN || errno == ETIMEDOUT;
          if (ok) sent += line.size();
        }
        if (stop) break;  // closed with the rest of its line unsent
        char answer[64] = {};
        if (platform::Receive(s->fd(), answer, sizeof answer - 1, 2000) > 0 &&
            std::string(answer).rfind("HTTP/1.1 400 ", 0) == 0) {
          ++refused;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  EXPECT_TRUE(WaitFor([&] { return connections >= 500; }, 60s)) << connections;
  std::this_thread::sleep_for(5s);
  const std::string posts = PostMessages(dir_, port, {1 << 20, 2 << 20, 12 << 20});
  std::this_thread::sleep_for(5s);
  const std::string posts_later = PostMessages(dir_, port, {1 << 20, 2 << 20, 12 << 20});
  while (SecondsSince(load_start) < 20) std::this_thread::sleep_for(100ms);
  stop = true;
  for (std::thread& t : posters) t.join();
  const auto gone = std::chrono::steady_clock::now();
  size_t sockets = 0;
  const bool ended = WaitFor(
      [&] {
        sockets = testing_support::ProcessSockets(pid);
        return sockets <= sockets_idle + 2;
      },
      60s);
  const double ending = SecondsSince(gone);
  size_t now = 0;
  const bool back = WaitFor(
      [&] {
        now = testing_support::ProcessResidentBytes(pid);
        return now <= idle + kIdleMargin;
      },
      60s);
  const double returning = SecondsSince(gone);
  sampler.join();
  std::printf(
      "500 posts of endless chunk-size lines: %zu connections, %zu refused with 400, %zu MB sent; "
      "phones' posts beside them: %s then %s; the connections ended %.1f s after their clients "
      "(%zu sockets, idle %zu); resident at most %zu MB, idle %zu MB, %zu MB %.1f s after the "
      "load\n",
      connections.load(), refused.load(), Megabytes(sent), OneLine(posts).c_str(),
      OneLine(posts_later).c_str(), ending, sockets, sockets_idle, Megabytes(peak), Megabytes(idle),
      Megabytes(now), returning);
  EXPECT_NE(posts.find("ANSWERED 3 OF 3"), std::string::npos) << posts;
  EXPECT_NE(posts_later.find("ANSWERED 3 OF 3"), std::string::npos) << posts_later;
  EXPECT_GT(refused.load(), 0u);
  EXPECT_TRUE(ended) << sockets << " sockets still open";
  EXPECT_TRUE(back) << Megabytes(now) << " MB resident a minute after the load";
}

// Many large posts under way at once, from addresses of their own: each
// sends all of its 12 MB (with Content-Length, or chunked) but its end, and
// the end once all of them have sent that much and the program holds it. What
// they sent waits on disk, in a file of each post's own: the program's
// resident size stays near idle while hundreds of MB are in flight, and none
// of them waits for memory or is refused for it. Then all are answered, with
// the finished bodies taking their turn for the memory handlers hold (so the
// process stays within that bound), and no body file is left open or named.
struct InFlightCase {
  const char* name;
  ProgramKind program;
  int posts;
  bool chunked;
};

void PrintTo(const InFlightCase& c, std::ostream* os) {
  *os << c.name;
}

class InFlightTest : public StressTest, public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(InFlightTest, LargePostsUnderWayWaitOnDiskAndAreAllAnswered) {
  const InFlightCase& c = GetParam();
  Start(c.program, "Debug=No\r\n", 4096);
  const pid_t pid = program_->pid();
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  const std::string path = c.program.program == std::string("plenko") ? "/mm1" : "/";
  const std::string result = RunScript(
      dir_, "in_flight.py", "/usr/bin/python3",
      "import os, socket, threading, time\n"
      "POSTS, CHUNKED, SIZE, PID, TEMP = " +
          std::to_string(c.posts) + ", " + (c.chunked ? "True" : "False") + ", 12 << 20, " +
          std::to_string(pid) + ", '" + dir_.path() + "/TEMP/'\n" +
          "MMS = bytes([0x8C, 0x80, 0x98]) + b't1\\0' + bytes([0x8D, 0x90, 0x97]) + "
          "b'+4912345/TYPE=PLMN\\0' + bytes([0x84, 0xA3])\n"
          "BODY = MMS + b'x' * (SIZE - len(MMS))\n"
          "HEAD = b'POST " +
          path +
          " HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/vnd.wap.mms-message\\r\\n'\n"
          "DATA = (HEAD + b'Transfer-Encoding: chunked\\r\\n\\r\\n%x\\r\\n' % SIZE + BODY + "
          "b'\\r\\n0\\r\\n\\r\\n') if CHUNKED else (HEAD + b'Content-Length: %d\\r\\n\\r\\n' % "
          "SIZE "
          "+ BODY)\n"
          "FIRST = len(DATA) - (5 if CHUNKED else 65536)\n"
          "def body_files():\n"
          "    files, size = 0, 0\n"
          "    fds = '/proc/%d/fd' % PID\n"
          "    for fd in os.listdir(fds):\n"
          "        try:\n"
          "            if os.readlink(os.path.join(fds, fd)).startswith(TEMP):\n"
          "                files, size = files + 1, size + os.stat(os.path.join(fds, fd)).st_size\n"
          "        except OSError: pass\n"
          "    return files, size\n"
          "def resident():\n"
          "    for line in open('/proc/%d/status' % PID):\n"
          "        if line.startswith('VmRSS:'): return int(line.split()[1]) >> 10\n"
          "go, lock, results = threading.Event(), threading.Lock(), []\n"
          "def post(i):\n"
          "    try:\n"
          "        s = socket.create_connection(('127.0.0.1', " +
          std::to_string(port_) +
          "), 120, source_address=('127.0.4.%d' % (1 + i), 0))\n"
          "        s.sendall(DATA[:FIRST])\n"
          "        go.wait(120)\n"
          "        s.sendall(DATA[FIRST:])\n"
          "        answer = b''\n"
          "        while b'\\r\\n' not in answer:\n"
          "            b = s.recv(4096)\n"
          "            if not b: break\n"
          "            answer += b\n"
          "        status = answer.split(b'\\r\\n')[0].decode(errors='replace') or 'NO ANSWER'\n"
          "        s.close()\n"
          "    except Exception as e:\n"
          "        status = 'FAILED ' + type(e).__name__\n"
          "    with lock: results.append(status)\n"
          "threads = [threading.Thread(target=post, args=(i,)) for i in range(POSTS)]\n"
          "for t in threads: t.start()\n"
          "# All of them sent their part; the program holds what came beyond each\n"
          "# one's first 64 KB on disk once it has read it.\n"
          "expected = POSTS * (SIZE - 65536 - (5 if CHUNKED else 65536)) * 0.98\n"
          "deadline = time.time() + 120\n"
          "while body_files()[1] < expected and time.time() < deadline: time.sleep(0.1)\n"
          "files, size = body_files()\n"
          "print('HELD %d MB IN %d FILES, RESIDENT %d MB' % (size >> 20, files, resident()))\n"
          "go.set()\n"
          "for t in threads: t.join()\n"
          "print('ANSWERED', sum(1 for r in results if r.startswith('HTTP/1.') and ' 503 ' not in "
          "r))\n"
          "print('OTHER', [r for r in results if not r.startswith('HTTP/1.') or ' 503 ' in r])\n");
  std::printf("%s: %s\n", c.name, OneLine(result).c_str());
  const auto number = [&](const std::string& what) {
    const size_t at = result.find(what + " ");
    return at == std::string::npos ? -1 : std::atoi(result.c_str() + at + what.size() + 1);
  };
  const size_t held_mb = static_cast<size_t>(std::max(number("HELD"), 0));
  EXPECT_GE(held_mb, static_cast<size_t>(c.posts) * 11) << result;
  EXPECT_EQ(number("IN"), c.posts) << result;
  EXPECT_LE(static_cast<size_t>(std::max(number("RESIDENT"), 0)), Megabytes(idle + kMemoryMargin))
      << result;
  EXPECT_EQ(number("ANSWERED"), c.posts) << result;
  const size_t peak = testing_support::ProcessPeakResidentBytes(pid);
  std::printf("resident at most %zu MB, idle %zu MB\n", Megabytes(peak), Megabytes(idle));
  EXPECT_LE(peak, idle + kHeldBound + kMemoryMargin);
  EXPECT_TRUE(WaitFor([&] { return OpenBodyFiles(pid, dir_.path()).files == 0; }));
  EXPECT_TRUE(NoBodyFileNamed(dir_.path()));
}

INSTANTIATE_TEST_SUITE_P(Listeners, InFlightTest,
                         ::testing::Values(InFlightCase{"RelayChunkedPosts", kRelay, 30, true},
                                           InFlightCase{"RelaySizedPosts", kRelay, 23, false},
                                           InFlightCase{"GatewayChunkedPosts", kGateway, 30, true}),
                         [](const ::testing::TestParamInfo<InFlightCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
