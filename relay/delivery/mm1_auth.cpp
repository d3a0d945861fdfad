#include "relay/delivery/mm1_auth.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "accounts/relay_accounts.h"
#include "core/address_lists.h"
#include "core/http_message.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/socket.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_requests.h"
#include "relay/core/relay_state.h"
#include "relay/delivery/relay_connection.h"

namespace gw {
namespace {

constexpr const char* kLog = "ThreadProcessConnection";
constexpr const char* kInternalPassword = "zulk";
// Longest peer address used as a VASP account name.
constexpr size_t kPeerAccountMax = 49;

namespace user = accounts::relay_user;
namespace vasp = accounts::vasp_account;

using UserRecord = RelayUserLookup::Record;
using VaspRecord = std::array<uint8_t, VASP_ACCOUNT_RECORD_SIZE>;

using platform::StartsWithNoCase;

// Writes the record back; what the request found of the user is dropped, so
// that a later step reads what the store holds now.
void StoreUser(UserRecord& record, RelayUserLookup* users) {
  PlenkoAddUser(record.data());
  if (users) users->Forget(accounts::GetTextField(record.data(), user::kPhoneNumber));
}

// Makes the record say that the phone speaks version; writes it back when it
// said otherwise.
void RecordPhoneVersion(UserRecord& record, uint8_t version, RelayUserLookup* users) {
  if (record[user::kMmsVersionValid.offset] == user::kMmsVersionMarker &&
      record[user::kMmsVersion.offset] == version) {
    return;
  }
  record[user::kMmsVersionValid.offset] = user::kMmsVersionMarker;
  record[user::kMmsVersion.offset] = version;
  StoreUser(record, users);
}

void TakeImsi(const UserRecord& record, MmsSenderAuth& auth) {
  std::string imsi = accounts::GetTextField(record.data(), user::kImsi);
  if (imsi.size() <= kImsiMax && IsAllDigits(imsi)) auth.imsi = std::move(imsi);
}

// Rule 2: the phone number of the MSISDN header. False when the rule does
// not apply (no header setting, gateway not trusted, no number).
bool AuthenticateByMsisdnHeader(std::string_view request, const std::string& peer, uint8_t version,
                                MmsSenderAuth& auth, RelayUserLookup* users) {
  const RelaySettings& settings = Relay().settings;
  if (settings.msisdn_header.empty() || !IsMsisdnGatewayAllowed(peer)) return false;
  std::string number =
      ParseMsisdnHeader(request, settings.msisdn_header, settings, kMsisdnNumberMax);
  if (number.empty()) return false;
  NormalizeMsisdn(number, settings);

  UserRecord record;
  if (FindRelayUserRecord(users, number, record)) {
    auth.authenticated = true;
    auth.account = number;
    WriteDebugLogRelay(kLog, StringPrintf("msisdnHeader auth for user %s", number.c_str()));
    TakeImsi(record, auth);
    RecordPhoneVersion(record, version, users);
    return true;
  }
  if (!settings.msisdn_header_auto_provision) {
    WriteDebugLogRelay(kLog, StringPrintf("msisdnHeader user %s not provisioned", number.c_str()));
    return true;
  }
  record.fill(0);
  accounts::SetTextField(record.data(), user::kPhoneNumber, number);
  accounts::SetTextField(record.data(), user::kPassword, kNoLoginPassword);
  record[user::kMmsVersionValid.offset] = user::kMmsVersionMarker;
  record[user::kMmsVersion.offset] = version;
  StoreUser(record, users);
  if (FindRelayUserRecord(users, number, record)) {
    auth.authenticated = true;
    auth.account = number;
    WriteDebugLogRelay(kLog, StringPrintf("msisdnHeader auth (auto provision) for user %s",
                                          number.c_str()));
  } else {
    WriteDebugLogRelay(kLog,
                       StringPrintf("msisdnHeader unable to provision user %s", number.c_str()));
  }
  return true;
}

void AcceptVasp(const VaspRecord& record, const std::string& name, MmsSenderAuth& auth) {
  auth.authenticated = true;
  auth.vasp = true;
  auth.account = "VASP:" + name;
  auth.submitted_by = "VASP user " + name;
  auth.vasp_sender_address = accounts::GetTextField(record.data(), vasp::kSenderAddress);
  auth.sender_override_forbidden = record[vasp::kSenderOverrideBlocked.offset] != 0;
}

// Rule 3: a VASP account by name and password.
void AuthenticateVaspByName(const std::string& peer, MmsSenderAuth& auth) {
  const std::string& name = auth.path.user;
  VaspRecord record{};
  if (VASPFindUserRecord(name.c_str(), record.data()) == 0) return;
  WriteDebugLogRelay(kLog, StringPrintf("Found VASP user definition %s", name.c_str()));
  const std::string password = accounts::GetTextField(record.data(), vasp::kPassword);
  if (!platform::EqualsNoCase(password, auth.path.password) ||
      record[vasp::kAllowMm1.offset] == 0) {
    return;
  }
  WriteDebugLogRelay(kLog, StringPrintf("VASP password ok for %s", name.c_str()));
  const std::string allowed = accounts::GetTextField(record.data(), vasp::kIpRestrictions);
  if (!allowed.empty() && !IsAddressInPatternList(peer, allowed)) {
    WriteDebugLogRelay(kLog, StringPrintf("VASP %s not allowed from this IP address", name.c_str()));
    return;
  }
  AcceptVasp(record, name, auth);
}

// Rule 5: a VASP account named by the peer's address, without a password.
void AuthenticateVaspByAddress(const std::string& peer, MmsSenderAuth& auth) {
  const std::string name = peer.substr(0, kPeerAccountMax);
  VaspRecord record{};
  if (VASPFindUserRecord(name.c_str(), record.data()) == 0) return;
  if (!accounts::GetTextField(record.data(), vasp::kPassword).empty() ||
      record[vasp::kAllowMm1.offset] == 0) {
    return;
  }
  AcceptVasp(record, name, auth);
}

// Tests the password of a relay user's record and takes the user's data.
void CheckUserPassword(UserRecord& record, const std::string& number, uint8_t version,
                       MmsSenderAuth& auth, RelayUserLookup* users) {
  const std::string password = accounts::GetTextField(record.data(), user::kPassword);
  if (!platform::EqualsNoCase(password, auth.path.password) ||
      platform::EqualsNoCase(auth.path.password, kNoLoginPassword)) {
    WriteDebugLogRelay(kLog, StringPrintf("no auth for user %s", number.c_str()));
    return;
  }
  WriteDebugLogRelay(kLog, StringPrintf("got auth for user %s", number.c_str()));
  auth.authenticated = true;
  auth.account = number;
  auth.full_name = accounts::GetTextField(record.data(), user::kFullName);
  TakeImsi(record, auth);
  RecordPhoneVersion(record, version, users);
  auth.submitted_by = StringPrintf("MMS user %s (%s)", number.c_str(),
                                   accounts::GetTextField(record.data(), user::kAlias).c_str());
}

// Rule 4: a relay user by phone number or alias.
void AuthenticateRelayUser(uint8_t version, MmsSenderAuth& auth, RelayUserLookup* users) {
  const std::string& name = auth.path.user;
  UserRecord record;
  if (FindRelayUserRecord(users, name, record)) {
    CheckUserPassword(record, name, version, auth, users);
    return;
  }
  char number[RELAY_ALIAS_RECORD_SIZE] = {};
  if (PlenkoFindAlias(name.c_str(), number) == 0) {
    WriteDebugLogRelay(kLog, StringPrintf("no find alias for %s", name.c_str()));
    return;
  }
  const std::string phone(number);
  WriteDebugLogRelay(kLog, StringPrintf("got alias %s for %s", name.c_str(), phone.c_str()));
  if (!FindRelayUserRecord(users, phone, record)) {
    WriteDebugLogRelay(kLog, StringPrintf("no find user for user %s", phone.c_str()));
    return;
  }
  CheckUserPassword(record, phone, version, auth, users);
}

// The extra parameters: '%XX' decoded (a '%' without two hexadecimal digits
// dropped), '?' and '&' separate, the list ends at an empty text.
std::vector<std::string> ParseExtraParameters(std::string_view query) {
  std::string bytes;
  for (size_t i = 0; i < query.size() && bytes.size() < kExtraParametersMax - 2; ++i) {
    const char c = query[i];
    if (c == '%') {
      if (i + 2 < query.size() && std::isxdigit(static_cast<unsigned char>(query[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(query[i + 2]))) {
        bytes.push_back(static_cast<char>(HexDigitValue(query[i + 1]) * 16 +
                                          HexDigitValue(query[i + 2])));
        i += 2;
      }
    } else if (c == '?' || c == '&') {
      bytes.push_back('\0');
    } else {
      bytes.push_back(c);
    }
  }
  std::vector<std::string> list;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\0', pos);
    if (end == std::string::npos) end = bytes.size();
    if (end == pos) break;
    list.emplace_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }
  return list;
}

}  // namespace

MmsRequestPath ParseMmsRequestPath(std::string_view request) {
  MmsRequestPath result;
  std::string_view path = RelayRequestPath(request, true);
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  if (StartsWithNoCase(path, "mm1/")) {
    result.mm1 = true;
    path.remove_prefix(4);
  } else if (platform::EqualsNoCase(path, "mm1")) {
    result.mm1 = true;
    path = {};
  } else if (StartsWithNoCase(path, "eaif/")) {
    result.eaif = true;
    path.remove_prefix(5);
  } else if (platform::EqualsNoCase(path, "eaif")) {
    result.eaif = true;
    path = {};
  }

  GetBasicCredentials(request, result.user, result.password);
  if (result.user.empty()) {
    result.password.clear();
    size_t end = path.find_first_of("=?");
    if (end == std::string_view::npos) end = path.size();
    result.user.assign(path.substr(0, std::min(end, kAuthUserNameMax)));
    if (end < path.size() && path[end] == '=') {
      std::string_view rest = path.substr(end + 1);
      result.password.assign(rest.substr(0, std::min(rest.find_first_of("/=?"), kAuthPasswordMax)));
    }
  } else if (result.password.size() > kAuthPasswordMax) {
    result.password.resize(kAuthPasswordMax);
  }

  const size_t query = path.find('?');
  if (query != std::string_view::npos) {
    result.extra_parameters = ParseExtraParameters(path.substr(query + 1));
    for (const std::string& p : result.extra_parameters) WriteDebugLogRelay(kLog, p);
  }
  return result;
}

MmsSenderAuth AuthenticateMmsSender(std::string_view request, const std::string& peer,
                                    uint8_t version, RelayUserLookup* users) {
  return AuthenticateMmsSender(request, ParseMmsRequestPath(request), peer, version, users);
}

MmsSenderAuth AuthenticateMmsSender(std::string_view request, MmsRequestPath parsed,
                                    const std::string& peer, uint8_t version,
                                    RelayUserLookup* users) {
  MmsSenderAuth auth;
  auth.path = std::move(parsed);
  const MmsRequestPath& path = auth.path;
  const bool vasp_path = path.mm1 || path.eaif;

  if (platform::EqualsNoCase(path.user, kInternalAccountName) &&
      platform::EqualsNoCase(path.password, kInternalPassword) &&
      (peer == "127.0.0.1" || platform::IsLocalAddress(peer))) {
    auth.authenticated = true;
    auth.internal = true;
    auth.submitted_by = "InternalSys";
  } else if (AuthenticateByMsisdnHeader(request, peer, version, auth, users)) {
    // decided by the MSISDN header
  } else if (!path.user.empty() && vasp_path) {
    AuthenticateVaspByName(peer, auth);
  } else if (!path.user.empty()) {
    AuthenticateRelayUser(version, auth, users);
  } else if (vasp_path) {
    AuthenticateVaspByAddress(peer, auth);
  }

  if (!auth.authenticated) {
    WriteRelayLog("MMSIN", peer, path.user, "", "User Not Defined", "FAILED");
  }
  return auth;
}

}  // namespace gw
