#include "tools/skiffel/mms_compose.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/mms_headers.h"
#include "core/mms_test_support.h"
#include "core/wsp_values.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/tshark.h"

namespace gw {
namespace {

using ::testing_support::ReadFile;
using ::testing_support::WriteFile;

constexpr uint32_t kNow = 1700000000;

using Decoded = testing_support::MmsReadBack;

Decoded Decode(const std::vector<uint8_t>& pdu) {
  Decoded d = testing_support::ReadBackMms(pdu);
  EXPECT_TRUE(d.whole) << "bytes behind the last part";
  return d;
}

class ComposeTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.file(name); }
  ComposeResult Compose(const std::string& header_text) {
    ComposeInput input;
    std::string error;
    if (!ParseComposeInput(header_text, input, error)) return {{}, error, {}};
    return ComposeMms(input, dir_.path(), kNow);
  }
  platform::TempDir dir_;
};

// What the web interface writes for a submission with relay routing: text,
// a picture and the generated presentation.
TEST_F(ComposeTest, SubmissionWithTextPictureAndPresentation) {
  WriteFile(Path("0000000A.txt"),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  WriteFile(Path("w/pic.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg");
  WriteFile(Path("0000000A.smil"), "<smil><body><par><img src=\"pic.jpg\"/></par></body></smil>");
  const ComposeResult r = Compose(
      "X-MMS-Message-type: m-send-req\r\nX-MMS-Transaction-ID: 0000000B\r\n"
      "X-MMS-MMS-Version: 1.0\r\nTo: +4479/TYPE=PLMN\r\nTo: +4480/TYPE=WAPP:news\r\n"
      "Subject: =?utf-8?Q?Hello_=C3=A9?=\r\nFrom: Shop\r\nX-MMS-Delivery-Report: Yes\r\n"
      "X-MMS-Read-Reply: No\r\nX-MMS-Priority: High\r\nX-MMS-Message-Class: Informational\r\n"
      "X-TirzelMMS-Content-Location: 0000000A.txt;text/plain;charset=utf-8\r\n"
      "X-TirzelMMS-Content-Location: w\\pic.jpg\r\n"
      "X-TirzelMMS-Content-Location: 0000000A.smil;application/smil;charset=utf-8\r\n");
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.warnings.empty());
  const Decoded d = Decode(r.pdu);
  EXPECT_EQ(d.lines,
            "Message-type: m-send-req\r\nTransaction-id: 0000000B\r\nMMS-version: 1.0\r\n"
            "To: +4479/TYPE=PLMN\r\nTo: +4480/TYPE=WAPP:news\r\nSubject: Hello \xC3\xA9\r\n"
            "From: Shop\r\nDelivery-report: Yes\r\nRead-reply: No\r\nPriority: high\r\n"
            "Message-class: Informational\r\n"
            "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
            "Content-Type: application/vnd.wap.multipart.related\r\n");
  // The presentation leads and is the start of the related body.
  const std::vector<uint8_t> type = MmsHeaderField(r.pdu, 0x84, 100);
  const std::string type_text(type.begin(), type.end());
  EXPECT_NE(type_text.find(std::string("\x89"
                                       "application/smil\0\x8A<0000000A.smil>\0",
                                       35)),
            std::string::npos);
  ASSERT_EQ(d.count, 3u);
  ASSERT_EQ(d.parts.size(), 3u);
  EXPECT_EQ(d.parts[0].headers.content_type, "application/smil");
  EXPECT_EQ(d.parts[0].headers.charset, 106u);
  EXPECT_EQ(d.parts[0].headers.content_location, "0000000A.smil");
  EXPECT_EQ(d.parts[0].headers.content_id, "<0000000A.smil>");
  EXPECT_EQ(d.parts[1].headers.content_type, "text/plain");
  EXPECT_EQ(d.parts[1].headers.charset, 106u);
  EXPECT_EQ(d.parts[1].data,
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(d.parts[2].headers.content_type, "image/jpeg");  // by its extension
  EXPECT_EQ(d.parts[2].headers.content_location, "pic.jpg");
  EXPECT_EQ(d.parts[2].data, std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg");
}

// What the relay writes when it unpacks a stored message for adaptation.
TEST_F(ComposeTest, RelayTextFormComesBack) {
  WriteFile(Path("X/clip.3gp"), "video");
  WriteFile(Path("X/TooBig.txt"), "too big");
  WriteFile(Path("X/a.dm"), "drm");
  const ComposeResult r = Compose(
      "From: +4479/TYPE=PLMN\r\nMessage-type: m-retrieve-conf\r\nTransaction-id: 12AB\r\n"
      "MMS-version: 1.2\r\nMessage-id: 20240101/10/12AB@relay\r\n"
      "Date: Mon, 01 Jan 2024 10:00:00 GMT\r\nTo: +4480/TYPE=PLMN\r\nSubject: "
      "=?iso-8859-1?Q?caf=E9?=\r\n"
      "Priority: urgent\r\nX-Vendor: kept out\r\n"
      "Content-Type: application/vnd.wap.multipart.mixed\r\n"
      "X-TirzelMMS-Content-Location: X\\clip.3gp;video/3gpp\r\n"
      "X-TirzelMMS-Content-ID: <v1@host>\r\n"
      "X-TirzelMMS-Content-Header: X-Rating: PG\r\n"
      "X-TirzelMMS-Content-Location: X\\TooBig.txt\r\n"
      "X-TirzelMMS-Content-Location: X\\a.dm\r\n");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("line 9: Priority: \"urgent\""), std::string::npos) << r.warnings[0];
  const Decoded d = Decode(r.pdu);
  EXPECT_EQ(d.lines,
            "Message-type: m-retrieve-conf\r\nTransaction-id: 12AB\r\nMMS-version: 1.2\r\n"
            "From: +4479/TYPE=PLMN\r\nMessage-id: 20240101/10/12AB@relay\r\n"
            "Date: Mon, 01 Jan 2024 10:00:00 GMT\r\nTo: +4480/TYPE=PLMN\r\n"
            "Subject: caf\xC3\xA9\r\n"  // the encoded word's text, now in UTF-8
            "Content-Type: application/vnd.wap.multipart.mixed\r\n");
  ASSERT_EQ(d.parts.size(), 3u);
  EXPECT_EQ(d.parts[0].headers.content_type, "video/3gpp");
  EXPECT_EQ(d.parts[0].headers.content_id, "<v1@host>");
  EXPECT_EQ(d.parts[0].headers.x_headers, std::vector<std::string>{"X-Rating: PG"});
  EXPECT_EQ(d.parts[1].headers.content_type, "text/plain");
  EXPECT_EQ(d.parts[1].headers.content_location, "TooBig.txt");
  EXPECT_EQ(d.parts[2].headers.content_type, "application/vnd.oma.drm.message");
}

// What the relay's mail worker writes for reports to phones: the mail's own
// header lines follow, and only the fields of the report are written.
TEST_F(ComposeTest, Reports) {
  struct Case {
    const char* what;
    std::string header;
    std::string lines;  // "" when the report is refused
    std::string error;
  } cases[] = {
      {"delivery report",
       "X-Mms-Message-Type: m-delivery-ind\r\nX-Mms-Transaction-ID: 00000010\r\n"
       "X-Mms-Mms-Version: 1.0\r\nX-Mms-Message-ID: 0042@relay\r\nX-Mms-Status: Rejected\r\n"
       "To: +4479/TYPE=PLMN\r\nReceived: from x by y\r\n\tid 7\r\n"
       "X-Mms-Message-Type: MM4_delivery_report.REQ\r\nSubject: Not Delivered: hi\r\n"
       "Date: Mon, 1 Jan 2024 11:00:00 +0100\r\n",
       "Message-type: m-delivery-ind\r\nMMS-version: 1.0\r\nMessage-id: 0042@relay\r\n"
       "Status: Rejected\r\nTo: +4479/TYPE=PLMN\r\nDate: Mon, 01 Jan 2024 10:00:00 GMT\r\n",
       ""},
      {"read report from a mail client's notification",
       "X-Mms-Message-Type: m-read-rec-ind\r\nX-Mms-Mms-Version: 1.2\r\n"
       "X-Mms-Message-ID: 0042@relay\r\nTo: +4479/TYPE=PLMN\r\nFrom: Ann <ann@x.example>\r\n",
       "Message-type: m-read-rec-ind\r\nMMS-version: 1.2\r\nMessage-id: 0042@relay\r\n"
       "To: +4479/TYPE=PLMN\r\nFrom: Ann <ann@x.example>\r\nX-Mms-Read-Status: Read\r\n",
       ""},
      {"delivery report with a status no report carries",
       "X-Mms-Message-Type: m-delivery-ind\r\nX-Mms-Message-ID: 1\r\nX-Mms-Status: Bogus\r\n"
       "To: +4479/TYPE=PLMN\r\n",
       "", "m-delivery-ind needs X-Mms-Status; \"Bogus\" (line 3) is no value of it"},
      {"read report without a recipient",
       "X-Mms-Message-Type: m-read-rec-ind\r\nX-Mms-Message-ID: 1\r\n", "",
       "m-read-rec-ind needs To"},
      {"no message type", "Subject: x\r\n", "", "no message type (X-Mms-Message-Type)"},
      {"a type that is not composed", "X-Mms-Message-Type: m-notification-ind\r\n", "",
       "line 1: this program does not compose m-notification-ind messages"},
      {"not a message type", "Message-type: MM4_forward.REQ\r\n", "",
       "line 1: \"MM4_forward.REQ\" is not a message type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ComposeResult r = Compose(c.header);
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(Decode(r.pdu).lines, c.lines);
      EXPECT_EQ(FindMmsBodyOffset(r.pdu), std::string::npos);  // no body
    } else {
      EXPECT_TRUE(r.pdu.empty());
    }
  }
}

TEST_F(ComposeTest, HeaderFilesThatAreRefused) {
  WriteFile(Path("outside/secret.txt"), "secret");
  WriteFile(Path("in/ok.txt"), "ok");
  std::filesystem::create_directories(Path("in/sub"));
  ::symlink(Path("outside/secret.txt").c_str(), Path("in/link.txt").c_str());
  std::string many;
  for (size_t i = 0; i <= kMaxMessageParts; ++i) many += "X-TirzelMMS-Content-Location: ok.txt\r\n";
  const std::string head = "X-MMS-Message-type: m-retrieve-conf\r\n";
  struct Case {
    std::string part_lines;
    std::string error;
  } cases[] = {
      {"X-TirzelMMS-Content-Location: ..\\outside\\secret.txt\r\n",
       "leaves the header file's directory"},
      {"X-TirzelMMS-Content-Location: " + Path("outside/secret.txt") + "\r\n",
       "leaves the header file's directory"},
      {"X-TirzelMMS-Content-Location: C:\\x.txt\r\n", "leaves the header file's directory"},
      {"X-TirzelMMS-Content-Location: link.txt\r\n", "leaves the header file's directory"},
      {"X-TirzelMMS-Content-Location: gone.txt\r\n", "line 2: part \"gone.txt\": file not found"},
      {"X-TirzelMMS-Content-Location: sub;text/plain\r\n", "is not a file"},
      {"X-TirzelMMS-Content-Location: ok.txt;text/pl ain\r\n",
       "\"text/pl ain\" is not a content type"},
      {"X-TirzelMMS-Content-Location: ;text/plain\r\n", "line 2: a part line without a file"},
      {"X-TirzelMMS-Content-ID: <a>\r\n", "line 2: X-TirzelMMS-Content-ID before any part line"},
      {"X-TirzelMMS-Content-Location: ok.txt\r\n folded\r\n", "line 3: continues no header line"},
      {std::string("Subject: a\0b\r\n", 14), "line 2: holds a NUL byte"},
      {many, "more than 127 parts"},
      {std::string(kComposeHeaderFileMax, 'x'), "larger than"},
  };
  for (const Case& c : cases) {
    ComposeInput input;
    std::string error;
    ComposeResult r;
    if (!ParseComposeInput(head + c.part_lines, input, error)) {
      r.error = error;
    } else {
      r = ComposeMms(input, Path("in"), kNow);
    }
    EXPECT_NE(r.error.find(c.error), std::string::npos)
        << c.part_lines.substr(0, 80) << " gave " << r.error;
    EXPECT_TRUE(r.pdu.empty());
  }
}

// The program itself, as its callers run it.
class ComposeProgramTest : public ComposeTest {
 protected:
  // Runs the built program; its exit code, with its messages in err.
  int Run(const std::string& arguments, std::string& err) {
    const std::string out = ::testing_support::RunCommand(std::string(GW_OUT_DIR) + "/skiffel " +
                                                          arguments + " 2>&1; echo \"exit=$?\"");
    const size_t at = out.rfind("exit=");
    err = out.substr(0, at);
    return std::stoi(out.substr(at + 5));
  }
};

TEST_F(ComposeProgramTest, WritesTheMessageBesideTheHeaderFile) {
  WriteFile(Path("dir one/M.HDR"),
            "X-Mms-Message-Type: m-retrieve-conf\r\nX-TirzelMMS-Content-Location: M\\t.txt\r\n");
  WriteFile(Path("dir one/M/t.txt"), "text");
  std::string err;
  // Compose parameters an installation carries are passed over.
  EXPECT_EQ(Run("-q --old '" + Path("dir one/M.HDR") + "'", err), kComposeExitOk);
  EXPECT_EQ(err, "skiffel: ignoring argument \"-q\"\nskiffel: ignoring argument \"--old\"\n");
  const std::string mms = ReadFile(Path("dir one/M.MMS"));
  ASSERT_GE(mms.size(), 2u);
  EXPECT_EQ(mms.substr(0, 2), "\x8C\x84");
  EXPECT_EQ(mms.substr(mms.size() - 4), "text");

  // A header file it cannot compose leaves no message, not even an old one.
  WriteFile(Path("dir one/M.HDR"),
            "X-Mms-Message-Type: m-retrieve-conf\r\nX-TirzelMMS-Content-Location: M\\gone.txt\r\n");
  EXPECT_EQ(Run("'" + Path("dir one/M.HDR") + "'", err), kComposeExitFailed);
  EXPECT_EQ(err, "skiffel: " + Path("dir one/M.HDR") +
                     ": line 2: part \"M\\gone.txt\": file not found\n");
  EXPECT_FALSE(std::filesystem::exists(Path("dir one/M.MMS")));
  EXPECT_EQ(::testing_support::RunCommand("ls '" + Path("dir one") + "'"), "M\nM.HDR\n");

  EXPECT_EQ(Run("", err), kComposeExitUsage);
  EXPECT_EQ(err, "skiffel: usage: skiffel <header file>\n");
  EXPECT_EQ(Run("'" + Path("none.hdr") + "'", err), kComposeExitFailed);
  EXPECT_EQ(err, "skiffel: " + Path("none.hdr") + ": cannot be opened\n");
  WriteFile(Path("x.mms"), "\x8C\x84");
  EXPECT_EQ(Run("'" + Path("x.mms") + "'", err), kComposeExitFailed);
  EXPECT_EQ(ReadFile(Path("x.mms")), "\x8C\x84");
}

TEST(ComposedMmsPath, ExtensionReplaced) {
  EXPECT_EQ(ComposedMmsPath("/a/b.hdr"), "/a/b.MMS");
  EXPECT_EQ(ComposedMmsPath("/a.d/b"), "/a.d/b.MMS");
  EXPECT_EQ(ComposedMmsPath("/a/.hdr"), "/a/.hdr.MMS");
  EXPECT_EQ(ComposedMmsPath("x.y.HDR"), "x.y.MMS");
}

}  // namespace
}  // namespace gw
