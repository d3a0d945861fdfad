#include "relay/external/dns_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <utility>

#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"

namespace gw {
namespace {

constexpr const char* kLogName = "QueryMXRecord";
constexpr size_t kDnsHeaderSize = 12;
constexpr uint16_t kTypeMx = 15;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeSoa = 6;
constexpr uint16_t kResponseFlag = 0x8000;
constexpr uint16_t kResponseCodeMask = 0x000F;
constexpr uint16_t kTruncatedFlag = 0x0200;
constexpr uint16_t kNameErrorFlags = 0x8403;
// A readable socket with nothing to read is tolerated this many times.
constexpr int kMaxEmptyPolls = 100;

constexpr const char* kRootServers[] = {
    "a.root-servers.net", "b.root-servers.net", "c.root-servers.net",
    "d.root-servers.net", "e.root-servers.net",
};

uint16_t Read16(std::span<const uint8_t> m, size_t at) {
  return static_cast<uint16_t>((m[at] << 8) | m[at + 1]);
}

std::string Trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  size_t e = s.size();
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// Appends the pieces of one configured value: split at commas, or at blanks
// when there is no comma.
void AppendServers(std::string_view value, std::vector<std::string>& list) {
  const char sep = value.find(',') != std::string_view::npos ? ',' : ' ';
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(sep, start);
    if (end == std::string_view::npos) end = value.size();
    std::string piece = Trim(value.substr(start, end - start));
    if (!piece.empty()) list.push_back(std::move(piece));
    start = end + 1;
  }
}

// Skips a name without decoding it; false when it runs past the message.
bool SkipName(std::span<const uint8_t> m, size_t& at) {
  while (at < m.size()) {
    const uint8_t len = m[at];
    if (len == 0) {
      ++at;
      return true;
    }
    if (len >= 64) {
      if (at + 2 > m.size()) return false;
      at += 2;
      return true;
    }
    at += 1u + len;
  }
  return false;
}

// A socket closed on every path.
class UdpSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool Stopping(const MxLookup& lookup) {
  return lookup.stop ? lookup.stop->load() : RelayStopping();
}

// Sends the query and waits for the reply with its id. Empty on failure.
std::vector<uint8_t> Exchange(const MxLookup& lookup, std::string_view server,
                              std::span<const uint8_t> query, uint16_t id, int timeout_seconds) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string host(server);
  const std::string port = std::to_string(lookup.port);
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    WriteDebugLogRelay(kLogName, "Could not resolve name server IP address for " + host);
    return {};
  }
  UdpSocket sock(socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Connecting the socket makes the kernel drop datagrams from anyone else.
  const bool connected =
      sock.fd() >= 0 && connect(sock.fd(), found->ai_addr, found->ai_addrlen) == 0;
  freeaddrinfo(found);
  if (!connected) {
    WriteDebugLogRelay(kLogName, "Could not open a socket for " + host);
    return {};
  }
  std::vector<uint8_t> reply(kDnsReplyMax);
  const int64_t timeout_ms = static_cast<int64_t>(std::max(timeout_seconds, 0)) * 1000;
  // The time-out counts from the start: datagrams that are not the answer
  // (another id) neither extend it nor bring the query out again, so a
  // server or a forger sending them cannot hold the lookup forever.
  const int64_t start = platform::MonotonicMs();
  int64_t next_send = start;
  int empty_polls = 0;
  while (!Stopping(lookup)) {
    const int64_t now = platform::MonotonicMs();
    if (now - start > timeout_ms) return {};
    if (now >= next_send) {
      if (send(sock.fd(), query.data(), query.size(), MSG_NOSIGNAL) < 0) return {};
      next_send = now + kDnsResendMs;
    }
    const int64_t wait = std::min<int64_t>(next_send - now, timeout_ms - (now - start) + 1);
    pollfd pfd{sock.fd(), POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(std::max<int64_t>(wait, 1)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (ready == 0) continue;
    const ssize_t got = recv(sock.fd(), reply.data(), reply.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return {};
      if (++empty_polls > kMaxEmptyPolls) return {};
      platform::SleepFor(platform::Millis(1), lookup.stop ? lookup.stop : &Relay().stop);
      continue;
    }
    if (static_cast<size_t>(got) >= 2 && Read16(reply, 0) == id) {
      reply.resize(static_cast<size_t>(got));
      return reply;
    }
  }
  return {};
}

int Query(MxLookup& lookup, std::string_view domain, std::string_view server,
          std::vector<MxHost>& hosts, int depth, int timeout_seconds, bool count_server) {
  if (count_server) {
    const bool asked = std::any_of(lookup.asked.begin(), lookup.asked.end(),
                                   [&](const std::string& s) { return s == server; });
    if (asked) return 1;
    if (lookup.asked.size() < kMaxAskedServers) lookup.asked.emplace_back(server);
  }
  WriteDebugLogRelay(kLogName, "Querying host " + std::string(server) + " for MX record of " +
                                   std::string(domain));
  const uint16_t id = static_cast<uint16_t>(NextMessageIdRelay() & 0xFFFF);
  const std::vector<uint8_t> query = BuildMxQuery(domain, id);
  if (query.empty()) return 1;
  const std::vector<uint8_t> answer = Exchange(lookup, server, query, id, timeout_seconds);
  MxReply reply;
  if (answer.empty() || !ParseMxReply(answer, reply)) return 1;
  if (reply.name_error) {
    WriteDebugLogRelay(kLogName, "DNS lookup for " + std::string(domain) + " MX record failed!");
    return -1;
  }
  const uint16_t ancount = Read16(answer, 6);
  const uint16_t nscount = Read16(answer, 8);
  if (ancount != 0) {
    if (!reply.hosts.empty()) {
      SortMxHosts(reply.hosts);
      for (const MxHost& h : reply.hosts) {
        char line[kDnsNameMax + 300];
        std::snprintf(line, sizeof line, "MX Result for %.*s:  %s %u",
                      static_cast<int>(std::min<size_t>(domain.size(), kDnsNameMax)),
                      domain.data(), h.host.c_str(), h.preference);
        WriteDebugLogRelay(kLogName, line);
      }
      hosts = std::move(reply.hosts);
      return 0;
    }
    if (!reply.canonical_name.empty() && depth > 0) {
      return Query(lookup, reply.canonical_name, server, hosts, depth - 1,
                   kDnsFollowTimeoutSeconds, false);
    }
    return 1;
  }
  if (reply.no_mx_record) {
    WriteDebugLogRelay(kLogName, "No MX record for " + std::string(domain));
    return 0;
  }
  int result = 1;
  if (nscount != 0) {
    for (const std::string& ns : reply.referrals) {
      if (result != 1) break;
      if (ns.empty() || platform::EqualsNoCase(ns, server) || depth <= 0) continue;
      WriteDebugLogRelay(kLogName, "Referral to name server " + ns);
      result = Query(lookup, domain, ns, hosts, depth - 1, kDnsFollowTimeoutSeconds, true);
    }
  }
  return result;
}

}  // namespace

size_t GetDNSServerList(std::vector<std::string>& list, const std::string& resolv_conf) {
  const size_t before = list.size();
  std::ifstream in(resolv_conf);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v(line);
    if (v.substr(0, 10) != "nameserver") continue;
    if (v.size() > 10 && v[10] != ' ' && v[10] != '\t') continue;
    std::string value(v.substr(10));
    std::replace(value.begin(), value.end(), '\t', ' ');
    AppendServers(value, list);
  }
  if (list.size() == before) {
    for (const char* root : kRootServers) list.emplace_back(root);
  }
  return list.size() - before;
}

int QueryMXRecord(MxLookup& lookup, std::string_view domain, std::string_view name_server,
                  std::vector<MxHost>& hosts, int depth, int timeout_seconds) {
  return Query(lookup, domain, name_server, hosts, depth, timeout_seconds, true);
}

int FreeMXResult(std::string_view domain, std::string_view name_server,
                 std::vector<MxHost>& hosts, int depth, int timeout_seconds, uint16_t port) {
  MxLookup lookup;
  lookup.port = port;
  lookup.asked.reserve(16);
  return QueryMXRecord(lookup, domain, name_server, hosts, depth, timeout_seconds);
}

std::vector<uint8_t> BuildMxQuery(std::string_view domain, uint16_t id) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF),
                            0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty()) return {};
  size_t start = 0;
  while (start <= domain.size()) {
    size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    const size_t len = end - start;
    if (len == 0 || len > 63) return {};
    q.push_back(static_cast<uint8_t>(len));
    q.insert(q.end(), domain.begin() + start, domain.begin() + end);
    start = end + 1;
  }
  q.push_back(0);
  if (q.size() - kDnsHeaderSize > kDnsNameMax) return {};
  q.insert(q.end(), {0, kTypeMx, 0, 1});
  return q;
}

bool DecodeDnsName(std::span<const uint8_t> m, size_t offset, std::string& name, size_t& next) {
  name.clear();
  size_t at = offset;
  bool jumped = false;
  int jumps = 0;
  while (true) {
    if (at >= m.size()) return false;
    const uint8_t len = m[at];
    if (len == 0) {
      if (!jumped) next = at + 1;
      return true;
    }
    if (len >= 64) {
      if (at + 2 > m.size() || ++jumps > kDnsMaxPointerJumps) return false;
      if (!jumped) next = at + 2;
      jumped = true;
      at = static_cast<size_t>(Read16(m, at) & 0x3FFF);
      continue;
    }
    if (at + 1 + len > m.size()) return false;
    if (!name.empty() && name.size() < kDnsNameMax) name.push_back('.');
    const size_t room = kDnsNameMax - std::min(name.size(), kDnsNameMax);
    name.append(reinterpret_cast<const char*>(&m[at + 1]), std::min<size_t>(len, room));
    at += 1u + len;
  }
}

bool ParseMxReply(std::span<const uint8_t> m, MxReply& out) {
  out = MxReply{};
  if (m.size() < kDnsHeaderSize) return false;
  out.id = Read16(m, 0);
  out.flags = Read16(m, 2);
  out.name_error = (out.flags & kNameErrorFlags) == kNameErrorFlags;
  const uint16_t qdcount = Read16(m, 4);
  const uint16_t ancount = Read16(m, 6);
  const uint16_t nscount = Read16(m, 8);
  size_t at = kDnsHeaderSize;
  for (uint16_t i = 0; i < qdcount; ++i) {
    if (!SkipName(m, at) || at + 4 > m.size()) {
      out.complete = false;
      return true;
    }
    at += 4;
  }
  const uint32_t records = static_cast<uint32_t>(ancount) + nscount;
  for (uint32_t i = 0; i < records; ++i) {
    const bool answer = i < ancount;
    if (!SkipName(m, at) || at + 10 > m.size()) {
      out.complete = false;
      return true;
    }
    const uint16_t type = Read16(m, at);
    const uint16_t rdlength = Read16(m, at + 8);
    const size_t rdata = at + 10;
    if (rdata + rdlength > m.size()) {
      out.complete = false;
      return true;
    }
    at = rdata + rdlength;
    std::string name;
    size_t next = 0;
    if (answer && type == kTypeMx && rdlength >= 3 && out.hosts.size() < kMaxMxHosts) {
      if (DecodeDnsName(m, rdata + 2, name, next) && !name.empty()) {
        out.hosts.push_back(MxHost{Read16(m, rdata), std::move(name)});
      }
    } else if (answer && type == kTypeCname && out.hosts.empty() && rdlength >= 1) {
      if (DecodeDnsName(m, rdata, name, next)) out.canonical_name = std::move(name);
    } else if (!answer && type == kTypeSoa && ancount == 0 &&
               (out.flags & kResponseFlag) != 0 && (out.flags & kResponseCodeMask) == 0) {
      out.no_mx_record = true;
    } else if (!answer && rdlength >= 1) {
      if (DecodeDnsName(m, rdata, name, next) && !name.empty()) {
        out.referrals.push_back(std::move(name));
      }
    }
  }
  // A whole answer without error that holds no record at all: the name
  // exists and has no MX record, even when the server leaves out the SOA
  // record that would say so; there is nobody else to ask.
  if (ancount == 0 && nscount == 0 && (out.flags & kResponseFlag) != 0 &&
      (out.flags & kResponseCodeMask) == 0 && (out.flags & kTruncatedFlag) == 0) {
    out.no_mx_record = true;
  }
  return true;
}

void SortMxHosts(std::vector<MxHost>& hosts) {
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const MxHost& a, const MxHost& b) { return a.preference < b.preference; });
}

}  // namespace gw
