#include "tools/audio_converter/audio_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "tools/audio_converter/amr_codec.h"

namespace audioconv {
namespace {

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

std::string Chunk(const char* id, const std::string& body, uint32_t size_field) {
  std::string out = id;
  Put32(out, size_field);
  out += body;
  if (body.size() & 1) out.push_back('\0');
  return out;
}
std::string Chunk(const char* id, const std::string& body) {
  return Chunk(id, body, static_cast<uint32_t>(body.size()));
}

std::string Fmt(uint16_t encoding, uint16_t channels, uint32_t rate, uint16_t bits,
                uint16_t block = 0) {
  std::string f;
  Put16(f, encoding);
  Put16(f, channels);
  Put32(f, rate);
  Put32(f, rate * channels * bits / 8);
  Put16(f, block ? block : static_cast<uint16_t>(channels * bits / 8));
  Put16(f, bits);
  return f;
}

std::string Riff(const std::string& chunks) {
  std::string out = "RIFF";
  Put32(out, static_cast<uint32_t>(4 + chunks.size()));
  return out + "WAVE" + chunks;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(AudioFiles, WavSamplesOfEveryEncoding) {
  std::string extensible = Fmt(0xFFFE, 1, 8000, 16);
  Put16(extensible, 22);
  Put16(extensible, 16);
  Put32(extensible, 4);
  extensible += Bytes({1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71});
  std::string float32;
  for (float v : {0.5f, -1.0f, 4.0f, NAN}) {
    uint32_t raw;
    std::memcpy(&raw, &v, 4);
    Put32(float32, raw);
  }
  const struct {
    const char* what;
    std::string file;
    unsigned rate;
    std::vector<int16_t> samples;
  } cases[] = {
      {"16-bit mono, an odd chunk before the data",
       Riff(Chunk("fmt ", Fmt(1, 1, 8000, 16)) + Chunk("LIST", "abc") +
            Chunk("data", Bytes({0x00, 0x40, 0x00, 0xC0}))),
       8000,
       {16384, -16384}},
      {"8-bit stereo mixed",
       Riff(Chunk("fmt ", Fmt(1, 2, 11025, 8)) + Chunk("data", Bytes({0xC0, 0x40, 0xFF, 0xFF}))),
       11025,
       {0, 32512}},
      {"24-bit",
       Riff(Chunk("fmt ", Fmt(1, 1, 16000, 24)) + Chunk("data", Bytes({0, 0, 0x80}))),
       16000,
       {-32768}},
      {"32-bit",
       Riff(Chunk("fmt ", Fmt(1, 1, 16000, 32)) + Chunk("data", Bytes({0, 0, 0, 0x40}))),
       16000,
       {16384}},
      {"float, clipped, NaN as silence",
       Riff(Chunk("fmt ", Fmt(3, 1, 22050, 32)) + Chunk("data", float32)),
       22050,
       {16384, -32768, 32767, 0}},
      {"extensible PCM", Riff(Chunk("fmt ", extensible) + Chunk("data", Bytes({1, 0}))), 8000, {1}},
      {"a data chunk longer than the file, and half a frame",
       Riff(Chunk("fmt ", Fmt(1, 1, 8000, 16)) + "data" + Bytes({0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 3})),
       8000,
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pcm pcm;
    std::string error;
    ASSERT_TRUE(ReadWav(c.file, pcm, error)) << error;
    EXPECT_EQ(pcm.rate, c.rate);
    EXPECT_EQ(pcm.samples, c.samples);
  }
}

TEST(AudioFiles, WavRefusals) {
  const std::string fmt = Chunk("fmt ", Fmt(1, 1, 8000, 16));
  const struct {
    std::string file;
    const char* reason;
  } bad[] = {
      {"", "no RIFF WAVE"},
      {"RIFF\0\0\0\0AVI LIST", "no RIFF WAVE"},
      {Riff(""), "no data chunk"},
      {Riff(Chunk("data", "ab") + fmt), "before its format"},
      {Riff(fmt), "no data chunk"},
      {Riff(fmt + Chunk("data", "")), "no samples"},
      {Riff(Chunk("fmt ", "short")), "cut short"},
      {Riff(Chunk("fmt ", Fmt(6, 1, 8000, 8))), "encoding 6"},
      {Riff(Chunk("fmt ", Fmt(1, 0, 8000, 16))), "0 channels"},
      {Riff(Chunk("fmt ", Fmt(1, 17, 8000, 16))), "17 channels"},
      {Riff(Chunk("fmt ", Fmt(1, 1, 0, 16))), "rate of 0"},
      {Riff(Chunk("fmt ", Fmt(1, 1, 8000, 12))), "12 bits"},
      {Riff(Chunk("fmt ", Fmt(3, 1, 8000, 16))), "16 bits"},
      {Riff(Chunk("fmt ", Fmt(1, 2, 8000, 16, 2))), "block size"},
      {Riff(Chunk("fmt ", Fmt(0xFFFE, 1, 8000, 16))), "extensible"},
      {Riff(Chunk("LIST", "abcd", 100)), "past the end"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.reason);
    Pcm pcm;
    std::string error;
    EXPECT_FALSE(ReadWav(b.file, pcm, error));
    EXPECT_NE(error.find(b.reason), std::string::npos) << error;
  }
}

TEST(AudioFiles, WavWrittenReadsBack) {
  Pcm pcm{8000, {0, 1, -1, 32767, -32768}};
  const std::string file = WriteWav(pcm);
  EXPECT_EQ(file.size(), 44u + 10u);
  Pcm back;
  std::string error;
  ASSERT_TRUE(ReadWav(file, back, error)) << error;
  EXPECT_EQ(back.rate, 8000u);
  EXPECT_EQ(back.samples, pcm.samples);
}

std::vector<int16_t> Tone(double hz, unsigned rate, double seconds) {
  std::vector<int16_t> out(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * hz * i / rate));
  }
  return out;
}

// Level in dB of the samples against the tones' own (9000 / sqrt 2), past
// the filter's start and before its end.
double LevelDb(const std::vector<int16_t>& s, unsigned rate) {
  const size_t edge = rate / 20;
  if (s.size() <= 2 * edge) return 0;
  double energy = 0;
  for (size_t i = edge; i < s.size() - edge; ++i) energy += double(s[i]) * s[i];
  const double rms = std::sqrt(energy / double(s.size() - 2 * edge));
  return 20 * std::log10(std::max(rms, 1e-9) / (9000 / std::numbers::sqrt2));
}

// Zero crossings a second over the middle of the samples, halved.
double Pitch(const std::vector<int16_t>& s, unsigned rate) {
  const size_t edge = rate / 20;
  size_t crossings = 0;
  for (size_t i = edge + 1; i + edge < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return crossings / 2.0 * rate / double(s.size() - 2 * edge);
}

TEST(AudioFiles, ResamplingKeepsTheBandAndStopsWhatLiesAbove) {
  struct Case {
    double hz;
    unsigned from;
    bool kept;  // else stopped
  } cases[] = {
      {1000, 44100, true},  {3000, 44100, true},  {440, 16000, true},   {1000, 4000, true},
      {6000, 44100, false}, {4500, 44100, false}, {7000, 16000, false}, {5000, 11025, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hz) + " Hz at " + std::to_string(c.from));
    const std::vector<int16_t> in = Tone(c.hz, c.from, 1.0);
    std::vector<int16_t> out;
    std::string error;
    ASSERT_TRUE(Resample(in, c.from, kAmrRate, out, error)) << error;
    EXPECT_EQ(out.size(), in.size() * kAmrRate / c.from);
    if (c.kept) {
      EXPECT_NEAR(LevelDb(out, kAmrRate), 0, 0.5);
      EXPECT_NEAR(Pitch(out, kAmrRate), c.hz, c.hz / 100);
    } else {
      // Folded back it would sound as a tone of its own below 4 kHz.
      EXPECT_LT(LevelDb(out, kAmrRate), -60);
    }
  }
  std::vector<int16_t> out;
  std::string error;
  ASSERT_TRUE(Resample({1, 2, 3}, 8000, 8000, out, error));
  EXPECT_EQ(out, (std::vector<int16_t>{1, 2, 3}));
  ASSERT_TRUE(Resample({9}, 44100, 8000, out, error));
  EXPECT_TRUE(out.empty());
}

TEST(AudioFiles, AmrFrames) {
  // A 12.2 kbit/s frame (type 7, 31 octets), a "no data" frame, a comfort
  // noise frame (type 8, 5 octets), then a frame cut short.
  const std::string file = std::string(kAmrMagic) + '\x3C' + std::string(31, 'a') + '\x7C' +
                           '\x44' + std::string(5, 'b') + '\x3C' + "cut";
  std::vector<std::string_view> frames;
  std::string error;
  ASSERT_TRUE(ReadAmrFrames(file, frames, error)) << error;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].size(), 32u);
  EXPECT_EQ(frames[1], "\x7C");
  EXPECT_EQ(frames[2].size(), 6u);

  const struct {
    std::string file;
    const char* reason;
  } bad[] = {
      {"", "no #!AMR header"},
      {"#!AMR-WB\n", "wide-band"},
      {"#!AMR_MC1.0\n", "multi-channel"},
      {std::string(kAmrMagic), "no frames"},
      {std::string(kAmrMagic) + "\x3C" + "short", "no frames"},
      {std::string(kAmrMagic) + "\x7C\x64", "reserved type 12 at octet 7"},
      {std::string(kAmrMagic) + std::string(kMaxFrames + 1, '\x7C'), "longer than"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.reason);
    EXPECT_FALSE(ReadAmrFrames(b.file, frames, error));
    EXPECT_NE(error.find(b.reason), std::string::npos) << error;
  }
}

// The frequency of a tone from its zero crossings.
double Frequency(const std::vector<int16_t>& s, size_t from, unsigned rate) {
  size_t crossings = 0;
  for (size_t i = from + 1; i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  return crossings / 2.0 * rate / static_cast<double>(s.size() - from);
}

TEST(AmrCodec, SpeechThroughTheCodec) {
  // One second of a 440 Hz tone, encoded at 10.2 kbit/s and decoded again.
  std::vector<int16_t> tone(8000);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<int16_t>(
        8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 8000));
  }
  ASSERT_EQ(AmrModeByName("MR102"), 6);
  EXPECT_EQ(AmrModeByName("MR475"), 0);
  EXPECT_FALSE(AmrModeByName("MR999"));
  std::string amr, error;
  ASSERT_TRUE(EncodeAmr(tone, 6, amr, error)) << error;
  // "#!AMR\n" and 50 frames of type 6: a header octet and 26 octets.
  ASSERT_EQ(amr.size(), 6u + 50u * 27u);
  std::vector<std::string_view> frames;
  ASSERT_TRUE(ReadAmrFrames(amr, frames, error)) << error;
  ASSERT_EQ(frames.size(), 50u);
  for (std::string_view f : frames) EXPECT_EQ((static_cast<uint8_t>(f[0]) >> 3) & 15, 6);
  std::vector<int16_t> back;
  ASSERT_TRUE(DecodeAmr(frames, back, error)) << error;
  ASSERT_EQ(back.size(), 8000u);
  // Past the codec's start-up, the same tone.
  EXPECT_NEAR(Frequency(back, 800, 8000), 440.0, 10.0);
  double energy = 0;
  for (size_t i = 800; i < back.size(); ++i) energy += double(back[i]) * back[i];
  EXPECT_GT(std::sqrt(energy / 7200), 2000.0);

  EXPECT_FALSE(EncodeAmr({}, 6, amr, error));
  EXPECT_FALSE(EncodeAmr(std::vector<int16_t>(kSamplesPerFrame * kMaxFrames + 1), 6, amr, error));
  EXPECT_NE(error.find("longer than"), std::string::npos);
  EXPECT_FALSE(EncodeAmr(tone, 8, amr, error));
}

}  // namespace
}  // namespace audioconv
