#include "tools/audio_converter/amr_codec.h"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "tools/audio_converter/audio_files.h"

namespace audioconv {
namespace {

struct EncoderDeleter {
  void operator()(void* state) const { Encoder_Interface_exit(state); }
};
struct DecoderDeleter {
  void operator()(void* state) const { Decoder_Interface_exit(state); }
};

constexpr std::array<std::string_view, 8> kModeNames = {"MR475", "MR515", "MR59",  "MR67",
                                                        "MR74",  "MR795", "MR102", "MR122"};

}  // namespace

std::optional<int> AmrModeByName(std::string_view name) {
  for (size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

bool EncodeAmr(const std::vector<int16_t>& samples, int mode, std::string& file,
               std::string& error) {
  if (samples.empty()) {
    error = "no samples to encode";
    return false;
  }
  const size_t frames = (samples.size() + kSamplesPerFrame - 1) / kSamplesPerFrame;
  if (frames > kMaxFrames) {
    error = "the sound is longer than " + std::to_string(kMaxFrames) + " AMR frames";
    return false;
  }
  if (mode < 0 || mode >= static_cast<int>(kModeNames.size())) {
    error = "no such AMR mode";
    return false;
  }
  std::unique_ptr<void, EncoderDeleter> encoder(Encoder_Interface_init(0));
  if (!encoder) {
    error = "the AMR encoder cannot be started";
    return false;
  }
  file.assign(kAmrMagic);
  file.reserve(kAmrMagic.size() + frames * kMaxFrameBytes);
  for (size_t f = 0; f < frames; ++f) {
    std::array<short, kSamplesPerFrame> speech{};
    const size_t from = f * kSamplesPerFrame;
    const size_t count = std::min(kSamplesPerFrame, samples.size() - from);
    std::copy_n(samples.begin() + static_cast<ptrdiff_t>(from), count, speech.begin());
    // Room for the longest frame and more, whatever the mode.
    std::array<unsigned char, 2 * kMaxFrameBytes> out{};
    const int n = Encoder_Interface_Encode(encoder.get(), static_cast<enum Mode>(mode),
                                           speech.data(), out.data(), 0);
    if (n <= 0 || static_cast<size_t>(n) > kMaxFrameBytes) {
      error = "the AMR encoder failed at frame " + std::to_string(f);
      return false;
    }
    file.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  }
  return true;
}

bool DecodeAmr(const std::vector<std::string_view>& frames, std::vector<int16_t>& samples,
               std::string& error) {
  std::unique_ptr<void, DecoderDeleter> decoder(Decoder_Interface_init());
  if (!decoder) {
    error = "the AMR decoder cannot be started";
    return false;
  }
  samples.clear();
  samples.reserve(frames.size() * kSamplesPerFrame);
  for (std::string_view frame : frames) {
    // The decoder reads as many octets as the frame's type says; the frame
    // is handed over in a buffer that holds the longest frame whole.
    std::array<unsigned char, kMaxFrameBytes> in{};
    std::memcpy(in.data(), frame.data(), std::min(frame.size(), in.size()));
    std::array<short, kSamplesPerFrame> out{};
    Decoder_Interface_Decode(decoder.get(), in.data(), out.data(), 0);
    samples.insert(samples.end(), out.begin(), out.end());
  }
  if (samples.empty()) {
    error = "no AMR frames to decode";
    return false;
  }
  return true;
}

}  // namespace audioconv
