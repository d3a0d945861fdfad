#include "tools/audio_converter/audio_files.h"

#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace audioconv {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr uint16_t kMaxChannels = 16;
constexpr uint32_t kMinRate = 1000;
constexpr uint32_t kMaxRate = 384000;

uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Le16(b, at)) | (static_cast<uint32_t>(Le16(b, at + 2)) << 16);
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

struct Format {
  uint16_t encoding = 0;  // kFormatPcm or kFormatFloat
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t block = 0;
  uint16_t bits = 0;
};

bool ReadFormat(std::string_view chunk, Format& f, std::string& error) {
  if (chunk.size() < 16) {
    error = "the WAV format chunk is cut short";
    return false;
  }
  f.encoding = Le16(chunk, 0);
  f.channels = Le16(chunk, 2);
  f.rate = Le32(chunk, 4);
  f.block = Le16(chunk, 12);
  f.bits = Le16(chunk, 14);
  if (f.encoding == kFormatExtensible) {
    if (chunk.size() < 40 || Le16(chunk, 16) < 22) {
      error = "the WAV extensible format chunk is cut short";
      return false;
    }
    f.encoding = Le16(chunk, 24);  // the first field of the sub-format
  }
  if (f.encoding != kFormatPcm && f.encoding != kFormatFloat) {
    error = "WAV encoding " + std::to_string(f.encoding) +
            " is not taken (PCM or floating point samples only)";
    return false;
  }
  if (f.channels == 0 || f.channels > kMaxChannels) {
    error = "a WAV file of " + std::to_string(f.channels) + " channels";
    return false;
  }
  if (f.rate < kMinRate || f.rate > kMaxRate) {
    error = "a WAV sample rate of " + std::to_string(f.rate) + " Hz";
    return false;
  }
  const bool pcm_bits =
      f.encoding == kFormatPcm && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
  const bool float_bits = f.encoding == kFormatFloat && (f.bits == 32 || f.bits == 64);
  if (!pcm_bits && !float_bits) {
    error = "WAV samples of " + std::to_string(f.bits) + " bits are not taken";
    return false;
  }
  if (f.block != f.channels * (f.bits / 8)) {
    error = "the WAV block size does not match its channels and sample size";
    return false;
  }
  return true;
}

// One sample as a value from -1 to 1.
double SampleAt(std::string_view data, size_t at, const Format& f) {
  if (f.encoding == kFormatFloat) {
    if (f.bits == 32) {
      uint32_t raw = Le32(data, at);
      float v;
      std::memcpy(&v, &raw, sizeof v);
      return std::isfinite(v) ? std::clamp<double>(v, -1.0, 1.0) : 0.0;
    }
    uint64_t raw = Le32(data, at) | (static_cast<uint64_t>(Le32(data, at + 4)) << 32);
    double v;
    std::memcpy(&v, &raw, sizeof v);
    return std::isfinite(v) ? std::clamp(v, -1.0, 1.0) : 0.0;
  }
  switch (f.bits) {
    case 8:
      return (static_cast<uint8_t>(data[at]) - 128) / 128.0;
    case 16:
      return static_cast<int16_t>(Le16(data, at)) / 32768.0;
    case 24: {
      int32_t v =
          static_cast<int32_t>(static_cast<uint32_t>(Le16(data, at)) |
                               (static_cast<uint32_t>(static_cast<uint8_t>(data[at + 2])) << 16));
      if (v & 0x800000) v -= 0x1000000;
      return v / 8388608.0;
    }
    default:
      return static_cast<int32_t>(Le32(data, at)) / 2147483648.0;
  }
}

int16_t ToSample(double v) {
  return static_cast<int16_t>(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
}

}  // namespace

bool ReadWav(std::string_view file, Pcm& pcm, std::string& error) {
  pcm = Pcm{};
  if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE") {
    error = "not a WAV file: no RIFF WAVE header";
    return false;
  }
  Format format;
  bool have_format = false;
  size_t at = 12;
  while (file.size() - at >= 8) {
    const std::string_view id = file.substr(at, 4);
    const uint32_t size = Le32(file, at + 4);
    at += 8;
    const size_t left = file.size() - at;
    if (id == "data") {
      if (!have_format) {
        error = "the WAV data chunk comes before its format";
        return false;
      }
      const std::string_view data = file.substr(at, std::min<size_t>(size, left));
      const size_t frames = data.size() / format.block;
      pcm.rate = format.rate;
      pcm.samples.reserve(frames);
      for (size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (uint16_t c = 0; c < format.channels; ++c) {
          sum += SampleAt(data, i * format.block + c * (format.bits / 8u), format);
        }
        pcm.samples.push_back(ToSample(sum / format.channels));
      }
      if (pcm.samples.empty()) {
        error = "the WAV file holds no samples";
        return false;
      }
      return true;
    }
    if (size > left) {
      error = "a WAV chunk runs past the end of the file";
      return false;
    }
    if (id == "fmt ") {
      if (!ReadFormat(file.substr(at, size), format, error)) return false;
      have_format = true;
    }
    at += size + (size & 1u);
    if (at > file.size()) break;
  }
  error = "the WAV file has no data chunk";
  return false;
}

std::string WriteWav(const Pcm& pcm) {
  const uint32_t data_size = static_cast<uint32_t>(pcm.samples.size() * 2);
  std::string out = "RIFF";
  Put32(out, 36 + data_size);
  out += "WAVEfmt ";
  Put32(out, 16);
  Put16(out, kFormatPcm);
  Put16(out, 1);  // mono
  Put32(out, pcm.rate);
  Put32(out, pcm.rate * 2);  // bytes a second
  Put16(out, 2);             // block
  Put16(out, 16);            // bits
  out += "data";
  Put32(out, data_size);
  out.reserve(out.size() + data_size);
  for (int16_t s : pcm.samples) Put16(out, static_cast<uint16_t>(s));
  return out;
}

bool Resample(const std::vector<int16_t>& samples, unsigned from, unsigned to,
              std::vector<int16_t>& out, std::string& error) {
  out.clear();
  if (from == 0 || to == 0) {
    error = "a sample rate of 0 Hz";
    return false;
  }
  if (from == to || samples.empty()) {
    out = samples;
    return true;
  }
  // libsoxr's band-limited resampler: what the lower rate cannot carry is
  // filtered out before it could fold back into the band as another tone.
  const uint64_t count = static_cast<uint64_t>(samples.size()) * to / from;
  out.resize(static_cast<size_t>(count));
  if (out.empty()) return true;
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;  // silence stays silence
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  size_t done = 0;
  const soxr_error_t failed = soxr_oneshot(from, to, 1, samples.data(), samples.size(), nullptr,
                                           out.data(), out.size(), &done, &io, &quality, nullptr);
  if (failed) {
    error = std::string("resampling failed: ") + failed;
    out.clear();
    return false;
  }
  out.resize(done);
  return true;
}

int AmrFramePayload(unsigned frame_type) {
  // The eight speech modes, the AMR comfort noise frame and those of GSM
  // EFR, TDMA and PDC, the reserved types, and "no data".
  static constexpr std::array<int, 16> kPayload = {12, 13, 15, 17, 19, 20, 26, 31,
                                                   5,  6,  5,  5,  -1, -1, -1, 0};
  return frame_type < kPayload.size() ? kPayload[frame_type] : -1;
}

bool ReadAmrFrames(std::string_view file, std::vector<std::string_view>& frames,
                   std::string& error) {
  frames.clear();
  if (file.substr(0, 9) == "#!AMR-WB\n") {
    error = "wide-band AMR files are not taken";
    return false;
  }
  if (file.substr(0, 8) == "#!AMR_MC") {
    error = "multi-channel AMR files are not taken";
    return false;
  }
  if (file.substr(0, kAmrMagic.size()) != kAmrMagic) {
    error = "not an AMR file: no #!AMR header";
    return false;
  }
  size_t at = kAmrMagic.size();
  while (at < file.size()) {
    const unsigned type = (static_cast<uint8_t>(file[at]) >> 3) & 0x0F;
    const int payload = AmrFramePayload(type);
    if (payload < 0) {
      error = "an AMR frame of the reserved type " + std::to_string(type) + " at octet " +
              std::to_string(at);
      return false;
    }
    const size_t size = 1 + static_cast<size_t>(payload);
    if (size > file.size() - at) break;  // a last frame cut short
    if (frames.size() >= kMaxFrames) {
      error = "the AMR file is longer than " + std::to_string(kMaxFrames) + " frames";
      return false;
    }
    frames.push_back(file.substr(at, size));
    at += size;
  }
  if (frames.empty()) {
    error = "the AMR file holds no frames";
    return false;
  }
  return true;
}

}  // namespace audioconv
