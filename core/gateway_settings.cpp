#include "core/gateway_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>

#include "core/strings.h"
#include "core/unusable_setting.h"

namespace gw {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && FindTextNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

}  // namespace

std::string AutoSmilPar(const IniReader& relay, std::string_view key, std::string_view fallback) {
  std::string value = relay("PLENKO", key, "", 100);
  if (value.empty()) value = relay("PLENKO", "EMailAutoSmilParDur", "", 100);
  if (value.empty()) value = std::string(fallback);
  std::string par = "<par dur=\"" + value + "\">";
  if (par.size() > 99) par.resize(99);
  return par;
}

long SettingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > 100000000000L) break;  // far beyond any setting; stop before overflow
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

uint8_t SettingHexOctet(std::string_view text, uint8_t def) {
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return def;
  int value = HexDigitValue(text[0]);
  if (text.size() > 1 && std::isxdigit(static_cast<unsigned char>(text[1]))) {
    value = value * 16 + HexDigitValue(text[1]);
  }
  return static_cast<uint8_t>(value);
}

uint8_t HexOctetSetting(std::string_view key, std::string_view text, uint8_t def) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return def;
  const size_t end = text.find_last_not_of(" \t") + 1;
  bool usable = end - i <= 2;
  for (size_t k = i; usable && k < end; ++k) {
    usable = std::isxdigit(static_cast<unsigned char>(text[k])) != 0;
  }
  if (!usable) {
    ReportUnusableSetting(key, text, StringPrintf("%02X", static_cast<unsigned>(def)));
    return def;
  }
  return SettingHexOctet(text.substr(i, end - i), def);
}

std::string UnescapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out.push_back(text[i + 1] == 'r' ? '\r' : '\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string SectionNameToLinkName(std::string_view section) {
  std::string out;
  for (size_t i = 0; i < section.size(); ++i) {
    if (section.substr(i, 4) == "\\x5B" || section.substr(i, 4) == "\\x5b") {
      out.push_back('[');
      i += 3;
    } else if (section.substr(i, 4) == "\\x5D" || section.substr(i, 4) == "\\x5d") {
      out.push_back(']');
      i += 3;
    } else {
      out.push_back(section[i]);
    }
  }
  return out;
}

std::string ResolveLogDirectory(std::string_view setting, const std::string& program_dir,
                                std::string_view probe_name) {
  auto with_slash = [](std::string dir) {
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir;
  };
  if (setting.empty()) return with_slash(program_dir);
  const std::string dir = DirectorySettingPath(setting);
  std::string probe = dir + std::string(probe_name);
  int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return with_slash(program_dir);
  close(fd);
  unlink(probe.c_str());
  return dir;
}

GatewaySettings ReadGatewaySettings(const IniReader& ini, const IniReader& relay,
                                    const std::string& program_dir) {
  GatewaySettings s;
  auto flag = [&](std::string_view key, std::string_view def) {
    return IsTrueSetting(ini("GORVAN", key, def, 100));
  };
  // A number of [GORVAN] as reading reads it; empty or unusable gives def,
  // and an unusable value is reported with what is used instead.
  auto number = [&](std::string_view key, NumberReading reading, long def,
                    std::string_view used = {}) {
    return CheckedNumberSetting(key, ini("GORVAN", key, "", 100), reading, def, used);
  };
  auto relay_flag = [&](std::string_view key, std::string_view def) {
    return IsTrueSetting(relay("PLENKO", key, def, 100));
  };
  // Message limits, kept in 32 bits: 0 (or empty) is no limit, and so is
  // all bits set (-1 or 4294967295).
  auto limit = [&](std::string_view key) {
    const long n = number(key, NumberReading::Unsigned32(), 0, "0 (no limit)");
    return n == 0 ? kUnlimited : static_cast<uint32_t>(n);
  };
  s.debug = flag("Debug", "No");
  s.debug2 = flag("Debug2", "No");
  s.default_msg_limit_per_day = limit("DefaultMsgLimitPerDay");
  s.default_msg_limit_per_month = limit("DefaultMsgLimitPerMonth");
  s.send_long_messages_as_is = flag("SendLongMessagesAsIs", "No");
  s.alt_long_text = flag("AltLongText", "No");
  s.debug_xml_settings = flag("DebugXmlSettings", "No");
  s.exclude_sms_details_from_log = flag("ExcludeSmsDetailsFromLog", "No");
  s.default_code_page = number("DefaultCodePage", NumberReading::Range(0, 65535), 0);
  s.old_modem_handler = flag("OldModemHandler", "No");
  s.modem_send_delay = number("ModemSendDelay", NumberReading::Range(0, INT32_MAX), 0);
  s.sms_accounting_url = ini("GORVAN", "SMSAccountingURL", "", 500);
  // 0 stands for the default in the counts below, each kept in 32 bits.
  s.user_queue_threshold = number("UserQueueThreshold", NumberReading::Range(0, INT32_MAX), 10);
  if (s.user_queue_threshold == 0) s.user_queue_threshold = 10;
  s.separate_user_queues = flag("SeparateUserQueues", "No");
  s.disable_invalid_status_report_check = flag("DisableInvalidStatusReportCheck", "No");
  s.max_ring_tone_fragment_count =
      number("MaxRingToneFragmentCount", NumberReading::Range(0, INT32_MAX), 6);
  if (s.max_ring_tone_fragment_count == 0) s.max_ring_tone_fragment_count = 6;
  s.old_modem_receipt_format = flag("OldModemReceiptFormat", "No");
  // Megabytes, kept in 32 bits unsigned; 0 is no limit.
  const long max_mb = number("DebugMaxSize", NumberReading::Unsigned32(), 512);
  s.debug_max_size = static_cast<uint64_t>(max_mb) * 1048576ull;
  s.flush_out_log = flag("FlushOutLog", "No");
  // Kept in 32 bits unsigned: -1 is 4294967295.
  const long qdir = number("MaxQDirEntries", NumberReading::Unsigned32(), 10000);
  s.max_qdir_entries = qdir == 0 ? 1000000u : static_cast<uint32_t>(qdir);
  s.log_directory = ResolveLogDirectory(ini("GORVAN", "LogDirectory", "", 261), program_dir);
  s.binary_dcs = HexOctetSetting("BinaryDCS", ini("GORVAN", "BinaryDCS", "", 100), 0xF5);
  s.long_text_dcs = HexOctetSetting("LongTextDCS", ini("GORVAN", "LongTextDCS", "", 100), 0x00);

  s.nokia3510_compatible = relay_flag("Nokia3510Compatible", "Yes");
  s.short_mms_notification = relay_flag("ShortMMSNotification", "No");
  s.mms_notification_no_subject = relay_flag("MmsNotificationNoSubject", "No");
  s.mms_notification_no_sender = relay_flag("MmsNotificationNoSender", "No");
  s.mms_notification_header_max_size =
      SettingNumber(relay("PLENKO", "MMSNotificationHeaderMaxSize", "", 100));
  s.email_auto_smil = relay_flag("EMailAutoSmil", "Yes");
  s.email_auto_smil_old_format = relay_flag("EMailAutoSmilOldFormat", "No");
  s.email_auto_smil_par_text = AutoSmilPar(relay, "EMailAutoSmilParDurText", "3s");
  s.email_auto_smil_par_image = AutoSmilPar(relay, "EMailAutoSmilParDurImage", "5s");
  s.email_auto_smil_par_video = AutoSmilPar(relay, "EMailAutoSmilParDurVideo", "11s");
  s.email_auto_smil_header = UnescapeLineBreaks(relay("PLENKO", "EMailAutoSmilHeader", "", 500));
  return s;
}

GatewayTables BuildGatewayTables(const IniReader& ini,
                                 const std::vector<std::string>& section_names,
                                 const std::function<void(const std::string&)>& log) {
  GatewayTables t;
  for (unsigned n = 1;; ++n) {
    std::string v = ini("IPRestrictions", "Allowed" + std::to_string(n), "", 150);
    if (v.empty()) break;
    t.ip_allow.push_back(v);
  }
  for (unsigned n = 1;; ++n) {
    std::string v = ini("IPRestrictions", "Blocked" + std::to_string(n), "", 150);
    if (v.empty()) break;
    t.ip_block.push_back(v);
  }
  static constexpr std::string_view kLinkPrefixes[] = {"HTTP - ", "SMPP - ", "UCP - ", "CIMD - ",
                                                      "Modem - "};
  for (const auto& section : section_names) {
    std::string link = SectionNameToLinkName(section);
    bool is_link = false;
    for (auto prefix : kLinkPrefixes) is_link = is_link || StartsWithNoCase(link, prefix);
    if (!is_link) continue;
    std::string stored = StartsWithNoCase(link, "Modem - ") ? link.substr(8) : link;
    for (unsigned n = 1; n <= 10000; ++n) {
      std::string route = ini(section, "Route" + std::to_string(n), "", 150);
      if (route.empty()) break;
      std::string entry = route + "," + stored;
      if (entry.size() > 149) entry.resize(149);
      t.preferred_routing.push_back(entry);
      if (log) log("preferred routing = " + entry);
    }
    std::string number = ini(section, "PhoneNumber", "", 150);
    if (number.empty()) number = ini(section, "SenderAddress", "", 150);
    if (!number.empty()) {
      std::string entry = number + "," + stored;
      if (entry.size() > 149) entry.resize(149);
      t.preferred_sender.push_back(entry);
      if (log) log("preferred sender = " + entry);
    }
  }
  t.extra_http_args = ParseExtraHttpArgList(ini("GORVAN", "ExtraHttpArgList", "", 1024));
  return t;
}

std::vector<std::string> ParseExtraHttpArgList(std::string_view value) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos <= value.size()) {
    const size_t end = value.find_first_of(",;", pos);
    const std::string_view name =
        value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!name.empty()) names.emplace_back(name);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return names;
}

}  // namespace gw
