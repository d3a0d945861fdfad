#include "web/ota_settings.h"

#include <algorithm>
#include <initializer_list>

#include "core/base64.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "platform/os/dir_list.h"
#include "web/ota_provisioning.h"

namespace gw {
namespace {

// Widths of the parameters (characters kept).
constexpr size_t kShortValue = 49;
constexpr size_t kUrlValue = 99;
constexpr size_t kHostValue = 149;
constexpr size_t kPortValue = 19;

bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [value](std::string_view w) { return platform::EqualsNoCase(value, w); });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

OtaBuiltDocument Invalid(std::string message) {
  OtaBuiltDocument d;
  d.error = std::move(message);
  return d;
}

// ---- SyncML ----

// One remote database of the SyncML settings.
struct SyncDatabase {
  std::string uri, content_type, version, name, user, password, scheme;
};

SyncDatabase ReadDatabase(const WebRequest& r, std::string_view prefix) {
  const std::string p = "OTASYNCML_" + std::string(prefix) + "_";
  SyncDatabase d;
  d.uri = RequestValue(r, p + "URI", kUrlValue);
  d.content_type = RequestValue(r, p + "CTTYPE", kShortValue);
  d.version = RequestValue(r, p + "CTVER", kShortValue);
  d.name = RequestValue(r, p + "NAME", kShortValue);
  d.user = RequestValue(r, p + "USERNAME", kShortValue);
  d.password = RequestValue(r, p + "PASSWORD", kShortValue);
  d.scheme = RequestValue(r, p + "AUTHSCHEME", kShortValue);
  return d;
}

struct SyncCredentials {
  std::string user, password, scheme;
};

SyncCredentials ReadCredentials(const WebRequest& r, std::string_view prefix) {
  const std::string p = "OTASYNCML_" + std::string(prefix) + "_";
  return {RequestValue(r, p + "USERNAME", kShortValue),
          RequestValue(r, p + "PASSWORD", kShortValue),
          RequestValue(r, p + "AUTHSCHEME", kShortValue)};
}

// "BASIC" and "DIGEST" become their numbers; other words stay.
void SchemeNumber(std::string& scheme) {
  if (platform::EqualsNoCase(scheme, "BASIC")) {
    scheme = "1";
  } else if (platform::EqualsNoCase(scheme, "DIGEST")) {
    scheme = "2";
  }
}

std::string Base64(std::string_view text) {
  return EncodeBase64Buffer(text);
}

// The Auth block of a database or of a level: only with a user name.
void WriteAuth(OtaDocumentText& doc, const std::string& level, const std::string& scheme,
               const std::string& user, const std::string& password) {
  if (user.empty()) return;
  doc.Line("<Auth>");
  if (!level.empty()) doc.Line("<AuthLevel>" + level + "</AuthLevel>");
  doc.Element("AuthScheme", scheme);
  doc.Element("Username", user);
  if (!password.empty()) doc.Element("Cred", Base64(password));
  doc.Line("</Auth>");
}

}  // namespace

OtaBuiltDocument BuildBrowserSettingsDocument(const WebRequest& r) {
  auto value = [&r](std::string_view name, size_t max = kShortValue) {
    return RequestValue(r, name, max);
  };
  const std::string bearer = value("OTA_BEARER");
  const std::string name = value("OTA_NAME");
  const std::string proxy = value("OTA_PROXY");
  const std::string port = value("OTA_PORT");
  const std::string ppp_auth_type = value("OTA_PPP_AUTHTYPE");
  const std::string ppp_auth_name = value("OTA_PPP_AUTHNAME");
  const std::string ppp_auth_secret = value("OTA_PPP_AUTHSECRET");
  const std::string ppp_login_type = value("OTA_PPP_LOGINTYPE");
  const std::string proxy_type = value("OTA_PROXY_TYPE");
  const std::string proxy_auth_name = value("OTA_PROXY_AUTHNAME");
  const std::string proxy_auth_secret = value("OTA_PROXY_AUTHSECRET");
  const std::string proxy_login_type = value("OTA_PROXY_LOGINTYPE");
  const std::string csd_dial_string = value("OTA_CSD_DIALSTRING");
  const std::string csd_call_type = value("OTA_CSD_CALLTYPE");
  const std::string csd_call_speed = value("OTA_CSD_CALLSPEED");
  std::string isp_name = value("OTA_ISP_NAME");
  const std::string smsc_address = value("OTA_SMS_SMSC_ADDRESS");
  const std::string ussd_code = value("OTA_USSD_SERVICE_CODE");
  const std::string access_point = value("OTA_GPRS_ACCESSPOINTNAME");
  const std::string url = value("OTA_URL", kUrlValue);
  const std::string mms_url = value("OTA_MMSURL", kUrlValue);
  std::string bookmark_name = value("OTA_BOOKMARK_NAME");
  std::string bookmark_url = value("OTA_BOOKMARK_URL", kUrlValue);
  const std::string id = value("OTA_ID");

  const auto invalid = [](const char* parameter, const std::string& v) {
    return Invalid(StringPrintf("Invalid value for %s:  %s", parameter, v.c_str()));
  };
  if (bearer.empty()) return Invalid("OTA_BEARER parameter missing");
  if (!IsOneOf(bearer, {"GSM/CSD", "GPRS", "GSM/SMS", "GSM/USSD", "IS-136/CSD"})) {
    return invalid("OTA_BEARER", bearer);
  }
  if (name.empty()) return Invalid("OTA_NAME parameter missing");
  if (proxy.empty()) return Invalid("OTA_PROXY parameter missing");
  std::string dotted = proxy;
  if (IsOneOf(bearer, {"GSM/CSD", "GPRS"}) && !IsDottedIPv4Address(dotted)) {
    return Invalid(StringPrintf("OTA_PROXY (%s) is not a valid IP address", proxy.c_str()));
  }
  if (!ppp_auth_type.empty() && !IsOneOf(ppp_auth_type, {"PAP", "CHAP", "MS-CHAP"})) {
    return invalid("OTA_PPP_AUTHTYPE", ppp_auth_type);
  }
  if (!ppp_login_type.empty() && !IsOneOf(ppp_login_type, {"AUTOMATIC", "MANUAL"})) {
    return invalid("OTA_PPP_LOGINTYPE", ppp_login_type);
  }
  if (!proxy_login_type.empty() && !IsOneOf(proxy_login_type, {"AUTOMATIC", "MANUAL"})) {
    return invalid("OTA_PROXY_LOGINTYPE", proxy_login_type);
  }
  if (!port.empty() && OtaLeadingNumber(port) == 0) return invalid("OTA_PORT", port);
  if (!csd_call_type.empty() && !IsOneOf(csd_call_type, {"ANALOGUE", "ISDN"})) {
    return invalid("OTA_CSD_CALLTYPE", csd_call_type);
  }
  if (!csd_call_speed.empty() && !IsOneOf(csd_call_speed, {"AUTO", "9600", "14400", "19200",
                                                           "28800", "38400", "43200", "57600"})) {
    return invalid("OTA_CSD_CALLSPEED", csd_call_speed);
  }

  if (isp_name.empty()) isp_name = name;
  if (!url.empty() && !platform::EqualsNoCase(url, mms_url)) {
    // The URL is also sent as a bookmark.
    if (bookmark_name.empty()) bookmark_name = name;
    if (bookmark_url.empty()) bookmark_url = url;
  }

  OtaDocumentText doc;
  doc.Line("<CHARACTERISTIC-LIST>");
  doc.Line("<CHARACTERISTIC TYPE=\"ADDRESS\">");
  doc.UpperParm("BEARER", bearer);
  doc.UpperParm("PROXY", proxy);
  doc.UpperParm("PORT", port.empty() ? "9201" : port);
  if (!platform::EqualsNoCase(ppp_login_type, "AUTOMATIC")) {
    doc.UpperParm("PPP_LOGINTYPE", ppp_login_type);
  }
  doc.UpperParm("PROXY_TYPE", proxy_type);
  doc.UpperParm("PROXY_AUTHNAME", proxy_auth_name);
  doc.UpperParm("PROXY_AUTHSECRET", proxy_auth_secret);
  if (!platform::EqualsNoCase(proxy_login_type, "AUTOMATIC") || !proxy_auth_name.empty() ||
      !proxy_auth_secret.empty()) {
    doc.UpperParm("PROXY_LOGINTYPE", proxy_login_type);
  }
  doc.UpperParm("CSD_DIALSTRING", csd_dial_string);
  doc.UpperParm("CSD_CALLTYPE", csd_call_type);
  doc.UpperParm("CSD_CALLSPEED", csd_call_speed);
  doc.UpperParm("SMS_SMSC_ADDRESS", smsc_address);
  doc.UpperParm("USSD_SERVICE_CODE", ussd_code);
  doc.UpperParm("GPRS_ACCESSPOINTNAME", access_point);
  doc.UpperParm("PPP_AUTHTYPE", ppp_auth_type);
  doc.UpperParm("PPP_AUTHNAME", ppp_auth_name);
  doc.UpperParm("PPP_AUTHSECRET", ppp_auth_secret);
  doc.UpperParm("ISP_NAME", isp_name);
  doc.Line("</CHARACTERISTIC>");
  if (!url.empty()) doc.Line("<CHARACTERISTIC TYPE=\"URL\" VALUE=\"" + OtaXmlValue(url) + "\"/>");
  if (!mms_url.empty()) {
    doc.Line("<CHARACTERISTIC TYPE=\"MMSURL\" VALUE=\"" + OtaXmlValue(mms_url) + "\"/>");
  }
  doc.Line("<CHARACTERISTIC TYPE=\"NAME\">");
  doc.UpperParm("NAME", name);
  doc.Line("</CHARACTERISTIC>");
  if (!bookmark_name.empty() && !bookmark_url.empty() &&
      !platform::EqualsNoCase(bookmark_url, mms_url)) {
    doc.Line("<CHARACTERISTIC TYPE=\"BOOKMARK\">");
    doc.UpperParm("NAME", bookmark_name);
    doc.UpperParm("URL", bookmark_url);
    doc.Line("</CHARACTERISTIC>");
  }
  if (!id.empty()) {
    doc.Line("<CHARACTERISTIC TYPE=\"ID\">");
    doc.UpperParm("NAME", id);
    doc.Line("</CHARACTERISTIC>");
  }
  doc.Line("</CHARACTERISTIC-LIST>");
  OtaBuiltDocument d;
  d.xml = doc.str();
  return d;
}

OtaBuiltDocument BuildSyncMlSettingsDocument(const WebRequest& r, bool& oma_form) {
  oma_form = platform::EqualsNoCase(RequestValue(r, "OTASYNCML_TYPE", kShortValue), "OMA");
  std::string name = RequestValue(r, "OTASYNCML_NAME", kShortValue);
  std::string host = RequestValue(r, "OTASYNCML_HOSTADDR", kHostValue);
  const std::string port = RequestValue(r, "OTASYNCML_PORT", kPortValue);
  SyncDatabase contacts = ReadDatabase(r, "CONTACTS");
  SyncDatabase calendar = ReadDatabase(r, "CALENDAR");
  SyncDatabase task = ReadDatabase(r, "TASK");
  SyncDatabase notes = ReadDatabase(r, "NOTES");
  SyncCredentials server = ReadCredentials(r, "SERVER");
  SyncCredentials http = ReadCredentials(r, "HTTP");
  SyncCredentials obex = ReadCredentials(r, "OBEX");
  const std::string conref_type = RequestValue(r, "OTASYNCML_CONREF_CONTYPE", kShortValue);
  const std::string conref_id = RequestValue(r, "OTASYNCML_CONREF_REFID", kShortValue);
  const std::string conref_bearer = RequestValue(r, "OTASYNCML_CONREF_BEARER", kShortValue);
  const std::string conref_addr_type = RequestValue(r, "OTASYNCML_CONREF_ADDRTYPE", kShortValue);
  const std::string conref_addr = RequestValue(r, "OTASYNCML_CONREF_ADDR", kShortValue);

  if (name.empty()) name = "SyncML Settings";
  if (host.empty()) return Invalid("OTASYNCML_HOSTADDR parameter required");
  if (contacts.uri.empty() && calendar.uri.empty()) {
    return Invalid("OTASYNCML_CONTACTS_URI or OTASYNCML_CALENDAR_URI parameter required");
  }

  // Defaults: names, scheme numbers, content types, their versions, the
  // task filter and the host's scheme.
  auto defaulted = [](std::string& v, const char* d) {
    if (v.empty()) v = d;
  };
  defaulted(contacts.name, "Contacts");
  defaulted(calendar.name, "Calendar");
  defaulted(task.name, "Task");
  defaulted(notes.name, "Notes");
  for (std::string* scheme : {&contacts.scheme, &calendar.scheme, &task.scheme, &notes.scheme,
                              &server.scheme, &http.scheme, &obex.scheme}) {
    SchemeNumber(*scheme);
  }
  defaulted(contacts.content_type, "text/x-vcard");
  defaulted(calendar.content_type, "text/x-vcalendar");
  defaulted(task.content_type, "text/x-vcalendar");
  defaulted(notes.content_type, "text/plain");
  if (contacts.version.empty()) {
    contacts.version = platform::EqualsNoCase(contacts.content_type, "text/x-vcard") ? "2.1"
                       : platform::EqualsNoCase(contacts.content_type, "text/vcard") ? "3.0"
                                                                                     : "1.0";
  }
  for (SyncDatabase* d : {&calendar, &task}) {
    if (d->version.empty()) {
      d->version = platform::EqualsNoCase(d->content_type, "text/calendar") ? "2.0" : "1.0";
    }
  }
  defaulted(notes.version, "1.0");
  if (!task.uri.empty() && FindTextNoCase(task.uri, "?TODO") == std::string::npos) {
    task.uri += "?TODO";
  }
  if (!StartsWithNoCase(host, "http://") && !StartsWithNoCase(host, "https://")) {
    host.insert(0, "http://");
  }

  OtaDocumentText doc;
  if (oma_form) {
    doc.Line("<wap-provisioningdoc>");
    doc.Line("<characteristic type=\"APPLICATION\">");
    doc.Line("<parm name=\"APPID\" value=\"w5\"/>");
    doc.Parm("TO-NAPID", conref_id);
    doc.Parm("NAME", name);
    doc.Parm("ADDR", host);
    for (const SyncDatabase* d : {&contacts, &calendar}) {
      if (d->uri.empty()) continue;
      doc.Line("<characteristic type=\"RESOURCE\">");
      doc.Parm("URI", d->uri);
      doc.Parm("NAME", d->name);
      doc.Parm("AACCEPT", d->content_type);
      doc.Line("</characteristic>");
    }
    if (!server.user.empty()) {
      doc.Line("<characteristic type=\"APPAUTH\">");
      doc.Parm("AAUTHNAME", server.user);
      doc.Parm("AAUTHSECRET", server.password);
      doc.Line("</characteristic>");
    }
    doc.Line("</characteristic>");
    doc.Line("</wap-provisioningdoc>");
  } else {
    doc.Line("<SyncSettings>");
    doc.Line("<Version>1.0</Version>");
    doc.Element("HostAddr", host);
    doc.Element("Port", port);
    for (const SyncDatabase* d : {&contacts, &calendar, &task, &notes}) {
      if (d->uri.empty()) continue;
      doc.Line("<RemoteDB>");
      doc.Element("CTType", d->content_type);
      doc.Element("CTVer", d->version);
      doc.Element("URI", d->uri);
      doc.Element("Name", d->name);
      WriteAuth(doc, "", d->scheme, d->user, d->password);
      doc.Line("</RemoteDB>");
    }
    doc.Element("Name", name);
    WriteAuth(doc, "1", server.scheme, server.user, server.password);
    WriteAuth(doc, "2", http.scheme, http.user, http.password);
    WriteAuth(doc, "3", obex.scheme, obex.user, obex.password);
    if (!conref_type.empty() || !conref_id.empty() || !conref_bearer.empty() ||
        !conref_addr_type.empty() || !conref_addr.empty()) {
      doc.Line("<ConRef>");
      doc.Element("ConType", conref_type);
      doc.Element("RefID", conref_id);
      doc.Element("Bearer", conref_bearer);
      doc.Element("AddrType", conref_addr_type);
      doc.Element("Addr", conref_addr);
      doc.Line("</ConRef>");
    }
    doc.Line("</SyncSettings>");
  }
  OtaBuiltDocument d;
  d.xml = doc.str();
  return d;
}

OtaBuiltDocument BuildImpsSettingsDocument(const WebRequest& r) {
  std::string name = RequestValue(r, "OTAIMPS_NAME", kShortValue);
  const std::string host = RequestValue(r, "OTAIMPS_HOSTADDR", kHostValue);
  const std::string user = RequestValue(r, "OTAIMPS_USERNAME", kShortValue);
  const std::string password = RequestValue(r, "OTAIMPS_PASSWORD", kShortValue);
  const std::string connection = RequestValue(r, "OTAIMPS_CONNREF", kShortValue);
  if (name.empty()) name = "IM Settings";
  if (host.empty()) return Invalid("OTAIMPS_HOSTADDR parameter required");

  OtaDocumentText doc;
  doc.Line("<WVSettings>");
  doc.Line("<WVOTAVersion>1.0</WVOTAVersion>");
  doc.Line("<WVCommon>");
  doc.Element("WVSettingsName", name);
  doc.Element("WVRefName", connection);
  doc.Line("<WVSupportedVersion>1.0</WVSupportedVersion>");
  doc.Line("<WVSupportedVersion>1.1</WVSupportedVersion>");
  if (!user.empty()) {
    doc.Element("WVUserID", user);
    doc.Element("WVPassword", password);
  }
  doc.Line("<WVPreferredProtocol/>");
  doc.Line("</WVCommon>");
  doc.Line("<WVHTTP>");
  doc.Element("WVSAPURI", host);
  doc.Line("<WVSAPFourWaySupported>T</WVSAPFourWaySupported>");
  doc.Line("</WVHTTP>");
  doc.Line("</WVSettings>");
  OtaBuiltDocument d;
  d.xml = doc.str();
  return d;
}

namespace {

OtaOutcome InvalidOutcome(const Submission& s, const std::string& error) {
  OtaOutcome o;
  o.page = InvalidParameterPage(s.who.browser, error);
  return o;
}

}  // namespace

OtaOutcome SubmitOtaBrowserSettings(const WebRequest& request, const Submission& s,
                                    const OtaSettings& settings) {
  OtaDocument document;
  document.reference = NextConcatReference();
  OtaBuiltDocument built = BuildBrowserSettingsDocument(request);
  if (!built.error.empty()) return InvalidOutcome(s, built.error);
  document.xml = std::move(built.xml);
  document.kind = OtaContentKind::kBrowserSettings;
  document.log_type = "WAPOTA";
  document.invalid_what = "OTA File";
  return SendOtaDocument(request, s, settings, document);
}

OtaOutcome SubmitOtaSyncMlSettings(const WebRequest& request, const Submission& s,
                                   const OtaSettings& settings) {
  OtaDocument document;
  document.reference = NextConcatReference();
  document.values = OtaRequestValues::FromRequest(request);
  bool oma_form = false;
  OtaBuiltDocument built = BuildSyncMlSettingsDocument(request, oma_form);
  if (!built.error.empty()) return InvalidOutcome(s, built.error);
  document.xml = std::move(built.xml);
  document.kind = oma_form ? OtaContentKind::kOmaProvisioning : OtaContentKind::kSyncMlSettings;
  document.log_type = "WAPOTASyncML";
  document.invalid_what = "OTA SyncML File";
  return SendOtaDocument(request, s, settings, document);
}

OtaOutcome SubmitOtaImpsSettings(const WebRequest& request, const Submission& s,
                                 const OtaSettings& settings) {
  OtaDocument document;
  document.reference = NextConcatReference();
  document.values = OtaRequestValues::FromRequest(request);
  OtaBuiltDocument built = BuildImpsSettingsDocument(request);
  if (!built.error.empty()) return InvalidOutcome(s, built.error);
  document.xml = std::move(built.xml);
  document.kind = OtaContentKind::kWirelessVillageSettings;
  document.log_type = "WAPOTAIMPS";
  document.invalid_what = "OTA IMPS File";
  return SendOtaDocument(request, s, settings, document);
}

bool IsOtaSubmission(SubmissionType type) {
  return type == SubmissionType::kOtaSettings || type == SubmissionType::kOtaBrowser ||
         type == SubmissionType::kSyncMl || type == SubmissionType::kImps ||
         type == SubmissionType::kOmaProvisioning;
}

OtaOutcome SubmitOtaRequest(const WebRequest& request, const Submission& s, SubmissionType type,
                            const OtaSettings& settings) {
  switch (type) {
    case SubmissionType::kOtaBrowser:
      return SubmitOtaBrowserSettings(request, s, settings);
    case SubmissionType::kSyncMl:
      return SubmitOtaSyncMlSettings(request, s, settings);
    case SubmissionType::kImps:
      return SubmitOtaImpsSettings(request, s, settings);
    case SubmissionType::kOmaProvisioning:
      return SubmitOtaOmaProvisioning(request, s, settings);
    default:
      return SubmitOtaXmlSettings(request, s, settings);
  }
}

}  // namespace gw
