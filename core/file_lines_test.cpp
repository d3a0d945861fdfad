#include "core/file_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/os/dir_list.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

class FileLinesTest : public ::testing::Test {
 protected:
  int OpenWith(const std::string& content) {
    const std::string path = dir_.file("lines.txt");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_RDONLY);
    return fd_;
  }
  ~FileLinesTest() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::vector<std::string> AllLines(size_t size) {
    std::vector<std::string> lines;
    std::string line = "junk";
    while (ReadFileLine(fd_, line, size)) lines.push_back(line);
    EXPECT_EQ(line, "");
    return lines;
  }

  platform::TempDir dir_;
  int fd_ = -1;
};

using Lines = std::vector<std::string>;

TEST_F(FileLinesTest, LineEndsAndCarriageReturnPairs) {
  struct Case {
    std::string content;
    Lines lines;
  } cases[] = {
      {"a b\r\r\nnext", {"a b ", "next"}},  // CR CR: the first CR becomes a blank
      {"l1\r\nl2\nl3\rl4", {"l1", "l2", "l3", "l4"}},
      {"\r\n\r\nx\n", {"", "", "x"}},
      {std::string(2, '\x1A') + "first\r\nsecond\x1A", {"first", "second\x1A"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    ASSERT_GE(OpenWith(c.content), 0);
    EXPECT_EQ(AllLines(1024), c.lines) << c.content;
  }
}

TEST_F(FileLinesTest, PositionEndsBehindTheConsumedBytes) {
  ASSERT_GE(OpenWith("a b\r\r\nrest"), 0);
  std::string line;
  ASSERT_TRUE(ReadFileLine(fd_, line, 1024));
  EXPECT_EQ(::lseek(fd_, 0, SEEK_CUR), 6);
}

TEST_F(FileLinesTest, LongLineComesInPiecesBrokenAfterTheirLastBlank) {
  std::string text;
  while (text.size() < 5000) text += "word" + std::to_string(text.size()) + " ";
  ASSERT_GE(OpenWith(text + "\r\ntail"), 0);
  Lines lines = AllLines(10240);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "tail");
  std::string joined;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), kMaxLineRead);
    EXPECT_EQ(lines[i].back(), ' ');
    joined += lines[i];
  }
  EXPECT_EQ(joined, text);
}

TEST_F(FileLinesTest, ReadSizeFollowsTheCallersBuffer) {
  ASSERT_GE(OpenWith("abcdefghijklmnop\n"), 0);
  EXPECT_EQ(AllLines(6), (Lines{"abcde", "fghij", "klmno", "p"}));
  ASSERT_GE(OpenWith("abc"), 0);
  std::string line = "x";
  EXPECT_FALSE(ReadFileLine(fd_, line, 1));
  EXPECT_EQ(line, "");
}

TEST_F(FileLinesTest, CrLfAcrossTheEndOfARead) {
  // The CR is the last byte of a full read; its LF must not make an empty line.
  const std::string first(kMaxLineRead - 1, 'a');
  ASSERT_GE(OpenWith(first + "\r\nnext\r\n"), 0);
  EXPECT_EQ(AllLines(10240), (Lines{first, "next"}));
}

TEST_F(FileLinesTest, ShortReadsAreNotBrokenAtBlanks) {
  std::string text;
  while (text.size() < 600) text += "ab ";
  ASSERT_GE(OpenWith(text + "\nz"), 0);
  std::string line;
  ASSERT_TRUE(ReadShortFileLine(fd_, line));
  EXPECT_EQ(line, text.substr(0, kShortLineRead));
  ASSERT_TRUE(ReadShortFileLine(fd_, line));
  EXPECT_EQ(line, text.substr(kShortLineRead));
  ASSERT_TRUE(ReadShortFileLine(fd_, line));
  EXPECT_EQ(line, "z");
  EXPECT_FALSE(ReadShortFileLine(fd_, line));
}

TEST_F(FileLinesTest, LinesInMemoryComeOutAsFromTheFile) {
  // The line cuts that depend on where a read ends: a CR as the last byte of
  // a full read, long lines with and without blanks, CR pairs, Ctrl-Z.
  const std::string full(kMaxLineRead - 1, 'a');
  std::string words;
  while (words.size() < 5000) words += "w" + std::to_string(words.size()) + " ";
  const std::string contents[] = {
      "",
      "a b\r\r\nnext\rthird\n\n",
      std::string(3, '\x1A') + "first\r\nlast without end",
      full + "\r\nnext\r\n",
      full + "\rnext",
      full + "\r",
      std::string(kMaxLineRead, 'b') + "\r\r\n" + std::string(9000, 'c'),
      words + "\r\n" + words,
      "x\r\n\r\n\r\n",
  };
  for (const size_t size : {size_t{2}, size_t{7}, size_t{512}, size_t{2048}, size_t{10240}}) {
    for (const std::string& content : contents) {
      ASSERT_GE(OpenWith(content), 0);
      const Lines from_file = AllLines(size);
      Lines from_memory;
      std::string line;
      size_t pos = 0;
      while (ReadTextLine(content, pos, line, size)) from_memory.push_back(line);
      EXPECT_EQ(from_memory, from_file) << "size " << size << ", " << content.substr(0, 40);
      EXPECT_EQ(line, "");
    }
  }
}

TEST(GetHeaderBlockLength, Table) {
  struct Case {
    std::string text;
    size_t length;
    std::string after;  // the text afterwards
  } cases[] = {
      {"A: 1\r\nB: 2\r\n\r\nbody", 14, "A: 1\r\nB: 2\r\n\r\nbody"},
      {"A: 1\n\nbody", 6, "A: 1\n\nbody"},
      {"A: 1\n  \r\nbody", 9, "A: 1\n  \r\nbody"},  // blanks and CRs only: an empty line
      {"A: 1\n\rbody", 6, "A: 1\n\nbody"},          // a lone CR after LF becomes LF
      {"A: 1\r\nB: 2", 10, "A: 1\r\nB: 2"},
      {"", 0, ""},
      {"\n", 1, "\n"},
  };
  for (auto c : cases) {
    std::string text = c.text;
    EXPECT_EQ(GetHeaderBlockLength(text), c.length) << c.text;
    EXPECT_EQ(text, c.after);
  }
}

TEST(FileExists, PatternsCaseAndDirectories) {
  platform::TempDir dir;
  std::ofstream(dir.file("Data.TXT")) << "x";
  ASSERT_TRUE(platform::EnsureDirectory(dir.file("Sub")));
  EXPECT_TRUE(FileExists(dir.file("data.txt")));
  EXPECT_TRUE(FileExists(dir.file("*.txt")));
  EXPECT_TRUE(FileExists(dir.file("sub")));
  EXPECT_FALSE(FileExists(dir.file("missing*")));
  EXPECT_TRUE(RegularFileExists(dir.file("DATA.txt")));
  EXPECT_FALSE(RegularFileExists(dir.file("Sub")));
  EXPECT_FALSE(RegularFileExists(dir.file("nothing")));
}

TEST(SeekFile, ReturnsThePositionOrZero) {
  platform::TempDir dir;
  std::ofstream(dir.file("f")) << "0123456789";
  int fd = ::open(dir.file("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SeekFile(fd, 4, SEEK_SET), 4u);
  EXPECT_EQ(SeekFile(fd, 2, SEEK_CUR), 6u);
  EXPECT_EQ(SeekFile(fd, -1, SEEK_END), 9u);
  EXPECT_EQ(SeekFile(fd, -100, SEEK_SET), 0u);
  ::close(fd);
  EXPECT_EQ(SeekFile(-1, 0, SEEK_SET), 0u);
}

TEST(FileTimeSubtractMinutes, HundredNanosecondUnits) {
  uint64_t t = 1000000000000ull;
  FileTimeSubtractMinutes(t, 1);
  EXPECT_EQ(t, 1000000000000ull - 600000000ull);
  FileTimeSubtractMinutes(t, 0);
  EXPECT_EQ(t, 1000000000000ull - 600000000ull);
  uint64_t day = 864000000000ull;
  FileTimeSubtractMinutes(day, 1440);
  EXPECT_EQ(day, 0u);
}

}  // namespace
}  // namespace gw
