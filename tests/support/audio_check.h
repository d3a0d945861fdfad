// For tests of the audio converters: sound read back by Debian's ffmpeg,
// which shares no code with ours, and the plain measures of a test tone.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/gateway_process.h"

namespace testing_support {

// The file decoded by ffmpeg into 16-bit mono samples at 8 kHz; empty when
// ffmpeg cannot read it.
inline std::vector<int16_t> DecodeWithFfmpeg(const std::string& path) {
  const std::string raw = path + ".raw";
  RunCommand("ffmpeg -v error -y -i '" + path + "' -f s16le -ac 1 -ar 8000 '" + raw + "'");
  const std::string bytes = ReadFile(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// ffprobe's view of a file: "codec,rate,channels," of its audio stream.
inline std::string ProbeAudio(const std::string& path) {
  return RunCommand(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" + path +
      "' 2>&1 | tr '\\n' ','");
}

// The frequency of a tone at 8 kHz from its zero crossings, from sample
// `from` on (past a codec's start).
inline double ToneFrequency(const std::vector<int16_t>& s, size_t from) {
  if (s.size() <= from + 1) return 0;
  size_t crossings = 0;
  for (size_t i = from + 1; i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  return crossings / 2.0 * 8000 / static_cast<double>(s.size() - from);
}

inline double ToneRms(const std::vector<int16_t>& s, size_t from) {
  if (s.size() <= from) return 0;
  double energy = 0;
  for (size_t i = from; i < s.size(); ++i) energy += double(s[i]) * s[i];
  return std::sqrt(energy / static_cast<double>(s.size() - from));
}

}  // namespace testing_support
