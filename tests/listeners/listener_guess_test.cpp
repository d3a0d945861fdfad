// Guesses at log-ins through the running gateway (gorvans) and relay
// (plenko), with clients of many 127.x addresses: guesses from 20 addresses
// of 16 connections each, and from a client that gives up on each answer,
// are checked one at a time per address, each after the delay of the one
// before; the users behind a NAT address log in as ever beside clients that
// keep trying a stale password. Counts and waits are printed; the tests
// assert the bounds, never a time. They measure no memory, so they run
// beside the other tests of the listeners.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/password_scramble.h"
#include "tests/listeners/listener_support.h"
#include "tests/support/gateway_process.h"

namespace {

using namespace listener_test;
using namespace std::chrono_literals;

// ---- Guesses ----

// Guessers of some addresses (127.0.0.40 onwards), each with 16
// connections, guess for window seconds, every connection waiting for the
// answer to its guess before the next: bob's password, or with spray one
// password over 100 accounts. How many answers to their guesses each address
// got, printed as "ADDRESS <address> <answers>" lines and "TOTAL <answers>",
// "BUSY <answers>" told to come back later (503: the guess was not
// answered), and "SILENT <connections>" closed without any answer.
std::string GuessOverHttp(const platform::TempDir& dir, uint16_t port, const std::string& request,
                          int window, int addresses, bool spray) {
  return RunScript(
      dir, "guess.py", "/usr/bin/python3",
      PythonClient(port, false) +
          "import base64, collections\n"
          "WINDOW, ADDRESSES, SPRAY = " +
          std::to_string(window) + ", " + std::to_string(addresses) + ", " +
          (spray ? "True" : "False") +
          "\n"
          "answers, lock = collections.Counter(), threading.Lock()\n"
          "busy, silent = [0], [0]\n"
          "end = time.time() + WINDOW\n"
          "def guesser(source, k):\n"
          "    n = 0\n"
          "    while time.time() < end:\n"
          "        n += 1\n"
          "        user = 'user%d' % ((n * 16 + k) % 100) if SPRAY else 'bob'\n"
          "        password = 'Summer1' if SPRAY else 'guess%d-%d' % (k, n)\n"
          "        auth = base64.b64encode((user + ':' + password).encode()).decode()\n"
          "        try:\n"
          "            s = connect(source, max(1, end - time.time()))\n"
          "            s.sendall((('" +
          request +
          "') % {'user': user, 'password': password, 'auth': auth}).encode())\n"
          "            status = status_line(s)\n"
          "            s.close()\n"
          "        except Exception:\n"
          "            continue\n"
          "        if time.time() >= end:\n"
          "            continue\n"
          "        if not status.startswith('HTTP/1.'):\n"
          "            with lock: silent[0] += 1\n"
          "            continue\n"
          "        with lock:\n"
          "            if status.split(' ')[1:2] == ['503']:\n"
          "                busy[0] += 1\n"
          "            else:\n"
          "                answers[source] += 1\n"
          "threads = [threading.Thread(target=guesser, args=('127.0.0.%d' % (40 + a), k))\n"
          "           for a in range(ADDRESSES) for k in range(16)]\n"
          "for t in threads: t.start()\n"
          "for t in threads: t.join()\n"
          "for a in sorted(answers): print('ADDRESS', a, answers[a])\n"
          "print('TOTAL', sum(answers.values()))\n"
          "print('BUSY', busy[0])\n"
          "print('SILENT', silent[0])\n");
}

class GuessTest : public ProgramFixture {
 protected:
  // The gateway with log-in required and the account bob, password secret.
  void StartGatewayWithBob() {
    ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "bob", "secret"));
    Start(kGateway, "WebAuth=Yes\r\n", 4096);
  }
};

// Guesses of 20 addresses (and of one) of 16 connections each at the
// gateway's web log-in and the relay's /mm7, at one account or with one
// password over 100 accounts: each address's are checked one at a time,
// each after the delay of the one before, however many connections it uses
// (320 connections wait for answers at once: more than may wait so, and
// those beyond are told to come back later, 503; none is closed without an
// answer).
TEST_F(GuessTest, GuessesFromManyAddressesAreCheckedOneAtATimePerAddress) {
  constexpr int kWindow = 20;
  const std::string web =
      "GET /?User=%(user)s&Password=%(password)s HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n";
  const std::string mm7 =
      "POST /mm7 HTTP/1.0\\r\\nAuthorization: Basic %(auth)s\\r\\nContent-Type: "
      "text/xml\\r\\nContent-Length: 4\\r\\n\\r\\n<x/>";
  struct Case {
    const char* name;
    ProgramKind program;
    std::string request;
    int addresses;
    bool spray;
  } cases[] = {
      {"gateway web log-in, bob", kGateway, web, 20, false},
      {"gateway web log-in, 100 accounts", kGateway, web, 20, true},
      {"gateway web log-in, bob, one address", kGateway, web, 1, false},
      {"gateway web log-in, 100 accounts, one address", kGateway, web, 1, true},
      {"relay /mm7, bob", kRelay, mm7, 20, false},
      {"relay /mm7, 100 accounts", kRelay, mm7, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (program_) {
      program_->Kill(SIGTERM);
      int code = 1;
      program_->WaitExit(&code, 60s);
    }
    Start(c.program, "Debug=No\r\nWebAuth=Yes\r\n", 4096);
    const std::string said = GuessOverHttp(dir_, port_, c.request, kWindow, c.addresses, c.spray);
    const long total = NumberOf(said, "TOTAL ");
    std::printf(
        "%s: %d addresses x 16 connections had %ld guesses answered in %d s (%ld a "
        "minute, %ld a minute per address); %ld times told to come back later\n",
        c.name, c.addresses, total, kWindow, total * 60 / kWindow,
        total * 60 / kWindow / c.addresses, NumberOf(said, "BUSY "));
    // Per address: its first guess, then one each time the delay of the one
    // before has passed (at 1, 3, 6, 10 and 15 seconds). A spray's first
    // few may go at once, one per account, until the address is held as a
    // whole.
    EXPECT_GT(total, c.addresses) << said;
    EXPECT_LE(total, c.addresses * (c.spray ? 10 : 7)) << said;
    EXPECT_EQ(NumberOf(said, "SILENT "), 0) << said;
  }
}

// The same at the gateway's SMPP server: binds with wrong passwords from 20
// addresses of 16 sessions each, each session binding again as soon as it
// is refused, for 20 seconds, by the npm package smpp. A bind answered with
// the system error status (no room to wait for its answer: bind again
// later) is no answer to its guess; none is closed without an answer.
TEST_F(GuessTest, BindsFromManyAddressesAreCheckedOneAtATimePerAddress) {
  if (!std::filesystem::exists(PeersDir() + "/node_modules/smpp")) {
    GTEST_SKIP() << "the npm package smpp is missing; run scripts/peers.sh";
  }
  constexpr int kWindow = 20;
  const uint16_t smpp = FreePort();
  Start(kGateway, "Debug=No\r\nSMPPPort=" + std::to_string(smpp) + "\r\n", 4096);
  ASSERT_TRUE(WaitFor([&] { return PortOpen(smpp); })) << program_->Output();
  const std::string said = RunScript(
      dir_, "binds.js", "node",
      "const smpp = require('" + PeersDir() +
          "/node_modules/smpp');\n"
          "const end = Date.now() + " +
          std::to_string(kWindow * 1000) +
          ";\n"
          "let total = 0, busy = 0, silent = 0;\n"
          "const answers = {};\n"
          "function guess(address, n) {\n"
          "  if (Date.now() >= end) return;\n"
          "  const s = smpp.connect({host: '127.0.0.1', port: " +
          std::to_string(smpp) +
          ", localAddress: address});\n"
          "  let done = false, answered = false;\n"
          "  const again = () => { if (!done) { done = true; setTimeout(() => guess(address, n + "
          "1), 10); } };\n"
          "  s.on('error', again);\n"
          "  s.on('close', () => {\n"
          "    if (!answered && !done && Date.now() < end) silent++;\n"
          "    again();\n"
          "  });\n"
          "  s.bind_transceiver({system_id: 'bob', password: 'guess' + n}, (pdu) => {\n"
          "    answered = true;\n"
          "    if (Date.now() < end && pdu.command_status === 8) busy++;\n"
          "    else if (Date.now() < end) {\n"
          "      total++; answers[address] = (answers[address] || 0) + 1;\n"
          "    }\n"
          "    s.close();\n"
          "  });\n"
          "}\n"
          "for (let a = 0; a < 20; a++) {\n"
          "  for (let k = 0; k < 16; k++) guess('127.0.0.' + (40 + a), k * 1000);\n"
          "}\n"
          "setTimeout(() => {\n"
          "  for (const a of Object.keys(answers).sort()) console.log('ADDRESS', a, answers[a]);\n"
          "  console.log('TOTAL', total);\n"
          "  console.log('BUSY', busy);\n"
          "  console.log('SILENT', silent);\n"
          "  process.exit(0);\n"
          "}, " +
          std::to_string(kWindow * 1000 + 500) + ");\n");
  const long total = NumberOf(said, "TOTAL ");
  std::printf(
      "SMPP binds: 20 addresses x 16 sessions had %ld refusals answered in %d s (%ld a "
      "minute, %ld a minute per address); %ld binds told to come back later\n",
      total, kWindow, total * 60 / kWindow, total * 3 / kWindow, NumberOf(said, "BUSY "));
  // Per address: its first bind, then one each time the delay of the one
  // before (refusals in a row plus five seconds) has passed (at 6 and 13
  // seconds).
  EXPECT_GT(total, 20) << said;
  EXPECT_LE(total, 20 * 4) << said;
  EXPECT_EQ(NumberOf(said, "SILENT "), 0) << said;
}

// A guesser that gives up on each answer 0.2 seconds after its guess and
// guesses again at once, 40 times, then sends the right password: its
// guesses are checked only each time the delay of the last one has passed
// (the others are never checked), and the right password too waits for the
// end of the delay. The same for one password tried over 40 accounts.
TEST_F(GuessTest, AGuesserThatGivesUpOnItsAnswersGainsNothing) {
  StartGatewayWithBob();
  for (const char* source : {"127.0.0.30", "127.0.0.33"}) {
    const bool spray = std::string(source) == "127.0.0.33";
    SCOPED_TRACE(spray ? "40 accounts" : "bob");
    const std::string said = RunScript(
        dir_, "give_up.py", "/usr/bin/python3",
        PythonClient(port_, false) + "SOURCE, SPRAY = '" + source + "', " +
            (spray ? "True" : "False") +
            "\n"
            "for n in range(40):\n"
            "    s = connect(SOURCE)\n"
            "    login = b'User=user%d&Password=Summer1' % n if SPRAY else\\\n"
            "        b'User=bob&Password=guess%d' % n\n"
            "    s.sendall(b'GET /?Phone=1&Text=x&' + login + b' HTTP/1.0\\r\\n\\r\\n')\n"
            "    time.sleep(0.2)\n"
            "    s.close()\n"
            "start = time.time()\n"
            "s = connect(SOURCE)\n"
            "s.sendall(b'GET /?Phone=1&Text=x&User=bob&Password=secret HTTP/1.0\\r\\n\\r\\n')\n"
            "print('RIGHT', status_line(s), 'after %.1f s' % (time.time() - start))\n");
    const size_t checked =
        Occurrences(DebugLog(), std::string("from ") + source + ", answered after");
    std::printf("40 guesses (%s) given up on after 0.2 s each: %zu checked; then %s\n",
                spray ? "40 accounts" : "bob", checked, LineOf(said, "RIGHT").c_str());
    EXPECT_EQ(LineOf(said, "RIGHT HTTP/1.0 200").empty(), false) << said;
    EXPECT_LE(checked, 8u) << said;
  }
}

// Twelve guesses sent at once on twelve connections of each of four
// addresses, before any of their log-ins was refused, given up on after half
// a second: an address's first is checked, and no other before its delay (a
// second) has passed; the rest wait and go with their client. The other
// side: twelve requests of one application sent at once with the right
// password are all served.
TEST_F(GuessTest, GuessesSentAtOnceAreCheckedOneAtATimeAndRequestsAlikeAllAtOnce) {
  StartGatewayWithBob();
  const std::string said = RunScript(
      dir_, "at_once.py", "/usr/bin/python3",
      PythonClient(port_, false) +
          "def at_once(source, passwords):\n"
          "    socks = [connect(source) for p in passwords]\n"
          "    for s, p in zip(socks, passwords):\n"
          "        s.sendall(b'GET /?Phone=1&Text=x&User=bob&Password=' + p +\n"
          "                  b' HTTP/1.0\\r\\n\\r\\n')\n"
          "    return socks\n"
          "socks = [at_once('127.0.0.%d' % a, [b'guess%d' % n for n in range(12)])\n"
          "         for a in range(40, 44)]\n"
          "time.sleep(0.5)\n"
          "for s in sum(socks, []): s.close()\n"
          "start = time.time()\n"
          "socks = at_once('127.0.0.35', [b'secret'] * 12)\n"
          "print('ALIKE', sum(status_line(s).startswith('HTTP/1.0 200') for s in socks),\n"
          "      'after %.1f s' % (time.time() - start))\n");
  // A guess is checked as its request is served, which may come after the
  // other address's answers.
  EXPECT_TRUE(WaitFor([&] { return Occurrences(DebugLog(), ", answered after") > 0; }));
  const std::string log = DebugLog();
  for (int a = 40; a < 44; ++a) {
    const size_t checked =
        Occurrences(log, "from 127.0.0." + std::to_string(a) + ", answered after");
    std::printf("12 guesses at once from 127.0.0.%d, given up after 0.5 s: %zu checked\n", a,
                checked);
    EXPECT_LE(checked, 1u) << a;
  }
  std::printf("12 right requests at once: %s\n", LineOf(said, "ALIKE").c_str());
  EXPECT_NE(said.find("ALIKE 12 "), std::string::npos) << said;
}

// The legitimate side: a mistyped password and, on another connection at
// once, the right one from the same address: the right one is answered
// when the typo's delay is over; another address is not delayed.
TEST_F(GuessTest, AMistypedPasswordFollowedByTheRightOneIsServedAfterTheDelay) {
  StartGatewayWithBob();
  const std::string said = RunScript(
      dir_, "typo.py", "/usr/bin/python3",
      PythonClient(port_, false) +
          "typo = connect('127.0.0.31')\n"
          "typo.sendall(b'GET /?Phone=1&Text=x&User=bob&Password=secrte HTTP/1.0\\r\\n\\r\\n')\n"
          "time.sleep(0.1)\n"
          "right = connect('127.0.0.31')\n"
          "right.sendall(b'GET /?Phone=1&Text=x&User=bob&Password=secret HTTP/1.0\\r\\n\\r\\n')\n"
          "other = connect('127.0.0.32')\n"
          "other.sendall(b'GET /?Phone=1&Text=x&User=bob&Password=secret HTTP/1.0\\r\\n\\r\\n')\n"
          "print('OTHER', status_line(other))\n"
          "print('TYPO', status_line(typo))\n"
          "print('RIGHT', status_line(right))\n");
  EXPECT_NE(said.find("OTHER HTTP/1.0 200"), std::string::npos) << said;
  EXPECT_NE(said.find("TYPO HTTP/1.0 401"), std::string::npos) << said;
  EXPECT_NE(said.find("RIGHT HTTP/1.0 200"), std::string::npos) << said;
}

// ---- The administrator's log-ins ----

// The "Refused log-in ..." lines of the debug log from address, in their
// order, each from "Refused" on.
std::vector<std::string> RefusalsFrom(const std::string& log, const std::string& address) {
  std::vector<std::string> lines;
  const std::string from = " from " + address + ",";
  size_t at = 0;
  while ((at = log.find("Refused log-in ", at)) != std::string::npos) {
    const size_t end = log.find_first_of("\r\n", at);
    const std::string line = log.substr(at, end == std::string::npos ? end : end - at);
    if (line.find(from) != std::string::npos) lines.push_back(line);
    at = end == std::string::npos ? log.size() : end;
  }
  return lines;
}

// Wrong administrator's passwords at the administration pages and the
// provisioning interface of the gateway and the relay are slowed as every
// log-in: from one address each is checked only once the delay of the one
// before is over, and told 401 after its own delay, which grows by a second
// with each (the log's "answered after N seconds" lines count 1, then 2; the
// first guess is answered before the second, sent while the first's delay
// ran). The administrator's right log-in from another address meanwhile is
// served at once, and the guesser's own right one, after its delay, ends
// its run (its next guess counts 1 again). A browser's first request,
// without credentials, is told 401 at once and counts as no refusal.
TEST_F(GuessTest, WrongAdministratorsPasswordsAreAnsweredAfterTheirAddresssGrowingDelay) {
  struct Case {
    const char* name;
    ProgramKind kind;
    const char* target;
    const char* index;  // the index page's template
  } cases[] = {
      {"gateway /ADMIN", kGateway, "/ADMIN", "WEBADMIN/INDEX.HTM"},
      {"gateway /PROVISION", kGateway, "/PROVISION?Type=SMS&AdminAction=CreditCheck&Name=x",
       nullptr},
      {"relay /ADMIN", kRelay, "/ADMIN", "PLENKOADMIN/INDEX.HTM"},
      {"relay /PROVISION?", kRelay, "/PROVISION?AdminAction=None", nullptr},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.index) WriteFile(dir_.file(c.index), "<HTML>index</HTML>\r\n");
    if (!program_ || kind_.program != std::string(c.kind.program)) {
      if (program_) {
        program_->Kill(SIGTERM);
        int code = 1;
        program_->WaitExit(&code, 60s);
      }
      Start(c.kind, "AdminUser=admin\r\nAdminPassword=" +
                        gw::ScramblePassword(gw::kPasswordScrambleKey, "S3cret") + "\r\n");
    }
    // Addresses of the case's own.
    const std::string base = "127.0." + std::to_string(60 + k++) + ".";
    const std::string browser = base + "50";
    const std::string guesser = base + "51";
    const std::string neighbour = base + "52";
    const std::string said = RunScript(
        dir_, "admin_guess.py", "/usr/bin/python3",
        PythonClient(port_, false) + "import base64, select\n" + "TARGET, LOG = '" + c.target +
            "', '" + dir_.file(kind_.debug_log) + "'\n" + "BROWSER, GUESSER, NEIGHBOUR = '" +
            browser + "', '" + guesser + "', '" + neighbour +
            "'\n"
            "def ask(source, password):\n"
            "    s = connect(source)\n"
            "    auth = ('Authorization: Basic %s\\r\\n' %\n"
            "            base64.b64encode(b'admin:' + password).decode()) if password else ''\n"
            "    s.sendall(('GET %s HTTP/1.0\\r\\nUser-Agent: Mozilla/5.0\\r\\n%s\\r\\n' %\n"
            "               (TARGET, auth)).encode())\n"
            "    return s\n"
            "def logged(text):\n"
            "    deadline = time.time() + 60\n"
            "    while time.time() < deadline:\n"
            "        try:\n"
            "            if text in open(LOG, errors='replace').read(): return True\n"
            "        except OSError: pass\n"
            "        time.sleep(0.05)\n"
            "    return False\n"
            "print('BROWSER', status_line(ask(BROWSER, None)))\n"
            "first = ask(GUESSER, b'guess1')\n"
            "print('FIRST CHECKED', logged('Refused log-in 1 in a row from %s,' % GUESSER))\n"
            "second = ask(GUESSER, b'guess2')\n"
            "print('NEIGHBOUR', status_line(ask(NEIGHBOUR, b'S3cret')))\n"
            "pending, order = {first: 'GUESS1', second: 'GUESS2'}, []\n"
            "while pending:\n"
            "    ready, _, _ = select.select(list(pending), [], [], 60)\n"
            "    if not ready: break\n"
            "    for s in ready:\n"
            "        name = pending.pop(s)\n"
            "        order.append(name)\n"
            "        print(name, status_line(s))\n"
            "print('ORDER', ' '.join(order))\n"
            "print('RIGHT', status_line(ask(GUESSER, b'S3cret')))\n"
            "print('AFTER RIGHT', status_line(ask(GUESSER, b'guess3')))\n"
            "print('BROWSER GUESS', status_line(ask(BROWSER, b'guess1')))\n");
    std::printf("%s:\n%s", c.name, said.c_str());
    EXPECT_NE(said.find("BROWSER HTTP/1.0 401 Auth Required\n"), std::string::npos) << said;
    EXPECT_NE(said.find("FIRST CHECKED True\n"), std::string::npos) << said;
    EXPECT_NE(said.find("NEIGHBOUR HTTP/1.0 200 OK\n"), std::string::npos) << said;
    EXPECT_NE(said.find("GUESS1 HTTP/1.0 401 Auth Required\n"), std::string::npos) << said;
    EXPECT_NE(said.find("GUESS2 HTTP/1.0 401 Auth Required\n"), std::string::npos) << said;
    EXPECT_NE(said.find("ORDER GUESS1 GUESS2\n"), std::string::npos) << said;
    EXPECT_NE(said.find("RIGHT HTTP/1.0 200 OK\n"), std::string::npos) << said;
    EXPECT_NE(said.find("AFTER RIGHT HTTP/1.0 401 Auth Required\n"), std::string::npos) << said;
    EXPECT_NE(said.find("BROWSER GUESS HTTP/1.0 401 Auth Required\n"), std::string::npos) << said;
    const std::string log = ReadFile(dir_.file(kind_.debug_log));
    const std::string one =
        "Refused log-in 1 in a row from " + guesser + ", answered after 1 seconds";
    const std::string two =
        "Refused log-in 2 in a row from " + guesser + ", answered after 2 seconds";
    EXPECT_EQ(RefusalsFrom(log, guesser), (std::vector<std::string>{one, two, one}));
    EXPECT_EQ(RefusalsFrom(log, browser),
              (std::vector<std::string>{"Refused log-in 1 in a row from " + browser +
                                        ", answered after 1 seconds"}));
    EXPECT_EQ(RefusalsFrom(log, neighbour), std::vector<std::string>{});
  }
}

// ---- One address, many users ----

// Behind one NAT address (127.0.0.5): clients of `stale` accounts (stale0,
// stale1, ...) that each try a password of their own every 3 seconds, the
// same one each time (a stale password), or with guessing a new one each
// time, each try waiting for its answer, beside `users` users who log in
// right every 5 seconds, for window seconds. Printed: "RIGHT <log-ins>
// <answered right> <longest wait> <mean wait>", a "FAILED <user> <what>"
// line for each right log-in not answered as such, and "STALE <refusals
// answered>".
std::string NatLogins(const platform::TempDir& dir, uint16_t port, bool pop3, int window, int users,
                      int stale, bool guessing) {
  return RunScript(
      dir, "nat.py", "/usr/bin/python3",
      "import poplib, socket, threading, time\n"
      "PORT, POP3, WINDOW, SOURCE = " +
          std::to_string(port) + ", " + (pop3 ? "True" : "False") + ", " + std::to_string(window) +
          ", '127.0.0.5'\n"
          "USERS, STALE, GUESSING = " +
          std::to_string(users) + ", " + std::to_string(stale) + ", " +
          (guessing ? "True" : "False") +
          "\n"
          "class FromNat(poplib.POP3):\n"
          "    def _create_socket(self, timeout):\n"
          "        return socket.create_connection((self.host, self.port), timeout,\n"
          "                                        source_address=(SOURCE, 0))\n"
          "def login(user, password, timeout):\n"
          "    try:\n"
          "        if POP3:\n"
          "            p = FromNat('127.0.0.1', PORT, timeout=timeout)\n"
          "            p.user(user)\n"
          "            answer = p.pass_(password).decode()\n"
          "            p.quit()\n"
          "            return answer\n"
          "        s = socket.create_connection(('127.0.0.1', PORT), timeout,\n"
          "                                     source_address=(SOURCE, 0))\n"
          "        s.sendall(('GET /?Phone=1&Text=x&User=%s&Password=%s HTTP/1.0\\r\\n\\r\\n'\n"
          "                   % (user, password)).encode())\n"
          "        data = b''\n"
          "        while b'\\r\\n' not in data:\n"
          "            b = s.recv(4096)\n"
          "            if not b: break\n"
          "            data += b\n"
          "        s.close()\n"
          "        return data.split(b'\\r\\n')[0].decode(errors='replace') or 'NOTHING'\n"
          "    except Exception as e:\n"
          "        return '%s %s' % (type(e).__name__, e)\n"
          "right = 'HTTP/1.0 200' if not POP3 else '+OK'\n"
          "# The program is done starting once it has answered a log-in.\n"
          "login('user0', 'pw', 60)\n"
          "lock = threading.Lock()\n"
          "waits, failed, stale = [], [], [0]\n"
          "start = time.time()\n"
          "end = start + WINDOW\n"
          "def stale_client(k):\n"
          "    n = 0\n"
          "    while time.time() < end:\n"
          "        begun = time.time()\n"
          "        password = 'old%d-%d' % (k, n) if GUESSING else 'old%d' % k\n"
          "        answer = login('stale%d' % k, password, 150)\n"
          "        if answer.startswith('HTTP/1.0 401') or (POP3 and \"b'-ERR'\" in answer):\n"
          "            with lock: stale[0] += 1\n"
          "        n += 1\n"
          "        time.sleep(max(0, begun + 3 - time.time()))\n"
          "def user(k):\n"
          "    n = 0\n"
          "    while True:\n"
          "        at = start + k * 5.0 / USERS + n * 5\n"
          "        if at >= end: return\n"
          "        time.sleep(max(0, at - time.time()))\n"
          "        begun = time.time()\n"
          "        answer = login('user%d' % k, 'pw', 60)\n"
          "        with lock:\n"
          "            waits.append(time.time() - begun)\n"
          "            if waits[-1] > 0.5:\n"
          "                print('SLOW user%d at %.1f s: %.3f s' % (k, begun - start, waits[-1]))\n"
          "            if not answer.startswith(right): failed.append('user%d %s' % (k, answer))\n"
          "        n += 1\n"
          "for k in range(STALE):\n"
          "    threading.Thread(target=stale_client, args=(k,), daemon=True).start()\n"
          "threads = [threading.Thread(target=user, args=(k,)) for k in range(USERS)]\n"
          "for t in threads: t.start()\n"
          "for t in threads: t.join()\n"
          "for f in failed: print('FAILED', f)\n"
          "print('RIGHT %d %d %.3f %.3f' % (len(waits), len(waits) - len(failed), max(waits),\n"
          "                                 sum(waits) / len(waits)))\n"
          "print('STALE', stale[0])\n");
}

class NatTest : public ProgramFixture {};

// The users behind a NAT address log in as ever beside clients of theirs
// that keep trying a stale password, on the gateway's web port and the
// relay's POP3 port: every right log-in is answered as such. A client that
// repeats its one stale password is no guesser: its delay stays at a
// second, and stale clients of 1, 3 or 5 accounts do not get their address
// held as a whole. A client that tries a new password each time is a
// guesser: its delay grows by a second with each refusal, and the users
// never wait for it.
TEST_F(NatTest, RightLogInsAreNotHeldByAStaleClientOfTheirAddress) {
  constexpr int kWindow = 24;
  constexpr int kUsers = 50;
  constexpr int kStaleMost = 5;
  for (int k = 0; k < kStaleMost; ++k) {
    ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "stale" + std::to_string(k), "new",
                                                   false, true));
  }
  for (int k = 0; k < kUsers; ++k) {
    ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "user" + std::to_string(k), "pw",
                                                   false, true));
  }
  struct Case {
    bool pop3;
    int stale;
    bool guessing;
  } cases[] = {
      {false, 1, true}, {false, 1, false}, {false, 3, false}, {false, 5, false},
      {true, 1, true},  {true, 3, false},  {true, 5, false},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.pop3 ? "relay POP3" : "gateway web log-in") + ", " +
                             std::to_string(c.stale) + (c.guessing ? " guessing" : " stale") +
                             (c.stale == 1 ? " client" : " clients");
    SCOPED_TRACE(name);
    if (program_) {
      program_->Kill(SIGTERM);
      int code = 1;
      program_->WaitExit(&code, 60s);
    }
    uint16_t port = 0;
    if (c.pop3) {
      port = FreePort();
      Start(kRelay, "POP3Port=" + std::to_string(port) + "\r\n", 4096);
      ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << program_->Output();
    } else {
      Start(kGateway, "WebAuth=Yes\r\n", 4096);
      port = port_;
    }
    const std::string said = NatLogins(dir_, port, c.pop3, kWindow, kUsers, c.stale, c.guessing);
    // The stale clients' longest delay.
    const std::string log = DebugLog();
    long stale_delay = 0;
    const std::string mark = "from 127.0.0.5, answered after ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      stale_delay = std::max(stale_delay, std::atol(log.c_str() + at + mark.size()));
    }
    const std::string right = LineOf(said, "RIGHT ");
    long logins = 0;
    long answered = 0;
    double longest = -1;
    double mean = -1;
    ASSERT_EQ(
        std::sscanf(right.c_str(), "RIGHT %ld %ld %lf %lf", &logins, &answered, &longest, &mean), 4)
        << said;
    std::printf(
        "%s (%ld refusals, delays up to %ld s): %ld of %ld right log-ins of %d users answered "
        "as such, waiting %.3f s at most, %.3f s on average; told to come back later: logged "
        "%zu times\n",
        name.c_str(), NumberOf(said, "STALE "), stale_delay, answered, logins, kUsers, longest,
        mean, Occurrences(log, "answered as busy"));
    std::printf("%s", said.c_str());
    EXPECT_GE(logins, kUsers * (kWindow / 5 - 1)) << said;
    EXPECT_EQ(answered, logins) << said;
    EXPECT_GE(NumberOf(said, "STALE "), c.stale) << said;
    if (c.guessing) {
      // The guesser waited longer and longer; the users never for it.
      EXPECT_GE(stale_delay, 5) << said;
      EXPECT_LT(longest, stale_delay / 2.0) << said;
    } else {
      // A repeat is answered after the delay of the one refusal counted.
      EXPECT_EQ(stale_delay, 1) << said;
    }
  }
}

}  // namespace
