#include "web/ota_provisioning.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace gw {
namespace {

std::string Build(const std::string& query) {
  return BuildOmaProvisioningDocument(WebRequest("GET /?Phone=1&" + query + " HTTP/1.0\r\n\r\n"));
}

// The lines joined, each ended by CR LF.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

TEST(OmaProvisioningDocument, AccessPointOnly) {
  EXPECT_EQ(Build("OTAOMA_NAPDEF_NAME=My+Net&OTAOMA_NAPDEF_NAP-ADDRESS=internet"
                  "&OTAOMA_NAPDEF_BEARER=GSM-GPRS"),
            Lines({"<wap-provisioningdoc>", "<characteristic type=\"NAPDEF\">",
                   "<parm name=\"NAME\" value=\"My Net\"/>",
                   "<parm name=\"NAPID\" value=\"My_Net_NAPID\"/>",
                   "<parm name=\"BEARER\" value=\"GSM-GPRS\"/>",
                   "<parm name=\"NAP-ADDRESS\" value=\"internet\"/>",
                   "<parm name=\"NAP-ADDRTYPE\" value=\"APN\"/>", "<parm name=\"INTERNET\"/>",
                   "</characteristic>", "</wap-provisioningdoc>"}));
}

TEST(OmaProvisioningDocument, StartPageWithoutAccessPoint) {
  // A proxy address without an access point makes no proxy either.
  EXPECT_EQ(
      Build("OTAOMA_BOOTSTRAP_NAME=Op&OTAOMA_PXLOGICAL_STARTPAGE=http://home/"
            "&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR=10.1.2.3"),
      Lines({"<wap-provisioningdoc>", "<characteristic type=\"BOOTSTRAP\">",
             "<parm name=\"NAME\" value=\"Op\"/>", "</characteristic>",
             "<characteristic type=\"APPLICATION\">", "<parm name=\"APPID\" value=\"w2\"/>",
             "<parm name=\"NAME\" value=\"Op\"/>", "<parm name=\"TO-NAPID\" value=\"INTERNET\"/>",
             "<characteristic type=\"RESOURCE\">", "<parm name=\"NAME\" value=\"Op\"/>",
             "<parm name=\"URI\" value=\"http://home/\"/>", "<parm name=\"STARTPAGE\"/>",
             "</characteristic>", "</characteristic>", "</wap-provisioningdoc>"}));
}

TEST(OmaProvisioningDocument, ProxyAndApplications) {
  EXPECT_EQ(
      Build(
          "OTAOMA_BOOTSTRAP_NAME=Op&OTAOMA_NAPDEF_NAP-ADDRESS=%2B4412"
          "&OTAOMA_NAPDEF_BEARER=gsm-csd&OTAOMA_NAPDEF_CALLTYPE=ANALOG-MODEM"
          "&OTAOMA_NAPDEF_NAPAUTHINFO_AUTHNAME=u&OTAOMA_PXLOGICAL_STARTPAGE=http://home/"
          "&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR=10.1.2.3"
          "&OTAOMA_PXLOGICAL_PXPHYSICAL_TO-NAPID=Elsewhere"
          "&OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR=9201&OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTH-ID=pi"
          "&OTAOMA_PLENKOURL=http://mmsc/&OTAOMA_IMPS_HOSTADDR=http://im/"
          "&OTAOMA_IMPS_USERNAME=iu&OTAOMA_IMPS_PASSWORD=ip"
          "&OTAOMA_SYNCML_HOSTADDR=http://sync/&OTAOMA_SYNCML_AAUTHNAME=su"
          "&OTAOMA_SYNCML_CONTACTS_URI=./c&OTAOMA_SYNCML_NOTES_URI=./n"
          "&OTAOMA_SYNCML_NOTES_NAME=Notes&OTAOMA_EMAIL_APPID=143&OTAOMA_EMAIL_AAUTHNAME=me"
          "&OTAOMA_EMAIL_AAUTHSECRET=pw&OTAOMA_EMAIL_FROM=me@example.com"
          "&OTAOMA_EMAIL_INADDR=mail.example.com&OTAOMA_EMAIL_SMTPAUTH=yes"
          "&OTAOMA_EMAIL_STARTTLS=1"),
      Lines({"<wap-provisioningdoc>",
             "<characteristic type=\"BOOTSTRAP\">",
             "<parm name=\"NAME\" value=\"Op\"/>",
             "<parm name=\"PROXY-ID\" value=\"Op_Proxy\"/>",
             "</characteristic>",
             "<characteristic type=\"NAPDEF\">",
             "<parm name=\"NAME\" value=\"Op\"/>",
             "<parm name=\"NAPID\" value=\"Op_NAPID\"/>",
             "<parm name=\"BEARER\" value=\"gsm-csd\"/>",
             "<parm name=\"NAP-ADDRESS\" value=\"+4412\"/>",
             "<parm name=\"NAP-ADDRTYPE\" value=\"E164\"/>",
             "<parm name=\"CALLTYPE\" value=\"ANALOG-MODEM\"/>",
             "<characteristic type=\"NAPAUTHINFO\">",
             "<parm name=\"AUTHTYPE\" value=\"PAP\"/>",
             "<parm name=\"AUTHNAME\" value=\"u\"/>",
             "</characteristic>",
             "</characteristic>",
             "<characteristic type=\"PXLOGICAL\">",
             "<parm name=\"NAME\" value=\"Op\"/>",
             "<parm name=\"PROXY-ID\" value=\"Op_Proxy\"/>",
             "<parm name=\"STARTPAGE\" value=\"http://home/\"/>",
             "<characteristic type=\"PXAUTHINFO\">",
             "<parm name=\"PXAUTH-TYPE\" value=\"HTTP-BASIC\"/>",
             "<parm name=\"PXAUTH-ID\" value=\"pi\"/>",
             "</characteristic>",
             "<characteristic type=\"PXPHYSICAL\">",
             "<parm name=\"PHYSICAL-PROXY-ID\" value=\"Op_PhProxy\"/>",
             "<parm name=\"PXADDR\" value=\"10.1.2.3\"/>",
             "<parm name=\"PXADDRTYPE\" value=\"IPV4\"/>",
             "<parm name=\"TO-NAPID\" value=\"Op_NAPID\"/>",
             "<characteristic type=\"PORT\">",
             "<parm name=\"PORTNBR\" value=\"9201\"/>",
             "<parm name=\"SERVICE\" value=\"CO-WSP\"/>",
             "</characteristic>",
             "</characteristic>",
             "</characteristic>",
             "<characteristic type=\"APPLICATION\">",
             "<parm name=\"APPID\" value=\"w2\"/>",
             "<parm name=\"NAME\" value=\"Op\"/>",
             "<parm name=\"TO-PROXY\" value=\"Op_Proxy\"/>",
             "<characteristic type=\"RESOURCE\">",
             "<parm name=\"NAME\" value=\"Op\"/>",
             "<parm name=\"URI\" value=\"http://home/\"/>",
             "<parm name=\"STARTPAGE\"/>",
             "</characteristic>",
             "</characteristic>",
             "<characteristic type=\"APPLICATION\">",
             "<parm name=\"APPID\" value=\"w4\"/>",
             "<parm name=\"NAME\" value=\"Op\"/>",
             "<parm name=\"TO-PROXY\" value=\"Op_Proxy\"/>",
             "<parm name=\"ADDR\" value=\"http://mmsc/\"/>",
             "</characteristic>",
             "<characteristic type=\"APPLICATION\">",
             "<parm name=\"APPID\" value=\"wA\"/>",
             "<parm name=\"TO-PROXY\" value=\"Op_Proxy\"/>",
             "<parm name=\"NAME\" value=\"Op\"/>",
             "<parm name=\"ADDR\" value=\"http://im/\"/>",
             "<characteristic type=\"APPAUTH\">",
             "<parm name=\"AAUTHLEVEL\" value=\"APPSRV\"/>",
             "<parm name=\"AAUTHNAME\" value=\"iu\"/>",
             "<parm name=\"AAUTHSECRET\" value=\"ip\"/>",
             "</characteristic>",
             "</characteristic>",
             "<characteristic type=\"APPLICATION\">",
             "<parm name=\"APPID\" value=\"w5\"/>",
             "<parm name=\"TO-PROXY\" value=\"Op_Proxy\"/>",
             "<parm name=\"NAME\" value=\"Op\"/>",
             "<parm name=\"ADDR\" value=\"http://sync/\"/>",
             "<characteristic type=\"RESOURCE\">",
             "<parm name=\"URI\" value=\"./c\"/>",
             "<parm name=\"AACCEPT\" value=\"text/x-vcard\"/>",
             "</characteristic>",
             "<characteristic type=\"RESOURCE\">",
             "<parm name=\"URI\" value=\"./n\"/>",
             "<parm name=\"NAME\" value=\"Notes\"/>",
             "<parm name=\"AACCEPT\" value=\"text/plain\"/>",
             "</characteristic>",
             "<characteristic type=\"APPAUTH\">",
             "<parm name=\"AAUTHNAME\" value=\"su\"/>",
             "</characteristic>",
             "</characteristic>",
             "<characteristic type=\"APPLICATION\">",
             "<parm name=\"APPID\" value=\"25\"/>",
             "<parm name=\"PROVIDER-ID\" value=\"Op\"/>",
             "<parm name=\"TO-NAPID\" value=\"Op_NAPID\"/>",
             "<parm name=\"FROM\" value=\"me@example.com\"/>",
             "<characteristic type=\"APPADDR\">",
             "<parm name=\"ADDR\" value=\"mail.example.com\"/>",
             "<characteristic type=\"PORT\">",
             "<parm name=\"PORTNBR\" value=\"25\"/>",
             "<parm name=\"SERVICE\" value=\"STARTTLS\"/>",
             "</characteristic>",
             "</characteristic>",
             "<characteristic type=\"APPAUTH\">",
             "<parm name=\"AAUTHTYPE\" value=\"LOGIN\"/>",
             "<parm name=\"AAUTHNAME\" value=\"me\"/>",
             "<parm name=\"AAUTHSECRET\" value=\"pw\"/>",
             "</characteristic>",
             "</characteristic>",
             "<characteristic type=\"APPLICATION\">",
             "<parm name=\"APPID\" value=\"143\"/>",
             "<parm name=\"PROVIDER-ID\" value=\"Op\"/>",
             "<parm name=\"TO-NAPID\" value=\"Op_NAPID\"/>",
             "<characteristic type=\"APPADDR\">",
             "<parm name=\"ADDR\" value=\"mail.example.com\"/>",
             "<characteristic type=\"PORT\">",
             "<parm name=\"PORTNBR\" value=\"143\"/>",
             "<parm name=\"SERVICE\" value=\"STARTTLS\"/>",
             "</characteristic>",
             "</characteristic>",
             "<characteristic type=\"APPAUTH\">",
             "<parm name=\"AAUTHNAME\" value=\"me\"/>",
             "<parm name=\"AAUTHSECRET\" value=\"pw\"/>",
             "</characteristic>",
             "</characteristic>",
             "</wap-provisioningdoc>"}));
}

TEST(OmaProvisioningDocument, ProxyAddressTypesAndPorts) {
  struct Case {
    const char* query;
    const char* physical;  // the PXPHYSICAL parms from PXADDR on
  };
  const Case cases[] = {
      {"PXADDR=10.1.2.3",
       "<parm name=\"PXADDR\" value=\"10.1.2.3\"/>\r\n<parm name=\"PXADDRTYPE\" value=\"IPV4\"/>"},
      {"PXADDR=proxy.example.com",
       "<parm name=\"PXADDR\" value=\"proxy.example.com\"/>\r\n"
       "<parm name=\"PXADDRTYPE\" value=\"ALPHA\"/>"},
      {"PXADDR=10.1.2.3&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDRTYPE=IPV6",
       "<parm name=\"PXADDRTYPE\" value=\"IPV6\"/>"},
      // "(blank)": an empty address of type ALPHA, and no WSP port.
      {"PXADDR=%28Blank%29&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDRTYPE=IPV4"
       "&OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR=9201",
       "<parm name=\"PXADDR\" value=\"\"/>\r\n<parm name=\"PXADDRTYPE\" value=\"ALPHA\"/>\r\n"
       "<parm name=\"TO-NAPID\" value=\"N_NAPID\"/>\r\n</characteristic>"},
      {"PXADDR=(blank)&OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR=8080",
       "<characteristic type=\"PORT\">\r\n<parm name=\"PORTNBR\" value=\"8080\"/>\r\n"
       "</characteristic>"},
      {"PXADDR=1.2.3.4&OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR=9202",
       "<parm name=\"PORTNBR\" value=\"9202\"/>\r\n<parm name=\"SERVICE\" value=\"CL-SEC-WSP\"/>"},
      {"PXADDR=1.2.3.4&OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_SERVICE=ALPHA-WSP",
       "<characteristic type=\"PORT\">\r\n<parm name=\"SERVICE\" value=\"ALPHA-WSP\"/>\r\n"},
  };
  for (const Case& c : cases) {
    const std::string xml = Build(std::string("OTAOMA_NAPDEF_NAME=N&OTAOMA_NAPDEF_NAP-ADDRESS=a"
                                              "&OTAOMA_PXLOGICAL_PXPHYSICAL_") +
                                  c.query);
    EXPECT_NE(xml.find(c.physical), std::string::npos) << c.query << "\n" << xml;
    // The proxy with "(blank)" still counts as the access point's way out.
    EXPECT_EQ(xml.find("<parm name=\"INTERNET\"/>") != std::string::npos,
              std::string(c.query).find("lank") != std::string::npos)
        << c.query;
  }
}

TEST(OmaProvisioningDocument, EmailApplications) {
  const std::string base =
      "OTAOMA_NAPDEF_NAME=N&OTAOMA_EMAIL_AAUTHNAME=me&OTAOMA_EMAIL_FROM=me@x"
      "&OTAOMA_EMAIL_INADDR=in.x";
  struct Case {
    std::string query;
    std::vector<const char*> present;
    size_t applications;
  };
  const Case cases[] = {
      {base + "&OTAOMA_EMAIL_APPID=110",
       {"<parm name=\"PROVIDER-ID\" value=\"me@x\"/>\r\n<parm name=\"TO-NAPID\" "
        "value=\"INTERNET\"/>",
        "<parm name=\"ADDR\" value=\"in.x\"/>\r\n<characteristic type=\"PORT\">\r\n"
        "<parm name=\"PORTNBR\" value=\"25\"/>\r\n</characteristic>",
        "<parm name=\"PORTNBR\" value=\"110\"/>"},
       2},
      {base + "&OTAOMA_EMAIL_APPID=143&OTAOMA_EMAIL_OUTADDR=out.x"
              "&OTAOMA_EMAIL_OUTADDR_PORTNBR=587&OTAOMA_EMAIL_INADDR_PORTNBR=993",
       {"<parm name=\"ADDR\" value=\"out.x\"/>\r\n<characteristic type=\"PORT\">\r\n"
        "<parm name=\"PORTNBR\" value=\"587\"/>",
        "<parm name=\"PORTNBR\" value=\"993\"/>"},
       2},
      {base + "&OTAOMA_EMAIL_APPID=0", {}, 0},
      {base + "&OTAOMA_EMAIL_APPID=pop", {}, 0},
      {"OTAOMA_NAPDEF_NAME=N&OTAOMA_EMAIL_APPID=110&OTAOMA_EMAIL_AAUTHNAME=me"
       "&OTAOMA_EMAIL_INADDR=in.x",
       {},
       0},
  };
  for (const Case& c : cases) {
    const std::string xml = Build(c.query);
    for (const char* p : c.present) {
      EXPECT_NE(xml.find(p), std::string::npos) << c.query << "\n" << xml;
    }
    size_t applications = 0;
    for (size_t at = xml.find("APPLICATION"); at != std::string::npos;
         at = xml.find("APPLICATION", at + 1)) {
      ++applications;
    }
    EXPECT_EQ(applications, c.applications) << c.query;
    // Without SMTPAUTH the outgoing application has no APPAUTH.
    EXPECT_EQ(xml.find("LOGIN"), std::string::npos);
  }
}

TEST(OmaProvisioningDocument, ValuesCannotAddCharacteristics) {
  const std::string xml = Build(
      "OTAOMA_BOOTSTRAP_NAME=a%22%2F%3E%3C%2Fcharacteristic%3E%3Ccharacteristic+type%3D"
      "%22NAPDEF%22%3E&OTAOMA_PXLOGICAL_STARTPAGE=http://h/%3Fa=1%26b=%24x");
  EXPECT_EQ(xml.find("type=\"NAPDEF\""), std::string::npos) << xml;
  // The name keeps its first 49 characters, escaped.
  EXPECT_NE(xml.find("value=\"a&quot;/&gt;&lt;/characteristic&gt;&lt;characteristic type="
                     "&quot;NAPDEF\"/>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("value=\"http://h/?a=1&amp;b=$$x\""), std::string::npos) << xml;
}

}  // namespace
}  // namespace gw
