#include "core/content_converters.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/debug_log.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/process.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

TEST(QuoteCommandArgument, ReadsBackAsOneArgument) {
  const char* args[] = {
      "",        "plain", "-rf",     "two words", "tab\there", "quote\"inside",
      "\"",      "\"\"",  "trail\\", "trail\\\\", "\\\"",      "a\\b\\\\c",
      "end\\\"", "@list", "x:y.png", "%wx%h\\n",  " lead",
  };
  for (const char* arg : args) {
    SCOPED_TRACE(arg);
    const std::vector<std::string> split =
        platform::SplitCommandLine("prog " + QuoteCommandArgument(arg) + " next");
    ASSERT_EQ(split.size(), 3u);
    EXPECT_EQ(split[1], arg);
    EXPECT_EQ(split[2], "next");
  }
}

TEST(ParseImageSize, Table) {
  struct Case {
    const char* text;
    unsigned width, height;
  } cases[] = {
      {"176x208", 176, 208},
      {"  176X208\n", 176, 208},
      {"\t12x34\n12x34\n", 12, 34},
      {"0x0", 0, 0},
      {"176x0", 0, 0},
      {"176", 0, 0},
      {"x208", 0, 0},
      {"identify: unable to open image", 0, 0},
      {"", 0, 0},
      {"99999999999999999999x2", 0xFFFFFFFFu, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned w = 7, h = 7;
    ParseImageSize(c.text, w, h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

// Waits up to 20 s for a condition.
template <typename F>
bool WaitFor(F condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ConvertersTest : public testing_support::SpoolTest {
 protected:
  void TearDown() override {
    SetConverterTimeoutForTesting(0);
    SpoolTest::TearDown();
  }
  // A stand-in program (a shell script) in the program directory.
  void Script(const std::string& relative, const std::string& body) {
    const std::string path = Path(relative);
    ASSERT_TRUE(platform::EnsureDirectory(path.substr(0, path.rfind('/'))));
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  size_t TempFiles() { return platform::ListDirectory(Path("TEMP")).size(); }
};

TEST_F(ConvertersTest, RingToneWithoutConverter) {
  std::vector<uint8_t> data = {'a', 'b'};
  EXPECT_FALSE(ConvertRingTone(data, 1, 3));
  EXPECT_EQ(data, (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_FALSE(Exists(Path("TEMP")));
}

// With the ring-tone converter itself, built beside the programs.
TEST_F(ConvertersTest, RingToneConversions) {
  std::filesystem::copy_file(std::string(GW_OUT_DIR) + "/gorvanr", Path("gorvanr"));
  const std::string rtttl = "Tone:d=4,o=5,b=100:c,d,e";
  const std::string hex = "024A3A5151BDB99404000C9646114134154000";
  struct Case {
    std::string input;
    int source, target;
    std::string starts;  // of the result
  } cases[] = {
      {rtttl, 1, 3, std::string("MThd\0\0\0\6\0\0\0\1\x01\xE0", 14)},
      {rtttl, 1, 2,
       "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nNAME:Tone\r\nBEAT:100\r\n"
       "MELODY:c2d2e2\r\n"},
      {rtttl, 1, 4, hex},
      {"BEGIN:IMELODY\r\nNAME:Tone\r\nBEAT:100\r\nMELODY:c2d2e2\r\nEND:IMELODY\r\n", 2, 7, hex},
      {hex, 9, 2, "BEGIN:IMELODY"},  // the source's format by its content
  };
  std::vector<uint8_t> midi;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + std::to_string(c.target));
    std::vector<uint8_t> data(c.input.begin(), c.input.end());
    ASSERT_TRUE(ConvertRingTone(data, c.source, c.target));
    const std::string result(data.begin(), data.end());
    EXPECT_EQ(result.substr(0, c.starts.size()), c.starts);
    if (c.target == 3) midi = data;
    EXPECT_EQ(TempFiles(), 0u);
  }
  // And the MIDI file on to Smart Messaging.
  ASSERT_TRUE(ConvertRingTone(midi, 3, 4));
  EXPECT_EQ(std::string(midi.begin(), midi.end()), hex);

  // A tone the converter cannot read: its status tells, the data stays.
  DebugLogOptions options;
  options.directory = dir_.path();
  options.file_name = "DEBUG.LOG";
  options.echo = nullptr;
  DebugLog log(options);
  log.SetEnabled(true);
  std::vector<uint8_t> data = {'n', 'o', ' ', 't', 'o', 'n', 'e'};
  EXPECT_FALSE(ConvertRingTone(data, 1, 4, log));
  EXPECT_EQ(std::string(data.begin(), data.end()), "no tone");
  EXPECT_NE(ReadFile(Path("DEBUG.LOG")).find("The converter ended with status 1"),
            std::string::npos);
  EXPECT_EQ(TempFiles(), 0u);
}

// A converter that misbehaves: its result is not taken.
TEST_F(ConvertersTest, RingToneConverterFailures) {
  const std::vector<uint8_t> original = {'t', 'u', 'n', 'e'};
  struct Case {
    const char* what;
    const char* body;  // of a stand-in gorvanr
  } cases[] = {
      {"writes nothing", "exit 0"},
      {"fails after writing", "echo half > \"$3\"; exit 1"},
      {"too much", "head -c 1048577 /dev/zero > \"$3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script("gorvanr", c.body);
    std::vector<uint8_t> data = original;
    EXPECT_FALSE(ConvertRingTone(data, 1, 3));
    EXPECT_EQ(data, original);
    EXPECT_EQ(TempFiles(), 0u);
  }
}

TEST_F(ConvertersTest, HungRingToneConverterIsStopped) {
  // It has started a program of its own, which must not outlive it.
  Script("gorvanr",
         "sleep 600 &\necho $! > \"$(dirname \"$0\")/child\"\n"
         "echo $$ > \"$(dirname \"$0\")/pid\"\necho partial > \"$3\"\nexec sleep 600");
  SetConverterTimeoutForTesting(300);
  std::vector<uint8_t> data = {'x'};
  EXPECT_FALSE(ConvertRingTone(data, 3, 3));
  EXPECT_EQ(data, std::vector<uint8_t>{'x'});
  EXPECT_EQ(TempFiles(), 0u);
  // The program, when it got as far as telling its number, is gone.
  const std::string pid_text = ReadFile(Path("pid"));
  if (pid_text.empty()) return;
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  // So is the program it started (ended, if perhaps not yet reaped by
  // whoever inherited it).
  const pid_t child = static_cast<pid_t>(std::stol(ReadFile(Path("child"))));
  EXPECT_TRUE(WaitFor([&] {
    const std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
    const size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.substr(paren, 4) == ") Z ");
  }));
}

TEST_F(ConvertersTest, ImageProgramsFromImageBin) {
  // identify prints what it was asked, convert writes one file per frame.
  // Both name the picture's format before its path.
  Script("ImageBin/identify",
         "while [ $# -gt 2 ]; do shift; done\n"
         "[ \"$1\" = '%wx%h\\n' ] && [ \"${2%%:*}\" = gif ] || exit 1\n"
         "echo ' 12x34'");
  Script("ImageBin/convert",
         "eval last=\\${$#}\n"
         "printf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n"
         "for n in 0 1 2; do echo $n > \"${last#gif:}.$n\"; done");
  unsigned w = 0, h = 0;
  GetImageAttributes(Path("in.gif"), "image/gif", w, h);
  EXPECT_EQ(w, 12u);
  EXPECT_EQ(h, 34u);
  EXPECT_EQ(platform::ListDirectory(dir_.path(), "*.tmp").size(), 0u);

  const std::string out = Path("out.gif");
  ConvertImage(Path("in.gif"), "image/gif", out, false, 0, 0);
  EXPECT_EQ(ReadFile(out), "0\n");
  EXPECT_FALSE(Exists(out + ".0"));
  EXPECT_FALSE(Exists(out + ".1"));
  EXPECT_FALSE(Exists(out + ".2"));
  const std::string limits =
      "-limit|memory|256MiB|-limit|map|512MiB|-limit|disk|1GiB|-limit|area|128MP|"
      "-limit|width|16KP|-limit|height|16KP|";
  EXPECT_EQ(ReadFile(Path("ImageBin/args")),
            limits + "gif:" + Path("in.gif") + "|-monochrome|gif:" + out + "|");

  ::unlink(out.c_str());
  ConvertImage(Path("in.gif"), "image/gif", out, true, 176, 208);
  EXPECT_EQ(ReadFile(Path("ImageBin/args")),
            limits + "gif:" + Path("in.gif") + "|-resize|176x208|gif:" + out + "|");
}

TEST_F(ConvertersTest, HungImageConverterLeavesNoTarget) {
  Script("ImageBin/convert",
         "eval last=\\${$#}\necho partial > \"${last#gif:}\"\nexec sleep 600");
  SetConverterTimeoutForTesting(300);
  ConvertImage(Path("in.gif"), "image/gif", Path("out.gif"), true, 0, 0);
  EXPECT_FALSE(Exists(Path("out.gif")));
}

TEST_F(ConvertersTest, MissingImageProgramsDoNothing) {
  platform::TempDir empty_path;
  const char* old = ::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty_path.path().c_str(), 1);
  unsigned w = 5, h = 5;
  GetImageAttributes(Path("in.gif"), "image/gif", w, h);
  ConvertImage(Path("in.gif"), "image/gif", Path("out.gif"), true, 10, 10);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);
  EXPECT_FALSE(Exists(Path("out.gif")));
  EXPECT_EQ(platform::ListDirectory(dir_.path(), "*.tmp").size(), 0u);
}

// With ImageMagick itself.
class ImageMagickTest : public ConvertersTest {
 protected:
  void SetUp() override {
    ConvertersTest::SetUp();
    if (::system("identify -version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "ImageMagick is not installed (Debian package imagemagick)";
    }
  }
  // Makes an image with convert's own generators.
  void Make(const std::string& args, const std::string& name) {
    auto child =
        platform::ChildProcess::Start("convert " + args + " " + QuoteCommandArgument(Path(name)));
    ASSERT_TRUE(child);
    ASSERT_EQ(child->Wait(60000).state, platform::ChildProcess::State::kExited);
    ASSERT_TRUE(Exists(Path(name)));
  }
  // The path of a program on the search path.
  std::string Which(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
      const size_t colon = dirs.find(':');
      const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
    }
    return {};
  }
  // A property of an image by identify's -format.
  std::string Identify(const std::string& format, const std::string& name) {
    const std::string out = Path("identify.txt");
    platform::ProcessOptions options;
    options.output_path = out;
    auto child = platform::ChildProcess::Start(
        "identify -format " + QuoteCommandArgument(format) + " " + QuoteCommandArgument(Path(name)),
        options);
    if (!child || child->Wait(60000).state != platform::ChildProcess::State::kExited) return "";
    return ReadFile(out);
  }
};

TEST_F(ImageMagickTest, SizesAndConversions) {
  Make("-size 176x208 gradient:red-blue", "src.png");
  unsigned w = 0, h = 0;
  GetImageAttributes(Path("src.png"), "", w, h);
  EXPECT_EQ(w, 176u);
  EXPECT_EQ(h, 208u);

  ConvertImage(Path("src.png"), "", Path("small.gif"), true, 88, 104);
  GetImageAttributes(Path("small.gif"), "", w, h);
  EXPECT_EQ(w, 88u);
  EXPECT_EQ(h, 104u);
  EXPECT_EQ(Identify("%m", "small.gif"), "GIF");

  ConvertImage(Path("src.png"), "", Path("mono.png"), false, 0, 0);
  GetImageAttributes(Path("mono.png"), "", w, h);
  EXPECT_EQ(w, 176u);  // no resize without a size
  EXPECT_LE(std::stoi(Identify("%k", "mono.png")), 2);

  GetImageAttributes(Path("absent.png"), "", w, h);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);
}

TEST_F(ImageMagickTest, AnimatedImageEndsAsOneFile) {
  Make("-size 8x6 xc:red xc:blue xc:green", "anim.gif");
  unsigned w = 0, h = 0;
  GetImageAttributes(Path("anim.gif"), "", w, h);  // one size, not the frames run together
  EXPECT_EQ(w, 8u);
  EXPECT_EQ(h, 6u);

  ConvertImage(Path("anim.gif"), "", Path("still.png"), true, 0, 0);
  EXPECT_TRUE(Exists(Path("still.png")));
  const std::vector<platform::DirEntry> pngs = platform::ListDirectory(dir_.path(), "*.png");
  ASSERT_EQ(pngs.size(), 1u);
  EXPECT_EQ(pngs[0].name, "still.png");
}

TEST_F(ImageMagickTest, FileNamesCannotBecomeOptions) {
  Make("-size 20x10 xc:red", "-resize 1x1 \"q\".png");
  unsigned w = 0, h = 0;
  GetImageAttributes(Path("-resize 1x1 \"q\".png"), "", w, h);
  EXPECT_EQ(w, 20u);
  EXPECT_EQ(h, 10u);

  // Relative names starting with '-' from the working directory.
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  ConvertImage("-resize 1x1 \"q\".png", "", "-monochrome.gif", true, 0, 0);
  GetImageAttributes("-monochrome.gif", "", w, h);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(w, 20u);
  EXPECT_EQ(h, 10u);
}

// The check the relay and the configuration program share, with the
// programs as a Debian install has them: ImageMagick on the search path,
// the AMR converter built beside the programs.
TEST_F(ImageMagickTest, ConvertersPresentNeedsAllThree) {
  platform::TempDir other;
  EXPECT_FALSE(ConvertersPresent());
  EXPECT_FALSE(ConvertersPresent(other.path()));
  EXPECT_EQ(MissingConverters(other.path()), std::vector<std::string>{"AudioBin/converter"});
  for (const std::string& dir : {dir_.path(), other.path()}) {
    ASSERT_TRUE(platform::EnsureDirectory(dir + "/AudioBin"));
    std::filesystem::copy_file(std::string(GW_OUT_DIR) + "/AudioBin/converter",
                               dir + "/AudioBin/converter");
  }
  EXPECT_TRUE(ConvertersPresent());
  EXPECT_TRUE(ConvertersPresent(other.path()));

  // Without ImageMagick on the search path, only an ImageBin folder beside
  // the programs serves; it needs both programs.
  const char* old = ::getenv("PATH");
  const std::string saved = old ? old : "";
  const std::string convert = Which("convert");
  const std::string identify = Which("identify");
  ::setenv("PATH", other.file("none").c_str(), 1);
  EXPECT_FALSE(ConvertersPresent(other.path()));
  ASSERT_TRUE(platform::EnsureDirectory(other.file("ImageBin")));
  std::filesystem::create_symlink(convert, other.file("ImageBin/convert"));
  EXPECT_FALSE(ConvertersPresent(other.path()));
  EXPECT_EQ(MissingConverters(other.path()),
            std::vector<std::string>{"identify (ImageBin or the search path)"});
  std::filesystem::create_symlink(identify, other.file("ImageBin/identify"));
  EXPECT_TRUE(ConvertersPresent(other.path()));
  EXPECT_FALSE(ConvertersPresent());
  ::setenv("PATH", saved.c_str(), 1);

  // The AMR converter must be there, and a program.
  ::chmod(other.file("AudioBin/converter").c_str(), 0644);
  EXPECT_FALSE(ConvertersPresent(other.path()));
}

}  // namespace
}  // namespace gw
