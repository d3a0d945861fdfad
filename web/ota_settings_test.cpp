#include "web/ota_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "core/quota.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "core/traffic_log.h"
#include "platform/os/dir_list.h"
#include "web/push_pdu.h"

namespace gw {
namespace {

using testing_support::ReadFile;

WebRequest Get(const std::string& query) {
  return WebRequest("GET /?Phone=1&" + query + " HTTP/1.0\r\n\r\n");
}

std::string Browser(const std::string& query) {
  const OtaBuiltDocument d = BuildBrowserSettingsDocument(Get(query));
  return d.error.empty() ? d.xml : "error: " + d.error;
}

std::string SyncMl(const std::string& query, bool* oma = nullptr) {
  bool oma_form = false;
  const OtaBuiltDocument d = BuildSyncMlSettingsDocument(Get(query), oma_form);
  if (oma) *oma = oma_form;
  return d.error.empty() ? d.xml : "error: " + d.error;
}

std::string Imps(const std::string& query) {
  const OtaBuiltDocument d = BuildImpsSettingsDocument(Get(query));
  return d.error.empty() ? d.xml : "error: " + d.error;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

constexpr char kGprs[] = "OTA_BEARER=GPRS&OTA_NAME=Net&OTA_PROXY=10.0.0.1";

TEST(OtaBrowserSettings, FirstUnusableParameterIsReported) {
  struct Case {
    const char* query;
    const char* error;  // "" when the request is usable
  };
  const Case cases[] = {
      {"OTA_URL=http://a/", "OTA_BEARER parameter missing"},
      {"OTA_BEARER=CDMA&OTA_NAME=n", "Invalid value for OTA_BEARER:  CDMA"},
      {"OTA_BEARER=GPRS", "OTA_NAME parameter missing"},
      {"OTA_BEARER=GSM/SMS&OTA_NAME=n", "OTA_PROXY parameter missing"},
      {"OTA_BEARER=gprs&OTA_NAME=n&OTA_PROXY=wap.example.com",
       "OTA_PROXY (wap.example.com) is not a valid IP address"},
      {"OTA_BEARER=GSM/CSD&OTA_NAME=n&OTA_PROXY=10.0.0.256",
       "OTA_PROXY (10.0.0.256) is not a valid IP address"},
      {"OTA_BEARER=GSM/USSD&OTA_NAME=n&OTA_PROXY=wap.example.com", ""},
      {"OTA_BEARER=is-136/csd&OTA_NAME=n&OTA_PROXY=x", ""},
      {"OTA_PPP_AUTHTYPE=KERBEROS&OTA_PORT=0", "Invalid value for OTA_PPP_AUTHTYPE:  KERBEROS"},
      {"OTA_PPP_AUTHTYPE=ms-chap&OTA_PPP_LOGINTYPE=AUTO",
       "Invalid value for OTA_PPP_LOGINTYPE:  AUTO"},
      {"OTA_PROXY_LOGINTYPE=none", "Invalid value for OTA_PROXY_LOGINTYPE:  none"},
      {"OTA_PORT=0&OTA_CSD_CALLTYPE=VOICE", "Invalid value for OTA_PORT:  0"},
      {"OTA_PORT=x80", "Invalid value for OTA_PORT:  x80"},
      {"OTA_PORT=-5", "Invalid value for OTA_PORT:  -5"},
      {"OTA_PORT=8080x", ""},
      {"OTA_CSD_CALLTYPE=VOICE", "Invalid value for OTA_CSD_CALLTYPE:  VOICE"},
      {"OTA_CSD_CALLSPEED=1200", "Invalid value for OTA_CSD_CALLSPEED:  1200"},
      {"OTA_CSD_CALLTYPE=isdn&OTA_CSD_CALLSPEED=auto&OTA_PPP_LOGINTYPE=manual", ""},
  };
  for (const Case& c : cases) {
    std::string query = c.query;
    if (query.rfind("OTA_BEARER", 0) != 0 && query.rfind("OTA_URL", 0) != 0) {
      query = std::string(kGprs) + "&" + query;
    }
    const OtaBuiltDocument d = BuildBrowserSettingsDocument(Get(query));
    EXPECT_EQ(d.error, c.error) << c.query;
    EXPECT_EQ(d.xml.empty(), *c.error != '\0') << c.query;
  }
}

TEST(OtaBrowserSettings, DocumentLines) {
  EXPECT_EQ(
      Browser("OTA_BEARER=GSM/CSD&OTA_NAME=My+Net&OTA_PROXY=10.0.0.1&OTA_PORT=9203"
              "&OTA_PPP_AUTHTYPE=PAP&OTA_PPP_AUTHNAME=u&OTA_PPP_AUTHSECRET=s"
              "&OTA_PPP_LOGINTYPE=MANUAL&OTA_PROXY_TYPE=t&OTA_PROXY_AUTHNAME=pu"
              "&OTA_PROXY_AUTHSECRET=ps&OTA_PROXY_LOGINTYPE=AUTOMATIC&OTA_CSD_DIALSTRING=%2B4412"
              "&OTA_CSD_CALLTYPE=ISDN&OTA_CSD_CALLSPEED=9600&OTA_ISP_NAME=isp"
              "&OTA_SMS_SMSC_ADDRESS=%2B4470&OTA_USSD_SERVICE_CODE=*1%23"
              "&OTA_GPRS_ACCESSPOINTNAME=apn&OTA_URL=http://home/&OTA_MMSURL=http://mms/"
              "&OTA_BOOKMARK_NAME=Mark&OTA_BOOKMARK_URL=http://mark/&OTA_ID=id1"),
      "<CHARACTERISTIC-LIST>\r\n"
      "<CHARACTERISTIC TYPE=\"ADDRESS\">\r\n"
      "<PARM NAME=\"BEARER\" VALUE=\"GSM/CSD\"/>\r\n"
      "<PARM NAME=\"PROXY\" VALUE=\"10.0.0.1\"/>\r\n"
      "<PARM NAME=\"PORT\" VALUE=\"9203\"/>\r\n"
      "<PARM NAME=\"PPP_LOGINTYPE\" VALUE=\"MANUAL\"/>\r\n"
      "<PARM NAME=\"PROXY_TYPE\" VALUE=\"t\"/>\r\n"
      "<PARM NAME=\"PROXY_AUTHNAME\" VALUE=\"pu\"/>\r\n"
      "<PARM NAME=\"PROXY_AUTHSECRET\" VALUE=\"ps\"/>\r\n"
      "<PARM NAME=\"PROXY_LOGINTYPE\" VALUE=\"AUTOMATIC\"/>\r\n"
      "<PARM NAME=\"CSD_DIALSTRING\" VALUE=\"+4412\"/>\r\n"
      "<PARM NAME=\"CSD_CALLTYPE\" VALUE=\"ISDN\"/>\r\n"
      "<PARM NAME=\"CSD_CALLSPEED\" VALUE=\"9600\"/>\r\n"
      "<PARM NAME=\"SMS_SMSC_ADDRESS\" VALUE=\"+4470\"/>\r\n"
      "<PARM NAME=\"USSD_SERVICE_CODE\" VALUE=\"*1#\"/>\r\n"
      "<PARM NAME=\"GPRS_ACCESSPOINTNAME\" VALUE=\"apn\"/>\r\n"
      "<PARM NAME=\"PPP_AUTHTYPE\" VALUE=\"PAP\"/>\r\n"
      "<PARM NAME=\"PPP_AUTHNAME\" VALUE=\"u\"/>\r\n"
      "<PARM NAME=\"PPP_AUTHSECRET\" VALUE=\"s\"/>\r\n"
      "<PARM NAME=\"ISP_NAME\" VALUE=\"isp\"/>\r\n"
      "</CHARACTERISTIC>\r\n"
      "<CHARACTERISTIC TYPE=\"URL\" VALUE=\"http://home/\"/>\r\n"
      "<CHARACTERISTIC TYPE=\"MMSURL\" VALUE=\"http://mms/\"/>\r\n"
      "<CHARACTERISTIC TYPE=\"NAME\">\r\n"
      "<PARM NAME=\"NAME\" VALUE=\"My Net\"/>\r\n"
      "</CHARACTERISTIC>\r\n"
      "<CHARACTERISTIC TYPE=\"BOOKMARK\">\r\n"
      "<PARM NAME=\"NAME\" VALUE=\"Mark\"/>\r\n"
      "<PARM NAME=\"URL\" VALUE=\"http://mark/\"/>\r\n"
      "</CHARACTERISTIC>\r\n"
      "<CHARACTERISTIC TYPE=\"ID\">\r\n"
      "<PARM NAME=\"NAME\" VALUE=\"id1\"/>\r\n"
      "</CHARACTERISTIC>\r\n"
      "</CHARACTERISTIC-LIST>\r\n");

  // The least a request gives: default port and ISP name, no bookmark.
  EXPECT_EQ(
      Browser(kGprs),
      "<CHARACTERISTIC-LIST>\r\n<CHARACTERISTIC TYPE=\"ADDRESS\">\r\n"
      "<PARM NAME=\"BEARER\" VALUE=\"GPRS\"/>\r\n<PARM NAME=\"PROXY\" VALUE=\"10.0.0.1\"/>\r\n"
      "<PARM NAME=\"PORT\" VALUE=\"9201\"/>\r\n<PARM NAME=\"ISP_NAME\" VALUE=\"Net\"/>\r\n"
      "</CHARACTERISTIC>\r\n<CHARACTERISTIC TYPE=\"NAME\">\r\n"
      "<PARM NAME=\"NAME\" VALUE=\"Net\"/>\r\n</CHARACTERISTIC>\r\n"
      "</CHARACTERISTIC-LIST>\r\n");
}

TEST(OtaBrowserSettings, OptionalLinesAndBookmarkDefaults) {
  struct Case {
    const char* query;
    const char* present;  // "" for none
    const char* absent;   // "" for none
  };
  const Case cases[] = {
      {"OTA_PPP_LOGINTYPE=automatic", "", "PPP_LOGINTYPE"},
      {"OTA_PROXY_LOGINTYPE=Automatic", "", "PROXY_LOGINTYPE"},
      {"OTA_PROXY_LOGINTYPE=Automatic&OTA_PROXY_AUTHSECRET=x",
       "<PARM NAME=\"PROXY_LOGINTYPE\" VALUE=\"Automatic\"/>", ""},
      {"OTA_PROXY_LOGINTYPE=MANUAL", "<PARM NAME=\"PROXY_LOGINTYPE\" VALUE=\"MANUAL\"/>", ""},
      // The URL is a bookmark too, named after the settings.
      {"OTA_URL=http://a/",
       "<CHARACTERISTIC TYPE=\"BOOKMARK\">\r\n<PARM NAME=\"NAME\" VALUE=\"Net\"/>\r\n"
       "<PARM NAME=\"URL\" VALUE=\"http://a/\"/>\r\n</CHARACTERISTIC>",
       ""},
      // ... unless it is the MMS URL.
      {"OTA_URL=http://a/&OTA_MMSURL=HTTP://A/", "", "BOOKMARK"},
      {"OTA_BOOKMARK_NAME=b&OTA_BOOKMARK_URL=http://m/&OTA_MMSURL=http://m/", "", "BOOKMARK"},
      {"OTA_BOOKMARK_NAME=b", "", "BOOKMARK"},
  };
  for (const Case& c : cases) {
    const std::string xml = Browser(std::string(kGprs) + "&" + c.query);
    if (*c.present) {
      EXPECT_NE(xml.find(c.present), std::string::npos) << c.query << "\n" << xml;
    }
    if (*c.absent) {
      EXPECT_EQ(xml.find(c.absent), std::string::npos) << c.query << "\n" << xml;
    }
  }
}

TEST(OtaBrowserSettings, ValuesCannotAddSettings) {
  // A name that tries to close its attribute and add a proxy of its own.
  const std::string xml = Browser(
      "OTA_BEARER=GSM/SMS&OTA_PROXY=%2B4470&OTA_NAME=x%22%2F%3E%3CPARM+NAME%3D%22PROXY%22+"
      "VALUE%3D%226.6.6.6&OTA_URL=http://a/%3Fb=1%26c=%242");
  EXPECT_EQ(Count(xml, "NAME=\"PROXY\""), 1u) << xml;
  EXPECT_NE(xml.find("VALUE=\"x&quot;/&gt;&lt;PARM NAME=&quot;PROXY&quot; VALUE=&quot;6.6.6.6\""),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("VALUE=\"http://a/?b=1&amp;c=$$2\""), std::string::npos) << xml;
}

TEST(OtaSyncMlSettings, RequiredParameters) {
  EXPECT_EQ(SyncMl("OTASYNCML_NAME=n"), "error: OTASYNCML_HOSTADDR parameter required");
  EXPECT_EQ(SyncMl("OTASYNCML_HOSTADDR=h"),
            "error: OTASYNCML_CONTACTS_URI or OTASYNCML_CALENDAR_URI parameter required");
  EXPECT_EQ(SyncMl("OTASYNCML_HOSTADDR=h&OTASYNCML_TASK_URI=t&OTASYNCML_TYPE=OMA"),
            "error: OTASYNCML_CONTACTS_URI or OTASYNCML_CALENDAR_URI parameter required");
  EXPECT_EQ(Imps("OTAIMPS_NAME=n"), "error: OTAIMPS_HOSTADDR parameter required");
}

TEST(OtaSyncMlSettings, SyncSettingsDocument) {
  bool oma = true;
  EXPECT_EQ(SyncMl("OTASYNCML_HOSTADDR=sync.example.com/sync&OTASYNCML_PORT=80"
                   "&OTASYNCML_CONTACTS_URI=./contacts&OTASYNCML_CONTACTS_USERNAME=ann"
                   "&OTASYNCML_CONTACTS_PASSWORD=secret&OTASYNCML_CONTACTS_AUTHSCHEME=digest"
                   "&OTASYNCML_CALENDAR_URI=./cal&OTASYNCML_CALENDAR_CTTYPE=text/calendar"
                   "&OTASYNCML_CALENDAR_PASSWORD=nouser"
                   "&OTASYNCML_TASK_URI=./cal&OTASYNCML_SERVER_USERNAME=srv"
                   "&OTASYNCML_SERVER_AUTHSCHEME=Basic&OTASYNCML_OBEX_USERNAME=ob"
                   "&OTASYNCML_OBEX_PASSWORD=pw&OTASYNCML_OBEX_AUTHSCHEME=NTLM"
                   "&OTASYNCML_CONREF_REFID=NAP1&OTASYNCML_CONREF_BEARER=GPRS",
                   &oma),
            "<SyncSettings>\r\n"
            "<Version>1.0</Version>\r\n"
            "<HostAddr>http://sync.example.com/sync</HostAddr>\r\n"
            "<Port>80</Port>\r\n"
            "<RemoteDB>\r\n<CTType>text/x-vcard</CTType>\r\n<CTVer>2.1</CTVer>\r\n"
            "<URI>./contacts</URI>\r\n<Name>Contacts</Name>\r\n"
            "<Auth>\r\n<AuthScheme>2</AuthScheme>\r\n<Username>ann</Username>\r\n"
            "<Cred>c2VjcmV0</Cred>\r\n</Auth>\r\n</RemoteDB>\r\n"
            "<RemoteDB>\r\n<CTType>text/calendar</CTType>\r\n<CTVer>2.0</CTVer>\r\n"
            "<URI>./cal</URI>\r\n<Name>Calendar</Name>\r\n</RemoteDB>\r\n"
            "<RemoteDB>\r\n<CTType>text/x-vcalendar</CTType>\r\n<CTVer>1.0</CTVer>\r\n"
            "<URI>./cal?TODO</URI>\r\n<Name>Task</Name>\r\n</RemoteDB>\r\n"
            "<Name>SyncML Settings</Name>\r\n"
            "<Auth>\r\n<AuthLevel>1</AuthLevel>\r\n<AuthScheme>1</AuthScheme>\r\n"
            "<Username>srv</Username>\r\n</Auth>\r\n"
            "<Auth>\r\n<AuthLevel>3</AuthLevel>\r\n<AuthScheme>NTLM</AuthScheme>\r\n"
            "<Username>ob</Username>\r\n<Cred>cHc=</Cred>\r\n</Auth>\r\n"
            "<ConRef>\r\n<RefID>NAP1</RefID>\r\n<Bearer>GPRS</Bearer>\r\n</ConRef>\r\n"
            "</SyncSettings>\r\n");
  EXPECT_FALSE(oma);
}

TEST(OtaSyncMlSettings, Defaults) {
  struct Case {
    const char* query;
    const char* present;
  };
  const Case cases[] = {
      {"OTASYNCML_CONTACTS_CTTYPE=TEXT/VCARD", "<CTType>TEXT/VCARD</CTType>\r\n<CTVer>3.0</CTVer>"},
      {"OTASYNCML_CONTACTS_CTTYPE=text/directory", "<CTVer>1.0</CTVer>"},
      {"OTASYNCML_CONTACTS_CTVER=9", "<CTType>text/x-vcard</CTType>\r\n<CTVer>9</CTVer>"},
      {"OTASYNCML_NOTES_URI=./n",
       "<CTType>text/plain</CTType>\r\n<CTVer>1.0</CTVer>\r\n"
       "<URI>./n</URI>\r\n<Name>Notes</Name>"},
      {"OTASYNCML_TASK_URI=./t%3Ftodo", "<URI>./t?todo</URI>"},
      {"OTASYNCML_HTTP_USERNAME=h&OTASYNCML_HTTP_AUTHSCHEME=basic",
       "<AuthLevel>2</AuthLevel>\r\n<AuthScheme>1</AuthScheme>\r\n<Username>h</Username>"},
      {"OTASYNCML_HOSTADDR=HTTPS://secure/", "<HostAddr>HTTPS://secure/</HostAddr>"},
      {"OTASYNCML_NAME=Office", "<Name>Office</Name>\r\n</SyncSettings>"},
  };
  for (const Case& c : cases) {
    const std::string xml =
        SyncMl(std::string(c.query) + "&OTASYNCML_HOSTADDR=h&OTASYNCML_CONTACTS_URI=./c");
    EXPECT_NE(xml.find(c.present), std::string::npos) << c.query << "\n" << xml;
  }
}

TEST(OtaSyncMlSettings, OmaForm) {
  bool oma = false;
  EXPECT_EQ(SyncMl("OTASYNCML_TYPE=oma&OTASYNCML_HOSTADDR=h&OTASYNCML_CONTACTS_URI=./c"
                   "&OTASYNCML_CALENDAR_URI=./k&OTASYNCML_TASK_URI=./t&OTASYNCML_PORT=80"
                   "&OTASYNCML_SERVER_USERNAME=s&OTASYNCML_SERVER_PASSWORD=p"
                   "&OTASYNCML_HTTP_USERNAME=h&OTASYNCML_CONREF_REFID=NAP1",
                   &oma),
            "<wap-provisioningdoc>\r\n"
            "<characteristic type=\"APPLICATION\">\r\n"
            "<parm name=\"APPID\" value=\"w5\"/>\r\n"
            "<parm name=\"TO-NAPID\" value=\"NAP1\"/>\r\n"
            "<parm name=\"NAME\" value=\"SyncML Settings\"/>\r\n"
            "<parm name=\"ADDR\" value=\"http://h\"/>\r\n"
            "<characteristic type=\"RESOURCE\">\r\n<parm name=\"URI\" value=\"./c\"/>\r\n"
            "<parm name=\"NAME\" value=\"Contacts\"/>\r\n"
            "<parm name=\"AACCEPT\" value=\"text/x-vcard\"/>\r\n</characteristic>\r\n"
            "<characteristic type=\"RESOURCE\">\r\n<parm name=\"URI\" value=\"./k\"/>\r\n"
            "<parm name=\"NAME\" value=\"Calendar\"/>\r\n"
            "<parm name=\"AACCEPT\" value=\"text/x-vcalendar\"/>\r\n</characteristic>\r\n"
            "<characteristic type=\"APPAUTH\">\r\n<parm name=\"AAUTHNAME\" value=\"s\"/>\r\n"
            "<parm name=\"AAUTHSECRET\" value=\"p\"/>\r\n</characteristic>\r\n"
            "</characteristic>\r\n"
            "</wap-provisioningdoc>\r\n");
  EXPECT_TRUE(oma);
}

TEST(OtaImpsSettings, Document) {
  EXPECT_EQ(Imps("OTAIMPS_HOSTADDR=http://im/&OTAIMPS_USERNAME=u&OTAIMPS_PASSWORD=p%3C"
                 "&OTAIMPS_CONNREF=gprs"),
            "<WVSettings>\r\n<WVOTAVersion>1.0</WVOTAVersion>\r\n<WVCommon>\r\n"
            "<WVSettingsName>IM Settings</WVSettingsName>\r\n<WVRefName>gprs</WVRefName>\r\n"
            "<WVSupportedVersion>1.0</WVSupportedVersion>\r\n"
            "<WVSupportedVersion>1.1</WVSupportedVersion>\r\n<WVUserID>u</WVUserID>\r\n"
            "<WVPassword>p&lt;</WVPassword>\r\n<WVPreferredProtocol/>\r\n</WVCommon>\r\n"
            "<WVHTTP>\r\n<WVSAPURI>http://im/</WVSAPURI>\r\n"
            "<WVSAPFourWaySupported>T</WVSAPFourWaySupported>\r\n</WVHTTP>\r\n"
            "</WVSettings>\r\n");
  // A password alone is not written, and the host gets no scheme.
  const std::string xml = Imps("OTAIMPS_HOSTADDR=im.example.com&OTAIMPS_PASSWORD=p");
  EXPECT_EQ(xml.find("WVPassword"), std::string::npos);
  EXPECT_EQ(xml.find("WVUserID"), std::string::npos);
  EXPECT_NE(xml.find("<WVSAPURI>im.example.com</WVSAPURI>"), std::string::npos);
}

// The submissions, through the dispatch of every OTA type.
class OtaSettingsSubmitTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Gateway().settings.max_qdir_entries = 10000;
    Gateway().settings.default_msg_limit_per_day = kUnlimited;
    Gateway().settings.default_msg_limit_per_month = kUnlimited;
    CloseSmsWebLog();
  }
  void TearDown() override {
    CloseSmsWebLog();
    SpoolTest::TearDown();
  }

  // The keys of the one file queued by the request, or the page it answered.
  std::map<std::string, std::string> SubmitOne(const std::string& query, std::string* page) {
    const WebRequest request = Get(query);
    Submission s;
    s.recipients = {"+4479"};
    s.who.peer = "10.0.0.9";
    const OtaOutcome out =
        SubmitOtaRequest(request, s, ChooseSubmissionType(request), OtaSettings{});
    *page = out.page;
    std::map<std::string, std::string> keys;
    const std::vector<platform::DirEntry> files = platform::ListDirectory(Path("Q"), "*.req");
    if (out.answers.size() != 1 || files.size() != 1) return keys;
    std::istringstream in(ReadFile(Path("Q/" + files[0].name)));
    for (std::string line; std::getline(in, line);) {
      line.pop_back();
      const size_t eq = line.find('=');
      if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    std::filesystem::remove(Path("Q/" + files[0].name));
    keys["log"] = files[0].name;
    return keys;
  }

  std::string WebLog() {
    std::string log;
    for (const auto& e : platform::ListDirectory(dir_.path(), "SMSWEB-*")) {
      log += ReadFile(Path(e.name));
    }
    return log;
  }
};

TEST_F(OtaSettingsSubmitTest, EachKindGoesToItsPortAndLog) {
  struct Case {
    const char* query;
    const char* pdu_start;  // behind the transaction id
    const char* udh;
    const char* log_type;
  };
  const Case cases[] = {
      // Browser settings read no PIN.
      {"OTA_BEARER=GPRS&OTA_NAME=n&OTA_PROXY=10.0.0.1&OTAPIN=1234", "062C1F2A", "060504C34FC002",
       "WAPOTA"},
      {"OTASYNCML_HOSTADDR=h&OTASYNCML_CONTACTS_URI=c", "06060502020B81EA", "060504C34CC002",
       "WAPOTASyncML"},
      {"OTASYNCML_HOSTADDR=h&OTASYNCML_CONTACTS_URI=c&OTASYNCML_TYPE=Oma", "0601B6",
       "0605040B8423F0", "WAPOTASyncML"},
      {"OTAIMPS_HOSTADDR=h", "062C1F2A", "060504C34D23F0", "WAPOTAIMPS"},
      {"OTAOMA_NAPDEF_NAME=n&OTAOMA_NAPDEF_NAP-ADDRESS=apn", "0601B6", "0605040B8423F0", "OTAOMA"},
  };
  for (const Case& c : cases) {
    std::string page;
    std::map<std::string, std::string> keys = SubmitOne(c.query, &page);
    ASSERT_TRUE(page.empty()) << c.query << "\n" << page;
    ASSERT_FALSE(keys.empty()) << c.query;
    EXPECT_EQ(keys["Data"].substr(2, std::string(c.pdu_start).size()), c.pdu_start) << c.query;
    EXPECT_EQ(keys["UDH"], c.udh) << c.query;
    EXPECT_NE(WebLog().find("," + keys["log"] + "," + c.log_type + "\r\n"), std::string::npos)
        << c.query;
  }
}

TEST_F(OtaSettingsSubmitTest, RefusedRequestsQueueNothing) {
  std::string page;
  SubmitOne("OTA_BEARER=GPRS&OTA_NAME=n&OTA_PROXY=%3Cb%3E", &page);
  EXPECT_EQ(page.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("Error:  Invalid Parameter\r\n</H1>\r\n"
                      "OTA_PROXY (&lt;b&gt;) is not a valid IP address\r\n"),
            std::string::npos)
      << page;
  SubmitOne("OTAIMPS_NAME=n", &page);
  EXPECT_NE(page.find("OTAIMPS_HOSTADDR parameter required"), std::string::npos) << page;
  EXPECT_TRUE(platform::ListDirectory(Path("Q"), "*").empty());
}

TEST_F(OtaSettingsSubmitTest, ViewShowsTheDocument) {
  const WebRequest request = Get("OTAIMPS_HOSTADDR=h");
  Submission s;
  s.view_only = true;
  const OtaOutcome out = SubmitOtaRequest(request, s, SubmissionType::kImps, OtaSettings{});
  const std::string xml = Imps("OTAIMPS_HOSTADDR=h");
  EXPECT_EQ(out.page.rfind("HTTP/1.0 200 OK\r\nContent-type: text/xml\r\n", 0), 0u);
  EXPECT_EQ(out.page.substr(out.page.size() - xml.size() - 2), xml + "\r\n");
  EXPECT_NE(out.page.find(StringPrintf("Content-Length: %zu\r\n\r\n", xml.size())),
            std::string::npos);
}

}  // namespace
}  // namespace gw
