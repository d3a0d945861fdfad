#include "config/ssl_page.h"

#include <string_view>

#include "accounts/relay_service.h"
#include "core/password_scramble.h"
#include "core/ssl_library.h"
#include "platform/os/profile.h"

namespace gorvan {

namespace {

constexpr const char* kSslSection = "SSL";
constexpr size_t kSslValueSize = 250;

struct CertField {
  const char* id;
  const char* key;
  const char* label;
};
// In the order they are checked and written.
constexpr CertField kCertFields[] = {
    {"host", "Host", "Host Name:"},
    {"email", "EMail", "Administrator E-Mail Address:"},
    {"company", "Company", "Company or Organization Name:"},
    {"department", "Department", "Department Name:"},
    {"city", "City", "City Name:"},
    {"state", "State", "State or Province Name:"},
    {"country", "Country", "Country Name (2 letter code):"},
};

struct DebugSwitch {
  const char* id;
  const char* file;  // nullptr: GORVAN.INI
  const char* section;
  const char* label;
};
constexpr DebugSwitch kDebugSwitches[] = {
    {"gateway", nullptr, "GORVAN", "SMS Gateway (smsdebug.log, smppdebug.log, etc.)"},
    {"relay", "PLENKO.INI", "PLENKO", "MMS Relay (PLENKODEBUG.LOG)"},
    {"gprs", "VARSK.INI", "VARSK", "Operator MMSC over GPRS (VARSKDEBUG.LOG)"},
};

// The switch of the relay's debug log.
constexpr const char* kRelaySwitch = "relay";
static_assert(std::string_view(kDebugSwitches[1].id) == kRelaySwitch);

bool CallFlag(int (*fn)()) { return fn && fn() != 0; }

}  // namespace

SslPage::SslPage(platform::ui::PropertySheet& sheet, ConfigProgram& program)
    : ConfigPage(sheet, program, "SSL/TLS", false) {
  Add(ControlKind::kLabel, "line1");
  Add(ControlKind::kLabel, "line2");
  Add(ControlKind::kLabel, "line3");
  Add(ControlKind::kButton, "request", "Request or Install Certificate from CA");
  Add(ControlKind::kButton, "generate", "Generate Server Certificate");
}

void SslPage::UpdateStatus() {
  auto& self = *this;
  const gw::SslLibrary* ssl = program_.ssl;
  self["line1"].label = "1. SSL/TLS (HTTPS) support is available for connecting to other servers.";
  if (ssl && CallFlag(ssl->sslServerCertExists)) {
    program_.server_cert_present = true;
    self["request"].visible = true;
    self["line2"].label =
        "2. SSL/TLS (HTTPS) support has been enabled for this server to accept connections.  "
        "Please review the SSL/TLS related port assignments on the \"Web\" and \"PLENKO\" pages of "
        "this configuration dialog.";
    self["line3"].label =
        CallFlag(ssl->sslSignedCertExists)
            ? ""
            : "3. The current server certificate has not been signed by a certificate authority.  "
              "This will not affect SMPP over SSL connections, however web browsers will display "
              "a warning when connecting in HTTPS mode.  To remove this warning, you must purchase "
              "a server certificate from a third party Certificate Authority (CA).  The authority "
              "checks that your organisation exists and owns the host name in the request before "
              "it signs the certificate.";
  } else {
    self["request"].visible = false;
    self["line2"].label =
        "2. SSL/TLS (HTTPS) support has not been enabled for this server to accept connections.  "
        "To enable this support, you must first generate a server certificate.";
    self["line3"].label = "";
  }
}

void SslPage::OnEvent(const std::string& id, Event event) {
  if (event != Event::kClicked) return;
  if (id == "request") {
    program_.Box("To obtain a signed certificate from a Certificate Authority (CA), you must submit "
                 "a certificate sign request (CSR) to the CA.  The CSR is located in the file named "
                 "SSL.CSR in the TirzelSMS directory.\r\n\r\nWhen you have received your signed "
                 "certificate back from the CA, save it to a file named SSL.CA in the TirzelSMS "
                 "directory.",
                 Icon::kInformation);
  } else if (id == "generate") {
    if (program_.ssl && CallFlag(program_.ssl->sslServerCertExists) &&
        program_.Box("A Certificate Sign Request (CSR) has already been generated.  If you "
                     "continue, a new CSR will be generated, and any certificates related to your "
                     "previous CSR will be invalidated.\r\n\r\nAre you sure you wish to continue?",
                     Icon::kQuestion, Buttons::kYesNoCancel) != Answer::kYes) {
      return;
    }
    CertificateDialog d(program_);
    host().RunDialog(d);
  }
  UpdateStatus();
}

CertificateDialog::CertificateDialog(const ConfigProgram& program)
    : Dialog(*program.host, "Generate SSL/TLS Certificate"), program_(program) {
  for (const auto& f : kCertFields) Add(ControlKind::kText, f.id, f.label).max_length = kSslValueSize - 1;
  Add(ControlKind::kPassword, "password", "Challenge Password:").max_length = kSslValueSize - 1;
  Add(ControlKind::kPassword, "password2", "Re-enter Password:").max_length = kSslValueSize - 1;
  Add(ControlKind::kButton, "ok", "Generate Server Certificate").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void CertificateDialog::OnInit() {
  const std::string ini = program_.Path("SSL.INI");
  for (const auto& f : kCertFields) {
    (*this)[f.id].text = platform::GetProfileString(ini, kSslSection, f.key, "", kSslValueSize);
  }
  std::string scrambled = platform::GetProfileString(ini, kSslSection, "Password", "", kSslValueSize);
  if (!scrambled.empty()) {
    std::string clear = gw::UnscramblePassword((*this)["host"].text, scrambled);
    (*this)["password"].text = clear;
    (*this)["password2"].text = clear;
  }
}

void CertificateDialog::OnOk() {
  auto& self = *this;
  for (const char* id : {"host", "email", "company", "country", "password"}) {
    if (self[id].text.empty()) {
      program_.Refuse(*this, id, "Field is required");
      return;
    }
  }
  if (self["password"].text != self["password2"].text) {
    Focus("password");
    program_.Box("Passwords must match", Icon::kError);
    return;
  }
  const std::string ini = program_.Path("SSL.INI");
  for (const auto& f : kCertFields) {
    if (!program_.Write(kSslSection, f.key, self[f.id].text, ini)) return;
  }
  if (!program_.Write(kSslSection, "Password",
                      gw::ScramblePassword(self["host"].text, self["password"].text), ini)) {
    return;
  }
  if (program_.ssl && program_.ssl->sslGenerateCertificate) {
    platform::ui::BusyScope busy(host());
    program_.ssl->sslGenerateCertificate(self["country"].text.c_str(), self["state"].text.c_str(),
                                         self["city"].text.c_str(), self["company"].text.c_str(),
                                         self["department"].text.c_str(), self["host"].text.c_str(),
                                         self["email"].text.c_str(), self["password"].text.c_str());
  }
  End(1);
}

DebugLogsPage::DebugLogsPage(platform::ui::PropertySheet& sheet, ConfigProgram& program)
    : ConfigPage(sheet, program, "Debug Logs", false) {
  for (const auto& s : kDebugSwitches) Add(ControlKind::kCheck, s.id, s.label);
}

void DebugLogsPage::OnCreate() {
  for (const auto& s : kDebugSwitches) {
    std::string file = s.file ? program_.Path(s.file) : program_.ini_path;
    (*this)[s.id].checked =
        IsTrueSettingConfig(platform::GetProfileString(file, s.section, "Debug", "", 1024));
  }
  relay_loaded_ = (*this)[kRelaySwitch].checked;
}

void DebugLogsPage::OnEvent(const std::string& id, Event event) {
  if (event != Event::kClicked) return;
  // The relay's switch is the relay's change alone: it enables Apply, and
  // the apply offers the relay's restart, not the gateway's.
  if (id == kRelaySwitch) {
    MarkChanged();
  } else {
    Changed();
  }
}

bool DebugLogsPage::RelaySwitchChanged() {
  return (*this)[kRelaySwitch].checked != relay_loaded_;
}

int DebugLogsPage::OnQuerySiblings(int param) {
  if (param == kQueryChanged && RelaySwitchChanged()) return 1;
  return ConfigPage::OnQuerySiblings(param);
}

bool DebugLogsPage::Save() {
  for (const auto& s : kDebugSwitches) {
    std::string file = s.file ? program_.Path(s.file) : std::string();
    bool on = (*this)[s.id].checked;
    if (!program_.Write(s.section, "Debug", on ? std::optional<std::string_view>("Yes") : std::nullopt,
                        file)) {
      return false;
    }
  }
  if (RelaySwitchChanged()) {
    relay_loaded_ = (*this)[kRelaySwitch].checked;
    // A running relay reads its switch when it starts: its restart is
    // offered, as the PLENKO tab offers it.
    const RelayServiceOps relay = program_.Relay();
    if (relay.is_active && relay.is_active() == 1 && relay.restart &&
        program_.Box(gw::accounts::kRelayRestartQuestion, Icon::kQuestion, Buttons::kYesNo) ==
            Answer::kYes) {
      platform::ui::BusyScope busy(host());
      relay.restart();
    }
  }
  return true;
}

}  // namespace gorvan
