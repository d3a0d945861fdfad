#include "relay/core/relay_state.h"

#include <algorithm>

#include "core/gateway_state.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"

namespace gw {
namespace {

constexpr size_t kAddressListMax = 1024;
constexpr size_t kFlagSize = 100;

uint32_t NonNegative(long v) {
  return v < 0 ? 0u : static_cast<uint32_t>(v > 0xFFFFFFFFL ? 0xFFFFFFFFL : v);
}

}  // namespace

void MailListenerSlot::Set(platform::TcpListener& listener) {
  std::lock_guard<std::mutex> lock(mu_);
  listener_ = &listener;
}

void MailListenerSlot::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  listener_ = nullptr;
}

void MailListenerSlot::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (listener_) listener_->Close();
}

std::vector<std::string> ParseRelayAddressList(std::string_view value) {
  if (value.size() > kAddressListMax) value = value.substr(0, kAddressListMax);
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && value[pos] == ' ') ++pos;
    const size_t end = value.find_first_of(",;", pos);
    const std::string_view item =
        value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // An empty item ends the list.
    if (item.empty()) break;
    items.emplace_back(item);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return items;
}

uint8_t ParseMmsVersionSetting(std::string_view value) {
  static constexpr const char* kVersions[] = {"1.0", "1.1", "1.2", "1.3"};
  for (uint8_t i = 0; i < 4; ++i) {
    if (platform::EqualsNoCase(value, kVersions[i])) return static_cast<uint8_t>(0x90 + i);
  }
  return 0x90;
}

RelaySettings ReadRelaySettings(const IniReader& relay, const IniReader& gateway,
                                bool converters_present, const std::string& program_dir) {
  RelaySettings s;
  auto text = [&](std::string_view key, std::string_view def, size_t size) {
    return relay("PLENKO", key, def, size);
  };
  auto flag = [&](std::string_view key, std::string_view def) {
    return IsTrueSetting(text(key, def, kFlagSize));
  };
  auto number = [&](std::string_view key, std::string_view def = "") {
    return SettingNumber(text(key, def, kFlagSize));
  };
  auto gateway_flag = [&](std::string_view key, std::string_view def) {
    return IsTrueSetting(gateway("GORVAN", key, def, kFlagSize));
  };

  s.debug = flag("Debug", "No");
  s.debug_log_directory =
      ResolveLogDirectory(text("DebugLogDirectory", "", 261), program_dir, kRelayLogDirProbe);
  if (converters_present) {
    s.convert_images = flag("ConvertImages", "Yes");
    s.convert_email_wav_amr = flag("ConvertEMailWAVAMR", "Yes");
    s.convert_email_bmp_jpg = flag("ConvertEMailBMPJPG", "Yes");
    s.convert_scale_to_screen = flag("ConvertScaleToScreen", "Yes");
  } else {
    s.convert_images = s.convert_email_wav_amr = s.convert_email_bmp_jpg =
        s.convert_scale_to_screen = false;
  }
  s.nokia3510_compatible = flag("Nokia3510Compatible", "Yes");
  s.short_mms_notification = flag("ShortMMSNotification", "No");
  s.mms_notification_no_subject = flag("MMSNotificationNoSubject", "No");
  s.mms_notification_no_sender = flag("MMSNotificationNoSender", "No");
  s.compact_mms_url = flag("CompactMMSURL", "No");
  s.wap_push_to_external_users = flag("WAPPushToExternalUsers", "No");
  s.enable_delivery_notification = flag("EnableDeliveryNotification", "Yes");
  s.enable_read_receipt = flag("EnableReadReceipt", "Yes");
  s.smtp_require_auth = flag("SMTPRequireAuth", "No");
  // Kilobytes; kept as bytes, capped where 32 bits end.
  s.mms_message_size_limit =
      NonNegative(std::min<long>(number("MMSMessageSizeLimit", "0"), 0xFFFFFFFFL / 1024) * 1024);
  s.no_charge_mms_to_email = flag("NoChargeMMSToEMail", "No");
  s.mm4_ack_to_source_ip = flag("MM4AckToSourceIP", "No");
  s.replace_cid_in_smil = flag("ReplaceCIDinSMIL", "No");
  s.remove_plus_from_email = flag("RemovePlusFromEMail", "No");
  s.enable_keep_alive = flag("EnableKeepAlive", "Yes");
  s.email_auto_smil = flag("EMailAutoSmil", "Yes");
  s.email_auto_smil_old_format = flag("EMailAutoSmilOldFormat", "No");
  s.email_keep_smil = flag("EMailKeepSmil", "No");
  s.email_auto_smil_par_text = AutoSmilPar(relay, "EMailAutoSmilParDurText", "3s");
  s.email_auto_smil_par_image = AutoSmilPar(relay, "EMailAutoSmilParDurImage", "5s");
  s.email_auto_smil_par_video = AutoSmilPar(relay, "EMailAutoSmilParDurVideo", "11s");
  s.email_auto_smil_header = UnescapeLineBreaks(text("EMailAutoSmilHeader", "", 501));
  s.email_sms_text_only = flag("EMailSMSTextOnly", "No");
  s.disable_mms_direct_delivery = flag("DisableMMSDirectDelivery", "No");
  s.disable_transaction_id = flag("DisableTransactionID", "No");
  s.mms_notification_header_max_size = NonNegative(number("MMSNotificationHeaderMaxSize"));
  s.log_directory =
      ResolveLogDirectory(text("LogDirectory", "", 261), program_dir, kRelayLogDirProbe);
  s.msisdn_header = text("MSISDNHeader", "", 501);
  s.msisdn_header_prefix_convert = text("MSISDNHeaderPrefixConvert", "", 501);
  std::string country = text("MSISDNHeaderDefaultCountryCode", "", 51);
  country.erase(0, country.find_first_not_of('+'));
  s.msisdn_header_default_country_code = country;
  s.msisdn_header_local_prefix = text("MSISDNHeaderLocalPrefix", "0", 51);
  s.msisdn_header_auto_provision = flag("MSISDNHeaderAutoProvision", "No");
  s.msisdn_header_ericsson_format = flag("MSISDNHeaderEricssonFormat", "No");
  s.msisdn_header_nokia_format = flag("MSISDNHeaderNokiaFormat", "No");
  s.msisdn_header_convert_to_local_number = flag("MSISDNHeaderConvertToLocalNumber", "No");
  s.msisdn_header_required_for_receive = flag("MSISDNHeaderRequiredForReceive", "No");
  s.msisdn_match_required_for_receive = flag("MSISDNMatchRequiredForReceive", "Yes");
  s.msisdn_header_dn_code = text("MSISDNHeaderDNCode", "", 51);
  s.msisdn_header_dn_offset_min = number("MSISDNHeaderDNOffsetMin");
  s.msisdn_header_dn_offset_max = number("MSISDNHeaderDNOffsetMax");
  s.msisdn_header_gateways =
      ParseRelayAddressList(text("MSISDNHeaderGateways", "", kAddressListMax + 1));
  s.admin_ip_address_list =
      ParseRelayAddressList(text("AdminIPAddressList", "", kAddressListMax + 1));
  s.smtp_ip_address_list =
      ParseRelayAddressList(text("SMTPIPAddressList", "", kAddressListMax + 1));
  s.plenko_ip_restrict = ParseRelayAddressList(text("PLENKOIPRestrict", "", kAddressListMax + 1));
  s.local_number_max_length = number("LocalNumberMaxLength");
  if (s.local_number_max_length != 0) s.local_number_prefix = text("LocalNumberPrefix", "", 51);
  s.city_code_length = number("CityCodeLength");
  s.short_code_max_length = number("ShortCodeMaxLength", "5");
  s.phone_number_max_length = number("PhoneNumberMaxLength", "20");
  s.mms_accounting_url = text("MMSAccountingURL", "", 501);
  s.mms_accounting_enable_mms_out = flag("MMSAccountingEnableMMSOut", "");
  s.mms_routing_url = text("MMSRoutingURL", "", 501);
  s.send_long_messages_as_is = gateway_flag("SendLongMessagesAsIs", "No");
  s.sms_accounting_url = gateway("GORVAN", "SMSAccountingURL", "", 501);
  s.separate_user_queues = gateway_flag("SeparateUserQueues", "No");
  s.disable_mms_user_stats = flag("DisableMMSUserStats", "No");
  s.disable_email_full_name_lookup = flag("DisableEmailFullNameLookup", "No");
  const long max_mb = number("DebugMaxSize", "512");
  s.debug_max_size = max_mb > 0 ? static_cast<uint64_t>(max_mb) * 1048576u : 0;
  const uint8_t dcs = SettingHexOctet(gateway("GORVAN", "BinaryDCS", "", kFlagSize), 0);
  s.binary_dcs = dcs == 0 ? 0xF5 : dcs;
  s.default_mms_version = ParseMmsVersionSetting(text("DefaultMMSVersion", "1.0", kFlagSize));
  return s;
}

std::vector<std::string> BuildPreferredSenders(
    const std::string& vaspout_dir, const std::function<void(const std::string&)>& log) {
  std::vector<std::string> out;
  for (const platform::DirEntry& e : platform::ListDirectory(vaspout_dir, "*")) {
    if (!e.is_directory || e.name.empty() || e.name[0] == '.') continue;
    const std::string ini = platform::JoinPath(platform::JoinPath(vaspout_dir, e.name), "VASP.INI");
    std::string sender = platform::GetProfileString(ini, "VASP", "SenderAddress", "", 501);
    const size_t type = FindTextNoCase(sender, "/TYPE=");
    if (type != std::string::npos) sender.resize(type);
    if (sender.empty()) continue;
    std::string entry = sender + "," + e.name;
    if (log) log("preferred sender = " + entry);
    out.push_back(std::move(entry));
  }
  return out;
}

RelayState& Relay() {
  static RelayState state;
  return state;
}

RefusedLogins& RelayRefusedLogins() {
  static RefusedLogins refused;
  return refused;
}

void RequestRelayStop() {
  Relay().stop.store(true);
  Gateway().stop.store(true);
}

}  // namespace gw
