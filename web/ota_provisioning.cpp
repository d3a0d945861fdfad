#include "web/ota_provisioning.h"

#include <initializer_list>

#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

// Widths of the parameters (characters kept).
constexpr size_t kNameValue = 49;
constexpr size_t kUrlValue = 99;
constexpr size_t kHostValue = 249;
constexpr size_t kNumberValue = 19;

// A proxy address that stands for a proxy without one.
constexpr std::string_view kBlankAddress = "(blank)";

struct WspPortService {
  std::string_view port;
  std::string_view service;
};
constexpr WspPortService kWspServices[] = {
    {"9200", "CL-WSP"}, {"9201", "CO-WSP"}, {"9202", "CL-SEC-WSP"}, {"9203", "CO-SEC-WSP"}};

bool IsWspPort(std::string_view port) {
  for (const WspPortService& s : kWspServices) {
    if (platform::EqualsNoCase(port, s.port)) return true;
  }
  return false;
}

bool DigitsAndDotsOnly(std::string_view text) {
  for (char c : text) {
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

std::string Replaced(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

// One SyncML database of the SyncML application.
struct SyncResource {
  std::string uri, name, accept;
};

}  // namespace

std::string BuildOmaProvisioningDocument(const WebRequest& r) {
  auto value = [&r](std::string_view name, size_t max = kNameValue) {
    return RequestValue(r, name, max);
  };
  const std::string bootstrap_name = value("OTAOMA_BOOTSTRAP_NAME");
  std::string napdef_name = value("OTAOMA_NAPDEF_NAME");
  std::string napid = value("OTAOMA_NAPDEF_NAPID");
  const std::string bearer = value("OTAOMA_NAPDEF_BEARER");
  const std::string nap_address = value("OTAOMA_NAPDEF_NAP-ADDRESS");
  std::string nap_address_type = value("OTAOMA_NAPDEF_NAP-ADDRTYPE");
  const std::string call_type = value("OTAOMA_NAPDEF_CALLTYPE");
  const std::string link_speed = value("OTAOMA_NAPDEF_LINKSPEED");
  std::string auth_type = value("OTAOMA_NAPDEF_NAPAUTHINFO_AUTHTYPE");
  const std::string auth_name = value("OTAOMA_NAPDEF_NAPAUTHINFO_AUTHNAME");
  const std::string auth_secret = value("OTAOMA_NAPDEF_NAPAUTHINFO_AUTHSECRET");
  std::string logical_name = value("OTAOMA_PXLOGICAL_NAME");
  std::string proxy_id = value("OTAOMA_PXLOGICAL_PROXY-ID");
  const std::string start_page = value("OTAOMA_PXLOGICAL_STARTPAGE", kUrlValue);
  std::string physical_id = value("OTAOMA_PXLOGICAL_PXPHYSICAL_PHYSICAL-PROXY-ID");
  std::string proxy_address = value("OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR");
  std::string proxy_address_type = value("OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDRTYPE");
  std::string port_number = value("OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR");
  std::string port_service = value("OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_SERVICE");
  std::string proxy_auth_type = value("OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTHTYPE");
  const std::string proxy_auth_id = value("OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTH-ID");
  const std::string proxy_auth_pw = value("OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTH-PW");
  const std::string mms_centre = value("OTAOMA_PLENKOURL", kUrlValue);
  const std::string imps_host = value("OTAOMA_IMPS_HOSTADDR", kHostValue);
  const std::string imps_user = value("OTAOMA_IMPS_USERNAME");
  const std::string imps_password = value("OTAOMA_IMPS_PASSWORD");
  const std::string sync_host = value("OTAOMA_SYNCML_HOSTADDR", kHostValue);
  const std::string sync_auth_name = value("OTAOMA_SYNCML_AAUTHNAME");
  const std::string sync_auth_secret = value("OTAOMA_SYNCML_AAUTHSECRET");
  SyncResource resources[3];
  const char* const kResourceNames[] = {"CONTACTS", "CALENDAR", "NOTES"};
  const char* const kAcceptDefaults[] = {"text/x-vcard", "text/x-vcalendar", "text/plain"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string p = std::string("OTAOMA_SYNCML_") + kResourceNames[i] + "_";
    resources[i].uri = value(p + "URI", kUrlValue);
    resources[i].name = value(p + "NAME");
    resources[i].accept = value(p + "AACCEPT", kUrlValue);
    if (resources[i].accept.empty()) resources[i].accept = kAcceptDefaults[i];
  }
  const uint32_t email_app = OtaLeadingNumber(value("OTAOMA_EMAIL_APPID", kNumberValue));
  const std::string email_name = value("OTAOMA_EMAIL_AAUTHNAME");
  const std::string email_secret = value("OTAOMA_EMAIL_AAUTHSECRET");
  const std::string email_from = value("OTAOMA_EMAIL_FROM", kUrlValue);
  const std::string email_in = value("OTAOMA_EMAIL_INADDR", kUrlValue);
  const uint32_t email_in_port =
      OtaLeadingNumber(value("OTAOMA_EMAIL_INADDR_PORTNBR", kNumberValue));
  std::string email_out = value("OTAOMA_EMAIL_OUTADDR", kUrlValue);
  uint32_t email_out_port = OtaLeadingNumber(value("OTAOMA_EMAIL_OUTADDR_PORTNBR", kNumberValue));
  const bool smtp_auth = IsTrueSetting(value("OTAOMA_EMAIL_SMTPAUTH", kNumberValue));
  const bool start_tls = IsTrueSetting(value("OTAOMA_EMAIL_STARTTLS", kNumberValue));

  // Names the request leaves out.
  if (napdef_name.empty()) napdef_name = !bootstrap_name.empty() ? bootstrap_name : logical_name;
  if (logical_name.empty()) logical_name = napdef_name;
  if (napid.empty()) napid = Replaced(napdef_name, ' ', '_') + "_NAPID";
  if (proxy_address_type.empty()) {
    proxy_address_type = DigitsAndDotsOnly(proxy_address) ? "IPV4" : "ALPHA";
  }
  if (nap_address_type.empty()) {
    if (platform::EqualsNoCase(bearer, "GSM-GPRS")) {
      nap_address_type = "APN";
    } else if (platform::EqualsNoCase(bearer, "GSM-CSD")) {
      nap_address_type = "E164";
    }
  }
  const bool blank_proxy = platform::EqualsNoCase(proxy_address, kBlankAddress);
  if (blank_proxy) {
    proxy_address_type = "ALPHA";
    if (IsWspPort(port_number)) {
      port_number.clear();
      port_service.clear();
    }
  }
  if (port_service.empty() && !port_number.empty()) {
    for (const WspPortService& s : kWspServices) {
      if (platform::EqualsNoCase(port_number, s.port)) port_service = s.service;
    }
  }
  if (proxy_id.empty()) proxy_id = napdef_name + "_Proxy";
  if (physical_id.empty()) physical_id = napdef_name + "_PhProxy";

  const bool has_napdef = !nap_address.empty();
  const bool has_proxy = has_napdef && !proxy_address.empty();

  OtaDocumentText doc;
  doc.Line("<wap-provisioningdoc>");
  if (!bootstrap_name.empty()) {
    doc.Line("<characteristic type=\"BOOTSTRAP\">");
    doc.Parm("NAME", bootstrap_name);
    if (!nap_address.empty() && !proxy_address.empty() && !proxy_id.empty()) {
      doc.Parm("PROXY-ID", proxy_id);
    }
    doc.Line("</characteristic>");
  }
  if (has_napdef) {
    doc.Line("<characteristic type=\"NAPDEF\">");
    doc.Parm("NAME", napdef_name);
    doc.Parm("NAPID", napid);
    doc.Parm("BEARER", bearer);
    doc.Parm("NAP-ADDRESS", nap_address);
    doc.Parm("NAP-ADDRTYPE", nap_address_type);
    doc.Parm("CALLTYPE", call_type);
    doc.Parm("LINKSPEED", link_speed);
    if (proxy_address.empty() || blank_proxy) doc.Line("<parm name=\"INTERNET\"/>");
    if (!auth_name.empty() || !auth_secret.empty()) {
      if (auth_type.empty()) auth_type = "PAP";
      doc.Line("<characteristic type=\"NAPAUTHINFO\">");
      doc.Parm("AUTHTYPE", auth_type);
      doc.Parm("AUTHNAME", auth_name);
      doc.Parm("AUTHSECRET", auth_secret);
      doc.Line("</characteristic>");
    }
    doc.Line("</characteristic>");
    if (has_proxy) {
      doc.Line("<characteristic type=\"PXLOGICAL\">");
      doc.Parm("NAME", logical_name);
      doc.Parm("PROXY-ID", proxy_id);
      doc.Parm("STARTPAGE", start_page);
      if (!proxy_auth_id.empty() || !proxy_auth_pw.empty()) {
        if (proxy_auth_type.empty()) proxy_auth_type = "HTTP-BASIC";
        doc.Line("<characteristic type=\"PXAUTHINFO\">");
        doc.Parm("PXAUTH-TYPE", proxy_auth_type);
        doc.Parm("PXAUTH-ID", proxy_auth_id);
        doc.Parm("PXAUTH-PW", proxy_auth_pw);
        doc.Line("</characteristic>");
      }
      doc.Line("<characteristic type=\"PXPHYSICAL\">");
      doc.Parm("PHYSICAL-PROXY-ID", physical_id);
      if (blank_proxy) {
        doc.Line("<parm name=\"PXADDR\" value=\"\"/>");
      } else {
        doc.Parm("PXADDR", proxy_address);
      }
      doc.Parm("PXADDRTYPE", proxy_address_type);
      // The physical proxy always reaches the network through this access point.
      doc.Parm("TO-NAPID", napid);
      if (!port_number.empty() || !port_service.empty()) {
        doc.Line("<characteristic type=\"PORT\">");
        doc.Parm("PORTNBR", port_number);
        doc.Parm("SERVICE", port_service);
        doc.Line("</characteristic>");
      }
      doc.Line("</characteristic>");
      doc.Line("</characteristic>");
    }
  } else {
    // Without an access point the applications use the phone's own.
    napid = "INTERNET";
    proxy_id.clear();
    proxy_address.clear();
  }

  // An application reaches its server through the proxy when there is one,
  // else through the access point.
  const auto reference = [&] {
    if (!proxy_address.empty() && !proxy_id.empty()) {
      doc.Parm("TO-PROXY", proxy_id);
    } else {
      doc.Parm("TO-NAPID", napid);
    }
  };
  if (!start_page.empty()) {
    doc.Line("<characteristic type=\"APPLICATION\">");
    doc.Line("<parm name=\"APPID\" value=\"w2\"/>");
    doc.Parm("NAME", bootstrap_name);
    reference();
    doc.Line("<characteristic type=\"RESOURCE\">");
    doc.Parm("NAME", bootstrap_name);
    doc.Parm("URI", start_page);
    doc.Line("<parm name=\"STARTPAGE\"/>");
    doc.Line("</characteristic>");
    doc.Line("</characteristic>");
  }
  if (!mms_centre.empty()) {
    doc.Line("<characteristic type=\"APPLICATION\">");
    doc.Line("<parm name=\"APPID\" value=\"w4\"/>");
    doc.Parm("NAME", bootstrap_name);
    reference();
    doc.Parm("ADDR", mms_centre);
    doc.Line("</characteristic>");
  }
  if (!imps_host.empty()) {
    doc.Line("<characteristic type=\"APPLICATION\">");
    doc.Line("<parm name=\"APPID\" value=\"wA\"/>");
    reference();
    doc.Parm("NAME", bootstrap_name);
    doc.Parm("ADDR", imps_host);
    if (!imps_user.empty()) {
      doc.Line("<characteristic type=\"APPAUTH\">");
      doc.Line("<parm name=\"AAUTHLEVEL\" value=\"APPSRV\"/>");
      doc.Parm("AAUTHNAME", imps_user);
      doc.Parm("AAUTHSECRET", imps_password);
      doc.Line("</characteristic>");
    }
    doc.Line("</characteristic>");
  }
  if (!sync_host.empty()) {
    doc.Line("<characteristic type=\"APPLICATION\">");
    doc.Line("<parm name=\"APPID\" value=\"w5\"/>");
    reference();
    doc.Parm("NAME", bootstrap_name);
    doc.Parm("ADDR", sync_host);
    for (const SyncResource& resource : resources) {
      if (resource.uri.empty()) continue;
      doc.Line("<characteristic type=\"RESOURCE\">");
      doc.Parm("URI", resource.uri);
      doc.Parm("NAME", resource.name);
      doc.Parm("AACCEPT", resource.accept);
      doc.Line("</characteristic>");
    }
    if (!sync_auth_name.empty()) {
      doc.Line("<characteristic type=\"APPAUTH\">");
      doc.Parm("AAUTHNAME", sync_auth_name);
      doc.Parm("AAUTHSECRET", sync_auth_secret);
      doc.Line("</characteristic>");
    }
    doc.Line("</characteristic>");
  }
  if (email_app != 0 && !email_name.empty() && !email_from.empty() && !email_in.empty()) {
    if (email_out.empty()) email_out = email_in;
    if (email_out_port == 0) email_out_port = 25;
    const std::string& provider = !bootstrap_name.empty() ? bootstrap_name : email_from;
    const auto port = [&](uint32_t number) {
      doc.Line("<characteristic type=\"PORT\">");
      doc.Line(StringPrintf("<parm name=\"PORTNBR\" value=\"%u\"/>", number));
      if (start_tls) doc.Line("<parm name=\"SERVICE\" value=\"STARTTLS\"/>");
      doc.Line("</characteristic>");
    };
    // Outgoing mail.
    doc.Line("<characteristic type=\"APPLICATION\">");
    doc.Line("<parm name=\"APPID\" value=\"25\"/>");
    doc.Parm("PROVIDER-ID", provider);
    doc.Parm("TO-NAPID", napid);
    doc.Parm("FROM", email_from);
    doc.Line("<characteristic type=\"APPADDR\">");
    doc.Parm("ADDR", email_out);
    port(email_out_port);
    doc.Line("</characteristic>");
    if (smtp_auth) {
      doc.Line("<characteristic type=\"APPAUTH\">");
      doc.Line("<parm name=\"AAUTHTYPE\" value=\"LOGIN\"/>");
      doc.Parm("AAUTHNAME", email_name);
      doc.Parm("AAUTHSECRET", email_secret);
      doc.Line("</characteristic>");
    }
    doc.Line("</characteristic>");
    // Incoming mail.
    doc.Line("<characteristic type=\"APPLICATION\">");
    doc.Line(StringPrintf("<parm name=\"APPID\" value=\"%u\"/>", email_app));
    doc.Parm("PROVIDER-ID", provider);
    doc.Parm("TO-NAPID", napid);
    doc.Line("<characteristic type=\"APPADDR\">");
    doc.Parm("ADDR", email_in);
    port(email_in_port != 0 ? email_in_port : email_app);
    doc.Line("</characteristic>");
    doc.Line("<characteristic type=\"APPAUTH\">");
    doc.Parm("AAUTHNAME", email_name);
    doc.Parm("AAUTHSECRET", email_secret);
    doc.Line("</characteristic>");
    doc.Line("</characteristic>");
  }
  doc.Line("</wap-provisioningdoc>");
  return doc.str();
}

OtaOutcome SubmitOtaOmaProvisioning(const WebRequest& request, const Submission& s,
                                    const OtaSettings& settings) {
  OtaDocument document;
  document.reference = NextConcatReference();
  document.values = OtaRequestValues::FromRequest(request);
  document.xml = BuildOmaProvisioningDocument(request);
  document.kind = OtaContentKind::kOmaProvisioning;
  document.log_type = "OTAOMA";
  document.invalid_what = "OTA OMA File";
  return SendOtaDocument(request, s, settings, document);
}

}  // namespace gw
