#include "platform/ras/ppp_dial.h"

#include <gtest/gtest.h>

#include "platform/os/profile.h"
#include "platform/os/test_dir.h"

namespace platform {
namespace {

TEST(ChatScript, DefinesTheContextOnlyForThePlainGprsNumber) {
  const std::string plain = BuildChatScript("*99#", "internet.example").value();
  EXPECT_NE(plain.find("OK 'AT+CGDCONT=1,\"IP\",\"internet.example\"'\n"), std::string::npos);
  EXPECT_NE(plain.find("OK ATD*99#\n"), std::string::npos);
  EXPECT_LT(plain.find("CGDCONT"), plain.find("ATD"));
  // A numbered context was looked up (and defined) before dialling.
  const std::string numbered = BuildChatScript("*99***3#", "internet.example").value();
  EXPECT_EQ(numbered.find("CGDCONT"), std::string::npos);
  EXPECT_NE(numbered.find("OK ATD*99***3#\n"), std::string::npos);
  // The abort strings come first, in the order the exit codes rely on.
  EXPECT_EQ(plain.rfind("ABORT 'BUSY'\nABORT 'NO CARRIER'\n", 0), 0u);
  EXPECT_NE(plain.find("CONNECT \\c\n"), std::string::npos);
}

TEST(ChatScript, RefusesTextThatWouldBreakTheModemCommand) {
  const std::string too_long(65, '1');
  for (const std::string& number : {std::string(), std::string("*99#'"), std::string("*99#\r"),
                                    std::string("1234 ATH"), too_long}) {
    EXPECT_FALSE(BuildChatScript(number, "")) << number;
  }
  for (const char* apn : {"in\"ternet", "a'b", "a\\b", "a^M", "a b"}) {
    EXPECT_FALSE(BuildChatScript("*99#", apn)) << apn;
  }
  EXPECT_TRUE(BuildChatScript("0,W12345678", ""));
}

TEST(PppdOptions, CarryTheEntryAndKeepCredentialsQuoted) {
  PppdOptionsInput in;
  in.device = "/dev/ttyUSB0";
  in.speed = 57600;
  in.modem_control = false;
  in.hardware_flow_control = true;
  in.link_name = "tirzel-x-00000001";
  in.connect = "'/usr/sbin/chat' -v -f '/tmp/d/chat'";
  in.log_file = "/tmp/d/pppd.log";
  in.user = "web user";
  in.password = "pa\"ss\\word";
  const std::string o = BuildPppdOptions(in).value();
  for (const char* line :
       {"\"/dev/ttyUSB0\"\n57600\n", "linkname \"tirzel-x-00000001\"\n", "updetach\n", "noauth\n",
        "nodefaultroute\n", "local\n", "crtscts\n", "user \"web user\"\n",
        "password \"pa\\\"ss\\\\word\"\n", "connect \"'/usr/sbin/chat' -v -f '/tmp/d/chat'\"\n",
        "logfile \"/tmp/d/pppd.log\"\n"}) {
    EXPECT_NE(o.find(line), std::string::npos) << line << " in\n" << o;
  }
  in.password = "a\nconnect /bin/sh";
  EXPECT_FALSE(BuildPppdOptions(in));
  in.password.clear();
  in.speed = 0;
  EXPECT_FALSE(BuildPppdOptions(in));
}

TEST(PppLinkName, IsSafeAndTheSameForAnySpellingOfTheName) {
  const std::string a = PppLinkName("TirzelSMS - Standard \\x5BGPRS\\x5D Modem");
  EXPECT_EQ(a, PppLinkName("tirzelsms - standard \\x5bgprs\\x5d modem"));
  EXPECT_NE(a, PppLinkName("TirzelSMS - Standard \\x5BGPRS\\x5D Modem2"));
  EXPECT_EQ(a.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-"), std::string::npos) << a;
  EXPECT_LE(a.size(), 64u);
}

TEST(DialError, FollowsPppdAndChatExitCodes) {
  struct Case {
    int pppd, chat, error;
  } cases[] = {
      {8, 4, kRasErrorLineBusy},          {8, 5, kRasErrorNoAnswer},
      {8, 6, kRasErrorNoDialTone},        {8, 9, kRasErrorFromDevice},
      {8, 3, kRasErrorNoAnswer},          {8, -1, kRasErrorFromDevice},
      {6, -1, kRasErrorPortNotAvailable}, {7, -1, kRasErrorCannotDial},
      {19, -1, kRasErrorAuthentication},  {10, -1, kRasErrorPppNegotiation},
      {16, -1, kRasErrorRemoteHungUp},    {1, -1, kRasErrorNotEstablished},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DialErrorFromExit(c.pppd, c.chat), c.error) << c.pppd << "/" << c.chat;
    EXPECT_GE(c.error, 600);
    EXPECT_LE(c.error, 799);
    EXPECT_FALSE(RasErrorText(c.error).empty());
  }
}

TEST(PhoneBook, ModemEntriesKeepTheOperatorsKeys) {
  TempDir dir;
  const std::string book = dir.file(kPhoneBookFile);
  ASSERT_TRUE(WriteProfileString(book, "TirzelSMS - GPRS", "ModemControl", "No"));
  ASSERT_TRUE(WriteProfileString(book, "Office", "Device", "/dev/ttyS1"));
  ASSERT_TRUE(WriteProfileString(book, "Office", "UserName", "me"));
  ASSERT_TRUE(WritePhoneBookModemEntry(book, "TirzelSMS - GPRS", "GPRS", "*99#"));
  const PhoneBookEntry e = ReadPhoneBookEntry(book, "tirzelsms - gprs").value();
  EXPECT_EQ(e.name, "TirzelSMS - GPRS");
  EXPECT_EQ(e.device, "GPRS");
  EXPECT_EQ(e.number, "*99#");
  EXPECT_FALSE(e.modem_control);
  EXPECT_TRUE(e.hardware_flow_control);
  EXPECT_EQ(e.speed, 115200u);
  EXPECT_EQ(ReadPhoneBookEntry(book, "Office")->user, "me");
  EXPECT_FALSE(ReadPhoneBookEntry(book, "Home"));
  EXPECT_EQ(PhoneBookEntryNames(book), (std::vector<std::string>{"TirzelSMS - GPRS", "Office"}));
}

}  // namespace
}  // namespace platform
