#include "relay/delivery/sms_handover.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/file_lines.h"
#include "core/spool.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/delivery_test_support.h"
#include "relay/delivery/relay_pages_test_support.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

SmsHandoverRecord Record(SmsHandoverState state, unsigned tries, const std::string& number) {
  SmsHandoverRecord r;
  r.state = state;
  r.tries = tries;
  r.link.number = number;
  r.link.text = "Multimedia message from +4955.  Code 0042.";
  r.link.short_name = "00/42/" + number.substr(number.size() - 6);
  r.link.subject = "Hi";
  r.delivery.from_who = "+4955";
  r.delivery.message_id = "id-" + number;
  r.delivery.size = 1234;
  return r;
}

// A record keeps every byte of its values, whatever they hold; a text that
// is no whole record, or names a file outside the store, is refused.
TEST(SmsHandoverRecordTest, ValuesComeBackWholeAndDamagedRecordsAreRefused) {
  SmsHandoverRecord r = Record(SmsHandoverState::kSent, 3, "+4912345678");
  r.link.text = "line\r\nbreak %41 + & = \\r \xC3\xA9";
  r.link.sms_sender = "+4955";
  r.delivery.from_email = true;
  r.delivery.delivery_wish = true;
  const std::string text = FormatSmsHandoverRecord(r);
  EXPECT_TRUE(text.starts_with("State=Sent\r\nTries=3\r\n")) << text;
  const std::optional<SmsHandoverRecord> back = ParseSmsHandoverRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, SmsHandoverState::kSent);
  EXPECT_EQ(back->tries, 3u);
  EXPECT_EQ(back->link.text, r.link.text);
  EXPECT_EQ(back->link.sms_sender, "+4955");
  EXPECT_EQ(back->link.short_name, "00/42/345678");
  EXPECT_TRUE(back->delivery.from_email);
  EXPECT_TRUE(back->delivery.delivery_wish);
  EXPECT_EQ(back->delivery.size, 1234u);

  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  for (const std::string& damaged : {
           text.substr(0, text.find("Text=")),  // cut short
           with("State=Sent", "State=Gone"),
           with("Tries=3", "Tries=x"),
           with("ShortName=00%2F42%2F345678", "ShortName=..%2F..%2Fx"),
           with("ShortName=00%2F42%2F345678", "ShortName=00%2F42%2F.."),
           with("Number=%2B4912345678", "Number="),
           text + std::string(kSmsHandoverRecordMax, 'x'),
       }) {
    EXPECT_FALSE(ParseSmsHandoverRecord(damaged)) << damaged.substr(0, 200);
  }
}

class SmsHandoverTest : public testing_support::RelayTextTest {
 protected:
  void SetUp() override {
    RelayTextTest::SetUp();
    Relay().stop.store(false);
    SetIni("[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(gateway_.port()) + "\r\n",
           RelayIni());
    // Where the delivery put the messages' pages.
    platform::EnsureDirectory(GetMmsSmsDataDirectory() + "00/42");
  }
  std::string RecordPath(const std::string& name) {
    return SmsHandoverDirectory() + name + "." + kSmsHandoverExtension;
  }
  void WriteRecord(const std::string& name, const SmsHandoverRecord& r) {
    WriteFile(RecordPath(name), FormatSmsHandoverRecord(r));
  }
  // The record of the store's message, as the link server reads it.
  std::string StoreRecord(const SmsHandoverRecord& r) {
    return GetMmsSmsDataDirectory() + r.link.short_name + ".INI";
  }
  size_t Requests(const std::string& number) {
    size_t n = 0;
    for (const std::string& line : gateway_.requests()) {
      n += line.find("PhoneNumber=%2B" + number.substr(1) + "&") != std::string::npos;
    }
    return n;
  }

  testing_support::FakeGatewayWeb gateway_;
};

// The pass of the owed SMS: an owed one goes to the gateway and is
// recorded; one the gateway took already is recorded without going again;
// a record done with, or one that is no whole record, is removed; one held
// by its handover is left to it.
TEST_F(SmsHandoverTest, OwedPassHandsOverEachRecordAsItsStateSays) {
  const SmsHandoverRecord owed = Record(SmsHandoverState::kOwed, 1, "+4970000001");
  const SmsHandoverRecord sent = Record(SmsHandoverState::kSent, 0, "+4970000002");
  const SmsHandoverRecord done = Record(SmsHandoverState::kDone, 0, "+4970000003");
  const SmsHandoverRecord held = Record(SmsHandoverState::kOwed, 0, "+4970000004");
  WriteRecord("00000001", owed);
  WriteRecord("00000002", sent);
  WriteRecord("00000003", done);
  WriteRecord("00000004", held);
  WriteFile(RecordPath("00000005"), "State=Owed\r\n");
  std::optional<platform::ShareFile> claim = platform::ShareFile::OpenClaim(RecordPath("00000004"));
  ASSERT_TRUE(claim);

  HandOverOwedSms();
  EXPECT_EQ(Requests(owed.link.number), 1u);
  EXPECT_EQ(platform::GetProfileString(StoreRecord(owed), "Message", "Recipient", ""),
            owed.link.number);
  EXPECT_EQ(Requests(sent.link.number), 0u);
  EXPECT_EQ(platform::GetProfileString(StoreRecord(sent), "Message", "Recipient", ""),
            sent.link.number);
  EXPECT_EQ(Requests(done.link.number), 0u);
  EXPECT_FALSE(FileExists(StoreRecord(done)));
  EXPECT_EQ(Requests(held.link.number), 0u);
  std::vector<std::string> left;
  for (const platform::DirEntry& e : platform::ListDirectory(SmsHandoverDirectory())) {
    left.push_back(e.name);
  }
  EXPECT_EQ(left, std::vector<std::string>{"00000004.sms"});
}

// An owed SMS the gateway does not take counts its tries on its record; at
// the last one it is given up and the operator told.
TEST_F(SmsHandoverTest, OwedSmsTheGatewayRefusesIsGivenUpAfterItsTries) {
  gateway_.set_refuse(true);
  const SmsHandoverRecord r = Record(SmsHandoverState::kOwed, kSmsHandoverTries - 2, "+4970000005");
  WriteRecord("00000006", r);
  HandOverOwedSms();
  EXPECT_EQ(Requests(r.link.number), 1u);
  EXPECT_TRUE(ReadFile(RecordPath("00000006"))
                  .starts_with("State=Owed\r\nTries=" + std::to_string(kSmsHandoverTries - 1)));
  EXPECT_EQ(ReadFile(Path("EVENTLOG.LOG")).find("given up"), std::string::npos);

  HandOverOwedSms();
  EXPECT_EQ(Requests(r.link.number), 2u);
  EXPECT_FALSE(FileExists(RecordPath("00000006")));
  EXPECT_FALSE(FileExists(StoreRecord(r)));
  EXPECT_NE(ReadFile(Path("EVENTLOG.LOG"))
                .find("SMS with a link to 00/42/000005 for +4970000005 not handed to the SMS "
                      "gateway after 5 tries; given up"),
            std::string::npos)
      << ReadFile(Path("EVENTLOG.LOG"));
}

}  // namespace
}  // namespace gw
