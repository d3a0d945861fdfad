// The relay program as a process, given binary MMS from phones (curl posting
// the m-send-req): a message whose body cannot be read whole is refused with
// the format-corrupt status and nothing of it is kept, and a message handed
// to the gateway's inbound MMS directory as header and part files reads back
// as the phone meant it (Python's email package decodes the subject, each
// part line names the file that holds that part), as does the page of a
// recipient reached by SMS.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/http_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/relay_accounts.h"
#include "tests/support/stop_check.h"

namespace {

using testing_support::Bytes;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::HttpBody;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::Text;
using testing_support::WaitFor;
using testing_support::WriteFile;

namespace fs = std::filesystem;

// m-send-req headers of MMS version 1.2 to one phone, up to the message's
// Content-Type field.
std::string SendReqHeaders(const std::string& subject_field = "") {
  return Bytes({0x8C, 0x80, 0x98}) + Text("t1") + Bytes({0x8D, 0x92, 0x89, 0x01, 0x81, 0x97}) +
         Text("+4479111/TYPE=PLMN") + subject_field;
}

class RelayCodecsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) + "\r\nSMTPPort=" +
                  std::to_string(FreePort()) + "\r\nHostName=127.0.0.1\r\nIPAddress=127.0.0.1\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    // An application whose messages go whole to the inbound MMS directory.
    testing_support::AddVaspAccount(dir_.path(), "inbound",
                                    gw::accounts::vasp_account::kAllowMm1);
    WriteFile(dir_.file("VASPIN/inbound/VASP.INI"), "[VASP]\r\nMMSRouting=~MMSIN\r\n");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rcodec" + std::to_string(getpid()) + "_");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << relay_->Output();
  }
  void TearDown() override {
    testing_support::ExpectStopsCleanly(*relay_);
  }

  // Posts the PDU to the relay's path, with curl's further options; the
  // body of the answer.
  std::string Post(const std::string& pdu, const std::string& path,
                   const std::string& options = "") {
    const std::string file = dir_.file("pdu.bin");
    WriteFile(file, pdu);
    return HttpBody(Curl("-s " + options + " --data-binary @" + file +
                         " -H 'Content-Type: application/vnd.wap.mms-message' 'http://127.0.0.1:" +
                         std::to_string(web_port_) + path + "'"));
  }

  size_t StoredMessages() const {
    size_t n = 0;
    if (!fs::exists(dir_.file("PLENKODATA"))) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_.file("PLENKODATA"))) {
      n += e.path().extension() == ".MMS";
    }
    return n;
  }

  platform::TempDir dir_;
  uint16_t web_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

// Bodies cut short, running past the PDU's end or holding fewer parts than
// they count, and header values longer than the PDU: the phone gets an
// m-send-conf with Error-permanent-message-format-corrupt and no message is
// stored for the recipient; the relay goes on, and a whole message is then
// stored and answered Ok.
TEST_F(RelayCodecsProcessTest, PhoneMessageThatCannotBeReadWholeIsRefusedAsCorrupt) {
  const std::string type = Bytes({0x84, 0xA3});  // multipart.related
  struct Case {
    const char* what;
    std::string tail;  // behind the headers
  };
  const std::vector<Case> cases = {
      {"count says two, one part", type + Bytes({0x02, 0x01, 0x08, 0x83}) + "Hi there"},
      {"data past the end", type + Bytes({0x01, 0x01, 0x64, 0x83}) + "Hi there"},
      {"headers past the end", type + Bytes({0x01, 0x7F, 0x02, 0x83}) + "Hi"},
      {"huge count, no part", type + Bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
      {"count cut short", type + Bytes({0x81})},
      {"length of six octets", type + Bytes({0x01, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01, 0x02})},
      {"content type past its headers", type + Bytes({0x01, 0x02, 0x02, 0x05, 0x83}) + "Hi"},
      {"text content type without its end", type + Bytes({0x01, 0x04, 0x02}) + "textHi"},
      {"subject longer than the PDU",
       Bytes({0x96, 0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0xEA}) + "Hi" + type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string conf = Post(SendReqHeaders() + c.tail, "/mm1/internalsys=zulk");
    EXPECT_EQ(conf.substr(0, 2), Bytes({0x8C, 0x81}));
    EXPECT_NE(conf.find(Bytes({0x92, 0xE2})), std::string::npos) << relay_->Output();
    EXPECT_EQ(StoredMessages(), 0u);
  }
  const std::string conf =
      Post(SendReqHeaders() + type + Bytes({0x01, 0x01, 0x08, 0x83}) + "Hi there",
           "/mm1/internalsys=zulk");
  EXPECT_NE(conf.find(Bytes({0x92, 0x80})), std::string::npos) << relay_->Output();
  EXPECT_EQ(StoredMessages(), 1u);
}

// What the phone sent reads back from the header and part files: a UCS-2
// subject and a UTF-8 one (behind the quote octet of a text that begins
// above 0x7F), as Python's email package and codecs decode them, and parts
// named with ';', quotes and non-ASCII letters each under the line that
// names its own file.
TEST_F(RelayCodecsProcessTest, HeaderAndPartFilesReadBackAsThePhoneSentThem) {
  const std::string privet_ucs2 =
      Bytes({0x04, 0x1F, 0x04, 0x40, 0x04, 0x38, 0x04, 0x32, 0x04, 0x35, 0x04, 0x42});
  const std::string privet_utf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  struct Part {
    std::string location;  // Content-Location as sent
    std::string data;
    std::string name;  // the file name it is stored under
  };
  const std::vector<Part> parts = {
      {"a.txt", "first part", "a.txt"},
      {"a.txt;b.txt", "second part", "a.txt_b.txt"},
      {"\"Gr\xC3\xBC\xC3\x9F"
       "e.txt\"",
       "third part",
       "Gr\xC3\xBC\xC3\x9F"
       "e.txt"},
  };
  std::string body = Bytes({0x84, 0xA3, static_cast<unsigned char>(parts.size())});
  for (const Part& p : parts) {
    // text/plain; charset=utf-8, then Content-Location.
    const std::string headers = Bytes({0x03, 0x83, 0x81, 0xEA, 0x8E}) + Text(p.location);
    body += Bytes({static_cast<unsigned char>(headers.size()),
                   static_cast<unsigned char>(p.data.size())}) +
            headers + p.data;
  }
  // Encoded strings: value length, charset (UCS-2 1000 as a long integer,
  // UTF-8 106 short), the text.
  const std::string ucs2_subject = Bytes({0x96, 0x10, 0x02, 0x03, 0xE8}) + Text(privet_ucs2);
  const std::string utf8_subject =
      Bytes({0x96, 0x0F, 0xEA, 0x7F}) + Text(privet_utf8);  // Quote before the text

  const std::string script = dir_.file("subject.py");
  WriteFile(script,
            "import email.header, sys\n"
            "for line in open(sys.argv[1], 'rb').read().decode('utf-8').split('\\r\\n'):\n"
            "    if line.startswith('Subject: '):\n"
            "        out = ''\n"
            "        for text, charset in email.header.decode_header(line[9:]):\n"
            "            if isinstance(text, str): out += text; continue\n"
            "            charset = {'iso-10646-ucs-2': 'utf-16-be'}.get(charset, charset or "
            "'utf-8')\n"
            "            out += text.decode(charset)\n"
            "        print(out)\n");
  for (const std::string& subject : {ucs2_subject, utf8_subject}) {
    SCOPED_TRACE(subject == ucs2_subject ? "UCS-2" : "UTF-8");
    fs::remove_all(dir_.file("MMS-IN"));
    const std::string answer = Post(SendReqHeaders(subject) + body, "/mm1", "-u inbound:Secret");
    EXPECT_NE(answer.find(Bytes({0x92, 0x80})), std::string::npos) << relay_->Output();
    const std::vector<platform::DirEntry> headers =
        platform::ListDirectory(dir_.file("MMS-IN"), "*.hdr");
    ASSERT_EQ(headers.size(), 1u);
    const std::string header_path = dir_.file("MMS-IN/" + headers[0].name);
    const std::string header = ReadFile(header_path);
    EXPECT_EQ(RunCommand("/usr/bin/python3 '" + script + "' '" + header_path + "' 2>&1"),
              privet_utf8 + "\n")
        << header;

    // Each part line: the path up to the first ';' names the part's file.
    std::vector<std::string> paths;
    const std::string prefix = "X-TirzelMMS-Content-Location: ";
    for (size_t at = header.find(prefix); at != std::string::npos;
         at = header.find(prefix, at + 1)) {
      const size_t from = at + prefix.size();
      std::string path = header.substr(from, header.find_first_of(";\r", from) - from);
      path[path.find('\\')] = '/';
      paths.push_back(path);
    }
    ASSERT_EQ(paths.size(), parts.size()) << header;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(paths[i].substr(paths[i].find('/') + 1), parts[i].name) << header;
      EXPECT_EQ(ReadFile(dir_.file("MMS-IN/" + paths[i])), parts[i].data) << header;
    }
  }
}

// A phone's message to a recipient reached by SMS: the page the recipient
// opens (read by Python's HTML parser) and the message's record (by Python's
// INI parser) carry a UCS-2 subject as its letters.
TEST_F(RelayCodecsProcessTest, PageOfAnSmsRecipientShowsAUcs2SubjectAsSent) {
  const std::string privet_ucs2 =
      Bytes({0x04, 0x1F, 0x04, 0x40, 0x04, 0x38, 0x04, 0x32, 0x04, 0x35, 0x04, 0x42});
  const std::string privet_utf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  const std::string pdu = Bytes({0x8C, 0x80, 0x98}) + Text("t1") +
                          Bytes({0x8D, 0x92, 0x89, 0x01, 0x81, 0x97}) +
                          Text("+4479111/TYPE=SMS::sms") + Bytes({0x96, 0x10, 0x02, 0x03, 0xE8}) +
                          Text(privet_ucs2) + Bytes({0x84, 0xA3, 0x01, 0x01, 0x05, 0x83}) + "hello";
  // The gateway (tests/peers/http_peer.py) takes the recipient's SMS, so
  // the recipient is recorded as sent to.
  gw::testing::HttpPeer gateway(dir_, "gateway");
  ASSERT_NE(gateway.port(), 0) << gateway.output();
  WriteFile(dir_.file("GORVAN.INI"),
            "[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(gateway.port()) +
                "\r\n");
  const std::string conf = Post(pdu, "/mm1/internalsys=zulk");
  EXPECT_NE(conf.find(Bytes({0x92, 0x80})), std::string::npos) << relay_->Output();
  std::string page;
  std::string record;
  for (const auto& e : fs::recursive_directory_iterator(dir_.file("MMSSMS"))) {
    if (e.path().extension() == ".HTM") page = e.path().string();
    if (e.path().extension() == ".INI") record = e.path().string();
  }
  ASSERT_FALSE(page.empty());
  const std::string script = dir_.file("page.py");
  WriteFile(script,
            "import configparser, html.parser, sys\n"
            "class P(html.parser.HTMLParser):\n"
            "    text = ''\n"
            "    def handle_data(self, d): self.text += d\n"
            "p = P(); p.feed(open(sys.argv[1], 'rb').read().decode('utf-8')); p.close()\n"
            "print(p.text.split('Subject:', 1)[1].split('\\n', 1)[0].strip())\n"
            "ini = configparser.ConfigParser(interpolation=None)\n"
            "ini.read_string(open(sys.argv[2], 'rb').read().decode('utf-8'))\n"
            "print(ini['Message']['Subject'])\n");
  EXPECT_EQ(RunCommand("/usr/bin/python3 '" + script + "' '" + page + "' '" + record + "' 2>&1"),
            privet_utf8 + "\n" + privet_utf8 + "\n")
      << ReadFile(page);
}

}  // namespace
