#include "relay/external/delivery_report_message.h"

#include <vector>

#include "core/ini.h"
#include "core/spool.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/relay_accounting.h"
#include "relay/delivery/relay_routing.h"

namespace gw {

namespace {

constexpr const char* kLogName = "WriteDeliveryReportMessage";

// Work room of the header search.
constexpr size_t kMessageTypeSearchRoom = 2048;

// A field as one header-line value: control characters become blanks.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

std::string RelayMailDomain() {
  std::string domain = RelayIniString("PLENKO", "DomainName", "", kReportDomainMax + 1);
  if (domain.empty()) domain = RelayIniString("PLENKO", "HostName", "", kReportDomainMax + 1);
  if (domain.empty()) domain = "unknown";
  return domain;
}

}  // namespace

std::string FormatDeliveryReportMessage(std::string_view report_recipient,
                                        std::string_view refused_recipient,
                                        std::string_view message_id, std::string_view subject,
                                        std::string_view status, std::string_view status_text) {
  const std::string to = OneLine(report_recipient);
  const std::string refused = OneLine(refused_recipient);
  const std::string subj = OneLine(subject);
  const std::string st = OneLine(status);
  std::string m;
  const bool mail = IsPlainMailAddress(to);
  if (mail) m += std::string(kNullReturnPathLine) + "\r\n";
  m += "X-Mms-3GPP-MMS-Version: 5.3.0\r\n";
  m += "X-Mms-Message-Type: MM4_delivery_report.REQ\r\n";
  if (!mail) {
    m += "X-PLENKO-RCPT-TO: " + to + "\r\n";
    // A mail address that a VASP's report route takes is named as it is.
    const std::string_view address = CutAtTypeNoCase(to);
    m += "To: " + std::string(address) +
         (address.find('@') == std::string_view::npos ? "@" + RelayMailDomain() : "") + "\r\n";
  } else {
    m += "To: " + to + "\r\n";
  }
  if (!message_id.empty()) m += "X-Mms-Message-ID: \"" + OneLine(message_id) + "\"\r\n";
  m += "X-Mms-Status: " + st + "\r\n";
  m += "X-Mms-MM-Status-Code: " + st + "\r\n";
  if (!status_text.empty()) m += "X-Mms-Status-Text: " + OneLine(status_text) + "\r\n";
  m += "X-PLENKO-Auth-User: internalsys\r\n";
  const std::string user =
      OneLine(RelayIniString("PLENKO", "SystemUser1", "system-user", kReportSystemUserMax + 1));
  m += "Sender: " + user + "@" + OneLine(GetDomainName()) + "\r\n";
  m += "From: " + refused + "\r\n";
  m += "Subject: Not Delivered: " + subj + "\r\n";
  m += "\r\n";
  m += "The MMS message that you sent to \"" + refused + "\" with subject \"" + subj +
       "\" was not delivered.";
  return m;
}

std::optional<std::string> WriteDeliveryReportMessage(
    std::string_view report_recipient, std::string_view refused_recipient,
    std::string_view message_id, std::string_view subject, std::string_view status,
    std::string_view status_text, bool report_asked, std::string_view submitter) {
  std::string recipient(report_recipient);
  const bool vasp_submitter = IsVASPAccount(submitter);
  if (vasp_submitter || IsVASPAccount(recipient)) {
    if (!report_asked) {
      WriteDebugLogRelay(kLogName,
                         OneLine(vasp_submitter ? submitter : CutAtTypeNoCase(recipient)) +
                             " asked for no delivery report: none is sent about " +
                             OneLine(CutAtTypeNoCase(refused_recipient)));
      return std::nullopt;
    }
    if (!RouteReportRecipient(recipient, vasp_submitter ? submitter : std::string_view())) {
      return std::nullopt;
    }
  }
  const bool mail = IsPlainMailAddress(recipient);
  const std::string program = ProgramDirectory();
  const char* name = mail ? "PLENKOOUT" : "PLENKOIN";
  const std::string dir = program + platform::FindNameNoCase(program, name).value_or(name) + "/";
  if (!platform::EnsureDirectory(dir)) return std::nullopt;
  return CreateUniqueFile(dir, "RFC",
                          FormatDeliveryReportMessage(recipient, refused_recipient, message_id,
                                                      subject, status, status_text));
}

uint8_t GetMMSMessageType(std::span<const uint8_t> pdu) {
  std::vector<uint8_t> field;
  if (FindMmsHeader(pdu, 0x8C, field, kMessageTypeSearchRoom) && field.size() >= 2) {
    return field[1];
  }
  return kDefaultMmsMessageType;
}

}  // namespace gw
