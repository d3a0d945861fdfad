#include "links/modem_link.h"

#include <gtest/gtest.h>

#include "core/spool_test_support.h"
#include "links/modem_test_support.h"
#include "links/queue_file.h"

namespace gw {
namespace {

using testing_support::PtyModem;

TEST(ModemLinkTextsTest, SmscFromCscaAndStorageChoice) {
  const struct {
    const char* reply;
    const char* smsc;
  } csca[] = {
      {"\r\n+CSCA: \"+447785016005\",145\r\n\r\nOK\r\n", "+447785016005"},
      {"+CSCA: +447785016005,145", "+447785016005"},
      {"+CSCA: \"+12345\",145", "+12345"},  // more than 5 characters
      {"+CSCA: \"+1234\",145", ""},
      {"+CSCA: \"447785016005\",129", ""},  // not international
      {"+CSCA: \"+4477x\",145", ""},
      {"+CSCA: \"+" "123456789012345678901234\"", ""},  // longer than any number
      {"OK", ""},
  };
  for (const auto& c : csca) EXPECT_EQ(ParseCscaNumber(c.reply), c.smsc) << c.reply;

  const struct {
    const char* wanted;
    const char* answer;
    const char* storage;
  } storage[] = {
      {"ME", "+CPMS: (\"ME\",\"SM\"),(\"ME\",\"SM\")", "ME"},
      {"me", "+CPMS: (\"SM\"),(\"SM\")", "SM"},
      {"ME", "+CPMS: (\"MT\"),(\"MT\")", ""},
      {"SM", "+CPMS: (\"MT\")", "SM"},  // other names stand
  };
  for (const auto& c : storage) {
    EXPECT_EQ(ChooseModemStorage(c.wanted, c.answer), c.storage) << c.wanted << c.answer;
  }

  const struct {
    const char* reply;
    const char* charset;
  } cscs[] = {
      {"\r\n+CSCS: \"GSM\"\r\n\r\nOK\r\n", "GSM"},
      {"+cscs: 8859-1\r\n", "8859-1"},
      {"+CSCS: \"UCS2\",1", "UCS2"},
      {"\r\nERROR\r\n", ""},
      {"+CSCS: \"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"", "ABCDEFGHIJKLMNOPQRST"},
  };
  for (const auto& c : cscs) EXPECT_EQ(ParseCscsCharset(c.reply), c.charset) << c.reply;
}

class ModemLinkTest : public testing_support::SpoolTest {};

// A modem that refuses PDU mode is served in text mode; bodies go in the
// character set the modem names (AT+CSCS?), and a Ctrl-Z or ESC in the text
// never reaches it as such.
TEST_F(ModemLinkTest, TextModeBodiesInTheModemsCharacterSet) {
  PtyModem modem([](const std::string& line) -> std::string {
    if (line.rfind("AT+CMGS=", 0) == 0) return "\r\n> ";
    if (line.rfind("AT+CMGF=0", 0) == 0) return "\r\nERROR\r\n";  // no PDU mode
    if (line == "AT+CSCS?") return "\r\n+CSCS: \"GSM\"\r\n\r\nOK\r\n";
    if (line.find('\x1A') != std::string::npos) return "\r\n+CMGS: 9\r\n\r\nOK\r\n";
    return "\r\nOK\r\n";
  });
  SetIni("[Modem - " + modem.slave() + "]\r\nModemTextMode=No\r\n");
  LinkSettings settings = ReadLinkSettings(1, modem.slave());
  std::unique_ptr<LinkSender> sender = CreateModemLinkSender(settings, ModemSharing{});
  ASSERT_EQ(sender->Open(), "");
  EXPECT_NE(modem.Received().find("AT+CMGF=1\r"), std::string::npos);  // fell back to text
  EXPECT_NE(modem.Received().find("AT+CSCS?\r"), std::string::npos);

  QueuedSms sms;
  sms.recipient = "+44 7700 900001";
  OutboundMessage m{.sms = sms,
                    .path = "",
                    .file_name = "00000001.req",
                    .sub_directory = "",
                    .message_id = "00000001",
                    .sender = "",
                    .binary = false};
  sms.data =
      "fine, thanks \xC2\xA3"
      "5";
  SendResult r = sender->Send(m);
  EXPECT_EQ(r.outcome, SendOutcome::kSent) << r.error_text;
  EXPECT_NE(modem.Received().find("AT+CMGS=\"+447700900001\"\rfine, thanks \x01"
                                  "5\x1A"),
            std::string::npos);

  sms.data =
      "hi\x1A"
      "AT+CMGD=1,4\x1B";
  r = sender->Send(m);
  EXPECT_EQ(r.outcome, SendOutcome::kSent) << r.error_text;
  EXPECT_NE(modem.Received().find("\rhi-AT+CMGD=1,4-\x1A"), std::string::npos);

  sms.data = "C0FFEE";
  sms.udh = "050003010201";
  r = sender->Send(m);
  EXPECT_EQ(r.error_text, "ERROR - binary messages not supported for this modem");
  sender->Close();
}

}  // namespace
}  // namespace gw
