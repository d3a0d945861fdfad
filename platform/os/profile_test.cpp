#include "platform/os/profile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/file_time.h"
#include "platform/os/process.h"
#include "platform/os/share_file.h"
#include "platform/os/test_dir.h"

namespace platform {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines end in CR LF and LF alike, comments and junk sit between.
const char kRulesIni[] =
    "; leading comment\r\n"
    "Orphan=before any section\r\n"
    "[Main]\r\n"
    "Key1=value1\r\n"
    "  Spaced Key  =   spaced value   \n"
    "Empty=\r\n"
    "Blank=   \r\n"
    "NoEquals\r\n"
    "Quoted=\"  quoted value  \"\r\n"
    "Single='single'\n"
    "Mixed=\"mismatch'\r\n"
    "Lone=\"\r\n"
    "Inner=a \"b\" c\r\n"
    "Dup=first\r\n"
    "DUP=second\r\n"
    ";Commented=yes\r\n"
    "  ;Indented=comment\r\n"
    "Equals=a=b\r\n"
    "[Broken\r\n"
    "AfterBroken=still main\r\n"
    "\r\n"
    "[ main ]\r\n"
    "Key1=shadowed\r\n"
    "Late=only in the second [Main]\r\n"
    "[Other]\r\n"
    "Key1=other\r\n"
    "Numbers=42\r\n"
    "[Empty Section]\r\n"
    "[Last]\r\n"
    "NoNewline=end";

class ProfileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string ini_ = dir_.file("TEST.INI");
};

TEST_F(ProfileTest, ReadRules) {
  WriteFile(ini_, kRulesIni);
  struct Case {
    const char* section;
    const char* key;
    const char* def;
    size_t size;
    const char* want;
  } cases[] = {
      {"Main", "Key1", "d", 0, "value1"},
      {"MAIN", "KEY1", "d", 0, "value1"},      // case
      {" main ", " key1 ", "d", 0, "value1"},  // blanks around the caller's names
      {"Main", "spaced key", "d", 0, "spaced value"},
      {"Main", "Empty", "d", 0, ""},  // empty is not missing
      {"Main", "Blank", "d", 0, ""},
      {"Main", "NoEquals", "d", 0, ""},
      {"Main", "Missing", "d", 0, "d"},
      {"Nowhere", "Key1", "d", 0, "d"},
      {"Main", "Orphan", "d", 0, "d"},  // lines before the first section belong to none
      {"Main", "Quoted", "d", 0, "  quoted value  "},
      {"Main", "Single", "d", 0, "single"},
      {"Main", "Mixed", "d", 0, "\"mismatch'"},
      {"Main", "Lone", "d", 0, "\""},
      {"Main", "Inner", "d", 0, "a \"b\" c"},
      {"Main", "Dup", "d", 0, "first"},  // first duplicate key wins
      {"Main", "Commented", "d", 0, "d"},
      {"Main", ";Commented", "d", 0, "d"},
      {"Main", "Indented", "d", 0, "d"},
      {"Main", "Equals", "d", 0, "a=b"},
      {"Main", "AfterBroken", "d", 0, "still main"},
      {"Main", "Late", "d", 0, "d"},  // first duplicate section wins
      {"Other", "Key1", "d", 0, "other"},
      {"Last", "NoNewline", "d", 0, "end"},
      {"Main", "Key1", "d", 4, "val"},  // cut to size - 1
      {"Main", "Key1", "d", 7, "value1"},
      {"Main", "Key1", "d", 1, ""},
      {"Main", "Missing", "default", 4, "def"},
      {"Main", "Missing", "dflt  ", 0, "dflt"},  // default loses trailing spaces
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetProfileString(ini_, c.section, c.key, c.def, c.size), c.want)
        << "[" << c.section << "] " << c.key << " size " << c.size;
  }
  EXPECT_EQ(GetProfileString(dir_.file("MISSING.INI"), "Main", "Key1", "none"), "none");

  EXPECT_EQ(GetProfileSectionNames(ini_), (Names{"Main", "Other", "Empty Section", "Last"}));
  EXPECT_EQ(GetProfileKeys(ini_, "main"),
            (Names{"Key1", "Spaced Key", "Empty", "Blank", "NoEquals", "Quoted", "Single", "Mixed",
                   "Lone", "Inner", "Dup", "Equals", "AfterBroken"}));
  EXPECT_TRUE(GetProfileKeys(ini_, "Empty Section").empty());
  EXPECT_TRUE(GetProfileKeys(ini_, "Nowhere").empty());
  EXPECT_EQ(GetProfileSection(ini_, "OTHER"), (Pairs{{"Key1", "other"}, {"Numbers", "42"}}));
  // A whole-section read keeps duplicates and quotes.
  Pairs main = GetProfileSection(ini_, "Main");
  ASSERT_EQ(main.size(), 14u);
  EXPECT_EQ(main[5], (Pairs::value_type{"Quoted", "\"  quoted value  \""}));
  EXPECT_EQ(main[10], (Pairs::value_type{"Dup", "first"}));
  EXPECT_EQ(main[11], (Pairs::value_type{"DUP", "second"}));
  EXPECT_TRUE(GetProfileSectionNames(dir_.file("MISSING.INI")).empty());
}

TEST_F(ProfileTest, ReadInt) {
  WriteFile(ini_,
            "[N]\r\nPlain=42\r\nNeg=  -17\r\nPlus=+5\r\nTrail=12abc\r\nWord=abc\r\nEmpty=\r\n"
            "Quoted=\"33\"\r\nHuge=99999999999999999999\r\nTiny=-99999999999999999999\r\n"
            "Hex=0x1F\r\nSignOnly=-\r\n");
  struct Case {
    const char* key;
    long want;
  } cases[] = {
      {"Plain", 42},      {"Neg", -17},       {"Plus", 5},    {"Trail", 12},
      {"Word", 0},        {"Empty", 7},       {"Missing", 7}, {"Quoted", 33},
      {"Huge", LONG_MAX}, {"Tiny", LONG_MIN}, {"Hex", 0},     {"SignOnly", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GetProfileInt(ini_, "N", c.key, 7), c.want) << c.key;
}

TEST_F(ProfileTest, WriteKeepsEverythingElse) {
  const std::string before =
      "\xEF\xBB\xBF; settings\r\n"
      "[GORVAN]\r\n"
      "WebPort = 8800\r\n"
      "  ; keep me\n"
      "Debug=Yes\r\n"
      "\r\n"
      "[SMPP - host:1]\r\n"
      "Host=a\r\n"
      "[Tail]\r\n"
      "Last=1";
  WriteFile(ini_, before);
  ::chmod(ini_.c_str(), 0640);

  ASSERT_TRUE(WriteProfileString(ini_, "gorvan", "WEBPORT", "9000"));  // changed in place
  ASSERT_TRUE(WriteProfileString(ini_, "GORVAN", "NewKey", "v"));      // after the last key
  ASSERT_TRUE(WriteProfileString(ini_, "Tail", "More", "2"));          // after a line without end
  ASSERT_TRUE(WriteProfileString(ini_, "New Section", "K", "x y"));    // appended
  EXPECT_EQ(ReadFile(ini_),
            "\xEF\xBB\xBF; settings\r\n"
            "[GORVAN]\r\n"
            "WebPort=9000\r\n"
            "  ; keep me\n"
            "Debug=Yes\r\n"
            "NewKey=v\r\n"
            "\r\n"
            "[SMPP - host:1]\r\n"
            "Host=a\r\n"
            "[Tail]\r\n"
            "Last=1\r\n"
            "More=2\r\n"
            "[New Section]\r\n"
            "K=x y\r\n");
  struct stat st;
  ASSERT_EQ(::stat(ini_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // passwords stay with the owner
  EXPECT_EQ(GetProfileString(ini_, "GORVAN", "WebPort", ""), "9000");

  // A new file gets CR LF lines.
  std::string fresh = dir_.file("NEW.INI");
  ASSERT_TRUE(WriteProfileString(fresh, "A", "K", "1"));
  ASSERT_TRUE(WriteProfileString(fresh, "A", "L", ""));
  EXPECT_EQ(ReadFile(fresh), "[A]\r\nK=1\r\nL=\r\n");
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(GetProfileString(fresh, "A", "L", "def"), "");
}

TEST_F(ProfileTest, DeleteKeysAndSections) {
  const std::string before =
      "[A]\r\nK=1\r\nk=2\r\nOther=3\r\n[B]\r\nK=4\r\n[a]\r\nK=5\r\n[C]\r\nX=6\r\n";
  WriteFile(ini_, before);
  // Deleting what is not there changes nothing and creates nothing.
  EXPECT_TRUE(WriteProfileString(ini_, "A", "Missing", std::nullopt));
  EXPECT_TRUE(WriteProfileString(ini_, "Nowhere", "K", std::nullopt));
  EXPECT_TRUE(DeleteProfileSection(ini_, "Nowhere"));
  EXPECT_EQ(ReadFile(ini_), before);
  EXPECT_TRUE(WriteProfileString(dir_.file("NONE.INI"), "A", "K", std::nullopt));
  EXPECT_TRUE(DeleteProfileSection(dir_.file("NONE.INI"), "A"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("NONE.INI")));

  // Every line of the key goes, so the key reads as missing afterwards.
  ASSERT_TRUE(WriteProfileString(ini_, "a", "K", std::nullopt));
  EXPECT_EQ(GetProfileString(ini_, "A", "K", "gone"), "gone");
  EXPECT_EQ(ReadFile(ini_), "[A]\r\nOther=3\r\n[B]\r\nK=4\r\n[a]\r\nK=5\r\n[C]\r\nX=6\r\n");

  ASSERT_TRUE(DeleteProfileSection(ini_, "A"));  // both [A] and [a]
  EXPECT_EQ(ReadFile(ini_), "[B]\r\nK=4\r\n[C]\r\nX=6\r\n");
  ASSERT_TRUE(DeleteProfileSection(ini_, "C"));
  EXPECT_EQ(ReadFile(ini_), "[B]\r\nK=4\r\n");
  EXPECT_EQ(GetProfileSectionNames(ini_), (Names{"B"}));
}

TEST_F(ProfileTest, WriteRefusesWhatWouldBreakTheFile) {
  const std::string before = "[A]\r\nK=1\r\n";
  WriteFile(ini_, before);
  using std::string_literals::operator""s;
  struct Case {
    std::string section, key, value;
  } cases[] = {
      {"A", "K", "1\r\nInjected=yes"},
      {"A", "K", "1\nInjected=yes"},
      {"A", "K", "1\rInjected=yes"},
      {"A", "K", "1\0Injected=yes"s},
      {"A", "K=Injected", "x"},
      {"A", "", "x"},
      {"A", "   ", "x"},
      {"A", ";K", "x"},
      {"A", "[K]", "x"},
      {"A", "K\nX", "x"},
      {"A]\r\n[B", "K", "x"},
      {"A]", "K", "x"},
      {"", "K", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(WriteProfileString(ini_, c.section, c.key, c.value)) << c.key << "=" << c.value;
  }
  EXPECT_FALSE(DeleteProfileSection(ini_, ""));
  EXPECT_EQ(ReadFile(ini_), before);
  EXPECT_EQ(GetProfileString(ini_, "A", "Injected", "no"), "no");

  // A directory that does not exist cannot take the file.
  EXPECT_FALSE(WriteProfileString(dir_.file("none/X.INI"), "A", "K", "1"));
}

// Several edits in one rewrite leave what the single writes would leave, in
// one step: the file is replaced once, and a refused edit writes nothing.
TEST_F(ProfileTest, SeveralEditsWrittenAtOnce) {
  const std::vector<ProfileEdit> edits = {
      {"Message", "Sender", "+4470"},
      {"Message", "Subject", "Hi"},
      {"Recipient Status", "+4471", "Pending"},
      {"message", "SUBJECT", "Changed"},
      {"Recipient Status", "+4472", "Pending"},
      {"Recipient Status", "+4471", std::nullopt},
      {"Recipient MMS Version", "+4472", "1.2"},
  };
  const std::string one_by_one = dir_.file("ONE.INI");
  for (const ProfileEdit& e : edits) {
    ASSERT_TRUE(
        WriteProfileString(one_by_one, e.section, e.key,
                           e.value ? std::optional<std::string_view>(*e.value) : std::nullopt));
  }
  WriteFile(ini_, "; kept\r\n[Message]\r\nSender=old\r\n");
  const std::string fresh = dir_.file("FRESH.INI");
  int fd = -2;
  ASSERT_TRUE(WriteProfileStrings(fresh, edits, &fd));
  ASSERT_GE(fd, 0);
  struct stat by_fd, by_name;
  ASSERT_EQ(::fstat(fd, &by_fd), 0);
  ASSERT_EQ(::stat(fresh.c_str(), &by_name), 0);
  EXPECT_EQ(by_fd.st_ino, by_name.st_ino);  // the descriptor is the new file
  ::close(fd);
  EXPECT_EQ(ReadFile(fresh), ReadFile(one_by_one));
  EXPECT_EQ(GetProfileString(fresh, "Message", "Subject", ""), "Changed");

  const ino_t before = [&] {
    struct stat st;
    ::stat(ini_.c_str(), &st);
    return st.st_ino;
  }();
  ASSERT_TRUE(WriteProfileStrings(ini_, edits));
  struct stat after;
  ASSERT_EQ(::stat(ini_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before);
  EXPECT_EQ(ReadFile(ini_),
            "; kept\r\n[Message]\r\nSender=+4470\r\nSubject=Changed\r\n[Recipient Status]\r\n"
            "+4472=Pending\r\n[Recipient MMS Version]\r\n+4472=1.2\r\n");

  // One refused edit refuses them all; edits that change nothing write
  // nothing and hand no descriptor over.
  const std::string kept = ReadFile(ini_);
  EXPECT_FALSE(WriteProfileStrings(ini_, {{"Message", "Sender", "x"}, {"Message", "K", "a\nB=1"}}));
  fd = -2;
  EXPECT_TRUE(WriteProfileStrings(ini_, {{"Message", "Sender", "+4470"}}, &fd));
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(ReadFile(ini_), kept);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 3u);  // no temporary file left behind
}

// A status file that does not exist yet is made whole under its name: it
// holds what WriteProfileStrings would write, for the owner alone, and its creation
// time is when it was written. An existing file is never touched.
TEST_F(ProfileTest, NewFileMadeWholeUnderItsName) {
  const std::vector<ProfileEdit> edits = {
      {"Message", "Sender", "+4470"},
      {"Recipient Status", "+4471", "Pending"},
      {"Recipient MMS Version", "+4471", "1.2"},
  };
  const std::string rewritten = dir_.file("REWRITTEN.INI");
  ASSERT_TRUE(WriteProfileStrings(rewritten, edits));
  for (const char* name : {"A.INI", "B.INI"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file(name);
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    int fd = -2;
    ASSERT_TRUE(CreateProfileFile(path, edits, &fd)) << std::strerror(errno);
    ASSERT_GE(fd, 0);
    struct stat by_fd, by_name;
    ASSERT_EQ(::fstat(fd, &by_fd), 0);
    ::close(fd);
    ASSERT_EQ(::stat(path.c_str(), &by_name), 0);
    EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
    EXPECT_EQ(by_name.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(path), ReadFile(rewritten));
    EXPECT_EQ(GetProfileString(path, "Recipient Status", "+4471", ""), "Pending");
    const std::optional<SystemTime> created = GetFileCreationTime(path);
    ASSERT_TRUE(created);
    EXPECT_GE(*created, before);
  }

  const std::string kept = ReadFile(dir_.file("A.INI"));
  int fd = -2;
  errno = 0;
  EXPECT_FALSE(CreateProfileFile(dir_.file("A.INI"), {{"Message", "Sender", "x"}}, &fd));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(ReadFile(dir_.file("A.INI")), kept);
  errno = 0;
  EXPECT_FALSE(CreateProfileFile(dir_.file("C.INI"), {{"Message", "K", "a\nB=1"}}, &fd));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("C.INI")));
}

// A rewrite makes a new file under the old name; readers of the creation
// time still see when the file was first made, whichever way it was
// written and whether an older writer recorded it or not.
TEST_F(ProfileTest, RewritesKeepTheCreationTime) {
  const SystemTime made = Now() - std::chrono::hours(5);
  WriteFile(ini_, "[A]\r\nK=1\r\n");
  if (!SetFileCreationTime(ini_, made)) GTEST_SKIP() << "no extended attributes here";
  ASSERT_TRUE(WriteProfileString(ini_, "A", "K", "2"));
  ASSERT_TRUE(WriteProfileStrings(ini_, {{"A", "L", "3"}, {"B", "M", "4"}}));
  int fd = -1;
  ASSERT_TRUE(WriteProfileStrings(ini_, {{"A", "K", std::nullopt}}, &fd));
  ::close(fd);
  ASSERT_TRUE(DeleteProfileSection(ini_, "B"));
  EXPECT_EQ(ReadFile(ini_), "[A]\r\nL=3\r\n");
  EXPECT_EQ(GetFileCreationTime(ini_),
            SystemTime{} + std::chrono::duration_cast<Millis>(made.time_since_epoch()));

  // A file an older writer left without the record: its rewrite keeps the
  // birth time it had until then.
  const std::string older = dir_.file("OLDER.INI");
  WriteFile(older, "[A]\r\n");
  const std::optional<SystemTime> born = GetFileCreationTime(older);
  ASSERT_TRUE(born);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(WriteProfileString(older, "A", "K", "1"));
  const std::optional<SystemTime> kept = GetFileCreationTime(older);
  ASSERT_TRUE(kept);
  EXPECT_LE(*kept, *born);
  EXPECT_GT(*kept, *born - std::chrono::milliseconds(2));
}

TEST_F(ProfileTest, EditsAreSeenAtOnce) {
  // Same size every time, written faster than the clock of the file system
  // ticks: the cache must still see each value.
  for (int i = 0; i < 300; ++i) {
    char value[8];
    std::snprintf(value, sizeof value, "v%03d", i);
    ASSERT_TRUE(WriteProfileString(ini_, "S", "K", value));
    ASSERT_EQ(GetProfileString(ini_, "S", "K", ""), value) << i;
  }
  // Rewritten in place by another program.
  WriteFile(ini_, "[S]\r\nK=edited\r\n");
  EXPECT_EQ(GetProfileString(ini_, "S", "K", ""), "edited");
  // Replaced by another file.
  std::string other = dir_.file("OTHER.INI");
  WriteFile(other, "[S]\r\nK=replaced by rename\r\n");
  ASSERT_EQ(std::rename(other.c_str(), ini_.c_str()), 0);
  EXPECT_EQ(GetProfileString(ini_, "S", "K", ""), "replaced by rename");
  EXPECT_EQ(GetProfileKeys(ini_, "S"), (Names{"K"}));
  // Removed.
  ASSERT_EQ(::unlink(ini_.c_str()), 0);
  EXPECT_EQ(GetProfileString(ini_, "S", "K", "default"), "default");
  EXPECT_TRUE(GetProfileSectionNames(ini_).empty());
}

TEST_F(ProfileTest, ReadScopeLooksOnceUntilItsRefreshTime) {
  WriteFile(ini_, "[S]\r\nK=first\r\n");
  {
    ProfileReadScope scope(3600 * 1000);
    EXPECT_EQ(GetProfileString(ini_, "S", "K", ""), "first");
    // Another program's edit waits for the refresh time...
    std::string other = dir_.file("OTHER.INI");
    WriteFile(other, "[S]\r\nK=second\r\n");
    ASSERT_EQ(std::rename(other.c_str(), ini_.c_str()), 0);
    EXPECT_EQ(GetProfileString(ini_, "S", "K", ""), "first");
    // ...as does a file that appears, while one of its own writes is seen
    // at once.
    const std::string late = dir_.file("LATE.INI");
    EXPECT_EQ(GetProfileString(late, "S", "K", "none"), "none");
    WriteFile(late, "[S]\r\nK=there\r\n");
    EXPECT_EQ(GetProfileString(late, "S", "K", "none"), "none");
    ASSERT_TRUE(WriteProfileString(ini_, "S", "Own", "1"));
    EXPECT_EQ(GetProfileString(ini_, "S", "K", ""), "second");
    EXPECT_EQ(GetProfileString(ini_, "S", "Own", ""), "1");
    {
      ProfileReadScope inner;  // nested: the outer scope's refresh time holds
      WriteFile(ini_, "[S]\r\nK=third\r\n");
      EXPECT_EQ(GetProfileString(ini_, "S", "K", ""), "second");
    }
  }
  // Outside any scope every read looks.
  EXPECT_EQ(GetProfileString(ini_, "S", "K", ""), "third");
  {
    ProfileReadScope scope(0);  // no refresh time: every read looks
    WriteFile(ini_, "[S]\r\nK=fourth\r\n");
    EXPECT_EQ(GetProfileString(ini_, "S", "K", ""), "fourth");
  }
}

std::string HelperPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "os_file_services_child")
      .string();
}

TEST_F(ProfileTest, ConcurrentWritersLoseNothing) {
  constexpr int kKeys = 150;
  std::string go = dir_.file("go");
  std::vector<ChildProcess> children;
  for (const char* prefix : {"p", "q"}) {
    auto child = ChildProcess::Start("\"" + HelperPath() + "\" ini-write \"" + ini_ + "\" Shared " +
                                     prefix + " " + std::to_string(kKeys) + " \"" + go + "\"");
    ASSERT_TRUE(child) << std::strerror(errno);
    children.push_back(std::move(*child));
  }
  WriteFile(go, "");
  // This process writes too, from two threads, into the same section.
  std::vector<std::thread> threads;
  for (const char* prefix : {"t", "u"}) {
    threads.emplace_back([&, prefix] {
      for (int n = 0; n < kKeys; ++n)
        EXPECT_TRUE(
            WriteProfileString(ini_, "Shared", prefix + std::to_string(n), std::to_string(n)));
    });
  }
  for (auto& t : threads) t.join();
  for (auto& child : children) {
    auto r = child.Wait(120000);
    ASSERT_EQ(r.state, ChildProcess::State::kExited);
    EXPECT_EQ(r.exit_code, 0);
  }

  std::set<std::string> keys;
  for (const auto& k : GetProfileKeys(ini_, "Shared")) keys.insert(k);
  EXPECT_EQ(keys.size(), 4u * kKeys);
  for (const char* prefix : {"p", "q", "t", "u"}) {
    for (int n = 0; n < kKeys; ++n) {
      std::string key = prefix + std::to_string(n);
      ASSERT_EQ(GetProfileString(ini_, "Shared", key, "missing"), std::to_string(n)) << key;
    }
  }
  // No temporary file and no lock file stay behind.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"TEST.INI", "go"}));
}

// The temporary files that writers left when they ended before they were
// done go; those of writers that run (this process, another program's),
// and files of other names, stay.
TEST_F(ProfileTest, TemporaryFilesOfEndedWritersAreRemoved) {
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const std::string dead = std::to_string(ended);
  const std::string self = std::to_string(::getpid());
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string running = std::to_string(other);
  const Names gone = {"A.STA.~" + dead + "-0-123.tmp", ".~new-" + dead + "-4-56.tmp"};
  const Names kept = {"A.STA.~" + self + "-0-123.tmp",
                      "B.INI.~" + running + "-1-2.tmp",
                      ".~new-" + running + "-4-56.tmp",
                      "A.STA",
                      "A.RFC",
                      "x.~" + dead + "-1.tmp",
                      "x.~" + dead + "-a-1.tmp",
                      "plain.tmp"};
  for (const std::string& name : gone) WriteFile(dir_.file(name), "x");
  for (const std::string& name : kept) WriteFile(dir_.file(name), "x");

  EXPECT_EQ(RemoveTempFilesOfEndedWriters(dir_.path()), gone.size());
  for (const std::string& name : gone)
    EXPECT_FALSE(std::filesystem::exists(dir_.file(name))) << name;
  for (const std::string& name : kept)
    EXPECT_TRUE(std::filesystem::exists(dir_.file(name))) << name;
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

TEST_F(ProfileTest, HostileFilesReadWithoutHarm) {
  static const char kNulIni[] = "[A]\r\nK=a\0b\r\n\0\0\0[B]\0\r\nZ=1";
  std::mt19937 rng(12345);
  std::string junk(256 * 1024, '\0');
  for (auto& c : junk) c = static_cast<char>(rng());
  const std::string long_line(1024 * 1024, 'x');
  const std::string files[] = {
      junk,
      std::string(kNulIni, sizeof kNulIni - 1),
      "[A]\r\n" + long_line + "\r\nK=after a long line\r\nLong=" + long_line,
      "[" + long_line,
      "[A]\rK=lone CR\rL=2",
      std::string("[A]\r\nK=") + junk,
      "====\r\n[]\r\n=\r\n[ ]\r\n]\r\n[A]]\r\nK=1",
      "",
  };
  for (const auto& text : files) {
    WriteFile(ini_, text);
    GetProfileString(ini_, "A", "K", "d", 16);
    GetProfileInt(ini_, "A", "K", 0);
    GetProfileSectionNames(ini_);
    GetProfileKeys(ini_, "A");
    GetProfileSection(ini_, "A");
  }
  WriteFile(ini_, files[2]);
  EXPECT_EQ(GetProfileString(ini_, "A", "K", ""), "after a long line");
  EXPECT_EQ(GetProfileString(ini_, "A", "Long", "").size(), long_line.size());
  WriteFile(ini_, files[4]);
  EXPECT_EQ(GetProfileSection(ini_, "A"), (Pairs{{"K", "lone CR"}, {"L", "2"}}));
  WriteFile(ini_, files[6]);
  EXPECT_EQ(GetProfileString(ini_, "A]", "K", ""), "1");  // the last ']' closes the name

  // A write into junk keeps the junk as it was.
  WriteFile(ini_, junk);
  ASSERT_TRUE(WriteProfileString(ini_, "Fresh", "K", "1"));
  std::string after = ReadFile(ini_);
  EXPECT_EQ(after.substr(0, junk.size()), junk);
  EXPECT_EQ(GetProfileString(ini_, "Fresh", "K", ""), "1");

  // A file beyond the size limit is read up to it but never rewritten.
  std::string big = "[A]\r\nK=1\r\n" + std::string(kMaxProfileFileBytes, ';');
  WriteFile(ini_, big);
  EXPECT_EQ(GetProfileString(ini_, "A", "K", ""), "1");
  EXPECT_FALSE(WriteProfileString(ini_, "A", "K", "2"));
  EXPECT_EQ(std::filesystem::file_size(ini_), big.size());

  // A directory in the file's place reads as missing and is not written.
  std::filesystem::remove(ini_);
  std::filesystem::create_directory(ini_);
  EXPECT_EQ(GetProfileString(ini_, "A", "K", "d"), "d");
  EXPECT_FALSE(WriteProfileString(ini_, "A", "K", "1"));
}

}  // namespace
}  // namespace platform
