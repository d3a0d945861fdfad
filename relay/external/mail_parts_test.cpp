#include "relay/external/mail_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/external/mail_in.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kSmilHead =
    "<smil>\r\n<head>\r\n<layout>\r\n"
    "<region id=\"Image\" height=\"100%\" width=\"100%\" fit=\"meet\"/>\r\n"
    "<region id=\"Text\" height=\"100%\" width=\"100%\" fit=\"scroll\"/>\r\n"
    "</layout>\r\n</head>\r\n<body>\r\n";

class MailPartsTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    Relay().settings.convert_email_wav_amr = false;
    Relay().settings.convert_email_bmp_jpg = false;
    ResetRelayTextCacheForTesting();
    SetIni("", "[PLENKO]\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n");
    decode_ = Path("PLENKOIN/DECODE/");
  }
  void TearDown() override {
    Relay().settings = RelaySettings{};
    SpoolTest::TearDown();
  }
  // Writes the mail and runs the step on it.
  MailPartsResult Run(const std::string& mail_text, const std::string& name = "0000ABCD.RFC") {
    platform::EnsureDirectory(Path("PLENKOIN"));
    const std::string path = Path("PLENKOIN/" + name);
    WriteFile(path, mail_text);
    mail_ = ReadInboundMailHeader(mail_text);
    std::optional<platform::ShareFile> f = platform::ShareFile::OpenClaim(path);
    EXPECT_TRUE(f);
    return WriteMailParts(f->fd(), name, decode_, mail_);
  }
  static std::vector<std::string> PartLines(const std::string& header) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = header.find("X-TirzelMMS-Content-Location: ", pos)) != std::string::npos) {
      const size_t end = header.find("\r\n", pos);
      out.push_back(header.substr(pos + 30, end - pos - 30));
      pos = end;
    }
    return out;
  }
  std::string decode_;
  InboundMail mail_;
};

TEST_F(MailPartsTest, PlainMailBecomesOneTextPartWithItsSmil) {
  const MailPartsResult r =
      Run("X-PLENKO-RCPT-TO: +4912345\r\nX-PLENKO-Received-From: 10.0.0.1\r\n"
          "From: Joe <joe@outside.example>\r\nTo: alice@relay.test,\r\n bob@relay.test\r\n"
          "Message-ID: <m1@outside>\r\nSubject: Hi there\r\n\r\nHello Alice\r\n");
  ASSERT_TRUE(r.created);
  const std::string header = ReadFile(r.header_path);
  EXPECT_EQ(header, r.header_text);
  EXPECT_EQ(header.rfind(StringPrintf("X-Mms-Message-Type: m-retrieve-conf\r\n"
                                      "X-Mms-Transaction-ID: %08X\r\nX-Mms-Mms-Version: 1.0\r\n"
                                      "X-Mms-Message-ID: %s\r\nTo: +4912345/TYPE=PLMN\r\n"
                                      "X-PLENKO-Received-From: 10.0.0.1\r\n"
                                      "From: Joe <joe@outside.example>\r\nSubject: Hi there\r\n",
                                      r.message_number, r.store_path.c_str()),
                         0),
            0u)
      << header;
  // The recipients' own lines and the folded To: line are not copied.
  EXPECT_EQ(header.find("bob@relay.test"), std::string::npos);
  EXPECT_EQ(header.find("Message-ID: <m1"), std::string::npos);
  EXPECT_EQ(PartLines(header),
            (std::vector<std::string>{"0000ABCD\\body.txt;text/plain",
                                      "0000ABCD\\tirzelsms.smil;application/smil;charset=utf-8"}));
  EXPECT_EQ(ReadFile(decode_ + "0000ABCD/body.txt"), "Hello Alice\r\n");
  EXPECT_EQ(ReadFile(decode_ + "0000ABCD/tirzelsms.smil"),
            std::string(kSmilHead) +
                "<par dur=\"3s\"><text src=\"body.txt\" region=\"Text\"/>\r\n</par>\r\n"
                "</body>\r\n</smil>\r\n");
  EXPECT_TRUE(Exists(GetRelayDataDirectory() + r.store_path.substr(0, 11)));
}

TEST_F(MailPartsTest, MultipartMailWithNestedAlternativeAndAttachments) {
  const std::string jpeg = EncodeBase64Buffer(std::string_view("\xFF\xD8\xFF\xE0JFIFDATA", 12));
  const MailPartsResult r =
      Run("X-PLENKO-RCPT-TO: +4912345\r\nFrom: joe@outside.example\r\nSubject: Photos\r\n"
          "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\"outer\"\r\n\r\n"
          "preamble\r\n"
          "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
          "--inner\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
          "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe\r\n"
          "--inner\r\nContent-Type: text/html\r\n\r\n<p>Gr&uuml;&szlig;e</p>\r\n"
          "--inner--\r\n"
          "--outer\r\nContent-Type: text/plain\r\n\r\n \r\n"
          "--outer\r\nContent-Type: image/jpeg; name=\"../../evil.jpg\"\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n" +
          jpeg +
          "\r\n"
          "--outer\r\nContent-Type: application/octet-stream\r\n"
          "Content-Disposition: attachment; filename=second.jpg\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n" +
          jpeg +
          "\r\n"
          "--outer--\r\nepilogue\r\n");
  ASSERT_TRUE(r.created);
  ASSERT_EQ(r.parts.size(), 4u);
  EXPECT_EQ(r.parts[0].type, "text/plain");
  EXPECT_EQ(r.parts[0].charset, "iso-8859-1");
  EXPECT_EQ(ReadFile(r.parts[0].path),
            "Gr\xFC\xDF"
            "e\r\n");
  // A name from the mail never leads out of the part directory.
  EXPECT_EQ(r.parts[1].path.rfind(r.part_directory, 0), 0u);
  EXPECT_EQ(r.parts[1].file.find('/'), std::string::npos);
  EXPECT_EQ(ReadFile(r.parts[1].path), std::string("\xFF\xD8\xFF\xE0JFIFDATA", 12));
  EXPECT_EQ(r.parts[2].file, "second.jpg");
  EXPECT_EQ(r.parts[2].type, "image/jpeg");
  EXPECT_EQ(r.parts[3].file, "tirzelsms.smil");
  EXPECT_EQ(ReadFile(r.parts[3].path),
            std::string(kSmilHead) + "<par dur=\"3s\"><text src=\"" + r.parts[0].file +
                "\" region=\"Text\"/>\r\n</par>\r\n<par dur=\"5s\"><img src=\"" + r.parts[1].file +
                "\" region=\"Image\"/>\r\n</par>\r\n<par dur=\"5s\"><img src=\"second.jpg\" "
                "region=\"Image\"/>\r\n</par>\r\n</body>\r\n</smil>\r\n");
  const std::vector<std::string> lines = PartLines(r.header_text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with(";text/plain;charset=iso-8859-1")) << lines[0];
  // Only the decoded parts are left in the directory.
  EXPECT_EQ(platform::ListDirectory(r.part_directory).size(), 4u);
}

TEST_F(MailPartsTest, FallbacksAndAttachedMessages) {
  // An only part of a type that cannot travel gives the subject as text.
  MailPartsResult r =
      Run("X-PLENKO-RCPT-TO: +4912345\r\nSubject: Just a zip\r\n"
          "Content-Type: application/zip; name=a.zip\r\n\r\nPK....\r\n",
          "00000001.RFC");
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(ReadFile(r.parts[0].path), "Just a zip\r\n");
  EXPECT_EQ(r.parts[0].file, "body.txt");

  // An empty single-part body is one blank.
  r = Run("X-PLENKO-RCPT-TO: +4912345\r\nSubject: empty\r\n\r\n", "00000002.RFC");
  EXPECT_EQ(ReadFile(r.parts[0].path), " ");

  // An MMS attached to the mail is the message; no SMIL is made.
  r =
      Run("X-PLENKO-RCPT-TO: +4912345\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
          "--b\r\nContent-Type: application/vnd.wap.mms-message; name=m.mms\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n" +
              EncodeBase64Buffer(std::string_view("\x8C\x84\x98"
                                                  "1\0",
                                                  5)) +
              "\r\n--b--\r\n",
          "00000003.RFC");
  EXPECT_EQ(r.attached_mms, r.part_directory + "m.mms");
  EXPECT_EQ(r.parts.size(), 1u);

  // Reports carry header lines only.
  r =
      Run("X-PLENKO-RCPT-TO: +4912345\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n"
          "X-Mms-Message-ID: \"abc\"\r\nX-Mms-MM-Status-Code: Retrieved\r\n\r\n",
          "00000004.RFC");
  EXPECT_TRUE(r.parts.empty());
  EXPECT_NE(r.header_text.find("X-Mms-Message-Type: m-delivery-ind\r\n"), std::string::npos);
  EXPECT_NE(r.header_text.find("X-Mms-Status: Retrieved\r\n"), std::string::npos);
}

TEST_F(MailPartsTest, DeepNestingIsBounded) {
  // Thousands of nested multiparts, the text at the bottom: no crash, and the
  // walk stops at its depth limit.
  std::string mail =
      "X-PLENKO-RCPT-TO: +4912345\r\nSubject: deep\r\n"
      "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  const int levels = 5000;
  for (int i = 0; i < levels; ++i) {
    mail += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" +
            std::to_string(i + 1) + "\r\n\r\n";
  }
  mail += "--b" + std::to_string(levels) + "\r\nContent-Type: text/plain\r\n\r\ndeep text\r\n";
  const MailPartsResult r = Run(mail);
  ASSERT_TRUE(r.created);
  // Only the fallback text and the SMIL.
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(ReadFile(r.parts[0].path), "deep\r\n");
}

// A mail of far more parts than a message holds, spread over a nested
// multipart too: one more than a message holds is written, so that no
// message is made of them, and the others are skipped; no file of theirs is
// made. (The SMIL made for them comes last.)
TEST_F(MailPartsTest, PartsBeyondWhatAMessageHoldsAreSkipped) {
  std::string mail =
      "X-PLENKO-RCPT-TO: +4912345\r\nSubject: many\r\n"
      "Content-Type: multipart/mixed; boundary=outer\r\n\r\n";
  const auto part = [](size_t n) {
    return "Content-Type: text/plain; name=p" + std::to_string(n) + ".txt\r\n\r\ntext " +
           std::to_string(n) + "\r\n";
  };
  size_t n = 0;
  for (; n < kMaxMessageParts / 2; ++n) mail += "--outer\r\n" + part(n);
  mail += "--outer\r\nContent-Type: multipart/mixed; boundary=inner\r\n\r\n";
  for (; n < 5000; ++n) mail += "--inner\r\n" + part(n);
  mail += "--inner--\r\n--outer--\r\n";
  const MailPartsResult r = Run(mail);
  ASSERT_TRUE(r.created);
  ASSERT_EQ(r.parts.size(), kMaxMessageParts + 2);
  EXPECT_EQ(r.parts.back().type, "application/smil");
  EXPECT_EQ(ReadFile(r.parts[kMaxMessageParts].path),
            "text " + std::to_string(kMaxMessageParts) + "\r\n");
  EXPECT_EQ(PartLines(r.header_text).size(), kMaxMessageParts + 2);
  EXPECT_EQ(platform::ListDirectory(r.part_directory).size(), kMaxMessageParts + 2);
}

TEST_F(MailPartsTest, HostileMailsStayInsideTheirDirectory) {
  // Mails stitched from fragments that parsers stumble over: unterminated
  // quotes, boundaries that never close or close early, parameters without
  // values, base64 cut short, names that climb out, NUL bytes.
  const std::vector<std::string> fragments = {
      "Content-Type: multipart/mixed; boundary=\"x",
      "Content-Type: multipart/mixed; boundary=x\r\n",
      "Content-Type: image/jpeg; name=\"../../../etc/passwd",
      "Content-Type: ;;;name=;charset=\r\n",
      "Content-Disposition: attachment; filename=..\r\n",
      "Content-Location: http://\r\n",
      "Content-ID: <>\r\n",
      "Content-Transfer-Encoding: base64\r\n",
      "Content-Transfer-Encoding: quoted-printable\r\n",
      "\r\n",
      "--x\r\n",
      "--x--\r\n",
      "--\r\n",
      " folded\r\n",
      "=\r\n=4",
      "QUJD\r\nRA=",
      std::string("\0\0\xFF", 3),
      "Subject: s\r\n",
  };
  uint32_t rng_state = 12345;
  auto next = [&rng_state] {
    rng_state = rng_state * 1103515245u + 12345u;
    return (rng_state >> 16) & 0x7FFF;
  };
  for (int i = 0; i < 300; ++i) {
    std::string mail = "X-PLENKO-RCPT-TO: +4912345\r\n";
    const int n = 1 + static_cast<int>(next() % 40);
    for (int k = 0; k < n; ++k) mail += fragments[next() % fragments.size()];
    const MailPartsResult r = Run(mail, StringPrintf("%08X.RFC", i));
    ASSERT_TRUE(r.created) << i;
    EXPECT_FALSE(r.parts.empty()) << i;
    for (const MailPart& p : r.parts) {
      EXPECT_EQ(p.path.rfind(r.part_directory, 0), 0u) << i << " " << p.path;
      EXPECT_EQ(p.file.find('/'), std::string::npos) << i << " " << p.file;
    }
  }
}

// The header file's part lines name exactly the decoded parts: a mail's own
// line of that name is not copied, and a ';' in a file name does not cut the
// name short.
TEST_F(MailPartsTest, MailCannotAddOrBendPartLines) {
  const MailPartsResult r =
      Run("X-PLENKO-RCPT-TO: +4912345\r\n"
          "X-TirzelMMS-Content-Location: ..\\..\\PLENKO.INI;text/plain\r\n"
          "x-tirzelmms-content-id: <a>\r\n"
          "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
          "--b\r\nContent-Type: image/jpeg; name=\"a;b.jpg\"\r\n\r\njpeg\r\n--b--\r\n");
  ASSERT_TRUE(r.created);
  const std::string header = ReadFile(r.header_path);
  EXPECT_EQ(header.find("PLENKO.INI"), std::string::npos) << header;
  EXPECT_EQ(header.find("<a>"), std::string::npos) << header;
  EXPECT_EQ(PartLines(header), (std::vector<std::string>{"0000ABCD\\a_b.jpg;image/jpeg",
                                                         "0000ABCD\\tirzelsms.smil;application/"
                                                         "smil;charset=utf-8"}));
  EXPECT_TRUE(Exists(r.part_directory + "a_b.jpg"));
}

TEST_F(MailPartsTest, AttachedSmilFollowsTheConversions) {
  Relay().settings.convert_email_wav_amr = true;
  Relay().settings.convert_email_bmp_jpg = true;
  const MailPartsResult r =
      Run("X-PLENKO-RCPT-TO: +4912345\r\nContent-Type: multipart/related; boundary=b\r\n\r\n"
          "--b\r\nContent-Type: application/smil; name=p.smil\r\n\r\n"
          "<smil><body title=\"x.wav\"><audio src=\"a.WAV\"/><img src=\"b.bmp\"/></body></smil>\r\n"
          "--b--\r\n");
  EXPECT_TRUE(r.smil_found);
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(ReadFile(r.parts[0].path),
            "<smil><body title=\"x.wav\"><audio src=\"a.amr\"/><img src=\"b.jpg\"/></body>"
            "</smil>\r\n");
}

TEST_F(MailPartsTest, AutoSmilGroupsPartsIntoPars) {
  auto part = [](const char* file, const char* type) { return MailPart{"", file, type, ""}; };
  struct Case {
    std::vector<MailPart> parts;
    std::string body;
  } cases[] = {
      {{part("t.txt", "text/plain"), part("a.amr", "audio/amr")},
       "<par dur=\"3s\"><text src=\"t.txt\" region=\"Text\"/>\r\n<audio src=\"a.amr\"/>\r\n"
       "</par>\r\n"},
      {{part("a.amr", "audio/amr"), part("b.amr", "audio/amr"), part("v.3gp", "video/3gpp")},
       "<par dur=\"5s\"><audio src=\"a.amr\"/>\r\n</par>\r\n<par dur=\"5s\"><audio "
       "src=\"b.amr\"/>\r\n<video src=\"v.3gp\" region=\"Image\"/>\r\n</par>\r\n"},
      {{part("x.bin", "application/x-thing"), part("i.gif", "image/gif")},
       "<par dur=\"5s\"><ref src=\"x.bin\" region=\"Image\"/>\r\n</par>\r\n<par dur=\"5s\"><img "
       "src=\"i.gif\" region=\"Image\"/>\r\n</par>\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildAutoSmil(c.parts), std::string(kSmilHead) + c.body + "</body>\r\n</smil>\r\n");
  }
  Relay().settings.email_auto_smil_old_format = true;
  EXPECT_EQ(BuildAutoSmil({part("t.txt", "text/plain")}),
            "<smil>\r\n<body>\r\n<par dur=\"3s\"><text src=\"t.txt\"/>\r\n</par>\r\n</body>\r\n"
            "</smil>\r\n");
}

TEST(MailContentTypes, Parameters) {
  struct Case {
    std::string value;
    MailContentType expected;
  } cases[] = {
      {"text/plain; charset=\"utf-8\"", {"text/plain", "", "", "utf-8"}},
      {"multipart/mixed;boundary=abc;x=y", {"multipart/mixed", "--abc", "", ""}},
      {"\"image/jpeg\"; Name=pic.jpg", {"image/jpeg", "", "pic.jpg", ""}},
      {"image/gif;name=", {"image/gif", "", "", ""}},
  };
  for (const Case& c : cases) {
    const MailContentType t = ParseMailContentType(c.value);
    EXPECT_EQ(t.type, c.expected.type) << c.value;
    EXPECT_EQ(t.boundary, c.expected.boundary) << c.value;
    EXPECT_EQ(t.name, c.expected.name) << c.value;
    EXPECT_EQ(t.charset, c.expected.charset) << c.value;
  }
}

}  // namespace
}  // namespace gw
