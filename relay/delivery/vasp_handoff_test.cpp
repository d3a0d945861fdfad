#include "relay/delivery/vasp_handoff.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/spool.h"
#include "core/spool_test_support.h"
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
using Bytes = testing_support::Bytes;

const Bytes kDate = {0x85, 0x04, 0x5F, 0x00, 0x00, 0x01};
const Bytes kBody = Cat({{0x01, 0x01, 0x02, 0x83}, Bytes{'h', 'i'}});

class VaspHandoffTest : public testing_support::RelayTextTest {
 protected:
  MmsDelivery Delivery(const Bytes& pdu) {
    MmsDelivery d;
    d.recipients = &recipients_;
    d.sender = "+4900";
    d.message_number = 0x1A2B3C4D;
    d.store_path = "20261212/10/1A2B3C4D";
    d.pdu = pdu;
    return d;
  }
  std::string Queue() const { return Path("VASPQ") + "/"; }
  Bytes QueuedMms() const {
    const std::string s = ReadFile(Queue() + "1A2B3C4D.MMS");
    return Bytes(s.begin(), s.end());
  }
  std::string Ini(const char* section, const char* key) const {
    return platform::GetProfileString(Queue() + "1A2B3C4D.INI", section, key, "<none>");
  }

  std::vector<std::string> recipients_;
};

TEST_F(VaspHandoffTest, OrdinaryMessageCarriesItsHeadersRouteRecipientsAndBody) {
  const Bytes pdu = Cat({{0x8C, 0x80},
                         {0x98},
                         Text("T1"),
                         {0x8D, 0x92},
                         kDate,
                         {0x89, 0x01, 0x81},
                         {0x96},
                         Text("Hello"),
                         {0x8A, 0x80, 0x8F, 0x82, 0x86, 0x80},
                         {0x84, 0xA3},
                         kBody});
  recipients_ = {"TO: 491/TYPE=VASP:r1:r2",  "CC: joe@example.org/TYPE=VASP:r3",
                 "BCC: 777/TYPE=VASP:r1",    "D-TO: 888/TYPE=VASP:r1",
                 "TO: +492/TYPE=WAPP:t.wml", "TO: +493/TYPE=PLMN"};
  MmsDelivery d = Delivery(pdu);
  HandOffToVaspQueue(d);

  size_t body = 0;
  const Bytes mms = QueuedMms();
  const auto fields = Fields(mms, &body);
  const std::vector<std::pair<uint8_t, Bytes>> expected = {
      {0x8C, {0x80}},
      {0x98, Text("1A2B3C4D")},
      {0x8D, {0x90}},
      {0x8B, Text("20261212/10/1A2B3C4D@relay.example")},
      {0x85, {0x04, 0x5F, 0x00, 0x00, 0x01}},
      {0x89, Cat({{0x11, 0x80}, Text("+4900/TYPE=PLMN")})},
      {0x97, Text("491/TYPE=PLMN")},
      {0x82, Text("joe@example.org")},
      {0x97, Text("888/TYPE=PLMN")},
      {0x97, Text("+492/TYPE=PLMN")},
      {0x97, Text("+493/TYPE=PLMN")},
      {0x96, Text("Hello")},
      {0x8A, {0x80}},
      {0x8F, {0x82}},
      {0x86, {0x80}},
      {0x84, {0xA3}},
  };
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(Bytes(mms.begin() + static_cast<long>(body), mms.end()), kBody);

  EXPECT_EQ(Ini("Routing", "MessageID"), "20261212/10/1A2B3C4D@relay.example");
  EXPECT_EQ(Ini("Routing", "SenderAddress"), "+4900/TYPE=PLMN");
  EXPECT_EQ(Ini("Recipients", "Recip1"), "491/TYPE=VASP:r1:r2");
  EXPECT_EQ(Ini("Recipients", "Recip2"), "joe@example.org/TYPE=VASP:r3");
  EXPECT_EQ(Ini("Recipients", "Recip3"), "777/TYPE=VASP:r1");
  EXPECT_EQ(Ini("Recipients", "Recip4"), "<none>");  // listed-only entries are not sent
  EXPECT_EQ(Ini("Routing", "SubmitUser"), "<none>");  // nobody's but its sender's
}

TEST_F(VaspHandoffTest, ReportsAndBareMessagesTakeTheirQueueForms) {
  recipients_ = {"TO: 491/TYPE=VASP:r1"};
  struct Case {
    const char* name;
    ReportKind kind;
    Bytes pdu;
    std::string message_id;
    std::vector<std::pair<uint8_t, Bytes>> fields;  // Date checked apart when generated
    std::string ini_message_id;
    bool has_body;
  };
  const std::vector<Case> cases = {
      {"delivery report",
       ReportKind::kDeliveryReport,
       Cat({{0x8C, 0x86, 0x8D, 0x90, 0x8B}, Text("m1"), {0x97}, Text("x"), kDate, {0x95, 0x84}}),
       "orig-42",
       {{0x8C, {0x86}},
        {0x8D, {0x90}},
        {0x8B, Text("orig-42")},
        {0x97, Text("+4900/TYPE=PLMN")},
        {0x85, {0x04, 0x5F, 0x00, 0x00, 0x01}},
        {0x95, {0x84}}},
       "orig-42",
       false},
      {"delivery report without id and status",
       ReportKind::kDeliveryReport,
       Cat({{0x8C, 0x86, 0x8D, 0x90}, kDate}),
       "",
       {{0x8C, {0x86}},
        {0x8D, {0x90}},
        {0x8B, Text("20261212/10/1A2B3C4D@relay.example")},
        {0x97, Text("+4900/TYPE=PLMN")},
        {0x85, {0x04, 0x5F, 0x00, 0x00, 0x01}},
        {0x95, {0x81}}},
       "20261212/10/1A2B3C4D@relay.example",
       false},
      {"read report",
       ReportKind::kReadReport,
       Cat({{0x8C, 0x87, 0x8D, 0x92, 0x8B}, Text("0001@peer"), kDate, {0x9B, 0x81}}),
       "",
       {{0x8C, {0x88}},
        {0x8D, {0x92}},
        {0x8B, Text("0001@peer")},
        {0x89, Cat({{0x11, 0x80}, Text("+4900/TYPE=PLMN")})},
        {0x97, Text("491/TYPE=PLMN")},
        {0x85, {0x04, 0x5F, 0x00, 0x00, 0x01}},
        {0x9B, {0x81}}},
       "0001@peer",
       false},
      {"message without content type",
       ReportKind::kNone,
       Cat({{0x8C, 0x80, 0x8D, 0x90}, kDate}),
       "",
       {{0x8C, {0x80}},
        {0x98, Text("1A2B3C4D")},
        {0x8D, {0x90}},
        {0x8B, Text("20261212/10/1A2B3C4D@relay.example")},
        {0x85, {0x04, 0x5F, 0x00, 0x00, 0x01}},
        {0x89, Cat({{0x11, 0x80}, Text("+4900/TYPE=PLMN")})},
        {0x97, Text("491/TYPE=PLMN")},
        {0x84, {0xA3}}},
       "20261212/10/1A2B3C4D@relay.example",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MmsDelivery d = Delivery(c.pdu);
    d.report = c.kind;
    d.message_id = c.message_id;
    d.account = "VASP:acme";
    HandOffToVaspQueue(d);
    size_t body = 0;
    const Bytes mms = QueuedMms();
    EXPECT_EQ(Fields(mms, &body), c.fields);
    EXPECT_EQ(body, mms.size());
    EXPECT_EQ(Ini("Routing", "MessageID"), c.ini_message_id);
    EXPECT_EQ(Ini("Recipients", "Recip1"), "491/TYPE=VASP:r1");
    // A refusal of a VASP's message is the VASP's to be told, whatever
    // sender address it named; a report is nobody's to be told of.
    EXPECT_EQ(Ini("Routing", "SubmitUser"), c.kind == ReportKind::kNone ? "VASP:acme" : "<none>");
  }
}

TEST_F(VaspHandoffTest, MissingDateIsTheCurrentTimeAndHostileEntriesStayBounded) {
  // Thousands of long recipients: the header block keeps its bound and its
  // closing fields, and no text field can be cut short by an embedded NUL.
  const std::string long_address(400, '7');
  for (int i = 0; i < 2000; ++i) recipients_.push_back("TO: " + long_address + "/TYPE=VASP:r1");
  recipients_.push_back(
      std::string("TO: 49\0"
                  "1/TYPE=VASP:r1",
                  21));
  const Bytes pdu = {0x8C, 0x80, 0x84, 0xA3};
  MmsDelivery d = Delivery(pdu);
  HandOffToVaspQueue(d);
  size_t body = 0;
  const Bytes mms = QueuedMms();
  EXPECT_LE(mms.size(), kStoredHeaderMax);
  const auto fields = Fields(mms, &body);
  ASSERT_GE(fields.size(), 6u);
  EXPECT_EQ(fields.back(), (std::pair<uint8_t, Bytes>{0x84, {0xA3}}));
  EXPECT_EQ(fields[4].first, 0x85);  // generated date: a Long-integer of 4 octets
  EXPECT_EQ(fields[4].second.size(), 5u);
  EXPECT_EQ(Ini("Recipients", "Recip1"), long_address + "/TYPE=VASP:r1");
  EXPECT_EQ(Ini("Recipients", "Recip2001"), "491/TYPE=VASP:r1");
}

TEST_F(VaspHandoffTest, EntryReplacesAnOldOneAndFollowsTheQueueSetting) {
  recipients_ = {"TO: 491/TYPE=VASP:r1"};
  const Bytes pdu = {0x8C, 0x80, 0x84, 0xA3};
  platform::EnsureDirectory(Queue());
  testing_support::WriteFile(Queue() + "1A2B3C4D.MMS", "old");
  testing_support::WriteFile(Queue() + "1A2B3C4D.INI", "[Recipients]\r\nRecip9=old\r\n");
  MmsDelivery d = Delivery(pdu);
  HandOffToVaspQueue(d);
  EXPECT_EQ(QueuedMms().front(), 0x8C);
  EXPECT_EQ(Ini("Recipients", "Recip9"), "<none>");

  SetIni("", "[PLENKO]\r\nVASPQDir=queues\\out\r\n");
  EXPECT_EQ(GetVASPQueueDir(), Path("queues/out/"));
  SetIni("", "[PLENKO]\r\nVASPQDir=" + Path("other") + "\r\n");
  EXPECT_EQ(GetVASPQueueDir(), Path("other") + "/");
  HandOffToVaspQueue(d);
  EXPECT_TRUE(Exists(Path("other/1A2B3C4D.INI")));
  EXPECT_TRUE(Exists(Path("other/1A2B3C4D.MMS")));

  // Nothing to queue: no entry.
  recipients_ = {"TO: +491/TYPE=PLMN"};
  d.message_number = 7;
  HandOffToVaspQueue(d);
  EXPECT_FALSE(Exists(Path("other/00000007.MMS")));
}

// A queue entry that cannot be written (here its directory is a file) fails
// the delivery instead of passing for handed off.
TEST_F(VaspHandoffTest, EntryThatCannotBeWrittenFailsTheDelivery) {
  testing_support::WriteFile(Path("blocked"), "a file, not a directory");
  SetIni("", "[PLENKO]\r\nVASPQDir=blocked\r\n");
  SetDeliveryClassHandlers(MakeDeliveryClassHandlers());
  std::vector<std::string> recipients = {"TO: 491/TYPE=VASP:r1"};
  const Bytes pdu = {0x8C, 0x80, 0x98, 'T', 0, 0x8D, 0x90, 0x84, 0x83, 'h', 'i'};
  std::string error;
  EXPECT_EQ(DeliverMMSMessage(recipients, "", "+4900/TYPE=PLMN", "", "127.0.0.1", "", 0x1A2B3C4D,
                              "20261212/10/1A2B3C4D", "", false, pdu, nullptr, &error, ""),
            0);
  SetDeliveryClassHandlers({});
  EXPECT_FALSE(Exists(Path("blocked/1A2B3C4D.INI")));
}

TEST_F(VaspHandoffTest, InstalledHandlersServeRoutesAndMailFromTheEngine) {
  SetDeliveryClassHandlers(MakeDeliveryClassHandlers());
  std::vector<std::string> recipients = {"TO: 491/TYPE=VASP:r1", "CC: joe@example.org"};
  const Bytes pdu = {0x8C, 0x80, 0x98, 'T', 0, 0x8D, 0x90, 0x84, 0x83, 'h', 'i'};
  std::string error;
  EXPECT_EQ(DeliverMMSMessage(recipients, "", "+4900/TYPE=PLMN", "", "127.0.0.1", "", 0x1A2B3C4D,
                              "20261212/10/1A2B3C4D", "", false, pdu, nullptr, &error, ""),
            1)
      << error;
  SetDeliveryClassHandlers({});
  EXPECT_EQ(Ini("Recipients", "Recip1"), "491/TYPE=VASP:r1");
  EXPECT_TRUE(Exists(Path("PLENKOOUT/1A2B3C4D.RFC")));
}

TEST(VaspHandoffUnitTest, AddressAndSenderForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {"491/TYPE=VASP:r1:r2", "491/TYPE=PLMN"},
           {"joe@example.org/type=vasp:r1", "joe@example.org"},
           {"491/TYPE=WAPP:page.wml", "491/TYPE=PLMN"},
           {"491/TYPE=PLMN", "491/TYPE=PLMN"},
           {"491", "491"},
       }) {
    EXPECT_EQ(VaspFieldAddress(c.in), c.out) << c.in;
  }

  MmsDelivery d;
  struct SenderCase {
    const char* sender;
    const char* account;
    const char* out;
  };
  for (const SenderCase& c : std::vector<SenderCase>{
           {"+491", "", "+491/TYPE=PLMN"},
           {"", "VASP:shop", "VASP:shop/TYPE=PLMN"},
           {"joe@example.org", "", "joe@example.org"},
           {"+491/TYPE=PLMN", "", "+491/TYPE=PLMN"},
           {"", "", ""},
       }) {
    d.sender = c.sender;
    d.account = c.account;
    EXPECT_EQ(VaspSenderText(d), c.out) << c.sender << "|" << c.account;
  }

  std::string text = std::string("a\r\nb\tc\0d", 8);
  ControlCharsToBlanks(text);
  EXPECT_EQ(text, "a  b c d");
}

}  // namespace
}  // namespace gw
