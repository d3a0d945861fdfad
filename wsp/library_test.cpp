#include "wsp/library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "core/library_binding.h"
#include "platform/os/clock.h"
#include "platform/os/file_time.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "wsp/varsk_api.h"

namespace varsk {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One sequence, because the log is opened once per process: a log from
// yesterday waits while Debug is off, is moved aside at the first line with
// Debug on, and the new log carries the thread id in hexadecimal.
TEST(WspDebugLog, DebugSwitchRollOverAndLineFormat) {
  platform::TempDir dir;
  platform::SetProgramDirectoryForTesting(dir.path());
  platform::FakeClock clock;  // the roll-over pauses pass at once
  platform::ScopedClock scoped(&clock);
  const std::string log = dir.file("VARSKDEBUG.LOG");
  const std::string bak = dir.file("VARSKDEBUG.BAK");
  WriteFile(log, "yesterday\r\n");
  ASSERT_TRUE(platform::SetFileCreationTime(log, clock.Now() - std::chrono::hours(25)));
  WriteFile(bak, "older\r\n");

  WriteFile(dir.file("VARSK.INI"), "[VARSK]\r\nDebug=No\r\n");
  ReadWspSettings();
  testing::internal::CaptureStderr();
  WriteWspDebugLog("WSPRequest", "quiet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WSPRequest: quiet\n");
  EXPECT_EQ(ReadFile(log), "yesterday\r\n");

  WriteFile(dir.file("VARSK.INI"), "[VARSK]\r\nDebug=yes\r\n");
  ReadWspSettings();
  EXPECT_TRUE(DebugOn());
  WriteWspDebugLog("WSPConnect", "Connected to proxy: http://127.0.0.1");
  DumpWspPacket("WSPRequest", std::vector<uint8_t>{0x0A, 0x00, 0x01, 0x12, 'G'});
  EXPECT_EQ(ReadFile(bak), "yesterday\r\n");
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("] WSPConnect:  Connected to proxy: http://127.0.0.1\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("WSPRequest:  Packet Length is 5 bytes\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WSPRequest:  0A 00 01 12 47"), std::string::npos) << text;
  // "HH:MM:SS:mmm [hex thread id] ".
  ASSERT_GT(text.size(), 14u);
  EXPECT_EQ(text[2], ':');
  EXPECT_EQ(text[12], ' ');
  EXPECT_EQ(text[13], '[');
  const size_t close = text.find("] ");
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF", 14), close);

  WriteFile(dir.file("VARSK.INI"), "");
  ReadWspSettings();
  EXPECT_FALSE(DebugOn());
  WspDebugLog().Close();
  platform::SetProgramDirectoryForTesting("");
}

TEST(WspSettings, NumbersReadAtEachCall) {
  platform::TempDir dir;
  platform::SetProgramDirectoryForTesting(dir.path());
  EXPECT_EQ(ReadWspSettingNumber("SarMaxGroupSize"), 0);
  WriteFile(dir.file("VARSK.INI"), "[VARSK]\r\nSarMaxGroupSize=600\r\nSarWindowSize=lots\r\n");
  EXPECT_EQ(ReadWspSettingNumber("SarMaxGroupSize"), 600);
  EXPECT_EQ(ReadWspSettingNumber("SarWindowSize"), 0);
  platform::SetProgramDirectoryForTesting("");
}

// The shared library as the hosts bind it: all fourteen entry points, and
// dial-up answers "not available" where no dialler is installed.
TEST(VarskLibrary, BindsLikeTheHosts) {
  // Found in the program directory, as the hosts find it.
  platform::SetProgramDirectoryForTesting(GW_OUT_DIR);
  auto lib = gw::BoundLibrary::Bind("VARSK.DLL", gw::WspLibraryEntryPoints());
  platform::SetProgramDirectoryForTesting("");
  ASSERT_TRUE(lib.has_value());
  for (const gw::EntryPointSpec& e : gw::WspLibraryEntryPoints()) {
    EXPECT_NE(lib->Entry(e.name), nullptr) << e.name;
  }
  auto error_string = lib->Function<WSPRasGetErrorStringFn>("WSPRasGetErrorString");
  char text[8] = "x";
  EXPECT_EQ(error_string(633, text, sizeof text), -1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(
      lib->Function<WSPRasDialFn>("WSPRasDial")("Network: lan", "apn", nullptr, nullptr, text), -1);
  // Modem sharing works without any device: the modem is free, so taken.
  void* modem = lib->Function<ModemAllocateFn>("ModemAllocate")("COM1:", 0, nullptr);
  EXPECT_NE(modem, nullptr);
  lib->Function<ModemReleaseFn>("ModemRelease")(modem);

  // Requests with missing or impossible arguments fail without touching the
  // socket.
  auto request = lib->Function<WSPRequestFn>("WSPRequest");
  char gateway[32] = "http://127.0.0.1:1";
  char* response = reinterpret_cast<char*>(1);
  int length = -7;
  EXPECT_EQ(request(-1, gateway, nullptr, nullptr, 10, &response, &length, nullptr), 0);
  EXPECT_EQ(response, nullptr);
  EXPECT_EQ(length, -7);
  EXPECT_EQ(
      request(-1, gateway, nullptr, "GET / HTTP/1.0\r\n\r\n", -1, &response, &length, nullptr), 0);

  // A connect clears the session first, also when it fails.
  unsigned char session[VARSK_SESSION_SIZE];
  session[0] = 0x81;
  char wap[32] = "10.255.255.1";
  EXPECT_EQ(lib->Function<WSPConnectFn>("WSPConnect")(-1, wap, nullptr, session, nullptr), 0);
  EXPECT_EQ(session[0], 0);
}

}  // namespace
}  // namespace varsk
