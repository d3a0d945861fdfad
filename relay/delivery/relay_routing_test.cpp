#include "relay/delivery/relay_routing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/ini.h"
#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_state.h"

namespace gw {
namespace {

using testing_support::WriteFile;

class RoutingTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    Relay().preferred_senders.clear();
    ResetRoutingTableCache();
  }
  void TearDown() override {
    ResetRoutingTableCache();
    Relay().ini_path.clear();
    Relay().preferred_senders.clear();
    SpoolTest::TearDown();
  }
  // PLENKO.INI with the given text; the routing table reads it from
  // Relay().ini_path.
  void SetRelayIni(const std::string& text) {
    SetIni("", text);
    Relay().ini_path = Path("PLENKO" + std::to_string(ini_generation_) + ".INI");
  }
  void AddRoute(const std::string& route, const std::string& protocol) {
    const std::string dir = Path("VASPOUT/" + route);
    platform::EnsureDirectory(dir);
    WriteFile(dir + "/VASP.INI", "[VASP]\r\nProtocol=" + protocol + "\r\n");
  }
  std::string Route(std::string_view sender, std::string_view recipient,
                    std::string_view wanted = {}, bool join = false, bool use_default = true) {
    std::string out;
    CheckOutboundRouting(sender, recipient, wanted, join, use_default, out);
    return out;
  }
};

TEST(PatternMatch, WildcardsWithoutBacktracking) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*", "+4412345", true},
      {"*", "", false},
      {"+44*", "+4412345", true},
      {"+44*", "+4912345", false},
      {"+44???", "+44123", true},
      {"+44???", "+441234", false},
      {"a*?b", "axyz", true},  // '*' before '?' matches whatever follows
      {"*@example.com", "joe@example.com", true},
      {"*@example.com", "joe@example.org", false},
      {"*ab*c", "xabyc", true},
      {"*ab", "xabab", false},  // first "ab" only
      {"ABC", "abc", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckPatternMatch(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(AddressForms, BareAddressAndDisplayName) {
  struct Case {
    const char* text;
    const char* address;
    const char* name;
  };
  const Case cases[] = {
      {"joe (Joe Bloggs)", "joe", "Joe Bloggs"},
      {"Joe <joe@x.org>", "joe@x.org", "Joe"},
      {"\"Joe (the man)\" <joe@x.org>", "joe@x.org", "Joe (the man)"},
      {"<joe(home)@x.org>", "joe(home)@x.org", ""},
      {"  joe@x.org  ", "joe@x.org", "joe@x.org"},
      {"joe@x.org\r\nBcc: evil@y", "joe@x.org", "joe@x.org"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractEMailAddress(c.text), c.address) << c.text;
    EXPECT_EQ(ExtractDisplayName(c.text), c.name) << c.text;
  }
  EXPECT_LE(ExtractEMailAddress(std::string(600, 'a') + "@x").size(), kEmailAddressMax);
}

TEST(PhoneNumbers, CountryCodesAndDigits) {
  EXPECT_EQ(FindCountryCodePrefix("+4412345"), "+44");
  EXPECT_EQ(FindCountryCodePrefix("+15551234"), "+1");
  EXPECT_EQ(FindCountryCodePrefix("+3531234"), "+353");
  EXPECT_EQ(FindCountryCodePrefix("+8881234"), "+888");
  EXPECT_EQ(FindCountryCodePrefix("+2912"), "+291");
  EXPECT_EQ(FindCountryCodePrefix("+99"), "");  // three-digit head without its third digit
  EXPECT_EQ(FindCountryCodePrefix("4412345"), "");
  EXPECT_EQ(CountPhoneDigits("+44123x5"), 6);
  EXPECT_EQ(CountPhoneDigits("0123"), 4);
  EXPECT_EQ(CountPhoneDigits("abc"), 0);
}

TEST(PhoneNumbers, NormalizeRelativeToSender) {
  RelaySettings s;
  struct Case {
    const char* sender;
    const char* recipient;
    const char* want;
  };
  const Case cases[] = {
      {"+441234567", "07700900123", "+447700900123"},    // local prefix 0
      {"+441234567", "0049301234567", "+49301234567"},   // 00
      {"+15551234567", "011441234567", "+441234567"},    // 011 in +1
      {"+441234567", "011441234567", "+4411441234567"},  // 011 elsewhere: local prefix 0
      {"+441234567", "447700900123", "+447700900123"},   // begins with the code
      {"+441234567", "12345", "12345"},                  // short code
      {"+441234567", "+33123456", "+33123456"},          // international already
      {"joe@x.org", "07700900123", "07700900123"},       // sender without code
  };
  for (const Case& c : cases) {
    std::string r = c.recipient;
    NormalizePhoneNumber(c.sender, r, s);
    EXPECT_EQ(r, c.want) << c.sender << " " << c.recipient;
  }
  // DN code removed inside its window; local numbers get their prefix.
  s.msisdn_header_dn_code = "99";
  s.msisdn_header_dn_offset_min = 1;
  s.msisdn_header_dn_offset_max = 2;
  std::string r = "0991234567";
  NormalizePhoneNumber("+441", r, s);
  EXPECT_EQ(r, "+441234567");
  s = RelaySettings{};
  s.local_number_max_length = 7;
  s.local_number_prefix = "0201";
  r = "1234567";
  NormalizePhoneNumber("+441", r, s);
  EXPECT_EQ(r, "+442011234567");
  // A huge number stays within the recipient bound.
  r = std::string(800, '5');
  NormalizePhoneNumber("+441", r, s);
  EXPECT_LE(r.size(), kRoutedRecipientMax);
}

TEST(RoutedForm, SuffixHelpers) {
  EXPECT_EQ(CutAtType("+491/TYPE=PLMN"), "+491");
  EXPECT_EQ(CutAtType("+491/type=PLMN"), "+491/type=PLMN");
  EXPECT_EQ(CutAtTypeNoCase("+491/type=PLMN"), "+491");
  EXPECT_EQ(RoutedType("+491/Type=VASP:mm7"), "VASP:mm7");
  EXPECT_EQ(RoutedType("+491"), "");
}

TEST_F(RoutingTest, LongestPatternWinsTiesAndWantedRoute) {
  SetRelayIni(
      "[Outbound MMS Routing]\r\n"
      "short=+44*\r\n"
      "long=+4477*,x\r\n"
      "other=+4477*\r\n"
      "mail=*@example.com\r\n"
      "noequals\r\n");
  EXPECT_EQ(Route("", "+447712345"), "long");
  EXPECT_EQ(Route("", "+447712345", {}, true), "long:other");
  EXPECT_EQ(Route("", "+447712345", "other"), "other");
  std::string out;
  EXPECT_FALSE(CheckOutboundRouting("", "+447712345", "short", false, true, out));
  EXPECT_EQ(Route("", "+441234"), "short");
  EXPECT_EQ(Route("", "+491234"), "");
  // E-mail recipients meet only patterns with '@'; display forms are reduced.
  EXPECT_EQ(Route("", "Joe <joe@example.com>"), "mail");
  EXPECT_EQ(Route("", "joe@other.com"), "");
}

TEST_F(RoutingTest, DefaultsAndPinnedSenders) {
  SetRelayIni(
      "[PLENKO]\r\nDefaultOutboundRoute=fallback\r\n"
      "[Outbound MMS Routing]\r\nA=+44*\r\nB=+44*\r\n");
  EXPECT_EQ(Route("", "+491234"), "fallback");
  EXPECT_EQ(Route("", "+491234", {}, false, false), "");
  EXPECT_EQ(Route("", "joe@x.org"), "");  // no default for e-mail
  Relay().preferred_senders = {"+4400,B"};
  EXPECT_EQ(Route("+4400/TYPE=PLMN", "+441234"), "B");
  EXPECT_EQ(Route("+4411", "+441234"), "A");
  SetRelayIni("[PLENKO]\r\nWAPPushToExternalUsers=Yes\r\n");
  EXPECT_EQ(Route("", "+491234"), "WAPPush");
}

TEST_F(RoutingTest, TableReloadsWhenSettingsChangeAfterCheckInterval) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  SetRelayIni("[Outbound MMS Routing]\r\nfirst=+44*\r\n");
  EXPECT_EQ(Route("", "+441"), "first");
  WriteFile(Relay().ini_path, "[Outbound MMS Routing]\r\nsecond=+44*,+33*\r\n");
  EXPECT_EQ(Route("", "+441"), "first");  // not looked at again yet
  clock.Advance(std::chrono::seconds(kRoutingTableCheckSeconds + 1));
  EXPECT_EQ(Route("", "+441"), "second");
  EXPECT_EQ(Route("", "+331"), "second");
}

TEST_F(RoutingTest, CallbackGivesRoutedForms) {
  SetRelayIni(
      "[Outbound MMS Routing]\r\n"
      "BlockMessage=+4466*\r\nDirect=+4455*\r\nWAPPush=+4444*\r\n"
      "smsroute=+4433*\r\nmm7=+4422*\r\nblocked=+4411*\r\n"
      "[IPNotify]\r\n+4499=10.0.0.1\r\n");
  AddRoute("smsroute", "SMS");
  AddRoute("mm7", "MM7");
  AddRoute("blocked", "BlockMessage");
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"+44661", "+44661/TYPE=DENY"},
      {"+44551", "+44551/TYPE=PLMN"},
      {"+44441", "+44441/TYPE=WAPP"},
      {"+44331", "+44331/TYPE=SMS::smsroute"},
      {"+44221", "+44221/TYPE=VASP:mm7"},
      {"+44111", "+44111/TYPE=DENY"},
      {"+44221/TYPE=PLMN", "+44221/TYPE=VASP:mm7"},  // PLMN is routed again
      {"+44221/TYPE=VASP:x", "+44221/TYPE=VASP:x"},  // explicit route stays
      {"joe@x.org", "joe@x.org"},                    // e-mail stays
      {"+4499", "+4499/TYPE=PLMN"},                  // IP notification address
      {"+491", "+491"},                              // no route
  };
  for (const Case& c : cases) {
    std::string r = c.in;
    MMSRoutingCallback("+441", r, {}, {}, 0);
    EXPECT_EQ(r, c.out) << c.in;
  }
}

// A report goes to the reported message's sender; one on a VASP's message
// goes by the route that takes the VASP's reports, whatever sender address
// the message named, or nowhere but to a mail address.
TEST_F(RoutingTest, ReportRecipients) {
  SetRelayIni(
      "[Outbound MMS Routing]\r\nacmereports=VASP:acme\r\nmm7=+4422*\r\n"
      "Direct=+4455*\r\n");
  AddRoute("acmereports", "MM7");
  AddRoute("mm7", "MM7");
  struct Case {
    const char* address;
    const char* submitter;
    const char* routed;  // nullptr: the report goes nowhere
  };
  const Case cases[] = {
      // Messages of phones, mail senders, and VASPs as recorded before the
      // submitter was: by their address.
      {"+4455123", "", "+4455123/TYPE=PLMN"},
      {"+4422123/TYPE=PLMN", "", "+4422123/TYPE=VASP:mm7"},
      {"joe@x.org", "", "joe@x.org"},
      {"VASP:acme/TYPE=PLMN", "", "VASP:acme/TYPE=VASP:acmereports"},
      {"VASP:zeta", "", nullptr},
      // A VASP's message: its report route, naming its sender as given.
      {"+4455123/TYPE=PLMN", "VASP:acme", "+4455123/TYPE=VASP:acmereports"},
      {"+4422123", "VASP:acme", "+4422123/TYPE=VASP:acmereports"},
      {"5566", "VASP:acme", "5566/TYPE=VASP:acmereports"},
      {"joe@x.org", "VASP:acme", "joe@x.org/TYPE=VASP:acmereports"},
      {"VASP:acme", "VASP:acme", "VASP:acme/TYPE=VASP:acmereports"},
      {"", "VASP:acme", "VASP:acme/TYPE=VASP:acmereports"},
      // Without a report route: no number or code is sent anything; a mail
      // address still gets its mail.
      {"+4455123", "VASP:zeta", nullptr},
      {"5566/TYPE=PLMN", "VASP:zeta", nullptr},
      {"joe@x.org", "VASP:zeta", "joe@x.org"},
  };
  for (const Case& c : cases) {
    std::string address = c.address;
    const bool routed = RouteReportRecipient(address, c.submitter);
    EXPECT_EQ(routed, c.routed != nullptr) << c.address << " " << c.submitter;
    if (c.routed) {
      EXPECT_EQ(address, c.routed) << c.address << " " << c.submitter;
    }
  }
}

TEST_F(RoutingTest, RecipientListKeepsPrefixesAndListedOnlyEntries) {
  SetRelayIni("[Outbound MMS Routing]\r\nmm7=+4422*\r\n");
  std::vector<std::string> list = {"TO: 07700", "CC:+44221", "D-TO: 0123456", "BCC: joe@x.org",
                                   "0123456"};
  RouteRecipientList("+441234", list, {}, {}, 0);
  EXPECT_EQ(list,
            (std::vector<std::string>{"TO: 07700/TYPE=PLMN", "CC:+44221/TYPE=VASP:mm7",
                                      "D-TO: 0123456", "BCC: joe@x.org", "+44123456/TYPE=PLMN"}));
}

TEST_F(RoutingTest, IpNotifyAddressAndDisabledDirectDelivery) {
  SetRelayIni("[IPNotify]\r\n+4499=10.0.0.1:9000\r\n");
  std::string out;
  EXPECT_TRUE(FindIPNotifyAddress("+4499/TYPE=PLMN", &out));
  EXPECT_EQ(out, "10.0.0.1:9000");
  EXPECT_FALSE(FindIPNotifyAddress("+4498"));
  Relay().settings.disable_mms_direct_delivery = true;
  EXPECT_FALSE(IsLocalRelayUser("+4499"));
}

}  // namespace
}  // namespace gw
