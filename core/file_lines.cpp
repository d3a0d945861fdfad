#include "core/file_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os/dir_list.h"

namespace gw {
namespace {

constexpr char kCtrlZ = 0x1A;

// Reads up to want bytes at offset; the count read (short only at the end of
// the file), or -1 on error.
ssize_t ReadAt(int fd, char* buf, size_t want, off_t offset) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, buf + got, want - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return got > 0 ? static_cast<ssize_t>(got) : -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Cuts one line out of a chunk of got bytes that starts where the line
// starts: full when the chunk is as long as was asked for (more may follow),
// peek_next gives the byte behind the chunk (-1 when there is none). Sets the
// line and returns the bytes consumed. A CR directly followed by another CR
// in buf is turned into a blank.
template <typename PeekNext>
size_t CutLine(char* buf, size_t got, bool full, bool break_long, PeekNext peek_next,
               std::string& line) {
  size_t length = got;    // bytes of the line
  size_t consumed = got;  // bytes the position moves on
  bool ended = false;
  for (size_t i = 0; i < got; ++i) {
    if (buf[i] == '\r') {
      if (i + 1 < got && buf[i + 1] == '\r') {
        buf[i] = ' ';
        continue;
      }
      length = i;
      consumed = i + 1;
      if (i + 1 < got) {
        if (buf[i + 1] == '\n') consumed = i + 2;
      } else if (full && peek_next() == '\n') {
        // The CR closes the chunk; its LF is the next byte.
        consumed = i + 2;
      }
      ended = true;
      break;
    }
    if (buf[i] == '\n') {
      length = i;
      consumed = i + 1;
      ended = true;
      break;
    }
  }
  if (!ended && full && break_long) {
    const char* last_blank = nullptr;
    for (size_t i = got; i > 0; --i) {
      if (buf[i - 1] == ' ') {
        last_blank = buf + i - 1;
        break;
      }
    }
    if (last_blank) length = consumed = static_cast<size_t>(last_blank - buf) + 1;
  }
  size_t skip = 0;
  while (skip < length && buf[skip] == kCtrlZ) ++skip;
  line.assign(buf + skip, length - skip);
  return consumed;
}

bool ReadLineChunk(int fd, std::string& line, size_t want, bool break_long) {
  line.clear();
  off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0 || want == 0) return false;
  char buf[kMaxLineRead];
  want = std::min(want, sizeof(buf));
  ssize_t n = ReadAt(fd, buf, want, start);
  if (n <= 0) return false;
  const size_t got = static_cast<size_t>(n);
  auto peek_next = [&]() -> int {
    char next;
    return ReadAt(fd, &next, 1, start + static_cast<off_t>(got)) == 1
               ? static_cast<unsigned char>(next)
               : -1;
  };
  const size_t consumed = CutLine(buf, got, got == want, break_long, peek_next, line);
  ::lseek(fd, start + static_cast<off_t>(consumed), SEEK_SET);
  return true;
}

}  // namespace

bool FileExists(const std::string& path_or_pattern) {
  return !platform::ListMatching(path_or_pattern).empty();
}

bool RegularFileExists(const std::string& path_or_pattern) {
  auto matches = platform::ListMatching(path_or_pattern);
  return !matches.empty() && !matches.front().is_directory;
}

uint64_t SeekFile(int fd, int64_t distance, int whence) {
  off_t pos = ::lseek(fd, static_cast<off_t>(distance), whence);
  return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

bool ReadFileLine(int fd, std::string& line, size_t size) {
  if (size < 2) {
    line.clear();
    return false;
  }
  return ReadLineChunk(fd, line, std::min(size - 1, kMaxLineRead), true);
}

bool ReadShortFileLine(int fd, std::string& line) {
  return ReadLineChunk(fd, line, kShortLineRead, false);
}

bool ReadTextLine(std::string_view text, size_t& pos, std::string& line, size_t size) {
  line.clear();
  if (size < 2 || pos >= text.size()) return false;
  char buf[kMaxLineRead];
  const size_t want = std::min(size - 1, kMaxLineRead);
  const size_t got = std::min(want, text.size() - pos);
  std::copy_n(text.data() + pos, got, buf);
  auto peek_next = [&]() -> int {
    return pos + got < text.size() ? static_cast<unsigned char>(text[pos + got]) : -1;
  };
  pos += CutLine(buf, got, got == want, true, peek_next, line);
  return true;
}

size_t GetHeaderBlockLength(std::string& text) {
  const size_t n = text.size();
  for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
    if (i + 2 < n && text[i + 1] == '\r' && text[i + 2] == '\n') {
      ++i;  // LF CR LF: step onto the CR, whose LF ends the block
    } else if (i + 1 < n && text[i + 1] == '\r') {
      text[i + 1] = '\n';
    }
    size_t j = i + 1;
    while (j < n && (text[j] == ' ' || text[j] == '\r')) ++j;
    if (j < n && text[j] == '\n') return j + 1;
  }
  return n;
}

void FileTimeSubtractMinutes(uint64_t& filetime, uint32_t minutes) {
  filetime -= uint64_t{minutes} * 60u * 10000000u;
}

}  // namespace gw
