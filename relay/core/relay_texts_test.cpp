#include "relay/core/relay_texts.h"

#include <gtest/gtest.h>

#include "core/ini.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace gw {
namespace {

class RelayTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetIniFiles(dir_.file("GORVAN.INI"), dir_.file("PLENKO.INI"));
    ResetRelayTextCacheForTesting();
  }
  void TearDown() override { ResetRelayTextCacheForTesting(); }
  void WriteIni(const std::string& text) {
    testing_support::WriteFile(dir_.file("PLENKO.INI"), text);
  }
  platform::TempDir dir_;
};

TEST_F(RelayTextsTest, EnglishWithoutTranslations) {
  struct Case {
    std::string (*getter)(size_t);
    const char* english;
  } cases[] = {
      {TranslateMultimediaMessage, "Multimedia Message"},
      {TranslateSubject, "Subject"},
      {TranslateFrom, "From"},
      {TranslateDownloadImage, "Download image"},
      {TranslateDownloadAudio, "Download audio"},
      {TranslateDownloadVideo, "Download video"},
      {TranslateDownloadFile, "Download file"},
      {TranslateDownloadAsMms, "Download as an MMS Message"},
      {TranslateNotAvailableOnAllPhones, "(not available on all phones)"},
      {TranslateReply, "Reply"},
      {TranslateReplyText, "Reply Text"},
      {TranslateSendReply, "Send Reply"},
      {TranslateCancel, "Cancel"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.getter(100), c.english);
}

TEST_F(RelayTextsTest, TranslationIsKeptForTheRun) {
  WriteIni("[TranslateText]\r\nSubject=Betreff\r\nFrom=Von und zu\r\n");
  EXPECT_EQ(TranslateSubject(100), "Betreff");
  // The first call's size bounds the value.
  EXPECT_EQ(TranslateFrom(3), "Von");
  WriteIni("[TranslateText]\r\nSubject=Onderwerp\r\n");
  EXPECT_EQ(TranslateSubject(100), "Betreff");
  EXPECT_EQ(TranslateFrom(100), "Von");
}

TEST_F(RelayTextsTest, SettingsAreKeptOnceNotEmpty) {
  EXPECT_EQ(GetHostName(), "");
  WriteIni("[PLENKO]\r\nHostName=mms.example.org\r\nSystemTitle=" + std::string(80, 'T') +
           "\r\n");
  EXPECT_EQ(GetHostName(), "mms.example.org");
  EXPECT_EQ(GetSystemTitle(), std::string(49, 'T'));
  WriteIni("[PLENKO]\r\nHostName=other.example.org\r\nDomainName=example.org\r\n");
  EXPECT_EQ(GetHostName(), "mms.example.org");
  EXPECT_EQ(GetDomainName(), "example.org");
}

// A stored message's id names the relay: its HostName, or the machine's own
// name without one (as its URLs do), never a bare "@"; an id given whole is
// kept.
TEST_F(RelayTextsTest, MessageIdsNameTheHostOrTheMachine) {
  const std::string machine = platform::MachineHostName();
  ASSERT_FALSE(machine.empty());
  EXPECT_EQ(GetOwnHostName(), machine);
  EXPECT_EQ(StoreMessageId("20261216/07/4C22FB96"), "20261216/07/4C22FB96@" + machine);
  EXPECT_EQ(StoreMessageId("4C22FB96@peer.example"), "4C22FB96@peer.example");
  WriteIni("[PLENKO]\r\nHostName=mms.example.org\r\n");
  EXPECT_EQ(GetOwnHostName(), "mms.example.org");
  EXPECT_EQ(StoreMessageId("20261216/07/4C22FB96"), "20261216/07/4C22FB96@mms.example.org");
}

}  // namespace
}  // namespace gw
