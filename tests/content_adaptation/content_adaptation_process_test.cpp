// Content adaptation from the outside: the relay program, with ImageMagick
// on the search path and the AMR converter in AudioBin as an installation
// has them, takes a phone's MMS over MM1 (a 640 x 480 JPEG, a WAV and a
// text); a handset whose UAProf (served over HTTP) gives a 176 x 208 screen
// and accepts JPEG and AMR fetches it. The picture is scaled and the sound
// becomes AMR, checked by identify and by ffmpeg's own AMR decoder; the
// adapted message reaches the compose program, which here keeps what it is
// given. Parts are only ever read as the format they claim: pictures as
// that picture format, sounds as WAV. A handset that is not on this machine
// cannot have the relay fetch its "profile" from this host's own services.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/http_test_support.h"
#include "platform/os/test_dir.h"
#include "tests/support/audio_check.h"
#include "tests/support/compose_capture.h"
#include "tests/support/gateway_process.h"
#include "tests/support/outside_host.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;
using testing_support::Bytes;
using testing_support::Text;
using testing_support::HttpBody;


std::string Uintvar(size_t value) {
  std::string out(1, static_cast<char>(value & 0x7F));
  while ((value >>= 7) != 0) out.insert(out.begin(), static_cast<char>(0x80 | (value & 0x7F)));
  return out;
}

// One part of a WSP multipart body: its content type (encoded), its name as
// Content-Location, and its data.
std::string Part(const std::string& type, const std::string& name, const std::string& data) {
  const std::string headers = type + Bytes({0x8E}) + Text(name);
  return Uintvar(headers.size()) + Uintvar(data.size()) + headers + data;
}

constexpr const char* kProfile =
    "<?xml version=\"1.0\"?>\n"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
    "xmlns:prf=\"http://www.wapforum.org/profiles/UAPROF/ccppschema-20010430#\">\n"
    "<rdf:Description rdf:ID=\"Profile\">\n"
    "<prf:ScreenSize>176x208</prf:ScreenSize>\n"
    "<prf:ColorCapable>Yes</prf:ColorCapable>\n"
    "<prf:MmsCcppAccept><rdf:Bag><rdf:li>image/jpeg</rdf:li><rdf:li>audio/amr</rdf:li>"
    "<rdf:li>text/plain</rdf:li></rdf:Bag></prf:MmsCcppAccept>\n"
    "</rdf:Description>\n</rdf:RDF>\n";

// Submits an MMS (transaction id, subject and the encoded parts with their
// count; or, with the Content-Type octets of a single body, that body) over
// MM1 as the internal account; its message id, empty (and the test failed)
// when the relay did not take it.
std::string SubmitOverMm1(const platform::TempDir& dir, const std::string& url,
                          const std::string& transaction, const std::string& subject,
                          const std::string& parts, const std::string& type = Bytes({0xA3})) {
  const std::string pdu = Bytes({0x8C, 0x80, 0x98}) + Text(transaction) +
                          Bytes({0x8D, 0x90, 0x89, 0x01, 0x81, 0x97}) + Text("+4912345") +
                          Bytes({0x96}) + Text(subject) + Bytes({0x84}) + type + parts;
  WriteFile(dir.file("pdu.bin"), pdu);
  const std::string answer =
      Curl("--data-binary @" + dir.file("pdu.bin") +
           " -H 'Content-Type: application/vnd.wap.mms-message' " + url + "/mm1/internalsys=zulk'");
  const std::string head =
      Bytes({0x8C, 0x81, 0x98}) + Text(transaction) + Bytes({0x8D, 0x90, 0x92, 0x80, 0x8B});
  const std::string conf = HttpBody(answer);
  if (conf.substr(0, head.size()) != head) {
    ADD_FAILURE() << answer;
    return {};
  }
  return conf.substr(head.size(), conf.find('@', head.size()) - head.size());
}

// The handset of kProfile (its UAProf served by Python's web server) fetches
// the message; curl's whole answer, and whether the profile was asked for.
struct Fetched {
  std::string answer;
  bool profile_read = false;
};
Fetched FetchAsSmallHandset(const platform::TempDir& dir, const std::string& url,
                            const std::string& message_id, const std::string& more_headers) {
  WriteFile(dir.file("profiles/phone.xml"), kProfile);
  const uint16_t web = FreePort();
  gw::testing::PeerProcess profiles("python3 -m http.server " + std::to_string(web) +
                                        " --bind 127.0.0.1 --directory " + dir.file("profiles"),
                                    dir.file("profiles.out"));
  Fetched f;
  if (!WaitFor([&] { return PortOpen(web); })) {
    ADD_FAILURE() << profiles.output();
    return f;
  }
  const std::string profile_url = "http://127.0.0.1:" + std::to_string(web) + "/phone.xml";
  f.answer = Curl("-H 'x-wap-profile: \"" + profile_url + "\"' " + more_headers + url + "/" +
                  message_id + ".MMS?id=%2B4912345'");
  f.profile_read = profiles.output().find("GET /phone.xml") != std::string::npos;
  return f;
}

// The adapted message as it reached the compose program: its header text and
// the stem that names its parts' directory.
struct Composed {
  std::string stem;
  std::string header;
};
Composed ComposedMessage(const platform::TempDir& dir) {
  const std::string kept = dir.file("composed/");
  std::string header_path = ReadFile(kept + "compose-file");
  Composed c;
  if (header_path.empty()) return c;
  header_path.erase(header_path.find_last_not_of('\n') + 1);
  const std::string header_name = header_path.substr(header_path.rfind('/') + 1);
  c.stem = header_name.substr(0, header_name.rfind('.'));
  c.header = ReadFile(kept + header_name);
  return c;
}

// A program directory for a relay that adapts content (profiles are looked
// for only when the converters are installed): the AMR converter and the
// compose capture installed, PLENKO.INI with the web port and the address
// it listens on (empty: every address).
void PrepareAdaptingRelay(const platform::TempDir& dir, uint16_t port,
                          const std::string& address = "127.0.0.1") {
  ASSERT_TRUE(std::filesystem::create_directories(dir.file("AudioBin")));
  ASSERT_TRUE(testing_support::InstallProgram("AudioBin/converter", dir.path()));
  ASSERT_TRUE(testing_support::InstallComposeCapture(dir.path()));
  WriteFile(dir.file("PLENKO.INI"),
            "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port) +
                "\r\nSMTPPort=" + std::to_string(FreePort()) +
                "\r\nHostName=relay.test\r\n" +
                (address.empty() ? std::string() : "IPAddress=" + address + "\r\n"));
}

TEST(ContentAdaptationProcessTest, SmallScreenGetsScaledPictureAndAmr) {
  platform::TempDir dir;
  const uint16_t port = FreePort();
  ASSERT_NO_FATAL_FAILURE(PrepareAdaptingRelay(dir, port));
  ProgramProcess relay("plenko", dir.path(), "adapt" + std::to_string(getpid()) + "_");
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << relay.Output();
  const std::string url = "'http://127.0.0.1:" + std::to_string(port);

  // The phone's content: a picture larger than the handset's screen, a
  // second of a 440 Hz tone as a 22 kHz stereo WAV, and a text.
  ASSERT_EQ(RunCommand("convert -size 640x480 gradient:red-blue '" + dir.file("pic.jpg") +
                       "' && sox -n -r 22050 -c 2 -b 16 '" + dir.file("snd.wav") +
                       "' synth 1 sine 440 && echo made"),
            "made\n")
      << "ImageMagick and SoX are needed";
  const std::string parts = Uintvar(3) +
                            Part(Bytes({0x9E}), "pic.jpg", ReadFile(dir.file("pic.jpg"))) +
                            Part(Text("audio/wav"), "snd.wav", ReadFile(dir.file("snd.wav"))) +
                            Part(Bytes({0x83}), "note.txt", "Hello");
  const std::string message_id = SubmitOverMm1(dir, url, "a1", "Adapt me", parts);
  ASSERT_FALSE(message_id.empty());

  // The handset fetches it, naming its profile.
  const Fetched f = FetchAsSmallHandset(dir, url, message_id, "-H 'User-Agent: SmallPhone/1.0' ");
  const std::string& fetched = f.answer;
  ASSERT_EQ(fetched.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << fetched;
  EXPECT_TRUE(f.profile_read);

  // What reached the compose program: the picture scaled into the screen,
  // the sound as AMR under a new name, the text as it was.
  const std::string kept = dir.file("composed/");
  const Composed composed = ComposedMessage(dir);
  ASSERT_FALSE(composed.stem.empty()) << relay.Output();
  const std::string& stem = composed.stem;
  const std::string& header = composed.header;
  EXPECT_NE(header.find("X-TirzelMMS-Content-Location: " + stem + "\\pic.jpg;image/jpeg\r\n"),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("X-TirzelMMS-Content-Location: " + stem + "\\snd.amr;audio/amr\r\n"),
            std::string::npos)
      << header;
  EXPECT_EQ(header.find("snd.wav"), std::string::npos) << header;
  EXPECT_EQ(RunCommand("identify -format '%m %wx%h' '" + kept + stem + "/pic.jpg'"),
            "JPEG 176x132");
  const std::string amr = kept + stem + "/snd.amr";
  EXPECT_EQ(testing_support::ProbeAudio(amr), "amr_nb,8000,1,");
  const std::vector<int16_t> sound = testing_support::DecodeWithFfmpeg(amr);
  EXPECT_EQ(sound.size(), 8000u);
  EXPECT_NEAR(testing_support::ToneFrequency(sound, 800), 440.0, 10.0);
  EXPECT_EQ(ReadFile(kept + stem + "/note.txt"), "Hello");

  const std::string log = ReadFile(dir.file("PLENKODEBUG.LOG"));
  EXPECT_NE(log.find("resized to fit in 176x208"), std::string::npos) << log;
  EXPECT_NE(log.find("Audio file " + stem +
                     "\\snd.wav content type audio/wav not supported, "
                     "converted to audio/amr"),
            std::string::npos)
      << log;
  // With no message from the compose program, the handset has the message
  // as it was stored.
  EXPECT_NE(HttpBody(fetched).find("pic.jpg"), std::string::npos);

  relay.Kill(SIGTERM);
  int code = 1;
  EXPECT_TRUE(relay.WaitExit(&code));
  EXPECT_EQ(code, 0);
}

// A picture that is the message's single body is the one part it is to the
// adaptation too: the handset with the small screen gets it scaled, the
// only part of the adapted message.
TEST(ContentAdaptationProcessTest, SingleBodyPictureIsScaledForASmallScreen) {
  platform::TempDir dir;
  const uint16_t port = FreePort();
  ASSERT_NO_FATAL_FAILURE(PrepareAdaptingRelay(dir, port));
  ProgramProcess relay("plenko", dir.path(), "adapt1" + std::to_string(getpid()) + "_");
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << relay.Output();
  const std::string url = "'http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(RunCommand("convert -size 640x480 gradient:red-blue '" + dir.file("pic.jpg") +
                       "' && echo made"),
            "made\n")
      << "ImageMagick is needed";
  const std::string message_id =
      SubmitOverMm1(dir, url, "s1", "Single", ReadFile(dir.file("pic.jpg")), Bytes({0x9E}));
  ASSERT_FALSE(message_id.empty());

  const Fetched f = FetchAsSmallHandset(dir, url, message_id, "");
  ASSERT_EQ(f.answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << f.answer.substr(0, 300);
  const Composed composed = ComposedMessage(dir);
  ASSERT_FALSE(composed.stem.empty()) << relay.Output();
  const std::string line = "X-TirzelMMS-Content-Location: ";
  const size_t at = composed.header.find(line);
  ASSERT_NE(at, std::string::npos) << composed.header;
  EXPECT_EQ(composed.header.substr(at), line + composed.stem + "\\unk1.jpg;image/jpeg\r\n")
      << composed.header;
  EXPECT_EQ(RunCommand("identify -format '%m %wx%h' '" + dir.file("composed/") + composed.stem +
                       "/unk1.jpg'"),
            "JPEG 176x132");

  relay.Kill(SIGTERM);
  int code = 1;
  EXPECT_TRUE(relay.WaitExit(&code));
  EXPECT_EQ(code, 0);
}

// A phone's "pictures" that hold SVG: ImageMagick, left to find the format
// from the content, hands SVG to its delegate program rsvg-convert (which
// can pull local files into the picture). Here a stand-in rsvg-convert on
// the relay's search path tells whether it was ever run. And a "WAV" named
// as a playlist: SoX, going by the name, would read the files (or fetch the
// URLs) it lists.
TEST(ContentAdaptationProcessTest, PartsAreReadOnlyAsTheirDeclaredFormat) {
  platform::TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directories(dir.file("bin")));
  const std::string marker = dir.file("delegate-ran");
  WriteFile(dir.file("bin/rsvg-convert"), "#!/bin/sh\necho \"$@\" >> '" + marker + "'\nexit 1\n");
  ASSERT_EQ(::chmod(dir.file("bin/rsvg-convert").c_str(), 0755), 0);
  const uint16_t port = FreePort();
  ASSERT_NO_FATAL_FAILURE(PrepareAdaptingRelay(dir, port));
  ProgramProcess relay("plenko", dir.path(), "hostile" + std::to_string(getpid()) + "_");
  const char* path = ::getenv("PATH");
  relay.SetEnv("PATH", dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin"));
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << relay.Output();
  const std::string url = "'http://127.0.0.1:" + std::to_string(port);

  // Another subscriber's picture, and SVG that asks for it, sent as a JPEG
  // (measured against the screen) and as a PNG (converted to JPEG, which is
  // all the handset takes); beside them a real PNG, which is still converted.
  ASSERT_EQ(RunCommand("convert -size 100x50 xc:red '" + dir.file("private.png") +
                       "' && convert -size 60x40 gradient:red-blue '" + dir.file("real.png") +
                       "' && sox -n -r 8000 -c 1 -b 16 '" + dir.file("private.wav") +
                       "' synth 1 sine 300 && echo made"),
            "made\n")
      << "ImageMagick and SoX are needed";
  const std::string svg =
      "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"640\" height=\"480\">"
      "<image xlink:href=\"" +
      dir.file("private.png") + "\" x=\"0\" y=\"0\" width=\"640\" height=\"480\"/></svg>\n";
  const std::string parts = Uintvar(4) + Part(Bytes({0x9E}), "a.jpg", svg) +
                            Part(Bytes({0xA0}), "b.png", svg) +
                            Part(Bytes({0xA0}), "real.png", ReadFile(dir.file("real.png"))) +
                            Part(Text("audio/wav"), "snd.m3u", dir.file("private.wav") + "\n");
  const std::string message_id = SubmitOverMm1(dir, url, "h1", "Pictures", parts);
  ASSERT_FALSE(message_id.empty());
  const std::string fetched = FetchAsSmallHandset(dir, url, message_id, "").answer;
  ASSERT_EQ(fetched.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << fetched;

  EXPECT_EQ(ReadFile(marker), "") << "ImageMagick ran its SVG delegate";
  // The real PNG became a JPEG; the SVG sent as PNG could not be read as
  // one and was left out.
  const std::string kept = dir.file("composed/");
  const Composed composed = ComposedMessage(dir);
  ASSERT_FALSE(composed.stem.empty()) << relay.Output();
  const std::string& stem = composed.stem;
  const std::string& header = composed.header;
  EXPECT_NE(header.find(stem + "\\real.jpg;image/jpeg\r\n"), std::string::npos) << header;
  EXPECT_EQ(RunCommand("identify -format '%m %wx%h' '" + kept + stem + "/real.jpg'"),
            "JPEG 60x40");
  EXPECT_EQ(header.find("b.png"), std::string::npos) << header;
  EXPECT_EQ(header.find("b.jpg"), std::string::npos) << header;
  // The playlist is no WAV: no AMR was made from what it lists.
  EXPECT_EQ(header.find("snd.amr"), std::string::npos) << header;
  EXPECT_FALSE(std::filesystem::exists(kept + stem + "/snd.amr"));

  relay.Kill(SIGTERM);
  int code = 1;
  EXPECT_TRUE(relay.WaitExit(&code));
  EXPECT_EQ(code, 0);
}

// Any handset names its profile by URL. One on another address (curl from
// 127.0.0.2, loopback but none of this host's addresses) naming 127.0.0.1
// does not have the relay connect there: the message is served without the
// profile. The same handset on this machine has its profile fetched.
TEST(ContentAdaptationProcessTest, ProfilesNamedFromElsewhereAreNotFetchedFromThisHost) {
  platform::TempDir dir;
  const uint16_t port = FreePort();
  ASSERT_NO_FATAL_FAILURE(PrepareAdaptingRelay(dir, port));
  ProgramProcess relay("plenko", dir.path(), "uaprof" + std::to_string(getpid()) + "_");
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << relay.Output();
  const std::string url = "'http://127.0.0.1:" + std::to_string(port);
  const std::string message_id =
      SubmitOverMm1(dir, url, "u1", "Profile", Uintvar(1) + Part(Bytes({0x83}), "note.txt", "Hi"));
  ASSERT_FALSE(message_id.empty());

  const Fetched elsewhere = FetchAsSmallHandset(dir, url, message_id, "--interface 127.0.0.2 ");
  ASSERT_EQ(elsewhere.answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << elsewhere.answer;
  EXPECT_FALSE(elsewhere.profile_read);
  EXPECT_NE(HttpBody(elsewhere.answer).find("note.txt"), std::string::npos);

  const Fetched here = FetchAsSmallHandset(dir, url, message_id, "");
  ASSERT_EQ(here.answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << here.answer;
  EXPECT_TRUE(here.profile_read);

  relay.Kill(SIGTERM);
  int code = 1;
  EXPECT_TRUE(relay.WaitExit(&code));
  EXPECT_EQ(code, 0);
}

// A handset on another machine (a network namespace, made after the relay
// started) naming its profile on this host, at the address of the link
// between them or at another interface's, in an x-wap-profile or a Profile
// header: the relay serves the message without connecting there. A profile
// on the handset's own machine is fetched.
TEST(ContentAdaptationProcessTest, ProfilesNamedFromAnotherMachineAreNotFetchedFromThisHost) {
  platform::TempDir dir;
  const uint16_t port = FreePort();
  ASSERT_NO_FATAL_FAILURE(PrepareAdaptingRelay(dir, port, ""));
  ProgramProcess relay("plenko", dir.path(), "uaprofns" + std::to_string(getpid()) + "_");
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << relay.Output();
  const std::string message_id =
      SubmitOverMm1(dir, "'http://127.0.0.1:" + std::to_string(port), "n1", "Profile",
                    Uintvar(1) + Part(Bytes({0x83}), "note.txt", "Hi"));
  ASSERT_FALSE(message_id.empty());

  testing_support::OutsideHost outside;
  if (!outside.failure().empty()) GTEST_SKIP() << outside.failure();
  testing_support::CatchingServer here(dir, "here", "0.0.0.0");
  testing_support::CatchingServer there(dir, "there", outside.outside_address(), &outside);
  ASSERT_TRUE(here.ready()) << here.output();
  ASSERT_TRUE(there.ready()) << there.output();
  const std::string& host = outside.host_address();
  const auto fetch = [&](const std::string& header) {
    return RunCommand(outside.Inside("curl -s -i --max-time 60 -H '" + header + "' 'http://" +
                                     host + ":" + std::to_string(port) + "/" + message_id +
                                     ".MMS?id=%2B4912345'"));
  };
  std::vector<std::string> headers = {
      "x-wap-profile: \"" + here.Url(host, "/say/link.xml") + "\"",
      "Profile: " + here.Url(host, "/say/profile-header.xml"),
  };
  const std::string other = testing_support::OtherHostAddress({host});
  if (!other.empty()) headers.push_back("x-wap-profile: " + here.Url(other, "/say/other.xml"));
  for (const std::string& header : headers) {
    const std::string answer = fetch(header);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header << answer;
    EXPECT_NE(HttpBody(answer).find("note.txt"), std::string::npos) << header;
  }
  EXPECT_EQ(here.connections(), "");

  const std::string answer =
      fetch("x-wap-profile: " + there.Url(outside.outside_address(), "/say/phone.xml"));
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(there.requests().find("GET /say/phone.xml"), std::string::npos);
  EXPECT_EQ(here.connections(), "");

  relay.Kill(SIGTERM);
  int code = 1;
  EXPECT_TRUE(relay.WaitExit(&code));
  EXPECT_EQ(code, 0);
}

}  // namespace
