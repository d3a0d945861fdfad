// gorvan from the outside: started in a fresh program directory, its Web page
// driven by curl through the front end on 127.0.0.1, closed with OK, and its
// settings file checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os/profile.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::ProgramProcess;
using testing_support::WaitFor;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Curl(const std::string& args) {
  std::string out;
  FILE* pipe = popen(("curl -s -i --max-time 60 " + args).c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// The value of a hidden field of the page.
std::string Hidden(const std::string& page, const std::string& name) {
  std::string marker = "name=\"" + name + "\" value=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

struct Session {
  std::string base;  // http://127.0.0.1:port
  std::string jar;
  std::string page;  // the last page served
  // Posts the fields with the view and token of the last page.
  void Post(const std::string& fields) {
    page = Curl("-b " + jar + " --data '" + fields + "&view=" + Hidden(page, "view") + "&token=" +
                Hidden(page, "token") + "' " + base + "/");
  }
};

// The tag of the control with the id.
std::string ControlTag(const std::string& page, const std::string& id) {
  const size_t at = page.find("id=\"f-" + id + "\"");
  if (at == std::string::npos) return {};
  const size_t open = page.rfind('<', at);
  return page.substr(open, page.find('>', at) - open + 1);
}

TEST(ConfigProcessTest, WebPageSettingsReachTheSettingsFile) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  platform::TempDir dir;
  std::ofstream(dir.file("GORVAN.INI")) << "[GORVAN]\r\nModem1=COM1:\r\nWebPort=8800\r\n";
  ProgramProcess gorvan("gorvan", dir.path(), "cfgproc" + std::to_string(getpid()));
  ASSERT_TRUE(gorvan.Start());
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dir.file("GORVAN.URL")).find("key=") != std::string::npos; }))
      << gorvan.Output();
  std::string url = ReadFile(dir.file("GORVAN.URL"));
  url.erase(url.find_last_not_of("\r\n") + 1);
  Session s{url.substr(0, url.find("/?")), dir.file("jar"), {}};

  // Without the key: refused. With it: the sheet, opened on the Service page.
  EXPECT_NE(Curl(s.base + "/").find("HTTP/1.0 403"), std::string::npos);
  s.page = Curl("-c " + s.jar + " '" + url + "'");
  ASSERT_NE(s.page.find("HTTP/1.0 200"), std::string::npos) << s.page;
  EXPECT_NE(s.page.find("class=\"active\">Service</button>"), std::string::npos);

  // A second start points at the first and ends.
  ProgramProcess second("gorvan", dir.path(), "cfgproc2" + std::to_string(getpid()));
  ASSERT_TRUE(second.Start());
  int code = -2;
  ASSERT_TRUE(second.WaitExit(&code));
  EXPECT_EQ(code, 0);
  EXPECT_NE(second.Output().find("already running"), std::string::npos);

  s.Post("tab=2");
  ASSERT_NE(s.page.find("class=\"active\">Web</button>"), std::string::npos) << s.page;
  s.Post("v.web_port=&press=sheet.apply");
  EXPECT_NE(
      s.page.find("Port number for web interface: A port number is required to enable the web "
                  "interface"),
      std::string::npos)
      << s.page;
  s.Post("answer=OK");
  // Back on the page, the refused field has the focus.
  EXPECT_NE(ControlTag(s.page, "web_port").find(" autofocus"), std::string::npos) << s.page;
  s.Post("v.web_port=08123&has.web_menu=1&press=sheet.ok");
  // Closing asks to activate the gateway service: No.
  ASSERT_NE(s.page.find("Service is not active, do you wish to activate the service?"), std::string::npos)
      << s.page;
  s.Post("answer=No");
  ASSERT_TRUE(gorvan.WaitExit(&code));
  EXPECT_EQ(code, 0);
  const std::string ini = dir.file("GORVAN.INI");
  EXPECT_EQ(platform::GetProfileString(ini, "GORVAN", "WebPort", "-"), "8123");
  EXPECT_EQ(platform::GetProfileString(ini, "GORVAN", "WebMenu", "-"), "No");
  EXPECT_EQ(platform::GetProfileString(ini, "GORVAN", "Modem1", "-"), "COM1:");
  EXPECT_FALSE(std::ifstream(dir.file("GORVAN.URL")).good());
  // The settings hold passwords: once written they are the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The index of the tab with the caption, as the sheet lists its tabs.
std::string TabIndex(const std::string& page, const std::string& caption) {
  const size_t at =
      page.find("role=\"tab\"" + std::string(" aria-selected=\"false\">") + caption + "</button>");
  if (at == std::string::npos) return {};
  const size_t value = page.rfind("value=\"", at);
  return page.substr(value + 7, page.find('"', value + 7) - value - 7);
}

// The relay's conversion switch on the relay page is offered only when the
// converter programs are installed as Linux has them: ImageMagick on the
// search path, the AMR converter in AudioBin beside the programs.
TEST(ConfigProcessTest, ConversionSwitchFollowsTheConverters) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  if (std::system("convert -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is needed";
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "converters installed" : "no AMR converter");
    platform::TempDir dir;
    std::ofstream(dir.file("GORVAN.INI")) << "[GORVAN]\r\nModem1=COM1:\r\n";
    std::ofstream(dir.file("PLENKO.INI")) << "[PLENKO]\r\nConvertImages=Yes\r\n";
    if (installed) {
      std::filesystem::create_directories(dir.file("AudioBin"));
      ASSERT_TRUE(testing_support::InstallProgram("AudioBin/converter", dir.path()));
    }
    ProgramProcess gorvan("gorvan", dir.path(), "cfgconv" + std::to_string(getpid()));
    ASSERT_TRUE(gorvan.Start());
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(dir.file("GORVAN.URL")).find("key=") != std::string::npos;
    })) << gorvan.Output();
    std::string url = ReadFile(dir.file("GORVAN.URL"));
    url.erase(url.find_last_not_of("\r\n") + 1);
    Session s{url.substr(0, url.find("/?")), dir.file("jar"), {}};
    s.page = Curl("-c " + s.jar + " '" + url + "'");
    const std::string tab = TabIndex(s.page, "PLENKO");
    ASSERT_FALSE(tab.empty()) << s.page;
    s.Post("tab=" + tab);
    const std::string convert = ControlTag(s.page, "convert");
    ASSERT_NE(convert.find("type=\"checkbox\""), std::string::npos) << s.page;
    EXPECT_NE(convert.find("checked"), std::string::npos) << convert;
    EXPECT_EQ(convert.find("disabled") == std::string::npos, installed) << convert;

    // Turned off and saved: written only when the switch is offered.
    s.Post("has.convert=1&press=sheet.ok");
    if (s.page.find("do you wish to activate the service?") != std::string::npos) {
      s.Post("answer=No");
    }
    int code = -2;
    ASSERT_TRUE(gorvan.WaitExit(&code)) << s.page;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(platform::GetProfileString(dir.file("PLENKO.INI"), "PLENKO", "ConvertImages", "-"),
              installed ? "No" : "Yes");
  }
}

}  // namespace

// A browser opens connections ahead of its requests and may leave one idle.
// Once the sheet is closed the program ends without waiting for it.
TEST(ConfigProcessTest, AnIdleConnectionDoesNotKeepTheProgramAfterTheSheetCloses) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  platform::TempDir dir;
  ProgramProcess gorvan("gorvan", dir.path(), "cfgidle" + std::to_string(getpid()));
  ASSERT_TRUE(gorvan.Start());
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir.file("GORVAN.URL")).find("key=") != std::string::npos;
  })) << gorvan.Output();
  std::string url = ReadFile(dir.file("GORVAN.URL"));
  url.erase(url.find_last_not_of("\r\n") + 1);
  Session s{url.substr(0, url.find("/?")), dir.file("jar"), {}};
  const auto port = static_cast<uint16_t>(std::stoi(s.base.substr(s.base.rfind(':') + 1)));
  auto idle = platform::ConnectTcp("127.0.0.1", port, 5000);
  ASSERT_TRUE(idle.has_value());
  s.page = Curl("-c " + s.jar + " '" + url + "'");
  ASSERT_NE(s.page.find("HTTP/1.0 200"), std::string::npos) << s.page;
  s.Post("press=sheet.cancel");
  EXPECT_NE(s.page.find("The configuration program has ended."), std::string::npos) << s.page;
  int code = -2;
  ASSERT_TRUE(gorvan.WaitExit(&code)) << "gorvan still runs beside an idle connection";
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(std::ifstream(dir.file("GORVAN.URL")).good());
}
