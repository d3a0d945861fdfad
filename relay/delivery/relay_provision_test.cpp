#include "relay/delivery/relay_provision.h"

#include <gtest/gtest.h>

#include "relay/delivery/relay_pages_test_support.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::RelayPagesTest;
using testing_support::WriteFile;

constexpr const char kHead[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n"
    "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n";

class RelayProvisionTest : public RelayPagesTest {
 protected:
  std::string Provision(const std::string& query, const std::string& headers = Auth()) {
    return ServeLogIn(
        [](Connection& c, std::string_view r, PutOffAnswer& put_off) {
          ProcessRelayProvisionRequest(c, r, "127.0.0.1", put_off);
        },
        Get("/PROVISION?" + query, headers));
  }
  static std::string Ok() { return std::string(kHead) + "OK\r\n"; }
  static std::string Error(const std::string& text) {
    return std::string(kHead) + "ERROR\r\n" + text + "\r\n";
  }
};

TEST_F(RelayProvisionTest, Commands) {
  AddUser("+4480", "carl");
  struct Case {
    const char* query;
    std::string answer;
  };
  const Case cases[] = {
      {"AdminAction=Add&PhoneNumber=%2B4481&Name=dora&Password=p&FullName=Dora+D&MaxMsgsPerDay=5",
       Ok()},
      {"AdminAction=add&PhoneNumber=%2B4480", Error("PhoneNumber +4480 already defined")},
      {"AdminAction=ADD&PhoneNumber=%2B4482&Name=CARL", Error("Name CARL already defined")},
      {"AdminAction=Add&Name=x", Error("No PhoneNumber specified")},
      {"AdminAction=Add&PhoneNumber=%2B4483%0D%0AOK",
       Error("Phone number holds control characters")},
      {"AdminAction=Modify&PhoneNumber=%2B4481&Name=carl", Error("Name carl already defined")},
      {"AdminAction=Modify", Error("No PhoneNumber specified")},
      {"AdminAction=Delete&PhoneNumber=%2B4489", Error("User +4489 not found")},
      {"AdminAction=Delete&PhoneNumber=%2B4489%0D%0AOK", Error("User +4489  OK not found")},
      {"AdminAction=Remove&PhoneNumber=%2B4480", Error("Unsupported request")},
      {"PhoneNumber=%2B4480", Error("Unsupported request")},
  };
  for (const Case& c : cases) EXPECT_EQ(Provision(c.query), c.answer) << c.query;
  std::optional<RelayUser> dora = FindRelayUser("+4481");
  ASSERT_TRUE(dora);
  EXPECT_EQ(dora->full_name, "Dora D");
  EXPECT_EQ(dora->messages_per_day, 5u);
  EXPECT_EQ(AliasOwner("dora"), "+4481");
  EXPECT_EQ(AliasOwner("carl"), "+4480");
  EXPECT_EQ(PlenkoGetUserCount(), 2);
}

TEST_F(RelayProvisionTest, ModifyAndDelete) {
  AddUser("+4490", "eve");
  // Modify with the own alias keeps it; with a new one the old goes.
  EXPECT_EQ(Provision("AdminAction=Modify&PhoneNumber=%2B4490&Name=EVE&FullName=Eve"), Ok());
  EXPECT_EQ(AliasOwner("eve"), "+4490");
  EXPECT_EQ(Provision("AdminAction=Modify&PhoneNumber=%2B4490&Name=eva"), Ok());
  EXPECT_EQ(AliasOwner("eve"), "");
  EXPECT_EQ(AliasOwner("eva"), "+4490");
  // A number without a user is added.
  EXPECT_EQ(Provision("AdminAction=Modify&PhoneNumber=%2B4491"), Ok());
  EXPECT_TRUE(FindRelayUser("+4491"));

  const std::string dir = GetRelayUserDirectory("+4490");
  WriteFile(dir + "+4490-2009.QTA", "1234");
  EXPECT_EQ(Provision("AdminAction=Delete&PhoneNumber=%2B4490"), Ok());
  EXPECT_FALSE(FindRelayUser("+4490"));
  EXPECT_EQ(AliasOwner("eva"), "");
  EXPECT_FALSE(Exists(dir));
}

// A limit that is no whole number in range is refused, naming it, before
// anything is written: no user is added, and a modified one keeps its record.
TEST_F(RelayProvisionTest, LimitsThatAreNoNumberAreRefused) {
  ASSERT_EQ(Provision("AdminAction=Add&PhoneNumber=%2B4470&Name=ida&Password=p&"
                      "MaxMsgsPerDay=5&MaxMsgsPerMonth=50"),
            Ok());
  const std::string day = "Messages a day must be a whole number from 0 to 4294967295";
  const std::string month = "Messages a month must be a whole number from 0 to 4294967295";
  struct Case {
    const char* limits;
    std::string refused;
  } const cases[] = {
      {"MaxMsgsPerDay=abc&MaxMsgsPerMonth=60", day},
      {"MaxMsgsPerDay=-5", day},
      {"MaxMsgsPerDay=6%2E5", day},
      {"MaxMsgsPerDay=6x&MaxMsgsPerMonth=60", day},
      {"MaxMsgsPerDay=4294967296", day},
      {"MaxMsgsPerDay=6&MaxMsgsPerMonth=%2B60", month},
      {"MaxMsgsPerMonth=1e3", month},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Provision(std::string("AdminAction=Add&PhoneNumber=%2B4471&Name=jo&") + c.limits),
              Error(c.refused))
        << c.limits;
    EXPECT_EQ(Provision(std::string("AdminAction=Modify&PhoneNumber=%2B4470&Name=ivy&"
                                    "Password=new&") +
                        c.limits),
              Error(c.refused))
        << c.limits;
  }
  EXPECT_FALSE(FindRelayUser("+4471"));
  EXPECT_EQ(AliasOwner("jo"), "");
  std::optional<RelayUser> ida = FindRelayUser("+4470");
  ASSERT_TRUE(ida);
  EXPECT_EQ(ida->alias, "ida");
  EXPECT_EQ(ida->password, "p");
  EXPECT_EQ(ida->messages_per_day, 5u);
  EXPECT_EQ(ida->messages_per_month, 50u);
  EXPECT_EQ(AliasOwner("ivy"), "");

  // Whole numbers in range, blanks around them, and empty limits (the
  // defaults) are taken.
  EXPECT_EQ(Provision("AdminAction=Modify&PhoneNumber=%2B4470&MaxMsgsPerDay=+7+&"
                      "MaxMsgsPerMonth=4294967295"),
            Ok());
  EXPECT_EQ(FindRelayUser("+4470")->messages_per_day, 7u);
  EXPECT_EQ(FindRelayUser("+4470")->messages_per_month, 4294967295u);
  EXPECT_EQ(Provision("AdminAction=Modify&PhoneNumber=%2B4470&MaxMsgsPerDay=&MaxMsgsPerMonth="),
            Ok());
  EXPECT_EQ(FindRelayUser("+4470")->messages_per_day, 0u);
  EXPECT_EQ(FindRelayUser("+4470")->messages_per_month, 0u);
  // Deleting reads no limits.
  EXPECT_EQ(Provision("AdminAction=Delete&PhoneNumber=%2B4470&MaxMsgsPerDay=abc"), Ok());
}

TEST_F(RelayProvisionTest, ExtraPasswordsAndParameterPlaces) {
  SetRelayIni("AdminPasswordDelete=Del\r\n");
  AddUser("+4460", "gus");
  // The main password adds and modifies but does not delete.
  EXPECT_EQ(Provision("AdminAction=Add&PhoneNumber=%2B4461"), Ok());
  EXPECT_EQ(Provision("AdminAction=Delete&PhoneNumber=%2B4460"),
            "HTTP/1.0 401 Auth Required\r\n"
            "WWW-Authenticate: Basic realm=\"PLENKO Administration Delete User\"\r\n\r\n");
  EXPECT_TRUE(FindRelayUser("+4460"));
  EXPECT_EQ(Provision("AdminAction=Delete&PhoneNumber=%2B4460", Auth("admin:DEL")), Ok());
  EXPECT_EQ(Provision("AdminAction=Add&PhoneNumber=%2B4462", Auth("admin:nope"))
                .rfind("HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"PLENKO "
                       "Administration\"",
                       0),
            0u);

  // A form body of a POST without a Content-Type; "Name" is not found inside
  // "FullName".
  const std::string body = "FullName=Hal&AdminAction=Add&PhoneNumber=%2B4463";
  const std::string answer = ServeLogIn(
      [](Connection& c, std::string_view r, PutOffAnswer& put_off) {
        ProcessRelayProvisionRequest(c, r, "127.0.0.1", put_off);
      },
      "POST /PROVISION? HTTP/1.0\r\n" + Auth() + "Content-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body);
  EXPECT_EQ(answer, Ok());
  ASSERT_TRUE(FindRelayUser("+4463"));
  EXPECT_EQ(FindRelayUser("+4463")->alias, "");
  EXPECT_EQ(FindRelayUser("+4463")->full_name, "Hal");
}

}  // namespace
}  // namespace gw
