#include "relay/core/content_adaptation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/content_converters.h"
#include "core/mms_headers.h"
#include "core/mms_test_support.h"
#include "core/spool.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"
#include "relay/core/handset_profiles.h"
#include "tests/support/gateway_process.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kStem = "ABCD0001";

class AdaptationTest : public testing_support::SpoolTest {
 protected:
  void TearDown() override {
    SetConverterTimeoutForTesting(0);
    SpoolTest::TearDown();
  }
  bool HaveImageMagick() { return ImageConverterPresent(); }
  // A plain image of the size, its format from the name's extension.
  void MakeImage(const std::string& path, unsigned width, unsigned height) {
    const std::string line = ConverterProgramCommand("ImageBin", "convert", true) +
                             StringPrintf(" -size %ux%u xc:red ", width, height) +
                             ConverterFileArgument(path);
    ASSERT_TRUE(RunConverterCommand(line)) << line;
    ASSERT_TRUE(Exists(path)) << path;
  }
  // The size of a picture read as the type given (else as its first bytes
  // show it).
  std::pair<unsigned, unsigned> Size(const std::string& path, std::string_view type = {}) {
    unsigned w = 0, h = 0;
    GetImageAttributes(path, type, w, h);
    return {w, h};
  }
  void Script(const std::string& relative, const std::string& body) {
    const std::string path = Path(relative);
    ASSERT_TRUE(platform::EnsureDirectory(path.substr(0, path.rfind('/'))));
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // An unpacked message in w/: ABCD0001.HDR and the part directory ABCD0001/.
  std::string Header() { return Path(std::string("w/") + kStem + ".HDR"); }
  std::string PartFile(const std::string& name) {
    return Path(std::string("w/") + kStem + "/" + name);
  }
  void WriteHeader(const std::vector<std::string>& lines) {
    platform::EnsureDirectory(Path(std::string("w/") + kStem));
    std::string text = "Subject: test\r\nContent-Type: application/vnd.wap.multipart.related\r\n";
    for (const std::string& line : lines) text += line + "\r\n";
    WriteFile(Header(), text);
  }
  static std::string PartLine(const std::string& name, const std::string& type) {
    return std::string("X-TirzelMMS-Content-Location: ") + kStem + "\\" + name + ";" + type;
  }
  bool Adapt(const HandsetCapabilities& caps, uint64_t original_size = 1) {
    return AdaptUnpackedMessage(Header(), caps, original_size, false);
  }
  size_t WorkFiles() {
    const std::string dir = GetRelayDataDirectory() + "TEMP";
    return Exists(dir) ? platform::ListDirectory(dir).size() : 0;
  }
};

HandsetCapabilities Caps(std::vector<std::string> accept, unsigned w = 0, unsigned h = 0) {
  HandsetCapabilities caps;
  caps.accept = std::move(accept);
  caps.max_width = w;
  caps.max_height = h;
  return caps;
}

TEST_F(AdaptationTest, LargeJpegIsScaledUnderItsOwnName) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  WriteHeader({PartLine("pic.jpg", "image/jpeg")});
  MakeImage(PartFile("pic.jpg"), 640, 480);
  const std::string before = ReadFile(Header());
  EXPECT_TRUE(Adapt(Caps({"image/jpeg"}, 176, 208)));
  EXPECT_EQ(ReadFile(Header()), before);
  const auto [w, h] = Size(PartFile("pic.jpg"));
  EXPECT_TRUE(w <= 176 && h <= 208 && w > 0) << w << "x" << h;
}

TEST_F(AdaptationTest, ConvertedImageTakesTheNewNameInHeaderAndSmil) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  WriteHeader({PartLine("pres.smil", "application/smil"), PartLine("pic.png", "image/png"),
               "X-TirzelMMS-Content-ID: <pic>"});
  MakeImage(PartFile("pic.png"), 300, 200);
  WriteFile(PartFile("pres.smil"),
            "<smil><body><par><img src=\"pic.png\" region=\"Image\"/>"
            "<img SRC = 'cid:pic.png'/><img src=\"pic.pngx\"/></par></body></smil>");
  EXPECT_TRUE(Adapt(Caps({"image/jpeg", "application/smil"}, 100, 100)));
  const std::string header = ReadFile(Header());
  EXPECT_NE(
      header.find(PartLine("pic.jpg", "image/jpeg") + "\r\nX-TirzelMMS-Content-ID: <pic>\r\n"),
      std::string::npos)
      << header;
  EXPECT_EQ(header.find("pic.png"), std::string::npos);
  EXPECT_EQ(ReadFile(PartFile("pres.smil")),
            "<smil><body><par><img src=\"pic.jpg\" region=\"Image\"/>"
            "<img SRC = 'pic.jpg'/><img src=\"pic.pngx\"/></par></body></smil>");
  const std::string jpeg = ReadFile(PartFile("pic.jpg"));
  ASSERT_GE(jpeg.size(), 2u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  const auto [w, h] = Size(PartFile("pic.jpg"));
  EXPECT_TRUE(w <= 100 && h <= 100 && w > 0) << w << "x" << h;
}

TEST_F(AdaptationTest, ConvertedImageNeverReplacesAnotherPart) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  WriteHeader({PartLine("pic.png", "image/png"), PartLine("pic.jpg", "image/jpeg")});
  MakeImage(PartFile("pic.png"), 30, 20);
  WriteFile(PartFile("pic.jpg"), "the other part");
  EXPECT_TRUE(Adapt(Caps({"image/jpeg"})));
  const std::string header = ReadFile(Header());
  EXPECT_NE(header.find(PartLine("pic1.jpg", "image/jpeg") + "\r\n" +
                        PartLine("pic.jpg", "image/jpeg") + "\r\n"),
            std::string::npos)
      << header;
  EXPECT_EQ(ReadFile(PartFile("pic.jpg")), "the other part");
  EXPECT_EQ(ReadFile(PartFile("pic1.jpg")).substr(0, 2), "\xFF\xD8");
}

// A tenth of a second of a 440 Hz tone: 16-bit mono at 8 kHz.
std::string ToneWav() {
  const uint32_t samples = 800;
  std::string wav = "RIFF";
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(36 + samples * 2, 4);
  wav += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(8000, 4);
  put(16000, 4);
  put(2, 2);
  put(16, 2);
  wav += "data";
  put(samples * 2, 4);
  for (uint32_t i = 0; i < samples; ++i) {
    put(static_cast<uint16_t>(
            static_cast<int16_t>(8000 * std::sin(i * 2 * 3.14159265 * 440 / 8000))),
        2);
  }
  return wav;
}

TEST_F(AdaptationTest, TypeDecisions) {
  const bool image_magick = HaveImageMagick();
  // The AMR converter built beside the programs.
  ASSERT_TRUE(platform::EnsureDirectory(Path("AudioBin")));
  std::filesystem::copy_file(std::string(GW_OUT_DIR) + "/AudioBin/converter",
                             Path("AudioBin/converter"));
  WriteFile(Path("tone.wav"), ToneWav());
  ConvertWAVtoAMR(Path("tone.wav"), Path("tone.amr"));
  ASSERT_EQ(ReadFile(Path("tone.amr")).substr(0, 6), "#!AMR\n");
  struct Case {
    const char* what;
    const char* name;
    const char* type;
    std::vector<std::string> accept;
    std::string line;  // the part line afterwards; "" when the part is dropped
    const char* logged;
    bool needs_image_magick;
  } cases[] = {
      {"bmp to the first accepted",
       "pic.bmp",
       "image/bmp",
       {"image/gif", "image/jpeg"},
       PartLine("pic.jpg", "image/jpeg"),
       "not supported, converted to image/jpeg",
       true},
      {"wav relabelled",
       "snd.wav",
       "audio/wav",
       {"audio/x-wav"},
       PartLine("snd.wav", "audio/x-wav"),
       "content type audio/wav not supported, converted to audio/x-wav",
       false},
      {"wav to amr",
       "snd.wav",
       "audio/wav",
       {"audio/amr"},
       PartLine("snd.amr", "audio/amr"),
       "converted to audio/amr",
       false},
      {"x-amr to x-wav",
       "snd.amr",
       "audio/x-amr",
       {"audio/x-wav"},
       PartLine("snd.wav", "audio/x-wav"),
       "converted to audio/x-wav",
       false},
      {"wav with nothing acceptable stays",
       "snd.wav",
       "audio/wav",
       {"text/plain"},
       PartLine("snd.wav", "audio/wav"),
       "",
       false},
      {"other audio dropped",
       "snd.mid",
       "audio/midi",
       {"text/plain"},
       "",
       "(13) Content type audio/midi not supported, file ABCD0001\\snd.mid not sent",
       false},
      {"calendar relabelled",
       "c.vcs",
       "text/x-vCalendar",
       {"text/calendar"},
       PartLine("c.vcs", "text/calendar"),
       "Calendar file",
       false},
      {"calendar dropped",
       "c.ics",
       "text/calendar",
       {"text/plain"},
       "",
       "(15) Content type text/calendar not supported",
       false},
      {"video dropped",
       "clip.mp4",
       "video/mp4",
       {"image/*"},
       "",
       "(16) Content type video/mp4 not supported, file ABCD0001\\clip.mp4 not sent",
       false},
      {"accepted text stays",
       "t.txt",
       "text/plain;charset=utf-8",
       {"text/*"},
       std::string("X-TirzelMMS-Content-Location: ") + kStem + "\\t.txt;text/plain;charset=utf-8",
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_image_magick && !image_magick) continue;
    WriteHeader(
        {std::string("X-TirzelMMS-Content-Location: ") + kStem + "\\" + c.name + ";" + c.type});
    const std::string name = c.name;
    if (c.needs_image_magick) {
      MakeImage(PartFile(c.name), 10, 10);
    } else if (name.ends_with(".wav") || name.ends_with(".amr")) {
      WriteFile(PartFile(c.name), ReadFile(Path(name.ends_with(".wav") ? "tone.wav" : "tone.amr")));
    } else {
      WriteFile(PartFile(c.name), "data");
    }
    ::testing::internal::CaptureStderr();
    Adapt(Caps(c.accept));
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string header = ReadFile(Header());
    if (c.line.empty()) {
      EXPECT_EQ(header.find("X-TirzelMMS-Content-Location:"), std::string::npos) << header;
    } else {
      EXPECT_NE(header.find(c.line + "\r\n"), std::string::npos) << header;
    }
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // Converted sound is sound of the new kind.
    if (c.line.find("snd.amr;") != std::string::npos && std::string(c.name) != "snd.amr") {
      EXPECT_EQ(ReadFile(PartFile("snd.amr")).substr(0, 6), "#!AMR\n");
    }
    if (c.line.find("snd.wav;audio/x-wav") != std::string::npos &&
        std::string(c.name) != "snd.wav") {
      EXPECT_EQ(ReadFile(PartFile("snd.wav")).substr(0, 4), "RIFF");
    }
    std::error_code ec;
    std::filesystem::remove_all(Path("w"), ec);
  }
}

TEST_F(AdaptationTest, FailedAudioConversionDropsThePart) {
  // The AMR converter refuses a part that is not a WAV file.
  ASSERT_TRUE(platform::EnsureDirectory(Path("AudioBin")));
  std::filesystem::copy_file(std::string(GW_OUT_DIR) + "/AudioBin/converter",
                             Path("AudioBin/converter"));
  WriteHeader({PartLine("snd.wav", "audio/wav")});
  WriteFile(PartFile("snd.wav"), "data");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Adapt(Caps({"audio/amr"})));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("(5) Content type audio/wav not supported"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(Header()).find("snd"), std::string::npos);
}

TEST_F(AdaptationTest, DroppedPartGoesWithItsLinesAndSmilElements) {
  WriteHeader({PartLine("pres.smil", "application/smil"), PartLine("clip.mp4", "video/mp4"),
               "X-TirzelMMS-Content-ID: <clip>", "X-TirzelMMS-Content-Header: X-Note: a",
               PartLine("t.txt", "text/plain")});
  WriteFile(PartFile("clip.mp4"), "video");
  WriteFile(PartFile("t.txt"), "hello");
  WriteFile(PartFile("pres.smil"),
            "<par><video src=\"clip.mp4\" region=\"V\">\r\n<param/></video>"
            "<ref src='clip.mp4'/><text src=\"t.txt\"/></par>");
  EXPECT_TRUE(Adapt(Caps({"application/smil", "text/plain"})));
  EXPECT_EQ(ReadFile(Header()),
            "Subject: test\r\nContent-Type: application/vnd.wap.multipart.related\r\n" +
                PartLine("pres.smil", "application/smil") + "\r\n" +
                PartLine("t.txt", "text/plain") + "\r\n");
  EXPECT_EQ(ReadFile(PartFile("pres.smil")), "<par><text src=\"t.txt\"/></par>");
}

TEST_F(AdaptationTest, MessageThatFitsIsLeftAlone) {
  WriteHeader({PartLine("t.txt", "text/plain"), PartLine("pic.jpg", "image/jpeg")});
  WriteFile(PartFile("t.txt"), "hello");
  WriteFile(PartFile("pic.jpg"), "not really an image");
  const std::string before = ReadFile(Header());
  HandsetCapabilities caps = Caps({"text/plain", "image/jpeg"});
  caps.max_message_size = 1000;
  EXPECT_FALSE(Adapt(caps, 1000));
  EXPECT_EQ(ReadFile(Header()), before);
}

TEST_F(AdaptationTest, TooLargeMessageBecomesOneExplanation) {
  WriteHeader({PartLine("pres.smil", "application/smil"), PartLine("clip.mp4", "video/mp4"),
               PartLine("t.txt", "text/plain")});
  WriteFile(PartFile("pres.smil"), "<par><video src=\"clip.mp4\"/></par>");
  WriteFile(PartFile("clip.mp4"), "v");
  WriteFile(PartFile("t.txt"), std::string(500, 't'));
  HandsetCapabilities caps = Caps({"application/smil", "text/plain"});
  caps.max_message_size = 300;
  EXPECT_TRUE(Adapt(caps, 100));
  const std::string header = ReadFile(Header());
  EXPECT_EQ(header,
            "Subject: test\r\nContent-Type: application/vnd.wap.multipart.related\r\n"
            "X-TirzelMMS-Content-Location: " +
                std::string(kStem) + "\\TooBig.txt\r\n");
  const std::string note = ReadFile(PartFile("TooBig.txt"));
  EXPECT_EQ(
      note.rfind("The content received is too large for this device.\r\n\r\nMessage size of ", 0),
      0u);
  EXPECT_NE(note.find("exceeds maximum message size of 300 bytes for device."), std::string::npos);
  // The SMIL updates were given up with the parts.
  EXPECT_EQ(ReadFile(PartFile("pres.smil")), "<par><video src=\"clip.mp4\"/></par>");
}

TEST_F(AdaptationTest, LongNamesAreShortened) {
  const std::string long_name = "abcdefghijklmnopqrst.jpg";  // 20 characters and .jpg
  WriteHeader({PartLine("pres.smil", "application/smil"), PartLine("t.txt", "text/plain"),
               PartLine(long_name, "image/jpeg")});
  WriteFile(PartFile("pres.smil"), "<img src=\"" + long_name + "\"/>");
  WriteFile(PartFile("t.txt"), "x");
  WriteFile(PartFile(long_name), "jpeg");
  EXPECT_TRUE(Adapt(Caps({})));
  EXPECT_NE(ReadFile(Header()).find(PartLine("att3.jpg", "image/jpeg") + "\r\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(PartFile("att3.jpg")), "jpeg");
  EXPECT_EQ(ReadFile(PartFile("pres.smil")), "<img src=\"att3.jpg\"/>");
}

TEST_F(AdaptationTest, PartPathsCannotLeaveTheWorkingDirectory) {
  WriteFile(Path("secret.mp4"), "secret");
  WriteHeader({"X-TirzelMMS-Content-Location: ..\\secret.mp4;video/mp4",
               "X-TirzelMMS-Content-Location: /" + Path("secret.mp4") + ";video/mp4"});
  const std::string before = ReadFile(Header());
  EXPECT_FALSE(Adapt(Caps({"text/plain"})));
  EXPECT_EQ(ReadFile(Header()), before);
  EXPECT_EQ(ReadFile(Path("secret.mp4")), "secret");
}

// ---- The whole message ----

std::vector<uint8_t> OnePartMms(const std::string& name, const std::string& type,
                                const std::string& data) {
  std::vector<uint8_t> pdu = {0x8C, 0x84, 0x8D, 0x92, 0x84, 0xB3, 0x01};
  std::vector<uint8_t> headers;
  for (char c : type) headers.push_back(static_cast<uint8_t>(c));
  headers.push_back(0);
  headers.push_back(0x8E);  // Content-Location
  for (char c : name) headers.push_back(static_cast<uint8_t>(c));
  headers.push_back(0);
  EncodeUintvar(static_cast<uint32_t>(headers.size()), pdu);
  EncodeUintvar(static_cast<uint32_t>(data.size()), pdu);
  pdu.insert(pdu.end(), headers.begin(), headers.end());
  for (char c : data) pdu.push_back(static_cast<uint8_t>(c));
  return pdu;
}

class WholeMessageTest : public AdaptationTest {
 protected:
  // The stored message, open as the retrieval code holds it.
  platform::ShareFile Stored(const std::vector<uint8_t>& pdu) {
    WriteFile(Path("stored.MMS"), std::string(pdu.begin(), pdu.end()));
    std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(Path("stored.MMS"));
    EXPECT_TRUE(file.has_value());
    return std::move(*file);
  }
  std::string Rest(platform::ShareFile& file) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = file.Read(buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
  std::string Profile(const std::string& text) {
    WriteFile(Path("profile.xml"), text);
    return Path("profile.xml");
  }
};

TEST_F(WholeMessageTest, ChangedMessageIsRecompiled) {
  ASSERT_TRUE(::testing_support::InstallProgram("skiffel", dir_.path()));
  // A presentation that shows a clip (named by its Content-ID) and a text.
  std::vector<uint8_t> pdu = {0x8C, 0x84, 0x98, 'T', '7', 0, 0x8D, 0x92};
  for (const std::string& field : {std::string("\x8B"
                                               "20240101/10/0042@relay\0",
                                               24),
                                   std::string("\x85\x04\x65\x92\x8D\x20", 6),
                                   std::string("\x89\x11\x80+4479/TYPE=PLMN\0", 19),
                                   std::string("\x96\x0E\x84"
                                               "caf\xE9_au_lait\0",
                                               16)}) {
    pdu.insert(pdu.end(), field.begin(), field.end());
  }
  pdu.insert(pdu.end(), {0x84, 0xA3, 0x03});
  auto part = [&](std::string_view type, std::string_view location, std::string_view id,
                  std::string_view data) {
    std::vector<uint8_t> headers = {0x8E};
    AppendWspText(headers, location);
    if (!id.empty()) {
      headers.insert(headers.end(), {0xC0, 0x22});
      AppendWspText(headers, id);
    }
    AppendMmsBodyEntry(pdu, EncodeWspContentType(type, type, 250), headers,
                       std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  };
  part("application/smil", "s.smil", "",
       "<smil><body><par><video src=\"cid:clip\"/><text src=\"t.txt\"/></par></body></smil>");
  part("video/mp4", "clip.mp4", "<clip>", "video");
  part("text/plain", "t.txt", "", "hello");
  platform::ShareFile message = Stored(pdu);
  const std::string profile = Profile(
      "<prf:MmsCcppAccept><rdf:li>text/plain</rdf:li><rdf:li>application/smil</rdf:li>"
      "</prf:MmsCcppAccept>");
  ConvertMMSFileForUAProf(message, profile);
  ASSERT_TRUE(message.is_open());
  EXPECT_NE(message.path(), Path("stored.MMS"));
  // The message comes back from the compose program without the clip and its
  // element, its header fields as they were (the subject's text in UTF-8).
  const testing_support::MmsReadBack composed = testing_support::ReadBackMms(Rest(message));
  EXPECT_EQ(composed.lines,
            "Message-type: m-retrieve-conf\r\nTransaction-id: T7\r\nMMS-version: 1.2\r\n"
            "Message-id: 20240101/10/0042@relay\r\nDate: Mon, 01 Jan 2024 10:00:00 GMT\r\n"
            "From: +4479/TYPE=PLMN\r\nSubject: caf\xC3\xA9_au_lait\r\n"
            "Content-Type: application/vnd.wap.multipart.related\r\n");
  ASSERT_EQ(composed.parts.size(), 2u);
  EXPECT_EQ(composed.parts[0].headers.content_type, "application/smil");
  EXPECT_EQ(composed.parts[0].data, "<smil><body><par><text src=\"t.txt\"/></par></body></smil>");
  EXPECT_EQ(composed.parts[1].headers.content_location, "t.txt");
  EXPECT_EQ(composed.parts[1].data, "hello");
  EXPECT_EQ(WorkFiles(), 1u);  // the composed message, until it is closed
  message.Close();
  EXPECT_EQ(WorkFiles(), 0u);
  EXPECT_EQ(ReadFile(Path("stored.MMS")), std::string(pdu.begin(), pdu.end()));
}

TEST_F(WholeMessageTest, MessageThatNeedsNothingKeepsItsHandle) {
  ASSERT_TRUE(::testing_support::InstallProgram("skiffel", dir_.path()));
  const std::vector<uint8_t> pdu = OnePartMms("t.txt", "text/plain", "hello");
  platform::ShareFile message = Stored(pdu);
  const int fd = message.fd();
  ConvertMMSFileForUAProf(message, "");
  EXPECT_EQ(message.fd(), fd);
  EXPECT_EQ(Rest(message), std::string(pdu.begin(), pdu.end()));
  EXPECT_EQ(WorkFiles(), 0u);
}

TEST_F(WholeMessageTest, ComposeFailuresKeepTheOriginal) {
  const std::vector<uint8_t> pdu = OnePartMms("clip.mp4", "video/mp4", "video");
  const std::string profile = Profile("<MmsCcppAccept><li>text/plain</li></MmsCcppAccept>");
  struct Case {
    const char* what;
    const char* script;  // nullptr: no compose program
  } cases[] = {
      {"no compose program", nullptr},
      {"writes nothing", "exit 0"},
      {"runs too long", "/bin/cp \"$1\" \"${1%.*}.MMS\"; exec /bin/sleep 30"},
  };
  SetConverterTimeoutForTesting(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Path("skiffel").c_str());
    if (c.script) Script("skiffel", c.script);
    platform::ShareFile message = Stored(pdu);
    const int fd = message.fd();
    ConvertMMSFileForUAProf(message, profile);
    EXPECT_EQ(message.fd(), fd);
    EXPECT_EQ(Rest(message), std::string(pdu.begin(), pdu.end()));
    EXPECT_EQ(WorkFiles(), 0u);
  }
}

TEST_F(WholeMessageTest, DownloadScaledToAcceptedGif) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  platform::EnsureDirectory(Path("dl"));
  MakeImage(Path("dl/picture.png"), 300, 300);
  std::optional<platform::ShareFile> content =
      platform::ShareFile::OpenRead(Path("dl/picture.png"));
  ASSERT_TRUE(content);
  std::string type = "image/png";
  const std::string profile = Profile("<prf:ScreenSize>120x100</prf:ScreenSize>");
  ConvertWAPContentFileForUAProf("GET /dl HTTP/1.1\r\nAccept: image/gif\r\n\r\n", type,
                                 Path("dl/picture.png"), *content, profile);
  EXPECT_EQ(type, "image/gif");
  EXPECT_EQ(Rest(*content).substr(0, 4), "GIF8");
  const std::string converted = content->path();
  EXPECT_EQ(converted.substr(converted.size() - 12), "-picture.gif");
  // Held for deletion when it closes: read as the type it was given.
  const auto [w, h] = Size(converted, type);
  EXPECT_TRUE(w <= 120 && h <= 100 && w > 0) << w << "x" << h;
  EXPECT_EQ(WorkFiles(), 1u);
  content->Close();
  EXPECT_EQ(WorkFiles(), 0u);
  EXPECT_TRUE(Exists(Path("dl/picture.png")));
}

TEST_F(WholeMessageTest, DownloadRelabelOrNothing) {
  WriteFile(Path("cal.vcs"), "BEGIN:VCALENDAR");
  std::optional<platform::ShareFile> content = platform::ShareFile::OpenRead(Path("cal.vcs"));
  ASSERT_TRUE(content);
  const int fd = content->fd();
  std::string type = "text/x-vCalendar";
  // Without Accept headers or a profile nothing is adapted.
  ConvertWAPContentFileForUAProf("GET / HTTP/1.1\r\n\r\n", type, Path("cal.vcs"), *content, "");
  EXPECT_EQ(type, "text/x-vCalendar");
  // A type the handset takes under another name is relabelled; the file stays.
  ConvertWAPContentFileForUAProf("GET / HTTP/1.1\r\nAccept: text/calendar\r\n\r\n", type,
                                 Path("cal.vcs"), *content, "");
  EXPECT_EQ(type, "text/calendar");
  EXPECT_EQ(content->fd(), fd);
  // What cannot be made acceptable is sent as it is.
  type = "video/mp4";
  ConvertWAPContentFileForUAProf("GET / HTTP/1.1\r\nAccept: text/plain\r\n\r\n", type,
                                 Path("cal.vcs"), *content, "");
  EXPECT_EQ(type, "video/mp4");
  EXPECT_EQ(content->fd(), fd);
  EXPECT_EQ(WorkFiles(), 0u);
}

}  // namespace
}  // namespace gw
