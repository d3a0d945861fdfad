#include "relay/delivery/mms_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/spool.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/delivery_test_support.h"
#include "relay/delivery/message_store.h"

namespace gw {
namespace {

using testing_support::Cat;
using testing_support::Exists;
using testing_support::Fields;
using testing_support::ReadFile;
using testing_support::Text;
using testing_support::WriteFile;
using Bytes = testing_support::Bytes;

const Bytes kDate = {0x85, 0x04, 0x5F, 0x00, 0x00, 0x01};

class MmsReportsTest : public testing_support::RelayTextTest {
 protected:
  MmsDelivery Delivery(const Bytes& pdu) {
    MmsDelivery d;
    d.recipients = &recipients_;
    d.sender = "+4955";
    d.message_number = 0x10;
    d.store_path = "20261212/10/00000010";
    d.host_name = "relay.example";
    d.pdu = pdu;
    return d;
  }
  std::vector<std::string> recipients_;
};

TEST_F(MmsReportsTest, PushedReportPdusCarryTheirFields) {
  struct Case {
    const char* name;
    bool read_report;
    Bytes pdu;
    std::string message_id;
    std::vector<std::pair<uint8_t, Bytes>> fields;  // a generated Date is checked apart
    bool generated_date;
  };
  const std::vector<Case> cases = {
      {"delivery report",
       false,
       Cat({{0x8C, 0x86, 0x8D, 0x90, 0x8B}, Text("m1"), kDate, {0x95, 0x82}}),
       "id-7",
       {{0x8C, {0x86}},
        {0x8D, {0x92}},
        {0x8B, Text("id-7")},
        {0x97, Text("+4955/TYPE=PLMN")},
        {0x85, {}},
        {0x95, {0x82}}},
       true},
      {"delivery report without id or status",
       false,
       Bytes{0x8C, 0x86},
       "",
       {{0x8C, {0x86}},
        {0x8D, {0x92}},
        {0x8B, Text("20261212/10/00000010@relay.example")},
        {0x97, Text("+4955/TYPE=PLMN")},
        {0x85, {}}},
       true},
      {"read report with everything",
       true,
       Cat({{0x8C, 0x87, 0x8D, 0x92, 0x8B}, Text("0001@peer"), kDate, {0x9B, 0x81}}),
       "",
       {{0x8C, {0x88}},
        {0x8D, {0x92}},
        {0x8B, Text("0001@peer")},
        {0x97, Text("+491/TYPE=PLMN")},
        {0x89, Cat({{0x11, 0x80}, Text("+4955/TYPE=PLMN")})},
        {0x85, {0x04, 0x5F, 0x00, 0x00, 0x01}},
        {0x9B, {0x81}}},
       false},
      {"read report without status",
       true,
       Bytes{0x8C, 0x87, 0x8D, 0x92},
       "",
       {{0x8C, {0x88}},
        {0x8D, {0x92}},
        {0x97, Text("+491/TYPE=PLMN")},
        {0x89, Cat({{0x11, 0x80}, Text("+4955/TYPE=PLMN")})},
        {0x85, {}},
        {0x9B, {0x80}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MmsDelivery d = Delivery(c.pdu);
    d.message_id = c.message_id;
    const Bytes pdu = c.read_report
                          ? BuildReadOrigIndForPhone(d, 0x92, MakeReadReportTexts(d, "+491", false))
                          : BuildDeliveryIndForPhone(d, 0x92);
    auto fields = Fields(pdu);
    if (c.generated_date) {
      for (auto& f : fields) {
        if (f.first != 0x85) continue;
        EXPECT_EQ(f.second.size(), 5u);  // length octet and four octets of seconds
        f.second.clear();
      }
    }
    EXPECT_EQ(fields, c.fields);
  }
}

TEST_F(MmsReportsTest, ReadReportForAnOldPhoneIsStoredAsAMessage) {
  // The reported message and its subject.
  const std::string data = GetRelayDataDirectory();
  platform::EnsureDirectory(data + "20261212/09");
  WriteFile(data + "20261212/09/00000001.INI", "[Message]\r\nSubject=Holiday\r\n");

  struct Case {
    const char* name;
    std::string reported_id;
    std::string subject;
  };
  for (const Case& c : std::vector<Case>{
           {"known message", "20261212/09/00000001@relay.example", "Holiday"},
           {"unknown message", "20261212/09/0000FFFF@relay.example", ""},
           {"path leaving the store", "../../20261212/09/00000001@x", ""},
           {"no message id", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    const Bytes pdu = c.reported_id.empty()
                          ? Bytes{0x8C, 0x87, 0x8D, 0x90}
                          : Cat({{0x8C, 0x87, 0x8D, 0x90, 0x8B}, Text(c.reported_id)});
    MmsDelivery d = Delivery(pdu);
    EXPECT_EQ(ReportedMessageSubject(pdu), c.subject);

    ReportRecipient r;
    r.address = "491";
    r.normalised = "+491";
    r.version = 0x90;
    uint32_t number = 0;
    const std::optional<std::string> path =
        StoreReadReportMessage(d, r, MakeReadReportTexts(d, r.normalised, false), &number);
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->ends_with(StringPrintf("/%08X", number))) << *path;

    const std::string stored = ReadFile(data + *path + ".MMS");
    const Bytes message(stored.begin(), stored.end());
    size_t body = 0;
    const auto fields = Fields(message, &body);
    ASSERT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[0], (std::pair<uint8_t, Bytes>{0x8C, {0x84}}));
    EXPECT_EQ(fields[2], (std::pair<uint8_t, Bytes>{0x8B, Text(*path + "@relay.example")}));
    EXPECT_EQ(fields[5], (std::pair<uint8_t, Bytes>{0x97, Text("+491/TYPE=PLMN")}));
    EXPECT_EQ(fields[6], (std::pair<uint8_t, Bytes>{0x96, Text("Read: " + c.subject)}));
    EXPECT_EQ(fields[7], (std::pair<uint8_t, Bytes>{0x8A, {0x83}}));
    EXPECT_EQ(fields[8], (std::pair<uint8_t, Bytes>{0x84, {0xA3}}));

    // One text/plain entry whose length matches its text.
    const std::string text = "Message read:  " + c.subject + "\r\n";
    ASSERT_GT(message.size(), body + 4);
    EXPECT_EQ(message[body], 0x01);
    EXPECT_EQ(message[body + 1], 0x01);
    EXPECT_EQ(message[body + 2], message.size() - body - 4);
    EXPECT_EQ(message[body + 3], 0x83);
    EXPECT_EQ(stored.substr(body + 4, text.size()), text);

    const std::string status = data + *path + ".INI";
    std::string subject = "Read: " + c.subject;
    TrimTrailingWhitespace(subject);  // settings files keep no trailing blanks
    EXPECT_EQ(platform::GetProfileString(status, "Message", "Subject", ""), subject);
    EXPECT_EQ(platform::GetProfileString(status, "Recipient Status", "491", ""), "Pending");
  }
}

TEST_F(MmsReportsTest, OnlyPhoneEntriesAreServed) {
  recipients_ = {"TO: +491/TYPE=PLMN", "D-TO: +492/TYPE=PLMN", "CC: joe@example.org",
                 "TO: 493/TYPE=VASP:r1", "BCC: +494/type=plmn"};
  MmsDelivery d = Delivery(Bytes{0x8C, 0x86});
  std::vector<std::string> served;
  for (const ReportRecipient& r : ReportRecipients(d)) served.push_back(r.address);
  EXPECT_EQ(served, (std::vector<std::string>{"+491", "+494"}));
}

TEST_F(MmsReportsTest, ReportsArePushedThroughTheNotificationChannel) {
  SetIni("", "[PLENKO]\r\nHostName=relay.example\r\n[IPNotify]\r\n+491=127.0.0.1\r\n");
  recipients_ = {"TO: +491/TYPE=PLMN", "TO: joe@example.org"};
  const Bytes report = Cat({{0x8C, 0x86, 0x8D, 0x90, 0x8B}, Text("m1"), {0x95, 0x81}});
  MmsDelivery d = Delivery(report);
  d.message_id = "id-7";
  DeliverDeliveryReport(d);
  const std::vector<platform::DirEntry> queued =
      platform::ListDirectory(Path("IPNOTIFY/"), "*.IPN");
  ASSERT_EQ(queued.size(), 1u);
  const std::string entry = ReadFile(Path("IPNOTIFY/") + queued[0].name);
  // The report PDU closes the push: its type, version, id, addressee.
  EXPECT_NE(entry.find("8C868D908B69642D3700972B343935352F545950453D504C4D4E00"), std::string::npos)
      << entry;
  // Not stored, and nothing for the mail recipient.
  EXPECT_FALSE(Exists(Path("PLENKOOUT")));
  EXPECT_TRUE(platform::ListDirectory(GetRelayDataDirectory()).empty());
}

TEST_F(MmsReportsTest, ReadReportForAnOldPhoneIsAnnouncedAsAStoredMessage) {
  SetIni("", "[PLENKO]\r\nHostName=relay.example\r\n[IPNotify]\r\n+491=127.0.0.1\r\n");
  recipients_ = {"TO: +491/TYPE=PLMN"};
  const Bytes report = Cat({{0x8C, 0x87, 0x8D, 0x90, 0x8B},
                            Text("20261212/09/00000001@x"),
                            {0x96},
                            Text("Re"),
                            {0x9B, 0x80}});
  MmsDelivery d = Delivery(report);
  DeliverReadReport(d);
  const std::vector<platform::DirEntry> queued =
      platform::ListDirectory(Path("IPNOTIFY/"), "*.IPN");
  ASSERT_EQ(queued.size(), 1u);
  const std::string entry = ReadFile(Path("IPNOTIFY/") + queued[0].name);
  // An m-notification-ind of a message of 500 bytes, class Auto, stored under
  // the message id the entry names.
  EXPECT_NE(entry.find("8C82"), std::string::npos) << entry;
  EXPECT_NE(entry.find("8A83"), std::string::npos) << entry;
  EXPECT_NE(entry.find("8E0201F4"), std::string::npos) << entry;
  const size_t id = entry.find("MessageID=");
  ASSERT_NE(id, std::string::npos);
  std::string path = entry.substr(id + 10);
  path = path.substr(0, path.find_first_of("\r\n"));
  EXPECT_TRUE(Exists(GetRelayDataDirectory() + path + ".MMS")) << path;
}

}  // namespace
}  // namespace gw
