// Sound files reach the AMR converter from phones and mail: the WAV and AMR
// readers must take any bytes, keep within the file and within their
// limits, and whatever they read must pass through the resampler and the
// codec.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/audio_converter/amr_codec.h"
#include "tools/audio_converter/audio_files.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// Frames coded at most per input, to keep each run short.
constexpr size_t kFramesDecoded = 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  std::string error;
  audioconv::Pcm pcm;
  if (audioconv::ReadWav(file, pcm, error)) {
    Check(!pcm.samples.empty() && pcm.samples.size() <= size);
    std::vector<int16_t> samples;
    Check(audioconv::Resample(pcm.samples, pcm.rate, audioconv::kAmrRate, samples, error));
    Check(samples.size() <=
          static_cast<uint64_t>(pcm.samples.size()) * audioconv::kAmrRate / pcm.rate);
    if (!samples.empty()) {
      const size_t take = std::min(samples.size(), kFramesDecoded * audioconv::kSamplesPerFrame);
      std::string amr;
      Check(audioconv::EncodeAmr({samples.begin(), samples.begin() + static_cast<ptrdiff_t>(take)},
                                 7, amr, error));
      std::vector<std::string_view> frames;
      Check(audioconv::ReadAmrFrames(amr, frames, error));
    }
  }
  std::vector<std::string_view> frames;
  if (audioconv::ReadAmrFrames(file, frames, error)) {
    for (std::string_view f : frames) {
      Check(f.data() >= file.data() && f.data() + f.size() <= file.data() + file.size());
      Check(f.size() <= audioconv::kMaxFrameBytes);
    }
    if (frames.size() > kFramesDecoded) frames.resize(kFramesDecoded);
    std::vector<int16_t> samples;
    Check(audioconv::DecodeAmr(frames, samples, error));
    Check(samples.size() == frames.size() * audioconv::kSamplesPerFrame);
  }
  return 0;
}
