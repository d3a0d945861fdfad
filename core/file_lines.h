// Files and lines: existence tests that take wildcard patterns, the line reader
// of the spool files, the end of a header block, and a FILETIME shift.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gw {

// Most bytes ReadFileLine reads in one go.
inline constexpr size_t kMaxLineRead = 4095;
// What ReadShortFileLine reads in one go.
inline constexpr size_t kShortLineRead = 511;

// True when anything (file or directory) matches the path, which may end in a
// wildcard pattern; names compare without regard to case.
bool FileExists(const std::string& path_or_pattern);
// True when the first match is not a directory.
bool RegularFileExists(const std::string& path_or_pattern);

// Moves the file position (whence: SEEK_SET, SEEK_CUR or SEEK_END); the new
// position, 0 on failure.
uint64_t SeekFile(int fd, int64_t distance, int whence);

// Reads one line from the current position of fd, reading at most size - 1
// bytes (never more than 4095) at a time:
// - CR LF, a lone LF and a lone CR end the line and are consumed; a CR directly
//   followed by another CR becomes a blank;
// - a chunk that holds no line end and filled the whole read is broken after
//   its last blank (the rest comes with the next call), or returned whole when
//   it has none;
// - leading Ctrl-Z bytes are dropped.
// The file position ends up behind the bytes consumed. True with the line;
// false with an empty line at the end of the file (or when size < 2).
bool ReadFileLine(int fd, std::string& line, size_t size);
// The same with a read of 511 bytes, and a line without an end in that chunk
// is returned whole.
bool ReadShortFileLine(int fd, std::string& line);

// ReadFileLine over a file's bytes held in memory: the line that starts at
// pos of text, with pos moved behind the bytes consumed. Reading a file whole
// and then its lines this way gives the lines ReadFileLine gives.
bool ReadTextLine(std::string_view text, size_t& pos, std::string& line, size_t size);

// Length of a header block up to and including the line feed of its first
// empty line (a line of only blanks and CRs counts as empty; a CR that follows
// a line feed without a line feed of its own is turned into one); the whole
// length when there is no empty line.
size_t GetHeaderBlockLength(std::string& text);

// Subtracts the minutes from a FILETIME count (100 ns units), in place.
void FileTimeSubtractMinutes(uint64_t& filetime, uint32_t minutes);

}  // namespace gw
