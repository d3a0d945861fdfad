#include "web/distribution_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/spool_test_support.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

WebRequest Get(const std::string& target) {
  return WebRequest("GET " + target + " HTTP/1.0\r\n\r\n");
}

const std::string kHtmlHead =
    "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n"
    "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n";
const std::string kPlainHead =
    "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n"
    "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n";

TEST(ImportTextTest, EntriesAndSeparators) {
  const std::vector<ImportEntry> entries = ParseImportText(
      "0770 - Ann\r\n"
      "  +44 (0)7700;Bob Smith  \n"
      "123,Carol, Jr\n"
      "none - Nobody\n"
      "\t456\n" +
      std::string(150, '9') + " - Long\n");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].number, "0770");
  EXPECT_EQ(entries[0].name, "Ann");
  // The number stops at the blank; the rest of the line is the name.
  EXPECT_EQ(entries[1].number, "+44");
  EXPECT_EQ(entries[1].name, "(0)7700;Bob Smith");
  EXPECT_EQ(entries[2].number, "123");
  EXPECT_EQ(entries[2].name, "Carol, Jr");
  // "none" cleans to nothing: that line gives no entry.
  EXPECT_EQ(entries[3].number, "456");
  EXPECT_EQ(entries[3].name, "");
  EXPECT_EQ(entries[4].number, std::string(100, '9'));
  EXPECT_EQ(entries[4].name, "Long");
}

TEST(ImportTextTest, AddressBookOrder) {
  std::vector<std::string> lines = {"0770 - bob", "0771", "0772 -  Ann", "0773 - Carl", "0774"};
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return CompareListEntriesNoCase(a, b) < 0;
  });
  EXPECT_EQ(lines,
            (std::vector<std::string>{"0771", "0774", "0772 -  Ann", "0770 - bob", "0773 - Carl"}));
}

class ListsTest : public testing_support::SpoolTest {
 protected:
  std::string Lists(const std::string& query, const std::string& account = "acme") {
    return DistributionListRequest(Get("/DLists?" + query), account);
  }
  std::string Book(const std::string& query, const std::string& account = "acme") {
    return AddressBookRequest(Get("/AddrBook?" + query), account);
  }
  void Template(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(Path("HTML"));
    WriteFile(Path("HTML/" + name), text);
  }
};

TEST_F(ListsTest, MembersAddDeleteAndListAnswers) {
  Lists("DListName=Friends&DListMemberAction=Add&DListMember=+0770%20ignored&DListMemberName=Ann");
  Lists("DListName=Friends&DListMemberAction=Add&DListMember=0771");
  // An existing key keeps its line.
  Lists("DListName=Friends&DListMemberAction=Add&DListMember=0770&DListMemberName=Other");
  EXPECT_EQ(ReadFile(Path("DLists/acme/Friends.TXT")), "0770 - Ann\r\n0771\r\n");
  // A member with a name goes to the address book too.
  EXPECT_EQ(ReadFile(Path("DLists/acme/ADDRESS.LST")), "0770 - Ann\r\n");

  EXPECT_EQ(Lists("DListName=friends&DListAction=List"),
            kPlainHead + "OK : friends\r\n0770 - Ann\r\n0771\r\n");
  EXPECT_EQ(Lists("DListName=Enemies&DListAction=List"),
            kPlainHead + "ERROR : Enemies not found\r\n");
  Lists("DListName=Family&DListAction=Add");
  EXPECT_EQ(Lists("DListAction=list"), kPlainHead + "Family\r\nFriends\r\n");
  // Another account, and anonymous requests, have lists of their own.
  EXPECT_EQ(Lists("DListAction=List", "bob"), kPlainHead);
  EXPECT_EQ(Lists("DListAction=List", ""), kPlainHead);

  // Deleting the last member deletes the list.
  Lists("DListName=Friends&DListMemberAction=Delete&DListMember=0770");
  EXPECT_EQ(ReadFile(Path("DLists/acme/Friends.TXT")), "0771\r\n");
  Lists("DListName=Friends&DListMemberAction=Delete&DListMember=0771");
  EXPECT_FALSE(Exists(Path("DLists/acme/Friends.TXT")));
  Lists("DListName=Family&DListAction=Delete");
  EXPECT_EQ(Lists("DListAction=List"), kPlainHead);
}

TEST_F(ListsTest, ImportsKeepFirstInListsAndLastInTheBook) {
  const std::string data = "0770+-+Ann%0D%0A0770,Anne%0D%0A0771";
  Lists("DListName=Team&DListAction=Import&DListImportData=" + data);
  EXPECT_EQ(ReadFile(Path("DLists/acme/Team.TXT")), "0770 - Ann\r\n0771\r\n");
  Book("AddrBookAction=Import&AddrBookImportData=" + data);
  EXPECT_EQ(ReadFile(Path("DLists/acme/ADDRESS.LST")), "0770 - Anne\r\n0771\r\n");
  // Replace starts from an empty file.
  Lists("DListName=Team&DListAction=Import&DListImportReplace=Yes&DListImportData=0999");
  EXPECT_EQ(ReadFile(Path("DLists/acme/Team.TXT")), "0999\r\n");
  EXPECT_EQ(Book("AddrBookMemberAction=List"),
            kPlainHead + "OK : ADDRESS.LST\r\n0770 - Anne\r\n0771\r\n");
  EXPECT_EQ(Book("AddrBookMemberAction=List", "nobody"),
            kPlainHead + "ERROR : ADDRESS.LST not found\r\n");
}

TEST_F(ListsTest, LargeImportsAreCappedAndStayLinear) {
  std::string data;
  for (size_t n = 1; n <= kListTableMax + 500; ++n) data += std::to_string(n) + "%0A";
  testing::internal::CaptureStderr();
  Book("AddrBookAction=Import&AddrBookImportData=" + data);
  Book("AddrBookAction=Import&AddrBookImportData=" + data);
  Lists("DListName=Big&DListAction=Import&DListImportData=" + data);
  const std::string debug = testing::internal::GetCapturedStderr();
  // At most kListTableMax entries are taken from one import.
  EXPECT_NE(debug.find("addrbookMember = 100000\r\naddrbookMemberName = \r\n"), std::string::npos);
  EXPECT_EQ(debug.find("Member = 100001\r\n"), std::string::npos);
  EXPECT_NE(debug.find("dlistMember = 1\r\ndlistMemberName = \r\n"), std::string::npos);
  for (const char* file : {"DLists/acme/ADDRESS.LST", "DLists/acme/Big.TXT"}) {
    const std::string text = ReadFile(Path(file));
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), kListTableMax);
    EXPECT_EQ(text.substr(0, 3), "1\r\n") << file;
  }
}

TEST_F(ListsTest, NamesStayInsideAndValuesStayOnTheirLine) {
  Lists("DListName=../../GORVAN&DListMemberAction=Add&DListMember=1");
  Lists("DListName=..%2F..%2Fx%5Cy&DListMemberAction=Add&DListMember=2");
  Lists("DListName=Evil&DListMemberAction=Add&DListMember=3&DListMemberName=Ann%0D%0A666+-+Eve");
  AddressBookRequest(Get("/AddrBook?AddrBookMemberAction=Add&AddrBookMember=4&AddrBookMemberName="
                         "x%0A5"),
                     "../../acme2");
  // Everything landed in the accounts' directories, one line a value.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (e.is_regular_file()) files.push_back(e.path().lexically_relative(dir_.path()).string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected = {"DLists/.._.._acme2/ADDRESS.LST",
                                       "DLists/acme/.._.._GORVAN.TXT", "DLists/acme/.._.._x_y.TXT",
                                       "DLists/acme/ADDRESS.LST", "DLists/acme/Evil.TXT"};
  for (const std::string& f : files) {
    if (f.rfind("DLists/", 0) == 0) continue;
    EXPECT_TRUE(f.rfind("GORVAN", 0) == 0 || f.rfind("PLENKO", 0) == 0) << f;
  }
  files.erase(std::remove_if(files.begin(), files.end(),
                             [](const std::string& f) { return f.rfind("DLists/", 0) != 0; }),
              files.end());
  EXPECT_EQ(files, expected);
  EXPECT_EQ(ReadFile(Path("DLists/acme/Evil.TXT")), "3 - Ann666 - Eve\r\n");
  EXPECT_EQ(ReadFile(Path("DLists/.._.._acme2/ADDRESS.LST")), "4 - x5\r\n");
}

TEST_F(ListsTest, AddressBookDeletesListsAndLines) {
  Lists("DListName=Friends&DListMemberAction=Add&DListMember=1");
  Book("AddrBookMemberAction=Add&AddrBookMember=0770&AddrBookMemberName=Ann");
  Book("AddrBookMemberAction=Add&AddrBookMember=0771&AddrBookMemberName=Bob");
  Book("AddrBookMemberAction=Add&AddrBookMember=0770&AddrBookMemberName=Anne");
  EXPECT_EQ(ReadFile(Path("DLists/acme/ADDRESS.LST")), "0771 - Bob\r\n0770 - Anne\r\n");
  Book("AddrBookMemberAction=Delete&AddrBookMember=%23Friends+%5BDList%5D,0770");
  EXPECT_FALSE(Exists(Path("DLists/acme/Friends.TXT")));
  EXPECT_EQ(ReadFile(Path("DLists/acme/ADDRESS.LST")), "0771 - Bob\r\n");
  // Without a template the answer is 404; the emptied book is made again
  // (empty) for the page.
  EXPECT_EQ(Book("AddrBookMemberAction=Delete&AddrBookMember=0771"),
            "HTTP/1.0 404 Not Found\r\n\r\n");
  EXPECT_EQ(ReadFile(Path("DLists/acme/ADDRESS.LST")), "");
}

TEST_F(ListsTest, PagesFromTemplates) {
  Template("DList Index.htm", "<ul>\r\n<li>@@DListIndex@@</li>\r\n</ul>\r\n");
  Template("DList Members.htm",
           "<h1>@@DListName@@</h1>\r\n<p>@@DListMembers@@\r\n<i>@@AddrBookMembers@@</i>\r\n");
  Template("Address Book.htm", "<b>@@AddrBookMembers@@</b>\r\n");
  Lists("DListName=B%26B&DListMemberAction=Add&DListMember=1&DListMemberName=Zed<x>");
  Book("AddrBookMemberAction=Add&AddrBookMember=2&AddrBookMemberName=amy");
  Book("AddrBookMemberAction=Add&AddrBookMember=3");
  Lists("DListName=alpha&DListAction=Add");

  EXPECT_EQ(Lists(""), kHtmlHead + "<ul>\r\n<li>alpha</li>\r\n<li>B&amp;B</li>\r\n</ul>\r\n");
  EXPECT_EQ(Lists("DListName=B%26B&DListMemberAction=Add&DListMember=4"),
            kHtmlHead +
                "<h1>B&amp;B</h1>\r\n<p>1 - Zed&lt;x&gt;\r\n<p>4\r\n"
                "<i>3</i>\r\n<i>2 - amy</i>\r\n<i>1 - Zed&lt;x&gt;</i>\r\n");
  EXPECT_EQ(Book(""), kHtmlHead +
                          "<b>#alpha [DList]</b>\r\n<b>#B&amp;B [DList]</b>\r\n"
                          "<b>3</b>\r\n<b>2 - amy</b>\r\n<b>1 - Zed&lt;x&gt;</b>\r\n");
  // A deleted list shows the index; an import without data its template, or
  // the members page when that template is missing.
  EXPECT_EQ(Lists("DListName=alpha&DListAction=Delete"),
            kHtmlHead + "<ul>\r\n<li>B&amp;B</li>\r\n</ul>\r\n");
  EXPECT_EQ(Lists("DListName=B%26B&DListAction=Import").substr(kHtmlHead.size(), 16),
            "<h1>B&amp;B</h1>");
  Template("DList Import.htm", "Import into @@DListName@@\r\n");
  EXPECT_EQ(Lists("DListName=B%26B&DListAction=Import"), kHtmlHead + "Import into B&amp;B\r\n");
}

}  // namespace
}  // namespace gw
