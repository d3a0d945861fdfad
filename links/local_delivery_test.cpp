#include "links/local_delivery.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "links/links_test_support.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::ReadMatching;

class LocalDeliveryTest : public testing_support::LinksTest {
 protected:
  void AddAccount(const char* name, bool smpp, bool smtp) {
    void* h = nullptr;
    ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
    SmsAccountRecord r{};
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.EnableSmppLogin = smpp ? 1 : 0;
    r.EnableSmtpLogin = smtp ? 1 : 0;
    ASSERT_NE(SMSAddUser(h, &r), 0);
    SMSCloseUserFile(h);
  }
};

TEST_F(LocalDeliveryTest, FindsTheAccountThatTakesTheRecipient) {
  AddAccount("alice", true, false);
  AddAccount("mailer", false, true);
  AddAccount("dave", false, false);
  WriteIni("[Inbound SMS Routing]\r\nwide=44*\r\nnarrow=33*, 4477*\r\nsame=4477*\r\nall=*\r\n");
  struct Case {
    const char* recipient;
    const char* route_to;
    const char* account;
  };
  const Case cases[] = {
      {"447712", "alice", "alice"},
      {"447712", "MAILER", "MAILER"},
      {"447712", "dave", "narrow"},  // no login right: the table decides
      {"447712", "nobody", "narrow"},
      {"4412", "", "wide"},
      {"331", "", "narrow"},  // blanks after a comma are skipped
      {"9", "", "all"},
  };
  for (const Case& c : cases) {
    std::string account;
    EXPECT_TRUE(FindLocalUserRoute(c.recipient, c.route_to, account)) << c.recipient;
    EXPECT_EQ(account, c.account) << c.recipient << " " << c.route_to;
  }
  WriteIni("[Inbound SMS Routing]\r\nwide=44*\r\n");
  std::string account;
  EXPECT_FALSE(FindLocalUserRoute("33", "", account));
}

TEST_F(LocalDeliveryTest, MailboxEntryCarriesTheMessageAndItsReceiptKeys) {
  QueuedSms sms;
  sms.recipient = "447700900123";
  sms.sender = "Shop";
  sms.data = "a\r\nb";
  sms.udh = "0605040B8423F0";
  sms.pid = 0x3F;
  sms.dcs = 0xF5;
  sms.binary = true;
  sms.flags = kFlagReplyPath | kFlagReceiptRequested | kFlagNonDeliveryReceipt | kFlagIsReceipt |
              kFlagReceiptFailed;
  sms.receipt_message_id = "0A1B2C3D";
  sms.service_type = "CMT";
  sms.smpp_options = "x=1";
  sms.submitted_by = "not carried";
  sms.route_to_local_user = "not carried";
  EXPECT_EQ(FormatMailboxEntry(sms),
            "[SMS]\r\nSender=Shop\r\nPhoneNumber=447700900123\r\nData=a\\r\\nb\r\n"
            "UDH=0605040B8423F0\r\npid=3F\r\ndcs=F5\r\nBinary=1\r\nReplyRequested=Yes\r\n"
            "ReceiptRequested=Yes\r\nNonDelReceiptRequested=Yes\r\nReceiptFailed=Yes\r\n"
            "ReceiptMessageId=0A1B2C3D\r\nServiceType=CMT\r\nSMPPOptions=x=1\r\n");

  struct Case {
    uint32_t flags;
    const char* tail;
  };
  const Case cases[] = {
      {kFlagIsReceipt | kFlagReceiptEnRoute | kFlagReceiptFailed, "ReceiptIntransit=Yes\r\n"},
      {kFlagIsReceipt | kFlagReceiptDelivered, "ReceiptDelivered=Yes\r\n"},
      {kFlagReceiptFailed, "Binary=0\r\n"},  // not a receipt: no receipt keys
  };
  QueuedSms plain;
  plain.recipient = "1";
  for (const Case& c : cases) {
    plain.flags = c.flags;
    const std::string entry = FormatMailboxEntry(plain);
    EXPECT_EQ(entry.substr(entry.size() - std::string(c.tail).size()), c.tail) << c.flags;
  }
}

TEST_F(LocalDeliveryTest, DeliveryWritesTheEntryAndBothLogs) {
  QueuedSms sms;
  sms.recipient = "447700900123";
  sms.sender = "Shop";
  sms.data = "hi\nthere";
  sms.submitted_by = "10.0.0.1";
  sms.submit_user = "shopkeeper";
  const std::optional<std::string> path = DeliverToLocalUser(sms, "../alice", "0A1B2C3D.req");
  ASSERT_TRUE(path.has_value());
  // The account name cannot leave the USERS directory.
  EXPECT_EQ(path->rfind(Path("USERS/.._alice/Q/"), 0), 0u) << *path;
  EXPECT_EQ(ReadFile(*path), FormatMailboxEntry(sms));
  const std::string entry = path->substr(path->rfind('/') + 1);
  EXPECT_NE(
      ReadMatching(Path("USERS/.._alice"), "SMS-*.LOG")
          .find(",../alice,SMSReceive,447700900123,Shop," + entry + ",Text,Sender=Shop;Text="),
      std::string::npos);
  EXPECT_NE(SmsOutLog().find(",0A1B2C3D.req,10.0.0.1,447700900123,OK -- LocalUser:../alice,"
                             "SubmitUser=shopkeeper;Sender=Shop;"),
            std::string::npos);
}

}  // namespace
}  // namespace gw
