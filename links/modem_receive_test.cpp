#include "links/modem_receive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/spool_test_support.h"
#include "core/traffic_log.h"
#include "links/modem_test_support.h"
#include "platform/serial/serial_port.h"

namespace gw {
namespace {

using testing_support::PtyModem;
using testing_support::ReadFile;

// A message from +447700900123, "Hi there", and status reports with
// reference 42 for +447700900001 (status 00, 46 and 30).
constexpr const char* kDeliver =
    "0791447758100650040C9144770009103200005230415190624008C834888E2ECBCB";
constexpr const char* kReportDelivered =
    "0791447758100650062A0C91447700090010523041510000005230415110000000";
constexpr const char* kReportFailed =
    "0791447758100650062A0C91447700090010523041510000005230415110000046";
constexpr const char* kReportPending =
    "0791447758100650062A0C91447700090010523041510000005230415110000030";
// The first of them as a modem in text mode gives it.
constexpr const char* kTextReportDelivered =
    R"(6,42,"+447700900001",145,"25/03/14,15:00:00+00","25/03/14,15:01:00+00",0)";

TEST(ModemRepliesTest, FinalRepliesIndicationsAndArguments) {
  const struct {
    const char* reply;
    bool prompt;
    bool final;
  } replies[] = {
      {"\r\nOK\r\n", false, true},
      {"AT\rOK", false, true},  // echoed command, CR before OK
      {"\r\n+CMS ERROR: 330\r\n", false, true},
      {"\r\n+CME ERROR: 10\r\n", false, true},
      {"\r\n> ", true, true},
      {"\r\n> ", false, false},
      {"\r\n+CMGS: 12\r\n", false, false},  // the result code is still to come
      {"OK", false, false},                  // no line before it
      {"", true, false},
  };
  for (const auto& r : replies) {
    EXPECT_EQ(IsFinalModemReply(r.reply, r.prompt), r.final) << r.reply;
  }
  // The prompt begins a line; what an indication holds ends no reply.
  const std::string cmt = "\r\n+CMT: \"+4412345\",,\"24/06/30,23:59:58+04\"\r\n";
  const struct {
    std::string reply;
    bool prompt;
    bool final;
  } amid[] = {
      {"\r\n^RSSI: 14\r\n\r\n+CMT: ,26\r\n" + std::string(kDeliver) + "\r\n\r\n> ", true, true},
      {cmt + "See you > there\r\n", true, false},
      {cmt + "> quoted\r\n", true, false},
      {cmt + "OK\r\n", false, false},
      {cmt + "Payment ERROR\r\n", false, false},
      {cmt + "OK\r\n\r\n+CMGS: 41\r\n\r\nOK\r\n", false, true},
      {"\r\n+CMT: ,26\r\n", true, false},
      {"3 > 2", true, false},
      {"AT+CMGS=21\r> ", true, true},  // echoed command
  };
  for (const auto& r : amid) {
    EXPECT_EQ(IsFinalModemReply(r.reply, r.prompt), r.final) << r.reply;
  }
  EXPECT_EQ(WithoutIndications("\r\n^RSSI: 9\r\n" + cmt + "OK\r\n\r\n+CMGS: 41\r\n\r\nOK\r\n"),
            "\r\n^RSSI: 9\r\n\r\n\r\n+CMGS: 41\r\n\r\nOK\r\n");
  EXPECT_EQ(WithoutIndications("\r\n+CDS: 25\r\n" + std::string(kReportDelivered) + "\r\n\r\n> "),
            "\r\n\r\n> ");
  EXPECT_EQ(WithoutIndications("\r\nOK\r\n"), "\r\nOK\r\n");

  // What a reply is not: report lines, indications (one still coming too)
  // and line breaks; a result, an information line or an echo is one.
  const struct {
    std::string text;
    bool only;
  } unsolicited[] = {
      {"\r\n^RSSI: 14\r\n", true},
      {"\r\n+CMTI: \"SM\",3\r\n\r\n+creg: 1\r\n\r\n^DSFLOWRPT: 0000001A,0\r\n", true},
      {"\r\n+CMT: ,26\r\n" + std::string(kDeliver) + "\r\n", true},
      {"\r\n+CMT: ,26\r\n", true},
      {cmt + "OK\r\n\r\nRING\r\n", true},
      {"\r\n", true},
      {"\r\n^RSSI: 14\r\n\r\n+CMGS: 41\r\n", false},
      {"\r\nOK\r\n", false},
      {"\r\n+CSCA: \"+447785016005\",145\r\n", false},
      {"AT+CSMS=1\r", false},
  };
  for (const auto& u : unsolicited) EXPECT_EQ(IsOnlyUnsolicited(u.text), u.only) << u.text;
  EXPECT_EQ(FindUnsolicitedMessage("OK\r\n+cds: 25\r\n+CMT: ,24"), 4u);
  EXPECT_EQ(FindUnsolicitedMessage("+CMTI: \"SM\",1"), std::string::npos);

  const struct {
    const char* text;
    int reference;
  } answers[] = {{"\r\n+CMGS: 42\r\n\r\nOK\r\n", 42}, {"+cmgs:7", 7},   {"+CMGS: 255", 255},
                 {"+CMGS: 0", -1},                   {"+CMGS: 256", -1}, {"+CMGS: 99999999999", -1},
                 {"+CMGS: x", -1},                   {"OK", -1}};
  for (const auto& a : answers) EXPECT_EQ(ParseCmgsReference(a.text), a.reference) << a.text;

  for (const char* good : {"SM", "ME", "1234"}) EXPECT_TRUE(IsSafeAtArgument(good)) << good;
  for (const char* bad : {"", "SM\"", "SM;+CMGD=1", "SM\r", "\x1A", "\xC3\xA9"}) {
    EXPECT_FALSE(IsSafeAtArgument(bad)) << bad;
  }
}

TEST(ModemRepliesTest, IndicationsInTextAndPduMode) {
  const std::string text =
      "\r\nOK\r\n"
      "+CMT: \"+4412345\",,\"24/06/30,23:59:58+04\"\r\nPrice: 5, \"cheap\", ok\r\n"
      "+CMT: ,26\r\n" + std::string(kDeliver) + "\r\n"
      "+CDS: 25\r\nnot a pdu\r\n"
      "+CMT: \"" + std::string(60, '9') + "\",,\"24/06/30,23:59:58+04\"\r\n";
  const std::vector<ModemIndication> found = ParseIndications(text);
  ASSERT_EQ(found.size(), 4u);
  for (const ModemIndication& i : found) EXPECT_FALSE(i.report);
  EXPECT_TRUE(found[0].text_mode);
  EXPECT_EQ(found[0].sender, "+4412345");
  EXPECT_EQ(found[0].body, "Price: 5, \"cheap\", ok");  // the whole body line
  EXPECT_FALSE(found[1].text_mode);
  EXPECT_TRUE(found[1].decodable);
  EXPECT_EQ(found[1].body, kDeliver);
  EXPECT_FALSE(found[2].decodable);  // skipped, not decoded
  EXPECT_EQ(found[3].sender.size(), kIndicationSenderMax);
  EXPECT_EQ(found[3].body, "");  // the text gave out
}

// A status report in text mode is one line, "+CDS: " and its fields: the
// line after it is none of it, whatever it holds (a reply's result, a
// message, a report line), and it is whole at its line's end.
TEST(ModemRepliesTest, TextModeStatusReportIsOneLine) {
  const std::string cds = "+CDS: " + std::string(kTextReportDelivered) + "\r\n";
  const std::string cmt = "+CMT: \"+4412345\",,\"24/06/30,23:59:58+04\"\r\nHello\r\n";
  const std::vector<ModemIndication> found = ParseIndications("\r\n" + cds + cmt + "+cds: " +
                                                              kTextReportDelivered + "\r\nOK\r\n");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_TRUE(found[0].report);
  EXPECT_EQ(found[0].body, kTextReportDelivered);
  EXPECT_FALSE(found[1].report);
  EXPECT_EQ(found[1].sender, "+4412345");
  EXPECT_EQ(found[1].body, "Hello");
  EXPECT_TRUE(found[2].report);

  EXPECT_EQ(WithoutIndications(cds + "OK\r\n"), "OK\r\n");
  EXPECT_EQ(WithoutIndications("\r\n" + cds + "+CMGS: 41\r\n\r\nOK\r\n"),
            "\r\n+CMGS: 41\r\n\r\nOK\r\n");
  EXPECT_TRUE(IsFinalModemReply("\r\n" + cds + "OK\r\n", false));
  EXPECT_FALSE(IsFinalModemReply("\r\n" + cds, false));
  EXPECT_TRUE(IsOnlyUnsolicited("\r\n" + cds));
  EXPECT_TRUE(IsOnlyUnsolicited("\r\n+CDS: 6,42,\"+4477"));  // still coming
  EXPECT_FALSE(IsOnlyUnsolicited(cds + "\r\n+CSCA: \"+447785016005\",145\r\n"));
  EXPECT_EQ(WithoutUnsolicited("\r\n^RSSI: 14\r\n" + cds + "\r\n+CREG: 1\r\n\r\nOK\r\n"),
            "\r\n\r\n\r\nOK\r\n");
}

TEST(ModemRepliesTest, StorageListings) {
  const std::string pdu_listing =
      "\r\n+CMGL: 3,0,,26\r\n" + std::string(kDeliver) +
      "\r\n+CMGL: 4,0,,26\r\nZZ garbage\r\n+CMGL: x,0\r\n+CMGL: 12,0,,25\r\n" +
      kReportDelivered + "\r\n\r\nOK\r\n";
  std::vector<ModemListingEntry> e = ParseModemListing(pdu_listing, false);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].index, 3u);
  EXPECT_EQ(e[0].body, kDeliver);
  EXPECT_EQ(e[0].length, 26);
  EXPECT_EQ(e[1].index, 4u);
  EXPECT_FALSE(e[1].decodable);  // neither decoded nor deleted
  EXPECT_EQ(e[2].index, 12u);
  EXPECT_EQ(e[2].length, 25);
  // The length is the header's last field, after an alpha that holds a comma
  // too; a header without one, or with no number there, gives none.
  const struct {
    const char* header;
    int length;
  } headers[] = {{"+CMGL: 1,0,\"Shop, Ltd\",26", 26},
                 {"+CMGL: 1,1,26 ", 26},
                 {"+CMGL: 1,0,,-253", -1},
                 {"+CMGL: 1,0,,99999999", -1},
                 {"+CMGL: 1", -1}};
  for (const auto& h : headers) {
    e = ParseModemListing(std::string(h.header) + "\r\n" + kDeliver + "\r\nOK\r\n", false);
    ASSERT_EQ(e.size(), 1u) << h.header;
    EXPECT_EQ(e[0].length, h.length) << h.header;
  }

  const std::string text_listing =
      "\r\n+CMGL: 1,\"REC UNREAD\",\"+4477001\",,\"24/06/30,23:59:58+04\"\r\nfirst line\r\n"
      "second line, OK?\r\n+CMGL: 2,\"REC UNREAD\",\"Shop\"\r\nbye \r\n\r\nOK\r\n";
  e = ParseModemListing(text_listing, true);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].sender, "+4477001");
  EXPECT_EQ(e[0].body, "first line\r\nsecond line, OK?");
  EXPECT_EQ(e[1].index, 2u);
  EXPECT_EQ(e[1].sender, "Shop");
  EXPECT_EQ(e[1].body, "bye");
  // The time stamp tells apart messages of the same text from one sender: it
  // is the field after the name, whatever the name and the fields after it
  // hold; a header without one gives none.
  EXPECT_EQ(e[0].time, "24/06/30,23:59:58+04");
  EXPECT_EQ(e[1].time, "");
  e = ParseModemListing(
      "+CMGL: 3,\"REC READ\",\"+4477001\",\"Shop, Ltd\",\"24/06/30,23:59:59+04\","
      "145,3\r\nbye\r\nOK\r\n",
      true);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].sender, "+4477001");
  EXPECT_EQ(e[0].time, "24/06/30,23:59:59+04");
  EXPECT_EQ(e[0].body, "bye");
  // Lines the modem sends between entries unasked end a body, as they come
  // from a modem (in upper case, a code without ':' as its whole line); a
  // body line that merely begins like one stays.
  const std::string unread =
      "\r\n+CMGL: 1,\"REC UNREAD\",\"+4477001\",,\"24/06/30,23:59:58+04\"\r\n";
  const struct {
    std::string between;
    const char* body;
  } between[] = {
      {"\r\n+CDSI: \"SR\",3\r\n", "unread0"},
      {"\r\nRING\r\n", "unread0"},
      {"\n^DSFLOWRPT: 0000001A,00000000,00000000\r\n", "unread0"},
      {"\r\n+CMTI: \"SM\",4\r\n\r\n^RSSI: 14\r\n", "unread0"},
      {"\r\n+CMT: \"+4412345\",,\"24/06/30,23:59:58+04\"\r\nHello\r\n", "unread0"},
      {"\r\nNO CARRIER\r\n", "unread0"},
      {"RING RING\r\nRing me\r\n+creg: sent by a person\r\n",
       "unread0\r\nRING RING\r\nRing me\r\n+creg: sent by a person"},
  };
  for (const auto& b : between) {
    e = ParseModemListing(unread + "unread0\r\n" + b.between +
                              "+CMGL: 2,\"REC UNREAD\",\"Shop\"\r\nnext\r\n\r\nOK\r\n",
                          true);
    ASSERT_EQ(e.size(), 2u) << b.between;
    EXPECT_EQ(e[0].body, b.body) << b.between;
    EXPECT_EQ(e[1].body, "next") << b.between;
  }
  e = ParseModemListing(unread + "last\r\n\r\nOK\r\n\r\n+CDSI: \"SR\",3\r\n", true);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].body, "last");

  // A line with fewer fields has no sender.
  e = ParseModemListing("+CMGL: 5\r\nx\r\nOK", true);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].sender, "");
  // A stored status report has its fields on its line and no body.
  e = ParseModemListing("\r\n+CMGL: 6,\"REC UNREAD\"," + std::string(kTextReportDelivered) +
                            "\r\n+CMGL: 7,\"REC READ\",\"+4477001\",,\"24/06/30,23:59:58+04\"\r\n"
                            "after it\r\n+CMGL: 8,\"REC READ\"," + kTextReportDelivered +
                            "\r\n\r\nOK\r\n",
                        true);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_TRUE(e[0].report);
  EXPECT_EQ(e[0].index, 6u);
  EXPECT_EQ(e[0].body, kTextReportDelivered);
  EXPECT_FALSE(e[1].report);
  EXPECT_EQ(e[1].sender, "+4477001");
  EXPECT_EQ(e[1].body, "after it");
  EXPECT_TRUE(e[2].report);
  EXPECT_EQ(e[2].index, 8u);
  EXPECT_FALSE(ParseModemListing(pdu_listing, false)[2].report);  // a PDU is decoded

  // A listing has ended with a whole result line after its last entry's
  // header; what the modem sends after that does not reopen it, and a body
  // that merely reads like a result does not end it.
  const std::string entry = "\r\n+CMGL: 1,\"REC UNREAD\",\"+4477001\"\r\n";
  const struct {
    std::string listing;
    bool ended;
  } ends[] = {
      {"\r\nOK\r\n", true},
      {"\r\n+CMS ERROR: 302\r\n", true},
      {pdu_listing, true},
      {pdu_listing + "\r\n+CMTI: \"SM\",3\r\n\r\n^RSSI: 14\r\n", true},
      {pdu_listing + "\r\n^DSFLOWRPT: 0000001A", true},
      {entry + "hello\r\n\r\nOK", false},  // its line end still to come
      {entry + "Payment ERROR at till 4", false},
      {entry + "Payment ERROR at till 4\r\n", false},
      {entry + "Second line\r\nOK", false},
      {entry + "Second line\r\nOK\r\n+CMGL: 2,\"REC UNREAD\",\"Shop\"\r\nLast one", false},
      {entry + "x\r\nOK\r\n+CMGL: 2,\"REC UNREAD\",\"Shop\"\r\nbye\r\nOK\r\n+CREG: 1\r\n", true},
      {"\r\n+CMGL: 1,\"REC UNREAD\"", false},
      {"\r\n^RSSI: 14\r\n", false},
  };
  for (const auto& c : ends) EXPECT_EQ(IsModemListingEnded(c.listing), c.ended) << c.listing;
}

// A PDU line the modem cut short (fewer octets than its header's length
// with the service-centre part, an odd digit, a character that is no digit)
// is told from a whole one; a TPDU listed without its service-centre part
// is whole, and so is a line whose first octet can be no such part's length.
TEST(ModemRepliesTest, PduLinesCutShort) {
  const std::string deliver = kDeliver;  // 8 octets of service centre, 26 of TPDU
  const struct {
    std::string line;
    int length;
    bool cut;
  } lines[] = {
      {deliver, 26, false},
      {deliver + " \t", 26, false},
      {deliver.substr(0, 34), 26, true},
      {deliver.substr(0, deliver.size() - 2), 26, true},
      {deliver.substr(16), 26, false},
      {deliver.substr(18), 26, true},
      {deliver.substr(0, 34), -1, false},
      {deliver.substr(0, 33), -1, true},
      {deliver.substr(0, 20) + "ZZ" + deliver.substr(22), 26, true},
      {"FF0400", 2, false},
      {"FF04", 3, true},
      {"", 0, false},
      {std::string(2 * 1024 + 1, 'A'), 2000, false},
  };
  for (const auto& l : lines) {
    EXPECT_EQ(IsPduLineCutShort(l.line, l.length), l.cut) << l.line << " " << l.length;
  }
}

class ModemReceiveTest : public testing_support::SpoolTest {
 protected:
  std::string SmsInLog() {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(Path(""), ec)) {
      if (f.path().filename().string().rfind("SMSIN", 0) == 0) all += ReadFile(f.path().string());
    }
    return all;
  }

  std::string InboundFile() {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(Path("SMS-IN"), ec)) {
      all += ReadFile(f.path().string());
    }
    return all;
  }
};

// A status report finds the sent message through its stored reference and
// becomes a receipt for it; without a stored reference it is still a
// receipt, for "unknown", addressed to the link's own number.
TEST_F(ModemReceiveTest, StatusReportsBecomeReceiptsOfTheSentMessage) {
  ModemReceiveContext c;
  c.link_name = "Office GSM";
  c.phone_number = "+447700900000";
  ASSERT_TRUE(RecordModemMessageReference(c.link_name, "\r\n+CMGS: 42\r\n\r\nOK\r\n",
                                          "0000ABCD.req", "alice", "4470001", "+447700900001"));
  EXPECT_FALSE(RecordModemMessageReference(c.link_name, "\r\n+CMGS: 0\r\nOK", "0000ABCE.req",
                                           "alice", "4470001", "+447700900001"));
  EXPECT_FALSE(DecodeModemPDU(c, kReportDelivered));
  std::string in = InboundFile();
  EXPECT_NE(in.find("ModemName=Office GSM\r\nSender=+447700900001\r\nPhoneNumber=4470001\r\n"),
            std::string::npos)
      << in;
  EXPECT_NE(in.find("Data=id:0000ABCD sub:001 dlvrd:001 submit date:2503141500 done "
                    "date:2503141501 stat:DELIVRD err:000\r\n"),
            std::string::npos)
      << in;
  EXPECT_NE(in.find("ReceiptDelivered=Yes\r\nReceiptMessageId=0000ABCD\r\n"), std::string::npos);
  EXPECT_NE(in.find("RouteToLocalUser=alice"), std::string::npos);
  EXPECT_EQ(c.last_received, 0);  // a receipt is no received message

  // The same report in text mode becomes the same receipt.
  std::filesystem::remove_all(Path("SMS-IN"));
  EXPECT_TRUE(TakeTextModeStatusReport(c, kTextReportDelivered));
  EXPECT_EQ(InboundFile(), in);
  EXPECT_EQ(c.last_received, 0);
  // Fields that are no report are stored as nothing.
  std::filesystem::remove_all(Path("SMS-IN"));
  EXPECT_TRUE(TakeTextModeStatusReport(c, "6,42,garbled"));
  EXPECT_EQ(InboundFile(), "");

  std::filesystem::remove_all(Path("SMS-IN"));
  c.link_name = "Other GSM";  // another link's store knows nothing of it
  DecodeModemPDU(c, kReportFailed);
  in = InboundFile();
  EXPECT_NE(in.find("PhoneNumber=+447700900000\r\n"), std::string::npos) << in;
  EXPECT_NE(in.find("id:unknown"), std::string::npos);
  EXPECT_NE(in.find("stat:REJECTD err:046"), std::string::npos);
  EXPECT_NE(in.find("ReceiptFailed=Yes"), std::string::npos);
  EXPECT_EQ(in.find("RouteToLocalUser"), std::string::npos);

  // A temporary error while the centre still tries: the message is on its
  // way, not failed.
  std::filesystem::remove_all(Path("SMS-IN"));
  DecodeModemPDU(c, kReportPending);
  in = InboundFile();
  EXPECT_NE(in.find("stat:ENROUTE err:030"), std::string::npos) << in;
  EXPECT_NE(in.find("ReceiptIntransit=Yes"), std::string::npos) << in;
  EXPECT_EQ(in.find("ReceiptFailed"), std::string::npos) << in;
}

// A PDU the modem cut short is no message yet when the modem hands it again
// (an entry of its storage): nothing of it is stored or logged to SMSIN, and
// it is left to be read again; read whole, it is stored. A whole PDU that
// does not decode is unknown, and so is a cut one that comes only once.
TEST_F(ModemReceiveTest, PduCutShortIsLeftForAnotherTry) {
  CloseSmsInLog();  // reopened in this test's directory
  ModemReceiveContext c;
  c.link_name = "Office GSM";
  c.phone_number = "+447700900000";
  PduTake again;
  again.tpdu_length = 26;
  again.again = true;
  PduOutcome outcome;
  EXPECT_FALSE(DecodeModemPDU(c, std::string(kDeliver).substr(0, 34), &outcome, again));
  EXPECT_TRUE(outcome.cut_short);
  EXPECT_FALSE(outcome.stored);
  EXPECT_EQ(SmsInLog(), "");
  EXPECT_EQ(InboundFile(), "");
  EXPECT_EQ(c.last_received, 0);

  EXPECT_TRUE(DecodeModemPDU(c, kDeliver, &outcome, again));
  EXPECT_TRUE(outcome.stored);
  EXPECT_FALSE(outcome.cut_short);
  EXPECT_NE(InboundFile().find("Data=Hi there\r\n"), std::string::npos) << InboundFile();

  // Whole (its header's length) but no PDU that can be read: unknown.
  PduTake whole;
  whole.tpdu_length = 5;
  whole.again = true;
  EXPECT_FALSE(DecodeModemPDU(c, "00040C914477", &outcome, whole));
  EXPECT_TRUE(outcome.stored);
  EXPECT_FALSE(outcome.cut_short);
  EXPECT_NE(SmsInLog().find("Unknown"), std::string::npos) << SmsInLog();
  // Cut short, but not to come again: unknown too.
  const std::string before = SmsInLog();
  EXPECT_FALSE(DecodeModemPDU(c, std::string(kDeliver).substr(0, 34), &outcome, PduTake{26}));
  EXPECT_FALSE(outcome.cut_short);
  const std::string after = SmsInLog();
  ASSERT_GT(after.size(), before.size());
  EXPECT_NE(after.find("Unknown", before.size()), std::string::npos) << after;
}

// An indication that arrives inside a reply is handed over and
// acknowledged, and the acknowledgement's own answer is not taken for the
// answer of the next command. A modem that stops answering costs the wait
// and no more; the stop flag ends a wait at once.
TEST_F(ModemReceiveTest, ChannelHandsOverIndicationsAndNeverWaitsForever) {
  PtyModem modem([](const std::string& line) -> std::string {
    if (line == "AT+CPMS?") {
      return "\r\n+CMT: ,26\r\n" + std::string(kDeliver) + "\r\n\r\n+CPMS: \"SM\",0,30\r\n\r\nOK\r\n";
    }
    if (line == "AT+CNMA") return "\r\nOK\r\n";
    if (line == "AT+CSCA?") return "\r\n+CSCA: \"+447785016005\",145\r\n\r\nOK\r\n";
    if (line == "ATI") return "";  // silence
    return "\r\nERROR\r\n";
  });
  std::optional<platform::SerialPort> port = platform::SerialPort::Open(modem.slave());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetLine(115200));
  ModemReceiveContext c;
  c.link_name = "Office GSM";
  c.phone_number = "+447700900000";
  c.acknowledge = true;
  std::atomic<bool> stop{false};
  ModemChannel channel(*port, c, &stop);

  std::string reply;
  EXPECT_EQ(channel.Command("AT+CPMS?", reply), ModemChannel::Outcome::kOk);
  EXPECT_NE(InboundFile().find("Sender=+447700900123\r\nPhoneNumber=+447700900000\r\n"),
            std::string::npos)
      << InboundFile();
  EXPECT_NE(InboundFile().find("Data=Hi there\r\n"), std::string::npos);
  EXPECT_GT(c.last_received, 0);
  EXPECT_NE(modem.Received().find("AT+CNMA\r"), std::string::npos);
  EXPECT_EQ(channel.Command("AT+CSCA?", reply), ModemChannel::Outcome::kOk);
  EXPECT_NE(reply.find("+CSCA:"), std::string::npos) << reply;

  EXPECT_EQ(channel.Command("ATI", reply, 1), ModemChannel::Outcome::kNoReply);
  stop = true;
  EXPECT_EQ(channel.Command("ATI", reply, 3600), ModemChannel::Outcome::kNoReply);
}

// An indication (a message, a status report) that arrives while a message
// is being sent is handed over at once, but nothing is written to the modem between the command and the
// final result but the body: its acknowledgement follows the result.
TEST_F(ModemReceiveTest, AcknowledgementWaitsForTheSendToEnd) {
  PtyModem modem([](const std::string& line) -> std::string {
    if (line == "AT+CMGS=21") return "\r\n+CMT: ,26\r\n" + std::string(kDeliver) + "\r\n\r\n> ";
    if (line.ends_with("\x1A")) {
      return "\r\n+CDS: 25\r\n" + std::string(kReportDelivered) + "\r\n\r\n+CMGS: 7\r\n\r\nOK\r\n";
    }
    if (line == "AT+CNMA") return "\r\nOK\r\n";
    return "\r\nERROR\r\n";
  });
  std::optional<platform::SerialPort> port = platform::SerialPort::Open(modem.slave());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetLine(115200));
  ModemReceiveContext c;
  c.link_name = "Office GSM";
  c.phone_number = "+447700900000";
  c.acknowledge = true;
  std::atomic<bool> stop{false};
  ModemChannel channel(*port, c, &stop);
  const std::string body = "0011000C914477000910200000AA0AE8329BFD4697D9EC37\x1A";
  {
    const ModemChannel::AcknowledgementsHeld held(channel);
    std::string answer;
    ASSERT_TRUE(channel.Write("AT+CMGS=21\r"));
    EXPECT_GT(channel.Receive(answer, kModemReplyMax, 5, true), 0u);
    EXPECT_NE(InboundFile().find("Data=Hi there\r\n"), std::string::npos) << InboundFile();
    ASSERT_TRUE(channel.Write(body));
    EXPECT_GT(channel.Receive(answer, kModemReplyMax, 5), 0u);
    EXPECT_EQ(ParseCmgsReference(WithoutIndications(answer)), 7);
    EXPECT_NE(InboundFile().find("stat:DELIVRD"), std::string::npos) << InboundFile();
    EXPECT_EQ(modem.Received(), "AT+CMGS=21\r" + body);
  }
  EXPECT_EQ(modem.Received(), "AT+CMGS=21\r" + body + "AT+CNMA\rAT+CNMA\r");
}

// The old reply reader takes the first part of a reply for the whole, as it
// always did, but report lines and indications that come before the reply
// are none of it: the reply is read after them, the indications handed over.
TEST_F(ModemReceiveTest, OldReaderReadsThePastUnsolicitedLines) {
  Gateway().settings.old_modem_handler = true;
  PtyModem* self = nullptr;
  PtyModem modem([&](const std::string& line) -> std::string {
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    if (line == "AT+CSCA?") {
      self->Send("\r\n^RSSI: 14\r\n");
      pause();
      self->Send("\r\n+CMT: ,26\r\n");
      pause();
      self->Send(std::string(kDeliver) + "\r\n");
      pause();
      return "\r\n+CSCA: \"+447785016005\",145\r\n\r\nOK\r\n";
    }
    if (line == "AT+CPMS?") {  // a reply in two parts
      self->Send("\r\n+CPMS: \"SM\",0,30\r\n");
      pause();
      return "\r\nOK\r\n";
    }
    return "\r\nOK\r\n";
  });
  self = &modem;
  std::optional<platform::SerialPort> port = platform::SerialPort::Open(modem.slave());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetLine(115200));
  ModemReceiveContext c;
  c.link_name = "Office GSM";
  c.phone_number = "+447700900000";
  std::atomic<bool> stop{false};
  ModemChannel channel(*port, c, &stop);
  std::string reply;
  EXPECT_EQ(channel.Command("AT+CSCA?", reply), ModemChannel::Outcome::kOk) << reply;
  EXPECT_NE(reply.find("+CSCA:"), std::string::npos) << reply;
  EXPECT_NE(InboundFile().find("Data=Hi there\r\n"), std::string::npos) << InboundFile();
  EXPECT_EQ(channel.Command("AT+CPMS?", reply), ModemChannel::Outcome::kNotOk) << reply;
  EXPECT_EQ(reply, "\r\n+CPMS: \"SM\",0,30\r\n");
}

// An indication whose PDU line comes a while after its first line is read
// whole; the unsolicited lines a chattering modem keeps sending after it are
// not read into the reply.
TEST_F(ModemReceiveTest, IndicationIsReadWholeAndNoFurther) {
  PtyModem* self = nullptr;
  std::atomic<bool> chattering{false};
  std::atomic<bool> done{false};
  PtyModem modem([&](const std::string& line) -> std::string {
    if (line != "AT+CPMS?") return "\r\nOK\r\n";
    self->Send("\r\n+CPMS: \"SM\",0,30\r\n\r\nOK\r\n\r\n+CMT: ,26\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    self->Send(std::string(kDeliver) + "\r\n");
    chattering = true;
    return "";
  });
  self = &modem;
  std::thread chatter([&] {
    while (!done) {
      if (chattering) modem.Send("\r\n^RSSI: 14\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::optional<platform::SerialPort> port = platform::SerialPort::Open(modem.slave());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetLine(115200));
  ModemReceiveContext c;
  c.link_name = "Office GSM";
  c.phone_number = "+447700900000";
  std::atomic<bool> stop{false};
  ModemChannel channel(*port, c, &stop);
  std::string reply;
  const ModemChannel::Outcome outcome = channel.Command("AT+CPMS?", reply);
  done = true;
  chatter.join();
  EXPECT_EQ(outcome, ModemChannel::Outcome::kOk);
  EXPECT_NE(InboundFile().find("Data=Hi there\r\n"), std::string::npos) << InboundFile();
  // What came before the indication's end, and not the reply's whole room.
  EXPECT_LT(reply.size(), kModemReplyMax / 2) << reply;
}

// A notice of a stored message (+CMTI) that the modem begins right after a
// final result, the rest of it coming with the next reply, is read whole
// with the next read on each read path (a command's reply, with either
// reply reader, and the answer of an acknowledgement): the entry recorded
// as stored and undeleted at its index is known to hold a new message. The
// reply it followed ends at its result.
TEST_F(ModemReceiveTest, NoticeCutAfterAResultIsReadWithTheNextReply) {
  const struct {
    const char* name;
    bool old_handler;
    bool acknowledged;  // the cut follows the answer of AT+CNMA
    bool unanswered;    // a command left unanswered comes between the cut and the rest
  } runs[] = {
      {"reply", false, false, false},
      {"old reply reader", true, false, false},
      {"acknowledgement", false, true, false},
      {"unanswered command between", false, false, true},
      {"unanswered command between, old reply reader", true, false, true},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    Gateway().settings.old_modem_handler = run.old_handler;
    PtyModem* self = nullptr;
    const std::string rest = "TI: \"SM\",3\r\n";
    // The answer, the notice's first part in the same write; its rest a
    // moment later, before the next answer (or with the answer after the
    // one left unanswered).
    const auto cut = [&](const std::string& answer) {
      self->Send(answer + "\r\n+CM");
      if (run.unanswered) return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return rest;
    };
    PtyModem modem([&](const std::string& line) -> std::string {
      if (line == "AT+CSQ") return "";
      if (line == "AT" && run.unanswered) return rest + "\r\nOK\r\n";
      const std::string cpms = "\r\n+CPMS: \"SM\",1,30\r\n\r\nOK\r\n";
      if (line == "AT+CPMS?") {
        if (!run.acknowledged) return cut(cpms);
        return "\r\n+CMT: ,26\r\n" + std::string(kDeliver) + "\r\n" + cpms;
      }
      if (line == "AT+CNMA") return cut("\r\nOK\r\n");
      return "\r\nOK\r\n";
    });
    self = &modem;
    std::optional<platform::SerialPort> port = platform::SerialPort::Open(modem.slave());
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->SetLine(115200));
    ModemReceiveContext c;
    c.link_name = "Office GSM";
    c.phone_number = "+447700900000";
    c.acknowledge = run.acknowledged;
    c.stored_undeleted[{"SM", 3}] = "+447700900123\n\nStored before";
    std::atomic<bool> stop{false};
    ModemChannel channel(*port, c, &stop);
    std::string reply;
    EXPECT_EQ(channel.Command("AT+CPMS?", reply), ModemChannel::Outcome::kOk) << reply;
    EXPECT_EQ(reply.find("+CM", reply.find("OK")), std::string::npos) << reply;
    EXPECT_EQ(c.stored_undeleted.size(), 1u);  // the notice is not whole yet
    if (run.unanswered) {
      EXPECT_EQ(channel.Command("AT+CSQ", reply, 1), ModemChannel::Outcome::kNoReply) << reply;
      EXPECT_EQ(c.stored_undeleted.size(), 1u);
    }
    EXPECT_EQ(channel.Command("AT", reply), ModemChannel::Outcome::kOk) << reply;
    EXPECT_TRUE(c.stored_undeleted.empty()) << reply;
  }
  Gateway().settings.old_modem_handler = false;
}

}  // namespace
}  // namespace gw
