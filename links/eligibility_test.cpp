#include "links/eligibility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/gateway_state.h"
#include "core/spool.h"
#include "links/links_test_support.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

class EligibilityTest : public testing_support::LinksTest {
 protected:
  bool Eligible(const std::string& link, const std::string& recipient,
                const std::string& sender = "", const std::string& user = "", bool binary = false,
                bool* no_route = nullptr) {
    QueuedSms sms;
    sms.recipient = recipient;
    return IsLinkEligible(user, sender, sms, binary, link, no_route);
  }
};

TEST_F(EligibilityTest, LongestRouteWinsAndSendersBelongToTheirLinks) {
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\nModem2=UCP - B\r\n");
  struct Case {
    std::vector<std::string> routes;
    std::vector<std::string> senders;
    const char* recipient;
    const char* sender;
    bool a, b;
  };
  const Case cases[] = {
      {{"44*,UCP - A", "447*,UCP - B"}, {}, "447700900123", "", false, true},
      {{"44*,UCP - A", "447*,UCP - B"}, {}, "441234567890", "", true, false},
      {{"44*,UCP - A", "44*,ucp - b"}, {}, "447700900123", "", true, true},
      {{"44*,UCP - A"}, {}, "33123", "", true, true},  // no route matches: anyone
      {{"44?7*,UCP - A"}, {}, "44170", "", true, false},
      // A sender of B's keeps its messages off A, even where A has a route.
      {{"44*,UCP - A"}, {"Shop,UCP - B"}, "447700900123", "shop", false, true},
      // Among the sender's links, the longest route decides.
      {{"44*,UCP - A", "447*,UCP - B"},
       {"Shop,UCP - A", "Shop,UCP - B"},
       "447700900123",
       "Shop",
       false,
       true},
      {{"447*,UCP - B"}, {"Shop,UCP - A"}, "447700900123", "Shop", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.recipient) + " " + c.sender);
    Gateway().tables.preferred_routing = c.routes;
    Gateway().tables.preferred_sender = c.senders;
    EXPECT_EQ(Eligible("UCP - A", c.recipient, c.sender), c.a);
    EXPECT_EQ(Eligible("UCP - B", c.recipient, c.sender), c.b);
  }
}

TEST_F(EligibilityTest, SdkRecipientsUsersContentAndPreferredRoutesOnly) {
  WriteIni(
      "[GORVAN]\r\nModem1=UCP - A\r\nModem2=UCP - B\r\n"
      "[SDKLink]\r\n447700900999=10.0.0.1:8800\r\n"
      "[UCP - A]\r\nAllowedUserOnly=Yes\r\nAllowedUser1=internalsys\r\nAllowedUser2=Alice\r\n"
      "AllowedUser4=bob\r\nBinaryOrTextOnly=text\r\n"
      "[UCP - B]\r\nAllowedUserOnly=Yes\r\nBinaryOrTextOnly=Binary\r\n");
  Gateway().tables.preferred_routing = {"44*,UCP - A"};
  // SDK recipients go to SDK links only, whatever the routes say.
  EXPECT_TRUE(Eligible("SDKLink - Peer", "447700900999"));
  EXPECT_FALSE(Eligible("UCP - A", "447700900999", "", "alice"));
  EXPECT_FALSE(Eligible("SDKLINK - VirtualSMSC", "447700900123"));

  struct Case {
    const char* user;
    bool binary;
    bool a;
  };
  const Case cases[] = {
      {"alice", false, true},
      {"ALICE", false, true},
      {"internalsys-2way", false, true},
      {"internalsys-plenko", false, true},
      {"internalsysx", false, false},
      {"internalsys", false, true},
      {"bob", false, false},  // behind the first empty AllowedUser
      {"", false, false},
      {"alice", true, false},  // text only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eligible("UCP - A", "447700900123", "", c.user, c.binary), c.a) << c.user;
    // B lists nobody.
    EXPECT_FALSE(Eligible("UCP - B", "447700900123", "", c.user, true)) << c.user;
  }
  EXPECT_FALSE(IsLinkContentAllowed("UCP - B", false));
  EXPECT_TRUE(IsLinkContentAllowed("UCP - B", true));
}

TEST_F(EligibilityTest, NoRouteOnlyWhenEveryLinkTakesPreferredRoutesOnly) {
  const std::string links =
      "[GORVAN]\r\nModem1=UCP - A\r\nModem2=UCP - B\r\n[UCP - A]\r\nRoutePrefOnly=Yes\r\n";
  Gateway().tables.preferred_routing = {"44*,UCP - A"};

  WriteIni(links + "[UCP - B]\r\nRoutePrefOnly=Yes\r\n");
  bool no_route = false;
  EXPECT_TRUE(Eligible("UCP - A", "447700900123", "", "", false, &no_route));
  EXPECT_FALSE(no_route);
  EXPECT_FALSE(Eligible("UCP - A", "33123", "", "", false, &no_route));
  EXPECT_TRUE(no_route);  // nobody can take it

  WriteIni(links + "[UCP - B]\r\nRoutePrefOnly=No\r\n");
  EXPECT_FALSE(Eligible("UCP - A", "33123", "", "", false, &no_route));
  EXPECT_FALSE(no_route);  // B will
  EXPECT_TRUE(Eligible("UCP - B", "33123", "", "", false, &no_route));
}

TEST_F(EligibilityTest, SegmentLockBindsTheMessageToTheFirstLinkThatSends) {
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\nModem2=UCP - B\r\n");
  const std::string dir = QueueDir();
  const std::string seg1 = SegmentQueueFileName("447700900123", 0xA7, 3, 1);
  const std::string seg2 = SegmentQueueFileName("447700900123", 0xA7, 3, 2);
  ASSERT_EQ(SarLockFileName(seg1), "SAR-447700900123-a7.LCK");
  EXPECT_EQ(SarLockFileName("0A1B2C3D.req"), "");
  EXPECT_EQ(SarLockFileName("SAR-nodash.req"), "");
  WriteFile(dir + seg1, "[SMS]\r\n");
  WriteFile(dir + seg2, "[SMS]\r\n");
  const std::string lock_path = dir + "SAR-447700900123-a7.LCK";
  auto content = [&] {
    const std::string raw = ReadFile(lock_path);
    return raw.substr(0, raw.find('\0'));
  };

  SarLock a;
  ASSERT_TRUE(LockSARSegments(seg1, dir, "UCP - A", a));
  EXPECT_EQ(content(), "Pending:UCP - A");
  SarLock b, a2;
  EXPECT_FALSE(LockSARSegments(seg2, dir, "UCP - B", b));  // A is sending
  EXPECT_TRUE(LockSARSegments(seg2, dir, "ucp - a", a2));  // another thread of A may
  ReleaseSARSegments(seg2, dir, "ucp - a", true, a2);
  // A failed attempt leaves the pin pending, and another link may take it over.
  ReleaseSARSegments(seg1, dir, "UCP - A", true, a);
  EXPECT_EQ(content(), "Pending:UCP - A");
  ASSERT_TRUE(LockSARSegments(seg1, dir, "UCP - B", b));
  EXPECT_EQ(content(), "Pending:UCP - B");
  // A success binds the rest to B.
  ReleaseSARSegments(seg1, dir, "UCP - B", false, b);
  EXPECT_EQ(content(), "UCP - B");
  EXPECT_FALSE(LockSARSegments(seg2, dir, "UCP - A", a));
  EXPECT_FALSE(a.held());
  // Only while B is one of the links: bound to a link taken out of the
  // configuration, the rest would never go; A takes the pin over.
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\nModem3=UCP - C\r\n");
  ASSERT_TRUE(LockSARSegments(seg2, dir, "UCP - A", a));
  EXPECT_EQ(content(), "Pending:UCP - A");
  ReleaseSARSegments(seg2, dir, "UCP - A", false, a);
  EXPECT_EQ(content(), "UCP - A");
  WriteIni("[GORVAN]\r\nModem1=UCP - A\r\nModem2=UCP - B\r\n");
  WriteFile(lock_path, std::string("UCP - B\0", 8));
  // Nor while a thread of B rewrites the lock beside another that sends: for
  // a moment the new text and its NUL stand over the old text.
  ASSERT_TRUE(LockSARSegments(seg2, dir, "UCP - B", b));
  WriteFile(lock_path, std::string("UCP - B\0UCP - B\0", 16));
  EXPECT_FALSE(LockSARSegments(seg2, dir, "UCP - A", a));
  EXPECT_EQ(content(), "UCP - B");
  ReleaseSARSegments(seg2, dir, "UCP - B", true, b);
  // The lock stays while a segment file of the message is queued, its name
  // in any case (a directory of such a name does not count), and goes with
  // the last.
  ASSERT_TRUE(platform::DeleteFileShared(dir + seg1));
  ASSERT_EQ(::mkdir((dir + SegmentQueueFileName("447700900123", 0xA7, 3, 3)).c_str(), 0755), 0);
  ASSERT_TRUE(LockSARSegments(seg2, dir, "UCP - B", b));
  ReleaseSARSegments(seg2, dir, "UCP - B", false, b);
  EXPECT_EQ(content(), "UCP - B");
  ASSERT_TRUE(platform::RenameFileShared(dir + seg2, dir + "sar-447700900123-A7-3-2.REQ", false));
  ASSERT_TRUE(LockSARSegments(seg2, dir, "UCP - B", b));
  ReleaseSARSegments(seg2, dir, "UCP - B", false, b);
  EXPECT_EQ(content(), "UCP - B");
  ASSERT_TRUE(platform::DeleteFileShared(dir + "sar-447700900123-A7-3-2.REQ"));
  ASSERT_TRUE(LockSARSegments(seg2, dir, "UCP - B", b));
  ReleaseSARSegments(seg2, dir, "UCP - B", false, b);
  EXPECT_FALSE(Exists(lock_path));

  // Other files need no pin.
  SarLock none;
  EXPECT_TRUE(LockSARSegments("0A1B2C3D.req", dir, "UCP - A", none));
  EXPECT_FALSE(none.held());
}

TEST_F(EligibilityTest, RejectCodesAndFailureCopies) {
  struct Case {
    const char* list;
    uint32_t status;
    bool listed;
  };
  const Case cases[] = {
      {"45, 58", 0x45, true},  {"45, 58", 0x58, true}, {"45;58", 0x58, true},
      {" 4a ;58", 0x4A, true}, {"0x45", 0x45, false},  {"045", 0x45, false},
      {"", 0x45, false},       {"45,", 0x44, false},
  };
  for (const Case& c : cases) {
    WriteIni(std::string("[GORVAN]\r\nSMPPRejectErrorCodes=") + c.list + "\r\n");
    EXPECT_EQ(IsSMPPRejectErrorCode(c.status), c.listed) << c.list << " " << c.status;
  }

  EXPECT_EQ(FailureCopyPath("/q/0A1B2C3D.req"), "/q/0A1B2C3D.ERR");
  EXPECT_EQ(FailureCopyPath("/q.d/NAME"), "/q.d/NAME.ERR");
  const std::string path = QueueDir() + "0A1B2C3D.req";
  WriteFile(FailureCopyPath(path), "an older and longer copy");
  SaveFailedMessage("new copy", path);
  EXPECT_EQ(ReadFile(FailureCopyPath(path)), "new copy");
}

}  // namespace
}  // namespace gw
