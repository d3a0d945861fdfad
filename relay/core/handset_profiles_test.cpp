#include "relay/core/handset_profiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/content_converters.h"
#include "core/http_test_support.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

TEST(GetUaProfImageResolution, Table) {
  const std::string both =
      "<prf:ScreenSize>176x208</prf:ScreenSize><prf:MmsMaxImageResolution>640x480"
      "</prf:MmsMaxImageResolution>";
  const std::string mms_only = "<MmsMaxImageResolution>\n  640X480</MmsMaxImageResolution>";
  const std::string zero = "<ScreenSize>0x208</ScreenSize><MMSMAXIMAGERESOLUTION>320x240<";
  struct Case {
    const std::string* profile;
    bool scale_to_screen;
    unsigned width, height;
  } cases[] = {
      {&both, true, 176, 208},      {&both, false, 640, 480}, {&mms_only, true, 640, 480},
      {&mms_only, false, 640, 480}, {&zero, true, 320, 240},  {&zero, false, 320, 240},
  };
  for (const Case& c : cases) {
    unsigned w = 9, h = 9;
    GetUaProfImageResolution(*c.profile, c.scale_to_screen, w, h);
    EXPECT_EQ(w, c.width) << *c.profile << c.scale_to_screen;
    EXPECT_EQ(h, c.height);
  }
  unsigned w = 9, h = 9;
  GetUaProfImageResolution("<ScreenSize>176</ScreenSize>", true, w, h);
  EXPECT_EQ(w + h, 0u);
}

TEST(IsClosingTag, Table) {
  struct Case {
    const char* text;
    bool closing;
  } cases[] = {
      {"</prf:MmsCcppAccept>", true}, {"</MmsCcppAccept>", true},
      {"</mmsccppaccept>", true},     {"<MmsCcppAccept>", false},
      {"</prf:Other>", false},        {"</x>y:MmsCcppAccept>", false},
      {"</MmsCcpp", false},           {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsClosingTag(c.text, "MmsCcppAccept"), c.closing) << c.text;
}

TEST(ParseAcceptHeaderToArray, ItemsOfEveryAcceptHeader) {
  const std::string request =
      "GET /x HTTP/1.1\r\n"
      "Accept: image/jpeg;q=0.8, image/gif\r\n"
      "   text/plain\r\n"
      "Accept-Language: en\r\n"
      "accept:application/smil\r\n"
      "\r\n"
      "Accept: body/not-a-header\r\n";
  std::vector<std::string> list;
  ParseAcceptHeaderToArray(request, list, 100);
  EXPECT_EQ(list, (std::vector<std::string>{"image/jpeg", "image/gif", "text/plain",
                                            "application/smil"}));
  list.clear();
  ParseAcceptHeaderToArray(request, list, 2);
  EXPECT_EQ(list.size(), 2u);
  list.clear();
  ParseAcceptHeaderToArray("Accept: " + std::string(600, 'a') + "\r\n\r\n", list, 5);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size(), kMaxAcceptItem);
}

const char kProfile[] =
    "<?xml version=\"1.0\"?>\n"
    "<rdf:RDF xmlns:prf=\"http://example.invalid/profile#\">\n"
    " <prf:ColorCapable>No</prf:ColorCapable>\n"
    " <prf:ScreenSize>176x208</prf:ScreenSize>\n"
    " <prf:MmsMaxMessageSize>30720</prf:MmsMaxMessageSize>\n"
    " <prf:MmsCcppAccept>\n"
    "  <rdf:Bag>\n"
    "   <rdf:li>image/jpeg</rdf:li>\n"
    "   <rdf:li>  audio/amr  </rdf:li>\n"
    "   <!-- <rdf:li>not/this</rdf:li> -->\n"
    "  </rdf:Bag>\n"
    " </prf:MmsCcppAccept>\n"
    " <prf:CcppAccept><rdf:Bag><rdf:li>text/plain</rdf:li></rdf:Bag></prf:CcppAccept>\n"
    " <prf:DownloadableSoftwareSupport><rdf:Bag><rdf:li>application/java</rdf:li>"
    "</rdf:Bag></prf:DownloadableSoftwareSupport>\n"
    "</rdf:RDF>\n";

TEST(ReadHandsetCapabilities, MmsAndDownloadLists) {
  HandsetCapabilities mms;
  ReadHandsetCapabilities(kProfile, ProfileUse::kMms, true, mms, "test");
  EXPECT_EQ(mms.accept, (std::vector<std::string>{"image/jpeg", "audio/amr", "application/java"}));
  EXPECT_EQ(mms.max_width, 176u);
  EXPECT_EQ(mms.max_height, 208u);
  EXPECT_FALSE(mms.colour);
  EXPECT_TRUE(mms.max_message_size_given);
  EXPECT_EQ(mms.max_message_size, 30720u);

  // "CcppAccept>" first meets the end of "MmsCcppAccept>", and its items run
  // on to the closing tag of CcppAccept.
  HandsetCapabilities download;
  ReadHandsetCapabilities(kProfile, ProfileUse::kDownload, true, download, "test");
  EXPECT_EQ(download.accept, (std::vector<std::string>{"image/jpeg", "audio/amr", "text/plain",
                                                       "application/java"}));
  EXPECT_FALSE(download.max_message_size_given);

  HandsetCapabilities none;
  ReadHandsetCapabilities("<x/>", ProfileUse::kMms, true, none, "test");
  EXPECT_TRUE(none.accept.empty());
  EXPECT_TRUE(none.colour);
  EXPECT_EQ(none.max_width, 0u);
}

TEST(ReadProfileList, BoundedByMax) {
  std::string profile = "<a>";
  for (int i = 0; i < 50; ++i) profile += "<li>t/" + std::to_string(i) + "</li>";
  std::vector<std::string> list;
  ReadProfileList(profile, "a", list, 10, "test");
  EXPECT_EQ(list.size(), 10u);
  // An element that never closes ends with the document.
  list.clear();
  ReadProfileList("<a><<nested>>x/y", "a", list, 10, "test");
  EXPECT_EQ(list, (std::vector<std::string>{"x/y"}));
}

// A handset on this machine, and one elsewhere (loopback, but no address of
// this host's).
constexpr const char* kHere = "127.0.0.1";
constexpr const char* kElsewhere = "127.0.0.2";

class ProfileCacheTest : public testing_support::SpoolTest {
 protected:
  std::string Dir() { return Path("UAPROF/"); }
  // A fetcher that answers with body (or fails when null) and counts calls.
  ProfileFetcher Fetcher(const char* body) {
    return [this, body](std::string_view url, std::string_view proxy,
                        const UrlClientContext& client, std::string& out) {
      ++fetches_;
      last_url_ = std::string(url);
      last_proxy_ = std::string(proxy);
      last_outside_ = client.outside_requester;
      if (!body) return false;
      out = body;
      return true;
    };
  }
  int fetches_ = 0;
  std::string last_url_, last_proxy_;
  bool last_outside_ = false;
};

TEST_F(ProfileCacheTest, FetchesOnceThenUsesTheCopy) {
  SetIni("", "[PLENKO]\r\nUAProfProxy=proxy.example:3128\r\n");
  const std::string url = "http://example.invalid/profiles/N6600.xml?v=1&x=2";
  const std::string path = GetLocalUaProfFile(url, kHere, Fetcher("<profile/>"));
  EXPECT_EQ(path, Dir() + "N6600.xml?v=1&x=2");
  EXPECT_EQ(ReadFile(path), "<profile/>");
  EXPECT_EQ(last_proxy_, "proxy.example:3128");
  EXPECT_FALSE(last_outside_);
  EXPECT_EQ(platform::GetProfileString(Dir() + kUaProfIniName, "LocalProfile",
                                       EscapeEqualsForIniKey(url), ""),
            "N6600.xml?v=1&x=2");
  EXPECT_EQ(EscapeEqualsForIniKey(url),
            "http://example.invalid/profiles/N6600.xml?v\\x3D1&x\\x3D2");

  EXPECT_EQ(GetLocalUaProfFile(url, kHere, Fetcher("<other/>")), path);
  EXPECT_EQ(fetches_, 1);
  // A removed copy is fetched again.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(GetLocalUaProfFile(url, kHere, Fetcher("<again/>")), path);
  EXPECT_EQ(ReadFile(path), "<again/>");
}

TEST_F(ProfileCacheTest, UnusableOrTakenNamesGetAUniqueName) {
  platform::EnsureDirectory(Dir());
  WriteFile(Dir() + "taken.xml", "old");
  const char* urls[] = {
      "http://example.invalid/dir/",       // no last piece
      "http://example.invalid/taken.xml",  // name in use
      "http://example.invalid/UAMAP.INI",  // the directory's own settings
      "http://example.invalid/..",         // climbs out
      "no-slash-at-all",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    const std::string path = GetLocalUaProfFile(url, kHere, Fetcher("<p/>"));
    ASSERT_EQ(path.rfind(Dir(), 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".xml");
    EXPECT_EQ(path.substr(Dir().size()).find('/'), std::string::npos);
    EXPECT_EQ(ReadFile(path), "<p/>");
  }
  EXPECT_EQ(ReadFile(Dir() + "taken.xml"), "old");
  EXPECT_FALSE(Exists(Dir() + kUaMapIniName));
}

TEST_F(ProfileCacheTest, FailedOrOversizedFetchCachesNothing) {
  EXPECT_EQ(GetLocalUaProfFile("http://example.invalid/a.xml", kHere, Fetcher(nullptr)), "");
  EXPECT_EQ(GetLocalUaProfFile("http://example.invalid/a.xml", kHere, Fetcher("")), "");
  const std::string big(kMaxUaProfBytes + 1, 'x');
  EXPECT_EQ(GetLocalUaProfFile("http://example.invalid/a.xml", kHere, Fetcher(big.c_str())), "");
  EXPECT_FALSE(Exists(Dir() + "a.xml"));
  EXPECT_FALSE(Exists(Dir() + kUaProfIniName));
}

TEST_F(ProfileCacheTest, CachedNamesCannotLeaveTheDirectory) {
  platform::EnsureDirectory(Dir());
  WriteFile(Path("secret.xml"), "secret");
  const std::string url = "http://example.invalid/p.xml";
  ASSERT_TRUE(
      platform::WriteProfileString(Dir() + kUaProfIniName, "LocalProfile", url, "../secret.xml"));
  const std::string path = GetLocalUaProfFile(url, kHere, Fetcher("<fetched/>"));
  EXPECT_EQ(path, Dir() + "p.xml");
  EXPECT_EQ(fetches_, 1);
}

TEST_F(ProfileCacheTest, UserAgentMap) {
  platform::EnsureDirectory(Dir());
  WriteFile(Dir() + "n6600.xml", "a");
  WriteFile(Dir() + "default.xml", "d");
  WriteFile(Path("outside.xml"), "o");
  WriteFile(Dir() + kUaMapIniName,
            "[UAMap]\r\n"
            "Nokia6600=n6600.xml\r\n"
            "SonyEricsson=missing.xml\r\n"
            "Evil=../outside.xml\r\n"
            "*none=missing.xml\r\n"
            "*default=default.xml\r\n");
  struct Case {
    const char* user_agent;
    std::string path;
  } cases[] = {
      {"NOKIA6600/1.0 (4.09.1) SymbianOS/7.0s", Dir() + "n6600.xml"},
      {"SonyEricssonT610", Dir() + "default.xml"},
      {"Evil/1.0", Dir() + "default.xml"},
      {"Other", Dir() + "default.xml"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindUaProfByUserAgent(c.user_agent), c.path) << c.user_agent;
  ASSERT_EQ(::unlink((Dir() + "default.xml").c_str()), 0);
  EXPECT_EQ(FindUaProfByUserAgent("Other"), "");
}

TEST_F(ProfileCacheTest, FetchesOverHttp) {
  gw::testing::HttpPeer peer(dir_, "uaprof");
  ASSERT_NE(peer.port(), 0) << peer.output();
  const std::string url = peer.url("/say/%3Cprf%3AScreenSize%3E176x208%3C%2Fprf%3AScreenSize%3E");
  // A handset elsewhere cannot have this host's own services fetched: the
  // peer is not reached and nothing is cached.
  EXPECT_EQ(GetLocalUaProfFile(url, kElsewhere), "");
  EXPECT_EQ(peer.requests(), "");
  EXPECT_FALSE(Exists(Dir() + kUaProfIniName));
  const std::string path = GetLocalUaProfFile(url, kHere);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(ReadFile(path), "<prf:ScreenSize>176x208</prf:ScreenSize>");
  // Error answers and bodies beyond any bound cache nothing.
  EXPECT_EQ(GetLocalUaProfFile(peer.url("/status/404"), kHere), "");
  EXPECT_EQ(GetLocalUaProfFile(peer.url("/big"), kHere), "");
  for (const auto& entry : platform::ListDirectory(Dir())) {
    EXPECT_TRUE(Dir() + entry.name == path || entry.name.rfind(kUaProfIniName, 0) == 0)
        << entry.name;
  }
}

// ---- Converters ----

// With the AMR converter built beside the programs and Debian's SoX.
class AudioConverterTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    const char* path = ::getenv("PATH");
    saved_path_ = path ? path : "";
    sox_ = ConverterProgramCommand("", "sox", true);
    if (sox_.empty()) GTEST_SKIP() << "sox is not installed";
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    SetConverterTimeoutForTesting(0);
    SpoolTest::TearDown();
  }
  void Script(const std::string& relative, const std::string& body) {
    const std::string path = Path(relative);
    ASSERT_TRUE(platform::EnsureDirectory(path.substr(0, path.rfind('/'))));
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  void InstallAmrConverter() {
    ASSERT_TRUE(platform::EnsureDirectory(Path("AudioBin")));
    std::filesystem::copy_file(std::string(GW_OUT_DIR) + "/AudioBin/converter",
                               Path("AudioBin/converter"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // A tenth of a second of a tone at 22.05 kHz in stereo, made by SoX.
  void MakeWav(const std::string& name) {
    ASSERT_TRUE(RunConverterCommand(sox_ + " -n -r 22050 -c 2 -b 16 " +
                                    ConverterFileArgument(Path(name)) + " synth 0.1 sine 440"));
  }
  // The frame types of an AMR file; empty when it is not one.
  std::vector<int> FrameTypes(const std::string& name) {
    const std::string amr = ReadFile(Path(name));
    std::vector<int> types;
    if (amr.rfind("#!AMR\n", 0) != 0) return types;
    static constexpr int kSizes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 6, 5, 5, 0, 0, 0, 0};
    for (size_t at = 6; at < amr.size();) {
      const int type = (static_cast<uint8_t>(amr[at]) >> 3) & 15;
      types.push_back(type);
      at += 1 + static_cast<size_t>(kSizes[type]);
    }
    return types;
  }
  size_t TempFiles() { return platform::ListDirectory(Path("TEMP")).size(); }
  std::string saved_path_;
  std::string sox_;
};

TEST_F(AudioConverterTest, WavToAmrResamplesFirst) {
  InstallAmrConverter();
  // SoX itself, with a record of how it was called.
  Script("AudioBin/sox",
         "printf '%s|' \"$@\" >> \"" + Path("sox.args") + "\"\nexec " + sox_ + " \"$@\"");
  MakeWav("in put.wav");
  ConvertWAVtoAMR(Path("in put.wav"), Path("out.amr"));
  const std::string sox = ReadFile(Path("sox.args"));
  // It reads the part as WAV, under a name of the relay's own.
  EXPECT_EQ(sox.rfind("-t|wav|" + Path("TEMP/"), 0), 0u) << sox;
  EXPECT_NE(sox.find("|-e|signed-integer|-b|16|-r|8000|" + Path("TEMP/")), std::string::npos)
      << sox;
  // Five frames of 10.2 kbit/s speech (type 6) for the tenth of a second.
  EXPECT_EQ(FrameTypes("out.amr"), std::vector<int>(5, 6));
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(AudioConverterTest, WavToAmrWithoutUsableResampling) {
  InstallAmrConverter();
  MakeWav("in.wav");
  struct Case {
    const char* what;
    const char* sox;  // nullptr: none anywhere
  } cases[] = {{"no sox", nullptr},
               {"sox leaves nothing", "exit 0"},
               {"sox fails", "echo half > \"$8\"; exit 3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Path("out.amr").c_str());
    ::unlink(Path("AudioBin/sox").c_str());
    if (c.sox) {
      Script("AudioBin/sox", c.sox);
    } else {
      ::setenv("PATH", "", 1);
    }
    // The converter takes the file as it came, mixed and resampled itself.
    ConvertWAVtoAMR(Path("in.wav"), Path("out.amr"));
    EXPECT_EQ(FrameTypes("out.amr"), std::vector<int>(5, 6));
    EXPECT_EQ(TempFiles(), 0u);
    ::setenv("PATH", saved_path_.c_str(), 1);
  }
}

TEST_F(AudioConverterTest, AmrToWavAndFailures) {
  MakeWav("in.wav");
  WriteFile(Path("in.amr"), "amr");
  ConvertAMRtoWAV(Path("in.amr"), Path("out.wav"));  // no converter: nothing
  EXPECT_FALSE(Exists(Path("out.wav")));

  InstallAmrConverter();
  ConvertWAVtoAMR(Path("in.wav"), Path("in.amr"));
  ConvertAMRtoWAV(Path("in.amr"), Path("out.wav"));
  const std::string wav = ReadFile(Path("out.wav"));
  ASSERT_EQ(wav.size(), 44u + 5u * 160u * 2u);
  const auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(wav[at])) |
           static_cast<unsigned>(static_cast<uint8_t>(wav[at + 1])) << 8;
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u16(22), 1u);                     // mono
  EXPECT_EQ(u16(24) | u16(26) << 16, 8000u);  // sample rate
  EXPECT_EQ(u16(34), 16u);                    // bits per sample

  // A file that is not AMR: the converter refuses it, nothing is left.
  ::unlink(Path("out.wav").c_str());
  WriteFile(Path("bad.amr"), "#!AMR\n\x64 not speech");
  ConvertAMRtoWAV(Path("bad.amr"), Path("out.wav"));
  EXPECT_FALSE(Exists(Path("out.wav")));

  // A converter that fails after writing, writes beyond the limit or overruns
  // its time: its output is not used.
  const std::string failing[] = {
      "echo half > \"$3\"; exit 4",
      "head -c " + std::to_string(kMaxConvertedAudioBytes + 1) + " /dev/zero > \"$3\"",
      "echo partial > \"$3\"; exec sleep 30",
  };
  SetConverterTimeoutForTesting(500);
  for (const std::string& body : failing) {
    SCOPED_TRACE(body);
    Script("AudioBin/converter", body);
    ConvertAMRtoWAV(Path("in.amr"), Path("out.wav"));
    EXPECT_FALSE(Exists(Path("out.wav")));
    ConvertWAVtoAMR(Path("in.wav"), Path("out.amr"));
    EXPECT_FALSE(Exists(Path("out.amr")));
  }
}

}  // namespace
}  // namespace gw
