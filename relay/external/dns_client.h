// The relay's own MX lookup: a small DNS client over UDP that asks one name
// server for the mail exchangers of a domain, follows canonical names and
// referrals a bounded number of times, and never asks a server twice in one
// lookup. Replies are parsed with every length, count and compression pointer
// checked against the datagram.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

inline constexpr uint16_t kDnsPort = 53;
// A lookup returns at most this many hosts.
inline constexpr size_t kMaxMxHosts = 10;
// Names longer than this are cut.
inline constexpr size_t kDnsNameMax = 255;
// Datagrams are read up to this size.
inline constexpr size_t kDnsReplyMax = 2048;
// Servers remembered as asked during one lookup.
inline constexpr size_t kMaxAskedServers = 1000;
// The query is sent again after this long without an answer.
inline constexpr int kDnsResendMs = 5000;
// Time-out of the follow-up queries for canonical names and referrals.
inline constexpr int kDnsFollowTimeoutSeconds = 120;
// Compression pointers followed while decoding one name.
inline constexpr int kDnsMaxPointerJumps = 64;

struct MxHost {
  uint16_t preference = 0;
  std::string host;
};

// The name servers of this host: "nameserver" lines of the resolver
// configuration file (each line's value split at commas, or at blanks where
// it has none), else the five root servers. Returns the number listed.
size_t GetDNSServerList(std::vector<std::string>& list,
                        const std::string& resolv_conf = "/etc/resolv.conf");

// One lookup chain: the servers asked so far, the port the servers listen
// on, and the flag that ends waits early.
struct MxLookup {
  std::vector<std::string> asked;
  uint16_t port = kDnsPort;
  const std::atomic<bool>* stop = nullptr;  // null: the relay's stop flag
};

// 0 when MX hosts were found (sorted by ascending preference, equal ones in
// answer order), and 0 with no host when a server answered that the domain
// has no MX record (its own address then takes its mail); -1 when a server
// answered authoritatively that the domain does not exist, 1 in every other
// case (try again later).
int QueryMXRecord(MxLookup& lookup, std::string_view domain, std::string_view name_server,
                  std::vector<MxHost>& hosts, int depth, int timeout_seconds);

// Runs QueryMXRecord with a fresh list of asked servers.
int FreeMXResult(std::string_view domain, std::string_view name_server,
                 std::vector<MxHost>& hosts, int depth, int timeout_seconds,
                 uint16_t port = kDnsPort);

// ---- Pieces of the message format, shared with the tests and fuzzers ----

// The query: header with the id and recursion desired, one MX/IN question.
// Empty when the domain cannot be written (an empty or over-long label, or a
// name over 255 bytes).
std::vector<uint8_t> BuildMxQuery(std::string_view domain, uint16_t id);

// Decodes the name at offset: labels joined by '.', compression pointers
// (two octets, low 14 bits an offset from the start of the message) followed
// at most kDnsMaxPointerJumps times, text cut at kDnsNameMax. next receives
// the offset after the name where it began. False when the name runs past
// the message or loops.
bool DecodeDnsName(std::span<const uint8_t> message, size_t offset, std::string& name,
                   size_t& next);

struct MxReply {
  uint16_t id = 0;
  uint16_t flags = 0;
  bool name_error = false;          // response, authoritative, name error
  std::vector<MxHost> hosts;        // in answer order, at most kMaxMxHosts
  std::string canonical_name;       // of a CNAME while no host was held
  std::vector<std::string> referrals;  // name servers of the authority records
  // A response without error and with no answer that either holds the
  // zone's SOA record in its authority section or, whole (not truncated),
  // holds no record at all: the name exists but has no MX record.
  bool no_mx_record = false;
  bool complete = true;             // false when a record ran past the end
};

// Parses one reply. False when the header itself is short.
bool ParseMxReply(std::span<const uint8_t> reply, MxReply& out);

// Sorts by ascending preference without reordering equal preferences.
void SortMxHosts(std::vector<MxHost>& hosts);

}  // namespace gw
