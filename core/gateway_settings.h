// The gateway's global settings, read once at start-up from GORVAN.INI (and a
// few MMS settings from PLENKO.INI), and the tables built from them: the IP
// allow and block lists, the preferred-routing and preferred-sender tables
// and the extra HTTP argument list. A change takes effect at the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// Reads one value: (section, key, default, buffer size) -> value cut to
// size - 1 characters. The gateway reads through the settings library; tests
// pass their own.
using IniReader =
    std::function<std::string(std::string_view, std::string_view, std::string_view, size_t)>;

inline constexpr uint32_t kUnlimited = 0xFFFFFFFFu;

struct GatewaySettings {
  bool debug = false;
  bool debug2 = false;
  uint32_t default_msg_limit_per_day = kUnlimited;
  uint32_t default_msg_limit_per_month = kUnlimited;
  bool send_long_messages_as_is = false;
  bool alt_long_text = false;
  bool debug_xml_settings = false;
  bool exclude_sms_details_from_log = false;
  long default_code_page = 0;
  bool old_modem_handler = false;
  long modem_send_delay = 0;
  std::string sms_accounting_url;
  long user_queue_threshold = 10;
  bool separate_user_queues = false;
  bool disable_invalid_status_report_check = false;
  long max_ring_tone_fragment_count = 6;
  bool old_modem_receipt_format = false;
  uint64_t debug_max_size = 512ull * 1048576;  // bytes; 0 = no limit
  bool flush_out_log = false;
  uint32_t max_qdir_entries = 10000;
  std::string log_directory;  // always ends in '/'
  uint8_t binary_dcs = 0xF5;
  uint8_t long_text_dcs = 0x00;
  // From PLENKO.INI [PLENKO].
  bool nokia3510_compatible = true;
  bool short_mms_notification = false;
  bool mms_notification_no_subject = false;
  bool mms_notification_no_sender = false;
  long mms_notification_header_max_size = 0;
  bool email_auto_smil = true;
  bool email_auto_smil_old_format = false;
  std::string email_auto_smil_par_text;   // "<par dur=\"3s\">" and so on
  std::string email_auto_smil_par_image;
  std::string email_auto_smil_par_video;
  std::string email_auto_smil_header;
};

struct GatewayTables {
  std::vector<std::string> ip_allow;
  std::vector<std::string> ip_block;
  std::vector<std::string> preferred_routing;  // "route,link"
  std::vector<std::string> preferred_sender;   // "number,link"
  std::vector<std::string> extra_http_args;
};

// The names of an ExtraHttpArgList value: split at every ',' and ';', empty
// names dropped, blanks kept.
std::vector<std::string> ParseExtraHttpArgList(std::string_view value);

// The leading decimal number of a setting (blanks and a sign allowed); 0 when
// there is none.
long SettingNumber(std::string_view text);
// A hexadecimal octet setting: one or two leading hex digits, else def.
uint8_t SettingHexOctet(std::string_view text, uint8_t def);
// A hexadecimal octet setting read once at start: one or two hex digits
// (blanks around allowed); empty gives def, and anything else gives def and
// is reported under key.
uint8_t HexOctetSetting(std::string_view key, std::string_view text, uint8_t def);
// The \r and \n escapes of a text turned into CR and LF.
std::string UnescapeLineBreaks(std::string_view text);
// Section name as kept in the INI file to link name: the \x5B and \x5D
// escapes become '[' and ']'.
std::string SectionNameToLinkName(std::string_view section);

// Reads the settings of the start-up step "settings". log_dir_probe decides
// whether a LogDirectory can be written (tests replace it).
GatewaySettings ReadGatewaySettings(const IniReader& gateway_ini, const IniReader& relay_ini,
                                    const std::string& program_dir);

// Tests a log directory by creating and deleting the probe file (SMSTEST.LOG
// for the gateway) in it; the directory with a trailing '/', or the program
// directory on failure.
std::string ResolveLogDirectory(std::string_view setting, const std::string& program_dir,
                                std::string_view probe_name = "SMSTEST.LOG");

// The SMIL "<par dur=...>" text of an auto-SMIL slide duration of PLENKO.INI:
// the key, else EMailAutoSmilParDur, else fallback.
std::string AutoSmilPar(const IniReader& relay_ini, std::string_view key,
                        std::string_view fallback);

// Builds the start-up tables. section_names lists the sections of GORVAN.INI
// in file order. log receives the "preferred routing = ..." lines.
GatewayTables BuildGatewayTables(const IniReader& gateway_ini,
                                 const std::vector<std::string>& section_names,
                                 const std::function<void(const std::string&)>& log);

}  // namespace gw
