// The files of the AMR converter: WAV files (RIFF WAVE, PCM or floating
// point samples, any rate and number of channels) and AMR files (the
// "#!AMR\n" storage format of narrow-band AMR: frames of one header octet,
// whose frame type gives the length, and the speech bits). Readers take any
// bytes and answer a file they cannot take with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace audioconv {

// AMR narrow-band speech: 8,000 samples a second, 160 a frame.
inline constexpr unsigned kAmrRate = 8000;
inline constexpr size_t kSamplesPerFrame = 160;
inline constexpr std::string_view kAmrMagic = "#!AMR\n";
// The longest frame: a header octet and 31 octets of 12.2 kbit/s speech.
inline constexpr size_t kMaxFrameBytes = 32;
// Most frames taken or made: 2,000 seconds of speech.
inline constexpr size_t kMaxFrames = 100000;
// Most octets of an input file read.
inline constexpr size_t kMaxInputBytes = 64u * 1024 * 1024;

// Samples of one channel at a rate.
struct Pcm {
  unsigned rate = 0;
  std::vector<int16_t> samples;
};

// The WAV file's samples, its channels mixed into one. A data chunk that
// says it is longer than the file is read as far as the file goes.
bool ReadWav(std::string_view file, Pcm& pcm, std::string& error);
// A 16-bit mono PCM WAV file.
std::string WriteWav(const Pcm& pcm);

// The samples at another rate (samples.size() * to / from of them), band
// limited so that nothing above half the lower rate folds back into the band.
// False, with the reason, when the resampler fails.
bool Resample(const std::vector<int16_t>& samples, unsigned from, unsigned to,
              std::vector<int16_t>& out, std::string& error);

// The octets of each frame of an AMR file, header octet first. A last frame
// cut short is left out.
bool ReadAmrFrames(std::string_view file, std::vector<std::string_view>& frames,
                   std::string& error);
// The octets a frame of the type takes after its header octet; -1 for the
// reserved types.
int AmrFramePayload(unsigned frame_type);

}  // namespace audioconv
