#include "core/gateway_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "platform/os/test_dir.h"

namespace gw {
namespace {

// An INI stand-in: "section/key" -> value, with the library's cut to size - 1.
IniReader MapReader(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view section, std::string_view key,
                                      std::string_view def, size_t size) {
    auto it = values.find(std::string(section) + "/" + std::string(key));
    std::string v = it == values.end() ? std::string(def) : it->second;
    if (size > 0 && v.size() > size - 1) v.resize(size - 1);
    return v;
  };
}

TEST(GatewaySettings, DefaultsAndMeaningOfZero) {
  platform::TempDir dir;
  auto s = ReadGatewaySettings(MapReader({}), MapReader({}), dir.path());
  EXPECT_FALSE(s.debug);
  EXPECT_EQ(s.default_msg_limit_per_day, kUnlimited);
  EXPECT_EQ(s.max_qdir_entries, 10000u);
  EXPECT_EQ(s.debug_max_size, 512ull * 1048576);
  EXPECT_EQ(s.user_queue_threshold, 10);
  EXPECT_EQ(s.max_ring_tone_fragment_count, 6);
  EXPECT_EQ(s.binary_dcs, 0xF5);
  EXPECT_EQ(s.long_text_dcs, 0);
  EXPECT_TRUE(s.nokia3510_compatible);
  EXPECT_EQ(s.log_directory, dir.path() + "/");
  EXPECT_EQ(s.email_auto_smil_par_text, "<par dur=\"3s\">");
  EXPECT_EQ(s.email_auto_smil_par_image, "<par dur=\"5s\">");
  EXPECT_EQ(s.email_auto_smil_par_video, "<par dur=\"11s\">");

  auto z = ReadGatewaySettings(MapReader({{"GORVAN/MaxQDirEntries", "0"},
                                          {"GORVAN/DebugMaxSize", "0"},
                                          {"GORVAN/DefaultMsgLimitPerDay", " 25"},
                                          {"GORVAN/Debug", "yes"},
                                          {"GORVAN/LogDirectory", dir.path() + "/missing/x"}}),
                               MapReader({{"PLENKO/EMailAutoSmilParDur", "7s"},
                                          {"PLENKO/EMailAutoSmilParDurText", "2s"},
                                          {"PLENKO/EMailAutoSmilHeader", "a\\r\\nb"}}),
                               dir.path());
  EXPECT_EQ(z.max_qdir_entries, 1000000u);
  EXPECT_EQ(z.debug_max_size, 0u);
  EXPECT_EQ(z.default_msg_limit_per_day, 25u);
  EXPECT_TRUE(z.debug);
  EXPECT_EQ(z.log_directory, dir.path() + "/");  // unwritable: program directory
  EXPECT_EQ(z.email_auto_smil_par_text, "<par dur=\"2s\">");
  EXPECT_EQ(z.email_auto_smil_par_image, "<par dur=\"7s\">");
  EXPECT_EQ(z.email_auto_smil_header, "a\r\nb");
}

// Values written by hand that are no usable number: each gives its default,
// never the number's leading digits, its low bits or 0.
TEST(GatewaySettings, UnusableNumbersGiveTheirDefaults) {
  platform::TempDir dir;
  setenv("TIRZEL_PROGRAM_DIR", dir.path().c_str(), 1);  // the reports' event log
  auto s = ReadGatewaySettings(MapReader({{"GORVAN/DefaultMsgLimitPerDay", "lots"},
                                          {"GORVAN/DefaultMsgLimitPerMonth", "-1x"},
                                          {"GORVAN/UserQueueThreshold", "-5"},
                                          {"GORVAN/MaxQDirEntries", "1e4"},
                                          {"GORVAN/DebugMaxSize", "12MB"},
                                          {"GORVAN/MaxRingToneFragmentCount", "-2"},
                                          {"GORVAN/ModemSendDelay", "-100"},
                                          {"GORVAN/DefaultCodePage", "1252x"},
                                          {"GORVAN/BinaryDCS", "F5F"},
                                          {"GORVAN/LongTextDCS", "zz"}}),
                               MapReader({}), dir.path());
  EXPECT_EQ(s.default_msg_limit_per_day, kUnlimited);
  EXPECT_EQ(s.default_msg_limit_per_month, kUnlimited);
  EXPECT_EQ(s.user_queue_threshold, 10);
  EXPECT_EQ(s.max_qdir_entries, 10000u);
  EXPECT_EQ(s.debug_max_size, 512ull * 1048576);
  EXPECT_EQ(s.max_ring_tone_fragment_count, 6);
  EXPECT_EQ(s.modem_send_delay, 0);
  EXPECT_EQ(s.default_code_page, 0);
  EXPECT_EQ(s.binary_dcs, 0xF5);
  EXPECT_EQ(s.long_text_dcs, 0);
  auto t =
      ReadGatewaySettings(MapReader({{"GORVAN/BinaryDCS", " 4 "}, {"GORVAN/LongTextDCS", "08"}}),
                          MapReader({}), dir.path());
  EXPECT_EQ(t.binary_dcs, 0x04);
  EXPECT_EQ(t.long_text_dcs, 0x08);
}

TEST(GatewaySettings, HexOctetAndNumber) {
  EXPECT_EQ(SettingHexOctet("8", 0xF5), 0x08);
  EXPECT_EQ(SettingHexOctet("F", 0xF5), 0x0F);
  EXPECT_EQ(SettingHexOctet("G5", 0xF5), 0xF5);
  EXPECT_EQ(SettingHexOctet("f5x", 0), 0xF5);
  EXPECT_EQ(SettingNumber("  -12abc"), -12);
  EXPECT_EQ(SettingNumber("abc"), 0);
  EXPECT_EQ(SettingNumber("99999999999999999999999"), SettingNumber("99999999999999999999999"));
}

TEST(GatewayTables, ListsRoutesSendersAndExtraArgs) {
  auto ini = MapReader({
      {"IPRestrictions/Allowed1", "10.*.*.*"},
      {"IPRestrictions/Allowed3", "11.*.*.*"},
      {"IPRestrictions/Blocked1", "10.0.0.1"},
      {"Modem - COM3/Route1", "44"},
      {"Modem - COM3/PhoneNumber", "+4412"},
      {"Modem - COM3/SenderAddress", "ignored"},
      {"SMPP - host:port/Route1", "1"},
      {"SMPP - host:port/Route2", "2"},
      {"SMPP - host:port/SenderAddress", "Sender"},
      {"Other/Route1", "9"},
      {"GORVAN/ExtraHttpArgList", "a,b;c"},
  });
  std::vector<std::string> logged;
  auto t = BuildGatewayTables(ini, {"GORVAN", "Modem - COM3", "Other", "SMPP - host:port"},
                              [&](const std::string& l) { logged.push_back(l); });
  EXPECT_EQ(t.ip_allow, (std::vector<std::string>{"10.*.*.*"}));
  EXPECT_EQ(t.ip_block, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(t.preferred_routing,
            (std::vector<std::string>{"44,COM3", "1,SMPP - host:port", "2,SMPP - host:port"}));
  EXPECT_EQ(t.preferred_sender,
            (std::vector<std::string>{"+4412,COM3", "Sender,SMPP - host:port"}));
  EXPECT_EQ(t.extra_http_args, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(logged.size(), 5u);
  EXPECT_EQ(SectionNameToLinkName("SMPP - \\x5Bx\\x5D"), "SMPP - [x]");
}

}  // namespace
}  // namespace gw
