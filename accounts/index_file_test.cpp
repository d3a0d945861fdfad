#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/index_file_internal.h"
#include "accounts/plenkodll_api.h"
#include "gtest/gtest.h"
#include "platform/os/dir_list.h"
#include "platform/os/test_dir.h"

namespace gw::accounts {
namespace {

constexpr int kLength = 64;

std::vector<uint8_t> Rec(const std::string& key, const std::string& payload = "",
                         size_t length = kLength) {
  std::vector<uint8_t> r(length, 0);
  std::memcpy(r.data(), key.data(), std::min(key.size(), length - 1));
  if (!payload.empty())
    std::memcpy(r.data() + 30, payload.data(), std::min<size_t>(payload.size(), 20));
  return r;
}

std::string Payload(const std::vector<uint8_t>& r) {
  return std::string(reinterpret_cast<const char*>(r.data()) + 30,
                     strnlen(reinterpret_cast<const char*>(r.data()) + 30, 20));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint32_t U32(const std::string& bytes, size_t at) {
  return uint32_t{uint8_t(bytes[at])} | uint32_t{uint8_t(bytes[at + 1])} << 8 |
         uint32_t{uint8_t(bytes[at + 2])} << 16 | uint32_t{uint8_t(bytes[at + 3])} << 24;
}

std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
  return s;
}

class IndexFileTest : public ::testing::Test {
 protected:
  std::string base() const { return dir_.file("T"); }
  std::string index_path() const { return base() + ".K2I"; }
  std::string data_path() const { return base() + ".K2A"; }

  void Create(int length = kLength) {
    IndexFile f;
    ASSERT_EQ(IndexFileCreate(base().c_str(), length, 255, &f), 1);
    IndexFileClose(&f);
  }
  IndexFile Open(unsigned access = INDEX_FILE_READ_WRITE) {
    IndexFile f;
    EXPECT_EQ(IndexFileOpen(base().c_str(), &f, access), 1);
    return f;
  }
  void Insert(IndexFile& f, const std::string& key, const std::string& payload = "") {
    auto r = Rec(key, payload);
    ASSERT_EQ(IndexFileInsertRecord(&f, r.data()), 1) << key;
  }
  // Every record in key order, checking the order and the in-use bytes.
  std::vector<std::string> Keys(IndexFile& f) {
    std::vector<std::string> keys;
    const int n = IndexFileGetRecordCount(&f);
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> r(f.record_length);
      EXPECT_EQ(IndexFileGetRecord(&f, static_cast<unsigned>(i), r.data()), 1);
      EXPECT_EQ(r.back(), 1);
      keys.emplace_back(reinterpret_cast<const char*>(r.data()));
      if (keys.size() > 1) {
        EXPECT_LT(CompareKeysNoCase(keys[keys.size() - 2], keys.back()), 0) << keys.back();
      }
    }
    return keys;
  }
  // A well-formed pair of n records "K00000".. built directly on disk.
  void BuildSorted(int n, int length = 16) {
    std::string index =
        LE32(0xFFFFFFFFu) + std::string{char(length), 0, char(255), 0} + std::string(8, '\0');
    std::string data;
    for (int i = 0; i < n; ++i) {
      char key[16];
      snprintf(key, sizeof key, "K%05d", i * 2);
      std::string rec(static_cast<size_t>(length), '\0');
      std::memcpy(rec.data(), key, 6);
      rec.back() = 1;
      data += rec;
      std::string entry = LE32(static_cast<uint32_t>(i)) + std::string(12, '\0');
      std::memcpy(entry.data() + 4, key, 6);
      index += entry;
    }
    WriteAll(index_path(), index);
    WriteAll(data_path(), data);
  }

  platform::TempDir dir_;
};

TEST_F(IndexFileTest, CreateRefusesAnExistingPairAndLeavesItAlone) {
  Create();
  IndexFile f = Open();
  Insert(f, "alpha", "one");
  IndexFileClose(&f);
  const std::string index_before = ReadAll(index_path());
  const std::string data_before = ReadAll(data_path());

  IndexFile again;
  EXPECT_EQ(IndexFileCreate(base().c_str(), kLength, 255, &again), 0);
  EXPECT_EQ(again.index_handle, -1);
  EXPECT_EQ(ReadAll(index_path()), index_before);
  EXPECT_EQ(ReadAll(data_path()), data_before);

  // An index without its data file: refused too, and no data file is left.
  ::unlink(data_path().c_str());
  EXPECT_EQ(IndexFileCreate(base().c_str(), kLength, 255, &again), 0);
  EXPECT_FALSE(platform::FindNameNoCase(dir_.path(), "T.K2A").has_value());
  EXPECT_EQ(ReadAll(index_path()), index_before);
  EXPECT_EQ(IndexFileOpen(base().c_str(), &again, INDEX_FILE_READ), 0);
  EXPECT_EQ(again.index_handle, -1);
  EXPECT_EQ(again.data_handle, -1);
}

TEST_F(IndexFileTest, NewPairHasTheHeaderAndNoRecords) {
  IndexFile f;
  ASSERT_EQ(IndexFileCreate(base().c_str(), 0x10200, 0x1FF, &f), 1);  // low 16 bits used
  EXPECT_EQ(f.record_length, 0x200);
  EXPECT_EQ(f.reserved, 0);
  EXPECT_EQ(IndexFileGetRecordCount(&f), 0);
  IndexFileClose(&f);
  EXPECT_EQ(f.index_handle, -1);
  const std::string header =
      LE32(0xFFFFFFFFu) + std::string{0, 2, char(0xFF), 1} + std::string(8, '\0');
  EXPECT_EQ(ReadAll(index_path()), header);
  EXPECT_EQ(ReadAll(data_path()), "");
  // A record cannot be shorter than its key and in-use byte.
  IndexFile bad;
  EXPECT_EQ(IndexFileCreate(dir_.file("U").c_str(), 1, 255, &bad), 0);
}

TEST_F(IndexFileTest, KeysIgnoreCaseAndTheFirstSpellingStaysInTheIndex) {
  Create();
  IndexFile f = Open();
  Insert(f, "abc", "first");
  auto upper = Rec("ABC", "second");
  ASSERT_EQ(IndexFileInsertRecord(&f, upper.data()), 1);
  EXPECT_EQ(upper.back(), 1);  // the caller's buffer is marked in use
  EXPECT_EQ(IndexFileGetRecordCount(&f), 1);
  std::vector<uint8_t> r(kLength);
  ASSERT_EQ(IndexFileFindRecord(&f, "aBc", r.data()), 1);
  EXPECT_EQ(Payload(r), "second");
  EXPECT_EQ(ReadAll(index_path()).substr(20, 4), std::string("abc\0", 4));
  IndexFileClose(&f);
}

TEST_F(IndexFileTest, IndexEntriesHoldTwelveKeyCharacters) {
  Create();
  IndexFile f = Open();
  Insert(f, "ABCDEFGHIJKLMN");  // longer: cut, no terminator
  Insert(f, "BCDEFGHIJKLM");    // exactly 12: no terminator
  Insert(f, "CDEFGHIJKLM");     // 11: terminator and zero fill
  IndexFileClose(&f);
  const std::string index = ReadAll(index_path());
  ASSERT_EQ(index.size(), 16u + 3 * 16);
  EXPECT_EQ(index.substr(20, 12), "ABCDEFGHIJKL");
  EXPECT_EQ(index.substr(36, 12), "BCDEFGHIJKLM");
  EXPECT_EQ(index.substr(52, 12), std::string("CDEFGHIJKLM\0", 12));
}

TEST_F(IndexFileTest, KeysSharingTwelveCharactersLiveApart) {
  Create();
  IndexFile f = Open();
  for (const char* k : {"ABCDEFGHIJKL2", "ABCDEFGHIJKL", "ABCDEFGHIJKL1", "ABCDEFGHIJKK", "B"}) {
    Insert(f, k, k);
  }
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"ABCDEFGHIJKK", "ABCDEFGHIJKL", "ABCDEFGHIJKL1",
                                               "ABCDEFGHIJKL2", "B"}));
  std::vector<uint8_t> r(kLength);
  Insert(f, "abcdefghijkl1", "changed");
  ASSERT_EQ(IndexFileFindRecord(&f, "ABCDEFGHIJKL1", r.data()), 1);
  EXPECT_EQ(Payload(r), "changed");
  ASSERT_EQ(IndexFileFindRecord(&f, "ABCDEFGHIJKL2", r.data()), 1);
  EXPECT_EQ(Payload(r), "ABCDEFGHIJKL2");
  EXPECT_EQ(IndexFileFindRecord(&f, "ABCDEFGHIJKL3", r.data()), 0);

  // A prefix beyond 12 characters is compared with the whole key.
  EXPECT_EQ(IndexFileFindFirstRecord(&f, "abcdefghijkl2", r.data()), 3);
  EXPECT_EQ(IndexFileFindFirstRecord(&f, "ABCDEFGHIJKL0", r.data()), -1);
  EXPECT_EQ(IndexFileFindFirstRecord(&f, "ABCDEFGHIJKL", r.data()), 1);

  EXPECT_EQ(IndexFileDeleteRecord(&f, "ABCDEFGHIJKL"), 1);
  EXPECT_EQ(IndexFileDeleteRecord(&f, "ABCDEFGHIJKL"), 0);
  EXPECT_EQ(Keys(f),
            (std::vector<std::string>{"ABCDEFGHIJKK", "abcdefghijkl1", "ABCDEFGHIJKL2", "B"}));
  IndexFileClose(&f);
}

TEST_F(IndexFileTest, LookupsAndTheirBuffers) {
  Create();
  IndexFile f = Open();
  for (const char* k : {"delta", "Alpha", "charlie", "bravo", "alphabet", "echo"}) Insert(f, k, k);
  EXPECT_EQ(Keys(f),
            (std::vector<std::string>{"Alpha", "alphabet", "bravo", "charlie", "delta", "echo"}));

  const std::vector<uint8_t> marker(kLength, 0xAA);
  auto r = marker;
  struct Case {
    const char* prefix;
    int position;
    const char* key;  // nullptr: buffer zeroed
  };
  for (const Case& c : std::initializer_list<Case>{{"ALPH", 0, "Alpha"},
                                                   {"alphab", 1, "alphabet"},
                                                   {"c", 3, "charlie"},
                                                   {"echo", 5, "echo"},
                                                   {"b", 2, "bravo"},
                                                   {"f", -1, nullptr},
                                                   {"alphaz", -1, nullptr},
                                                   {"0", -1, nullptr}}) {
    r = marker;
    EXPECT_EQ(IndexFileFindFirstRecord(&f, c.prefix, r.data()), c.position) << c.prefix;
    if (c.key) {
      EXPECT_STREQ(reinterpret_cast<const char*>(r.data()), c.key);
    } else {
      EXPECT_EQ(r, std::vector<uint8_t>(kLength, 0)) << c.prefix;
    }
  }
  // Untouched buffers: empty prefix, empty key, position at the count.
  r = marker;
  EXPECT_EQ(IndexFileFindFirstRecord(&f, "", r.data()), 0);
  EXPECT_EQ(IndexFileFindRecord(&f, "", r.data()), 0);
  EXPECT_EQ(IndexFileGetRecord(&f, 6, r.data()), 0);
  EXPECT_EQ(r, marker);
  // A missing key zeroes the buffer.
  EXPECT_EQ(IndexFileFindRecord(&f, "foxtrot", r.data()), 0);
  EXPECT_EQ(r, std::vector<uint8_t>(kLength, 0));
  // Empty keys are neither stored nor deleted.
  auto empty = Rec("");
  EXPECT_EQ(IndexFileInsertRecord(&f, empty.data()), 0);
  EXPECT_EQ(IndexFileDeleteRecord(&f, ""), 0);
  IndexFileClose(&f);

  // A read-only handle reads but does not change.
  IndexFile ro = Open(INDEX_FILE_READ);
  EXPECT_EQ(IndexFileFindRecord(&ro, "ECHO", r.data()), 1);
  auto extra = Rec("golf");
  EXPECT_EQ(IndexFileInsertRecord(&ro, extra.data()), 0);
  EXPECT_EQ(IndexFileDeleteRecord(&ro, "echo"), 0);
  IndexFileClose(&ro);
  // A closed handle does nothing.
  EXPECT_EQ(IndexFileGetRecordCount(&ro), 0);
  EXPECT_EQ(IndexFileFindRecord(&ro, "echo", r.data()), 0);
}

TEST_F(IndexFileTest, FreedSlotsAreReusedLastFreedFirst) {
  Create();
  IndexFile f = Open();
  for (const char* k : {"a", "b", "c", "d"}) Insert(f, k);
  const auto data_size = ReadAll(data_path()).size();
  ASSERT_EQ(data_size, 4u * kLength);
  ASSERT_EQ(IndexFileDeleteRecord(&f, "b"), 1);  // slot 1
  ASSERT_EQ(IndexFileDeleteRecord(&f, "d"), 1);  // slot 3
  const std::string data = ReadAll(data_path());
  EXPECT_EQ(data[2 * kLength - 1], 0);  // freed records are marked
  EXPECT_EQ(U32(ReadAll(index_path()), 0), 3u);
  EXPECT_EQ(U32(data, 3 * kLength), 1u);  // the list runs 3 -> 1 -> end
  EXPECT_EQ(U32(data, 1 * kLength), 0xFFFFFFFFu);

  Insert(f, "e");
  Insert(f, "f");
  Insert(f, "c", "changed");  // a change of a record does not grow the file either
  EXPECT_EQ(ReadAll(data_path()).size(), data_size + kLength);
  std::vector<uint8_t> r(kLength);
  std::string index = ReadAll(index_path());
  EXPECT_EQ(U32(index, 16 + 2 * 16), 3u);  // "e" took slot 3
  EXPECT_EQ(U32(index, 16 + 3 * 16), 1u);  // "f" took slot 1
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"a", "c", "e", "f"}));
  ASSERT_EQ(IndexFileFindRecord(&f, "c", r.data()), 1);
  EXPECT_EQ(Payload(r), "changed");
  IndexFileClose(&f);
}

// A record of fewer than five octets cannot hold the free list's link: its
// freed slot stays unused (never written over, never taken).
TEST_F(IndexFileTest, ShortRecordsAreNeverListedFree) {
  constexpr int kShort = 3;  // one key character, its end, the in-use mark
  Create(kShort);
  IndexFile f = Open();
  for (const char* k : {"a", "b"}) {
    std::vector<uint8_t> r(kShort);
    r[0] = static_cast<uint8_t>(k[0]);
    ASSERT_EQ(IndexFileInsertRecord(&f, r.data()), 1) << k;
  }
  const std::string before = ReadAll(data_path());
  ASSERT_EQ(IndexFileDeleteRecord(&f, "a"), 1);
  EXPECT_EQ(ReadAll(data_path()), before);
  std::vector<uint8_t> c(kShort);
  c[0] = 'c';
  ASSERT_EQ(IndexFileInsertRecord(&f, c.data()), 1);
  EXPECT_EQ(ReadAll(data_path()).size(), before.size() + kShort);
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"b", "c"}));
  IndexFileClose(&f);
}

TEST_F(IndexFileTest, DamagedFreeListsNeverCostARecord) {
  struct Case {
    const char* name;
    uint32_t head;
  };
  for (const Case& c : {Case{"beyond the data file", 1000}, Case{"a live record", 0},
                        Case{"a negative slot", 0xFFFFFFF0u}}) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir;
    const std::string b = dir.file("D");
    IndexFile f;
    ASSERT_EQ(IndexFileCreate(b.c_str(), kLength, 255, &f), 1);
    Insert(f, "live", "keep");
    IndexFileClose(&f);
    std::string index = ReadAll(b + ".K2I");
    index.replace(0, 4, LE32(c.head));
    WriteAll(b + ".K2I", index);

    ASSERT_EQ(IndexFileOpen(b.c_str(), &f, INDEX_FILE_READ_WRITE), 1);
    Insert(f, "new");
    Insert(f, "newer");
    std::vector<uint8_t> r(kLength);
    ASSERT_EQ(IndexFileFindRecord(&f, "live", r.data()), 1);
    EXPECT_EQ(Payload(r), "keep");
    EXPECT_EQ(Keys(f), (std::vector<std::string>{"live", "new", "newer"}));
    EXPECT_EQ(ReadAll(b + ".K2A").size(), 3u * kLength);
    EXPECT_EQ(U32(ReadAll(b + ".K2I"), 0), 0xFFFFFFFFu);
    IndexFileClose(&f);
  }
}

TEST_F(IndexFileTest, ACyclicFreeListIsNotFollowedRound) {
  Create();
  IndexFile f = Open();
  for (const char* k : {"a", "b", "c"}) Insert(f, k);
  ASSERT_EQ(IndexFileDeleteRecord(&f, "b"), 1);  // slot 1 freed
  IndexFileClose(&f);
  // Slot 1 now links to itself.
  std::string data = ReadAll(data_path());
  data.replace(kLength, 4, LE32(1));
  WriteAll(data_path(), data);
  f = Open();
  for (const char* k : {"d", "e", "f"}) Insert(f, k);
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"a", "c", "d", "e", "f"}));
  IndexFileClose(&f);
}

TEST_F(IndexFileTest, WholeChunksMoveAtTheFourThousandEntryBoundary) {
  BuildSorted(4096);
  IndexFile f = Open();
  ASSERT_EQ(f.record_length, 16);
  auto first = Rec("A", "", 16);
  ASSERT_EQ(IndexFileInsertRecord(&f, first.data()), 1);  // moves all 4096 entries
  auto middle = Rec("K04095", "", 16);
  ASSERT_EQ(IndexFileInsertRecord(&f, middle.data()), 1);
  ASSERT_EQ(IndexFileDeleteRecord(&f, "A"), 1);
  ASSERT_EQ(IndexFileDeleteRecord(&f, "K00000"), 1);
  ASSERT_EQ(IndexFileGetRecordCount(&f), 4096);
  std::vector<uint8_t> r(16);
  for (int i = 1; i < 4096; ++i) {
    char key[16];
    snprintf(key, sizeof key, "K%05d", i * 2);
    ASSERT_EQ(IndexFileFindRecord(&f, key, r.data()), 1) << key;
  }
  EXPECT_EQ(IndexFileFindFirstRecord(&f, "K04095", r.data()), 2047);
  EXPECT_EQ(IndexFileFindFirstRecord(&f, "K08190", r.data()), 4095);
  EXPECT_EQ(ReadAll(index_path()).size(), 16u + 4096 * 16);
  IndexFileClose(&f);
}

TEST_F(IndexFileTest, DamagedFilesAreReadWithoutHarm) {
  struct Case {
    const char* name;
    std::string index;  // built on top of a pair holding "a" (slot 0) and "b" (slot 1)
    int count;
    bool sorted = true;  // else a search may miss records, but harms nothing
  };
  Create();
  IndexFile f = Open();
  Insert(f, "a", "A");
  Insert(f, "b", "B");
  IndexFileClose(&f);
  const std::string good = ReadAll(index_path());
  const std::string data = ReadAll(data_path());
  std::string beyond = good;
  beyond.replace(32, 4, LE32(0x7FFFFFFF));  // "b" names a slot far beyond the data
  std::string unsorted = good.substr(0, 16) + good.substr(32, 16) + good.substr(16, 16);
  for (const Case& c : {Case{"header cut short", good.substr(0, 5), 0},
                        Case{"torn last entry", good + std::string(7, 'x'), 2},
                        Case{"entry beyond the data", beyond, 2},
                        Case{"entries out of order", unsorted, 2, false}}) {
    SCOPED_TRACE(c.name);
    WriteAll(index_path(), c.index);
    WriteAll(data_path(), data);
    IndexFile h;
    if (IndexFileOpen(base().c_str(), &h, INDEX_FILE_READ_WRITE) == 0) {
      EXPECT_EQ(c.count, 0);
      continue;
    }
    EXPECT_EQ(IndexFileGetRecordCount(&h), c.count);
    std::vector<uint8_t> r(kLength, 0xAA);
    for (unsigned i = 0; i < 3; ++i) IndexFileGetRecord(&h, i, r.data());
    IndexFileFindRecord(&h, "a", r.data());
    IndexFileFindRecord(&h, "b", r.data());
    IndexFileFindFirstRecord(&h, "b", r.data());
    // Changes still work and keep what can be read.
    Insert(h, "c", "C");
    ASSERT_EQ(IndexFileFindRecord(&h, "c", r.data()), 1);
    if (c.sorted) {
      EXPECT_EQ(IndexFileDeleteRecord(&h, "b"), 1);  // also when its record is out of reach
      EXPECT_EQ(IndexFileFindRecord(&h, "b", r.data()), 0);
    } else {
      IndexFileDeleteRecord(&h, "b");
    }
    IndexFileClose(&h);
  }
  // An index whose record length is zero is not opened at all.
  WriteAll(index_path(), LE32(0xFFFFFFFFu) + std::string(12, '\0'));
  IndexFile h;
  EXPECT_EQ(IndexFileOpen(base().c_str(), &h, INDEX_FILE_READ), 0);
}

// A change stopped dead at any point leaves the old or the new state, and the
// next user of the files finds them whole.
TEST_F(IndexFileTest, ACrashAnywhereLeavesTheOldOrTheNewState) {
  struct Case {
    const char* name;
    CrashPoint point;
    bool insert;  // else delete
  };
  for (const Case& c : {Case{"insert, record written", CrashPoint::kAfterRecordWritten, true},
                        Case{"insert, journal made", CrashPoint::kAfterJournal, true},
                        Case{"insert, index half moved", CrashPoint::kMidIndexMove, true},
                        Case{"insert, index moved", CrashPoint::kAfterIndexMove, true},
                        Case{"delete, journal made", CrashPoint::kAfterJournal, false},
                        Case{"delete, index half moved", CrashPoint::kMidIndexMove, false},
                        Case{"delete, index moved", CrashPoint::kAfterIndexMove, false},
                        Case{"delete, slot being freed", CrashPoint::kMidFreeSlot, false},
                        Case{"change, record written", CrashPoint::kAfterRecordWritten, false}}) {
    SCOPED_TRACE(c.name);
    BuildSorted(5000);  // more than one chunk to move
    const std::string key = c.insert ? "K00001" : "K00002";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      IndexFile f;
      if (!IndexFileOpen(base().c_str(), &f, INDEX_FILE_READ_WRITE)) _exit(1);
      SetCrashPointForTesting(c.point);
      auto r = Rec(key, "", 16);
      if (c.insert) {
        IndexFileInsertRecord(&f, r.data());
      } else if (c.point == CrashPoint::kAfterRecordWritten) {
        r[5] = '2';  // a change of K00002's record (its key stays)
        r[10] = 'x';
        IndexFileInsertRecord(&f, r.data());
      } else {
        IndexFileDeleteRecord(&f, key.c_str());
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 86) << "the crash point was not reached";

    IndexFile f = Open(INDEX_FILE_READ);
    const int n = IndexFileGetRecordCount(&f);
    std::vector<uint8_t> r(16);
    const bool present = IndexFileFindRecord(&f, key.c_str(), r.data()) == 1;
    if (c.insert) {
      EXPECT_EQ(n, present ? 5001 : 5000);
    } else {
      EXPECT_EQ(n, present ? 5000 : 4999);
    }
    // Whole and in order, every record where its entry says.
    const std::vector<std::string> keys = Keys(f);
    EXPECT_EQ(keys.size(), static_cast<size_t>(n));
    for (int i = 2; i < 5000; ++i) {
      char k[16];
      snprintf(k, sizeof k, "K%05d", i * 2);
      ASSERT_EQ(IndexFileFindRecord(&f, k, r.data()), 1) << k;
    }
    IndexFileClose(&f);
    EXPECT_FALSE(platform::FindNameNoCase(dir_.path(), "T.K2J").has_value());
    // Later changes go on normally.
    f = Open();
    auto more = Rec("Z", "", 16);
    EXPECT_EQ(IndexFileInsertRecord(&f, more.data()), 1);
    EXPECT_EQ(IndexFileDeleteRecord(&f, "K00004"), 1);
    IndexFileClose(&f);
  }
}

// Two processes, each with threads, add and remove records of their own at the
// same time: nothing is lost and nothing is left over.
TEST_F(IndexFileTest, ConcurrentProcessesAndThreadsLoseNoRecord) {
  Create();
  constexpr int kPerWorker = 40;
  auto work = [&](const std::string& tag) {
    IndexFile f;
    if (!IndexFileOpen(base().c_str(), &f, INDEX_FILE_READ_WRITE)) return false;
    bool ok = true;
    for (int i = 0; i < kPerWorker; ++i) {
      auto r = Rec(tag + std::to_string(i), tag);
      ok = IndexFileInsertRecord(&f, r.data()) == 1 && ok;
      if (i % 2 == 1)
        ok = IndexFileDeleteRecord(&f, (tag + std::to_string(i - 1)).c_str()) == 1 && ok;
    }
    IndexFileClose(&f);
    return ok;
  };
  auto run_threads = [&](const std::string& side) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        if (!work(side + char('a' + t) + "-")) ok = false;
      });
    }
    for (auto& th : threads) th.join();
    return ok.load();
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(run_threads("P") ? 0 : 1);
  EXPECT_TRUE(run_threads("Q"));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  IndexFile f = Open(INDEX_FILE_READ);
  std::set<std::string> expected;
  for (const char* tag : {"Pa-", "Pb-", "Qa-", "Qb-"}) {
    for (int i = 1; i < kPerWorker; i += 2) expected.insert(tag + std::to_string(i));
  }
  const std::vector<std::string> keys = Keys(f);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);
  EXPECT_EQ(keys.size(), expected.size());
  IndexFileClose(&f);
  // Every freed slot went back into use: the data file holds no more slots
  // than records ever lived at once.
  EXPECT_LE(ReadAll(data_path()).size(), (expected.size() + 4 * 2) * kLength);
}

// Readers never see an index half moved by an updater in another process.
TEST_F(IndexFileTest, ReadersAlwaysFindRecordsThatStay) {
  Create();
  IndexFile f = Open();
  Insert(f, "m-stay", "stays");
  IndexFileClose(&f);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    IndexFile w;
    if (!IndexFileOpen(base().c_str(), &w, INDEX_FILE_READ_WRITE)) _exit(1);
    for (int i = 0; i < 60; ++i) {
      auto r = Rec("a" + std::to_string(i));
      IndexFileInsertRecord(&w, r.data());
      if (i % 3 == 0) IndexFileDeleteRecord(&w, ("a" + std::to_string(i / 2)).c_str());
    }
    _exit(0);
  }
  int misses = 0;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    IndexFile r = Open(INDEX_FILE_READ);
    std::vector<uint8_t> rec(kLength);
    if (IndexFileFindRecord(&r, "m-stay", rec.data()) != 1 || Payload(rec) != "stays") ++misses;
    if (IndexFileFindFirstRecord(&r, "m-", rec.data()) < 0) ++misses;
    IndexFileClose(&r);
  }
  EXPECT_EQ(misses, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace gw::accounts
