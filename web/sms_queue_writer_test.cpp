#include "web/sms_queue_writer.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

SmsQueueFields AllFields() {
  SmsQueueFields f;
  f.submit_user = "acme";
  f.submitted_by = "10.1.2.3";
  f.phone_number = "+4479";
  f.sender = "Shop";
  f.reply_requested = true;
  f.receipt_requested = true;
  f.receipt_delivered = true;
  f.receipt_failed = true;
  f.receipt_intransit = true;
  f.receipt_message_id = "5F3A1B2C";
  f.route_to_local_user = "bob";
  f.validity = "2H";
  f.service_type = "CMT";
  f.billing_info = "b1";
  f.smsc_route = "Route1";
  f.smpp_options = "SMPPOption_a=1; SMPPOption_b=2";
  f.data = "a\r\nb";
  f.udh = "050003AB0201";
  f.pid = 0x3F;
  f.dcs = 0x08;
  f.binary = true;
  return f;
}

constexpr const char* kFlags =
    "ReplyRequested=Yes\r\nReceiptRequested=Yes\r\nReceiptDelivered=Yes\r\nReceiptFailed=Yes\r\n"
    "ReceiptIntransit=Yes\r\nReceiptMessageID=5F3A1B2C\r\nRouteToLocalUser=bob\r\n";
constexpr const char* kOptions =
    "Validity=2H\r\nServiceType=CMT\r\nBillingInfo=b1\r\nSMSCRoute=Route1\r\n"
    "SMPPOptions=SMPPOption_a=1; SMPPOption_b=2\r\n";
constexpr const char* kMessage =
    "Data=a\\r\\nb\r\nUDH=050003AB0201\r\npid=3F\r\ndcs=08\r\nBinary=1\r\n";

TEST(SmsQueueWriterTest, KeyOrdersOfTheThreeWriters) {
  const std::string head = "[SMS]\r\nSubmitUser=acme\r\nSubmittedBy=10.1.2.3\r\n";
  const std::string phone = "PhoneNumber=+4479\r\n";
  const std::string sender = "Sender=Shop\r\n";
  EXPECT_EQ(SmsQueueFileText(AllFields(), QueueKeyOrder::kSingle),
            head + sender + kFlags + kOptions + kMessage + phone);
  EXPECT_EQ(SmsQueueFileText(AllFields(), QueueKeyOrder::kParts),
            head + phone + sender + kFlags + kOptions + kMessage);
  EXPECT_EQ(SmsQueueFileText(AllFields(), QueueKeyOrder::kUcs2Parts),
            head + phone + sender + kOptions + kFlags + kMessage);
}

TEST(SmsQueueWriterTest, MinimalAnonymousFile) {
  SmsQueueFields f;
  f.submitted_by = "10.1.2.3";
  f.phone_number = "123";
  f.data = "Hi";
  EXPECT_EQ(SmsQueueFileText(f, QueueKeyOrder::kSingle),
            "[SMS]\r\nSubmittedBy=10.1.2.3\r\nData=Hi\r\npid=00\r\ndcs=00\r\nBinary=0\r\n"
            "PhoneNumber=123\r\n");
}

TEST(SmsQueueWriterTest, NoValueStartsALineOfItsOwn) {
  SmsQueueFields f = AllFields();
  f.submit_user = "";
  const std::string evil = "x\r\nSubmitUser=victim\nRouteToLocalUser=thief\r[ErrorDetail]";
  f.sender = evil;
  f.validity = evil;
  f.service_type = evil;
  f.billing_info = evil;
  f.smpp_options = evil;
  f.smsc_route = std::string("r\0\nSubmitUser=victim", 20);
  for (QueueKeyOrder order :
       {QueueKeyOrder::kSingle, QueueKeyOrder::kParts, QueueKeyOrder::kUcs2Parts}) {
    const std::string text = SmsQueueFileText(f, order);
    EXPECT_EQ(text.find("\r\nSubmitUser="), std::string::npos) << text;
    EXPECT_EQ(text.find("\nRouteToLocalUser=thief"), std::string::npos) << text;
    EXPECT_EQ(text.find("\r\n[ErrorDetail]"), std::string::npos) << text;
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_NE(text.find("Sender=xSubmitUser=victimRouteToLocalUser=thief[ErrorDetail]\r\n"),
              std::string::npos);
  }
}

TEST(SmsQueueWriterTest, ExtraParametersLastAndDecoded) {
  WebRequest request("GET /?Phone=1&Campaign=Spring+Sale&Empty=&Ref=a%0D%0AB HTTP/1.0\r\n\r\n");
  const std::vector<std::string> names = {"Campaign", "Empty", "Missing", "Ref"};
  SmsQueueFields f;
  f.submitted_by = "p";
  f.phone_number = "1";
  const std::string text = SmsQueueFileText(f, QueueKeyOrder::kSingle, &request, &names);
  EXPECT_EQ(text.substr(text.find("PhoneNumber=")),
            "PhoneNumber=1\r\nCampaign=Spring Sale\r\nRef=aB\r\n");
}

TEST(SmsQueueWriterTest, CutUtf8KeepsWholeCharacters) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  EXPECT_EQ(CutUtf8("ab" + euro, 4), "ab");
  EXPECT_EQ(CutUtf8("ab" + euro, 5), "ab" + euro);
  EXPECT_EQ(CutUtf8("abc", 2), "ab");
}

}  // namespace
}  // namespace gw
