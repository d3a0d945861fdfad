// The relay program given phones' messages of a single body (a long real
// text, sounds of silence as WAV and AMR, a JPEG, a run of zero bytes),
// while its block list names a type none of them has: each is taken, a
// body of the listed type is refused, and every recipient gets the body as
// the one part it is, whole: the phone that fetches its notification's URL
// (curl), the mail recipient (the outside mail host smtp_recorder.py, read
// by Python's email package), and the recipient reached by SMS through the
// page and part links of the relay's MMS-to-SMS link server (curl, the page
// read by Python's HTML parser). The bodies are made by SoX, ImageMagick and
// the relay's own AMR converter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/http_test_support.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mail_host.h"
#include "tests/support/mms_phone.h"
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

const int kAccepted = 0x80;
const int kNotAllowed = 0x100 | 0x82;  // Error-service-denied, "Message Content is not allowed"

// A single body: the message's Content-Type octets, the type a mail reader
// names, and the bytes.
struct Body {
  std::string what;
  std::string type;
  std::string mime;
  std::string bytes;
};

// Reads the outside mail host's log as a mail program reads its mail: for
// the recipient's message, its type, its number of parts, whether its
// content decodes to the bytes of the file given (a text's line ends
// aside), and whether it travelled as 7-bit lines of at
// most 998 octets, as SMTP carries them.
constexpr const char* kMailReader = R"PY(
import email, email.policy, json, os, sys
log, rcpt, expected = sys.argv[1], sys.argv[2], open(sys.argv[3], 'rb').read()
rcpts, datas = {}, {}
for line in open(log, encoding='utf-8') if os.path.exists(log) else []:
    e = json.loads(line)
    if e.get('command', '').upper().startswith('RCPT TO:'):
        rcpts.setdefault(e['session'], []).append(e['command'][8:].strip())
    if 'data' in e:
        datas[e['session']] = e['data']
for session, data in datas.items():
    if '<' + rcpt + '>' not in rcpts.get(session, []):
        continue
    raw = data.encode('latin-1')
    plain = all(b < 0x80 for b in raw) and all(len(l) <= 998 for l in raw.split(b'\r\n'))
    m = email.message_from_bytes(raw, policy=email.policy.default)
    parts = [p for p in m.walk() if not p.is_multipart()]
    got = parts[0].get_payload(decode=True) if len(parts) == 1 else None
    if got is not None and m.get_content_maintype() == 'text':
        # Mail carries text in lines: their ends may become CR LF, and the
        # relay's mail client ends the data with a line end of its own.
        got = got.replace(b'\r\n', b'\n').rstrip(b'\n')
        expected = expected.replace(b'\r\n', b'\n').rstrip(b'\n')
    print(m.get_content_type(), len(parts), 'whole' if got == expected else 'differs',
          '7bit' if plain else '8bit')
    if got is not None and got != expected:
        at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                  min(len(got), len(expected)))
        print('got', len(got), got[max(0, at - 20):at + 20], 'sent', len(expected),
              expected[max(0, at - 20):at + 20])
)PY";

// Whether the text of an HTML page holds the text of a file whole (runs of
// blanks and line ends read as one blank, as a browser shows them).
constexpr const char* kPageText = R"PY(
import html.parser, sys
class P(html.parser.HTMLParser):
    text = ''
    def handle_data(self, d): self.text += d
p = P(); p.feed(open(sys.argv[1], 'rb').read().decode('utf-8', 'replace')); p.close()
sent = open(sys.argv[2], 'rb').read().decode('utf-8')
print('shown' if ' '.join(sent.split()) in ' '.join(p.text.split()) else 'not shown')
)PY";

class RelaySingleBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mail_host_.port(), 0) << "smtp_recorder.py did not start";
    ASSERT_NE(gateway_.port(), 0) << gateway_.output();
    web_port_ = FreePort();
    link_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nPOP3Port=0\r\nIPAddress=127.0.0.1\r\nHostName=127.0.0.1\r\n"
                  "DomainName=relay.test\r\nRelayHost=127.0.0.1:" +
                  std::to_string(mail_host_.port()) + "\r\n");
    // The gateway (tests/peers/http_peer.py) takes the SMS of the link.
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                                           std::to_string(gateway_.port()) + "\r\n");
    WriteFile(
        dir_.file("VASPOUT/sms/VASP.INI"),
        "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" + std::to_string(link_port_) + "\r\n");
    WriteFile(dir_.file("MMSBLOCK.TXT"), "video/mp4\r\n");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rsingle" + std::to_string(getpid()) + "_");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_) && PortOpen(link_port_); }))
        << relay_->Output();
    ASSERT_NO_FATAL_FAILURE(MakeBodies());
  }
  void TearDown() override {
    if (relay_) testing_support::ExpectStopsCleanly(*relay_);
  }

  // The phones' bodies, made by the tools that make such files.
  void MakeBodies() {
    const std::string wav = dir_.file("silence.wav");
    const std::string amr = dir_.file("silence.amr");
    const std::string jpeg = dir_.file("picture.jpg");
    fs::create_directories(dir_.file("AudioBin"));
    ASSERT_TRUE(testing_support::InstallProgram("AudioBin/converter", dir_.path()));
    ASSERT_EQ(
        RunCommand("sox -n -r 8000 -b 16 -c 1 '" + wav + "' trim 0 0.1 && '" +
                   dir_.file("AudioBin/converter") + "' wav2amr '" + wav + "' '" + amr +
                   "' && convert -size 320x240 gradient:red-blue '" + jpeg + "' && echo made"),
        "made\n")
        << "SoX and ImageMagick are needed";
    // A real text of 35 KB, Debian's copy of a licence.
    const std::string text = ReadFile("/usr/share/common-licenses/GPL-3");
    ASSERT_GE(text.size(), 30000u);
    bodies_ = {
        {"a long text", Bytes({0x03, 0x83, 0x81, 0xEA}), "text/plain", text},
        {"a WAV of silence", Text("audio/wav"), "audio/wav", ReadFile(wav)},
        {"an AMR of silence", Text("audio/amr"), "audio/amr", ReadFile(amr)},
        {"a JPEG", Bytes({0x9E}), "image/jpeg", ReadFile(jpeg)},
        {"zeros", Text("application/octet-stream"), "application/octet-stream",
         std::string(4096, '\0')},
    };
    for (const Body& b : bodies_) ASSERT_GT(b.bytes.size(), 100u) << b.what;
  }

  // Posts a phone's m-send-req of the Content-Type octets and body to the
  // recipients (To); the answer's X-Mms-Response-Status, or'd with 0x100
  // when it says the content is not allowed; -1 without one.
  int Post(const std::string& type, const std::string& body,
           const std::vector<std::string>& recipients) {
    std::string pdu =
        Bytes({0x8C, 0x80, 0x98}) + Text("s1") + Bytes({0x8D, 0x90, 0x89, 0x01, 0x81});
    for (const std::string& r : recipients) pdu += Bytes({0x97}) + Text(r);
    pdu += Bytes({0x84}) + type + body;
    const std::string file = dir_.file("post.bin");
    WriteFile(file, pdu);
    const std::string conf = HttpBody(
        Curl("--data-binary @" + file + " -H 'Content-Type: application/vnd.wap.mms-message' " +
             "'http://127.0.0.1:" + std::to_string(web_port_) + "/mm1/internalsys=zulk'"));
    const size_t at = conf.find('\x92');
    if (at == std::string::npos || at + 1 >= conf.size()) return -1;
    const bool refused = conf.find("Message Content is not allowed") != std::string::npos;
    return (refused ? 0x100 : 0) | static_cast<uint8_t>(conf[at + 1]);
  }

  // The page of the SMS recipient whose number ends in six (waiting for
  // it): its path under MMSSMS, or empty.
  std::string SmsPage(const std::string& six) {
    std::string page;
    WaitFor([&] {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(dir_.file("MMSSMS"), ec)) {
        if (e.path().filename() == six + ".HTM") page = e.path().string();
      }
      return !page.empty();
    });
    return page;
  }

  platform::TempDir dir_;
  testing_support::MailHost mail_host_{GW_SMTP_RECORDER, dir_.path()};
  gw::testing::HttpPeer gateway_{dir_, "gateway"};
  uint16_t web_port_ = 0;
  uint16_t link_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
  std::vector<Body> bodies_;
};

// Beside a list that names video/mp4, single bodies of other types are
// taken whatever their bytes would spell as entries (a text's letters, runs
// of zeros); a single body of the listed type is refused, and so is a
// multipart message with a part of it, and one whose type, as a
// Long-integer, names a multipart body that holds such a part.
TEST_F(RelaySingleBodyTest, SingleBodiesAreScreenedByTheirOwnType) {
  const std::vector<std::string> phone = {"+4470000456/TYPE=PLMN"};
  for (const Body& b : bodies_) {
    EXPECT_EQ(Post(b.type, b.bytes, phone), kAccepted) << b.what << relay_->Output();
  }
  const std::string mp4 = Text("video/mp4");
  EXPECT_EQ(Post(mp4, bodies_[0].bytes, phone), kNotAllowed);
  const std::string mp4_part =
      Bytes({static_cast<uint8_t>(mp4.size()), 0x04}) + mp4 + std::string(4, '\0');
  EXPECT_EQ(Post(Bytes({0xA3}), Bytes({0x01}) + mp4_part, phone), kNotAllowed);
  EXPECT_EQ(Post(Bytes({0x02, 0x01, 0x23}), Bytes({0x01}) + mp4_part, phone), kNotAllowed);
  const std::string log = ReadFile(dir_.file("PLENKODEBUG.LOG"));
  EXPECT_NE(log.find("body Content-Type = audio/amr"), std::string::npos) << log;
}

// Each single body, sent to a phone, a mail address and a recipient reached
// by SMS: the phone retrieves the body whole behind the message's own
// Content-Type; the mail is one part of the body's type whose content
// decodes to the body, in lines SMTP carries; the SMS recipient's page shows
// the text, or links the one part whose bytes are the body.
TEST_F(RelaySingleBodyTest, EveryRecipientGetsTheOnePartItIs) {
  const std::string script = dir_.file("mail.py");
  WriteFile(script, kMailReader);
  const std::string page_script = dir_.file("page.py");
  WriteFile(page_script, kPageText);
  for (size_t i = 0; i < bodies_.size(); ++i) {
    const Body& b = bodies_[i];
    SCOPED_TRACE(b.what);
    const std::string n = std::to_string(i + 1);
    const std::string phone = "+447000045" + n;
    const std::string mail = "b" + n + "@outside.example";
    const std::string sms = "+447911" + n;
    ASSERT_EQ(Post(b.type, b.bytes, {phone + "/TYPE=PLMN", mail, sms + "/TYPE=SMS::sms"}),
              kAccepted)
        << relay_->Output();
    WriteFile(dir_.file("expected.bin"), b.bytes);

    // The phone: the retrieved message ends in the Content-Type field and
    // the body, as sent.
    std::string url;
    ASSERT_TRUE(WaitFor([&] {
      return !(url = testing_support::FirstNotificationUrl(dir_.file("Q"), phone)).empty();
    })) << relay_->Output();
    const std::string retrieved = HttpBody(Curl("'" + url + "'"));
    EXPECT_TRUE(retrieved.ends_with(Bytes({0x84}) + b.type + b.bytes)) << retrieved.substr(0, 200);

    // The mail recipient.
    const std::string reader = "python3 '" + script + "' '" + mail_host_.log_path() + "' '" + mail +
                               "' '" + dir_.file("expected.bin") + "' 2>&1";
    ASSERT_TRUE(WaitFor([&] { return !RunCommand(reader).empty(); }, std::chrono::seconds(60)))
        << mail_host_.Log() << relay_->Output();
    EXPECT_EQ(RunCommand(reader), b.mime + " 1 whole 7bit\n") << mail_host_.Log();

    // The SMS recipient, through the link server.
    const std::string six = sms.substr(sms.size() - 6);
    const std::string page_path = SmsPage(six);
    ASSERT_FALSE(page_path.empty()) << relay_->Output();
    const std::string parent = fs::path(page_path).parent_path().string();
    const std::string code = parent.substr(parent.size() - 5, 2) + parent.substr(parent.size() - 2);
    const std::string link = "'http://127.0.0.1:" + std::to_string(link_port_) +
                             "/?PhoneNumber=%2B" + sms.substr(1) + "&Code=" + code;
    const std::string page = HttpBody(Curl(link + "'"));
    WriteFile(dir_.file("page.htm"), page);
    if (b.mime == "text/plain") {
      EXPECT_EQ(RunCommand("python3 '" + page_script + "' '" + dir_.file("page.htm") + "' '" +
                           dir_.file("expected.bin") + "' 2>&1"),
                "shown\n")
          << page.substr(0, 2000);
      continue;
    }
    // The page links one part (Ref=); fetched, it is the body.
    std::vector<std::string> refs;
    for (size_t at = page.find("Ref="); at != std::string::npos; at = page.find("Ref=", at + 1)) {
      const std::string ref = page.substr(at + 4, page.find_first_of("\"'&", at) - at - 4);
      if (std::find(refs.begin(), refs.end(), ref) == refs.end() &&
          ref.find("-small.") == std::string::npos) {
        refs.push_back(ref);
      }
    }
    ASSERT_EQ(refs.size(), 1u) << page;
    EXPECT_EQ(HttpBody(Curl(link + "&Ref=" + refs[0] + "'")), b.bytes) << refs[0];
  }
}

}  // namespace
