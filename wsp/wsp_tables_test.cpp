#include "wsp/wsp_tables.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

namespace varsk {
namespace {

TEST(WspTables, ContentTypesByNameAndCode) {
  EXPECT_EQ(WspContentTypeToCode("text/html"), 0x02);
  EXPECT_EQ(WspContentTypeToCode("TEXT/Html"), 0x02);
  EXPECT_EQ(WspContentTypeToCode("application/vnd.wv.csp.cir"), 0x46);
  // Parameters must be cut off by the caller; types beyond the table's end
  // are unknown here even where other tables know them.
  EXPECT_EQ(WspContentTypeToCode("text/html; charset=utf-8"), kNoContentTypeCode);
  EXPECT_EQ(WspContentTypeToCode("application/vnd.oma.dd+xml"), kNoContentTypeCode);

  EXPECT_EQ(WspCodeToContentType(0x83), "text/plain");  // top bit ignored
  EXPECT_EQ(WspCodeToContentType(0x0E), "multipart/byteranges");
  EXPECT_EQ(WspCodeToContentType(0x46), "application/vnd.wv.csp.cir");
  EXPECT_EQ(WspCodeToContentType(0x47), "application/unknown");
}

TEST(WspTables, CharsetsOfThisLibraryOnly) {
  EXPECT_EQ(WspCharsetToCode("UTF-8"), 106u);
  EXPECT_EQ(WspCharsetToCode("iso-8859-9"), 12u);
  EXPECT_EQ(WspCharsetToCode("shift-JIS"), 17u);
  EXPECT_EQ(WspCharsetToCode("Shift_JIS"), 17u);
  EXPECT_EQ(WspCharsetToCode("gb2312"), 0u);  // not in this library's table
  EXPECT_EQ(WspCharsetToCode("koi8-r"), 0u);
  EXPECT_EQ(WspCodeToCharset(17), "shift_JIS");
  EXPECT_EQ(WspCodeToCharset(2026), "big5");
  EXPECT_EQ(WspCodeToCharset(2025), "unknown");
}

TEST(WspTables, TransactionIdsWrapAtFifteenBits) {
  // Ids run 1..32767, 0 and again: the next 32768 calls give each 15-bit id
  // exactly once and never set the direction bit.
  std::set<uint16_t> seen;
  for (int i = 0; i < 32768; ++i) {
    uint16_t id = NextTransactionId();
    ASSERT_LT(id, 0x8000);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 32768u);
}

int64_t Seconds(platform::SystemTime t) {
  return platform::UnixSeconds(t);
}

// 6 November 1994 08:49:37 UTC.
constexpr int64_t kNov1994 = 784111777;

TEST(ParseHttpDate, LayoutsAndZones) {
  struct Case {
    const char* text;
    int64_t utc;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"sun, 06 nov 1994 08:49:37 ut", kNov1994},
      {"Nov 6 1994 08:49:37 GMT", kNov1994},
      {"Sun, 06 Nov 1994 10:19:37 +0130", kNov1994},
      {"Sun, 06 Nov 1994 03:49:37 -0500", kNov1994},
      // No seconds before the zone.
      {"Sun, 06 Nov 1994 08:49 GMT", kNov1994 - 37},
      // Out-of-range time fields become 0.
      {"Sun, 06 Nov 1994 24:61:37 GMT", kNov1994 - 8 * 3600 - 49 * 60},
      // Two-digit years: above 79 in the 1900s, else in the 2000s.
      {"Thu, 01 Jan 80 00:00:00 GMT", 315532800},
      {"Sun, 01 Jan 79 00:00:00 GMT", 3439756800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Seconds(ParseHttpDateInstant(c.text)), c.utc) << c.text;
  }
}

TEST(ParseHttpDate, WithoutZoneTheFieldsAreLocalTime) {
  setenv("TZ", "UTC-2", 1);
  tzset();
  EXPECT_EQ(Seconds(ParseHttpDateInstant("06 Nov 1994 10:49:37")), kNov1994);
  const platform::LocalTime local = ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(local.hour, 10);
  EXPECT_EQ(local.minute, 49);
  unsetenv("TZ");
  tzset();
}

TEST(ParseHttpDate, InvalidDatesGiveTheCurrentTime) {
  platform::FakeClock clock(platform::SystemTime{} + std::chrono::seconds(1700000000));
  platform::ScopedClock scoped(&clock);
  for (const char* text : {"Thu, 31 Apr 2003 10:00:00 GMT", "", "no date at all",
                           "Sat, 29 Feb 2003 10:00:00 GMT", "00 Jan 2003 10:00:00 GMT",
                           // Years and zones beyond what the clock holds.
                           "Sun, 06 Nov 9914 08:49:33 +0300", "Sun, 06 Nov 1601 08:49:33",
                           "Fri, 31 Dec 2261 23:59:59 -99999999"}) {
    EXPECT_EQ(Seconds(ParseHttpDateInstant(text)), 1700000000) << text;
  }
  // Only the start of a long text is looked at.
  std::string padded(kMaxDateText, ' ');
  EXPECT_EQ(Seconds(ParseHttpDateInstant(padded + "Sun, 06 Nov 1994 08:49:37 GMT")), 1700000000);
  EXPECT_EQ(Seconds(ParseHttpDateInstant(std::string(kMaxDateText - 40, ' ') +
                                         "Sun, 06 Nov 1994 08:49:37 GMT")),
            kNov1994);
}

TEST(FormatHttpDate, FromSeconds) {
  EXPECT_EQ(FormatHttpDateSeconds(kNov1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDateSeconds(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace varsk
