#include "relay/external/dns_client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/test_dir.h"
#include "tests/support/free_port.h"

extern char** environ;

namespace gw {
namespace {

// A name server written from the message format alone. It listens on
// 127.0.0.1 and 127.0.0.2 at the port given, prints the port, and answers by
// the name asked; it ends when its standard input closes.
constexpr const char* kServerScript = R"PY(
import select, socket, struct, sys

def name(text):
    out = b''
    for label in text.split('.'):
        out += bytes([len(label)]) + label.encode()
    return out + b'\0'

def rr(owner, rtype, rdata):
    return owner + struct.pack('>HHIH', rtype, 1, 60, len(rdata)) + rdata

def mx(pref, host):
    return struct.pack('>H', pref) + host

def reply(query, flags, answers=(), authority=(), cut=0):
    qid = query[:2]
    end = 12
    while query[end] != 0:
        end += 1 + query[end]
    question = query[12:end + 5]
    msg = qid + struct.pack('>HHHHH', flags, 1, len(answers), len(authority), 0)
    msg += question + b''.join(answers) + b''.join(authority)
    return msg[:len(msg) - cut] if cut else msg

QNAME = b'\xc0\x0c'   # pointer to the name in the question
OK = 0x8580           # response, authoritative, recursion desired and available

def answer(query, local):
    end = 12
    labels = []
    while query[end] != 0:
        labels.append(query[end + 1:end + 1 + query[end]].decode())
        end += 1 + query[end]
    asked = '.'.join(labels)
    if local == '127.0.0.2':
        if asked == 'ref.test':
            return [reply(query, OK, [rr(QNAME, 15, mx(1, name('mx.ref.test')))])]
        return []
    if asked == 'mx.test':
        return [reply(query, OK, [
            rr(QNAME, 15, mx(20, b'\x01c' + QNAME)),
            rr(QNAME, 15, mx(10, b'\x01a' + QNAME)),
            rr(QNAME, 15, mx(10, b'\x01b' + QNAME))])]
    if asked == 'alias.test':
        return [reply(query, OK, [rr(QNAME, 5, name('real.test'))])]
    if asked == 'real.test':
        return [reply(query, OK, [rr(QNAME, 15, mx(5, name('mail.real.test')))])]
    if asked == 'selfalias.test':
        return [reply(query, OK, [rr(QNAME, 5, name('selfalias.test'))])]
    if asked == 'nomx.test':
        # The name exists, without an MX record: the zone's SOA answers.
        soa = name('ns.nomx.test') + name('admin.nomx.test') + struct.pack('>IIIII', 1, 2, 3, 4, 5)
        return [reply(query, 0x8180, [], [rr(name('nomx.test'), 6, soa)])]
    if asked == 'nomxnosoa.test':
        # The same from a server that leaves the SOA record out.
        return [reply(query, 0x8180)]
    if asked == 'nomxcut.test':
        # An empty answer that says it was truncated tells nothing.
        return [reply(query, 0x8380)]
    if asked == 'missing.test':
        return [reply(query, 0x8583)]
    if asked == 'unsure.test':
        return [reply(query, 0x8183)]
    if asked == 'trunc.test':
        return [reply(query, OK | 0x0200, [
            rr(QNAME, 15, mx(7, name('first.trunc.test'))),
            rr(QNAME, 15, mx(3, name('second.trunc.test')))], cut=4)]
    if asked == 'ref.test':
        return [reply(query, 0x8180, [], [rr(name('ref.test'), 2, name('127.0.0.2'))])]
    if asked == 'loop.test':
        # The exchange name points at itself.
        head = reply(query, OK)
        at = len(head) + 12 + 2
        return [reply(query, OK, [rr(QNAME, 15, mx(1, bytes([0xc0 | (at >> 8), at & 0xff])))])]
    if asked == 'wrongid.test':
        bad = bytes([query[0] ^ 0xff, query[1]]) + query[2:]
        good = reply(query, OK, [rr(QNAME, 15, mx(1, name('right.test')))])
        return [reply(bad, OK, [rr(QNAME, 15, mx(1, name('wrong.test')))]), good]
    if asked == 'foreign.test':
        # Every query is answered, but never with its own id.
        bad = bytes([query[0] ^ 0xff, query[1]]) + query[2:]
        return [reply(bad, OK, [rr(QNAME, 15, mx(1, name('wrong.test')))])]
    return []   # silent

port = int(sys.argv[1])
first = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
first.bind(('127.0.0.1', port))
second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
second.bind(('127.0.0.2', port))
print(port, flush=True)
while True:
    ready, _, _ = select.select([first, second, sys.stdin], [], [])
    for s in ready:
        if s is sys.stdin:
            if not sys.stdin.readline():
                sys.exit(0)
            continue
        query, peer = s.recvfrom(4096)
        for out in answer(query, s.getsockname()[0]):
            s.sendto(out, peer)
)PY";

class DnsPeer {
 public:
  DnsPeer() {
    const std::string script = dir_.path() + "/dns_peer.py";
    std::ofstream(script) << kServerScript;
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::string python = "python3";
    std::string port = std::to_string(::testing_support::FreePort());
    std::vector<char*> argv = {python.data(), const_cast<char*>(script.c_str()), port.data(),
                               nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    std::string line;
    char c;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out_pipe[0]);
    if (!line.empty()) port_ = static_cast<uint16_t>(std::stoi(line));
  }
  ~DnsPeer() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

 private:
  platform::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t port_ = 0;
};

class DnsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new DnsPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(peer_->port(), 0) << "the DNS peer did not start"; }

  int Lookup(const std::string& domain, std::vector<MxHost>& hosts, int timeout = 10,
             int depth = 20) {
    lookup_ = MxLookup{};
    lookup_.port = peer_->port();
    lookup_.stop = &stop_;
    return QueryMXRecord(lookup_, domain, "127.0.0.1", hosts, depth, timeout);
  }

  static DnsPeer* peer_;
  std::atomic<bool> stop_{false};
  MxLookup lookup_;
};
DnsPeer* DnsClientTest::peer_ = nullptr;

std::vector<std::string> Names(const std::vector<MxHost>& hosts) {
  std::vector<std::string> out;
  for (const MxHost& h : hosts) out.push_back(std::to_string(h.preference) + " " + h.host);
  return out;
}

TEST_F(DnsClientTest, HostsComeSortedWithEqualPreferencesInAnswerOrder) {
  std::vector<MxHost> hosts;
  ASSERT_EQ(Lookup("mx.test", hosts), 0);
  EXPECT_EQ(Names(hosts),
            (std::vector<std::string>{"10 a.mx.test", "10 b.mx.test", "20 c.mx.test"}));
}

TEST_F(DnsClientTest, OutcomesOfTheServersAnswers) {
  struct Case {
    const char* domain;
    int result;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"alias.test", 0, {"5 mail.real.test"}},    // CNAME asked again at the same server
      {"missing.test", -1, {}},                   // authoritative name error
      {"nomx.test", 0, {}},                       // no MX record: no host, no retry
      {"nomxnosoa.test", 0, {}},                  // the same without the SOA record
      {"nomxcut.test", 1, {}},                    // an empty truncated answer: retry
      {"unsure.test", 1, {}},                     // name error without authority
      {"trunc.test", 0, {"7 first.trunc.test"}},  // the cut record is dropped
      {"ref.test", 0, {"1 mx.ref.test"}},         // referral to the second server
      {"loop.test", 1, {}},                       // self-pointing name ends, no host
      {"wrongid.test", 0, {"1 right.test"}},      // foreign id ignored
      {"selfalias.test", 1, {}},                  // endless CNAME ends with the depth
  };
  for (const Case& c : cases) {
    std::vector<MxHost> hosts;
    EXPECT_EQ(Lookup(c.domain, hosts), c.result) << c.domain;
    EXPECT_EQ(Names(hosts), c.hosts) << c.domain;
  }
}

TEST_F(DnsClientTest, SilentServerAndAskedServerGiveTryAgain) {
  std::vector<MxHost> hosts;
  EXPECT_EQ(Lookup("silent.test", hosts, 1), 1);
  // The same lookup chain never asks a server twice.
  MxLookup again = lookup_;
  EXPECT_EQ(QueryMXRecord(again, "mx.test", "127.0.0.1", hosts, 20, 10), 1);
  EXPECT_TRUE(hosts.empty());
}

TEST_F(DnsClientTest, ServerAnsweringOnlyWithForeignIdsIsGivenUpAtTheTimeOut) {
  // Each foreign answer used to bring the query out again at once and
  // restart the time-out: the lookup never ended until the relay stopped.
  std::atomic<bool> done{false};
  int result = 0;
  std::vector<MxHost> hosts;
  std::thread lookup([&] {
    result = Lookup("foreign.test", hosts, 1);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool ended_by_itself = done.load();
  stop_ = true;
  lookup.join();
  EXPECT_TRUE(ended_by_itself);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(hosts.empty());
}

TEST(DnsClient, NoServerListeningGivesTryAgain) {
  std::vector<MxHost> hosts;
  std::atomic<bool> stop{false};
  MxLookup lookup;
  lookup.port = 9;  // discard: nothing listens on loopback
  lookup.stop = &stop;
  EXPECT_EQ(QueryMXRecord(lookup, "mx.test", "127.0.0.1", hosts, 20, 1), 1);
  EXPECT_EQ(QueryMXRecord(lookup, "mx.test", "no-such-host.invalid", hosts, 20, 1), 1);
}

TEST(DnsClient, QueryFormatAndRejectedNames) {
  const std::vector<uint8_t> q = BuildMxQuery("ab.c", 0x1234);
  const std::vector<uint8_t> expected = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                         2, 'a', 'b', 1, 'c', 0, 0, 15, 0, 1};
  EXPECT_EQ(q, expected);
  EXPECT_EQ(BuildMxQuery("ab.c.", 0x1234), expected);
  EXPECT_TRUE(BuildMxQuery("", 1).empty());
  EXPECT_TRUE(BuildMxQuery("a..b", 1).empty());
  EXPECT_TRUE(BuildMxQuery(std::string(64, 'a') + ".b", 1).empty());
  std::string long_name;
  for (int i = 0; i < 60; ++i) long_name += "abcd.";
  EXPECT_TRUE(BuildMxQuery(long_name, 1).empty());
}

TEST(DnsClient, NameDecodingStaysInsideTheMessage) {
  struct Case {
    std::vector<uint8_t> message;
    bool ok;
    std::string name;
  };
  const Case cases[] = {
      {{1, 'a', 0}, true, "a"},
      {{1, 'a', 0, 1, 'b', 0xC0, 0x00}, true, "a"},     // decoded from offset 0
      {{1, 'a', 5}, false, ""},                          // label past the end
      {{0xC0}, false, ""},                               // half a pointer
      {{0xC0, 0x00}, false, ""},                         // pointer to itself
      {{0xC0, 0x40}, false, ""},                         // pointer past the end
      {{1, 'a', 0xC0, 0x00}, false, ""},                 // loop through a label
  };
  for (const Case& c : cases) {
    std::string name;
    size_t next = 0;
    EXPECT_EQ(DecodeDnsName(c.message, 0, name, next), c.ok);
    if (c.ok) {
      EXPECT_EQ(name, c.name);
    }
  }
  // A name built of many labels is cut at the limit.
  std::vector<uint8_t> many;
  for (int i = 0; i < 100; ++i) many.insert(many.end(), {5, 'a', 'b', 'c', 'd', 'e'});
  many.push_back(0);
  std::string name;
  size_t next = 0;
  ASSERT_TRUE(DecodeDnsName(many, 0, name, next));
  EXPECT_EQ(name.size(), kDnsNameMax);
  EXPECT_EQ(next, many.size());
}

TEST(DnsClient, ServerListFromResolverFileElseRootServers) {
  platform::TempDir dir;
  const std::string conf = dir.path() + "/resolv.conf";
  std::ofstream(conf) << "# comment\nnameserver 10.0.0.1\nnameservers 1.1.1.1\n"
                         "search example\nnameserver\t10.0.0.2, 10.0.0.3 \n";
  std::vector<std::string> list;
  EXPECT_EQ(GetDNSServerList(list, conf), 3u);
  EXPECT_EQ(list, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  list.clear();
  EXPECT_EQ(GetDNSServerList(list, dir.path() + "/none"), 5u);
  EXPECT_EQ(list.front(), "a.root-servers.net");
}

}  // namespace
}  // namespace gw
