#include "relay/delivery/sms_handover.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/file_lines.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "relay/core/message_status.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/delivery_test_support.h"
#include "relay/delivery/relay_pages_test_support.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// The gateway's answer that it does not take an SMS.
constexpr const char* kRefusal = "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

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
// is no whole record, or names a file outside the store, is refused, and so
// is one whose state lines are not its first two, as its marks write them.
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
           // State lines that a mark, written over the first bytes, would
           // not replace whole.
           with("State=Sent\r\nTries=3\r\n", "Tries=3\r\nState=Sent\r\n"),
           with("State=Sent\r\nTries=3\r\n", "State=Sent\nTries=3\n"),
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
// recorded; one the gateway took already (Sent, or Bill without the store's
// record of its message) is recorded without going again; one whose
// traffic line and charge may have gone (Bill, or owed, with the store's
// record whole) has neither written again, and the operator is told that
// its charge is left in doubt; a record done with, or one that is no whole
// record, is removed; one held by its handover is left to it.
TEST_F(SmsHandoverTest, OwedPassHandsOverEachRecordAsItsStateSays) {
  const SmsHandoverRecord owed = Record(SmsHandoverState::kOwed, 1, "+4970000001");
  const SmsHandoverRecord sent = Record(SmsHandoverState::kSent, 0, "+4970000002");
  const SmsHandoverRecord done = Record(SmsHandoverState::kDone, 0, "+4970000003");
  const SmsHandoverRecord held = Record(SmsHandoverState::kOwed, 0, "+4970000004");
  const SmsHandoverRecord taken = [] {
    SmsHandoverRecord r = Record(SmsHandoverState::kOwed, 0, "+4970000008");
    r.delivery.account = "+4955";
    return r;
  }();
  const SmsHandoverRecord billing = Record(SmsHandoverState::kBilling, 0, "+4970000009");
  const SmsHandoverRecord billed = Record(SmsHandoverState::kBilling, 0, "+4970000010");
  WriteRecord("00000001", owed);
  WriteRecord("00000002", sent);
  WriteRecord("00000003", done);
  WriteRecord("00000004", held);
  WriteRecord("00000008", taken);
  WriteRecord("00000009", billing);
  WriteRecord("00000010", billed);
  for (const SmsHandoverRecord* r : {&taken, &billed}) {
    ASSERT_TRUE(WriteMmsSmsMessageInfo(r->link.short_name, r->delivery.from_who, r->link.number,
                                       "Delivered since", r->delivery.message_id, false));
  }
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
  EXPECT_EQ(Requests(billing.link.number), 0u);
  EXPECT_EQ(platform::GetProfileString(StoreRecord(billing), "Message", "Recipient", ""),
            billing.link.number);
  for (const SmsHandoverRecord* r : {&taken, &billed}) {
    EXPECT_EQ(Requests(r->link.number), 0u);
    EXPECT_EQ(platform::GetProfileString(StoreRecord(*r), "Message", "Subject", ""),
              "Delivered since");
  }
  const std::string events = ReadFile(Path("EVENTLOG.LOG"));
  EXPECT_NE(events.find("SMS with a link to 00/42/000008 for +4970000008 (record 00000008.sms): "
                        "the relay ended while its traffic line and charge were being written; "
                        "charge left in doubt, not made again (message id-+4970000008, account "
                        "+4955)"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("for +4970000010 (record 00000010.sms): the relay ended"),
            std::string::npos)
      << events;
  for (const char* number : {"+4970000001", "+4970000002", "+4970000009"}) {
    EXPECT_EQ(events.find(std::string("for ") + number), std::string::npos) << events;
  }
  std::vector<std::string> left;
  for (const platform::DirEntry& e : platform::ListDirectory(SmsHandoverDirectory())) {
    left.push_back(e.name);
  }
  // The damaged record is kept aside for the operator, who is told.
  EXPECT_EQ(left, (std::vector<std::string>{"00000004.sms", "00000005.bad"}));
  EXPECT_EQ(ReadFile(SmsHandoverDirectory() + "00000005.bad"), "State=Owed\r\n");
  EXPECT_NE(ReadFile(Path("EVENTLOG.LOG")).find("00000005.sms is no whole record; kept as "),
            std::string::npos)
      << ReadFile(Path("EVENTLOG.LOG"));

  // A later damaged record of the same name is kept beside the first.
  WriteFile(RecordPath("00000005"), "Tries=");
  HandOverOwedSms();
  EXPECT_EQ(ReadFile(SmsHandoverDirectory() + "00000005.bad"), "State=Owed\r\n");
  EXPECT_EQ(ReadFile(SmsHandoverDirectory() + "00000005-1.bad"), "Tries=");
  EXPECT_FALSE(FileExists(RecordPath("00000005")));
}

// An owed SMS the gateway does not take counts its tries on its record; at
// the last one it is given up and the operator told.
TEST_F(SmsHandoverTest, OwedSmsTheGatewayRefusesIsGivenUpAfterItsTries) {
  gateway_.set_answer(kRefusal);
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

// A pass stops at the first owed SMS the gateway does not answer (it
// closes without a word): each SMS after it would wait as long, so they
// wait for the next pass. No try is spent on a gateway that does not
// answer, however many passes it is away. A gateway that answers, if
// only to refuse, has every owed SMS tried. Once it takes them, each goes
// once more and is recorded.
TEST_F(SmsHandoverTest, OwedPassStopsAtAGatewayThatDoesNotAnswer) {
  struct Case {
    const char* gateway;
    bool answers;
  };
  int n = 0;
  for (const Case& c : {Case{"closes without a word", false}, Case{"refuses", true}}) {
    SCOPED_TRACE(c.gateway);
    if (c.answers) {
      gateway_.set_answer(kRefusal);
    } else {
      gateway_.set_refuse(true);
    }
    std::vector<SmsHandoverRecord> owed;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      owed.push_back(Record(SmsHandoverState::kOwed, 0, "+49710000" + std::to_string(++n)));
      names.push_back(StringPrintf("000001%02d", n));
      WriteRecord(names.back(), owed.back());
    }
    // A gateway that does not answer costs no try, however many passes it
    // is away: its SMS are never given up for it.
    const size_t passes = c.answers ? 1 : kSmsHandoverTries + 1;
    for (size_t p = 0; p < passes; ++p) HandOverOwedSms();
    std::vector<size_t> requests;
    for (size_t i = 0; i < owed.size(); ++i) {
      requests.push_back(c.answers ? 1 : i == 0 ? passes : 0);
      EXPECT_EQ(Requests(owed[i].link.number), requests[i]) << i;
      EXPECT_TRUE(ReadFile(RecordPath(names[i]))
                      .starts_with(std::string("State=Owed\r\nTries=") + (c.answers ? "1" : "0")))
          << i;
    }

    gateway_.set_refuse(false);
    gateway_.set_answer("");
    HandOverOwedSms();
    for (size_t i = 0; i < owed.size(); ++i) {
      EXPECT_EQ(Requests(owed[i].link.number), requests[i] + 1) << i;
      EXPECT_EQ(platform::GetProfileString(StoreRecord(owed[i]), "Message", "Recipient", ""),
                owed[i].link.number);
    }
    EXPECT_TRUE(platform::ListDirectory(SmsHandoverDirectory()).empty());
  }
}

// A record found Sent keeps the message's record in the store when it is
// whole (the phone may have fetched the message since), and writes it anew
// when a crash cut it short of its last key.
TEST_F(SmsHandoverTest, ASentRecordWritesTheStoresRecordOnlyWhenItIsNotWhole) {
  const SmsHandoverRecord whole = Record(SmsHandoverState::kSent, 0, "+4970000021");
  const SmsHandoverRecord cut = Record(SmsHandoverState::kSent, 0, "+4970000022");
  const std::string lines = "[Message]\r\nSender=+4955\r\nStatus=%s\r\nSubject=Hi\r\n"
                            "OriginalMessageID=" + whole.delivery.message_id + "\r\n";
  WriteFile(StoreRecord(whole),
            StringPrintf(lines.c_str(), "Delivered") + "DeliveryNotification=No\r\n");
  // Cut before its last key.
  WriteFile(StoreRecord(cut), StringPrintf(lines.c_str(), "Pending"));
  WriteRecord("00000021", whole);
  WriteRecord("00000022", cut);
  HandOverOwedSms();
  EXPECT_EQ(Requests(whole.link.number) + Requests(cut.link.number), 0u);
  EXPECT_EQ(platform::GetProfileString(StoreRecord(whole), "Message", "Status", ""), "Delivered");
  EXPECT_EQ(platform::GetProfileString(StoreRecord(cut), "Message", "OriginalMessageID", ""),
            cut.delivery.message_id);
  EXPECT_EQ(platform::GetProfileString(StoreRecord(cut), "Message", "Recipient", ""),
            cut.link.number);
  EXPECT_TRUE(platform::ListDirectory(SmsHandoverDirectory()).empty());
}

// A delivery whose SMS record would be too large to read back (a subject
// of raw bytes, each written as three) sends none of its SMS and says the
// message could not be stored, leaving no record behind.
TEST_F(SmsHandoverTest, AnSmsWhoseRecordCouldNotBeReadBackIsNotSent) {
  const SmsHandoverRecord fits = Record(SmsHandoverState::kOwed, 0, "+4970000011");
  SmsHandoverRecord too_large = Record(SmsHandoverState::kOwed, 0, "+4970000012");
  too_large.link.subject = std::string(kSmsHandoverRecordMax / 3 + 1, '\xFF');
  MmsDelivery delivery;
  HandOverSmsLinks(delivery, fits.delivery, {fits.link, too_large.link});
  EXPECT_TRUE(delivery.store_failed);
  EXPECT_EQ(Requests(fits.link.number) + Requests(too_large.link.number), 0u);
  EXPECT_TRUE(platform::ListDirectory(SmsHandoverDirectory()).empty());
}

// A given-up SMS whose record cannot be removed at once (someone reads it)
// is never tried again: the record says it is done with, and the next pass
// removes it without a word to the gateway.
TEST_F(SmsHandoverTest, GivenUpSmsIsNotTriedAgainWhenItsRecordStays) {
  gateway_.set_answer(kRefusal);
  const SmsHandoverRecord r = Record(SmsHandoverState::kOwed, kSmsHandoverTries - 1, "+4970000007");
  WriteRecord("00000007", r);
  std::optional<platform::ShareFile> reader = platform::ShareFile::OpenRead(RecordPath("00000007"));
  ASSERT_TRUE(reader);
  HandOverOwedSms();
  EXPECT_EQ(Requests(r.link.number), 1u);
  EXPECT_NE(ReadFile(Path("EVENTLOG.LOG")).find("for +4970000007 not handed to the SMS gateway"),
            std::string::npos);
  EXPECT_TRUE(ReadFile(RecordPath("00000007")).starts_with("State=Done\r\n"));

  gateway_.set_answer("");
  HandOverOwedSms();
  reader.reset();
  HandOverOwedSms();
  EXPECT_EQ(Requests(r.link.number), 1u);
  EXPECT_FALSE(FileExists(RecordPath("00000007")));
  EXPECT_FALSE(FileExists(StoreRecord(r)));
}

}  // namespace
}  // namespace gw
