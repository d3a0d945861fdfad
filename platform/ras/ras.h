// Dial-up connections, network adapters and host routes.
//
// What the system needs of them is one small interface, RasBackend. The one
// in force on Linux:
// - dial-up entries live in the phone book RASPHONE.PBK of the program
//   directory (ppp_dial.h); dialling an entry runs pppd (Debian package ppp)
//   on the entry's modem with a chat script made from its number and the
//   APN, the credentials in a private options file, under a link name of
//   the entry, so that every process sees the link's state through pppd's
//   pid file; hanging up ends that pppd. pppd needs root and the kernel's
//   PPP support (/dev/ppp); without them dial-up is not available;
// - host routes go through "ip route" ("Network: " adapters are always up);
// - adapters and addresses come from the interface list and /proc/net/route.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct RasDialParams {
  std::string entry;
  std::string number;  // empty: the entry's own
  std::string user;
  std::string password;
  std::string apn;  // defined as the GPRS context when the number is "*99#"
};

struct RasAdapter {
  std::string name;     // interface name, e.g. eth0
  std::string address;  // own IPv4 address, dotted; may be empty
  std::string gateway;  // default gateway through it, dotted; may be empty
};

class RasBackend {
 public:
  virtual ~RasBackend() = default;
  // Whether dial-up can be used at all.
  virtual bool Available() = 0;
  // Why dial-up cannot be used; "" when it can.
  virtual std::string UnavailableReason() = 0;
  // 0 when the entry is connected afterwards, else a dial error code
  // (600-799). log, when given, receives the dial's own log (the modem
  // dialogue and pppd's lines).
  virtual int Dial(const RasDialParams& params, std::string* log) = 0;
  virtual bool IsConnected(std::string_view entry) = 0;
  virtual void HangUp(std::string_view entry) = 0;
  virtual std::vector<std::string> Entries() = 0;
  // The modem of an entry; "" when unknown.
  virtual std::string EntryDevice(std::string_view entry) = 0;
  // The entry's saved user name and password; empty when none.
  virtual std::pair<std::string, std::string> EntryCredentials(std::string_view entry) = 0;
  // Creates or changes an entry of a modem; false when that failed.
  virtual bool SetModemEntry(std::string_view entry, std::string_view modem,
                             std::string_view number) = 0;
  virtual std::vector<RasAdapter> Adapters() = 0;
  // This host's IPv4 addresses, dotted, 127.0.0.1 left out.
  virtual std::vector<std::string> LocalAddresses() = 0;
  // Host routes; false when the command could not be started.
  virtual bool DeleteHostRoute(std::string_view address) = 0;
  virtual bool AddHostRoute(std::string_view address, std::string_view next_hop) = 0;
};

// The backend in force (pppd and ip unless a test installed one).
RasBackend& GetRasBackend();
// Installs a backend; nullptr restores the real one. For tests.
void SetRasBackend(RasBackend* backend);

// The real backend's pieces that tests can check without a system.
// Default gateway of each interface from the text of /proc/net/route.
std::vector<std::pair<std::string, std::string>> ParseProcNetRoute(std::string_view text);
// The command lines of the host route updates: the address as a /32 route
// via the next hop, or, when the next hop is one of this host's own
// addresses (the address of a dial-up link), through that interface from it.
std::string DeleteRouteCommand(std::string_view address);
std::string AddRouteCommand(std::string_view address, std::string_view next_hop,
                            std::string_view own_interface);

}  // namespace platform
