// Requests whose handlers wait on another server, through the running
// gateway (gorvans) and relay (plenko): submissions naming a URL of a server
// that accepts and never answers (a ring tone, a picture, an MMS to
// announce), from one address (64 at once) and from eight (256), posts of
// 16 MB naming such a server, and phones whose profile lies on it. Their
// handlers wait without a worker, a few at a time for each address, and
// the bodies they hold wait outside the gate for finished bodies; those
// beyond are told to come back later (503). So another address's menu,
// submission and uploads are answered while the silent server still holds
// every fetch it took, and each fetch is answered in its turn: "Unable to
// fetch URL" at the end of its time, or 503 at once. The tests assert the
// order of those events, never a time; times are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tests/listeners/listener_support.h"
#include "tests/support/compose_capture.h"
#include "tests/support/gateway_process.h"
#include "tests/support/outside_host.h"

namespace {

using namespace listener_test;

// A server on an address of its own that prints "PORT <port>" once it
// listens, then "ACCEPTED" for every connection it takes and "CLOSED" when
// its client closes one. Silent, it never answers; else it answers each
// request with an MMS to announce.
constexpr const char* kServerScript =
    "import selectors, socket, sys\n"
    "address, mode = sys.argv[1], sys.argv[2]\n"
    "MMS = bytes([0x8C, 0x84, 0x98]) + b't1\\0' + bytes([0x8D, 0x90, 0x97]) + "
    "b'+4912345/TYPE=PLMN\\0' + bytes([0x84, 0xA3])\n"
    "listener = socket.socket()\n"
    "listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "listener.bind((address, 0))\n"
    "listener.listen(1024)\n"
    "print('PORT', listener.getsockname()[1], flush=True)\n"
    "selector = selectors.DefaultSelector()\n"
    "selector.register(listener, selectors.EVENT_READ)\n"
    "heard = {}\n"
    "while True:\n"
    "    for key, _ in selector.select():\n"
    "        if key.fileobj is listener:\n"
    "            c, _ = listener.accept()\n"
    "            heard[c] = b''\n"
    "            selector.register(c, selectors.EVENT_READ)\n"
    "            print('ACCEPTED', flush=True)\n"
    "            continue\n"
    "        c = key.fileobj\n"
    "        try: data = c.recv(65536)\n"
    "        except OSError: data = b''\n"
    "        if not data:\n"
    "            selector.unregister(c)\n"
    "            c.close()\n"
    "            del heard[c]\n"
    "            print('CLOSED', flush=True)\n"
    "            continue\n"
    "        heard[c] += data\n"
    "        if mode == 'answer' and b'\\r\\n\\r\\n' in heard[c]:\n"
    "            c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Type: "
    "application/vnd.wap.mms-message\\r\\n'\n"
    "                      b'Content-Length: %d\\r\\n\\r\\n' % len(MMS) + MMS)\n"
    "            print('SERVED', flush=True)\n";

// The part of the scenario every case shares: the servers, the clients and
// the events in their order. Each event takes the next number; a client's
// answer is kept with the number of its event.
constexpr const char* kScenarioScript =
    "import socket, subprocess, threading, time\n"
    "lock = threading.Lock()\n"
    "events = [0]\n"
    "def event():\n"
    "    with lock:\n"
    "        events[0] += 1\n"
    "        return events[0]\n"
    "servers = []\n"
    "def server(address, mode, inside=''):\n"
    "    command = inside.split() + ['python3', SERVER, address, mode]\n"
    "    p = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)\n"
    "    servers.append(p)\n"
    "    port = int(p.stdout.readline().split()[1])\n"
    "    state = {'ACCEPTED': 0, 'CLOSED': 0, 'SERVED': 0}\n"
    "    def read():\n"
    "        for line in p.stdout:\n"
    "            with lock: state[line.split()[0]] += 1\n"
    "    threading.Thread(target=read, daemon=True).start()\n"
    "    return 'http://%s:%d/' % (address, port), state\n"
    "def ask(source, request, port=None):\n"
    "    start = time.time()\n"
    "    data = b''\n"
    "    try:\n"
    "        s = socket.create_connection(('127.0.0.1', port or PORT), 120,\n"
    "                                     source_address=(source, 0))\n"
    "        s.sendall(request)\n"
    "        while True:\n"
    "            b = s.recv(65536)\n"
    "            if not b: break\n"
    "            data += b\n"
    "        s.close()\n"
    "    except Exception as e:\n"
    "        data = data or ('FAILED ' + type(e).__name__).encode()\n"
    "    return {'answer': data.decode(errors='replace'), 'raw': data, 'event': event(),\n"
    "            'seconds': time.time() - start}\n"
    "def status(answer):\n"
    "    return answer['answer'].split('\\r\\n')[0] or 'NOTHING'\n"
    "def get(query):\n"
    "    return b'GET /%s HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n' % query.encode()\n"
    "def post(path, content_type, body):\n"
    "    return (b'POST %s HTTP/1.0\\r\\nHost: x\\r\\nContent-Type: %s\\r\\n'\n"
    "            b'Content-Length: %d\\r\\n\\r\\n' % (path.encode(), content_type.encode(),\n"
    "                                                len(body))) + body\n"
    "fetchers = []\n"
    "def fetch(source, request):\n"
    "    slot = {'source': source}\n"
    "    fetchers.append(slot)\n"
    "    def run(): slot.update(ask(source, request))\n"
    "    slot['thread'] = threading.Thread(target=run)\n"
    "    slot['thread'].start()\n"
    "def held(states):\n"
    "    with lock: return sum(s['ACCEPTED'] - s['CLOSED'] for s in states)\n"
    "def settle(states):\n"
    "    # Until each fetcher is either held by a silent server or answered.\n"
    "    end = time.time() + 60\n"
    "    while time.time() < end:\n"
    "        with lock:\n"
    "            accepted = sum(s['ACCEPTED'] for s in states)\n"
    "        answered = sum(1 for f in fetchers if 'event' in f)\n"
    "        if accepted + answered >= len(fetchers): break\n"
    "        time.sleep(0.05)\n"
    "    settled[0] = held(states)\n"
    "    print('SETTLED: %d held by the silent servers, %d answered' % (settled[0], answered))\n"
    "settled = [0]\n"
    "def beside(name, source, request, states, headers=b''):\n"
    "    a = ask(source, request)\n"
    "    ended = sum(1 for f in fetchers if 'event' in f and f['event'] < a['event'] and\n"
    "                ' 503 ' not in status(f))\n"
    "    now = held(states)\n"
    "    print('OTHER %s: %s after %.2f s; waits ended before it: %d; held: %d; released: %d' %\n"
    "          (name, status(a), a['seconds'], ended, now, settled[0] - now))\n"
    "def finish():\n"
    "    for f in fetchers: f['thread'].join(120)\n"
    "    counts = {}\n"
    "    for f in fetchers:\n"
    "        line = status(f) if 'answer' in f else 'NOTHING'\n"
    "        kind = line\n"
    "        if ' 400 ' in line and 'Unable to fetch URL' in f['answer']: kind = 'UNABLE'\n"
    "        elif ' 503 ' in line and 'Retry-After: ' in f['answer']: kind = 'BUSY'\n"
    "        key = (f['source'], kind)\n"
    "        counts[key] = counts.get(key, 0) + 1\n"
    "    for (source, kind), n in sorted(counts.items()):\n"
    "        print('FETCHERS %s %s %d' % (source, kind, n))\n"
    "def done():\n"
    "    for p in servers: p.kill()\n";

// The counts of "FETCHERS <source> <kind> <n>" lines, by kind.
std::map<std::string, int> FetcherKinds(const std::string& said) {
  std::map<std::string, int> kinds;
  for (size_t at = 0; (at = said.find("FETCHERS ", at)) != std::string::npos; ++at) {
    const std::string line = said.substr(at, said.find('\n', at) - at);
    const size_t last = line.rfind(' ');
    const size_t before = line.rfind(' ', last - 1);
    kinds[line.substr(before + 1, last - before - 1)] += std::atoi(line.c_str() + last + 1);
  }
  return kinds;
}

// Every "OTHER" line: answered (not 503), while every wait on the silent
// servers still held (none released, some held; and, where every fetching
// request that did not wait is refused, none answered before it but those).
void ExpectOthersAnsweredWhileHeld(const std::string& said, int others, bool refused = true) {
  int seen = 0;
  for (size_t at = 0; (at = said.find("OTHER ", at)) != std::string::npos; ++at) {
    ++seen;
    const std::string line = said.substr(at, said.find('\n', at) - at);
    EXPECT_NE(line.find(": HTTP/1."), std::string::npos) << line;
    EXPECT_EQ(line.find(" 503 "), std::string::npos) << line;
    if (refused) {
      EXPECT_NE(line.find("waits ended before it: 0;"), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("held: 0;"), std::string::npos) << line;
    EXPECT_NE(line.find("released: 0"), std::string::npos) << line;
  }
  EXPECT_EQ(seen, others) << said;
}

class WaitsOnOtherServersTest : public ProgramFixture {
 protected:
  // Runs the scenario's body after the shared part; INSIDE runs a command
  // on another machine (outside, when it could be made), whose address is
  // OUTSIDE.
  std::string Scenario(uint16_t port, const testing_support::OutsideHost* outside,
                       const std::string& body) {
    WriteFile(dir_.file("server.py"), kServerScript);
    const bool apart = outside && outside->failure().empty();
    if (outside && !apart) std::printf("Only from this machine: %s\n", outside->failure().c_str());
    return RunScript(dir_, "scenario.py", "/usr/bin/python3",
                     "PORT, SERVER = " + std::to_string(port) + ", '" + dir_.file("server.py") +
                         "'\nINSIDE = '" + (apart ? outside->Inside("") : std::string()) +
                         "'\nOUTSIDE = '" + (apart ? outside->outside_address() : std::string()) +
                         "'\n" + kScenarioScript + body);
  }
};

// 64 submissions of one address (this machine's, which may have the gateway
// fetch from here) and 256 of eight others, each naming a URL of a silent
// server, on the roads that fetch for a submission; beside them another
// address's menu, submission and 12 MB upload are answered while every
// fetch the silent servers took is still held, the fetching requests are
// answered "Unable to fetch URL" at the end of their time or 503 at once,
// and a fetch from a server that answers still goes and is sent.
TEST_F(WaitsOnOtherServersTest, SubmissionsNamingASilentServerHoldNoWorker) {
  RaiseDescriptorLimit();
  WriteFile(dir_.file("html/default.htm"), "<h1>Gateway</h1>");
  Start(kGateway, "Debug=No\r\n", 4096);
  testing_support::OutsideHost outside;
  const std::string said =
      Scenario(port_, &outside,
               "ROADS = ['RingToneDataURL', 'PictureMessageDataURL', 'MMSURL']\n"
               "local, local_state = server('127.0.0.1', 'silent')\n"
               "states = [local_state]\n"
               "def query(i, url):\n"
               "    return get('?PhoneNumber=%%2B4479&%s=%s' % (ROADS[i % len(ROADS)], url))\n"
               "for i in range(64): fetch('127.0.0.1', query(i, local))\n"
               "if INSIDE:\n"
               "    far, far_state = server(OUTSIDE, 'silent', INSIDE)\n"
               "    states.append(far_state)\n"
               "    for i in range(256): fetch('127.0.0.%d' % (10 + i % 8), query(i, far))\n"
               "settle(states)\n"
               "beside('menu', '127.0.0.2', get(''), states)\n"
               "beside('submission', '127.0.0.2', get('?PhoneNumber=%2B4479&Text=Hello'), states)\n"
               "beside('12 MB upload', '127.0.0.2',\n"
               "       post('/', 'application/octet-stream', b'x' * (12 << 20)), states)\n"
               "finish()\n"
               "# Its waits over, the address has a URL fetched again.\n"
               "answering, answering_state = server('127.0.0.1', 'answer')\n"
               "quick = ask('127.0.0.1', get('?PhoneNumber=%2B4479&MMSURL=' + answering))\n"
               "print('QUICK: %s, served %d' % (status(quick), answering_state['SERVED']))\n"
               "print(quick['answer'].split('\\r\\n\\r\\n')[-1])\n"
               "done()\n");
  std::printf("%s", said.c_str());
  EXPECT_NE(said.find("SETTLED"), std::string::npos) << said;
  ExpectOthersAnsweredWhileHeld(said, 3);
  EXPECT_NE(said.find("OTHER menu: HTTP/1.0 200 OK"), std::string::npos) << said;
  EXPECT_NE(said.find("OTHER submission: HTTP/1.0 200 OK"), std::string::npos) << said;
  EXPECT_NE(said.find("QUICK: HTTP/1.0 200 OK, served 1"), std::string::npos) << said;
  EXPECT_NE(said.find("Message Submitted"), std::string::npos) << said;
  // Each fetching request had its answer: its fetch given up at the end of
  // its time, or no wait at all.
  const std::map<std::string, int> kinds = FetcherKinds(said);
  int total = 0;
  for (const auto& [kind, n] : kinds) {
    EXPECT_TRUE(kind == "UNABLE" || kind == "BUSY") << kind << "\n" << said;
    total += n;
  }
  EXPECT_EQ(total, outside.failure().empty() ? 320 : 64) << said;
  EXPECT_GE(kinds.count("UNABLE") ? kinds.at("UNABLE") : 0, 1) << said;
  EXPECT_NE(said.find("FETCHERS 127.0.0.1 UNABLE"), std::string::npos) << said;
}

// 16 posts of 16 MB naming a silent server (from four addresses where
// another machine can be had, else from this machine's): beside them
// others' uploads of 1 MB and 12 MB are answered while the silent server
// holds every fetch it took. Those that wait hold no share of the gate
// for finished bodies; those beyond the room for waiting bodies (half the
// gate's) or their address's waits are told to come back later at once.
TEST_F(WaitsOnOtherServersTest, LargePostsNamingASilentServerHoldNoShareOfTheGate) {
  RaiseDescriptorLimit();
  Start(kGateway, "Debug=No\r\n", 4096);
  testing_support::OutsideHost outside;
  const std::string said = Scenario(
      port_, &outside,
      "local, local_state = server('127.0.0.1', 'silent')\n"
      "states, url, sources = [local_state], local, ['127.0.0.1']\n"
      "if INSIDE:\n"
      "    url, far_state = server(OUTSIDE, 'silent', INSIDE)\n"
      "    states.append(far_state)\n"
      "    sources = ['127.0.0.%d' % (10 + a) for a in range(4)]\n"
      "form = b'PhoneNumber=%2B4479&RingToneDataURL=' + url.encode() + b'&Pad=' + b'x' * 16000000\n"
      "for i in range(16):\n"
      "    fetch(sources[i % len(sources)], post('/', 'application/x-www-form-urlencoded', form))\n"
      "settle(states)\n"
      "beside('1 MB upload', '127.0.0.2', post('/', 'application/octet-stream', b'x' * (1 << "
      "20)),\n"
      "       states)\n"
      "beside('12 MB upload', '127.0.0.3',\n"
      "       post('/', 'application/octet-stream', b'x' * (12 << 20)), states)\n"
      "finish()\n"
      "done()\n");
  std::printf("%s", said.c_str());
  EXPECT_NE(said.find("SETTLED"), std::string::npos) << said;
  ExpectOthersAnsweredWhileHeld(said, 2);
  const std::map<std::string, int> kinds = FetcherKinds(said);
  int total = 0;
  for (const auto& [kind, n] : kinds) {
    EXPECT_TRUE(kind == "UNABLE" || kind == "BUSY") << kind << "\n" << said;
    total += n;
  }
  EXPECT_EQ(total, 16) << said;
  EXPECT_GE(kinds.count("UNABLE") ? kinds.at("UNABLE") : 0, 1) << said;
}

// 64 retrievals from this machine by a phone whose profile lies on a
// silent server: the relay waits for the profile of a few without a
// worker, and serves the others at once without their profile; another
// address's retrieval and page are answered while the silent server holds
// every fetch it took. Once it goes, every retrieval has its message.
TEST_F(WaitsOnOtherServersTest, RetrievalsNamingASilentProfileServerHoldNoWorker) {
  RaiseDescriptorLimit();
  // With its converters installed, the relay adapts what a phone fetches to
  // the phone's profile.
  ASSERT_TRUE(std::filesystem::create_directories(dir_.file("AudioBin")));
  ASSERT_TRUE(testing_support::InstallProgram("AudioBin/converter", dir_.path()));
  ASSERT_TRUE(testing_support::InstallComposeCapture(dir_.path()));
  Start(kRelay, "HostName=relay.test\r\nIPAddress=127.0.0.1\r\n", 4096);
  const std::string said = Scenario(
      port_, nullptr,
      "def text(t): return t.encode() + b'\\0'\n"
      "headers = bytes([0x83, 0x8E]) + text('note.txt')\n"
      "pdu = (bytes([0x8C, 0x80, 0x98]) + text('p1') +\n"
      "       bytes([0x8D, 0x90, 0x89, 0x01, 0x81, 0x97]) + text('+4912345') + bytes([0x96]) +\n"
      "       text('Profile') + bytes([0x84, 0xA3, 1, len(headers), 2]) + headers + b'Hi')\n"
      "conf = ask('127.0.0.1', post('/mm1/internalsys=zulk', 'application/vnd.wap.mms-message',\n"
      "                             pdu))['raw'].split(b'\\r\\n\\r\\n', 1)[-1]\n"
      "head = bytes([0x8C, 0x81, 0x98]) + text('p1') + bytes([0x8D, 0x90, 0x92, 0x80, 0x8B])\n"
      "message = conf[len(head):conf.find(b'@', len(head))].decode(errors='replace')\n"
      "print('MESSAGE', message)\n"
      "local, local_state = server('127.0.0.1', 'silent')\n"
      "states = [local_state]\n"
      "def retrieval(profile):\n"
      "    return (b'GET /%s.MMS?id=%%2B4912345 HTTP/1.0\\r\\nHost: x\\r\\n' % message.encode() +\n"
      "            (b'x-wap-profile: \"%s\"\\r\\n' % profile.encode() if profile else b'') +\n"
      "            b'\\r\\n')\n"
      "for i in range(64): fetch('127.0.0.1', retrieval(local + 'phone%d.xml' % i))\n"
      "settle(states)\n"
      "beside('retrieval', '127.0.0.2', retrieval(''), states)\n"
      "beside('page', '127.0.0.2', get(''), states)\n"
      "done()\n"
      "finish()\n");
  std::printf("%s", said.c_str());
  EXPECT_NE(said.find("SETTLED"), std::string::npos) << said;
  ExpectOthersAnsweredWhileHeld(said, 2, false);
  EXPECT_NE(said.find("OTHER retrieval: HTTP/1.0 200 OK"), std::string::npos) << said;
  EXPECT_NE(said.find("FETCHERS 127.0.0.1 HTTP/1.0 200 OK 64"), std::string::npos) << said;
}

}  // namespace
