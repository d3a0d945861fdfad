// converter: the relay's AMR converter, kept in AudioBin beside the relay.
//
//   converter wav2amr <input.wav> <output.amr> [mode]
//   converter amr2wav <input.amr> <output.wav>
//
// wav2amr encodes a WAV file as narrow-band AMR in the mode named (MR475 to
// MR122, MR122 when none is named); a file that is not 8,000 Hz mono is
// mixed and resampled first. amr2wav decodes an AMR file into a 16-bit mono
// WAV file of 8,000 Hz. The output file appears whole or not at all.
// Exit status: 0 converted; 1 the input cannot be read as its format; 2 a
// wrong command line; 3 a file that cannot be read or written; 4 the codec
// failed. On failure the reason goes to the error stream.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/file_mode.h"
#include "tools/audio_converter/amr_codec.h"
#include "tools/audio_converter/audio_files.h"

namespace {

enum Exit { kConverted = 0, kBadInput = 1, kUsage = 2, kFileError = 3, kCodecError = 4 };
constexpr int kDefaultMode = 7;  // MR122

int Fail(int code, const std::string& what) {
  std::fprintf(stderr, "converter: %s\n", what.c_str());
  return code;
}

int Usage() {
  return Fail(kUsage,
              "usage: converter wav2amr <input.wav> <output.amr> [MR475|MR515|MR59|MR67|MR74|"
              "MR795|MR102|MR122]\n       converter amr2wav <input.amr> <output.wav>");
}

// The file's bytes; nullopt (errno set, EFBIG when too large) when it
// cannot be read whole within kMaxInputBytes.
std::optional<std::string> ReadInput(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      if (n < 0) {
        errno = saved;
        return std::nullopt;
      }
      return data;
    }
    if (data.size() + static_cast<size_t>(n) > audioconv::kMaxInputBytes) {
      ::close(fd);
      errno = EFBIG;
      return std::nullopt;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

// Writes the bytes under a temporary name beside the output and renames it
// into place, so that the output never exists half written.
bool WriteOutput(const char* path, const std::string& data) {
  std::string temp = std::string(path) + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  int failure = ::fchmod(fd, platform::kPrivateFileMode) == 0 ? 0 : errno;
  size_t done = 0;
  while (failure == 0 && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temp.c_str(), path) != 0) failure = errno;
  if (failure == 0) return true;
  ::unlink(temp.c_str());
  errno = failure;
  return false;
}

int WavToAmr(const char* input_path, const char* output_path, int mode) {
  const std::optional<std::string> input = ReadInput(input_path);
  if (!input) return Fail(kFileError, std::string(input_path) + ": " + std::strerror(errno));
  audioconv::Pcm pcm;
  std::string error;
  if (!audioconv::ReadWav(*input, pcm, error)) {
    return Fail(kBadInput, std::string(input_path) + ": " + error);
  }
  std::vector<int16_t> samples;
  if (!audioconv::Resample(pcm.samples, pcm.rate, audioconv::kAmrRate, samples, error)) {
    return Fail(kCodecError, std::string(input_path) + ": " + error);
  }
  std::string amr;
  if (!audioconv::EncodeAmr(samples, mode, amr, error)) {
    return Fail(kCodecError, std::string(input_path) + ": " + error);
  }
  if (!WriteOutput(output_path, amr)) {
    return Fail(kFileError, std::string(output_path) + ": " + std::strerror(errno));
  }
  return kConverted;
}

int AmrToWav(const char* input_path, const char* output_path) {
  const std::optional<std::string> input = ReadInput(input_path);
  if (!input) return Fail(kFileError, std::string(input_path) + ": " + std::strerror(errno));
  std::vector<std::string_view> frames;
  std::string error;
  if (!audioconv::ReadAmrFrames(*input, frames, error)) {
    return Fail(kBadInput, std::string(input_path) + ": " + error);
  }
  audioconv::Pcm pcm;
  pcm.rate = audioconv::kAmrRate;
  if (!audioconv::DecodeAmr(frames, pcm.samples, error)) {
    return Fail(kCodecError, std::string(input_path) + ": " + error);
  }
  if (!WriteOutput(output_path, audioconv::WriteWav(pcm))) {
    return Fail(kFileError, std::string(output_path) + ": " + std::strerror(errno));
  }
  return kConverted;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string_view command = argv[1];
  if (command == "wav2amr" && argc <= 5) {
    int mode = kDefaultMode;
    if (argc == 5) {
      const std::optional<int> named = audioconv::AmrModeByName(argv[4]);
      if (!named) return Usage();
      mode = *named;
    }
    return WavToAmr(argv[2], argv[3], mode);
  }
  if (command == "amr2wav" && argc == 4) return AmrToWav(argv[2], argv[3]);
  return Usage();
}
