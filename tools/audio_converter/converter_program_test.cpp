// The AMR converter program as the relay runs it: its command lines, its
// exit status, and what it writes, read back by ffmpeg's own AMR decoder
// and WAV reader (Debian's ffmpeg), which share nothing with ours.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "platform/os/test_dir.h"
#include "tests/support/audio_check.h"
#include "tests/support/gateway_process.h"
#include "tools/audio_converter/audio_files.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WriteFile;

const std::string kConverter = testing_support::OutputDirectory() + "/AudioBin/converter";

int Convert(const std::string& args) {
  const int status = std::system((kConverter + " " + args + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(AudioConverterProgram, WavToAmrAndBack) {
  if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is needed";
  platform::TempDir dir;
  // Two seconds of a 440 Hz tone at 44.1 kHz in stereo, as a phone or a
  // mail client sends it; the converter mixes and resamples it itself.
  audioconv::Pcm pcm;
  pcm.rate = 44100;
  for (int i = 0; i < 2 * 44100; ++i) {
    pcm.samples.push_back(
        static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * 440 * i / 44100.0)));
  }
  WriteFile(dir.file("in.wav"), audioconv::WriteWav(pcm));
  ASSERT_EQ(Convert("wav2amr '" + dir.file("in.wav") + "' '" + dir.file("out.amr") + "' MR102"), 0);
  EXPECT_EQ(ReadFile(dir.file("out.amr")).substr(0, 6), "#!AMR\n");
  EXPECT_EQ(testing_support::ProbeAudio(dir.file("out.amr")), "amr_nb,8000,1,");
  // ffmpeg decodes it: two seconds of samples, the tone at its pitch.
  const std::vector<int16_t> decoded = testing_support::DecodeWithFfmpeg(dir.file("out.amr"));
  ASSERT_EQ(decoded.size(), 16000u);
  EXPECT_NEAR(testing_support::ToneFrequency(decoded, 800), 440.0, 10.0);
  // The tone's own level is 9000 / sqrt(2), about 6364; decoders differ in
  // their post-filtering.
  EXPECT_NEAR(testing_support::ToneRms(decoded, 800), 6364, 1600);

  // And back to WAV: 16-bit mono at 8 kHz, as ffmpeg reads it, the same
  // tone again.
  ASSERT_EQ(Convert("amr2wav '" + dir.file("out.amr") + "' '" + dir.file("back.wav") + "'"), 0);
  EXPECT_EQ(testing_support::ProbeAudio(dir.file("back.wav")), "pcm_s16le,8000,1,");
  const std::vector<int16_t> ours = testing_support::DecodeWithFfmpeg(dir.file("back.wav"));
  ASSERT_EQ(ours.size(), decoded.size());
  EXPECT_NEAR(testing_support::ToneFrequency(ours, 800), 440.0, 10.0);
  EXPECT_NEAR(testing_support::ToneRms(ours, 800), 6364, 1600);

  // No mode named: the highest.
  ASSERT_EQ(Convert("wav2amr '" + dir.file("in.wav") + "' '" + dir.file("best.amr") + "'"), 0);
  EXPECT_EQ(ReadFile(dir.file("best.amr")).size(), 6u + 100u * 32u);
}

// sox's measure of a sound file: the "RMS lev dB" of its stats.
double SoxRmsDb(const std::string& path) {
  const std::string stats = RunCommand("sox '" + path + "' -n stats 2>&1");
  const size_t at = stats.find("RMS lev dB");
  if (at == std::string::npos) return 0;
  return std::strtod(stats.c_str() + at + std::strlen("RMS lev dB"), nullptr);
}

// A tone above what 8 kHz AMR carries must not come back as a tone of its
// own below 4 kHz. The tones are made by sox, the AMR read back by ffmpeg
// and measured by sox.
TEST(AudioConverterProgram, AToneAboveTheBandDoesNotFoldBack) {
  if (std::system("ffprobe -version >/dev/null 2>&1") != 0 ||
      std::system("sox --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ffmpeg and sox are needed";
  }
  platform::TempDir dir;
  auto level = [&](const std::string& name, int hz) {
    const std::string wav = dir.file(name + ".wav");
    RunCommand("sox -n -r 44100 -b 16 -c 1 '" + wav + "' synth 2 sine " + std::to_string(hz) +
               " vol 0.5");
    const std::string amr = dir.file(name + ".amr");
    EXPECT_EQ(Convert("wav2amr '" + wav + "' '" + amr + "' MR102"), 0);
    const std::string back = dir.file(name + "-back.wav");
    RunCommand("ffmpeg -v error -y -i '" + amr + "' -ar 8000 -ac 1 '" + back + "'");
    return SoxRmsDb(back);
  };
  const double heard = level("in-band", 1000);
  const double folded = level("above", 6000);
  EXPECT_NEAR(heard, -9, 3);  // a sine at half scale: -9 dB
  EXPECT_LT(folded, heard - 50) << "in band " << heard << " dB, above the band " << folded << " dB";
}

TEST(AudioConverterProgram, FailuresLeaveNoOutput) {
  platform::TempDir dir;
  WriteFile(dir.file("text.wav"), "not a sound");
  WriteFile(dir.file("text.amr"), "#!AMR\n\x64");
  const std::string out = dir.file("out");
  const struct {
    std::string args;
    int code;
  } cases[] = {
      {"", 2},
      {"wav2amr a", 2},
      {"mp32amr a b", 2},
      {"wav2amr a b MR999", 2},
      {"amr2wav a b c", 2},
      {"wav2amr '" + dir.file("missing.wav") + "' '" + out + "'", 3},
      {"wav2amr '" + dir.file("text.wav") + "' '" + out + "'", 1},
      {"amr2wav '" + dir.file("text.amr") + "' '" + out + "'", 1},
      {"amr2wav '" + dir.file("text.wav") + "' '" + out + "'", 1},
      {"amr2wav '" + dir.file("text.amr") + "' '" + dir.file("no/such/dir/out") + "'", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Convert(c.args), c.code);
    EXPECT_FALSE(Exists(out));
  }
  // An output directory that cannot be written: the input was good.
  audioconv::Pcm pcm{8000, std::vector<int16_t>(800, 100)};
  WriteFile(dir.file("good.wav"), audioconv::WriteWav(pcm));
  EXPECT_EQ(Convert("wav2amr '" + dir.file("good.wav") + "' '" + dir.file("no/such/dir/out") + "'"),
            3);
  EXPECT_EQ(RunCommand("ls -A '" + dir.path() + "'"), "good.wav\ntext.amr\ntext.wav\n");
}

}  // namespace
