#include "accounts/relay_config_general.h"

#include "accounts/relay_service.h"
#include "core/content_converters.h"
#include "platform/os/dir_list.h"
#include "platform/os/socket.h"

namespace gw::accounts {

namespace {

constexpr size_t kHostAddressesMax = 100;
constexpr size_t kSenderEntryMax = 149;
constexpr int kAbsentKeysEnd = 50;
constexpr const char* kScreenSize = "Screen Size";
constexpr const char* kMaxSupportedSize = "Max Supported Size";

std::string NumberOrEmpty(long n) {
  return n > 0 ? std::to_string(n) : std::string();
}

// The part of a sender entry that identifies it: up to its first comma.
std::string_view EntryKey(std::string_view entry) {
  return entry.substr(0, entry.find(','));
}

// User1, User2, ... of a section: the numbers of the keys present with their
// values, until 50 keys in total were missing.
std::vector<std::pair<unsigned, std::string>> ReadUsers(const RelayConfigContext& c,
                                                        const char* section) {
  std::vector<std::pair<unsigned, std::string>> found;
  int absent = 0;
  for (unsigned n = 1; absent < kAbsentKeysEnd; ++n) {
    std::string v = c.GetIn(section, "User" + std::to_string(n), "\x01");
    if (v == "\x01") {
      ++absent;
      continue;
    }
    found.push_back({n, v});
  }
  return found;
}

struct SenderList {
  const char* id;
  const char* section;
};
constexpr SenderList kSenderLists[] = {{"mms", "AuthEMail"}, {"sms", "AuthEMailSMS"}};

}  // namespace

RelayGeneralPage::RelayGeneralPage(platform::ui::PropertySheet& sheet,
                                   std::shared_ptr<RelayConfigContext> context)
    : RelayPage(sheet, std::move(context), "PLENKO") {
  Add(ControlKind::kCheck, "service", "Activate PLENKO Service");
  Add(ControlKind::kText, "web_port", "HTTP Port Number:");
  Add(ControlKind::kText, "web_port_ssl", "HTTPS Port Number:");
  Add(ControlKind::kText, "smtp_port", "SMTP Port Number:");
  Add(ControlKind::kCheck, "smtp_auth", "Require AUTH");
  Add(ControlKind::kList, "ip_address", "IP Address:");
  Add(ControlKind::kText, "host_name", "Local Host Name or IP Address:");
  Add(ControlKind::kText, "domain_name", "Domain Name for MMS E-Mail:");
  Add(ControlKind::kCheck, "smart_mailer", "Enable SMTP Smart Mailer");
  Add(ControlKind::kText, "relay_host", "SMTP Relay Host:");
  Add(ControlKind::kCheck, "pop3", "Enable POP3 Server");
  Add(ControlKind::kText, "pop3_port", "POP3 Port Number:");
  Add(ControlKind::kCheck, "delivery_reports", "Enable MMS Delivery Receipts");
  Add(ControlKind::kCheck, "convert", "Enable Dynamic Image + Audio Conversion");
  Add(ControlKind::kList, "scale", "Scale images to:").items = {kScreenSize, kMaxSupportedSize};
  Add(ControlKind::kCheck, "sms_email", "Enable E-Mail to SMS Support");
  Add(ControlKind::kText, "sms_domain", "Domain Name for SMS E-Mail:");
  Add(ControlKind::kText, "sms_per_email", "Max SMS messages per e-mail:");
  Add(ControlKind::kButton, "senders", "Authorised E-Mail to SMS/MMS Senders");
  Add(ControlKind::kCheck, "retry", "Retry MMS Delivery Notifications");
  Add(ControlKind::kText, "retry_attempts", "Attempts:");
  Add(ControlKind::kText, "retry_delay", "Delay (minutes):");
}

bool RelayGeneralPage::ConvertersPresent() const {
  // The relay's own test, on the programs beside its settings file.
  return gw::ConvertersPresent(context_->Directory());
}

void RelayGeneralPage::OnCreate() {
  initialising_ = true;
  auto& self = *this;
  const RelayConfigContext& c = *context_;
  self["service"].checked = c.service.is_active && c.service.is_active();
  const bool https = c.server_cert_present;
  self["web_port_ssl"].visible = https;
  long ssl_port = https ? c.GetInt("WebPortSSL", 0) : 0;
  long port = c.GetInt("WebPort", 0);
  self["web_port"].text = port > 0 ? std::to_string(port) : (ssl_port > 0 ? "" : "80");
  self["web_port_ssl"].text = NumberOrEmpty(ssl_port);
  long smtp = c.GetInt("SMTPPort", 25);
  self["smtp_port"].text = std::to_string(smtp > 0 ? smtp : 25);
  self["smtp_auth"].checked = IsTrueRelaySetting(c.Get("SMTPRequireAuth", "No"));
  auto& ip = self["ip_address"];
  ip.items = {kAllAddresses};
  std::string host = c.host_name ? c.host_name() : std::string();
  if (!host.empty() && c.resolve) {
    auto addresses = c.resolve(host);
    if (addresses.size() > kHostAddressesMax) addresses.resize(kHostAddressesMax);
    for (uint32_t a : addresses) ip.items.push_back(platform::FormatIPv4(a));
  }
  stored_ip_ = c.Get("IPAddress");
  size_t at = 0;
  for (size_t i = 1; i < ip.items.size(); ++i) {
    if (ip.items[i] == stored_ip_) at = i;
  }
  ip.SelectOnly(at);
  self["host_name"].text = c.Get("HostName");
  self["domain_name"].text = c.Get("DomainName");
  self["relay_host"].text = c.Get("RelayHost");
  self["smart_mailer"].checked = self["relay_host"].text.empty();
  long pop3 = c.GetInt("POP3Port", 0);
  self["pop3"].checked = pop3 > 0;
  self["pop3_port"].text = NumberOrEmpty(pop3);
  self["delivery_reports"].checked = IsTrueRelaySetting(c.Get("EnableDeliveryNotification", "Yes"));
  converters_ = ConvertersPresent();
  self["convert"].checked = IsTrueRelaySetting(c.Get("ConvertImages", "Yes"));
  self["scale"].SelectOnly(IsTrueRelaySetting(c.Get("ConvertScaleToScreen", "Yes")) ? 0 : 1);
  self["sms_email"].checked = IsTrueRelaySetting(c.Get("SMSEMail", "No"));
  self["sms_domain"].text = c.Get("SMSDomainName");
  long per_email = c.GetInt("SMSPerEMail", 1);
  self["sms_per_email"].text = std::to_string(per_email > 0 ? per_email : 1);
  long attempts = c.GetInt("NotifyRetryAttempts", 0);
  self["retry"].checked = attempts > 0;
  self["retry_attempts"].text = NumberOrEmpty(attempts);
  self["retry_delay"].text = NumberOrEmpty(c.GetInt("NotifyRetryDelay", 0));
  EnableGroups();
  initialising_ = false;
}

void RelayGeneralPage::OnSetActive() {
  (*this)["web_port_ssl"].visible = context_->server_cert_present;
}

void RelayGeneralPage::EnableGroups() {
  auto& self = *this;
  self["relay_host"].enabled = !self["smart_mailer"].checked;
  self["pop3_port"].enabled = self["pop3"].checked;
  self["convert"].enabled = converters_;
  self["scale"].enabled = converters_ && self["convert"].checked;
  Enable({"sms_domain", "sms_per_email"}, self["sms_email"].checked);
  Enable({"retry_attempts", "retry_delay"}, self["retry"].checked);
}

void RelayGeneralPage::OnEvent(const std::string& id, Event event) {
  auto& self = *this;
  if (event == Event::kChanged) {
    Changed();
    return;
  }
  if (event == Event::kSelected) {
    if (id == "ip_address") {
      std::string chosen = self["ip_address"].SelectedText();
      if (chosen == kAllAddresses) chosen.clear();
      if (!platform::EqualsNoCase(chosen, stored_ip_)) Changed();
    }
    if (id == "scale") Changed();  // the two scaling options are buttons
    return;
  }
  if (event != Event::kClicked) return;
  if (id == "senders") {
    AuthorisedSendersDialog dialog(host(), *context_);
    host().RunDialog(dialog);
    return;
  }
  if (id == "pop3" && self["pop3"].checked && ParseNumberField(self["pop3_port"].text) == 0) {
    self["pop3_port"].text = "110";
  }
  if (id == "retry" && self["retry"].checked) {
    if (ParseNumberField(self["retry_attempts"].text) == 0) self["retry_attempts"].text = "2";
    if (ParseNumberField(self["retry_delay"].text) == 0) self["retry_delay"].text = "15";
  }
  EnableGroups();
  Changed();
}

bool RelayGeneralPage::Validate() {
  auto& self = *this;
  // A value the settings file cannot hold stops the page before anything
  // is written.
  for (const auto& c : controls()) {
    if (c->kind == ControlKind::kText && RefuseLineBreak(*this, c->id)) return false;
  }
  // Every number field in use holds a number of its range, or nothing.
  // Every port takes 0 as an empty field: the default port (SMTP, saved as
  // 25), an empty value (the web ports) or no server (POP3, the key deleted).
  std::optional<long> unused;
  auto port = [&](const char* id) {
    return ReadRelayNumber(*this, id, platform::ui::kPortOrZeroRule, &unused);
  };
  auto count = [&](const char* id) { return ReadRelayNumber(*this, id, {}, &unused); };
  if (!port("web_port") || (self["web_port_ssl"].visible && !port("web_port_ssl")) ||
      !port("smtp_port") || (self["pop3"].checked && !port("pop3_port")) ||
      (self["sms_email"].checked && !count("sms_per_email")) ||
      (self["retry"].checked && (!count("retry_attempts") || !count("retry_delay")))) {
    return false;
  }
  if (self["web_port_ssl"].visible && !self["web_port"].text.empty() &&
      !self["web_port_ssl"].text.empty() && ParseNumberField(self["web_port"].text) != 0 &&
      ParseNumberField(self["web_port"].text) == ParseNumberField(self["web_port_ssl"].text)) {
    return RefuseRelayField(*this, "web_port_ssl", "Port numbers must be unique");
  }
  // The name is needed to start the relay from here; a relay that runs
  // already (as the service, or started by hand) keeps running as it is,
  // and a change of another field needs no name.
  if (self["service"].checked && self["host_name"].text.empty() &&
      !(context_->service.is_active && context_->service.is_active())) {
    Focus("host_name");
    Box("A local host name must be defined to activate the PLENKO gateway.", Icon::kError);
    return false;
  }
  if (self["sms_email"].checked) {
    const std::string& domain = self["sms_domain"].text;
    Focus("sms_domain");
    if (domain.empty()) {
      Box("A domain name for SMS e-mail messages must be defined to enable e-mail to SMS support.",
          Icon::kError);
      return false;
    }
    if (platform::EqualsNoCase(domain, self["host_name"].text) ||
        platform::EqualsNoCase(domain, self["domain_name"].text)) {
      Box("The domain name for SMS e-mail messages must be different from the host name and MMS "
          "E-mail domain.",
          Icon::kError);
      return false;
    }
    ClearFocus();
  }
  return true;
}

bool RelayGeneralPage::OnApply() {
  if (!Validate()) return false;
  auto& self = *this;
  auto put = [](std::vector<SettingWrite>& w, const char* key, std::optional<std::string> value) {
    w.push_back({kRelaySection, key, std::move(value), {}});
  };
  auto yes_no = [](bool b) { return std::optional<std::string>(b ? "Yes" : "No"); };
  auto number_or = [](const std::string& text, unsigned zero) {
    unsigned n = ParseNumberField(text);
    return std::to_string(n ? n : zero);
  };
  auto number_or_delete = [](const std::string& text) -> std::optional<std::string> {
    unsigned n = ParseNumberField(text);
    if (n == 0) return std::nullopt;
    return std::to_string(n);
  };
  std::vector<SettingWrite> w;
  unsigned web = ParseNumberField(self["web_port"].text);
  put(w, "WebPort", web ? std::to_string(web) : std::string());
  if (self["web_port_ssl"].visible) {
    unsigned ssl = ParseNumberField(self["web_port_ssl"].text);
    put(w, "WebPortSSL", ssl ? std::to_string(ssl) : std::string());
  }
  put(w, "SMTPPort", number_or(self["smtp_port"].text, 25));
  put(w, "RelayHost", self["smart_mailer"].checked ? std::string() : self["relay_host"].text);
  put(w, "HostName", self["host_name"].text);
  put(w, "DomainName", self["domain_name"].text);
  put(w, "SMTPRequireAuth", yes_no(self["smtp_auth"].checked));
  put(w, "EnableDeliveryNotification", yes_no(self["delivery_reports"].checked));
  if (converters_) {
    put(w, "ConvertImages", yes_no(self["convert"].checked));
    put(w, "ConvertScaleToScreen", yes_no(self["scale"].Selection() == 0));
  }
  put(w, "SMSEMail", yes_no(self["sms_email"].checked));
  put(w, "SMSDomainName", self["sms_domain"].text);
  put(w, "SMSPerEMail", number_or(self["sms_per_email"].text, 1));
  std::string ip = self["ip_address"].SelectedText();
  put(w, "IPAddress", ip.empty() || ip == kAllAddresses ? std::nullopt : std::optional(ip));
  put(w, "POP3Port",
      self["pop3"].checked ? number_or_delete(self["pop3_port"].text) : std::nullopt);
  put(w, "NotifyRetryAttempts",
      self["retry"].checked ? number_or_delete(self["retry_attempts"].text) : std::nullopt);
  if (self["retry"].checked) put(w, "NotifyRetryDelay", number_or_delete(self["retry_delay"].text));
  if (!WriteSettings(host(), *context_, w)) return false;
  stored_ip_ = ip == kAllAddresses ? std::string() : ip;

  const RelayServiceCalls& s = context_->service;
  const bool active = s.is_active && s.is_active();
  if (self["service"].checked && active) {
    // The relay runs (as the service, or started by hand): it takes the new
    // settings when it restarts, which the user is asked for, and it is
    // started again the way it ran.
    if (changed() && s.restart &&
        Box(kRelayRestartQuestion, Icon::kQuestion, platform::ui::Buttons::kYesNo) ==
            platform::ui::Answer::kYes) {
      platform::ui::BusyScope busy(host());
      s.restart();
    }
  } else if (self["service"].checked) {
    platform::ui::BusyScope busy(host());
    if (s.install) s.install();
  } else if (active) {
    platform::ui::BusyScope busy(host());
    if (s.stop) s.stop();
    if (s.remove) s.remove();
  }
  ClearChanged();
  web_port_warned_ = false;
  smtp_port_warned_ = false;
  return true;
}

void RelayGeneralPage::OnTimer() {
  const RelayServiceCalls& s = context_->service;
  if (!s.is_active) return;
  const bool active = s.is_active();
  if (active && context_->status_area) {
    if (!web_port_warned_) {
      auto area = context_->status_area();
      if (area && area->size() > 2 && (*area)[2]) {
        web_port_warned_ = true;
        Box("PLENKO is not active.  HTTP Port number for PLENKO in use by another "
            "application.\r\n\r\n"
            "Please change the HTTP Port number on the PLENKO page of this dialog.",
            Icon::kError);
      }
    }
    if (!web_port_warned_ && !smtp_port_warned_) {
      auto area = context_->status_area();
      if (area && area->size() > 4 && (*area)[4]) {
        smtp_port_warned_ = true;
        Box("SMTP Port number for PLENKO in use by another application.\r\n\r\n"
            "The PLENKO is unable to receive any SMTP e-mail messages.",
            Icon::kError);
      }
    }
  }
  if (!changed()) (*this)["service"].checked = active;
}

AuthorisedSendersDialog::AuthorisedSendersDialog(platform::ui::Host& host,
                                                 const RelayConfigContext& context)
    : Dialog(host, "Authorised E-Mail to SMS/MMS Senders"), context_(context) {
  for (const auto& l : kSenderLists) {
    std::string id = l.id;
    Add(ControlKind::kText, id + ".text", id == "mms" ? "MMS/SMS" : "SMS Only").max_length =
        kSenderEntryMax;
    Add(ControlKind::kButton, id + ".add", "Add");
    Add(ControlKind::kList, id).style = platform::ui::ListStyle::kBox;
    Add(ControlKind::kButton, id + ".remove", "Remove").acts_on = id;
  }
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void AuthorisedSendersDialog::OnInit() {
  for (const auto& l : kSenderLists) {
    auto& list = (*this)[l.id];
    list.items.clear();
    list.selected.clear();
    for (auto& [n, v] : ReadUsers(context_, l.section)) {
      if (!v.empty()) list.items.push_back(v.substr(0, kSenderEntryMax));
    }
  }
}

void AuthorisedSendersDialog::AddEntry(const std::string& id) {
  auto& field = (*this)[id + ".text"];
  auto& list = (*this)[id];
  if (field.text.empty()) return;
  std::string entry = field.text.substr(0, kSenderEntryMax);
  for (size_t i = list.items.size(); i-- > 0;) {
    if (platform::EqualsNoCase(EntryKey(list.items[i]), EntryKey(entry))) list.RemoveItem(i);
  }
  list.items.push_back(entry);
  list.SelectOnly(list.items.size() - 1);
  field.text.clear();
}

void AuthorisedSendersDialog::RemoveEntry(const std::string& id) {
  auto& list = (*this)[id];
  size_t i = list.Selection();
  if (i == Control::npos) return;
  list.RemoveItem(i);
  if (list.items.empty()) {
    list.SelectOnly(Control::npos);
  } else {
    list.SelectOnly(i > 0 ? i - 1 : 0);
  }
}

void AuthorisedSendersDialog::OnDialogEvent(const std::string& id, Event event) {
  if (event != Event::kClicked) return;
  for (const auto& l : kSenderLists) {
    std::string base = l.id;
    if (id == base + ".add") AddEntry(base);
    if (id == base + ".remove") RemoveEntry(base);
  }
}

void AuthorisedSendersDialog::OnOk() {
  bool pending = false;
  for (const auto& l : kSenderLists) {
    std::string base = l.id;
    if (!(*this)[base + ".text"].text.empty()) {
      AddEntry(base);
      pending = true;
    }
  }
  if (pending) return;
  std::vector<SettingWrite> w;
  for (const auto& l : kSenderLists) {
    for (auto& [n, v] : ReadUsers(context_, l.section)) {
      w.push_back({l.section, "User" + std::to_string(n), std::nullopt, {}});
    }
    const auto& list = (*this)[l.id];
    for (size_t i = 0; i < list.items.size(); ++i) {
      w.push_back({l.section, "User" + std::to_string(i + 1), list.items[i], {}});
    }
  }
  if (!WriteSettings(host(), context_, w)) return;
  End(1);
}

}  // namespace gw::accounts
