#include "links/queue_file.h"

#include <gtest/gtest.h>

#include <string>

namespace gw {
namespace {

QueuedSms Parse(const std::string& text) {
  QueuedSms sms;
  EXPECT_EQ(ParseQueueFile(text, sms), QueueFileStatus::kOk) << text;
  return sms;
}

TEST(QueueFile, ReadsEveryKeyWithoutRegardToCase) {
  const QueuedSms sms = Parse(
      "\r\n  [sms]\r\n"
      "phonenumber=+44 7700 900123\r\n"
      "SENDER=Shop\r\n"
      "Data=line1\\r\\nline2\r\n"
      "UDH=050003A70201\r\n"
      "SubmittedBy=10.0.0.1\r\n"
      "SubmitUser=alice\r\n"
      "ServiceType=CMT\r\n"
      "BillingInfo=b1\r\n"
      "Validity=2H\r\n"
      "SMSCRoute=Alpha\r\n"
      "SMPPOptions=a=1; b=2\r\n"
      "   RouteToLocalUser=bob\r\n"
      "pid=3f\r\n"
      "dcs=F5xyz\r\n"
      "BINARY=true\r\n"
      "ReplyRequested=Yes\r\n"
      "ReceiptMessageId=0A1B2C3D\r\n"
      "Unknown=ignored\r\n");
  EXPECT_EQ(sms.recipient, "+44 7700 900123");
  EXPECT_EQ(sms.sender, "Shop");
  EXPECT_EQ(sms.data, "line1\r\nline2");
  EXPECT_EQ(sms.udh, "050003A70201");
  EXPECT_EQ(sms.submitted_by, "10.0.0.1");
  EXPECT_EQ(sms.submit_user, "alice");
  EXPECT_EQ(sms.service_type, "CMT");
  EXPECT_EQ(sms.billing_info, "b1");
  EXPECT_EQ(sms.validity, "2H");
  EXPECT_EQ(sms.smsc_route, "Alpha");
  EXPECT_EQ(sms.smpp_options, "a=1; b=2");
  EXPECT_EQ(sms.route_to_local_user, "bob");
  EXPECT_EQ(sms.pid, 0x3F);
  EXPECT_EQ(sms.dcs, 0xF5);
  EXPECT_TRUE(sms.binary);
  EXPECT_EQ(sms.flags, kFlagReplyPath);
  EXPECT_EQ(sms.receipt_message_id, "0A1B2C3D");
  EXPECT_EQ(sms.retry_count, 0u);
  EXPECT_EQ(sms.last_retry_time.year, 0);
}

TEST(QueueFile, BooleansAndReceiptFlags) {
  struct Case {
    const char* lines;
    bool binary;
    uint32_t flags;
  };
  const Case cases[] = {
      {"Binary=Yes", true, 0},
      {"binary=1", true, 0},
      {"Binary=On", true, 0},
      {"Binary=No", false, 0},
      {"Binary=", false, 0},
      {"ReceiptFailed=Yes", false, 0x24},
      {"ReceiptDelivered=No", false, 0},
      {"ReceiptDelivered=yes", false, 0x0C},
      {"ReceiptIntransit=TRUE", false, 0x14},
      {"ReceiptRequested=1\r\nNonDelReceiptRequested=Y", false, 0x42},
      // Bits are added, never cleared.
      {"ReceiptFailed=Yes\r\nReceiptFailed=No", false, 0x24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const QueuedSms sms = Parse(std::string("[SMS]\r\nPhoneNumber=1\r\n") + c.lines + "\r\n");
    EXPECT_EQ(sms.binary, c.binary);
    EXPECT_EQ(sms.flags, c.flags);
  }
}

TEST(QueueFile, ValuesAreCutAndSectionsBound) {
  // Long values are cut to their field, but the message is kept whole; a
  // repeated key keeps the last value.
  QueuedSms sms = Parse("[SMS]\r\nPhoneNumber=" + std::string(200, '1') +
                        "\r\nData=" + std::string(9000, 'x') + "\r\nSender=a\r\nSender=b\r\n");
  EXPECT_EQ(sms.recipient.size(), kRecipientMax);
  EXPECT_EQ(sms.data, std::string(9000, 'x'));
  EXPECT_EQ(sms.sender, "b");

  // Lines before [SMS] and keys behind the next section do not count; an
  // [ErrorDetail] section is found wherever it stands and ends at the next
  // section.
  sms = Parse(
      "PhoneNumber=before\r\n"
      "[ErrorDetail]\r\nRetryCount=12abc\r\nLastRetryTime=20240229235958\r\n"
      "[SMS]\r\nPhoneNumber=447700900123\r\nFirstAttemptTime=20240101000000\r\n"
      "[Other]\r\nSender=after\r\nRetryCount=99\r\n");
  EXPECT_EQ(sms.recipient, "447700900123");
  EXPECT_EQ(sms.sender, "");
  EXPECT_EQ(sms.retry_count, 12u);
  EXPECT_EQ(sms.last_retry_time.year, 2024);
  EXPECT_EQ(sms.last_retry_time.month, 2);
  EXPECT_EQ(sms.last_retry_time.day, 29);
  EXPECT_EQ(sms.last_retry_time.second, 58);
  EXPECT_EQ(sms.first_attempt_time.year, 0);

  // A malformed time reads as 1 January 2000.
  sms = Parse("[SMS]\r\nPhoneNumber=1\r\n[ErrorDetail]\r\nLastRetryTime=2024022923\r\n");
  EXPECT_EQ(sms.last_retry_time.year, 2000);
  EXPECT_EQ(sms.last_retry_time.month, 1);
  EXPECT_EQ(sms.last_retry_time.day, 1);
}

TEST(QueueFile, HostileContentIsRecognised) {
  struct Case {
    std::string text;
    QueueFileStatus status;
  };
  const Case cases[] = {
      {"PhoneNumber=1\r\nData=no section\r\n", QueueFileStatus::kNoSmsSection},
      {"", QueueFileStatus::kNoSmsSection},
      {std::string("[SMS]\r\nPhoneNumber=1\r\nData=a\0b\r\n", 30), QueueFileStatus::kBinary},
      {"[SMS]\r\nData=" + std::string(kMaxQueueLineBytes + 1, 'x'), QueueFileStatus::kLineTooLong},
      {std::string(kMaxQueueFileBytes + 1, '\n'), QueueFileStatus::kTooLarge},
      // Long, but within the limits.
      {"[SMS]\r\nPhoneNumber=1\r\nData=" + std::string(kMaxQueueLineBytes - 5, 'x'),
       QueueFileStatus::kOk},
  };
  for (const Case& c : cases) {
    QueuedSms sms;
    sms.recipient = "left over";
    EXPECT_EQ(ParseQueueFile(c.text, sms), c.status) << c.text.substr(0, 40);
    if (c.status != QueueFileStatus::kOk) {
      EXPECT_TRUE(sms.recipient.empty());
    }
  }
}

TEST(QueueFile, OnlyTheSectionHeaderLineStartsTheRetryRecord) {
  const std::string sms = "[SMS]\r\nPhoneNumber=1\r\nData=a [ErrorDetail] b\r\n";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {sms, sms},
      {sms + "[ErrorDetail]\r\nRetryCount=3\r\nLastRetryTime=20250101000000\r\n", sms},
      {sms + "  [errordetail] \r\nRetryCount=3\r\n", sms},
      // A section before [SMS] goes, [SMS] stays.
      {"[ErrorDetail]\r\nRetryCount=1\r\n" + sms, sms},
      {"[SMS]\nPhoneNumber=1\n[ErrorDetail]\nRetryCount=1\n[Extra]\nKey=v\n",
       "[SMS]\nPhoneNumber=1\n[Extra]\nKey=v\n"},
      // Not the header itself.
      {sms + "[ErrorDetail]x\r\n", sms + "[ErrorDetail]x\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutErrorDetail(c.text), c.expected) << c.text;

  // The text keeps its header inside the value when read back.
  QueuedSms parsed;
  ASSERT_EQ(ParseQueueFile(sms + "[ErrorDetail]\r\nRetryCount=4\r\n", parsed),
            QueueFileStatus::kOk);
  EXPECT_EQ(parsed.data, "a [ErrorDetail] b");
  EXPECT_EQ(parsed.retry_count, 4u);
}

TEST(QueueFile, FormatsTheRetryRecord) {
  platform::LocalTime t;
  t.year = 2025;
  t.month = 3;
  t.day = 4;
  t.hour = 5;
  t.minute = 6;
  t.second = 7;
  EXPECT_EQ(FormatErrorDetail(21, t),
            "[ErrorDetail]\r\nRetryCount=21\r\nLastRetryTime=20250304050607\r\n");
}

}  // namespace
}  // namespace gw
