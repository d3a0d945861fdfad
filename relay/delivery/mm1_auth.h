// Who posted an MMS to the relay's web port. The request path ("mm1/" and
// "eaif/" prefixes, a user name and password written into it, parameters
// after a '?'), HTTP Basic credentials and the MSISDN header of a trusted WAP
// gateway decide between five kinds of sender, first match wins:
//   1. the system's internal account "internalsys" from this host;
//   2. a phone named by the MSISDN header (a relay user, created on the fly
//      with MSISDNHeaderAutoProvision);
//   3. a VASP account by name and password (only on "mm1/" and "eaif/");
//   4. a relay user by phone number or alias and password (other paths);
//   5. a VASP account by the peer's address (no user name, "mm1/" or
//      "eaif/").
// Relay users' records remember which MMS version their phone speaks.
// Every log line is written under "ThreadProcessConnection".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/relay_user_lookup.h"

namespace gw {

inline constexpr const char* kInternalAccountName = "internalsys";
// The password a record holds when nobody may log in with one (users created
// from an MSISDN header).
inline constexpr const char* kNoLoginPassword = "**VevavuDarazed**";
inline constexpr size_t kAuthUserNameMax = 500;
inline constexpr size_t kAuthPasswordMax = 101;
// Most bytes of the extra parameters of a request path.
inline constexpr size_t kExtraParametersMax = 2048;
inline constexpr size_t kMsisdnNumberMax = 100;
inline constexpr size_t kImsiMax = 20;

// What the request path and the credentials say.
struct MmsRequestPath {
  bool mm1 = false;   // the path began with "mm1/"
  bool eaif = false;  // the path began with "eaif/"
  std::string user;
  std::string password;
  // "key=value" texts from behind the '?', '%XX' decoded; the list ends at
  // the first empty text, and holds at most 2048 bytes in all.
  std::vector<std::string> extra_parameters;
};

// Reads the path of the request (behind the method; an "http://" URI taken
// from its path) and the request's Basic credentials, which win over a user
// name and password in the path.
MmsRequestPath ParseMmsRequestPath(std::string_view request);

// The outcome of the authentication of one request.
struct MmsSenderAuth {
  MmsRequestPath path;
  bool authenticated = false;
  bool internal = false;
  bool vasp = false;
  // The authenticated phone number, "VASP:" and the VASP account's name (or
  // address); empty for the internal account.
  std::string account;
  std::string full_name;     // a relay user's full name
  std::string submitted_by;  // "InternalSys", "VASP user %s", "MMS user %s (%s)"
  std::string imsi;          // a relay user's IMSI when it is all digits
  std::string vasp_sender_address;
  bool sender_override_forbidden = false;
};

// Establishes the sender of an MMS request posted from peer; version is the
// request's normalised MMS version byte (0x90..0x93), recorded in the relay
// user's record. A sender who is not authenticated leaves the "MMSIN"
// "User Not Defined" "FAILED" traffic-log line. users, when given, is the
// request's look-up of relay users: the sender's record found here serves the
// request's later steps.
MmsSenderAuth AuthenticateMmsSender(std::string_view request, const std::string& peer,
                                    uint8_t version, RelayUserLookup* users = nullptr);
// The same with the request's path and credentials read already
// (ParseMmsRequestPath of request).
MmsSenderAuth AuthenticateMmsSender(std::string_view request, MmsRequestPath path,
                                    const std::string& peer, uint8_t version,
                                    RelayUserLookup* users = nullptr);

}  // namespace gw
