#include "relay/external/mm7_tracking.h"

#include <gtest/gtest.h>

#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::WriteFile;

TEST(MessageIdEscapeTest, EscapesAndRestores) {
  struct Case {
    const char* plain;
    const char* escaped;
  };
  const Case cases[] = {
      {"abc.DEF-1_2:3", "abc.DEF-1_2:3"},
      {"a/b@host", "a-x2Fx-b-x40x-host"},
      {"sp ace", "sp-x20x-ace"},
      {"\xC3\xA9", "-xC3x--xA9x-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeMessageID(c.plain), c.escaped) << c.plain;
    EXPECT_EQ(UnescapeMessageID(c.escaped), c.plain) << c.escaped;
  }
  // Text that only looks like an escape stays.
  EXPECT_EQ(UnescapeMessageID("-xZZx- -x2F -x2Fx"), "-xZZx- -x2F -x2Fx");
}

TEST(XmlElementTest, FindsElementsByPathAndOccurrence) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\r\n"
      "<env:Envelope xmlns:env=\"x\"><env:Header>"
      "<mm7:TransactionID env:mustUnderstand=\"1\"> T-1 </mm7:TransactionID></env:Header>"
      "<env:Body><SubmitRsp a='x>y'>"
      "<Status><StatusCode>1000</StatusCode><StatusText>Success &amp; more</StatusText></Status>"
      "<MessageIDx>wrong</MessageIDx><MessageID>id-1</MessageID>"
      "<Item>one</Item><Item><Item>inner</Item></Item><Empty/>"
      "<Recipient>\r\n  <Number> +49123 </Number>\r\n</Recipient>"
      "</SubmitRsp></env:Body></env:Envelope>";
  struct Case {
    const char* path;
    int occurrence;
    bool found;
    const char* content;
  };
  const Case cases[] = {
      {"TransactionID", 0, true, "T-1"},
      {"transactionid", 0, true, "T-1"},
      {"Envelope/Body/SubmitRsp/Status/StatusCode", 0, true, "1000"},
      {"StatusText", 0, true, "Success &amp; more"},
      {"MessageID", 0, true, "id-1"},
      {"Item", 0, true, "one"},
      {"Item", 1, true, "<Item>inner</Item>"},
      {"Item", 2, true, "inner"},
      {"Item", 3, false, ""},
      {"Empty", 0, true, ""},
      {"Body/Status/Missing", 0, false, ""},
      {"Status/StatusCod", 0, false, ""},
      {"", 0, false, ""},
  };
  for (const auto& c : cases) {
    std::string_view content;
    EXPECT_EQ(FindXmlElement(c.path, c.occurrence, doc, content), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(content, c.content) << c.path;
    }
  }
  std::string text;
  EXPECT_TRUE(GetXmlElementText("Recipient", true, doc, text));
  EXPECT_EQ(text, "+49123");
  EXPECT_TRUE(GetXmlElementText("StatusText", false, doc, text, 8));
  EXPECT_EQ(text, "Success");
  text = "old";
  EXPECT_FALSE(GetXmlElementText("Nothing", false, doc, text));
  EXPECT_EQ(text, "");
}

TEST(XmlElementTest, UnfinishedDocumentsAreNotFound) {
  const char* docs[] = {"<A><B>x</B>", "<A x=\"unterminated>", "<A", "<A><B></A"};
  for (const char* d : docs) {
    std::string_view content;
    EXPECT_FALSE(FindXmlElement("A/B/C", 0, d, content)) << d;
  }
  std::string_view content;
  EXPECT_FALSE(FindXmlElement(std::string(2000, 'a'), 0, "<a/>", content));
}

TEST(XmlElementTest, RemoveCrLfDropsLineBreaksAndIndent) {
  std::string s = "<a>\r\n  <b>x y</b>\n\t<c/>\r\n";
  RemoveCRLF(s);
  EXPECT_EQ(s, "<a><b>x y</b><c/>");
}

class Mm7TrackingTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    ResetMm7TrackingMonthForTesting();
  }
  void SetDate(int year, int month, int day) {
    platform::LocalTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = 12;
    clock_.Set(platform::FromLocalTime(t));
  }
  std::string VaspOut(const std::string& name) { return Path("VASPOUT/" + name); }

  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
};

TEST_F(Mm7TrackingTest, MapsPeerIdsForThisAndLastMonthOnly) {
  SetDate(2024, 12, 10);
  ASSERT_TRUE(AddMM7MessageIDTracking("peer-id-000000000001", "own-1"));
  ASSERT_TRUE(AddMM7MessageIDTracking("peer-id-000000000002", "own-2"));
  // Same first bytes, different ids: both kept apart.
  std::string own = "unchanged";
  EXPECT_FALSE(FindMM7MessageIDTracking("peer-id-000000000003", own));
  EXPECT_EQ(own, "unchanged");
  ASSERT_TRUE(FindMM7MessageIDTracking("PEER-ID-000000000001", own));
  EXPECT_EQ(own, "own-1");
  // A second recording replaces the first.
  ASSERT_TRUE(AddMM7MessageIDTracking("peer-id-000000000001", "own-1b"));
  ASSERT_TRUE(FindMM7MessageIDTracking("peer-id-000000000001", own));
  EXPECT_EQ(own, "own-1b");
  EXPECT_TRUE(Exists(VaspOut("ID202412.K2I")));
  EXPECT_TRUE(Exists(VaspOut("ID202412.K2A")));

  // January of the next year still sees December's file.
  SetDate(2025, 1, 3);
  ASSERT_TRUE(FindMM7MessageIDTracking("peer-id-000000000002", own));
  EXPECT_EQ(own, "own-2");
  // Two months on it is gone.
  SetDate(2025, 2, 3);
  own = "x";
  EXPECT_FALSE(FindMM7MessageIDTracking("peer-id-000000000002", own));
  EXPECT_EQ(own, "x");
}

TEST_F(Mm7TrackingTest, FirstRecordingOfAMonthDeletesOlderFiles) {
  platform::EnsureDirectory(Path("VASPOUT"));
  for (const char* name : {"ID202401.K2I", "ID202401.K2A", "id202402.k2a", "ID202403.K2A",
                           "IDNOTES.TXT", "OTHER.K2A"}) {
    WriteFile(VaspOut(name), "x");
  }
  SetDate(2024, 4, 1);
  ASSERT_TRUE(AddMM7MessageIDTracking("p", "o"));
  EXPECT_FALSE(Exists(VaspOut("ID202401.K2I")));
  EXPECT_FALSE(Exists(VaspOut("ID202401.K2A")));
  EXPECT_FALSE(Exists(VaspOut("id202402.k2a")));
  EXPECT_TRUE(Exists(VaspOut("ID202403.K2A")));
  EXPECT_TRUE(Exists(VaspOut("IDNOTES.TXT")));
  EXPECT_TRUE(Exists(VaspOut("OTHER.K2A")));
  EXPECT_TRUE(Exists(VaspOut("ID202404.K2I")));
  // A half pair of this month is left alone and cannot be used.
  SetDate(2024, 5, 1);
  WriteFile(VaspOut("ID202405.K2A"), "x");
  EXPECT_FALSE(AddMM7MessageIDTracking("p", "o"));
  EXPECT_FALSE(Exists(VaspOut("ID202405.K2I")));
}

}  // namespace
}  // namespace gw
