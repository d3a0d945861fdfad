#include <cstring>
#include <fstream>
#include <iterator>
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

constexpr size_t kLength = 32;

std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An older pair: entries in the given order, the records in reverse slot
// order so that slots and positions differ. entry_keys overrides the four
// characters an entry keeps.
struct OlderPair {
  std::vector<std::string> keys;
  std::vector<std::string> entry_keys;
  size_t length = kLength;
  int spare = 0x1234;

  void Write(const std::string& base) const {
    std::string index = LE32(0xFFFFFFFFu) +
                        std::string{char(length), char(length >> 8), char(spare), char(spare >> 8)};
    std::string data(keys.size() * length, '\0');
    for (size_t i = 0; i < keys.size(); ++i) {
      const size_t slot = keys.size() - 1 - i;
      std::string rec(length, '\0');
      std::memcpy(rec.data(), keys[i].data(), std::min(keys[i].size(), length - 1));
      rec.back() = 1;
      data.replace(slot * length, length, rec);
      std::string four = i < entry_keys.size() ? entry_keys[i] : keys[i].substr(0, 4);
      four.resize(4, '\0');
      index += LE32(static_cast<uint32_t>(slot)) + four;
    }
    WriteAll(base + ".KTI", index);
    WriteAll(base + ".KTA", data);
  }
};

std::vector<std::string> Keys(IndexFile& f) {
  std::vector<std::string> keys;
  std::vector<uint8_t> r(f.record_length);
  for (int i = 0; i < IndexFileGetRecordCount(&f); ++i) {
    EXPECT_EQ(IndexFileGetRecord(&f, static_cast<unsigned>(i), r.data()), 1);
    keys.emplace_back(reinterpret_cast<const char*>(r.data()));
  }
  return keys;
}

class IndexConvertTest : public ::testing::Test {
 protected:
  std::string base() const { return dir_.file("Users"); }
  platform::TempDir dir_;
};

TEST_F(IndexConvertTest, AnOrderedPairConvertsWithProgress) {
  OlderPair older;
  for (int i = 0; i < 250; ++i) {
    char key[16];
    snprintf(key, sizeof key, "N%04d", i);
    older.keys.push_back(key);
  }
  older.Write(base());
  const std::string kti = ReadAll(base() + ".KTI");

  testing::internal::CaptureStderr();
  IndexFile f;
  ASSERT_EQ(IndexFileOpen(base().c_str(), &f, INDEX_FILE_READ), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Updating index file " + base() +
                     "\r\nProcessed 100 records\rProcessed 200 records\r" + "Updated index file " +
                     base() + " -- 250 records\r\n");
  EXPECT_EQ(f.record_length, kLength);
  EXPECT_EQ(Keys(f), older.keys);
  IndexFileClose(&f);

  const std::string index = ReadAll(base() + ".K2I");
  ASSERT_EQ(index.size(), 16u + 250 * 16);
  const std::string header = LE32(0xFFFFFFFFu) + std::string{char(kLength), 0, 0x34, 0x12};
  EXPECT_EQ(index.substr(0, 8), header);
  for (uint32_t i = 0; i < 250; ++i)
    EXPECT_EQ(index.substr(16 + 16 * i, 4), LE32(i));  // slots in key order
  EXPECT_EQ(ReadAll(base() + ".K2A").size(), 250 * kLength);
  EXPECT_EQ(ReadAll(base() + ".KTI"), kti);  // the older pair stays as it was

  // Converted once: the next open prints nothing.
  testing::internal::CaptureStderr();
  ASSERT_EQ(IndexFileOpen(base().c_str(), &f, INDEX_FILE_READ), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  IndexFileClose(&f);
}

TEST_F(IndexConvertTest, BadAndMisplacedRecordsAreReported) {
  OlderPair older;
  older.keys = {"alpha", "bravo", "charlie", "Able", "delta", "bad"};
  older.entry_keys = {"alph", "brav", "xxxx", "Able", "delt", "bad"};
  older.Write(base());
  // One more entry naming a slot beyond the data: skipped without a word.
  std::string kti = ReadAll(base() + ".KTI");
  kti += LE32(999) + "zulu";
  WriteAll(base() + ".KTI", kti);

  testing::internal::CaptureStderr();
  IndexFile f;
  ASSERT_EQ(IndexFileOpen(base().c_str(), &f, INDEX_FILE_READ_WRITE), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Updating index file " + base() + "\r\n" +
                     "Encountered invalid record at offset 2 (xxxx - charlie)\r\n" +
                     "Encountered invalid sequence at offset 2 (Able follows bravo)\r\n" +
                     "Encountered invalid sequence at offset 4 (bad follows delta)\r\n" +
                     "Updated index file " + base() + " -- 5 records\r\n");
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"Able", "alpha", "bad", "bravo", "delta"}));
  std::vector<uint8_t> r(kLength);
  EXPECT_EQ(IndexFileFindRecord(&f, "charlie", r.data()), 0);
  IndexFileClose(&f);
}

TEST_F(IndexConvertTest, NothingToConvert) {
  struct Case {
    const char* name;
    bool write_kti, write_kta;
    size_t length;
  };
  for (const Case& c :
       {Case{"no older pair", false, false, kLength},
        Case{"index without data", true, false, kLength},
        Case{"records too long", true, true, 5000}, Case{"records of no length", true, true, 0}}) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir;
    const std::string b = dir.file("S");
    OlderPair older;
    older.keys = {"one", "two"};
    older.length = c.length == 0 ? kLength : c.length;
    older.Write(b);
    if (c.length == 0) {
      std::string kti = ReadAll(b + ".KTI");
      kti[4] = kti[5] = 0;
      WriteAll(b + ".KTI", kti);
    }
    if (!c.write_kti) ::unlink((b + ".KTI").c_str());
    if (!c.write_kta) ::unlink((b + ".KTA").c_str());
    testing::internal::CaptureStderr();
    IndexFile f;
    EXPECT_EQ(IndexFileOpen(b.c_str(), &f, INDEX_FILE_READ), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(platform::FindNameNoCase(dir.path(), "S.K2I").has_value());
    EXPECT_FALSE(platform::FindNameNoCase(dir.path(), "S.K2A").has_value());
  }
}

// A conversion stopped part way leaves nothing that passes for the store: the
// next open converts again, or finishes one stopped between its renames; a
// data file of the store's own is still never made again.
TEST_F(IndexConvertTest, AStoppedConversionIsDoneAgainOrFinished) {
  enum class Left { kHalfBuilt, kBetweenRenames, kStoreDataFile };
  struct Case {
    const char* name;
    Left left;
    bool opens;
  };
  for (const Case& c : {Case{"stopped while building", Left::kHalfBuilt, true},
                        Case{"stopped between its renames", Left::kBetweenRenames, true},
                        Case{"a store's data file alone", Left::kStoreDataFile, false}}) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir;
    const std::string b = dir.file("S");
    const std::string building = ConversionBuildPath(b);
    OlderPair older;
    older.keys = {"able", "baker", "charlie"};
    older.Write(b);
    switch (c.left) {
      case Left::kHalfBuilt:
        WriteAll(building + ".K2I", LE32(0xFFFFFFFFu) + std::string{char(kLength), 0, 0, 0} +
                                        std::string(8, '\0') + LE32(0) + "able" +
                                        std::string(8, '\0'));
        WriteAll(building + ".K2A", std::string(kLength, 'x'));
        break;
      case Left::kBetweenRenames: {
        platform::TempDir side;
        older.Write(side.file("S"));
        testing::internal::CaptureStderr();
        IndexFile f;
        ASSERT_EQ(IndexFileOpen(side.file("S").c_str(), &f, INDEX_FILE_READ), 1);
        testing::internal::GetCapturedStderr();
        IndexFileClose(&f);
        ASSERT_EQ(::rename(side.file("S.K2A").c_str(), (b + ".K2A").c_str()), 0);
        ASSERT_EQ(::rename(side.file("S.K2I").c_str(), (building + ".K2I").c_str()), 0);
        break;
      }
      case Left::kStoreDataFile:
        WriteAll(b + ".K2A", std::string(kLength, 'x'));
        break;
    }
    testing::internal::CaptureStderr();
    IndexFile f;
    ASSERT_EQ(IndexFileOpen(b.c_str(), &f, INDEX_FILE_READ), c.opens ? 1 : 0);
    testing::internal::GetCapturedStderr();
    if (c.opens) {
      EXPECT_EQ(Keys(f), older.keys);
      IndexFileClose(&f);
      for (const char* ext : {".K2I", ".K2A", ".K2J"})
        EXPECT_FALSE(platform::FindNameNoCase(dir.path(), "S.CNV" + std::string(ext))) << ext;
    } else {
      EXPECT_EQ(ReadAll(b + ".K2A"), std::string(kLength, 'x'));
      EXPECT_FALSE(platform::FindNameNoCase(dir.path(), "S.K2I"));
    }
  }
}

// Programs that open a store while another converts it wait for the whole
// store; none sees part of it.
TEST_F(IndexConvertTest, AnOpenDuringAConversionSeesEveryRecord) {
  OlderPair older;
  for (int i = 0; i < 20000; ++i) {
    char key[16];
    snprintf(key, sizeof key, "K%06d", i);
    older.keys.push_back(key);
  }
  older.Write(base());
  testing::internal::CaptureStderr();
  std::vector<int> counts(4, -1);
  {
    std::vector<std::thread> openers;
    for (int& count : counts) {
      openers.emplace_back([&] {
        IndexFile f;
        if (IndexFileOpen(base().c_str(), &f, INDEX_FILE_READ) != 1) return;
        count = IndexFileGetRecordCount(&f);
        IndexFileClose(&f);
      });
    }
    for (std::thread& t : openers) t.join();
  }
  testing::internal::GetCapturedStderr();
  for (int count : counts) EXPECT_EQ(count, 20000);
}

}  // namespace
}  // namespace gw::accounts
