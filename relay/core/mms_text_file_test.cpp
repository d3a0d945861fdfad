#include "relay/core/mms_text_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/mms_headers.h"
#include "core/spool_test_support.h"
#include "core/wsp_values.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

using Pdu = std::vector<uint8_t>;

void Add(Pdu& pdu, std::string_view bytes) {
  pdu.insert(pdu.end(), bytes.begin(), bytes.end());
}
// A text with its NUL.
std::string Text(std::string_view s) {
  return std::string(s) + '\0';
}

void AddEntry(Pdu& pdu, std::string_view headers, std::string_view data) {
  EncodeUintvar(static_cast<uint32_t>(headers.size()), pdu);
  EncodeUintvar(static_cast<uint32_t>(data.size()), pdu);
  Add(pdu, headers);
  Add(pdu, data);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class MmsTextFileTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetProgramDirectoryForTesting(dir_.path()); }
  std::filesystem::path Path(const std::string& name) const { return dir_.path() + "/" + name; }

  void Parse(const Pdu& pdu, std::string_view sender, const std::vector<std::string>& recipients) {
    ParseMMSMessageToFile(pdu, sender, recipients, Path("msg.hdr"),
                          [this](std::string_view, std::string_view text) {
                            log_.emplace_back(text);
                          });
  }

  platform::TempDir dir_;
  std::vector<std::string> log_;
};

// Headers with a charset-tagged subject, a From and a To that the caller's
// sender and list replace, an unknown field, and a body whose parts cover
// each naming rule; the last entry is cut short.
Pdu SampleMessage() {
  Pdu pdu = {0x8C, 0x84};
  Add(pdu, "\x98" + Text("T1"));
  Add(pdu, "\x8D\x92");
  Add(pdu, "\x89\x05\x80" + Text("123"));
  Add(pdu, std::string("\x96\x06\x84" "caf\xE9", 7) + '\0');
  Add(pdu, "\x97" + Text("456"));
  Add(pdu, "\xB5\x80");
  Add(pdu, "\x84\xB3");
  pdu.push_back(8);
  AddEntry(pdu, "\x11" + Text("application/smil") + "\xC0" + Text("<smil>"),
           "<img src=\"cid:image1@x\"/><img src=\"CID:IMAGE1@X\"/>");
  AddEntry(pdu, "\x9E\xC0" + Text("<image1@x>"), "JPEG1");
  AddEntry(pdu, "\x9E\x8E" + Text("images/pic.jpg") + Text("X-Foo") + Text("bar"), "JPEG2");
  AddEntry(pdu, "\x9E\x8E" + Text("images\\pic.jpg"), "JPEG3");
  AddEntry(pdu, "\x9D", "GIF");
  AddEntry(pdu, std::string("\x07\x83\x81\xEA\x85", 5) + Text(".."), "text");
  AddEntry(pdu, "\x9E\x8E" + Text("../../evil.txt"), "EVIL");
  Add(pdu, std::string("\x01\x64\x9E" "cut", 6));
  return pdu;
}

TEST_F(MmsTextFileTest, HeadersAndPartsOfAMessage) {
  Parse(SampleMessage(), "+4912345", {"cc:bob@x", "555"});
  EXPECT_EQ(ReadFile(Path("msg.hdr")),
            "From: +4912345/TYPE=PLMN\r\n"
            "cc:bob@x\r\n"
            "To: 555\r\n"
            "Message-type: m-retrieve-conf\r\n"
            "Transaction-id: T1\r\n"
            "MMS-version: 1.2\r\n"
            "Subject: =?iso-8859-1?Q?caf=E9?=\r\n"
            "Content-Type: application/vnd.wap.multipart.related\r\n"
            "X-TirzelMMS-Content-Location: msg\\smil.smil;application/smil\r\n"
            "X-TirzelMMS-Content-ID: smil\r\n"
            "X-TirzelMMS-Content-Location: msg\\image1x.jpg;image/jpeg\r\n"
            "X-TirzelMMS-Content-ID: image1@x\r\n"
            "X-TirzelMMS-Content-Location: msg\\pic.jpg;image/jpeg\r\n"
            "X-TirzelMMS-Content-Header: X-Foo: bar\r\n"
            "X-TirzelMMS-Content-Location: msg\\pic1.jpg;image/jpeg\r\n"
            "X-TirzelMMS-Content-Location: msg\\unk5.gif;image/gif\r\n"
            "X-TirzelMMS-Content-Location: msg\\unk6.txt;text/plain;charset=utf-8\r\n"
            "X-TirzelMMS-Content-Location: msg\\evil.txt;image/jpeg\r\n");

  // Every part lies in the part directory, nothing outside it.
  std::set<std::string> stored;
  for (const auto& e : std::filesystem::directory_iterator(Path("msg"))) {
    stored.insert(e.path().filename().string());
  }
  EXPECT_EQ(stored, (std::set<std::string>{"smil.smil", "image1x.jpg", "pic.jpg", "pic1.jpg",
                                           "unk5.gif", "unk6.txt", "evil.txt"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);
  EXPECT_EQ(ReadFile(Path("msg/pic1.jpg")), "JPEG3");
  // The SMIL part refers to the stored names, in every case form.
  EXPECT_EQ(ReadFile(Path("msg/smil.smil")),
            "<img src=\"image1x.jpg\"/><img src=\"image1x.jpg\"/>");
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "Replaced cid reference in SMIL file:  cid:image1@x=image1x.jpg"),
            log_.end());
}

// A body of more entries than a message holds (its count says one):
// the first are stored and listed, the others read no further.
TEST_F(MmsTextFileTest, EntriesBeyondWhatAMessageHoldsAreNotStored) {
  Pdu pdu = {0x8C, 0x84, 0x84, 0xA3, 0x01};
  for (size_t i = 0; i < kMaxMessageParts + 500; ++i) AddEntry(pdu, "\x83", "x");
  Parse(pdu, "", {});
  const std::string header = ReadFile(Path("msg.hdr"));
  size_t lines = 0;
  for (size_t at = header.find("Content-Location:"); at != std::string::npos;
       at = header.find("Content-Location:", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, kMaxMessageParts);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("msg")), {}),
            static_cast<std::ptrdiff_t>(kMaxMessageParts));
  EXPECT_NE(header.find("unk" + std::to_string(kMaxMessageParts) + ".txt"), std::string::npos);
}

// A message whose Content-Type is not multipart is one part file of that
// type (its charset and name from the type's parameters), the body whole,
// whatever entries its bytes spell.
TEST_F(MmsTextFileTest, ASingleBodyIsOnePartFileOfTheWholeBody) {
  Pdu spelled;  // a count and a bmp entry, as a multipart body would hold them
  spelled.push_back(0x01);
  AddEntry(spelled, Text("image/bmp"), "BM");
  const std::string spelled_text(spelled.begin(), spelled.end());
  const struct {
    const char* what;
    std::string type;  // the Content-Type value
    std::string body;
    std::string line;  // its part line
  } cases[] = {
      {"text of utf-8, named", std::string("\x0D\x83\x81\xEA\x85", 5) + Text("note.txt"),
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "msg\\note.txt;text/plain;charset=utf-8"},
      {"bytes that spell entries", "\x83", spelled_text, "msg\\unk1.txt;text/plain"},
      {"zeros", "\x83", std::string(4096, '\0'), "msg\\unk1.txt;text/plain"},
      {"a picture", Text("image/jpeg"), std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0\r\n\xFF\xD9", 15),
       "msg\\unk1.jpg;image/jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("msg"));
    std::filesystem::remove(Path("msg.hdr"));
    Pdu pdu = {0x8C, 0x84, 0x84};
    Add(pdu, c.type);
    Add(pdu, c.body);
    Parse(pdu, "", {});
    const std::string header = ReadFile(Path("msg.hdr"));
    const std::string prefix = "X-TirzelMMS-Content-Location: ";
    const size_t at = header.find(prefix);
    ASSERT_NE(at, std::string::npos) << header;
    EXPECT_EQ(header.substr(at), prefix + c.line + "\r\n");
    const std::string file = c.line.substr(4, c.line.find(';') - 4);  // behind "msg\\"
    EXPECT_TRUE(ReadFile(Path("msg/" + file)) == c.body) << file;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("msg")), {}), 1);
  }
}

TEST_F(MmsTextFileTest, WithoutCallerAddressesThePduAddressesAreWritten) {
  Pdu pdu = {0x8C, 0x80};
  Add(pdu, "\x89\x01\x81");
  Add(pdu, "\x97" + Text("a@b"));
  Add(pdu, "\x82" + Text("c@d"));
  Add(pdu, "\x88\x05\x81\x03\x09\x3A\x80");
  Add(pdu, "\x93" + Text("ok\r\nInjected: yes"));
  Add(pdu, std::string("\x84\x0A\x83\x81\xEA\x80\x0B\x82\x01\x85\x61\x00", 12));
  Parse(pdu, "", {});
  EXPECT_EQ(ReadFile(Path("msg.hdr")),
            "Message-type: m-send-req\r\n"
            "From: Insert-address-token\r\n"
            "To: a@b\r\n"
            "Cc: c@d\r\n"
            "Expiry: 604800\r\n"
            "Response-text: ok  Injected: yes\r\n"
            "Content-Type: text/plain; charset=utf-8; Q=0.10\r\n");
}

TEST_F(MmsTextFileTest, CallerTextsCannotAddLinesAndNamesCannotEscape) {
  Pdu pdu = {0x84, 0xB3, 0x02};
  AddEntry(pdu, "\x9E\x8E" + Text("..\\..\\x.jpg"), "A");
  AddEntry(pdu, "\x9E\xC0" + Text("<../..>"), "B");
  Parse(pdu, "u@x\r\nBcc: spy@x", {"1\r\nBcc: spy@x"});
  const std::string header = ReadFile(Path("msg.hdr"));
  EXPECT_EQ(header.find("\r\nBcc"), std::string::npos) << header;
  EXPECT_TRUE(std::filesystem::exists(Path("msg/x.jpg")));
  EXPECT_TRUE(std::filesystem::exists(Path("msg/unk2.jpg")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);

  // An existing header file is never written over.
  std::ofstream(Path("old.hdr")) << "keep";
  ParseMMSMessageToFile(pdu, "", {}, Path("old.hdr"));
  EXPECT_EQ(ReadFile(Path("old.hdr")), "keep");
}

// Whoever waits for header files finds the message whole: every part
// listed and the SMIL already rewritten. A header file that exists already is
// left as it is.
TEST_F(MmsTextFileTest, TheHeaderFileAppearsWholeAndIsNeverWrittenOver) {
  Pdu pdu = {0x8C, 0x84, 0x84, 0xB3};
  EncodeUintvar(121, pdu);
  AddEntry(pdu, "\x11" + Text("application/smil"), "<img src=\"cid:p7\"/>");
  for (int i = 0; i < 120; ++i) {
    AddEntry(pdu, "\x83\xC0" + Text("<p" + std::to_string(i) + ">"), std::string(100, 'x'));
  }
  const std::string seen = testing_support::ReadAsItAppears(dir_.path(), ".hdr", [&] {
    Parse(pdu, "", {});
  });
  EXPECT_TRUE(seen == ReadFile(Path("msg.hdr"))) << "the watcher read " << seen.size() << " bytes";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 2 + 121 + 120) << seen;
  EXPECT_EQ(ReadFile(Path("msg/unk1.smil")), "<img src=\"p7.txt\"/>") << seen.substr(0, 300);

  std::ofstream(Path("other.hdr")) << "kept";
  ParseMMSMessageToFile(pdu, "", {}, Path("other.hdr"));
  EXPECT_EQ(ReadFile(Path("other.hdr")), "kept");
}

TEST_F(MmsTextFileTest, AcceptedContentTypes) {
  std::ofstream(Path("RERAZADARU.INI")) << "[MMS Content Types]\r\naudio/amr=.amr\r\n";
  for (const char* yes : {"IMAGE/JPEG", "application/smil", "audio/amr"}) {
    EXPECT_TRUE(IsAcceptedContentType(yes)) << yes;
  }
  for (const char* no : {"", "video/mp4", "audio/amr\r\n=x"}) {
    EXPECT_FALSE(IsAcceptedContentType(no)) << no;
  }
}

}  // namespace
}  // namespace gw
