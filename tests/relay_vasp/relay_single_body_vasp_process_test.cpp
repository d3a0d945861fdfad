// The relay program given phones' messages of a single body whose type is
// coded as a Long-integer (with a charset or without), or written as a text
// in quotes, and a multipart message, each for a VASP on an MM7 route (an
// MM7 server on Python's http.server, mm7_content_peer.py), another
// operator on an MM4 route (a mail host from aiosmtpd, mm4_content_peer.py)
// and a mail address (the outside mail host smtp_recorder.py): each reads,
// with Python's email package (content_reader.py), the content under its
// type and charset, whole. A single body whose type names nothing
// that can be read fails those recipients at once instead of holding its
// queue entry for retries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/http_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/test_dir.h"
#include "tests/relay_vasp/relay_vasp_peers.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mail_host.h"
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

constexpr int kAccepted = 0x80;

class RelaySingleBodyVaspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mm7_.port(), 0) << "mm7_content_peer.py did not start";
    ASSERT_NE(mm4_.port(), 0) << "mm4_content_peer.py did not start (aiosmtpd is needed)";
    ASSERT_NE(mail_host_.port(), 0) << "smtp_recorder.py did not start";
    web_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nPOP3Port=0\r\nIPAddress=127.0.0.1\r\nHostName=127.0.0.1\r\n"
                  "DomainName=relay.test\r\nRelayHost=127.0.0.1:" +
                  std::to_string(mail_host_.port()) + "\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    WriteFile(dir_.file("VASPOUT/mm7peer/VASP.INI"), "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:" +
                                                         std::to_string(mm7_.port()) + "/mm7\r\n");
    WriteFile(dir_.file("VASPOUT/mm4peer/VASP.INI"),
              "[VASP]\r\nProtocol=MM4\r\nServer=127.0.0.1:" + std::to_string(mm4_.port()) +
                  "\r\nDomain=mm4.peer.test\r\n");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rsbvasp" + std::to_string(getpid()) + "_");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << relay_->Output();
  }
  void TearDown() override {
    if (relay_) testing_support::ExpectStopsCleanly(*relay_);
  }

  // Posts a phone's m-send-req of the Content-Type octets and body to a VASP
  // on the MM7 route, a number of the MM4 route and the mail addresses
  // given; the answer's X-Mms-Response-Status, -1 without one.
  int Post(const std::string& type, const std::string& body, const std::string& mm7_number,
           const std::string& mm4_number, const std::vector<std::string>& mail = {}) {
    std::string pdu =
        Bytes({0x8C, 0x80, 0x98}) + Text("s1") + Bytes({0x8D, 0x90, 0x89, 0x01, 0x81});
    pdu += Bytes({0x97}) + Text(mm7_number + "/TYPE=VASP:mm7peer");
    pdu += Bytes({0x97}) + Text(mm4_number + "/TYPE=VASP:mm4peer");
    for (const std::string& address : mail) pdu += Bytes({0x97}) + Text(address);
    pdu += Bytes({0x84}) + type + body;
    const std::string file = dir_.file("post.bin");
    WriteFile(file, pdu);
    const std::string conf = HttpBody(
        Curl("--data-binary @" + file + " -H 'Content-Type: application/vnd.wap.mms-message' " +
             "'http://127.0.0.1:" + std::to_string(web_port_) + "/mm1/internalsys=zulk'"));
    const size_t at = conf.find('\x92');
    if (at == std::string::npos || at + 1 >= conf.size()) return -1;
    return static_cast<uint8_t>(conf[at + 1]);
  }

  // What content_reader.py reads of the message to the recipient at the
  // peer (kind "mm7", "mm4" or "mail") against the bytes expected.
  std::string Read(const std::string& kind, const std::string& recipient,
                   const std::string& expected) {
    const std::string file = dir_.file("expected-" + recipient + ".bin");
    WriteFile(file, expected);
    const std::string log = kind == "mail" ? mail_host_.log_path() : dir_.file(kind + ".log");
    return RunCommand("python3 '" + std::string(GW_CONTENT_READER) + "' " + kind + " '" + log +
                      "' '" + recipient + "' '" + file + "' 2>&1");
  }

  platform::TempDir dir_;
  relay_vasp_test::ScriptPeer mm7_{GW_MM7_CONTENT_PEER, dir_.path(), "mm7"};
  relay_vasp_test::ScriptPeer mm4_{GW_MM4_CONTENT_PEER, dir_.path(), "mm4"};
  testing_support::MailHost mail_host_{GW_SMTP_RECORDER, dir_.path()};
  uint16_t web_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

// Each body reaches the VASP, the other operator and the mail recipient as
// the one part it is, of its type and charset, whole; a multipart message
// as its parts.
TEST_F(RelaySingleBodyVaspTest, LongIntegerAndQuotedTypesReachMm7AndMm4) {
  const std::string utf8 =
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln, 10 \xE2\x82\xAC";
  std::string picture = Bytes({0xFF, 0xD8, 0xFF, 0xE0});
  for (int i = 0; i < 300; ++i) picture += static_cast<char>(i * 7);
  // An AMR of silent frames: a frame header, then 12.2 kbit/s of zeros.
  std::string amr = "#!AMR\n";
  for (int i = 0; i < 10; ++i) amr += '\x3C' + std::string(31, '\0');
  // "text/plain" in quotes and the charset utf-8, in the general form.
  const std::string quoted_text = Text("\"text/plain\"") + Bytes({0x81, 0xEA});
  // Two entries: text/plain "hello" and an image/jpeg of the picture.
  std::string parts = Bytes({0x02, 0x01, 0x05, 0x83}) + "hello";
  ASSERT_LT(picture.size(), 1u << 14);  // two octets of uintvar
  parts += Bytes({0x01}) + static_cast<char>(0x80 | (picture.size() >> 7)) +
           static_cast<char>(picture.size() & 0x7F) + Bytes({0x9E}) + picture;
  struct Case {
    std::string what;
    std::string type;  // the Content-Type octets
    std::string body;
    std::string read;  // what the VASP and the operator read
  } cases[] = {
      // Value-length 2, a Long-integer of one octet: image/jpeg (0x1E).
      {"a JPEG typed by a Long-integer", Bytes({0x02, 0x01, 0x1E}), picture,
       "image/jpeg charset=- whole"},
      // Value-length 4, text/plain as a Long-integer (0x03), charset utf-8.
      {"a text typed by a Long-integer with its charset", Bytes({0x04, 0x01, 0x03, 0x81, 0xEA}),
       utf8, "text/plain charset=utf-8 whole"},
      {"a type in quotes", Text("\"audio/amr\""), amr, "audio/amr charset=- whole"},
      {"a type in quotes with its charset",
       std::string(1, static_cast<char>(quoted_text.size())) + quoted_text, utf8,
       "text/plain charset=utf-8 whole"},
      {"a multipart message", Bytes({0xA3}), parts,
       "multipart/mixed charset=- parts=text/plain,image/jpeg"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i + 1);
    ASSERT_EQ(Post(c.type, c.body, "+4470071" + n, "+4470072" + n, {"b" + n + "@outside.example"}),
              kAccepted)
        << c.what << relay_->Output();
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i + 1);
    for (const std::string kind : {"mm7", "mm4", "mail"}) {
      const std::string number = kind == "mm7"   ? "+4470071" + n
                                 : kind == "mm4" ? "+4470072" + n
                                                 : "b" + n + "@outside.example";
      EXPECT_TRUE(
          WaitFor([&] { return !Read(kind, number, c.body).empty(); }, std::chrono::seconds(60)))
          << c.what << " " << kind << "\n"
          << ReadFile(dir_.file("PLENKODEBUG.LOG")).substr(0, 20000);
      EXPECT_EQ(Read(kind, number, c.body), c.read + "\n") << c.what << " " << kind;
    }
  }
  // Nothing is left queued for another try.
  EXPECT_TRUE(WaitFor([&] { return platform::ListDirectory(dir_.file("VASPQ"), "*.MMS").empty(); }))
      << relay_->Output();
}

// A single body whose type names no media type (a general form holding an
// octet that is neither a code nor a text): neither route can write it, now
// or later; its recipients there fail at once, and its queue entry does not
// wait for tries that would read the same bytes.
TEST_F(RelaySingleBodyVaspTest, ATypeThatNamesNothingFailsItsRecipientsAtOnce) {
  ASSERT_EQ(Post(Bytes({0x01, 0x1F}), "hello", "+44700731", "+44700732"), kAccepted)
      << relay_->Output();
  const std::string debug = dir_.file("PLENKODEBUG.LOG");
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = ReadFile(debug);
        return log.find("mm7 - error decoding message") != std::string::npos &&
               log.find("mm4 - error decoding message") != std::string::npos &&
               platform::ListDirectory(dir_.file("VASPQ"), "*.MMS").empty();
      },
      std::chrono::seconds(60)))
      << ReadFile(debug).substr(0, 20000);
  for (const auto& e : platform::ListDirectory(dir_.file("VASPQ"), "*.INI")) {
    ADD_FAILURE() << "still queued: " << e.name << "\n" << ReadFile(dir_.file("VASPQ/" + e.name));
  }
  EXPECT_TRUE(platform::ListDirectory(dir_.file("VASPQ/ERROR"), "*").empty());
  EXPECT_EQ(ReadFile(dir_.file("mm7.log")), "");
  EXPECT_EQ(ReadFile(dir_.file("mm4.log")), "");
}

}  // namespace
