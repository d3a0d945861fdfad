#include "links/sms_pdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/queue_file.h"

namespace gw {
namespace {

std::string Hex2(unsigned value) {
  static const char* kDigits = "0123456789ABCDEF";
  return {kDigits[(value >> 4) & 0x0F], kDigits[value & 0x0F]};
}

// ---------------------------------------------------------------------------
// Sending

TEST(SubmitPdu, AddressesAsSemiOctets) {
  const struct {
    const char* number;
    const char* hex;
  } cases[] = {
      {"+4412345", "0791442143F5"},          {"12345", "05812143F5"},          {"", "00"},
      {"+447700900123", "0C91447700091032"}, {"0712345678", "0A817021436587"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeSemiOctetAddress(c.number), c.hex) << c.number;
}

TEST(SubmitPdu, RelativeValidityPeriods) {
  // TP-VP: 0-143 (VP + 1) x 5 minutes, 144-167 12 hours + (VP - 143) x 30
  // minutes, 168-196 (VP - 166) days, 197-255 (VP - 192) weeks; a period is
  // rounded up to the next one the octet can give.
  const struct {
    const char* text;
    int octet;
  } cases[] = {
      {"1M", 0x00},
      {"5m", 0x00},
      {"7M", 0x01},
      {"30M", 0x05},
      {"6H", 0x47},
      {"11h", 0x83},
      {"12H", 0x8F},
      {"720M", 0x8F},
      {"721M", 0x90},
      {"13H", 0x91},
      {"24H", 0xA7},
      {"1d", 0xA7},
      {"1440M", 0xA7},
      {"25H", 0xA8},
      {"2D", 0xA8},
      {"48H", 0xA8},
      {"49H", 0xA9},
      {"10080M", 0xAD},
      {"30D", 0xC4},
      {"31D", 0xC5},
      {"35D", 0xC5},
      {"36D", 0xC6},
      {"100000M", 0xCA},
      {"441D", 0xFF},
      {"442D", 0xFF},
      {"0D", -1},
      {"", -1},
      {"banana", -1},
      {"5W", -1},
      {"99999999999999999999D", 0xFF},
      {"99999999999999999999M", 0xFF},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeValidityPeriod(c.text), c.octet) << c.text;
}

// Text-mode bodies in the modem's TE character set (vectors worked out by
// hand from the GSM 7-bit default alphabet).
TEST(TextModeBody, EveryCharacterSet) {
  const std::string text =
      "Price \xC2\xA3"
      "5 @ caf\xC3\xA9 {x} \xCE\x9E\xE2\x82\xAC\r\nok";
  const std::string ascii = "Price -5 @ caf- {x} --\r\nok";
  const struct {
    const char* charset;
    std::string body;
  } cases[] = {
      {"GSM", std::string("Price \x01"
                          "5 \0 caf\x05 -x- --\r\nok",
                          26)},
      {"gsm", std::string("Price \x01"
                          "5 \0 caf\x05 -x- --\r\nok",
                          26)},
      {"HEX", "507269636520013520002063616605201B28781B29201A1B650D0A6F6B"},
      {"UTF-8", text},
      {"UCS2",
       "0050007200690063006500200"
       "0A3003500200040002000630061006600E90020007B0078007D0020039E20AC"
       "000D000A006F006B"},
      {"8859-1",
       "Price \xA3"
       "5 @ caf\xE9 {x} --\r\nok"},
      {"IRA", ascii},
      {"PCCP437", ascii},
      {"", ascii},
  };
  for (const auto& c : cases) EXPECT_EQ(TextModeBody(text, c.charset), c.body) << c.charset;

  // Ctrl-Z and ESC never reach the modem: as controls they become '-'.
  for (const char* charset : {"GSM", "IRA", "UTF-8", "8859-1"}) {
    EXPECT_EQ(TextModeBody("hi\x1A"
                           "AT+CMGD=1\x1B",
                           charset),
              "hi-AT+CMGD=1-")
        << charset;
  }
  // Characters the alphabet lacks: transliterated, or '-'.
  EXPECT_EQ(TextModeBody("\xC3\xA7\xD0\x96\xE2\x80\x9Cq\xE2\x80\x9D", "8859-1"), "\xC7--q-");
}

TEST(SubmitPdu, ReferencesRunFrom1To255AndSkip0) {
  uint8_t previous = NextSubmitReference();
  for (int i = 0; i < 600; ++i) {
    const uint8_t next = NextSubmitReference();
    ASSERT_NE(next, 0);
    ASSERT_EQ(next, previous == 255 ? 1 : previous + 1);
    previous = next;
  }
}

// Builds the PDU and checks it against the expected text, in which "MR"
// stands for the reference the PDU took; smsc_chars is the length of the
// service-centre part, which the TPDU length leaves out.
void ExpectPdu(const SubmitPduRequest& request, const std::string& expected, size_t smsc_chars) {
  SubmitPdu pdu;
  std::string error;
  ASSERT_TRUE(BuildSubmitPDU(request, pdu, error)) << error;
  std::string want = expected;
  want.replace(want.find("MR"), 2, Hex2(pdu.reference));
  EXPECT_EQ(pdu.hex, want);
  EXPECT_EQ(pdu.tpdu_length * 2, want.size() - smsc_chars);
  EXPECT_NE(pdu.reference, 0);
}

TEST(SubmitPdu, BuildsTheExpectedPdus) {
  const uint32_t receipt_and_reply = kFlagReceiptRequested | kFlagReplyPath;
  const struct {
    const char* name;
    SubmitPduRequest request;
    const char* expected;
    size_t smsc_chars;
  } cases[] = {
      {"text without service-centre part",
       {.recipient = "12345", .user_data = "hellohello", .exclude_smsc = true},
       "01MR05812143F500000AE8329BFD4697D9EC37",
       0},
      {"modem's own service centre",
       {.recipient = "+4412345", .user_data = "hi"},
       "0001MR0791442143F5000002E834",
       2},
      {"service centre, receipt, reply path and validity",
       {.recipient = "+447700900123",
        .smsc = "+447785016005",
        .user_data = "hi",
        .flags = receipt_and_reply,
        .validity = "2D"},
       "07914477581006 50B1MR0C914477000910320000A802E834",
       16},
      {"unparsable validity leaves the period out",
       {.recipient = "12345", .user_data = "hi", .validity = "soon", .exclude_smsc = true},
       "01MR05812143F5000002E834",
       0},
      {"8-bit text goes out as its bytes",
       {.recipient = "12345", .dcs = 0x04, .user_data = "Hi", .exclude_smsc = true},
       "01MR05812143F50004024869",
       0},
      {"UCS-2 text goes out as its UTF-16 units",
       {.recipient = "12345", .dcs = 0x08, .user_data = "Hi\xE2\x82\xAC", .exclude_smsc = true},
       "01MR05812143F50008060048006920AC",
       0},
      {"binary 8-bit data with UDH counts octets",
       {.recipient = "12345",
        .pid = 0x41,
        .dcs = 0xF5,
        .user_data = "050003aa0201deadbeef",
        .udh_present = true,
        .text = false,
        .exclude_smsc = true},
       "41MR05812143F541F50A050003AA0201DEADBEEF",
       0},
      {"GSM binary: a header alone gets a filler octet",
       {.recipient = "12345",
        .user_data = "050003AA0201",
        .udh_present = true,
        .text = false,
        .exclude_smsc = true},
       "41MR05812143F5000008050003AA020100",
       0},
      {"GSM binary: a last septet of 0 on a boundary is filler",
       {.recipient = "12345", .user_data = "01020304050600", .text = false, .exclude_smsc = true},
       "01MR05812143F500000701020304050600",
       0},
      {"GSM binary: a last septet that is not 0 counts",
       {.recipient = "12345", .user_data = "01020304050602", .text = false, .exclude_smsc = true},
       "01MR05812143F500000801020304050602",
       0},
      {"GSM binary: off a boundary the septets are rounded down",
       {.recipient = "12345", .user_data = "010203", .text = false, .exclude_smsc = true},
       "01MR05812143F5000003010203",
       0},
      {"empty text", {.recipient = "12345", .exclude_smsc = true}, "01MR05812143F5000000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.expected;
    std::erase(expected, ' ');
    ExpectPdu(c.request, expected, c.smsc_chars);
  }
}

TEST(SubmitPdu, OnePartAtMostAndOnlyEncodableAddresses) {
  const std::string a160(160, 'a');
  std::string euro80;
  for (int i = 0; i < 80; ++i) euro80 += "\xE2\x82\xAC";  // two septets each
  const std::string a161 = a160 + "a";
  const std::string a159_euro = a160.substr(1) + "\xE2\x82\xAC";
  const std::string a140 = a160.substr(20);
  const std::string a141 = a160.substr(19);
  const std::string a70 = a160.substr(90);
  const std::string a71 = a160.substr(89);
  const std::string hex140(280, '7');
  const std::string hex141 = hex140 + "00";
  const struct {
    const char* name;
    SubmitPduRequest request;
    bool ok;
  } cases[] = {
      {"160 septets", {.recipient = "1", .user_data = a160}, true},
      {"161 septets", {.recipient = "1", .user_data = a161}, false},
      {"80 escape pairs", {.recipient = "1", .user_data = euro80}, true},
      {"an escape pair past 160", {.recipient = "1", .user_data = a159_euro}, false},
      {"140 octets of 8-bit text", {.recipient = "1", .dcs = 4, .user_data = a140}, true},
      {"141 octets of 8-bit text", {.recipient = "1", .dcs = 4, .user_data = a141}, false},
      {"70 characters of UCS-2 text", {.recipient = "1", .dcs = 8, .user_data = a70}, true},
      {"71 characters of UCS-2 text", {.recipient = "1", .dcs = 8, .user_data = a71}, false},
      {"140 binary octets", {.recipient = "1", .dcs = 4, .user_data = hex140, .text = false}, true},
      {"141 binary octets",
       {.recipient = "1", .dcs = 4, .user_data = hex141, .text = false},
       false},
      {"odd hexadecimal", {.recipient = "1", .dcs = 4, .user_data = "ABC", .text = false}, false},
      {"not hexadecimal", {.recipient = "1", .dcs = 4, .user_data = "ABCG", .text = false}, false},
      {"UDH longer than the data",
       {.recipient = "1", .user_data = "0500030102", .udh_present = true, .text = false},
       false},
      {"UDH flag without data",
       {.recipient = "1", .user_data = "", .udh_present = true, .text = false},
       false},
      {"recipient with a letter", {.recipient = "12a45", .user_data = "x"}, false},
      {"no recipient", {.recipient = "", .user_data = "x"}, false},
      {"recipient '+' alone", {.recipient = "+", .user_data = "x"}, false},
      {"the modem's own SMSC", {.recipient = "1", .smsc = "", .user_data = "x"}, true},
      {"recipient of 21 digits", {.recipient = "+123456789012345678901", .user_data = "x"}, false},
      {"recipient of 20 digits", {.recipient = "+12345678901234567890", .user_data = "x"}, true},
      {"SMSC with blanks", {.recipient = "1", .smsc = "+44 7785", .user_data = "x"}, false},
      {"SMSC with blanks left out",
       {.recipient = "1", .smsc = "+44 7785", .user_data = "x", .exclude_smsc = true},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t before = NextSubmitReference();
    SubmitPdu pdu;
    std::string error;
    EXPECT_EQ(BuildSubmitPDU(c.request, pdu, error), c.ok);
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (c.ok) {
      EXPECT_LE(pdu.hex.size(), kSubmitPduMaxChars);
    } else {
      // A message that cannot go out takes no reference.
      EXPECT_EQ(NextSubmitReference(), before == 255 ? 1 : before + 1);
    }
  }
}

TEST(SubmitPdu, LargestMessageFitsTheModemBuffer) {
  const std::string data(280, 'F');
  SubmitPduRequest request{.recipient = "+12345678901234567890",
                           .smsc = "+12345678901234567890",
                           .dcs = 4,
                           .user_data = data,
                           .flags = kFlagReceiptRequested | kFlagReplyPath,
                           .text = false,
                           .validity = "3D"};
  SubmitPdu pdu;
  std::string error;
  ASSERT_TRUE(BuildSubmitPDU(request, pdu, error)) << error;
  EXPECT_LE(pdu.hex.size(), kSubmitPduMaxChars);
  EXPECT_EQ(pdu.tpdu_length, (pdu.hex.size() - 2 * 12) / 2);
}

// ---------------------------------------------------------------------------
// Receiving

// Hand-written PDUs; the node-pdu ones are in the peer test.
const char kDeliverText[] =  // +4412345 says "hi", SMSC +447785016005
    "0791447758100650"
    "04"
    "0791442143F5"
    "0000"
    "42600332958500"
    "02E834";
const char kDeliverUdh[] =  // GSM alphabet with a concatenation header
    "0791447758100650"
    "40"
    "0791442143F5"
    "0000"
    "42600332958500"
    "08"
    "050003AA0201"
    "D0";
const char kReport[] =  // reference 5 for +447700900123, delivered
    "0791447758100650"
    "06"
    "05"
    "0C91447700091032"
    "52211332859500"
    "62101000102000"
    "00";
const char kReportWithoutSmsc[] =
    "06"
    "05"
    "0C91447700091032"
    "52211332859500"
    "62101000102000"
    "00";

TEST(ReceivedPdu, DecodesMessagesAndReports) {
  ReceivedPdu m = DecodeReceivedPdu(kDeliverText);
  EXPECT_EQ(m.kind, ReceivedPduKind::kDeliver);
  EXPECT_EQ(m.smsc, "+447785016005");
  EXPECT_EQ(m.sender, "+4412345");
  EXPECT_FALSE(m.binary);
  EXPECT_EQ(m.data, "hi");
  EXPECT_EQ(m.flags, 0u);

  // A header makes it binary even in the GSM alphabet: the septets stay
  // packed with their fill bit.
  m = DecodeReceivedPdu(kDeliverUdh);
  EXPECT_EQ(m.kind, ReceivedPduKind::kDeliver);
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.udh_hex, "050003AA0201");
  EXPECT_EQ(m.data, "D0");

  m = DecodeReceivedPdu(kReport);
  EXPECT_EQ(m.kind, ReceivedPduKind::kStatusReport);
  EXPECT_EQ(m.message_reference, 5);
  EXPECT_EQ(m.sender, "+447700900123");
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.flags, static_cast<uint32_t>(kFlagIsReceipt | kFlagReceiptDelivered));
  EXPECT_EQ(StatusReportTimestampKey(m), "190C1F173A3B00");

  // The modem's line ends at the first character that is not hexadecimal;
  // octets after the announced user data are not part of it.
  m = DecodeReceivedPdu(std::string(kDeliverText) + "FFFF\r\nOK\r\n");
  EXPECT_EQ(m.kind, ReceivedPduKind::kDeliver);
  EXPECT_EQ(m.data, "hi");

  EXPECT_EQ(DecodeReceivedPdu("0001050791442143F5000002E834").kind, ReceivedPduKind::kOtherType);
  EXPECT_EQ(DecodeReceivedPdu("0003").kind, ReceivedPduKind::kOtherType);
}

TEST(ReceivedPdu, StatusReportWithoutServiceCentrePart) {
  ReceivedPdu m = DecodeReceivedPdu(kReportWithoutSmsc);
  EXPECT_EQ(m.kind, ReceivedPduKind::kStatusReport);
  EXPECT_EQ(m.smsc, "");
  EXPECT_EQ(m.message_reference, 5);
  EXPECT_EQ(m.sender, "+447700900123");

  // Taken at its word, the first octet is a service-centre length.
  m = DecodeReceivedPdu(kReportWithoutSmsc, {.disable_invalid_status_report_check = true});
  EXPECT_NE(m.kind, ReceivedPduKind::kStatusReport);
  EXPECT_FALSE(m.smsc.empty());
}

TEST(ReceivedPdu, AlphanumericSenders) {
  // "Test" in four octets of packed septets, announced as 8 semi-octets.
  const std::string tail =
      "0000"
      "00000000000000"
      "02E834";
  ReceivedPdu m = DecodeReceivedPdu(
      "0004"
      "08D0"
      "D4F29C0E" +
      tail);
  EXPECT_EQ(m.kind, ReceivedPduKind::kDeliver);
  EXPECT_EQ(m.sender, "Test");

  // A modem with the length bug announces the same address as 5.
  const std::string buggy =
      "0004"
      "05D0"
      "D4F29C0E" +
      tail;
  m = DecodeReceivedPdu(buggy, {.alpha_sender_address_bug = true});
  EXPECT_EQ(m.sender, "Test");
  EXPECT_EQ(m.data, "hi");
  EXPECT_NE(DecodeReceivedPdu(buggy).sender, "Test");

  // Characters beyond ASCII arrive as UTF-8; a length of 0 with the bug is
  // an empty address, not a negative one.
  m = DecodeReceivedPdu(
      "0004"
      "04D0"
      "0111" +
      tail);  // '£' and '"' packed
  EXPECT_EQ(m.kind, ReceivedPduKind::kDeliver);
  EXPECT_EQ(m.sender, "\xC2\xA3\"");
  m = DecodeReceivedPdu(
      "0004"
      "00D0" +
          tail,
      {.alpha_sender_address_bug = true});
  EXPECT_EQ(m.kind, ReceivedPduKind::kDeliver);
  EXPECT_EQ(m.sender, "");
}

// A report with the given time stamps (TP-SCTS, TP-DT) and status.
ReceivedPdu Report(const std::string& scts, const std::string& dt, const std::string& status,
                   const std::string& recipient = "0C91447700091032") {
  return DecodeReceivedPdu(
      "0791447758100650"
      "06"
      "05" +
      recipient + scts + dt + status);
}

TEST(ReceivedPdu, ReportTimesAndTexts) {
  // 2025-12-31 19:28:59 at -04:30; 2026-01-01 00:01:02 at +05:45.
  ReceivedPdu m = Report("52211391829589", "62101000102032", "02");
  ASSERT_EQ(m.kind, ReceivedPduKind::kStatusReport);
  EXPECT_EQ(m.submitted.zone_quarters, -18);
  EXPECT_EQ(m.reported.zone_quarters, 23);
  EXPECT_EQ(StatusReportText(m),
            "Report: +447700900123 SMSC: +447785016005 Submitted: 2025-12-31 19:28:59 -0430 "
            "Reported: 2026-01-01 00:01:02 +0545 Status: 02 (Forwarded: Message replaced)");
  EXPECT_EQ(ModemReceiptText(m, "1A2B3C4D"),
            "id:1A2B3C4D sub:001 dlvrd:001 submit date:2512311928 done date:2601010001 "
            "stat:DELIVRD err:002");
  EXPECT_EQ(m.flags, static_cast<uint32_t>(kFlagIsReceipt | kFlagReceiptDelivered));

  m = Report("52211391829500", "62101000102000", "00");
  EXPECT_EQ(ModemReceiptText(m, ""),
            "id:unknown sub:001 dlvrd:001 submit date:2512311928 done date:2601010001 "
            "stat:DELIVRD err:000");

  // Two-digit years: 79 is 2079, 80 is 1980.
  m = Report("97101000000000", "08101000000000", "00");
  EXPECT_EQ(m.submitted.year, 2079);
  EXPECT_EQ(m.reported.year, 1980);

  // Long addresses: the report is cut to 160 characters ending in ')'.
  m = DecodeReceivedPdu(
      "0B911032547698103254769806"
      "05"
      "14912143658709214365870952211391829589"
      "62101000102032"
      "62");
  ASSERT_EQ(m.kind, ReceivedPduKind::kStatusReport);
  const std::string text = StatusReportText(m);
  EXPECT_EQ(text.size(), kReportTextMax);
  EXPECT_EQ(text.back(), ')');
  EXPECT_EQ(text.substr(0, 30), "Report: +12345678901234567890 ");
}

// A modem in text mode gives a status report as fields on one line; it
// reads as the same report in PDU mode does, but for the service centre that
// text mode does not give: reference, recipient, times, time-stamp key,
// flags and receipt text.
TEST(ReceivedPdu, TextModeStatusReports) {
  const struct {
    const char* fields;
    ReceivedPdu pdu;
  } same[] = {
      {R"(6,5,"+447700900123",145,"25/12/31,19:28:59-18","26/01/01,00:01:02+23",2)",
       Report("52211391829589", "62101000102032", "02")},
      // Blanks after the commas, no zones, an international number without
      // its '+', a failed delivery.
      {R"(6, 5, "447700900123", 145, "25/12/31,19:28:59", "26/01/01,00:01:02", 70)",
       Report("52211391829500", "62101000102000", "46")},
      {R"(6,5,"+447700900123",145,"79/01/01,00:00:00+00","80/01/01,00:00:00+00",48)",
       Report("97101000000000", "08101000000000", "30")},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.fields);
    ASSERT_EQ(c.pdu.kind, ReceivedPduKind::kStatusReport);
    ReceivedPdu m;
    ASSERT_TRUE(ParseTextModeStatusReport(c.fields, m));
    EXPECT_EQ(m.kind, ReceivedPduKind::kStatusReport);
    EXPECT_EQ(m.message_reference, c.pdu.message_reference);
    EXPECT_EQ(m.sender, c.pdu.sender);
    EXPECT_EQ(m.status, c.pdu.status);
    EXPECT_EQ(m.flags, c.pdu.flags);
    EXPECT_EQ(m.smsc, "");
    EXPECT_EQ(m.submitted.year, c.pdu.submitted.year);
    EXPECT_EQ(m.submitted.zone_quarters, c.pdu.submitted.zone_quarters);
    EXPECT_EQ(m.reported.zone_quarters, c.pdu.reported.zone_quarters);
    EXPECT_EQ(StatusReportTimestampKey(m), StatusReportTimestampKey(c.pdu));
    EXPECT_EQ(ModemReceiptText(m, "1A2B3C4D"), ModemReceiptText(c.pdu, "1A2B3C4D"));
  }
  ReceivedPdu m;
  ASSERT_TRUE(ParseTextModeStatusReport(R"(6,200,,,"25/12/31,19:28:59","26/01/01,00:01:02",0)", m));
  EXPECT_EQ(m.message_reference, 200);
  EXPECT_EQ(m.sender, "");  // no recipient given

  // What is no text-mode report leaves the report as it was.
  for (const char* fields : {
           R"("+4412345",,"24/06/30,23:59:58+04")",  // the fields of a +CMT
           R"(6,5,"+447700900123",145,"25/12/31,19:28:59","26/01/01,00:01:02")",
           R"(6,5,"+447700900123",145,"25/12/31,19:28:59","26/01/01,00:01:02",0,1)",
           R"(6,256,"+447700900123",145,"25/12/31,19:28:59","26/01/01,00:01:02",0)",
           R"(6,5,"+447700900123",145,"25/12/31,19:28:59","26/01/01,00:01:02",256)",
           R"(6,5,,,25/12/31,19:28:59,26/01/01,00:01:02,0)",
           R"(6,5,,,"25-12-31,19:28:59","26/01/01,00:01:02",0)",
           R"(6,5,,,"25/12/31,19:28:59+80","26/01/01,00:01:02",0)",
           R"(6,5,,,"25/12/31,19:28:59+4x","26/01/01,00:01:02",0)",
           R"(6,5,"+4477,145,"25/12/31,19:28:59","26/01/01,00:01:02",0)",
           "",
       }) {
    ReceivedPdu untouched;
    untouched.sender = "as it was";
    EXPECT_FALSE(ParseTextModeStatusReport(fields, untouched)) << fields;
    EXPECT_EQ(untouched.sender, "as it was");
    EXPECT_EQ(untouched.kind, ReceivedPduKind::kUnknown);
  }
}

TEST(ReceivedPdu, StatusTexts) {
  const struct {
    uint8_t status;
    const char* text;
  } cases[] = {
      {0x00, "(Delivered)"},
      {0x02, "(Forwarded: Message replaced)"},
      {0x03, "(Error: Message not Delivered)"},
      {0x10, "(Error: Message not Delivered)"},
      {0x25, "(Temp Error: Error at recipient)"},
      {0x26, "(Temp Error: Unknown error)"},
      {0x30, "(Temp Error: Unknown error)"},
      {0x3F, "(Temp Error: Unknown error)"},
      {0x40, "(Error: Remote Procedure Error)"},
      {0x49, "(Error: Message does not exist)"},
      {0x4A, "(Error: Message not Delivered)"},
      {0x65, "(Error: Error at recipient)"},
      {0x66, "(Error: Message not Delivered)"},
      {0xFF, "(Error: Message not Delivered)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusReportStatusText(c.status), c.text) << +c.status;
  // A completed transaction (delivered, forwarded without confirmation,
  // replaced) is a delivered receipt; a temporary error while the centre
  // still tries an en-route one; the centre's giving up (0x40 and on, 0x60
  // and on) and the values that say nothing of the kind a failed one.
  const struct {
    const char* status;
    uint32_t flag;
    const char* text;
  } receipts[] = {
      {"00", kFlagReceiptDelivered, "dlvrd:001 "},
      {"00", kFlagReceiptDelivered, "stat:DELIVRD err:000"},
      {"01", kFlagReceiptDelivered, "dlvrd:001 "},
      {"01", kFlagReceiptDelivered, "stat:DELIVRD err:001"},
      {"02", kFlagReceiptDelivered, "stat:DELIVRD err:002"},
      {"03", kFlagReceiptFailed, "stat:REJECTD err:003"},
      {"20", kFlagReceiptEnRoute, "stat:ENROUTE err:020"},
      {"30", kFlagReceiptEnRoute, "stat:ENROUTE err:030"},
      {"3F", kFlagReceiptEnRoute, "dlvrd:000 "},
      {"3F", kFlagReceiptEnRoute, "stat:ENROUTE err:03F"},
      {"40", kFlagReceiptFailed, "stat:REJECTD err:040"},
      {"1F", kFlagReceiptFailed, "stat:REJECTD err:01F"},
      {"60", kFlagReceiptFailed, "stat:REJECTD err:060"},
      {"A0", kFlagReceiptFailed, "stat:REJECTD err:0A0"},
  };
  for (const auto& r : receipts) {
    SCOPED_TRACE(r.status);
    ReceivedPdu m = Report("52211332859500", "62101000102000", r.status);
    EXPECT_EQ(m.flags, static_cast<uint32_t>(kFlagIsReceipt | r.flag));
    EXPECT_NE(ModemReceiptText(m, "X").find(r.text), std::string::npos) << ModemReceiptText(m, "X");
  }
}

TEST(ReceivedPdu, EveryTruncationFailsCleanly) {
  for (const char* full : {kDeliverText, kDeliverUdh, kReport, kReportWithoutSmsc}) {
    const std::string pdu = full;
    ASSERT_NE(DecodeReceivedPdu(pdu).kind, ReceivedPduKind::kUnknown) << pdu;
    for (size_t chars = 0; chars < pdu.size(); chars += 2) {
      const ReceivedPdu m = DecodeReceivedPdu(pdu.substr(0, chars));
      EXPECT_EQ(m.kind, ReceivedPduKind::kUnknown) << pdu.substr(0, chars);
      EXPECT_TRUE(m.data.empty());
    }
  }
}

TEST(ReceivedPdu, LengthsThatDoNotFitAreRejected) {
  const std::string ts = "42600332958500";
  const struct {
    const char* name;
    std::string pdu;
  } cases[] = {
      {"not hexadecimal", "ZZ04"},
      {"service-centre part past the end", "FF914477"},
      {"address past the end", "0004FF91" + std::string(40, '1')},
      {"user data past its length", "000405812143F50000" + ts + "03E834"},
      {"8-bit user data past its length", "000405812143F50004" + ts + "03ABCD"},
      {"header flag without user data", "004405812143F50004" + ts + "00"},
      {"header longer than the user data", "004405812143F50004" + ts + "040501020304"},
      {"header past the announced septets", "004405812143F50000" + ts + "06050003AA0201D0"},
      {"report without its status",
       "000605"
       "05912143F5" +
           ts + ts},
  };
  for (const auto& c : cases) {
    const ReceivedPdu m = DecodeReceivedPdu(c.pdu);
    EXPECT_EQ(m.kind, ReceivedPduKind::kUnknown) << c.name;
    EXPECT_TRUE(m.udh_hex.empty() && m.data.empty()) << c.name;
  }
  // What was read before the PDU gave out stays for the caller's log line.
  EXPECT_EQ(DecodeReceivedPdu("000405812143F50000" + ts + "03E834").sender, "12345");
}

TEST(ReceivedPdu, SeptetZeroAtTheEndOfAGroupIsText) {
  // "abcdefg@": eight septets in seven octets, the last septet 0.
  ReceivedPdu m = DecodeReceivedPdu(
      "000405812143F50000"
      "42600332958500"
      "08"
      "61F1985C369F01");
  EXPECT_EQ(m.data, "abcdefg@");
  // With a length of 7 the same octets hold seven characters.
  m = DecodeReceivedPdu(
      "000405812143F50000"
      "42600332958500"
      "07"
      "61F1985C369F01");
  EXPECT_EQ(m.data, "abcdefg");
}

}  // namespace
}  // namespace gw
