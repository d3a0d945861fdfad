// Every number setting of GORVAN.INI through the function that reads it for
// the gateway or its SMPP library, with the texts at its edges: the value
// used, and whether the text is told in the event log as one that cannot be
// used. A value the setting gives a meaning (all bits set, its low bits, a
// length or a time beyond the usual) is taken so, untold; only text that is
// no number, or a number the program has no use for, is told.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/gateway_settings.h"
#include "core/housekeeping.h"
#include "core/ini.h"
#include "core/retry.h"
#include "core/unusable_setting.h"
#include "links/http_link.h"
#include "links/modem_link.h"
#include "links/queue_engine.h"
#include "links/smpp_link.h"
#include "links/ucp_cimd_link.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "smpp/message_encode.h"
#include "smpp/settings.h"

namespace {

constexpr const char* kSmpp = "SMPP - 127.0.0.1:2775";
constexpr const char* kUcp = "UCP - 127.0.0.1:5000";
constexpr const char* kHttp = "HTTP - 127.0.0.1:8080";
constexpr const char* kModem = "COM1";  // its section: "Modem - COM1"

gw::GatewaySettings Gateway() {
  return gw::ReadGatewaySettings(gw::GatewayIniReader(), gw::RelayIniReader(),
                                 platform::GetProgramDirectory());
}

class SettingReadingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TIRZEL_PROGRAM_DIR", dir_.path().c_str(), 1);
    SMSIniSetFilename(dir_.file("GORVAN.INI").c_str());
  }
  void TearDown() override { SMSIniSetFilename(nullptr); }

  // A new file each time: the settings library sees it at once.
  void WriteIni(const std::string& text) {
    std::ofstream(dir_.file("GORVAN.INI.new"), std::ios::binary) << text;
    std::filesystem::rename(dir_.file("GORVAN.INI.new"), dir_.file("GORVAN.INI"));
  }

  std::string Events() const {
    std::ifstream in(dir_.file("EVENTLOG.LOG"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  platform::TempDir dir_;
};

TEST_F(SettingReadingsTest, EachKeyIsReadAsItsSettingMeansIt) {
  const struct Row {
    const char* section;  // the link's own section for a link name
    const char* key;
    const char* text;
    long (*read)();
    long value;
    bool reported;
  } rows[] = {
      // Attempts, compared unsigned: all bits set is 4294967295 tries.
      {"GORVAN", "RetryMaxAttempts", "-1", [] { return long{gw::ReadRetryMaxAttempts()}; },
       4294967295, false},
      {"GORVAN", "RetryMaxAttempts", "4294967295", [] { return long{gw::ReadRetryMaxAttempts()}; },
       4294967295, false},
      {"GORVAN", "RetryMaxAttempts", "0", [] { return long{gw::ReadRetryMaxAttempts()}; }, 0,
       false},
      {"GORVAN", "RetryMaxAttempts", "4294967296", [] { return long{gw::ReadRetryMaxAttempts()}; },
       20, true},
      {"GORVAN", "RetryMaxAttempts", "20x", [] { return long{gw::ReadRetryMaxAttempts()}; }, 20,
       true},
      // The retry waits, unsigned 32 bits too (the wait after the 2nd try is
      // RetryDelay).
      {"GORVAN", "RetryDelay", "-1", [] { return long(gw::SendRetryWaitSeconds(2)); }, 4294967295,
       false},
      {"GORVAN", "RetryDelay", "0", [] { return long(gw::SendRetryWaitSeconds(2)); }, 0, false},
      {"GORVAN", "RetryDelay", "abc", [] { return long(gw::SendRetryWaitSeconds(2)); }, 30, true},
      // Days of logs: the low 16 bits, 0 being 30.
      {"GORVAN", "LogRetainDays", "-1", [] { return long{gw::LogRetainDays()}; }, 65535, false},
      {"GORVAN", "LogRetainDays", "65535", [] { return long{gw::LogRetainDays()}; }, 65535, false},
      {"GORVAN", "LogRetainDays", "65536", [] { return long{gw::LogRetainDays()}; }, 30, false},
      {"GORVAN", "LogRetainDays", "65571", [] { return long{gw::LogRetainDays()}; }, 35, false},
      {"GORVAN", "LogRetainDays", "-30x", [] { return long{gw::LogRetainDays()}; }, 30, true},
      // Limits kept in 32 bits, all bits set being unlimited like 0.
      {"GORVAN", "DefaultMsgLimitPerDay", "4294967295",
       [] { return long{Gateway().default_msg_limit_per_day}; }, 4294967295, false},
      {"GORVAN", "DefaultMsgLimitPerMonth", "-1",
       [] { return long{Gateway().default_msg_limit_per_month}; }, 4294967295, false},
      {"GORVAN", "DefaultMsgLimitPerDay", "4294967294",
       [] { return long{Gateway().default_msg_limit_per_day}; }, 4294967294, false},
      {"GORVAN", "DefaultMsgLimitPerDay", "lots",
       [] { return long{Gateway().default_msg_limit_per_day}; }, 4294967295, true},
      {"GORVAN", "MaxQDirEntries", "-1", [] { return long{Gateway().max_qdir_entries}; },
       4294967295, false},
      {"GORVAN", "MaxQDirEntries", "0", [] { return long{Gateway().max_qdir_entries}; }, 1000000,
       false},
      {"GORVAN", "DebugMaxSize", "-1", [] { return long(Gateway().debug_max_size >> 20); },
       4294967295, false},
      {"GORVAN", "DebugMaxSize", "12MB", [] { return long(Gateway().debug_max_size >> 20); }, 512,
       true},
      // Counts and delays of the start-up settings, as far as 32 bits go; a
      // negative one means nothing.
      {"GORVAN", "UserQueueThreshold", "2147483647", [] { return Gateway().user_queue_threshold; },
       2147483647, false},
      {"GORVAN", "UserQueueThreshold", "-5", [] { return Gateway().user_queue_threshold; }, 10,
       true},
      {"GORVAN", "MaxRingToneFragmentCount", "300",
       [] { return Gateway().max_ring_tone_fragment_count; }, 300, false},
      {"GORVAN", "ModemSendDelay", "3600001", [] { return Gateway().modem_send_delay; }, 3600001,
       false},
      {"GORVAN", "ModemSendDelay", "-100", [] { return Gateway().modem_send_delay; }, 0, true},
      {"GORVAN", "DefaultCodePage", "65001", [] { return Gateway().default_code_page; }, 65001,
       false},
      {"GORVAN", "DefaultCodePage", "70000", [] { return Gateway().default_code_page; }, 0, true},
      // Receipts: the low 8 bits.
      {"SMPP", "DeliveryReceiptFlag", "256", [] { return long{oskelt::DeliveryReceiptFlagOn()}; },
       0, false},
      {"SMPP", "DeliveryReceiptFlag", "257", [] { return long{oskelt::DeliveryReceiptFlagOn()}; },
       1, false},
      {"SMPP", "DeliveryReceiptFlag", "-1", [] { return long{oskelt::DeliveryReceiptFlagOn()}; }, 1,
       false},
      {"SMPP", "DeliveryReceiptFlag", "on", [] { return long{oskelt::DeliveryReceiptFlagOn()}; }, 0,
       true},
      // A short code's length as it is: 0 or less makes none.
      {"GORVAN", "MaxSMPPShortCodeLen", "30", [] { return oskelt::MaxSmppShortCodeLen(); }, 30,
       false},
      {"GORVAN", "MaxSMPPShortCodeLen", "-1", [] { return oskelt::MaxSmppShortCodeLen(); }, -1,
       false},
      {"GORVAN", "MaxSMPPShortCodeLen", "5x", [] { return oskelt::MaxSmppShortCodeLen(); }, 5,
       true},
      // TON and NPI: the low 8 bits, 255 being not set.
      {"SMPP", "SourceTON", "999", [] { return long{oskelt::TonNpiSetting({}, "SourceTON")}; }, 231,
       false},
      {"SMPP", "SourceTON", "-1", [] { return long{oskelt::TonNpiSetting({}, "SourceTON")}; }, 255,
       false},
      {kSmpp, "BindNPI", "257", [] { return long{oskelt::TonNpiSetting(kSmpp, "BindNPI")}; }, 1,
       false},
      {"SMPP", "DestNPI", "x9", [] { return long{oskelt::TonNpiSetting({}, "DestNPI")}; }, 255,
       true},
      // Octets and lengths of a submit.
      {kSmpp, "PriorityFlag", "9", [] { return long{oskelt::ReadSubmitSettings(kSmpp).priority}; },
       9, false},
      {kSmpp, "PriorityFlag", "256",
       [] { return long{oskelt::ReadSubmitSettings(kSmpp).priority}; }, 0, true},
      {kSmpp, "TruncateText", "70000",
       [] { return long(oskelt::ReadSubmitSettings(kSmpp).truncate); }, 70000, false},
      {kSmpp, "TruncateText", "-1", [] { return long(oskelt::ReadSubmitSettings(kSmpp).truncate); },
       0, true},
      // Seconds waited for a response, as far as a wait in milliseconds goes.
      {"SMPP", "CommandTimeout", "0", [] { return long{oskelt::CommandTimeout({})}; }, 120, false},
      {"SMPP", "CommandTimeout", "2147483", [] { return long{oskelt::CommandTimeout({})}; },
       2147483, false},
      {"SMPP", "CommandTimeout", "2147484", [] { return long{oskelt::CommandTimeout({})}; }, 120,
       true},
      {kSmpp, "CommandTimeout", "100000",
       [] { return long{gw::ReadSmppLinkConfig(kSmpp).command_timeout}; }, 100000, false},
      {kSmpp, "CommandTimeout", "-1",
       [] { return long{gw::ReadSmppLinkConfig(kSmpp).command_timeout}; }, 120, true},
      // A pause that a stop does not cut short: at most a day.
      {"GORVAN", "SMPPThrottleErrorDelay", "86400", [] { return oskelt::SmppThrottleErrorDelay(); },
       86400, false},
      {"GORVAN", "SMPPThrottleErrorDelay", "86401",
       [] { return gw::SmppThrottleErrorDelaySeconds(); }, 5, true},
      // Keep-alive seconds of the links, beyond a year too.
      {kSmpp, "KeepAlive", "31536001",
       [] { return long{gw::ReadSmppLinkConfig(kSmpp).keep_alive_seconds}; }, 31536001, false},
      {kSmpp, "KeepAlive", "0",
       [] { return long{gw::ReadSmppLinkConfig(kSmpp).keep_alive_seconds}; }, 0, false},
      {kSmpp, "KeepAlive", "-1",
       [] { return long{gw::ReadSmppLinkConfig(kSmpp).keep_alive_seconds}; }, 58, true},
      {kUcp, "KeepAlive", "40000000",
       [] { return long{gw::ReadUcpCimdLinkConfig(kUcp).keep_alive_seconds}; }, 40000000, false},
      {kUcp, "KeepAlive", "-1",
       [] { return long{gw::ReadUcpCimdLinkConfig(kUcp).keep_alive_seconds}; }, 0, true},
      // The window the process holds.
      {kSmpp, "WindowSize", "100000",
       [] { return long{gw::ReadSmppLinkConfig(kSmpp).window_size}; }, 100000, false},
      {kSmpp, "WindowSize", "100001",
       [] { return long{gw::ReadSmppLinkConfig(kSmpp).window_size}; }, 0, true},
      // Ports.
      {kUcp, "LocalPort", "65535", [] { return long{gw::ReadUcpCimdLinkConfig(kUcp).local_port}; },
       65535, false},
      {kUcp, "LocalPort", "70000", [] { return long{gw::ReadUcpCimdLinkConfig(kUcp).local_port}; },
       0, true},
      // A segment limit beyond the largest segment is the largest segment.
      {kHttp, "CDMASizeLimit", "70000",
       [] { return long{gw::ReadHttpLinkConfig(kHttp, false).cdma_size_limit}; }, 65535, false},
      {kHttp, "CDMASizeLimit", "-1",
       [] { return long{gw::ReadHttpLinkConfig(kHttp, false).cdma_size_limit}; }, 112, true},
      // The modem's pauses and its hold on the modem.
      {"Modem - COM1", "DelayAfterSend", "3600001",
       [] { return long{gw::ReadModemLinkConfig(kModem).delay_after_send_ms}; }, 3600001, false},
      {"Modem - COM1", "DelayAfterError", "-1",
       [] { return long{gw::ReadModemLinkConfig(kModem).delay_after_error_ms}; }, 0, true},
      {"GORVAN", "MMSModeSwitchTimeout", "86401",
       [] { return long{gw::ReadModemLinkConfig(kModem).mms_mode_switch_timeout}; }, 86401, false},
      {"GORVAN", "MMSModeSwitchTimeout", "-1",
       [] { return long{gw::ReadModemLinkConfig(kModem).mms_mode_switch_timeout}; }, 15, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.section) + " " + r.key + "=" + r.text);
    gw::ForgetReportedSettingsForTesting();
    WriteIni("[" + std::string(r.section) + "]\r\n" + r.key + "=" + r.text + "\r\n");
    const std::string told =
        gw::GatewaySettingName(r.section, r.key) + "=" + r.text + " cannot be used; using ";
    const size_t before = Events().size();
    EXPECT_EQ(r.read(), r.value);
    EXPECT_EQ(Events().find(told, before) != std::string::npos, r.reported) << Events();
  }
}

}  // namespace
