// gorvanr: the gateway's ring-tone converter.
//
//   gorvanr vizizuz <input> <output>
//
// Reads the tone in <input> (RTTTL, iMelody, a standard MIDI file or a
// Smart Messaging tone as hexadecimal text, told apart by their content)
// and writes it into <output> in the format its extension names: .mid a
// MIDI file, .imy an iMelody, .nok Smart Messaging as hexadecimal text.
// Exit status: 0 converted; 1 the tone cannot be read or written in the
// target format; 2 a wrong command line; 3 a file that cannot be read or
// written. On failure the reason goes to the error stream and the output
// file is left empty.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/os/file_mode.h"
#include "tools/gorvanr/ringtone_formats.h"

namespace {

constexpr const char* kFixedWord = "vizizuz";
enum Exit { kConverted = 0, kBadTone = 1, kUsage = 2, kFileError = 3 };

int Fail(int code, const std::string& what) {
  std::fprintf(stderr, "gorvanr: %s\n", what.c_str());
  return code;
}

// The file's bytes, at most limit + 1 of them; nullopt when it cannot be read.
std::optional<std::string> ReadAtMost(const char* path, size_t limit) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[65536];
  while (data.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

bool WriteAll(const char* path, const std::string& data) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, platform::kPrivateFileMode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      if (::ftruncate(fd, 0) != 0) {
        // Nothing more to be done: the write failed already.
      }
      ::close(fd);
      errno = saved;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], kFixedWord) != 0) {
    return Fail(kUsage, std::string("usage: gorvanr ") + kFixedWord + " <input> <output>");
  }
  const char* input_path = argv[2];
  const char* output_path = argv[3];
  const std::optional<gorvanr::ToneFormat> target = gorvanr::OutputFormatOf(output_path);
  if (!target) {
    return Fail(kUsage, std::string(output_path) + ": no output format by this extension");
  }
  const std::optional<std::string> input = ReadAtMost(input_path, gorvanr::kMaxToneBytes);
  if (!input) return Fail(kFileError, std::string(input_path) + ": " + std::strerror(errno));
  std::string output;
  std::string error;
  if (!gorvanr::ConvertTone(*input, *target, output, error)) {
    return Fail(kBadTone, std::string(input_path) + ": " + error);
  }
  if (!WriteAll(output_path, output)) {
    return Fail(kFileError, std::string(output_path) + ": " + std::strerror(errno));
  }
  return kConverted;
}
