#include "core/mms_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http_server.h"
#include "core/mms_headers.h"

namespace gw {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromText(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The relay's text line of one written field.
std::string LineOf(const Bytes& field) {
  MmsHeaderLineOptions options;
  options.dialect = MmsTextDialect::kRelay;
  return DecodeMmsHeaderLines(field, options);
}

TEST(MmsFields, NamesOfTheTextForms) {
  struct Case {
    const char* name;
    uint8_t code;
  } cases[] = {
      {"X-MMS-Message-type", 0x8C},
      {"Message-type", 0x8C},
      {"x-mms-mms-version", 0x8D},
      {"MMS-version", 0x8D},
      {"X-MMS-Read-Reply", 0x90},
      {"X-Mms-Read-Report", 0x90},
      {"Read-reply", 0x90},
      {"X-Mms-Status", 0x95},
      {"Status", 0x95},
      {"X-Mms-Read-Status", 0x9B},
      {"Transaction-id", 0x98},
      {" Subject ", 0x96},
      {"X-Mms-Message-ID", 0x8B},
      {"Content-Type", 0},
      {"X-Mms-", 0},
      {"X-Mms-MM-Status-Code", 0},
      {"Received", 0},
      {"X-Mms-Retrieve-Status", 0x99},
  };
  for (const Case& c : cases) EXPECT_EQ(MmsFieldCodeOfName(c.name), c.code) << c.name;
}

// Every line the relay writes for a field comes back from its field.
TEST(MmsFields, RelayLinesRoundTrip) {
  for (const char* line : {"Message-type: m-retrieve-conf",
                           "Message-type: m-delivery-ind",
                           "MMS-version: 1.2",
                           "MMS-version: 1",
                           "Transaction-id: T-42",
                           "Message-id: 2024/12@host",
                           "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                           "From: +4479/TYPE=PLMN",
                           "From: Insert-address-token",
                           "To: a@b.example",
                           "Cc: +1/TYPE=PLMN",
                           "Bcc: +2/TYPE=PLMN",
                           "Subject: Hello there",
                           "Delivery-report: Yes",
                           "Read-reply: No",
                           "Priority: high",
                           "Message-class: Advertisement",
                           "Sender-visibility: Hide",
                           "Status: Rejected",
                           "Status: Unrecognised",
                           "X-Mms-Read-Status: Deleted",
                           "X-Mms-Retrieve-Status: Error-permanent-message-not-found",
                           "X-Mms-Retrieve-Text: gone",
                           "X-Mms-Distribution-Indicator: No",
                           "Expiry: 604800",
                           "Delivery-time: Mon, 01 Jan 2024 10:00:00 GMT"}) {
    const std::string_view text(line);
    const size_t colon = text.find(':');
    Bytes field;
    ASSERT_EQ(
        WriteMmsField(MmsFieldCodeOfName(text.substr(0, colon)), text.substr(colon + 1), field),
        MmsFieldWrite::kWritten)
        << line;
    EXPECT_EQ(LineOf(field), std::string(line) + "\r\n");
  }
}

TEST(MmsFields, ValueForms) {
  struct Case {
    const char* name;
    std::string value;
    Bytes field;
  } cases[] = {
      // The compose file's spellings.
      {"X-MMS-Priority", "Normal", {0x8F, 0x81}},
      {"X-MMS-Message-Class", "Informational", {0x8A, 0x82}},
      {"X-MMS-Delivery-Report", "yes", {0x86, 0x80}},
      {"X-MMS-MMS-Version", "1.0", {0x8D, 0x90}},
      // An encoded word of the compose file becomes a utf-8 Encoded-string.
      {"Subject", "=?utf-8?Q?Gr=C3=BC=C3=9Fe?=",
       FromText(std::string("\x96\x09\xEAGr\xC3\xBC\xC3\x9F"
                            "e\0",
                            11))},
      // A From address is an Encoded-string inside a Value-length.
      {"From", "Joe <joe@x.example>",
       FromText(std::string("\x89\x15\x80Joe <joe@x.example>\0", 23))},
      // A mail date with its zone, and a relative expiry.
      {"Date", "Sun, 6 Nov 1994 09:49:37 +0100 (CET)", {0x85, 0x04, 0x2E, 0xBC, 0x98, 0xA1}},
      {"Expiry", "3600", {0x88, 0x04, 0x81, 0x02, 0x0E, 0x10}},
      // Control bytes do not reach a text, also not through an encoded word;
      // a text led by an 8-bit octet is quoted.
      {"Subject",
       "=?utf-8?Q?Hi=0D=0ATo=3A x?=", FromText(std::string("\x96\x0B\xEAHi  To: x\0", 13))},
      {"Message-ID",
       "a\x01"
       "b",
       FromText(std::string("\x8B"
                            "ab\0",
                            4))},
      {"Transaction-ID", "\xC3\xA9", FromText(std::string("\x98\x7F\xC3\xA9\0", 5))},
  };
  for (const Case& c : cases) {
    Bytes field;
    EXPECT_EQ(WriteMmsField(MmsFieldCodeOfName(c.name), c.value, field), MmsFieldWrite::kWritten)
        << c.name;
    EXPECT_EQ(field, c.field) << c.name << ": " << c.value;
  }
}

TEST(MmsFields, ValuesAFieldCannotCarry) {
  struct Case {
    const char* name;
    const char* value;
    MmsFieldWrite result;
  } cases[] = {
      {"Priority", "urgent", MmsFieldWrite::kBadValue},
      {"X-Mms-Status", "Bogus", MmsFieldWrite::kBadValue},
      {"Date", "yesterday", MmsFieldWrite::kBadValue},
      {"Date", "Thu, 01 Jan 1920 00:00:00 GMT", MmsFieldWrite::kBadValue},
      {"MMS-Version", "8.0", MmsFieldWrite::kBadValue},
      {"MMS-Version", "1.x", MmsFieldWrite::kBadValue},
      {"Expiry", "99999999999", MmsFieldWrite::kBadValue},
      {"Subject", "  ", MmsFieldWrite::kEmpty},
      {"Message-ID", "\x01\x02", MmsFieldWrite::kEmpty},
  };
  for (const Case& c : cases) {
    Bytes field = {1, 2, 3};
    EXPECT_EQ(WriteMmsField(MmsFieldCodeOfName(c.name), c.value, field), c.result)
        << c.name << ": " << c.value;
    EXPECT_TRUE(field.empty());
  }
  EXPECT_EQ(MmsMessageTypeOctet(" m-read-rec-ind"), 0x87);
  EXPECT_EQ(MmsMessageTypeOctet("MM4_delivery_report.REQ"), std::nullopt);
}

TEST(InternetDate, HttpAndMailForms) {
  constexpr int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "6 Nov 94 08:49:37 UT", "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994", "Sun, 6 Nov 1994 03:49:37 -0500 (EST)",
        "Sun, 6 Nov 1994 03:49:37 EST", "sun, 06 nov 1994 10:19:37 +0130"}) {
    EXPECT_EQ(ParseInternetDate(text), k1994) << text;
  }
  EXPECT_EQ(ParseInternetDate("1 Jan 2024 00:00 GMT"), 1704067200);
  for (const char* bad : {"", "Sun, 06 Nov 1994", "31 Feb 2024 00:00:00", "06 Nov 1994 25:00:00",
                          "06 Nov 1994 08:49:37 +01", "06 Nov 1969 08:49:37", "x 1 Jan 2024 1:00",
                          "1 2 3 Jan 2024 00:00:00"}) {
    EXPECT_EQ(ParseInternetDate(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace gw
