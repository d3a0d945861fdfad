// The compilers' output decoded by wbxml2xml (Debian package libwbxml2-utils),
// a WBXML decoder nobody here wrote: the XML it gives back must carry the
// same elements, attributes and text as the document compiled. Skipped only
// when the program is not installed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/drm_emn_compilers.h"
#include "core/push_compilers.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

using Compile = size_t (*)(std::string_view, std::vector<uint8_t>&, bool);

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

struct PeerCase {
  const char* name;
  Compile compile;
  std::string document;
  const char* public_id;  // as the decoder names the document type
  std::string decoded;    // the XML after the document type declaration
};

// Decodes octets with wbxml2xml in compact mode; the whole XML it writes.
std::string Decode(const std::string& program, const platform::TempDir& dir,
                   const std::vector<uint8_t>& octets) {
  const std::string in = dir.file("in.wbxml");
  const std::string out = dir.file("out.xml");
  std::filesystem::remove(out);
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(octets.data()),
             static_cast<std::streamsize>(octets.size()));
  const std::string command = program + " -m 0 -o '" + out + "' '" + in + "' >/dev/null 2>&1";
  const int rc = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
  std::ifstream file(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(WbxmlPeer, DecoderReadsWhatTheCompilersWrite) {
  const std::string program = FindProgram("wbxml2xml");
  if (program.empty()) GTEST_SKIP() << "wbxml2xml not installed (package libwbxml2-utils)";
  platform::TempDir dir;
  ASSERT_FALSE(dir.path().empty());

  const PeerCase cases[] = {
      {"si", PushSICompile,
       "<?xml version=\"1.0\"?>\r\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
       "\"http://www.wapforum.org/DTD/si.dtd\">\r\n<si>\r\n  <indication "
       "href=\"http://www.example.com/a?b=1&amp;c=2\" si-id=\"id-7\" "
       "created=\"2002-04-16T12:00:00Z\" si-expires=\"2002-04-30T00:00:00Z\" "
       "action=\"signal-high\">You have 3 new &lt;mails&gt; caf&#233;</indication>\r\n"
       "  <info><item class=\"c1\">more</item></info>\r\n</si>\r\n",
       "-//WAPFORUM//DTD SI 1.0//EN",
       "<si><indication href=\"http://www.example.com/a?b=1&amp;c=2\" si-id=\"id-7\" "
       "created=\"2002-04-16T12:00:00Z\" si-expires=\"2002-04-30T00:00:00Z\" "
       "action=\"signal-high\">You have 3 new &lt;mails&gt; caf\xC3\xA9</indication><info>"
       "<item class=\"c1\">more</item></info></si>"},
      {"si in a declared latin-1 document", PushSICompile,
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><si><indication "
       "href=\"https://example.org/\xFC\" action=\"delete\">Gr\xFC\xDF"
       "e</indication></si>",
       "-//WAPFORUM//DTD SI 1.0//EN",
       "<si><indication href=\"https://example.org/\xC3\xBC\" action=\"delete\">"
       "Gr\xC3\xBC\xC3\x9F"
       "e</indication></si>"},
      {"sl", PushSLCompile, "<sl href=\"https://secure.example.org/app\" action=\"execute-low\"/>",
       "-//WAPFORUM//DTD SL 1.0//EN",
       "<sl href=\"https://secure.example.org/app\" action=\"execute-low\"/>"},
      {"co", PushCOCompile,
       "<co>\n <invalidate-object uri=\"http://www.example.com/x\"/>\n"
       " <invalidate-service uri=\"https://example.com/\"/>\n</co>",
       "-//WAPFORUM//DTD CO 1.0//EN",
       "<co><invalidate-object uri=\"http://www.example.com/x\"/>"
       "<invalidate-service uri=\"https://example.com/\"/></co>"},
      {"drm", OMADRMCompile,
       "<o-ex:rights xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\" "
       "xmlns:o-dd=\"http://odrl.net/1.1/ODRL-DD\" "
       "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#/\">\n<o-ex:context><o-dd:version>1.0"
       "</o-dd:version></o-ex:context>\n<o-ex:agreement><o-ex:asset><o-ex:context><o-dd:uid>"
       "cid:part1@example.com</o-dd:uid></o-ex:context><ds:KeyInfo><ds:KeyValue>\n"
       "  AAECAwQFBgcICQoLDA0ODw==\n</ds:KeyValue></ds:KeyInfo></o-ex:asset><o-ex:permission>"
       "<o-dd:play><o-ex:constraint><o-dd:count>5</o-dd:count><o-dd:datetime><o-dd:end>"
       "2030-01-01T00:00:00</o-dd:end></o-dd:datetime></o-ex:constraint></o-dd:play>"
       "</o-ex:permission></o-ex:agreement></o-ex:rights>",
       "-//OMA//DTD DRMREL 1.0//EN",
       "<o-ex:rights xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\" "
       "xmlns:o-dd=\"http://odrl.net/1.1/ODRL-DD\" "
       "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#/\"><o-ex:context><o-dd:version>1.0"
       "</o-dd:version></o-ex:context><o-ex:agreement><o-ex:asset><o-ex:context><o-dd:uid>"
       "cid:part1@example.com</o-dd:uid></o-ex:context><ds:KeyInfo><ds:KeyValue>"
       "AAECAwQFBgcICQoLDA0ODw==</ds:KeyValue></ds:KeyInfo></o-ex:asset><o-ex:permission>"
       "<o-dd:play><o-ex:constraint><o-dd:count>5</o-dd:count><o-dd:datetime><o-dd:end>"
       "2030-01-01T00:00:00</o-dd:end></o-dd:datetime></o-ex:constraint></o-dd:play>"
       "</o-ex:permission></o-ex:agreement></o-ex:rights>"},
      {"emn", OMAEMNCompile,
       "<emn mailbox=\"mailat:user@example.com\" timestamp=\"2003-11-19T10:45:00Z\"/>",
       "-//WAPFORUM//DTD EMN 1.0//EN",
       "<emn mailbox=\"mailat:user@example.com\" timestamp=\"2003-11-19T10:45:00Z\"/>"},
      {"emn imap", OMAEMNCompile, "<emn mailbox=\"imap://mail.example.com/INBOX\"></emn>",
       "-//WAPFORUM//DTD EMN 1.0//EN", "<emn mailbox=\"imap://mail.example.com/INBOX\"/>"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> octets;
    ASSERT_GT(c.compile(c.document, octets, false), 0u) << c.name;
    const std::string xml = Decode(program, dir, octets);
    const size_t doctype = xml.find("<!DOCTYPE");
    ASSERT_NE(doctype, std::string::npos) << c.name << ": " << xml;
    const size_t end = xml.find('>', doctype);
    ASSERT_NE(end, std::string::npos) << c.name;
    EXPECT_NE(xml.substr(doctype, end - doctype).find(c.public_id), std::string::npos)
        << c.name << ": " << xml;
    EXPECT_EQ(xml.substr(end + 1), c.decoded) << c.name;
  }
}

}  // namespace
}  // namespace gw
