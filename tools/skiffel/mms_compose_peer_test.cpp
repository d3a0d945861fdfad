// Messages composed by the skiffel program, read by tshark's MMS dissector:
// every message type the callers ask for decodes without a malformed field
// or an expert warning, with its parts and their types.
#include <gtest/gtest.h>

#include <string>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/tshark.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WriteFile;

class ComposePeerTest : public ::testing::Test {
 protected:
  // Composes dir/M.HDR with the program; the message.
  std::string Compose(const std::string& header) {
    WriteFile(dir_.file("M.HDR"), header);
    const std::string out =
        RunCommand(std::string(GW_OUT_DIR) + "/skiffel '" + dir_.file("M.HDR") + "' 2>&1");
    EXPECT_EQ(out, "");
    return ReadFile(dir_.file("M.MMS"));
  }
  platform::TempDir dir_;
};

TEST_F(ComposePeerTest, EveryMessageTypeDecodesCleanly) {
  WriteFile(dir_.file("M/t.txt"),
            "Gr\xC3\xBC\xC3\x9F"
            "e aus Berlin");
  // A picture large enough to span many packets of the capture.
  std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4);
  for (int i = 0; jpeg.size() < 100000; ++i) jpeg += static_cast<char>(i * 7);
  WriteFile(dir_.file("M/pic.jpg"), jpeg);
  WriteFile(dir_.file("M/show.smil"),
            "<smil><body><par dur=\"5s\"><img src=\"pic.jpg\"/><text src=\"t.txt\"/></par>"
            "</body></smil>");
  struct Case {
    const char* what;
    std::string header;
    std::vector<std::string> expected;  // lines of tshark's dissection
  } cases[] = {
      {"submission",
       "X-MMS-Message-type: m-send-req\r\nX-MMS-Transaction-ID: 0000000B\r\n"
       "X-MMS-MMS-Version: 1.0\r\nTo: +4479/TYPE=PLMN\r\nSubject: Hello\r\n"
       "X-MMS-Delivery-Report: Yes\r\nX-MMS-Priority: High\r\n"
       "X-TirzelMMS-Content-Location: M\\t.txt;text/plain;charset=utf-8\r\n"
       "X-TirzelMMS-Content-Location: M\\pic.jpg\r\n"
       "X-TirzelMMS-Content-Location: M\\show.smil;application/smil;charset=utf-8\r\n",
       {"MMS Message Encapsulation, Type: m-send-req", "X-Mms-Transaction-ID: 0000000B",
        "To: +4479/TYPE=PLMN", "Subject: Hello", "X-Mms-Priority: High (0x82)",
        "Content-Type: application/vnd.wap.multipart.related; type=application/smil; "
        "Start=<show.smil>",
        "Part: 1, content-type: application/smil", "Part: 2, content-type: text/plain",
        "Content-Type: text/plain; charset=UTF-8", "Part: 3, content-type: image/jpeg",
        "Content-Location: pic.jpg", "Media type: image/jpeg (100000 bytes)"}},
      {"message for a phone",
       "Message-type: m-retrieve-conf\r\nMMS-version: 1.2\r\nMessage-id: 0042@relay\r\n"
       "From: +4480/TYPE=PLMN\r\nDate: Mon, 01 Jan 2024 10:00:00 GMT\r\n"
       "X-TirzelMMS-Content-Location: M\\t.txt;text/plain;charset=utf-8\r\n",
       {"MMS Message Encapsulation, Type: m-retrieve-conf", "X-Mms-MMS-Version: 1.2",
        "Message-Id: 0042@relay", "From: +4480/TYPE=PLMN",
        "Content-Type: application/vnd.wap.multipart.mixed", "Part: 1, content-type: text/plain",
        "Grüße aus Berlin"}},
      {"delivery report",
       "X-Mms-Message-Type: m-delivery-ind\r\nX-Mms-Transaction-ID: 1\r\n"
       "X-Mms-Message-ID: 0042@relay\r\nX-Mms-Status: Retrieved\r\nTo: +4479/TYPE=PLMN\r\n",
       {"MMS Message Encapsulation, Type: m-delivery-ind", "Message-Id: 0042@relay",
        "Status: Retrieved (0x81)", "To: +4479/TYPE=PLMN"}},
      {"read report",
       "X-Mms-Message-Type: m-read-rec-ind\r\nX-Mms-Mms-Version: 1.2\r\n"
       "X-Mms-Message-ID: 0042@relay\r\nTo: +4479/TYPE=PLMN\r\nFrom: ann@x.example\r\n"
       "X-Mms-Read-Status: Deleted\r\n",
       {"MMS Message Encapsulation, Type: m-read-rec-ind", "From: ann@x.example",
        "X-Mms-Read-Status: Deleted without being read (0x81)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mms = Compose(c.header);
    const testing_support::TsharkMms decoded =
        testing_support::DecodeMmsWithTshark(mms, dir_.path());
    if (!decoded.available) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(decoded.problems, "") << decoded.text;
    for (const std::string& line : c.expected) {
      EXPECT_NE(decoded.text.find(line), std::string::npos) << line << "\n" << decoded.text;
    }
  }
}

}  // namespace
