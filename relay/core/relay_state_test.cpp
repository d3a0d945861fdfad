#include "relay/core/relay_state.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <thread>

#include "platform/os/profile.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace gw {
namespace {

// A settings file as a map "SECTION/Key" -> value.
IniReader MapReader(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view section, std::string_view key,
                                      std::string_view def, size_t size) {
    auto it = values.find(std::string(section) + "/" + std::string(key));
    std::string v = it == values.end() ? std::string(def) : it->second;
    if (size > 0 && v.size() > size - 1) v.resize(size - 1);
    return v;
  };
}

RelaySettings Read(std::map<std::string, std::string> relay,
                   std::map<std::string, std::string> gateway = {}, bool converters = true,
                   const std::string& program_dir = "/nonexistent-program-dir") {
  return ReadRelaySettings(MapReader(std::move(relay)), MapReader(std::move(gateway)), converters,
                           program_dir);
}

TEST(RelaySettingsTest, DefaultsWithoutAnySetting) {
  const RelaySettings s = Read({});
  EXPECT_FALSE(s.debug);
  EXPECT_TRUE(s.convert_images);
  EXPECT_TRUE(s.enable_keep_alive);
  EXPECT_TRUE(s.msisdn_match_required_for_receive);
  EXPECT_FALSE(s.msisdn_header_auto_provision);
  EXPECT_EQ(s.msisdn_header_local_prefix, "0");
  EXPECT_EQ(s.short_code_max_length, 5);
  EXPECT_EQ(s.phone_number_max_length, 20);
  EXPECT_EQ(s.mms_message_size_limit, 0u);
  EXPECT_EQ(s.debug_max_size, 512ull * 1048576);
  EXPECT_EQ(s.binary_dcs, 0xF5);
  EXPECT_EQ(s.default_mms_version, 0x90);
  EXPECT_EQ(s.email_auto_smil_par_text, "<par dur=\"3s\">");
  EXPECT_EQ(s.email_auto_smil_par_image, "<par dur=\"5s\">");
  EXPECT_EQ(s.email_auto_smil_par_video, "<par dur=\"11s\">");
  EXPECT_TRUE(s.admin_ip_address_list.empty());
  EXPECT_EQ(s.log_directory, "/nonexistent-program-dir/");
  EXPECT_EQ(s.debug_log_directory, "/nonexistent-program-dir/");
}

TEST(RelaySettingsTest, ValuesAreConverted) {
  const RelaySettings s = Read({{"PLENKO/MMSMessageSizeLimit", "10"},
                                {"PLENKO/DebugMaxSize", "1"},
                                {"PLENKO/MSISDNHeaderDefaultCountryCode", "++44"},
                                {"PLENKO/EMailAutoSmilHeader", "<head>\\r\\n</head>"},
                                {"PLENKO/EMailAutoSmilParDur", "7s"},
                                {"PLENKO/EMailAutoSmilParDurImage", "2s"},
                                {"PLENKO/LocalNumberPrefix", "01"},
                                {"PLENKO/AdminIPAddressList", "10.0.0.*; 192.168.1.5,"}},
                               {{"GORVAN/SeparateUserQueues", "Yes"}});
  EXPECT_EQ(s.mms_message_size_limit, 10240u);
  EXPECT_EQ(s.debug_max_size, 1048576u);
  EXPECT_EQ(s.msisdn_header_default_country_code, "44");
  EXPECT_EQ(s.email_auto_smil_header, "<head>\r\n</head>");
  EXPECT_EQ(s.email_auto_smil_par_text, "<par dur=\"7s\">");
  EXPECT_EQ(s.email_auto_smil_par_image, "<par dur=\"2s\">");
  // Read only with a LocalNumberMaxLength.
  EXPECT_EQ(s.local_number_prefix, "");
  EXPECT_EQ(s.admin_ip_address_list, (std::vector<std::string>{"10.0.0.*", "192.168.1.5"}));
  EXPECT_TRUE(s.separate_user_queues);
  EXPECT_EQ(Read({{"PLENKO/DebugMaxSize", "0"}}).debug_max_size, 0u);
  EXPECT_EQ(Read({{"PLENKO/LocalNumberMaxLength", "8"}, {"PLENKO/LocalNumberPrefix", "01"}})
                .local_number_prefix,
            "01");
}

TEST(RelaySettingsTest, VersionAndBinaryDcs) {
  struct Case {
    const char* value;
    uint8_t version;
  } versions[] = {{"1.3", 0x93}, {"1.1", 0x91}, {"2.0", 0x90}, {"", 0x90}, {"1.2x", 0x90}};
  for (const auto& c : versions) {
    EXPECT_EQ(Read({{"PLENKO/DefaultMMSVersion", c.value}}).default_mms_version, c.version)
        << c.value;
  }
  struct DcsCase {
    const char* value;
    uint8_t dcs;
  } dcs[] = {{"4", 0x04}, {"0", 0xF5}, {"", 0xF5}, {"Fz", 0x0F}, {"1f", 0x1F}, {"x1", 0xF5}};
  for (const auto& c : dcs) {
    EXPECT_EQ(Read({}, {{"GORVAN/BinaryDCS", c.value}}).binary_dcs, c.dcs) << c.value;
  }
}

TEST(RelaySettingsTest, ConversionsAreOffWithoutConverters) {
  const RelaySettings s = Read({{"PLENKO/ConvertImages", "Yes"}, {"PLENKO/ConvertEMailWAVAMR", "1"}},
                               {}, /*converters=*/false);
  EXPECT_FALSE(s.convert_images);
  EXPECT_FALSE(s.convert_email_wav_amr);
  EXPECT_FALSE(s.convert_email_bmp_jpg);
  EXPECT_FALSE(s.convert_scale_to_screen);
  EXPECT_FALSE(Read({{"PLENKO/ConvertImages", "No"}}).convert_images);
}

TEST(RelaySettingsTest, LogDirectoriesAreWriteTested) {
  platform::TempDir program, logs;
  const RelaySettings good = Read({{"PLENKO/LogDirectory", logs.path()},
                                   {"PLENKO/DebugLogDirectory", logs.path() + "/missing"}},
                                  {}, true, program.path());
  EXPECT_EQ(good.log_directory, logs.path() + "/");
  EXPECT_EQ(good.debug_log_directory, program.path() + "/");
  // The probe file is gone again.
  EXPECT_NE(access((logs.path() + "/MMSTEST.LOG").c_str(), F_OK), 0);
}

TEST(RelayAddressListTest, Items) {
  struct Case {
    const char* value;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"10.0.0.*; 192.168.1.5,", {"10.0.0.*", "192.168.1.5"}},
      {"10.0.0.1,,10.0.0.2", {"10.0.0.1"}},
      {",10.0.0.1", {}},
      {"  a ;b", {"a ", "b"}},
      {"1.2.3.4", {"1.2.3.4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRelayAddressList(c.value), c.items) << c.value;
  // Only the first 1024 characters count.
  const std::string longer = std::string(1020, 'a') + ",bbbbbb";
  EXPECT_EQ(ParseRelayAddressList(longer),
            (std::vector<std::string>{std::string(1020, 'a'), "bbb"}));
}

TEST(PreferredSendersTest, FromRouteDirectories) {
  platform::TempDir dir;
  testing_support::WriteFile(dir.file("Route1/VASP.INI"),
                             "[VASP]\r\nSenderAddress=+447000/TYPE=PLMN\r\n");
  testing_support::WriteFile(dir.file("Route2/VASP.INI"), "[VASP]\r\nProtocol=MM7\r\n");
  testing_support::WriteFile(dir.file("Route3/VASP.INI"), "[VASP]\r\nSenderAddress=/TYPE=PLMN\r\n");
  testing_support::WriteFile(dir.file(".hidden/VASP.INI"), "[VASP]\r\nSenderAddress=123\r\n");
  testing_support::WriteFile(dir.file("plainfile"), "x");
  std::vector<std::string> logged;
  const auto senders =
      BuildPreferredSenders(dir.path(), [&](const std::string& l) { logged.push_back(l); });
  EXPECT_EQ(senders, (std::vector<std::string>{"+447000,Route1"}));
  EXPECT_EQ(logged, (std::vector<std::string>{"preferred sender = +447000,Route1"}));
  EXPECT_TRUE(BuildPreferredSenders(dir.file("missing"), nullptr).empty());
}

// The stop shuts down the listener a mail thread has in its slot, which
// wakes the thread; once the thread has taken it out and closed it, the
// stop never touches its descriptor number again, reused as it may be.
TEST(MailListenerSlotTest, TheStopWakesTheListenerInAndNeverOneTakenOut) {
  MailListenerSlot slot;
  slot.Close();  // none in: nothing to do
  auto served = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(served);
  slot.Set(*served);
  std::thread waiting([&] {
    EXPECT_EQ(served->Accept(platform::kWaitForever).status,
              platform::TcpListener::AcceptStatus::kClosed);
  });
  slot.Close();
  waiting.join();
  slot.Clear();

  auto gone = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(gone);
  slot.Set(*gone);
  slot.Clear();
  const int number = gone->fd();
  gone.reset();
  auto reused = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(reused);
  ASSERT_EQ(reused->fd(), number);
  slot.Close();
  auto client = platform::ConnectTcp("127.0.0.1", reused->port(), 5000);
  ASSERT_TRUE(client);
  EXPECT_EQ(reused->Accept(5000).status, platform::TcpListener::AcceptStatus::kAccepted);
}

}  // namespace
}  // namespace gw
