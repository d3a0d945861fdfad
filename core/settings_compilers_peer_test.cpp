// The settings compilers' output decoded by wbxml2xml (Debian package
// libwbxml2-utils), a WBXML decoder nobody here wrote: the XML it gives back
// must carry the same elements, attributes and text as the document
// compiled, through page switches and string-table references. Skipped only
// when the program is not installed. The decoder knows no SyncSettings,
// WVSettings or push-to-talk documents and no version 1.2 provisioning
// tokens, so those are left to the unit tests.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/provisioning_compiler.h"
#include "core/settings_compilers.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

using Compile = std::function<size_t(std::string_view, std::vector<uint8_t>&)>;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Decodes octets with wbxml2xml in compact mode, in the given document
// language when the public identifier does not tell it; the whole XML.
std::string Decode(const std::string& program, const platform::TempDir& dir,
                   const std::vector<uint8_t>& octets, const std::string& language) {
  const std::string in = dir.file("in.wbxml");
  const std::string out = dir.file("out.xml");
  std::filesystem::remove(out);
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(octets.data()),
             static_cast<std::streamsize>(octets.size()));
  const std::string command = program + " -m 0" + (language.empty() ? "" : " -l " + language) +
                              " -o '" + out + "' '" + in + "' >/dev/null 2>&1";
  const int rc = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
  std::ifstream file(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

Compile Oma(OmaProvisioningOptions options) {
  return [options](std::string_view document, std::vector<uint8_t>& out) {
    return OTAOMACompile(document, out, false, options);
  };
}

constexpr char kProvisioning[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/prov.dtd\">\r\n"
    "<wap-provisioningdoc version=\"1.0\">\r\n"
    " <characteristic type=\"BOOTSTRAP\"><parm name=\"NAME\" value=\"Example\"/>"
    "<parm name=\"PROXY-ID\" value=\"proxy.example.com\"/></characteristic>\r\n"
    " <characteristic type=\"PXLOGICAL\"><parm name=\"PROXY-ID\" value=\"proxy.example.com\"/>"
    "<parm name=\"NAME\" value=\"Example proxy\"/>"
    "<parm name=\"STARTPAGE\" value=\"http://www.example.com/\"/>\r\n"
    "  <characteristic type=\"PXPHYSICAL\"><parm name=\"PHYSICAL-PROXY-ID\" value=\"phys\"/>"
    "<parm name=\"PXADDR\" value=\"10.11.12.13\"/><parm name=\"PXADDRTYPE\" value=\"IPV4\"/>"
    "<parm name=\"TO-NAPID\" value=\"NAP1\"/>\r\n"
    "   <characteristic type=\"PORT\"><parm name=\"PORTNBR\" value=\"8080\"/>"
    "<parm name=\"SERVICE\" value=\"CO-WSP\"/></characteristic>\r\n"
    "  </characteristic>\r\n </characteristic>\r\n"
    " <characteristic type=\"NAPDEF\"><parm name=\"NAPID\" value=\"NAP1\"/>"
    "<parm name=\"BEARER\" value=\"GSM-GPRS\"/><parm name=\"NAME\" value=\"Caf&#233; GPRS\"/>"
    "<parm name=\"NAP-ADDRESS\" value=\"internet\"/><parm name=\"NAP-ADDRTYPE\" value=\"APN\"/>"
    "\r\n  <characteristic type=\"NAPAUTHINFO\"><parm name=\"AUTHTYPE\" value=\"PAP\"/>"
    "<parm name=\"AUTHNAME\" value=\"user\"/><parm name=\"AUTHSECRET\" value=\"pa&amp;ss\"/>"
    "</characteristic>\r\n </characteristic>\r\n"
    " <characteristic type=\"APPLICATION\"><parm name=\"APPID\" value=\"w4\"/>"
    "<parm name=\"TO-PROXY\" value=\"proxy.example.com\"/>"
    "<parm name=\"ADDR\" value=\"http://mms.example.com/\"/><parm name=\"ADDRTYPE\" "
    "value=\"IPV4\"/>\r\n  <characteristic type=\"RESOURCE\">"
    "<parm name=\"URI\" value=\"http://www.example.com/\"/><parm name=\"STARTPAGE\"/>"
    "</characteristic>\r\n </characteristic>\r\n"
    " <characteristic type=\"NAPDEF\"><parm name=\"NAPID\" value=\"NAP1\"/></characteristic>\r\n"
    "</wap-provisioningdoc>\r\n";

// The same document as the decoder writes it.
constexpr char kProvisioningDecoded[] =
    "<wap-provisioningdoc version=\"1.0\">"
    "<characteristic type=\"BOOTSTRAP\"><parm name=\"NAME\" value=\"Example\"/>"
    "<parm name=\"PROXY-ID\" value=\"proxy.example.com\"/></characteristic>"
    "<characteristic type=\"PXLOGICAL\"><parm name=\"PROXY-ID\" value=\"proxy.example.com\"/>"
    "<parm name=\"NAME\" value=\"Example proxy\"/>"
    "<parm name=\"STARTPAGE\" value=\"http://www.example.com/\"/>"
    "<characteristic type=\"PXPHYSICAL\"><parm name=\"PHYSICAL-PROXY-ID\" value=\"phys\"/>"
    "<parm name=\"PXADDR\" value=\"10.11.12.13\"/><parm name=\"PXADDRTYPE\" value=\"IPV4\"/>"
    "<parm name=\"TO-NAPID\" value=\"NAP1\"/>"
    "<characteristic type=\"PORT\"><parm name=\"PORTNBR\" value=\"8080\"/>"
    "<parm name=\"SERVICE\" value=\"CO-WSP\"/></characteristic>"
    "</characteristic></characteristic>"
    "<characteristic type=\"NAPDEF\"><parm name=\"NAPID\" value=\"NAP1\"/>"
    "<parm name=\"BEARER\" value=\"GSM-GPRS\"/><parm name=\"NAME\" value=\"Caf\xC3\xA9 GPRS\"/>"
    "<parm name=\"NAP-ADDRESS\" value=\"internet\"/><parm name=\"NAP-ADDRTYPE\" value=\"APN\"/>"
    "<characteristic type=\"NAPAUTHINFO\"><parm name=\"AUTHTYPE\" value=\"PAP\"/>"
    "<parm name=\"AUTHNAME\" value=\"user\"/><parm name=\"AUTHSECRET\" value=\"pa&amp;ss\"/>"
    "</characteristic></characteristic>"
    "<characteristic type=\"APPLICATION\"><parm name=\"APPID\" value=\"w4\"/>"
    "<parm name=\"TO-PROXY\" value=\"proxy.example.com\"/>"
    "<parm name=\"ADDR\" value=\"http://mms.example.com/\"/><parm name=\"ADDRTYPE\" "
    "value=\"IPV4\"/><characteristic type=\"RESOURCE\">"
    "<parm name=\"URI\" value=\"http://www.example.com/\"/><parm name=\"STARTPAGE\"/>"
    "</characteristic></characteristic>"
    "<characteristic type=\"NAPDEF\"><parm name=\"NAPID\" value=\"NAP1\"/></characteristic>"
    "</wap-provisioningdoc>";

struct PeerCase {
  const char* name;
  Compile compile;
  std::string document;
  const char* language;  // forced when the public identifier is not a known one
  std::string decoded;   // the XML after the document type declaration
  bool string_table;     // the compiled document has a string table
};

TEST(SettingsCompilersPeer, DecoderReadsWhatTheCompilersWrite) {
  const std::string program = FindProgram("wbxml2xml");
  if (program.empty()) GTEST_SKIP() << "wbxml2xml not installed (package libwbxml2-utils)";
  platform::TempDir dir;
  ASSERT_FALSE(dir.path().empty());

  const PeerCase cases[] = {
      {"characteristic list", [](auto d, auto& o) { return OTACompile(d, o, false); },
       "<?xml version=\"1.0\"?>\r\n<CHARACTERISTIC-LIST>\r\n"
       " <CHARACTERISTIC TYPE=\"ADDRESS\">\r\n  <PARM NAME=\"BEARER\" VALUE=\"GPRS\"/>\r\n"
       "  <PARM NAME=\"PROXY\" VALUE=\"10.0.0.1\"/>\r\n  <PARM NAME=\"PORT\" VALUE=\"9201\"/>\r\n"
       "  <PARM NAME=\"GPRS_ACCESSPOINTNAME\" VALUE=\"internet\"/>\r\n"
       "  <PARM NAME=\"PPP_AUTHTYPE\" VALUE=\"PAP\"/>\r\n"
       "  <PARM NAME=\"PPP_AUTHNAME\" VALUE=\"user\"/>\r\n </CHARACTERISTIC>\r\n"
       " <CHARACTERISTIC TYPE=\"URL\" VALUE=\"http://wap.example.com/\"/>\r\n"
       " <CHARACTERISTIC TYPE=\"NAME\"><PARM NAME=\"NAME\" VALUE=\"Caf&#233;\"/>"
       "</CHARACTERISTIC>\r\n</CHARACTERISTIC-LIST>\r\n",
       "OTA",
       "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"ADDRESS\">"
       "<PARM NAME=\"BEARER\" VALUE=\"GPRS\"/><PARM NAME=\"PROXY\" VALUE=\"10.0.0.1\"/>"
       "<PARM NAME=\"PORT\" VALUE=\"9201\"/><PARM NAME=\"GPRS_ACCESSPOINTNAME\" "
       "VALUE=\"internet\"/><PARM NAME=\"PPP_AUTHTYPE\" VALUE=\"PAP\"/>"
       "<PARM NAME=\"PPP_AUTHNAME\" VALUE=\"user\"/></CHARACTERISTIC>"
       "<CHARACTERISTIC TYPE=\"URL\" VALUE=\"http://wap.example.com/\"/>"
       "<CHARACTERISTIC TYPE=\"NAME\"><PARM NAME=\"NAME\" VALUE=\"Caf\xC3\xA9\"/>"
       "</CHARACTERISTIC></CHARACTERISTIC-LIST>",
       false},
      {"provisioning with pages and string table", Oma({}), kProvisioning, "", kProvisioningDecoded,
       true},
      {"provisioning without page switches or string table",
       Oma({.disable_code_page_switch = true, .use_string_table = false}), kProvisioning, "",
       kProvisioningDecoded, false},
      {"SyncML", [](auto d, auto& o) { return SyncMLCompile(d, o, false); },
       "<?xml version=\"1.0\"?>\n<SyncML xmlns=\"SYNCML:SYNCML1.1\">\n <SyncHdr>\n"
       "  <VerDTD>1.1</VerDTD><VerProto>SyncML/1.1</VerProto><SessionID>1</SessionID>"
       "<MsgID>1</MsgID>\n  <Target><LocURI>http://sync.example.com/?a=1</LocURI>"
       "</Target><Source><LocURI>IMEI:123456789012345</LocURI></Source>\n"
       "  <Meta><MaxMsgSize xmlns=\"syncml:metinf\">10000</MaxMsgSize></Meta>\n </SyncHdr>\n"
       " <SyncBody>\n  <Alert><CmdID>1</CmdID><Data>200</Data><Item><Target>"
       "<LocURI>./contacts</LocURI></Target>\n   <Meta><Anchor xmlns=\"syncml:metinf\">"
       "<Last>1</Last><Next>2</Next></Anchor></Meta></Item></Alert>\n  <Final/>\n"
       " </SyncBody>\n</SyncML>\n",
       "",
       "<SyncML xmlns=\"SYNCML:SYNCML1.1\"><SyncHdr><VerDTD>1.1</VerDTD>"
       "<VerProto>SyncML/1.1</VerProto><SessionID>1</SessionID><MsgID>1</MsgID><Target>"
       "<LocURI>http://sync.example.com/?a=1</LocURI></Target><Source>"
       "<LocURI>IMEI:123456789012345</LocURI></Source><Meta>"
       "<MaxMsgSize xmlns=\"syncml:metinf\">10000</MaxMsgSize></Meta></SyncHdr><SyncBody>"
       "<Alert><CmdID>1</CmdID><Data>200</Data><Item><Target><LocURI>./contacts</LocURI>"
       "</Target><Meta><Anchor xmlns=\"syncml:metinf\"><Last>1</Last><Next>2</Next></Anchor>"
       "</Meta></Item></Alert><Final/></SyncBody></SyncML>",
       true},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> octets;
    ASSERT_GT(c.compile(c.document, octets), 4u) << c.name;
    // The string table length follows the version, the public identifier
    // (0x00 and an offset when it is in the table) and the charset.
    const size_t table_length = octets[1] == 0 ? 4 : 3;
    EXPECT_EQ(octets[table_length] != 0, c.string_table) << c.name;
    const std::string xml = Decode(program, dir, octets, c.language);
    const size_t doctype = xml.find("<!DOCTYPE");
    ASSERT_NE(doctype, std::string::npos) << c.name << ": " << xml;
    const size_t end = xml.find('>', doctype);
    ASSERT_NE(end, std::string::npos) << c.name;
    EXPECT_EQ(xml.substr(end + 1), c.decoded) << c.name;
  }
}

}  // namespace
}  // namespace gw
