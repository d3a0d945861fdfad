#include "core/spool.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "core/gateway_settings.h"
#include "core/group_commit.h"
#include "core/queue_wake.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

class SpoolFilesTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Gateway().message_id_started.store(false);
    Gateway().concat_reference_started.store(false);
  }
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
};

std::string Canonical(const std::string& path) {
  return std::filesystem::weakly_canonical(path).string();
}

// True when path names an entry directly inside dir.
bool DirectlyInside(const std::string& path, const std::string& dir) {
  return std::filesystem::path(Canonical(path)).parent_path() ==
         std::filesystem::path(Canonical(dir));
}

TEST_F(SpoolFilesTest, QueueDirectoriesForAccountsAndBatches) {
  Gateway().settings.max_qdir_entries = 10000;
  struct Case {
    const char* sub;
    uint32_t index;
    const char* expected;  // below the program directory
  };
  const Case cases[] = {
      {"", 0, "Q/"},
      {"", 10000, "Q/"},
      {"", 10001, "Q/###1/"},
      {"", 25000, "Q/###2/"},
      {"acct1", 0, "Q/acct1/"},
      {"acct1", 9999, "Q/acct1/"},
      {"acct1", 10000, "Q/acct1###1/"},
      {"a:b/c", 0, "Q/a-b-c/"},
      {"a\\b", 0, "Q/a-b/"},
      // A name that would climb out of the queue stays a name inside it.
      {"..", 0, "Q/--/"},
      {"../..", 0, "Q/..-../"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sub) + " " + std::to_string(c.index));
    const std::string dir = GetQueueDirectory(c.sub, c.index);
    EXPECT_EQ(dir, Path(c.expected));
    EXPECT_TRUE(Exists(dir));
  }

  // A batch directory that cannot be made falls back to the account's, and an
  // account directory that cannot be made to the root.
  WriteFile(Path("Q/acct2###1"), "");
  EXPECT_EQ(GetQueueDirectory("acct2", 10000), Path("Q/acct2/"));
  WriteFile(Path("Q/acct3"), "");
  WriteFile(Path("Q/acct3###1"), "");
  EXPECT_EQ(GetQueueDirectory("acct3", 10000), Path("Q/"));

  // QDir moves the root; a relative one lies in the program directory.
  SetIni("[GORVAN]\r\nQDir=spool/queue\r\n");
  EXPECT_EQ(GetQueueDirectory(), Path("spool/queue/"));
  EXPECT_TRUE(Exists(Path("spool/queue")));
  const std::string absolute = Path("elsewhere");
  SetIni("[GORVAN]\r\nQDir=" + absolute + "/\r\n");
  EXPECT_EQ(GetQueueDirectory("bob", 0), absolute + "/bob/");
}

TEST_F(SpoolFilesTest, MessageIdsStartAtTheClockAndCount) {
  const uint32_t now = static_cast<uint32_t>(platform::UnixSeconds(platform::Now()));
  EXPECT_EQ(NextMessageId(), now);
  EXPECT_EQ(NextMessageId(), now + 1);
  clock_.Advance(std::chrono::hours(5));
  EXPECT_EQ(NextMessageId(), now + 2);

  const uint8_t first = NextConcatReference();
  EXPECT_EQ(first, static_cast<uint8_t>(platform::UnixSeconds(platform::Now()) & 0xFF));
  uint8_t last = first;
  for (int i = 0; i < 256; ++i) last = NextConcatReference();
  EXPECT_EQ(last, first);  // wrapped from 255 to 0 on the way
}

TEST_F(SpoolFilesTest, UniqueFilesSkipNamesInUseAndArePublishedWhole) {
  const std::string q = GetQueueDirectory();
  const uint32_t now = static_cast<uint32_t>(platform::UnixSeconds(platform::Now()));
  for (uint32_t i = 0; i < 10; ++i) WriteFile(q + StringPrintf("%08X.req", now + i), "old");

  const std::string content = "[SMS]\r\nPhoneNumber=+4479\r\n";
  const std::optional<std::string> path = CreateUniqueFile(q, "req", content);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, q + StringPrintf("%08X.req", now + 10));
  EXPECT_EQ(ReadFile(*path), content);
  EXPECT_EQ(ReadFile(q + StringPrintf("%08X.req", now)), "old");
  EXPECT_EQ(MessageIdFromPath(*path), StringPrintf("%08X", now + 10));

  // No extension, no dot; the next id follows.
  const std::optional<std::string> bare = CreateUniqueFile(q, "", "x");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, q + StringPrintf("%08X", now + 11));

  // The claimed form stays claimed until closed: no link thread can take it.
  std::optional<platform::ShareFile> held = CreateUniqueFileClaimed(q, "req", content);
  ASSERT_TRUE(held);
  const std::string held_path = held->path();
  EXPECT_FALSE(platform::ShareFile::OpenClaim(held_path));
  EXPECT_EQ(errno, EBUSY);
  held->Close();
  EXPECT_TRUE(platform::ShareFile::OpenClaim(held_path));

  // A directory that does not exist gives no file.
  EXPECT_FALSE(CreateUniqueFile(Path("nowhere"), "req", content));
}

// When another writer has taken every one of the next 1000 ids, the message is
// not lost: a free id elsewhere is used and counting goes on from there.
TEST_F(SpoolFilesTest, UniqueFilesLeaveARunOfTakenIds) {
  const std::string q = GetQueueDirectory();
  const uint32_t now = static_cast<uint32_t>(platform::UnixSeconds(platform::Now()));
  for (uint32_t i = 0; i < static_cast<uint32_t>(kMaxUniqueFileTries); ++i) {
    WriteFile(q + StringPrintf("%08X.req", now + i), "taken");
  }
  const std::optional<std::string> path = CreateUniqueFile(q, "req", "mine");
  ASSERT_TRUE(path);
  EXPECT_EQ(ReadFile(*path), "mine");
  const uint32_t id = static_cast<uint32_t>(std::stoul(MessageIdFromPath(*path), nullptr, 16));
  EXPECT_EQ(NextMessageId(), id + 1);
}

TEST_F(SpoolFilesTest, LineBreakEscaping) {
  EXPECT_EQ(EscapeLineBreaks("line1\r\nline2"), "line1\\r\\nline2");
  EXPECT_EQ(UnescapeLineBreaks("line1\\r\\nline2"), "line1\r\nline2");
  EXPECT_EQ(EscapeLineBreaks("a\\b"), "a\\b");                // backslashes stay
  EXPECT_EQ(EscapeLineBreaks("\n\rx\n\n"), "\\n\\rx\\n\\n");  // at both ends, in a row
  EXPECT_EQ(EscapeLineBreaks(""), "");
  EXPECT_EQ(UnescapeLineBreaks("path\\new"), "path\new");
}

// A value may hold anything; it never becomes a key or a section of its own.
TEST_F(SpoolFilesTest, SpoolTextValuesCannotInjectKeys) {
  SpoolText text;
  text.Section("SMS\r\n[Evil]")
      .Key("Sender", "x\r\nPhoneNumber=666\r\n[ErrorDetail]")
      .Key("Route\nToLocalUser", std::string("a\0b", 3))
      .EscapedKey("Data", "hello\r\nPhoneNumber=777")
      .Key("PhoneNumber", "+4479")
      .Line("tail\r\nRetryCount=9");
  const std::string& s = text.str();
  EXPECT_EQ(s,
            "[SMS[Evil]]\r\n"
            "Sender=xPhoneNumber=666[ErrorDetail]\r\n"
            "RouteToLocalUser=ab\r\n"
            "Data=hello\\r\\nPhoneNumber=777\r\n"
            "PhoneNumber=+4479\r\n"
            "tailRetryCount=9\r\n");

  const std::string path = Path("check.req");
  WriteFile(path, s);
  EXPECT_EQ(platform::GetProfileString(path, "SMS[Evil]", "PhoneNumber", "?"), "+4479");
  EXPECT_EQ(platform::GetProfileString(path, "SMS[Evil]", "RetryCount", "?"), "?");
  EXPECT_EQ(platform::GetProfileSectionNames(path).size(), 1u);
}

TEST_F(SpoolFilesTest, SegmentNamesStayInsideTheirDirectory) {
  EXPECT_EQ(SegmentQueueFileName("+4479", 0x1F, 2, 1), "SAR-+4479-1f-2-1.req");
  // A 16-bit reference whole, count and number modulo 256.
  EXPECT_EQ(SegmentQueueFileName("+4479", 0x11F, 258, 257), "SAR-+4479-11f-2-1.req");
  EXPECT_EQ(SegmentQueueFileName("+4479", 0xFFFF, 255, 255), "SAR-+4479-ffff-255-255.req");
  EXPECT_EQ(SegmentQueueFileName("+44", 0, 3, 3), "SAR-+44-0-3-3.req");

  const std::string q = GetQueueDirectory();
  const char* hostile[] = {"../../etc/passwd", "..\\..\\x", "..", "/abs", "a/../../b", "", "\n"};
  uint32_t ref = 1;
  for (const char* recipient : hostile) {
    SCOPED_TRACE(recipient);
    const std::string name = SegmentQueueFileName(recipient, ref, 2, 1);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\\'), std::string::npos);
    std::string error;
    const std::optional<std::string> path =
        CreateSegmentQueueFile(q, recipient, ref++, 2, 1, "[SMS]\r\n", &error);
    ASSERT_TRUE(path) << error;
    EXPECT_TRUE(DirectlyInside(*path, q)) << *path;
  }
}

// Two messages in flight to one recipient never share segment files.
TEST_F(SpoolFilesTest, QueuedSegmentsAreNeverReplaced) {
  const std::string q = GetQueueDirectory();
  std::string error;
  ASSERT_TRUE(CreateSegmentQueueFile(q, "+4479", 0x1F, 2, 1, "first", &error));
  EXPECT_FALSE(CreateSegmentQueueFile(q, "+4479", 0x1F, 2, 1, "second", &error));
  EXPECT_NE(error.find("still queued"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(q + "SAR-+4479-1f-2-1.req"), "first");

  // A new message draws a reference that the recipient's queued segments do
  // not use, whatever their count.
  const uint8_t next = static_cast<uint8_t>(platform::UnixSeconds(platform::Now()) & 0xFF);
  WriteFile(q + StringPrintf("SAR-+4479-%x-3-2.req", next), "queued");
  WriteFile(q + StringPrintf("SAR-+4479-%x-2-1.req", (next + 1) & 0xFF), "queued");
  WriteFile(q + StringPrintf("SAR-+4400-%x-2-1.req", (next + 2) & 0xFF), "other recipient");
  EXPECT_EQ(NextFreeConcatReference(q, "+4479"), static_cast<uint8_t>(next + 2));
  // Segments that another writer queues or sends afterwards count as well.
  WriteFile(q + StringPrintf("SAR-+4479-%x-2-2.req", (next + 3) & 0xFF), "queued");
  WriteFile(q + StringPrintf("SAR-+4479-%x-2-1.req", (next + 4) & 0xFF), "queued");
  std::filesystem::remove(q + StringPrintf("SAR-+4479-%x-2-1.req", (next + 4) & 0xFF));
  EXPECT_EQ(NextFreeConcatReference(q, "+4479"), static_cast<uint8_t>(next + 4));
}

TEST_F(SpoolFilesTest, AccountDirectoriesFoldCaseAndStayInsideUsers) {
  const std::string users = Path("USERS");
  // Without USERS only kAll makes anything.
  EXPECT_EQ(AccountDirectory("bob", AccountDirCreate::kAccount), users + "/bob/");
  EXPECT_FALSE(Exists(users + "/bob"));
  ASSERT_TRUE(platform::EnsureDirectory(users + "/Bob"));
  EXPECT_EQ(AccountDirectory("bob", AccountDirCreate::kAll), users + "/Bob/");
  EXPECT_EQ(AccountDirectory("BOB", AccountDirCreate::kNone), users + "/Bob/");
  EXPECT_EQ(AccountDirectory("carol", AccountDirCreate::kAccount), users + "/carol/");
  EXPECT_TRUE(Exists(users + "/carol"));

  for (const char* hostile : {"..", "../../tmp", "a/b", "a\\b", "", "."}) {
    SCOPED_TRACE(hostile);
    const std::string dir = AccountDirectory(hostile, AccountDirCreate::kAll);
    EXPECT_TRUE(DirectlyInside(dir.substr(0, dir.size() - 1), users)) << dir;
  }
}

TEST_F(SpoolFilesTest, DirectorySettings) {
  EXPECT_EQ(GetMmsInDirectory(), Path("MMS-IN/"));
  EXPECT_TRUE(Exists(Path("MMS-IN")));
  EXPECT_EQ(GetRelayDataDirectory(), Path("PLENKODATA/"));
  SetIni("[GORVAN]\r\nMMSDir=/srv/mms\r\n", "[PLENKO]\r\nDataDir=data\r\n");
  EXPECT_EQ(GetMmsInDirectory(), "/srv/mms/");
  EXPECT_EQ(GetRelayDataDirectory(), Path("data/"));
}

// A clock whose first sleep runs a hook: lets a test act "while" a caller waits.
class HookClock : public platform::FakeClock {
 public:
  std::function<void()> on_sleep;
  int sleeps = 0;
  bool SleepFor(platform::Millis d, const std::atomic<bool>* stop) override {
    if (sleeps++ == 0 && on_sleep) on_sleep();
    return FakeClock::SleepFor(d, stop);
  }
};

TEST_F(SpoolFilesTest, CreateFileRetryWaitsOnlyForHeldFiles) {
  HookClock clock;
  platform::ScopedClock scoped(&clock);
  const std::string path = Path("held.dat");
  WriteFile(path, "x");

  // A missing file (in a missing directory) fails at once.
  EXPECT_FALSE(CreateFileRetry(Path("none/none.dat"), platform::FileAccess::kReadWrite,
                               platform::kShareRead, platform::FileDisposition::kOpenAlways, 5000));
  EXPECT_FALSE(CreateFileRetry(Path("none.dat"), platform::FileAccess::kReadWrite,
                               platform::kShareRead, platform::FileDisposition::kOpenExisting,
                               5000));
  EXPECT_EQ(clock.sleeps, 0);

  // A held file is waited for until the deadline...
  std::optional<platform::ShareFile> holder = platform::ShareFile::OpenClaim(path);
  ASSERT_TRUE(holder);
  const int64_t start = platform::MonotonicMs();
  EXPECT_FALSE(CreateFileRetry(path, platform::FileAccess::kReadWrite, platform::kShareRead,
                               platform::FileDisposition::kOpenExisting, 3000));
  EXPECT_GE(platform::MonotonicMs() - start, 3000);
  EXPECT_EQ(clock.sleeps, 30);

  // ...and taken once its holder lets go.
  clock.sleeps = 0;
  clock.on_sleep = [&] { holder.reset(); };
  EXPECT_TRUE(CreateFileRetry(path, platform::FileAccess::kReadWrite, platform::kShareRead,
                              platform::FileDisposition::kOpenExisting, 3000));
  EXPECT_EQ(clock.sleeps, 1);
}

// Two processes with 16 threads each create queue files in one directory,
// both counting message ids from the same second; a scanner reads every file
// it can see meanwhile. No name is used twice and no file is ever seen
// half-written.
// Every new queue file goes through the group commit and is free for a link
// to claim once its creation returns; writers of many threads share the
// syncs, and each file arrives whole.
TEST_F(SpoolFilesTest, QueueFilesAreCommittedInSharedSyncs) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 40;
  const std::string q = GetQueueDirectory();
  const GroupCommitCounts before = GetGroupCommitCounts();
  const uint64_t generation = QueueWorkGeneration();
  std::atomic<int> unclaimable{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::optional<std::string> path =
            CreateUniqueFile(q, "req", StringPrintf("[SMS]\r\nWriter=%d-%d\r\n", t, i));
        if (!path || !platform::ShareFile::OpenClaim(*path)) ++unclaimable;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(unclaimable.load(), 0);
  const GroupCommitCounts after = GetGroupCommitCounts();
  EXPECT_EQ(after.files - before.files, static_cast<uint64_t>(kThreads * kPerThread));
  EXPECT_GE(after.directory_syncs - before.directory_syncs, 1u);
  EXPECT_LE(after.directory_syncs - before.directory_syncs, after.files - before.files);
  EXPECT_GE(QueueWorkGeneration() - generation, static_cast<uint64_t>(kThreads * kPerThread));
  std::set<std::string> writers;
  for (const platform::DirEntry& e : platform::ListDirectory(q, "*.req")) {
    const std::string text = ReadFile(q + e.name);
    ASSERT_EQ(text.rfind("[SMS]\r\nWriter=", 0), 0u) << e.name;
    writers.insert(text);
  }
  EXPECT_EQ(writers.size(), static_cast<size_t>(kThreads * kPerThread));

  // A file of another kind is neither synced nor announced.
  const GroupCommitCounts mid = GetGroupCommitCounts();
  const uint64_t announced = QueueWorkGeneration();
  ASSERT_TRUE(CreateUniqueFile(q, "in", "[SMS-IN]\r\n"));
  EXPECT_EQ(GetGroupCommitCounts().files, mid.files);
  EXPECT_EQ(QueueWorkGeneration(), announced);
}

// The segments of one message are named all or none: a name still queued
// (another message's) leaves none of them named, and the queued one as it
// was; a phone never gets half of one message with half of another.
TEST_F(SpoolFilesTest, SegmentsOfOneMessageMadeTogether) {
  const std::string q = GetQueueDirectory();
  WriteFile(q + "SAR-+4479-2a-4-2.req", "queued");
  auto queued = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(q)) n += e.is_regular_file();
    return n;
  };

  std::vector<std::optional<std::string>> paths =
      CreateSegmentQueueFiles(q, "+4479", 0x2A, {"one", "two", "three", "four"});
  ASSERT_EQ(paths.size(), 4u);
  for (const auto& path : paths) EXPECT_FALSE(path);
  EXPECT_EQ(ReadFile(q + "SAR-+4479-2a-4-2.req"), "queued");
  EXPECT_EQ(queued(), 1u);

  // Another writer names a message under that reference still: its naming
  // file (the last segment, held) is left as it is, and nothing is named.
  std::optional<platform::ShareFile> naming =
      platform::ShareFile::CreateExclusive(q + SegmentNamingFileName("+4479", 0x2B, 4));
  ASSERT_TRUE(naming);
  EXPECT_EQ(naming->path(), q + "SAR-+4479-2b-4-4.naming");
  paths = CreateSegmentQueueFiles(q, "+4479", 0x2B, {"one", "two", "three", "four"});
  for (const auto& path : paths) EXPECT_FALSE(path);
  EXPECT_EQ(queued(), 2u);
  naming->DeleteAndClose();

  paths = CreateSegmentQueueFiles(q, "+4479", 0x2B, {"one", "two", "three", "four"});
  const char* const contents[] = {"one", "two", "three", "four"};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(paths[i]) << i;
    EXPECT_EQ(*paths[i], q + StringPrintf("SAR-+4479-2b-4-%zu.req", i + 1));
    EXPECT_EQ(ReadFile(*paths[i]), contents[i]);
  }
  // The last segment has its own name: no naming file is left.
  EXPECT_EQ(queued(), 5u);
}

// A message's segments that its writer names still are left by a link that
// claims one of them: the last one waits under the naming name, held. Once
// nobody holds it (its writer ended), a link's claim of a segment takes the
// message back unsent; a segment another link holds meanwhile stays, and so
// does the naming file, until a later claim takes the rest.
TEST_F(SpoolFilesTest, SegmentsOfAMessageBeingNamedAreLeftAndTakenBackOnceItsWriterIsGone) {
  const std::string q = GetQueueDirectory();
  const std::string one = q + "SAR-+4479-5-3-1.req";
  const std::string two = q + "SAR-+4479-5-3-2.req";
  const std::string naming = q + SegmentNamingFileName("+4479", 5, 3);
  const std::string whole = q + "SAR-+4479-6-2-1.req";
  const std::string other = q + "SAR-+4400-5-3-1.req";
  for (const std::string& path : {one, two, naming, whole, other}) WriteFile(path, "[SMS]\r\n");
  auto may_go = [&](const std::string& path) {
    std::optional<platform::ShareFile> file = ClaimQueueFile(path);
    EXPECT_TRUE(file) << path;
    return file && SegmentFileMayGo(*file, q, path.substr(q.size()));
  };

  // Whole messages, and files of their own, go.
  EXPECT_TRUE(may_go(whole));
  EXPECT_TRUE(may_go(other));
  WriteFile(q + "00000001.req", "[SMS]\r\n");
  EXPECT_TRUE(may_go(q + "00000001.req"));

  std::optional<platform::ShareFile> writer = ClaimQueueFile(naming);
  ASSERT_TRUE(writer);
  EXPECT_FALSE(may_go(one));
  EXPECT_FALSE(may_go(two));
  EXPECT_TRUE(Exists(one) && Exists(two) && Exists(naming));
  writer->Close();

  std::optional<platform::ShareFile> sending = ClaimQueueFile(two);
  ASSERT_TRUE(sending);
  EXPECT_FALSE(may_go(one));
  EXPECT_FALSE(Exists(one));
  EXPECT_TRUE(Exists(two) && Exists(naming));
  sending->Close();
  EXPECT_FALSE(may_go(two));
  EXPECT_FALSE(Exists(two));
  EXPECT_FALSE(Exists(naming));
  EXPECT_TRUE(Exists(whole) && Exists(other));
}

// A start takes back, in the queue directory and its sub-directories, the
// messages whose writer ended while naming their segments, also one that
// had named none but the naming file; a message whose writer holds its
// naming file stays as it is, and so does every other file.
TEST_F(SpoolFilesTest, AStartTakesBackMessagesWhoseWriterEndedWhileNamingThem) {
  const std::string q = GetQueueDirectory();
  const std::string bob = GetQueueDirectory("bob");
  const std::vector<std::string> gone = {q + "SAR-+4479-7-3-1.req", q + "SAR-+4479-7-3-3.naming",
                                         q + "SAR-+4479-8-2-2.naming", bob + "SAR-+4479-7-2-1.req",
                                         bob + "SAR-+4479-7-2-2.naming"};
  const std::vector<std::string> kept = {q + "SAR-+4479-9-2-1.req", q + "SAR-+4479-9-2-2.naming",
                                         q + "SAR-+4479-a-2-1.req", q + "00000001.req",
                                         bob + "SAR-+4479-b-2-2.req"};
  for (const std::string& path : gone) WriteFile(path, "[SMS]\r\n");
  for (const std::string& path : kept) WriteFile(path, "[SMS]\r\n");
  std::optional<platform::ShareFile> writer = ClaimQueueFile(q + "SAR-+4479-9-2-2.naming");
  ASSERT_TRUE(writer);

  TakeBackUnfinishedSegmentFiles(q);
  for (const std::string& path : gone) EXPECT_FALSE(Exists(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(Exists(path)) << path;
}

// An outage is told once for the directory it is in, and its end once: a
// file written in another directory meanwhile (the queue, while the
// inbound directory cannot be written) tells nothing of it.
TEST_F(SpoolFilesTest, EachDirectoryTellsItsOutageOnceAndItsEndOnce) {
  const std::string q = GetQueueDirectory();
  const std::string in = Path("SMS-IN");  // not there: nothing can be written in it
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(CreateUniqueFile(in, "req", "[SMS]\r\nData=in\r\n"));
    EXPECT_TRUE(CreateUniqueFile(q, "req", "[SMS]\r\nData=q\r\n"));
  }
  ASSERT_TRUE(platform::EnsureDirectory(in));
  EXPECT_TRUE(CreateUniqueFile(in + "/", "req", "[SMS]\r\nData=in\r\n"));
  EXPECT_TRUE(CreateUniqueFile(in, "req", "[SMS]\r\nData=in\r\n"));
  const std::string events = ReadFile(Path("EVENTLOG.LOG"));
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = events.find(text); at != std::string::npos; at = events.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("Unable to write a spool file in " + in + ":"), 1u) << events;
  EXPECT_EQ(count("Spool files are written again in"), 1u) << events;
  EXPECT_EQ(count("Spool files are written again in " + in + "/; 3 could not be written before"),
            1u)
      << events;
}

// In a batch, a submission one of whose files cannot be named at the commit
// (another writer took the name meanwhile) loses all of them: those named
// already are taken back, and what their naming charged is given back; the
// batch's other submissions keep theirs.
TEST_F(SpoolFilesTest, ABatchTakesBackEveryFileOfASubmissionThatCannotAllBeNamed) {
  const std::string q = GetQueueDirectory();
  int charged = 0;
  int given_back = 0;
  std::optional<std::string> single;
  std::vector<std::optional<std::string>> first;
  std::vector<std::optional<std::string>> second;
  int failed[4] = {};
  int lost = 0;
  {
    QueueFileCommitBatch batch;
    single = CreateQueueFileNamedAtCommit(
        q, "[SMS]\r\nData=0\r\n", [&] { ++charged; }, [&] { ++given_back; });
    first = CreateSegmentQueueFiles(q, "+4479", 0x10, {"a1", "a2"});
    QueueFileCommitBatch::NoteAccepted();
    second = CreateSegmentQueueFiles(q, "+4479", 0x11, {"b1", "b2"});
    QueueFileCommitBatch::NoteAccepted();
    ASSERT_TRUE(single && first[0] && first[1] && second[0] && second[1]);
    WriteFile(*first[1], "another message's");
    lost = QueueFileCommitBatch::CommitForAnswers(failed, 4);
  }
  ASSERT_EQ(lost, 1);
  EXPECT_EQ(failed[0], 0);
  EXPECT_FALSE(Exists(*single));
  EXPECT_FALSE(Exists(*first[0]));
  EXPECT_EQ(ReadFile(*first[1]), "another message's");
  EXPECT_EQ(charged, 1);
  EXPECT_EQ(given_back, 1);
  EXPECT_EQ(ReadFile(*second[0]), "b1");
  EXPECT_EQ(ReadFile(*second[1]), "b2");
  EXPECT_TRUE(platform::ListDirectory(q, "*.naming").empty());
}

// In a batch, queue files are named (and free for the links) as they are
// made, while their directories wait for the commit, which syncs each
// directory once for all of them; the charges of a batch that commits stay.
TEST_F(SpoolFilesTest, ABatchNamesItsFilesAtOnceAndSyncsTheirDirectoriesAtItsCommit) {
  const std::string q = GetQueueDirectory();
  const std::string bob = GetQueueDirectory("bob");
  int given_back = 0;
  std::vector<std::string> paths;
  GroupCommitCounts before{};
  {
    QueueFileCommitBatch batch;
    before = GetGroupCommitCounts();
    for (int i = 0; i < 6; ++i) {
      std::optional<std::string> path =
          CreateUniqueFile(i % 2 ? bob : q, "req", StringPrintf("[SMS]\r\nData=%d\r\n", i));
      ASSERT_TRUE(path);
      EXPECT_TRUE(platform::ShareFile::OpenClaim(*path)) << *path;
      paths.push_back(*path);
      QueueFileCommitBatch::UndoIfTakenBack([&] { ++given_back; });
      QueueFileCommitBatch::NoteAccepted();
    }
    EXPECT_EQ(GetGroupCommitCounts().directory_syncs, before.directory_syncs);
    EXPECT_TRUE(QueueFileCommitBatch::CommitChecked());
    EXPECT_EQ(GetGroupCommitCounts().directory_syncs, before.directory_syncs + 2);
    EXPECT_EQ(GetGroupCommitCounts().files, before.files + 6);
  }
  EXPECT_EQ(given_back, 0);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(ReadFile(paths[i]), StringPrintf("[SMS]\r\nData=%zu\r\n", i));
  }
}

// The queue files a batch writes without a name (a notification: one file,
// or segments) tell of the files it commits that are no queue files (a
// stored message): at the commit those are durable, data and directory,
// before the work that comes before the naming runs, and only then do the
// queue files get their names. Work that fails there, as a failing sync of
// the stored message would, leaves every such queue file unnamed.
TEST_F(SpoolFilesTest, ABatchNamesItsNotificationsOnlyOnceWhatTheyTellOfIsDurable) {
  const std::string q = GetQueueDirectory();
  const std::string store = ProgramDirectory() + "STORE";
  platform::EnsureDirectory(store);
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    std::optional<std::string> single;
    std::vector<std::optional<std::string>> segments;
    const std::string stored = store + (recorded ? "/A.MMS" : "/B.MMS");
    GroupCommitCounts before{};
    GroupCommitCounts at_naming{};
    std::vector<bool> named_at_naming;
    bool committed = false;
    {
      QueueFileCommitBatch batch;
      std::optional<platform::NewFile> file = platform::NewFile::CreateWithContent(store, "MMS");
      ASSERT_TRUE(file && file->Publish(stored));
      ASSERT_TRUE(CommitNewFile(file->file().ReleaseDescriptor(), store, true));
      single = CreateQueueFileNamedAtCommit(q, "[SMS]\r\nData=1\r\n", nullptr, nullptr);
      segments = CreateSegmentQueueFiles(q, "+4479", recorded ? 1 : 2, {"one", "two"});
      ASSERT_TRUE(single);
      ASSERT_EQ(segments.size(), 2u);
      ASSERT_TRUE(segments[0] && segments[1]);
      QueueFileCommitBatch::BeforeNaming([&] {
        at_naming = GetGroupCommitCounts();
        for (const std::string& path : {*single, *segments[0], *segments[1]}) {
          named_at_naming.push_back(Exists(path));
        }
        return recorded;
      });
      EXPECT_FALSE(Exists(*single));
      before = GetGroupCommitCounts();
      committed = QueueFileCommitBatch::CommitChecked();
    }
    EXPECT_EQ(committed, recorded);
    // The store's directory was synced before the naming, with the queue's
    // for the naming name of the segments' last; the queue's again after.
    EXPECT_EQ(at_naming.directory_syncs, before.directory_syncs + 2);
    EXPECT_EQ(named_at_naming, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(Exists(*single), recorded);
    EXPECT_EQ(Exists(*segments[0]) && Exists(*segments[1]), recorded);
    EXPECT_EQ(Exists(*segments[0]) || Exists(*segments[1]), recorded);
    EXPECT_TRUE(platform::ListDirectory(q, "*.naming").empty());
    if (recorded) {
      EXPECT_EQ(ReadFile(*single), "[SMS]\r\nData=1\r\n");
      EXPECT_EQ(ReadFile(*segments[1]), "two");
      EXPECT_GT(GetGroupCommitCounts().directory_syncs, at_naming.directory_syncs);
    }
    EXPECT_EQ(ReadFile(stored), "MMS");
  }
}

// A writer whose record stands for its notifications has them kept: when
// its record runs, each (a file of its own, and a message of two segments)
// is durable under its kept name and under no name a link sends, and the
// record gets those names, the message's last segment after its first. Then
// they are named; a record that fails leaves none of them.
TEST_F(SpoolFilesTest, ABatchWhoseRecordStandsForItsNotificationsKeepsThemUntilItIsWritten) {
  const std::string q = GetQueueDirectory();
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    std::optional<std::string> single;
    std::vector<std::optional<std::string>> segments;
    std::vector<std::string> kept_names;
    std::vector<std::string> there_at_record;
    {
      QueueFileCommitBatch batch;
      single = CreateQueueFileNamedAtCommit(q, "[SMS]\r\nData=1\r\n", nullptr, nullptr);
      segments = CreateSegmentQueueFiles(q, "+4479", recorded ? 0x11 : 0x12, {"one", "two"});
      ASSERT_TRUE(single && segments[0] && segments[1]);
      QueueFileCommitBatch::KeepBeforeNaming([&](const std::vector<std::string>& kept) {
        kept_names = kept;
        for (const auto& e : std::filesystem::directory_iterator(q)) {
          there_at_record.push_back(e.path().filename().string());
        }
        std::sort(there_at_record.begin(), there_at_record.end());
        return recorded;
      });
      EXPECT_EQ(QueueFileCommitBatch::CommitChecked(), recorded);
    }
    const std::string ref = recorded ? "11" : "12";
    const std::string own = single->substr(q.size());
    EXPECT_EQ(kept_names, (std::vector<std::string>{*single + ".kept", *segments[0] + ".kept",
                                                    *segments[1] + ".kept"}));
    std::vector<std::string> expected = {own + ".kept", "SAR-+4479-" + ref + "-2-1.req.kept",
                                         "SAR-+4479-" + ref + "-2-2.req.kept"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(there_at_record, expected);
    EXPECT_EQ(Exists(*single) && Exists(*segments[0]) && Exists(*segments[1]), recorded);
    EXPECT_EQ(Exists(*single) || Exists(*segments[0]) || Exists(*segments[1]), recorded);
    EXPECT_TRUE(platform::ListDirectory(q, "*.kept").empty());
    EXPECT_TRUE(platform::ListDirectory(q, "*.naming").empty());
    if (recorded) {
      EXPECT_EQ(ReadFile(*segments[1]), "two");
    }
    for (const auto& path : {*single, *segments[0], *segments[1]}) ::unlink(path.c_str());
  }
}

// What a writer that ended after its record left kept: while the last
// segment of a message is kept, a link leaves the segments named, even with
// nobody holding it. The writer's next start names each file its record
// names, once (a second run finds nothing to do), a message's last segment
// after the others; then it takes back the kept files no record claimed,
// with the named segments of their message.
TEST_F(SpoolFilesTest, KeptFilesAreNamedByTheRecordOrTakenBackAtTheStart) {
  const std::string q = GetQueueDirectory();
  const std::string first = q + "SAR-+4479-c-2-1.req";
  const std::string last = q + "SAR-+4479-c-2-2.req";
  const std::string single = q + "0000000A.req";
  WriteFile(first, "one");
  WriteFile(last + ".kept", "two");
  WriteFile(single + ".kept", "[SMS]\r\nData=1\r\n");
  // Left by a writer that ended before its record.
  const std::vector<std::string> unclaimed = {q + "0000000B.req.kept", q + "SAR-+4479-d-2-1.req",
                                              q + "SAR-+4479-d-2-2.req.kept"};
  for (const std::string& path : unclaimed) WriteFile(path, "[SMS]\r\n");

  std::optional<platform::ShareFile> claimed = ClaimQueueFile(first);
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(SegmentFileMayGo(*claimed, q, first.substr(q.size())));
  claimed->Close();
  EXPECT_TRUE(Exists(first) && Exists(last + ".kept"));

  const std::vector<std::string> record = {single + ".kept", last + ".kept"};
  FinishKeptQueueFiles(record);
  FinishKeptQueueFiles(record);
  EXPECT_EQ(ReadFile(single), "[SMS]\r\nData=1\r\n");
  EXPECT_EQ(ReadFile(first), "one");
  EXPECT_EQ(ReadFile(last), "two");
  claimed = ClaimQueueFile(first);
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(SegmentFileMayGo(*claimed, q, first.substr(q.size())));
  claimed->Close();

  TakeBackUnfinishedSegmentFiles(q);
  for (const std::string& path : unclaimed) EXPECT_FALSE(Exists(path)) << path;
  EXPECT_TRUE(Exists(single) && Exists(first) && Exists(last));
  EXPECT_TRUE(platform::ListDirectory(q, "*.kept").empty());
}

// A queue file the links are done with leaves the queue directory at once
// and becomes a spare file holding zeros; a new queue file is written into
// it only once a sync of its old directory covered its removal (after that
// sync, or one made for it when it waited long), holding nothing but its new
// content. A start empties the spare files of the run before and the
// directory older versions shared.
TEST_F(SpoolFilesTest, SpareFilesAreWrittenOnlyOnceTheirRemovalIsDurable) {
  WriteFile(Path(".spare/1-1"), "[SMS]\r\nData=kept by an older version\r\n");
  WriteFile(Path(".spare-gorvans/7"), "[SMS]\r\nData=left by a crash\r\n");
  KeepSpareFiles(Path(""), "gorvans");
  EXPECT_FALSE(Exists(Path(".spare")));
  EXPECT_TRUE(std::filesystem::is_empty(Path(".spare-gorvans")));
  struct Off {
    ~Off() { KeepSpareFiles("", ""); }
  } off;
  const std::string q = GetQueueDirectory();
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const std::string old_text = "[SMS]\r\nPhoneNumber=447700900001\r\nData=a longer old message\r\n";
  std::optional<std::string> sent = CreateUniqueFile(q, "req", old_text);
  ASSERT_TRUE(sent);
  const ino_t kept = inode(*sent);
  std::optional<platform::ShareFile> claim = ClaimQueueFile(*sent);
  ASSERT_TRUE(claim);
  RemoveSettledQueueFile(*claim);
  EXPECT_FALSE(Exists(*sent));
  std::vector<std::string> spares;
  for (const auto& e : std::filesystem::directory_iterator(Path(".spare-gorvans"))) {
    spares.push_back(e.path());
  }
  ASSERT_EQ(spares.size(), 1u);
  EXPECT_EQ(ReadFile(spares[0]), std::string(old_text.size(), '\0'));

  // No sync of Q since the removal: a new file.
  std::optional<std::string> first = CreateUniqueFile(q, "req", "[SMS]\r\nData=first\r\n");
  ASSERT_TRUE(first);
  EXPECT_NE(inode(*first), kept);
  // The first one's commit synced Q: the spare file is taken, cut to its
  // new content.
  std::optional<std::string> second = CreateUniqueFile(q, "req", "[SMS]\r\nData=second\r\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(inode(*second), kept);
  EXPECT_EQ(ReadFile(*second), "[SMS]\r\nData=second\r\n");
  EXPECT_TRUE(std::filesystem::is_empty(Path(".spare-gorvans")));

  // A spare file from a directory nobody syncs waits, then has the sync
  // made for it.
  const std::string mailbox = Path("USERS/bob/Q/");
  std::filesystem::create_directories(mailbox);
  WriteFile(mailbox + "00000001.req", old_text);
  const ino_t from_mailbox = inode(mailbox + "00000001.req");
  claim = ClaimQueueFile(mailbox + "00000001.req");
  ASSERT_TRUE(claim);
  RemoveSettledQueueFile(*claim);
  std::optional<std::string> third = CreateUniqueFile(q, "req", "[SMS]\r\nData=third\r\n");
  ASSERT_TRUE(third);
  EXPECT_NE(inode(*third), from_mailbox);
  clock_.Advance(std::chrono::milliseconds(kSpareSyncWaitMs));
  std::optional<std::string> fourth = CreateUniqueFile(q, "req", "[SMS]\r\nData=fourth\r\n");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(inode(*fourth), from_mailbox);
  EXPECT_EQ(ReadFile(*fourth), "[SMS]\r\nData=fourth\r\n");
}

// A spare file whose queue directory was removed meanwhile (a link removes
// an account's emptied directory) is dropped and the next one taken, instead
// of blocking every spare file behind it; a spare file made of a queue file
// that another program wrote readable by all is its owner's alone again
// before it holds the new message.
TEST_F(SpoolFilesTest, SpareFilesOfARemovedDirectoryAreDroppedAndReusedOnesArePrivate) {
  KeepSpareFiles(Path(""), "gorvans");
  struct Off {
    ~Off() { KeepSpareFiles("", ""); }
  } off;
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  auto settle_by_hand = [&](const std::string& path) {
    WriteFile(path, "[SMS]\r\nPhoneNumber=447700900001\r\nData=dropped in by hand\r\n");
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    const ino_t ino = inode(path);
    std::optional<platform::ShareFile> claim = ClaimQueueFile(path);
    EXPECT_TRUE(claim);
    if (claim) RemoveSettledQueueFile(*claim);
    return ino;
  };
  const std::string q = GetQueueDirectory();
  const std::string alice = GetQueueDirectory("alice");
  const ino_t from_alice = settle_by_hand(alice + "00000001.req");
  const ino_t from_q = settle_by_hand(q + "00000002.req");
  ASSERT_NE(from_alice, 0u);
  ASSERT_NE(from_q, 0u);
  std::filesystem::remove(alice);
  clock_.Advance(std::chrono::milliseconds(kSpareSyncWaitMs));

  std::optional<std::string> next = CreateUniqueFile(q, "req", "[SMS]\r\nData=next\r\n");
  ASSERT_TRUE(next);
  EXPECT_EQ(inode(*next), from_q);
  EXPECT_EQ(mode(*next), 0600u);
  EXPECT_EQ(ReadFile(*next), "[SMS]\r\nData=next\r\n");
  EXPECT_TRUE(std::filesystem::is_empty(Path(".spare-gorvans")));
}

TEST_F(SpoolFilesTest, TwoProcessesCreateQueueFilesWithoutCollisionOrHalfFiles) {
  constexpr int kProcesses = 2;
  constexpr int kThreads = 16;
  constexpr int kFilesPerProcess = 40000;
  constexpr int kPerThread = kFilesPerProcess / kThreads;
  static_assert(kPerThread * kThreads == kFilesPerProcess);
  const std::string q = GetQueueDirectory();
  const std::string padding(200, 'p');
  auto content = [&](int proc, int thread, int i) {
    return StringPrintf("[SMS]\r\nWriter=%d-%d-%d\r\nData=", proc, thread, i) + padding +
           "\r\nEnd=1\r\n";
  };

  // The scanner reads every file the moment its name appears: each must be
  // complete.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, q.c_str(), IN_CREATE | IN_MOVED_TO), 0);

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(watch);
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          // Names and whole files follow the same rules for every
          // extension; "tmp" spares the 80,000 files the sync that each
          // queue file gets (QueueFilesAreCommittedInSharedSyncs).
          for (int i = 0; i < kPerThread; ++i) {
            if (!CreateUniqueFile(q, "tmp", content(p, t, i))) ++failures;
          }
        });
      }
      for (auto& th : threads) th.join();
      ::_exit(failures.load() == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }

  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::atomic<int> half{0};
  std::thread scanner([&] {
    alignas(struct inotify_event) char buf[64 * 1024];
    while (!done.load()) {
      struct pollfd pfd {
        watch, POLLIN, 0
      };
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = ::read(watch, buf, sizeof(buf));
      for (ssize_t off = 0; n > 0 && off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->len == 0) continue;
        const std::string name = ev->name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
        std::optional<platform::ShareFile> f = platform::ShareFile::OpenRead(q + name);
        if (!f) continue;
        std::optional<std::string> text = f->ReadWhole(1 << 20);
        ++seen;
        if (!text || text->size() < padding.size() ||
            text->compare(text->size() - 7, 7, "End=1\r\n") != 0) {
          ++half;
        }
      }
    }
  });
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  done.store(true);
  scanner.join();
  ::close(watch);
  EXPECT_EQ(half.load(), 0);
  EXPECT_GT(seen.load(), 0);

  std::set<std::string> writers;
  const std::vector<platform::DirEntry> files = platform::ListDirectory(q, "*");
  for (const platform::DirEntry& e : files) {
    const std::string text = ReadFile(q + e.name);
    const size_t at = text.find("Writer=");
    ASSERT_NE(at, std::string::npos) << e.name;
    writers.insert(text.substr(at, text.find('\r', at) - at));
  }
  EXPECT_EQ(files.size(), static_cast<size_t>(kProcesses * kFilesPerProcess));
  EXPECT_EQ(writers.size(), static_cast<size_t>(kProcesses * kFilesPerProcess));
}

}  // namespace
}  // namespace gw
