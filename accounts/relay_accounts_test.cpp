#include "accounts/relay_accounts.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/os/clock.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"

namespace gw::accounts {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<uint8_t> User(const std::string& phone, const std::string& alias,
                          const std::string& full_name) {
  std::vector<uint8_t> r(RELAY_USER_RECORD_SIZE, 0);
  SetTextField(r.data(), relay_user::kPhoneNumber, phone);
  SetTextField(r.data(), relay_user::kAlias, alias);
  SetTextField(r.data(), relay_user::kFullName, full_name);
  return r;
}

class RelayAccountsTest : public ::testing::Test {
 protected:
  RelayAccountsTest() : clock_(platform::FromLocalTime(At())), scoped_(&clock_) {
    platform::SetProgramDirectoryForTesting(dir_.path());
  }
  ~RelayAccountsTest() override { platform::SetProgramDirectoryForTesting(""); }

  static platform::LocalTime At() {
    platform::LocalTime t;
    t.year = 2026;
    t.month = 3;
    t.day = 7;
    t.hour = 9;
    t.minute = 5;
    t.second = 4;
    return t;
  }
  std::string Log() const { return ReadAll(dir_.file("USERDEF.LOG")); }

  platform::TempDir dir_;
  platform::FakeClock clock_;
  platform::ScopedClock scoped_;
};

TEST_F(RelayAccountsTest, UserChangesAreStoredAndLogged) {
  IndexFile f;
  ASSERT_EQ(PlenkoOpenUserFile(&f, INDEX_FILE_READ), 1);  // a fresh store is made empty
  EXPECT_EQ(f.record_length, RELAY_USER_RECORD_SIZE);
  PlenkoCloseUserFile(&f);
  EXPECT_EQ(PlenkoGetUserCount(), 0);

  auto bob = User("447700900123", "bob", "Bob Smith");
  ASSERT_EQ(PlenkoAddUser(bob.data()), 1);
  EXPECT_EQ(bob[RELAY_USER_RECORD_SIZE - 1], 1);
  auto renamed = User("447700900123", "BOB", "");
  ASSERT_EQ(PlenkoAddUser(renamed.data()), 1);
  auto ann = User("1234", "", "");
  ASSERT_EQ(PlenkoAddUser(ann.data()), 1);
  EXPECT_EQ(PlenkoDeleteUser("1234"), 1);
  EXPECT_EQ(PlenkoDeleteUser("99999"), 0);  // missing: no log entry

  EXPECT_EQ(Log(),
            "--------------------\r\nTimeStamp=2026/03/07 09:05:04\r\nAction=Add\r\n"
            "PhoneNumber=447700900123\r\nName=bob\r\nFullName=Bob Smith\r\n"
            "--------------------\r\nTimeStamp=2026/03/07 09:05:04\r\nAction=Modify\r\n"
            "PhoneNumber=447700900123\r\nName=BOB\r\n"
            "--------------------\r\nTimeStamp=2026/03/07 09:05:04\r\nAction=Add\r\n"
            "PhoneNumber=1234\r\n"
            "--------------------\r\nTimeStamp=2026/03/07 09:05:04\r\nAction=Delete\r\n"
            "PhoneNumber=1234\r\n");

  std::vector<uint8_t> r(RELAY_USER_RECORD_SIZE);
  ASSERT_EQ(PlenkoFindUserRecord("447700900123", r.data()), 1);
  EXPECT_EQ(r, renamed);  // the whole record replaced
  EXPECT_EQ(PlenkoFindUserRecord("1234", r.data()), 0);
  ASSERT_EQ(PlenkoOpenUserFile(&f, INDEX_FILE_READ), 1);
  EXPECT_EQ(PlenkoGetUserRecord(&f, 0, r.data()), 1);
  EXPECT_EQ(GetTextField(r.data(), relay_user::kPhoneNumber), "447700900123");
  EXPECT_EQ(PlenkoGetUserRecord(&f, 1, r.data()), 0);
  PlenkoCloseUserFile(&f);
  EXPECT_EQ(PlenkoGetUserCount(), 1);
}

TEST_F(RelayAccountsTest, AliasesKeepThePhoneNumberAsStored) {
  const std::string long_alias(60, 'a');
  ASSERT_EQ(PlenkoAddAlias("Bob", "+44 7700 900123"), 1);
  ASSERT_EQ(PlenkoAddAlias(long_alias.c_str(), "1"), 1);
  ASSERT_EQ(PlenkoAddAlias("BOB", "+44 7700 900999"), 1);  // replaces
  char phone[51];
  ASSERT_EQ(PlenkoFindAlias("bob", phone), 1);
  EXPECT_STREQ(phone, "+44 7700 900999");
  ASSERT_EQ(PlenkoFindAlias(long_alias.substr(0, 50).c_str(), phone), 1);  // cut to 50
  EXPECT_STREQ(phone, "1");
  EXPECT_EQ(PlenkoDeleteAlias("Bob"), 1);
  EXPECT_EQ(PlenkoFindAlias("Bob", phone), 0);
  EXPECT_EQ(PlenkoAddAlias("", "1"), 0);
  EXPECT_EQ(PlenkoFindAlias(nullptr, phone), 0);
}

TEST_F(RelayAccountsTest, VaspStoresWorkThroughCallerHandles) {
  struct Case {
    const char* name;
    int (*add)(void*);
    int (*find)(const char*, void*);
    int (*count)();
    int (*get)(IndexFile*, unsigned, void*);
    int (*remove)(const char*);
    Store store;
  };
  for (const Case& c : {Case{"VASPIN", VASPAddUser, VASPFindUserRecord, VASPGetUserCount,
                             VASPGetUserRecord, VASPDeleteUser, Store::kVaspAccounts},
                        Case{"VASPOUT", VASPOutAddUser, VASPOutFindUserRecord, VASPOutGetUserCount,
                             VASPOutGetUserRecord, VASPOutDeleteUser, Store::kVaspRoutes}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> rec(VASP_ACCOUNT_RECORD_SIZE, 0);
    for (const char* name : {"zeta", "Alpha", "10.0.0.1"}) {
      SetTextField(rec.data(), vasp_account::kName, name);
      SetTextField(rec.data(), vasp_account::kDescription, std::string("about ") + name);
      ASSERT_EQ(c.add(rec.data()), 1);
    }
    EXPECT_EQ(c.count(), 3);
    std::vector<uint8_t> r(VASP_ACCOUNT_RECORD_SIZE);
    ASSERT_EQ(c.find("ALPHA", r.data()), 1);
    EXPECT_EQ(GetTextField(r.data(), vasp_account::kDescription), "about Alpha");
    EXPECT_EQ(c.remove("zeta"), 1);
    EXPECT_EQ(c.remove("zeta"), 0);

    IndexFile f;
    ASSERT_EQ(IndexFileOpen(StoreBasePath(c.store).c_str(), &f, INDEX_FILE_READ), 1);
    ASSERT_EQ(c.get(&f, 1, r.data()), 1);
    EXPECT_EQ(GetTextField(r.data(), vasp_account::kName), "Alpha");
    EXPECT_EQ(c.get(&f, 2, r.data()), 0);
    IndexFileClose(&f);
    // A handle on another store's records is refused: they would not fit.
    ASSERT_EQ(PlenkoOpenUserFile(&f, INDEX_FILE_READ), 1);
    EXPECT_EQ(c.get(&f, 0, r.data()), 0);
    PlenkoCloseUserFile(&f);
  }
}

TEST_F(RelayAccountsTest, BrokenStoresAreNotRecreated) {
  auto bob = User("123", "bob", "");
  ASSERT_EQ(PlenkoAddUser(bob.data()), 1);
  const std::string base = StoreBasePath(Store::kRelayUsers);
  const std::string data = ReadAll(base + ".K2A");
  ASSERT_EQ(::unlink((base + ".K2I").c_str()), 0);
  std::vector<uint8_t> r(RELAY_USER_RECORD_SIZE);
  IndexFile f;
  EXPECT_EQ(PlenkoOpenUserFile(&f, INDEX_FILE_READ_WRITE), 0);
  EXPECT_EQ(PlenkoFindUserRecord("123", r.data()), 0);
  EXPECT_EQ(PlenkoAddUser(bob.data()), 0);
  EXPECT_EQ(PlenkoGetUserCount(), 0);
  EXPECT_EQ(ReadAll(base + ".K2A"), data);
  struct stat st;
  EXPECT_NE(::stat((base + ".K2I").c_str(), &st), 0);

  // A store file of other records is not opened as this store.
  const std::string alias_base = StoreBasePath(Store::kRelayAliases);
  ASSERT_EQ(IndexFileCreate(alias_base.c_str(), 4000, 255, &f), 1);
  IndexFileClose(&f);
  char phone[51];
  EXPECT_EQ(PlenkoAddAlias("bob", "123"), 0);
  EXPECT_EQ(PlenkoFindAlias("bob", phone), 0);
}

TEST_F(RelayAccountsTest, UserDirectoriesStayInsideTheirTree) {
  struct Case {
    const char* phone;
    const char* levels;
  };
  for (const Case& c :
       {Case{"ABCDEFGHIJKL", "PLENKOUSERS/ABCDEF/GHI/ABCDEFGHIJKL/"},
        Case{"AB", "PLENKOUSERS/ABXXXX/XXX/AB/"},
        Case{"1234567", "PLENKOUSERS/123456/7XX/1234567/"}, Case{"", "PLENKOUSERS/XXXXXX/XXX/X/"},
        Case{"../../etc", "PLENKOUSERS/.._.._/etc/.._.._etc/"}}) {
    SCOPED_TRACE(c.phone);
    const std::string path = BuildRelayUserPath(c.phone);
    EXPECT_EQ(path, dir_.path() + "/" + c.levels);
    EXPECT_TRUE(IsDirectory(path));
  }
  // An existing level that differs only in case is used.
  ASSERT_EQ(::mkdir(dir_.file("PLENKOUSERS/abcxxx").c_str(), 0755), 0);
  EXPECT_EQ(BuildRelayUserPath("abc"), dir_.path() + "/PLENKOUSERS/abcxxx/XXX/abc/");
  EXPECT_EQ(RelayUserDirectory(dir_.path(), "ABC", false),
            dir_.path() + "/PLENKOUSERS/abcxxx/XXX/abc/");
}

TEST(PlenkodllLibrary, ExportsEveryEntryPoint) {
  void* lib = dlopen(GW_OUT_DIR "/libplenkodll.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"IndexFileCreate",         "IndexFileOpen",         "IndexFileClose",
        "IndexFileGetRecordCount", "IndexFileGetRecord",    "IndexFileFindRecord",
        "IndexFileInsertRecord",   "IndexFileDeleteRecord", "IndexFileFindFirstRecord",
        "PlenkoOpenUserFile",      "PlenkoCloseUserFile",   "PlenkoGetUserCount",
        "PlenkoGetUserRecord",     "PlenkoFindUserRecord",  "PlenkoAddUser",
        "PlenkoDeleteUser",        "PlenkoFindAlias",       "PlenkoAddAlias",
        "PlenkoDeleteAlias",       "VASPFindUserRecord",    "VASPGetUserCount",
        "VASPGetUserRecord",       "VASPAddUser",           "VASPDeleteUser",
        "VASPOutFindUserRecord",   "VASPOutGetUserCount",   "VASPOutGetUserRecord",
        "VASPOutAddUser",          "VASPOutDeleteUser"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  // The helpers linked in stay inside.
  EXPECT_EQ(dlsym(lib, "_ZN8platform13CompareNoCaseESt17basic_string_viewIcSt11char_traitsIcEES3_"),
            nullptr);
  dlclose(lib);
}

}  // namespace
}  // namespace gw::accounts
