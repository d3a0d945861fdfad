// Another machine for the process tests: a network namespace joined to this
// host by a veth pair. A client run inside it comes from an address that is
// none of this host's, as a client on another machine does, and a server run
// inside it is a server elsewhere, reached from this host only through the
// pair. Made with ip(8), which needs root (CAP_NET_ADMIN); without it the
// tests that need it are skipped with the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "platform/os/test_dir.h"

namespace testing_support {

class OutsideHost {
 public:
  // The two ends take a /30 of 198.18.0.0/15 chosen by the process id, so
  // that tests running at once do not share one; the namespace has no route
  // beyond the pair.
  OutsideHost();
  ~OutsideHost();
  OutsideHost(const OutsideHost&) = delete;
  OutsideHost& operator=(const OutsideHost&) = delete;

  // Empty when the namespace is ready; otherwise why it could not be made.
  const std::string& failure() const { return failure_; }
  // This host's end of the pair, and the namespace's.
  const std::string& host_address() const { return host_address_; }
  const std::string& outside_address() const { return outside_address_; }
  // A command line run inside the namespace.
  std::string Inside(const std::string& command) const;

 private:
  std::string name_;
  std::string host_link_;
  std::string host_address_;
  std::string outside_address_;
  std::string failure_;
};

// An IPv4 address of this host's interfaces other than loopback and those
// given; empty when it has none.
std::string OtherHostAddress(const std::vector<std::string>& except);

// Every character but letters and digits percent-encoded, for a URL given
// as a parameter of another.
std::string PercentEncoded(const std::string& text);

// The text by which the gateway's answer refuses to fetch url for its
// requester, as the page shows it.
std::string NotAllowedText(const std::string& url);

// An HTTP server (tests/peers/http_peer.py) on address:port that records
// every connection it accepts and every request; inside the namespace when
// one is given.
class CatchingServer {
 public:
  CatchingServer(const platform::TempDir& dir, const std::string& name, const std::string& address,
                 const OutsideHost* inside = nullptr);
  ~CatchingServer();
  CatchingServer(const CatchingServer&) = delete;
  CatchingServer& operator=(const CatchingServer&) = delete;
  // False when it did not start listening; output() says why.
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string output() const;
  // "connection from <address>" lines, one for each connection accepted.
  std::string connections() const;
  // The request lines and headers received.
  std::string requests() const;
  // http://<address>:<port><path>, for the address given (which may be
  // another of the server's when it listens on every address).
  std::string Url(const std::string& address, const std::string& path) const;

 private:
  std::string connections_file_;
  std::string requests_file_;
  std::string output_file_;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::optional<platform::ChildProcess> child_;
};

}  // namespace testing_support
