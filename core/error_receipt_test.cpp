#include "core/error_receipt.h"

#include <gtest/gtest.h>

#include "core/spool.h"
#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

platform::SystemTime At(int year, int month, int day, int hour, int minute) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  return platform::FromLocalTime(t);
}

class ErrorReceiptTest : public testing_support::SpoolTest {
 protected:
  platform::FakeClock clock_{At(2024, 3, 5, 10, 12)};
  platform::ScopedClock scoped_{&clock_};
};

TEST_F(ErrorReceiptTest, ReceiptText) {
  const platform::LocalTime submitted = platform::ToLocalTime(At(2024, 3, 5, 9, 7));
  const platform::LocalTime done = platform::ToLocalTime(At(2024, 3, 5, 10, 12));
  struct Case {
    uint32_t error;
    const char* data;
    const char* tail;  // after "stat:REJECTD "
  };
  const Case cases[] = {
      {0x45, "Hello world, this is a long text", "err:045 text:Hello world, this i"},
      {0x1234, "short", "err:234 text:short"},
      {0xFFFFFFFF, "", "err:FFF text:"},
      {0, "48656C6C6F20776F726C6421", "err:000 text:48656C6C6F20776F726"},
      // Nineteen characters, not nineteen bytes: no character is cut in two.
      {8,
       "\xC3\xA4\xC3\xB6\xC3\xBC\xE2\x82\xAC"
       "abcdefghijklmnopq",
       "err:008 text:\xC3\xA4\xC3\xB6\xC3\xBC\xE2\x82\xAC"
       "abcdefghijklmno"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(FormatDeliveryErrorReceiptText("0A1B2C3D", submitted, done, c.error, c.data),
              std::string("id:0A1B2C3D sub:001 dlvrd:000 submit date:2403050907 done "
                          "date:2403051012 stat:REJECTD ") +
                  c.tail);
  }
}

TEST_F(ErrorReceiptTest, ReceiptIsQueuedForTheSubmittingAccount) {
  ASSERT_TRUE(platform::EnsureDirectory(Path("Q/acct1")));
  const std::string failed = Path("Q/acct1/0A1B2C3D.req");
  WriteFile(failed, "[SMS]\r\n");
  ASSERT_TRUE(platform::SetFileCreationTime(failed, At(2024, 3, 5, 9, 7)));

  const std::optional<std::string> receipt =
      QueueDeliveryErrorReceipt(failed, "acct1", "+4400", "+4479", 0x45, "Hi\r\nthere");
  ASSERT_TRUE(receipt);
  const std::vector<platform::DirEntry> queued = platform::ListDirectory(Path("Q"), "*.req");
  ASSERT_EQ(queued.size(), 1u);  // in the queue root, not the account's queue
  EXPECT_EQ(*receipt, Path("Q/" + queued[0].name));
  EXPECT_EQ(queued[0].name.size(), 12u);
  EXPECT_EQ(ReadFile(*receipt),
            "[SMS]\r\n"
            "SubmittedBy=Delivery-error-+4479\r\n"
            "RouteToLocalUser=acct1\r\n"
            "Sender=+4479\r\n"
            "PhoneNumber=+4400\r\n"
            "Data=id:0A1B2C3D sub:001 dlvrd:000 submit date:2403050907 done date:2403051012 "
            "stat:REJECTD err:045 text:Hi\\r\\nthere\r\n"
            "Binary=0\r\n"
            "ReceiptFailed=Yes\r\n"
            "ReceiptMessageId=0A1B2C3D\r\n");

  // Without an account the receipt goes out as an ordinary message.
  const std::string no_account =
      FormatDeliveryErrorReceipt("0A1B2C3D", "", "+4400", "+4479", "text");
  EXPECT_EQ(no_account.find("RouteToLocalUser"), std::string::npos);
  // Whatever the addresses hold, no key gets in.
  const std::string hostile = FormatDeliveryErrorReceipt(
      "id", "acct\r\nRouteToLocalUser=admin", "+1\r\nPhoneNumber=+666", "+2\nSMSCRoute=x", "t");
  EXPECT_EQ(hostile,
            "[SMS]\r\n"
            "SubmittedBy=Delivery-error-+2SMSCRoute=x\r\n"
            "RouteToLocalUser=acctRouteToLocalUser=admin\r\n"
            "Sender=+2SMSCRoute=x\r\n"
            "PhoneNumber=+1PhoneNumber=+666\r\n"
            "Data=t\r\n"
            "Binary=0\r\n"
            "ReceiptFailed=Yes\r\n"
            "ReceiptMessageId=id\r\n");
}

}  // namespace
}  // namespace gw
