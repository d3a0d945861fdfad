#include "web/ota.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "core/quota.h"
#include "core/settings_compilers.h"
#include "core/spool.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "core/traffic_log.h"
#include "platform/os/dir_list.h"
#include "web/push_pdu.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;
using K = OtaContentKind;

std::string Hex(std::string_view text) {
  return PushBytesToHex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::map<std::string, std::string> Keys(const std::string& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

constexpr char kBrowserType[] =
    "1F2A6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D73657474696E67730081EA";
constexpr char kBookmarkType[] =
    "1F2B6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D626F6F6B6D61726B730081EA";
constexpr char kWvName[] =
    "6170706C69636174696F6E2F782D766E642E77762E6373702D70726F762E6F74612B7762786D6C0081EA";

constexpr char kCharacteristicList[] =
    "<CHARACTERISTIC-LIST>\r\n<CHARACTERISTIC TYPE=\"ADDRESS\">\r\n"
    "<PARM NAME=\"BEARER\" VALUE=\"GPRS\"/>\r\n<PARM NAME=\"PROXY\" VALUE=\"10.0.0.1\"/>\r\n"
    "</CHARACTERISTIC>\r\n</CHARACTERISTIC-LIST>\r\n";

std::string ServiceIndication(size_t text_length) {
  return "<si><indication href=\"http://www.example.com/\">" + std::string(text_length, 'n') +
         "</indication></si>";
}

class OtaTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Gateway().settings.max_qdir_entries = 10000;
    Gateway().settings.default_msg_limit_per_day = kUnlimited;
    Gateway().settings.default_msg_limit_per_month = kUnlimited;
    // The logs stay open in a process; each test starts in its own directory.
    CloseSmsWebLog();
    CloseUserSmsLog();
  }

  void TearDown() override {
    CloseSmsWebLog();
    CloseUserSmsLog();
    SpoolTest::TearDown();
  }

  Submission Recipients(std::vector<std::string> recipients, const std::string& account = "") {
    Submission s;
    s.recipients = std::move(recipients);
    s.who.peer = "10.0.0.9";
    s.who.account = account;
    return s;
  }

  // Queue files in name order.
  std::vector<std::string> Queued() {
    std::vector<std::string> names;
    for (const auto& e : platform::ListDirectory(Path("Q"), "*.req")) names.push_back(e.name);
    return names;
  }
  std::map<std::string, std::string> QueuedKeys(const std::string& name) {
    return Keys(ReadFile(Path("Q/" + name)));
  }

  std::string WebLog() {
    std::string log;
    for (const auto& e : platform::ListDirectory(dir_.path(), "SMSWEB-*")) {
      log += ReadFile(Path(e.name));
    }
    return log;
  }

  OtaOutcome Submit(const std::string& request, const Submission& s) {
    return SubmitOtaXmlSettings(WebRequest(request), s, settings_);
  }

  OtaSettings settings_;
};

TEST_F(OtaTest, DocumentsAreClassifiedByTheirRoot) {
  struct Case {
    const char* text;
    std::optional<OtaContentKind> kind;
  };
  const Case cases[] = {
      {"<characteristic-list><x/></characteristic-list>", K::kBrowserSettings},
      {"<SYNCSETTINGS>", K::kSyncMlSettings},
      {"<WVSettings>", K::kWirelessVillageSettings},
      {"<si><indication/></si>", K::kServiceIndication},
      {"<sl href=\"x\"/>", K::kServiceLoading},
      {"<co><x/></co>", K::kCacheOperation},
      {"<wap-provisioningdoc version=\"1.0\">", K::kOmaProvisioning},
      {"<wap-provisioning>", K::kOmaProvisioning},
      {"<o-ex:rights xmlns:o-ex=\"x\">", K::kDrmRights},
      {"<emn mailbox=\"x\"/>", K::kEmailNotification},
      {"<SyncML xmlns=\"x\">", K::kSyncMl},
      {"<characteristic type=\"APPLICATION\"><parm name=\"APPID\" value=\"w-nokia-poc-group\"/>",
       K::kPocSettings},
      // A root with attributes, a PoC document without its application id,
      // and no document at all.
      {"<CHARACTERISTIC-LIST x=\"1\">", std::nullopt},
      {"<characteristic type=\"APPLICATION\"><parm name=\"APPID\" value=\"w2\"/>", std::nullopt},
      {"OTA=x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyOtaDocument(c.text), c.kind) << c.text;
}

TEST_F(OtaTest, EachStepTakesTheFirstKindOfItsOwnOrder) {
  struct Case {
    std::vector<OtaContentKind> kinds;
    OtaContentKind compile, pdu, port;
  };
  const Case cases[] = {
      {{}, K::kBrowserSettings, K::kBrowserSettings, K::kBrowserSettings},
      {{K::kBrowserBookmarks, K::kBrowserSettings},
       K::kBrowserSettings,
       K::kBrowserBookmarks,
       K::kBrowserSettings},
      {{K::kOmaProvisioning, K::kBrowserSettings},
       K::kOmaProvisioning,
       K::kOmaProvisioning,
       K::kOmaProvisioning},
      {{K::kBrowserBookmarks, K::kSyncMlSettings},
       K::kSyncMlSettings,
       K::kSyncMlSettings,
       K::kSyncMlSettings},
      {{K::kOmaProvisioning, K::kPocSettings},
       K::kOmaProvisioning,
       K::kPocSettings,
       K::kOmaProvisioning},
      {{K::kSyncMlSettings, K::kServiceIndication},
       K::kServiceIndication,
       K::kServiceIndication,
       K::kOmaProvisioning},
      {{K::kWirelessVillageSettings, K::kDrmRights},
       K::kWirelessVillageSettings,
       K::kDrmRights,
       K::kOmaProvisioning},
  };
  for (const Case& c : cases) {
    OtaKinds kinds;
    for (OtaContentKind k : c.kinds) kinds.Set(k);
    EXPECT_EQ(kinds.CompileKind(), c.compile) << c.kinds.size();
    EXPECT_EQ(kinds.PduKind(), c.pdu) << c.kinds.size();
    EXPECT_EQ(kinds.PortKind(), c.port) << c.kinds.size();
  }
}

TEST_F(OtaTest, PinKeys) {
  struct Case {
    const char* pin;
    const char* type;
    uint8_t sec;
    std::string key_hex;
  };
  const Case cases[] = {
      {"1234", "", 0x81, Hex("1234")},
      {"1234", "userpin", 0x81, Hex("1234")},
      {"123456789012345", "NETWPIN", 0x80, "1932547698103254"},
      // More than 15 digits: the first 15 count.
      {"1234567890123456789", "netwpin", 0x80, "1932547698103254"},
      {"1234:5678", "USERNETWPIN", 0x82, "1132F4" + Hex("5678")},
      {"1234:5678", "NETWPIN", 0x82, "1132F4" + Hex("5678")},
      {"12345", "USERNETWPIN", 0x80, "193254"},
      {":77", "NETWPIN", 0x82, "F1" + Hex("77")},
      // The room behind an IMSI of 15 digits holds 43 characters.
      {"123456789012345:"
       "1234567890123456789012345678901234567890123",
       "NETWPIN", 0x82, "1932547698103254" + Hex("1234567890123456789012345678901234567890123")},
  };
  for (const Case& c : cases) {
    const std::optional<OtaSecurityKey> key = OtaPinKey({c.pin, c.type});
    ASSERT_TRUE(key) << c.pin;
    EXPECT_EQ(key->sec, c.sec) << c.pin;
    EXPECT_EQ(PushBytesToHex(key->key), c.key_hex) << c.pin;
  }
  EXPECT_FALSE(OtaPinKey({"123456789012345:" + std::string(44, '1'), "NETWPIN"}));
  // A user PIN is not limited that way.
  EXPECT_TRUE(OtaPinKey({std::string(149, '1'), ""}));
}

TEST_F(OtaTest, PduOfEachKind) {
  const std::vector<uint8_t> wbxml = {1, 2, 3};
  OtaSecurityKey key;
  key.sec = 0x81;
  key.key = {'1', '2', '3', '4'};
  // HMAC-SHA-1 of 01 02 03 under "1234": A6893352A6D0CC767E3B5FAD2D8C9B565384F5FE.
  const std::string security = "918192" + Hex("A6893352A6D0CC767E3B5FAD2D8C9B565384F5FE") + "00";
  ASSERT_EQ(OtaSecurityPart(key, wbxml), security);

  struct Case {
    OtaContentKind kind;
    bool sign;
    std::string expected;
  };
  const Case cases[] = {
      {K::kBrowserSettings, true, std::string("12062C") + kBrowserType + "010203"},
      {K::kBrowserBookmarks, false, std::string("12062D") + kBookmarkType + "010203"},
      {K::kSyncMlSettings, false, "1206060502020B81EA010203"},
      {K::kSyncMlSettings, true, "1206331F3102020B81EA" + security + "010203"},
      {K::kWirelessVillageSettings, false, std::string("12062C1F2A") + kWvName + "010203"},
      {K::kWirelessVillageSettings, true,
       "1206581F56" + std::string(kWvName) + security + "010203"},
      {K::kOmaProvisioning, false, "120601B6010203"},
      {K::kOmaProvisioning, true, "12062F1F2DB6" + security + "010203"},
      {K::kServiceIndication, true, "12060403AE81EA010203"},
      {K::kServiceLoading, false, "120601B0010203"},
      {K::kCacheOperation, false, "120601B2010203"},
      {K::kDrmRights, false, "120603CBAF88010203"},
      {K::kEmailNotification, false,
       "120620" + Hex("application/vnd.wap.emn+wbxml") + "00AF89010203"},
      {K::kSyncMl, false, "12061F" + Hex("application/vnd.syncml+wbxml") + "00AF85010203"},
      {K::kPocSettings, true, "010203"},
  };
  for (const Case& c : cases) {
    // Only the three kinds with a signed form ever get a security part.
    const bool signable = c.kind == K::kSyncMlSettings || c.kind == K::kWirelessVillageSettings ||
                          c.kind == K::kOmaProvisioning;
    EXPECT_EQ(BuildOtaPdu(c.kind, 0x12, wbxml, c.sign && signable ? security : "", {}), c.expected)
        << static_cast<int>(c.kind);
  }
  // The request's push values reach the headers.
  EXPECT_EQ(BuildOtaPdu(K::kOmaProvisioning, 0x01, wbxml, "", {"u", "1"}),
            "010606B6B17500B481010203");
}

TEST_F(OtaTest, PartsAndTheirHeaders) {
  EXPECT_EQ(CutOtaPdu(std::string(266, 'A'), false).size(), 1u);
  const std::vector<std::string> two = CutOtaPdu(std::string(256, 'A') + "BBBBBBBBBBB", false);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], "BBBBBBBBBBB");
  EXPECT_EQ(CutOtaPdu(std::string(kOtaPduHexMax, 'A'), false).size(), 16u);
  EXPECT_EQ(CutOtaPdu(std::string(kOtaPduHexMax, 'A'), true).size(), 1u);

  struct Case {
    OtaContentKind port_kind;
    const char* single;
    const char* part;
  };
  const Case cases[] = {
      {K::kOmaProvisioning, "0605040B8423F0", "0B05040B8423F00003AB0302"},
      {K::kSyncMlSettings, "060504C34CC002", "0B0504C34CC0020003AB0302"},
      {K::kWirelessVillageSettings, "060504C34D23F0", "0B0504C34D23F00003AB0302"},
      {K::kPocSettings, "060504C34DC34D", "0B0504C34DC34D0003AB0302"},
      {K::kBrowserSettings, "060504C34FC002", "0B0504C34FC0020003AB0302"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OtaSingleUdh(c.port_kind), c.single);
    EXPECT_EQ(OtaPartUdh(c.port_kind, 0xAB, 3, 2), c.part);
  }
}

TEST_F(OtaTest, ValuesAreEscapedIntoDocuments) {
  EXPECT_EQ(OtaXmlValue("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(OtaXmlValue("pa$$w$rd"), "pa$$$$w$$rd");
  EXPECT_EQ(OtaXmlValue(std::string("a\0b\r\nc\x7F\xC3\xA9", 9)), "abc\x7F\xC3\xA9");
  OtaDocumentText doc;
  doc.Line("<x>")
      .Element("A", "")
      .Element("B", "1<2")
      .Parm("P", "")
      .Parm("Q", "\"/><parm")
      .UpperParm("U", "v");
  EXPECT_EQ(doc.str(),
            "<x>\r\n<B>1&lt;2</B>\r\n<parm name=\"Q\" value=\"&quot;/&gt;&lt;parm\"/>\r\n"
            "<PARM NAME=\"U\" VALUE=\"v\"/>\r\n");
  EXPECT_EQ(OtaLeadingNumber("143abc"), 143u);
  EXPECT_EQ(OtaLeadingNumber(" 5"), 0u);
  EXPECT_EQ(OtaLeadingNumber("99999999999"), 0xFFFFFFFFu);
}

TEST_F(OtaTest, StoredSettingsFiles) {
  ASSERT_TRUE(platform::EnsureDirectory(Path("OTA")));
  WriteFile(Path("OTA/x.BM"), kCharacteristicList);
  WriteFile(Path("OTA/Office.ota"), kCharacteristicList);

  // OTA left empty: the bookmark's name with its default extension.
  OtaOutcome out =
      Submit("GET /?Phone=1&OTA=&OTABookmark=x HTTP/1.0\r\n\r\n", Recipients({"+4479"}));
  ASSERT_TRUE(out.page.empty()) << out.page;
  std::vector<std::string> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(out.answers, std::vector<std::string>{"MessageID=" + files[0] + ", Recipient=+4479"});
  std::map<std::string, std::string> keys = QueuedKeys(files[0]);
  EXPECT_EQ(keys["Data"].substr(2, 94), std::string("062D") + kBookmarkType) << keys["Data"];
  EXPECT_EQ(keys["UDH"], "060504C34FC002");
  EXPECT_EQ(keys["dcs"], "F5");
  EXPECT_EQ(keys["pid"], "00");
  EXPECT_EQ(keys["Binary"], "1");
  EXPECT_EQ(keys["PhoneNumber"], "+4479");
  EXPECT_EQ(keys["SubmittedBy"], "10.0.0.9");
  EXPECT_NE(WebLog().find("," + files[0] + ",WAPOTA\r\n"), std::string::npos) << WebLog();

  // Found without regard to case, with ".OTA" behind the name.
  out = Submit("GET /?Phone=1&OTA=office HTTP/1.0\r\n\r\n", Recipients({"+4479"}));
  ASSERT_TRUE(out.page.empty()) << out.page;
  ASSERT_EQ(Queued().size(), 2u);

  // A settings file named by OTAOMA goes to the provisioning compiler, which
  // finds no provisioning document in it.
  out = Submit("GET /?Phone=1&OTAOMA=x.BM HTTP/1.0\r\n\r\n", Recipients({"+4479"}));
  EXPECT_NE(out.page.find("HTTP/1.0 400 Bad Request\r\n"), std::string::npos) << out.page;
  EXPECT_NE(out.page.find("<TITLE>\r\nInvalid Format for OTA File\r\n"), std::string::npos);
  EXPECT_EQ(Queued().size(), 2u);
}

TEST_F(OtaTest, StoredFileNamesStayInTheOtaDirectory) {
  ASSERT_TRUE(platform::EnsureDirectory(Path("OTA/sub")));
  WriteFile(Path("secret.OTA"), kCharacteristicList);
  WriteFile(Path("OTA/sub/inner.OTA"), kCharacteristicList);
  const char* names[] = {"..%2Fsecret", "..%5Csecret", "sub%2Finner", "missing", "..", "a%00b"};
  for (const char* name : names) {
    Submission s = Recipients({"+4479"});
    s.who.browser = true;
    const OtaOutcome out =
        Submit(std::string("GET /?Phone=1&OTA=") + name + " HTTP/1.0\r\n\r\n", s);
    EXPECT_EQ(out.page.rfind("HTTP/1.0 200 OK\r\nContent-type: text/html\r\n", 0), 0u) << name;
    EXPECT_NE(out.page.find("<TITLE>\r\nOTA File Not Found\r\n</TITLE></HEAD><BODY><H1>\r\n"
                            "Error: OTA File Not Found:\r\n</H1>\r\n" +
                            Path("OTA/")),
              std::string::npos)
        << name << out.page;
  }
  EXPECT_TRUE(Queued().empty());
}

TEST_F(OtaTest, PostedDocuments) {
  struct Refused {
    const char* body;
    const char* detail;
  };
  const Refused refused[] = {
      // A form without the document field: the raw body is no document.
      {"Phone=1&OTA=x", "&lt;emn&gt; or &lt;si&gt; or &lt;sl&gt; header missing in POST data"},
      // A root with attributes is no CHARACTERISTIC-LIST when posted.
      {"OTAXMLSettings=%3CCHARACTERISTIC-LIST+a%3D%221%22%3E",
       "&lt;o-ex:rights&gt;header missing in POST data"},
  };
  for (const Refused& r : refused) {
    const OtaOutcome out = Submit(
        std::string("POST /?Phone=1 HTTP/1.0\r\nHost: x\r\n\r\n") + r.body, Recipients({"+4479"}));
    EXPECT_EQ(out.page.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << out.page;
    EXPECT_NE(out.page.find(r.detail), std::string::npos) << out.page;
  }
  EXPECT_TRUE(Queued().empty());

  // A raw document, compiled as a service indication; the working file goes
  // unless DebugXmlSettings keeps it.
  OtaOutcome out =
      Submit("POST /?Phone=1&OTA HTTP/1.0\r\n\r\n" + ServiceIndication(5), Recipients({"+4479"}));
  ASSERT_TRUE(out.page.empty()) << out.page;
  std::map<std::string, std::string> keys = QueuedKeys(Queued()[0]);
  EXPECT_EQ(keys["Data"].substr(2, 12), "060403AE81EA") << keys["Data"];
  EXPECT_EQ(keys["UDH"], "0605040B8423F0");
  EXPECT_TRUE(platform::ListDirectory(Path("TEMP"), "*").empty());

  settings_.debug_xml_settings = true;
  out = Submit(
      "POST /?Phone=1 HTTP/1.0\r\n\r\nOTAXMLSettings=%3Cwap-provisioningdoc%3E%3Ccharacteristic+"
      "type%3D%22BOOTSTRAP%22%3E%3Cparm+name%3D%22NAME%22+value%3D%22N%22%2F%3E%3C%2F"
      "characteristic%3E%3C%2Fwap-provisioningdoc%3E&Phone=1",
      Recipients({"+4479"}));
  ASSERT_TRUE(out.page.empty()) << out.page;
  const std::vector<platform::DirEntry> kept = platform::ListDirectory(Path("TEMP"), "*.TMP");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(Path("TEMP/" + kept[0].name)),
            "<wap-provisioningdoc><characteristic type=\"BOOTSTRAP\"><parm name=\"NAME\" "
            "value=\"N\"/></characteristic></wap-provisioningdoc>");
  const std::string name = Queued()[1];
  EXPECT_EQ(QueuedKeys(name)["Data"].substr(2, 6), "0601B6");
  EXPECT_NE(WebLog().find("," + name + ",OMAOTA\r\n"), std::string::npos);

  // A PoC document is the WBXML alone, to the PoC port.
  const std::string poc =
      "<characteristic type=\"APPLICATION\">"
      "<parm name=\"APPID\" value=\"w-nokia-poc-group\"/></characteristic>";
  out = Submit("POST /?Phone=1 HTTP/1.0\r\n\r\n" + poc, Recipients({"+4479"}));
  ASSERT_TRUE(out.page.empty()) << out.page;
  keys = QueuedKeys(Queued()[2]);
  EXPECT_EQ(keys["UDH"], "060504C34DC34D");
  std::vector<uint8_t> wbxml;
  ASSERT_GT(NokiaPoCCompile(poc, wbxml, false), 0u);
  EXPECT_EQ(keys["Data"], PushBytesToHex(wbxml));
}

TEST_F(OtaTest, LongDocumentsGoInPartsOfOneReference) {
  const uint8_t reference = static_cast<uint8_t>(NextConcatReference() + 1);
  // A segment of an older message to the second recipient still waits under
  // that reference: that recipient's parts take another one.
  ASSERT_TRUE(platform::EnsureDirectory(Path("Q")));
  WriteFile(Path("Q/" + SegmentQueueFileName("+4480", reference, 2, 1)), "[SMS]\r\n");

  const OtaOutcome out = Submit("POST /?Phone=1 HTTP/1.0\r\n\r\n" + ServiceIndication(300),
                                Recipients({"+4479", "+4480"}));
  ASSERT_TRUE(out.page.empty()) << out.page;
  ASSERT_EQ(out.answers.size(), 6u);
  std::string pdu[2];
  std::string references[2];
  for (size_t i = 0; i < 6; ++i) {
    const std::string recipient = i < 3 ? "+4479" : "+4480";
    const std::string answer = out.answers[i];
    ASSERT_EQ(answer.rfind("MessageID=SAR-" + recipient + "-", 0), 0u) << answer;
    const std::string name = answer.substr(10, answer.find(',') - 10);
    std::map<std::string, std::string> keys = QueuedKeys(name);
    const std::string udh = keys["UDH"];
    ASSERT_EQ(udh.size(), 24u) << udh;
    EXPECT_EQ(udh.substr(0, 18), "0B05040B8423F00003");
    EXPECT_EQ(udh.substr(20), StringPrintf("03%02zX", i % 3 + 1));
    if (i % 3 == 0) references[i / 3] = udh.substr(18, 2);
    EXPECT_EQ(udh.substr(18, 2), references[i / 3]);
    pdu[i / 3] += keys["Data"];
  }
  EXPECT_EQ(references[0], StringPrintf("%02X", reference));
  EXPECT_NE(references[1], references[0]);
  // Both carry the same PDU, whose transaction id is the request's reference.
  EXPECT_EQ(pdu[0], pdu[1]);
  EXPECT_EQ(pdu[0].substr(0, 2), StringPrintf("%02X", reference));
  EXPECT_EQ(pdu[0].size() % 2, 0u);

  // A document that does not fit 16 parts is refused whole.
  const OtaOutcome big =
      Submit("POST /?Phone=1 HTTP/1.0\r\n\r\n" + ServiceIndication(2100), Recipients({"+4481"}));
  EXPECT_NE(big.page.find("Invalid Format for OTA File"), std::string::npos) << big.page;
  EXPECT_EQ(Queued().size(), 7u);  // the six parts and the older segment
}

TEST_F(OtaTest, AccountsAreAdmittedAndChargedPerFile) {
  EnableCreditLimit("acme");
  CheckCredit("acme", nullptr, -100, false);
  OtaOutcome out = Submit("POST /?Phone=1 HTTP/1.0\r\n\r\n" + ServiceIndication(300),
                          Recipients({"+4479", "+4480"}, "acme"));
  ASSERT_TRUE(out.page.empty()) << out.page;
  EXPECT_EQ(out.answers.size(), 6u);
  EXPECT_EQ(CheckCredit("acme", nullptr, 0, true), 94);
  EXPECT_EQ(QueuedKeys(Queued()[0])["SubmitUser"], "acme");

  EnableCreditLimit("poor");
  Submission s = Recipients({"+4479"}, "poor");
  out = Submit("POST /?Phone=1 HTTP/1.0\r\n\r\n" + ServiceIndication(5), s);
  EXPECT_EQ(out.page.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << out.page;
  EXPECT_NE(out.page.find("Account poor:  credit limit exceeded."), std::string::npos);
  EXPECT_EQ(Queued().size(), 6u);
}

TEST_F(OtaTest, DocumentsBuiltFromParameters) {
  OtaDocument document;
  document.xml = "<WVSettings>not compiled</nothing>\r\n";
  document.kind = K::kOmaProvisioning;
  document.reference = 7;
  document.log_type = "OTAOMA";
  document.invalid_what = "OTA OMA File";
  const WebRequest request("GET /?Phone=1 HTTP/1.0\r\n\r\n");

  // The document is shown, even one that would not compile.
  Submission s = Recipients({"+4479"});
  s.view_only = true;
  OtaOutcome out = SendOtaDocument(request, s, settings_, document);
  EXPECT_EQ(out.page,
            "HTTP/1.0 200 OK\r\nContent-type: text/xml\r\n"
            "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n"
            "Content-Length: 36\r\n\r\n<WVSettings>not compiled</nothing>\r\n\r\n");
  s.view_only = false;
  out = SendOtaDocument(request, s, settings_, document);
  EXPECT_NE(out.page.find("<TITLE>\r\nInvalid Format for OTA OMA File\r\n</TITLE></HEAD><BODY>"
                          "<H1>\r\nError: Invalid Format for OTA OMA File\r\n</H1>\r\n"
                          "</BODY></HTML>\r\n"),
            std::string::npos)
      << out.page;

  // A signed provisioning document; the user PIN of a network PIN may not
  // outgrow the key.
  document.xml = "<wap-provisioningdoc><characteristic type=\"BOOTSTRAP\"/></wap-provisioningdoc>";
  document.values.pin = {"1234", ""};
  out = SendOtaDocument(request, s, settings_, document);
  ASSERT_TRUE(out.page.empty()) << out.page;
  EXPECT_EQ(QueuedKeys(Queued()[0])["Data"].substr(0, 14), "07062F1F2DB691");
  EXPECT_NE(WebLog().find("," + Queued()[0] + ",OTAOMA\r\n"), std::string::npos);
  document.values.pin = {"1:" + std::string(60, '9'), "NETWPIN"};
  out = SendOtaDocument(request, s, settings_, document);
  EXPECT_NE(out.page.find("Invalid Parameter"), std::string::npos) << out.page;

  // No working file, no document.
  std::filesystem::remove_all(Path("TEMP"));
  WriteFile(Path("TEMP"), "a file where the directory should be");
  out = SendOtaDocument(request, s, settings_, document);
  EXPECT_EQ(out.page.rfind("HTTP/1.0 500 Internal Error\r\n", 0), 0u) << out.page;
  EXPECT_NE(out.page.find("Error creating temporary server file"), std::string::npos);
  EXPECT_EQ(Queued().size(), 1u);
}

}  // namespace
}  // namespace gw
