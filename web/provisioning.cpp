#include "web/provisioning.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <utility>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/debug_log.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/quota.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "web/admin.h"
#include "web/admin_accounts.h"
#include "web/relay_users.h"

namespace gw {
namespace {

// Widths of the parameters (characters kept).
constexpr size_t kWordMax = 100;
constexpr size_t kFlagMax = 20;
constexpr size_t kForcedSenderMax = 20;
constexpr size_t kRestrictIpMax = 50;
constexpr size_t kRecipientsMax = 32783;
constexpr size_t kWebOptionsMax = 1023;
constexpr size_t kIpAddressMax = 99;
constexpr size_t kIpPortMax = 49;

struct Result {
  Result() = default;
  Result(std::string error_text, std::string info_text)
      : error(std::move(error_text)), info(std::move(info_text)) {}

  std::string error;
  std::string info;
  // An answer of its own in place of the text (a 401 for a refused extra
  // password).
  std::string answer;
};

Result Refused(std::string_view realm) {
  Result r;
  r.answer = AdminAuthRequired(realm);
  return r;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

class Params {
 public:
  explicit Params(const WebRequest& request) : request_(request) {}

  std::optional<std::string> Get(std::string_view name, size_t width) const {
    return ExactParameter(request_, name, width, true);
  }
  std::string Value(std::string_view name, size_t width) const {
    return Get(name, width).value_or(std::string());
  }
  // Given: present (for the text fields that may be emptied) ...
  bool Present(std::string_view name) const { return Get(name, 1).has_value(); }
  // ... or holding a value (all others); a value is read whole for this, so
  // that one beginning with a blank (" 7") counts as given.
  bool Given(std::string_view name) const { return !Value(name, kWordMax).empty(); }
  bool Flag(std::string_view name) const { return IsTrueSetting(Value(name, kFlagMax)); }

 private:
  const WebRequest& request_;
};

bool HasControlBytes(std::string_view text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// A phone number that can be a key of the settings file.
bool UsableKey(std::string_view key) {
  return !key.empty() && !HasControlBytes(key) && key.find('=') == std::string_view::npos &&
         key.front() != ' ' && key.front() != ';' && key.front() != '[';
}

Result SdkLink(const Params& p, const std::string& peer, uint16_t peer_port) {
  if (!IsTrueSetting(GatewayIniString("GORVAN", "SDKLinkEnabled", "", 100))) {
    return {"SDKLink not enabled.  Add SDKLinkEnabled=Yes under [GORVAN] header of GORVAN.INI", ""};
  }
  const std::string action = p.Value("Action", kWordMax);
  const std::string phone = p.Value("PhoneNumber", kWordMax);
  if (platform::EqualsNoCase(action, "Add") || platform::EqualsNoCase(action, "Modify")) {
    std::string address = p.Value("IPAddress", kIpAddressMax);
    std::string port = p.Value("IPPort", kIpPortMax);
    if (address.empty()) {
      address = peer;
      if (port.empty()) port = std::to_string(peer_port);
    }
    if (phone.empty()) return {"Missing PhoneNumber in request", ""};
    if (!port.empty() && address.find(':') == std::string::npos) address += ":" + port;
    if (address.find(':') == std::string::npos) {
      return {"Missing IP Port number (IPPort) in request", ""};
    }
    if (!UsableKey(phone)) return {"Invalid PhoneNumber in request", ""};
    if (HasControlBytes(address)) return {"Invalid IPAddress or IPPort in request", ""};
    if (!platform::WriteProfileString(GatewayIniPath(), kSdkLinkSection, phone, address)) {
      return {"Unable to write GORVAN.INI", ""};
    }
    return {};
  }
  if (platform::EqualsNoCase(action, "Delete")) {
    if (phone.empty()) return {"Missing PhoneNumber in request", ""};
    if (!UsableKey(phone)) return {"Invalid PhoneNumber in request", ""};
    if (!platform::WriteProfileString(GatewayIniPath(), kSdkLinkSection, phone, std::nullopt)) {
      return {"Unable to write GORVAN.INI", ""};
    }
    return {};
  }
  return {"Unsupported request (invalid or missing Action)", ""};
}

// A count parameter (a limit, credits): absent or empty is 0, as it always
// was; a given one must be a whole number up to max (CheckCount).
std::string Count(const Params& p, std::string_view name, std::string_view what, uint32_t max,
                  uint32_t& value) {
  return CheckCount(what, p.Value(name, kCountFormMax), max, value);
}

// The two limit parameters; each given one must be a count.
std::string Limits(const Params& p, uint32_t& day, uint32_t& month) {
  std::string invalid =
      Count(p, "MessageLimitPerDay", kMessagesPerDayName, kMessageLimitMax, day);
  if (invalid.empty()) {
    invalid = Count(p, "MessageLimitPerMonth", kMessagesPerMonthName, kMessageLimitMax, month);
  }
  return invalid;
}

std::string CreditsInfo(const std::string& name) {
  return StringPrintf("Credits=%d", CheckCredit(name, nullptr, 0, true));
}

// Applies the credit parameters: the balance switched on or off (always for a
// new account), then the credits added (read before, by Count).
void Credits(const Params& p, const std::string& name, bool always_switch, uint32_t credits) {
  if (always_switch || p.Given("EnableCreditBalance")) {
    SetCreditBalance(name, p.Flag("EnableCreditBalance"));
  }
  if (p.Given("CreditsToAdd")) AddCredits(name, credits);
}

Result SmsAccountAction(const Params& p) {
  std::optional<AccountFile> file = AccountFile::Open(true);
  if (!file) return {"Unable to access user database", ""};
  std::string name = p.Value("Name", kWordMax);
  if (name.empty()) name = p.Value("UserName", kWordMax);
  if (name.empty()) return {"No UserName specified", ""};
  const std::string action = p.Value("AdminAction", kWordMax);
  const bool add = platform::EqualsNoCase(action, "Add");
  const bool modify = platform::EqualsNoCase(action, "Modify");

  if (add || modify) {
    std::optional<SmsAccountRecord> existing = file->Find(name);
    if (add && existing) return {"UserName " + name + " already defined", ""};
    // Modify starts from the stored record, or from a zero record (web log-in
    // enabled, nothing else set) when the name is new.
    SmsAccount a = AccountFromRecord(modify && existing ? *existing : SmsAccountRecord{});
    a.name = name;
    if (add || p.Given("FullName")) a.full_name = p.Value("FullName", kWordMax);
    if (add || p.Given("Password")) a.password = p.Value("Password", kWordMax);
    // Counts are checked before anything is written: one that is no number
    // is refused, never taken as 0 (no limit of its own, no credits).
    uint32_t day = 0;
    uint32_t month = 0;
    uint32_t credits = 0;
    std::string invalid = Limits(p, day, month);
    if (invalid.empty()) {
      invalid = Count(p, "CreditsToAdd", kCreditsToAddName, kCreditsToAddMax, credits);
    }
    if (!invalid.empty()) return {invalid, ""};
    const bool both_limits = p.Given("MessageLimitPerDay") && p.Given("MessageLimitPerMonth");
    if (modify && p.Flag("MessageLimitDefault")) {
      a.messages_per_day = 0;
      a.messages_per_month = 0;
    } else if (add || both_limits) {
      a.messages_per_day = day;
      a.messages_per_month = month;
    }
    if (add || p.Given("EnableWebLogin")) a.web_login = p.Flag("EnableWebLogin");
    if (add || p.Given("EnableSmppLogin")) a.smpp_login = p.Flag("EnableSmppLogin");
    if (add || p.Given("EnableSmtpLogin")) a.smtp_login = p.Flag("EnableSmtpLogin");
    if (add || p.Present("ForcedSenderAddress")) {
      a.forced_sender = p.Value("ForcedSenderAddress", kForcedSenderMax);
    }
    if (add || p.Present("RestrictIPAddress")) {
      a.restrict_ip = p.Value("RestrictIPAddress", kRestrictIpMax);
    }
    // A given ThrottleSpeed must be a limit; a stored one is left as it is.
    if (add || p.Present("ThrottleSpeed")) {
      a.throttle_speed = p.Value("ThrottleSpeed", kThrottleSpeedFormMax);
      if (std::string invalid = CheckThrottleSpeed(a.throttle_speed); !invalid.empty()) {
        return {invalid, ""};
      }
    }
    const std::optional<uint8_t> options =
        WebOptionsFromName(p.Value("WebOptions", kWebOptionsMax));
    if (options) {
      a.web_options = *options;
    } else if (add) {
      a.web_options = 0;
    }
    const bool routing = add || p.Present("RecipientAddresses");
    const std::string recipients = p.Value("RecipientAddresses", kRecipientsMax);
    invalid = CheckAccount(a);
    if (invalid.empty() && routing) invalid = CheckRecipientAddresses(recipients);
    if (!invalid.empty()) return {invalid, ""};
    if (!file->Add(RecordFromAccount(a)))
      return {add ? "Error adding user" : "Error modifying user", ""};
    if (routing && !SetInboundRouting(name, recipients)) {
      return {"Unable to write the inbound routing entry", ""};
    }
    Credits(p, name, add, credits);
    if (modify && HasCreditFile(name)) return {"", CreditsInfo(name)};
    return {};
  }
  if (platform::EqualsNoCase(action, "Delete")) {
    if (file->Find(name)) {
      file->Delete(name);
      SetInboundRouting(name, "");
      RemoveAccountDirectory(name);
    }
    return {};
  }
  if (platform::EqualsNoCase(action, "CreditCheck")) {
    if (HasCreditFile(name)) return {"", CreditsInfo(name)};
    return {"", "Credit Balance not Enabled"};
  }
  return {"Unsupported request (invalid or missing AdminAction)", ""};
}

// Relay users in the relay's account store; the alias is the "Name" (else
// "UserName").
Result RelayUserAction(const Params& p, const WebRequest& request, const AdminSettings& settings) {
  const std::string action = p.Value("AdminAction", kWordMax);
  const std::string phone = p.Value("PhoneNumber", kWordMax);
  std::string name = p.Value("Name", kWordMax);
  if (name.empty()) name = p.Value("UserName", kWordMax);
  const bool both_limits = p.Given("MessageLimitPerDay") && p.Given("MessageLimitPerMonth");
  uint32_t day = 0;
  uint32_t month = 0;
  const std::string limits_invalid = Limits(p, day, month);
  auto take_limits = [&](RelayUser& u) {
    u.messages_per_day = day;
    u.messages_per_month = month;
  };

  if (platform::EqualsNoCase(action, "Add")) {
    if (!limits_invalid.empty()) return {limits_invalid, ""};
    RelayUser u;
    u.phone_number = phone;
    u.alias = name;
    u.password = p.Value("Password", kWordMax);
    u.full_name = p.Value("FullName", kWordMax);
    if (both_limits) take_limits(u);
    return {AddProvisionedRelayUser(u), ""};
  }
  if (platform::EqualsNoCase(action, "Modify")) {
    if (phone.empty()) return {"No PhoneNumber specified", ""};
    if (!PassesExtraPassword(request, settings.modify_password)) {
      return Refused(kAdminModifyRealm);
    }
    if (!limits_invalid.empty()) return {limits_invalid, ""};
    const accounts::RelayUserChange change;
    if (std::string taken = CheckProvisionedAlias(name, phone); !taken.empty()) return {taken, ""};
    // The stored user, or a new one: Modify also creates.
    RelayUser u = FindRelayUser(phone).value_or(RelayUser{});
    const std::string old_alias = u.alias;
    u.phone_number = phone;
    if (!name.empty()) u.alias = name;
    if (p.Given("Password")) u.password = p.Value("Password", kWordMax);
    if (p.Given("FullName")) u.full_name = p.Value("FullName", kWordMax);
    if (p.Flag("MessageLimitDefault")) {
      u.messages_per_day = 0;
      u.messages_per_month = 0;
    } else if (both_limits) {
      take_limits(u);
    }
    if (std::string invalid = CheckRelayUser(u); !invalid.empty()) return {invalid, ""};
    // The record first: should it fail, the old alias stays.
    if (!UpdateRelayUser(u)) return {"Error modifying user", ""};
    if (!old_alias.empty() && !platform::EqualsNoCase(old_alias, u.alias)) {
      PlenkoDeleteAlias(old_alias.c_str());
    }
    return {};
  }
  if (platform::EqualsNoCase(action, "Delete")) {
    if (!PassesExtraPassword(request, settings.delete_password)) {
      return Refused(kAdminDeleteRealm);
    }
    return {DeleteProvisionedRelayUser(phone), ""};
  }
  return {"Unsupported request (invalid or missing AdminAction)", ""};
}

// The request's Type: the first of its query, else the first of its body.
std::optional<std::string> RequestType(const WebRequest& request) {
  return ExactParameter(request, "Type", kWordMax, true);
}

// SDK link requests need no administrator's log-in.
bool IsSdkLinkType(std::string_view type) {
  return StartsWithNoCase(type, "SDKLink");
}

uint16_t PeerPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

}  // namespace

std::string ProvisionAnswer(const WebRequest& request, const std::string& peer,
                            uint16_t peer_port) {
  const AdminSettings settings = ReadAdminSettings();
  const Params p(request);
  const std::string type = RequestType(request).value_or(std::string());
  const bool sdk_link = IsSdkLinkType(type);
  if (const std::optional<std::string> refused =
          AdminAccessRefusal(request, peer, settings, !sdk_link)) {
    return *refused;
  }
  Result r;
  if (sdk_link) {
    r = SdkLink(p, peer, peer_port);
  } else if (StartsWithNoCase(type, "MMS")) {
    r = RelayUserAction(p, request, settings);
  } else if (StartsWithNoCase(type, "SMS")) {
    r = SmsAccountAction(p);
  } else {
    r.error = "Unsupported request (no Type parameter)";
  }
  if (!r.answer.empty()) return r.answer;
  std::string answer =
      "HTTP/1.0 200 OK\r\n"
      "Content-Type: text/plain\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n"
      "\r\n";
  if (!r.error.empty()) {
    answer += "ERROR\r\n" + r.error + "\r\n";
  } else {
    answer += "OK\r\n";
    if (!r.info.empty()) answer += r.info + "\r\n";
  }
  return answer;
}

std::optional<PutOffAnswer> ProvisionHeadRefusal(const WebRequest& head, bool whole_line, bool body,
                                                 const std::string& peer) {
  // A Type in the query is taken before any in the body; without a body the
  // query is all there is. A request line not whole in the head may hold a
  // Type that it does not show.
  const std::optional<std::string> type = whole_line ? RequestType(head) : std::nullopt;
  const bool administrator_needed =
      whole_line && (type || !body) && !IsSdkLinkType(type.value_or(std::string()));
  return AdminAccessAnswer(head, peer, ReadAdminSettings(), administrator_needed);
}

void ProcessGatewayProvisionRequest(Connection& connection, const WebRequest& request,
                                    const std::string& peer, PutOffAnswer& put_off) {
  const bool sdk_link = IsSdkLinkType(RequestType(request).value_or(std::string()));
  if (std::optional<PutOffAnswer> refused =
          AdminAccessAnswer(request, peer, ReadAdminSettings(), !sdk_link)) {
    AnswerOrPutOff(connection, std::move(*refused), put_off);
    return;
  }
  SendData(connection, ProvisionAnswer(request, peer, PeerPort(connection.fd())));
}

}  // namespace gw
