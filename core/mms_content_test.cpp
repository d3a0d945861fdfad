#include "core/mms_content.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/mime_types.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> octets) {
  Bytes out;
  for (int o : octets) out.push_back(static_cast<uint8_t>(o));
  return out;
}
Bytes Text(std::string_view text) {  // a WSP text with its zero octet
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Header fields of an m-send-req.
const Bytes kType = B({0x8C, 0x80});
const Bytes kTxn = Cat({B({0x98}), Text("T1")});
const Bytes kVersion = B({0x8D, 0x90});
const Bytes kTo = Cat({B({0x97}), Text("+4470/TYPE=PLMN")});
const Bytes kCc = Cat({B({0x82}), Text("cc@example.org")});
const Bytes kBcc = Cat({B({0x81}), Text("+4471/TYPE=PLMN")});
const Bytes kDate = B({0x85, 0x04, 0x65, 0x00, 0x00, 0x01});
const Bytes kContentType = B({0x84, 0xA3});
const Bytes kBody = B({0x01, 0x00, 0x8C, 0x97});  // body octets that look like fields
constexpr uint32_t kNow = 0x66554433;
const Bytes kNowDate = B({0x85, 0x04, 0x66, 0x55, 0x44, 0x33});

TEST(FixMmsHeader, Cases) {
  const std::vector<std::string> two = {"+4479", "+4478"};
  const std::vector<std::string> none;
  struct Case {
    const char* what;
    Bytes in;
    uint8_t type;
    const std::vector<std::string>* recipients;
    bool wap_push;
    const char* push_template;
    Bytes out;  // empty: unchanged
  } cases[] = {
      {"already right",
       Cat({kType, kTxn, kTo, kDate, kContentType, kBody}),
       0x80,
       nullptr,
       false,
       "",
       {}},
      {"type changed", Cat({kType, kTxn, kDate, kContentType, kBody}), 0x84, nullptr, false, "",
       Cat({B({0x8C, 0x84}), kTxn, kDate, kContentType, kBody})},
      {"date added", Cat({kType, kTo, kContentType, kBody}), 0x80, nullptr, false, "",
       Cat({kType, kTo, kNowDate, kContentType, kBody})},
      {"recipients for a push", Cat({kType, kTo, kCc, kVersion, kBcc, kDate, kContentType, kBody}),
       0x80, &two, true, "news",
       Cat({kType, kVersion, kDate, B({0x97}), Text("+4479/TYPE=WAPP:news"), B({0x97}),
            Text("+4478/TYPE=WAPP:news"), kContentType, kBody})},
      {"recipients, no template", Cat({kType, kTo, kDate, kContentType}), 0x80, &two, true, "",
       Cat({kType, kDate, B({0x97}), Text("+4479/TYPE=WAPP"), B({0x97}), Text("+4478/TYPE=WAPP"),
            kContentType})},
      {"recipients by PLMN ignore the template", Cat({kType, kDate, kContentType}), 0x80, &two,
       false, "news",
       Cat({kType, kDate, B({0x97}), Text("+4479/TYPE=PLMN"), B({0x97}), Text("+4478/TYPE=PLMN"),
            kContentType})},
      {"an empty list removes all", Cat({kTo, kCc, kBcc, kDate, kContentType}), 0x80, &none, false,
       "", Cat({kDate, kContentType})},
      {"no Content-Type", Cat({kType, kTo, kTxn}), 0x84, &two, false, "", {}},
      {"cut inside a field", Cat({kType, B({0x85, 0x04, 0x65})}), 0x84, nullptr, false, "", {}},
      {"a name without a value", B({0x8C}), 0x84, nullptr, false, "", {}},
      {"empty", {}, 0x84, nullptr, false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data = c.in;
    const bool changed =
        FixMmsHeaderBytes(data, c.type, c.recipients, c.wap_push, c.push_template, kNow);
    EXPECT_EQ(changed, !c.out.empty());
    EXPECT_EQ(data, c.out.empty() ? c.in : c.out);
  }
}

TEST(FixMmsHeader, RecipientTextStopsAtZeroByte) {
  const std::vector<std::string> odd = {std::string("+44\0\x84zz", 6)};
  Bytes data = Cat({kDate, kContentType});
  ASSERT_TRUE(FixMmsHeaderBytes(data, 0x80, &odd, false, "", kNow));
  EXPECT_EQ(data, Cat({kDate, B({0x97}), Text("+44/TYPE=PLMN"), kContentType}));
}

class MmsContentTest : public testing_support::SpoolTest {
 protected:
  void TearDown() override {
    platform::SetMimeTypesFileForTesting("");
    SpoolTest::TearDown();
  }
};

TEST_F(MmsContentTest, FixMmsHeaderRewritesTheFileWhole) {
  const std::string path = Path("msg.mms");
  const Bytes in = Cat({kType, kTo, kCc, kBcc, kDate, kContentType, kBody});
  WriteFile(path, std::string(in.begin(), in.end()));
  const std::vector<std::string> one = {"1"};
  FixMMSHeader(path, 0x80, &one, false, "");
  const Bytes want = Cat({kType, kDate, B({0x97}), Text("1/TYPE=PLMN"), kContentType, kBody});
  EXPECT_EQ(ReadFile(path), std::string(want.begin(), want.end()));  // shorter: no stale tail

  FixMMSHeader(Path("absent.mms"), 0x80, &one, false, "");
  EXPECT_FALSE(Exists(Path("absent.mms")));
}

TEST_F(MmsContentTest, ContentTypeFromFileName) {
  WriteFile(Path("mime.types"), "audio/amr amr\nimage/x-listed listed\n");
  platform::SetMimeTypesFileForTesting(Path("mime.types"));
  WriteFile(Path("RERAZADARU.INI"), "[Extensions]\r\n.foo=application/x-foo\r\n.listed=x/ini\r\n");
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"pic.JPEG", "image/jpeg"},
      {"a.b.gif", "image/gif"},
      {"x.mms", "application/vnd.wap.mms-message"},
      {"x.Smil", "application/smil"},
      {"x.wbmp", "image/vnd.wap.wbmp"},
      {"x.wml", "text/vnd.wap.wml"},
      {"x.txt", "text/plain"},
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"dir.d\\noext", "application/octet-stream"},
      {"x.foo", "application/x-foo"},
      {"x.listed", "x/ini"},  // the settings come before the database
      {"x.AMR", "audio/amr"},
      {"x.abc", "application/abc"},
      {"x.", "application/"},
      {"x.a\r\nX: y", "application/aXy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentTypeFromFileName(c.name), c.type);
  }
}

// Reads a DRM message back: the id from its first line.
std::string BoundaryId(const std::string& message) {
  const std::string prefix = "--drm-boundary-";
  if (message.rfind(prefix, 0) != 0 || message.size() < prefix.size() + 8) return "";
  return message.substr(prefix.size(), 8);
}

TEST_F(MmsContentTest, DrmMessageForwardLock) {
  const std::string gif = Path("pic.gif");
  WriteFile(gif, std::string("GIF89a\0\r\n--x", 12));
  bool compiled = false;
  ASSERT_TRUE(BuildDrmMessage(gif, DrmRequestOptions{}, [&](std::string_view) {
    compiled = true;
    return Bytes{};
  }));
  EXPECT_FALSE(compiled);
  const std::string message = ReadFile(gif + ".dm");
  const std::string id = BoundaryId(message);
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(message,
            "--drm-boundary-" + id +
                "\r\nContent-type: image/gif\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                std::string("GIF89a\0\r\n--x", 12) + "\r\n--drm-boundary-" + id + "--\r\n");

  // An existing message is replaced.
  WriteFile(gif, "G");
  ASSERT_TRUE(BuildDrmMessage(gif, DrmRequestOptions{}, nullptr));
  EXPECT_NE(ReadFile(gif + ".dm").find("\r\n\r\nG\r\n--drm-boundary-"), std::string::npos);
}

TEST_F(MmsContentTest, DrmMessageIsNotMadeForTextOrMissingFiles) {
  for (const char* name : {"note.txt", "show.smil", "page.WML", "absent.gif"}) {
    SCOPED_TRACE(name);
    if (std::string_view(name) != "absent.gif") WriteFile(Path(name), "content");
    EXPECT_FALSE(BuildDrmMessage(Path(name), DrmRequestOptions{}, nullptr));
    EXPECT_FALSE(Exists(Path(name) + ".dm"));
  }
}

TEST_F(MmsContentTest, DrmMessageWithRights) {
  // A name that would break the headers and the rights document.
  const std::string content = Path("a b<c>\r\n.jpg");
  WriteFile(content, "JPEGDATA");
  DrmRequestOptions options;
  options.drm_restrict = true;
  options.permission_play = true;
  options.permission_print = true;
  options.constraint_count = 3;
  options.constraint_start = "2024-01-01T00:00:00";
  options.constraint_interval = "P7D</o-dd:interval><o-dd:x>";
  std::string xml;
  ASSERT_TRUE(BuildDrmMessage(content, options, [&](std::string_view rights) {
    xml = std::string(rights);
    return B({0x03, 0x0E, 0x6A, 0x00, 0xC5});
  }));
  const std::string message = ReadFile(content + ".dm");
  const std::string id = BoundaryId(message);
  ASSERT_EQ(id.size(), 8u);
  const std::string boundary = "--drm-boundary-" + id;
  EXPECT_EQ(message, boundary +
                         "\r\nContent-type: application/vnd.oma.drm.rights+wbxml\r\n"
                         "Content-Transfer-Encoding: binary\r\n\r\n" +
                         std::string("\x03\x0E\x6A\x00\xC5", 5) + "\r\n" + boundary +
                         "\r\nContent-type: image/jpeg\r\nContent-Transfer-Encoding: binary\r\n"
                         "Content-ID: <a_b_c___.jpg@" +
                         id + ">\r\n\r\nJPEGDATA\r\n" + boundary + "--\r\n");

  const std::string constraint =
      "<o-ex:constraint><o-dd:count>3</o-dd:count><o-dd:datetime><o-dd:start>2024-01-01T00:00:00"
      "</o-dd:start></o-dd:datetime><o-dd:interval>P7D&lt;/o-dd:interval&gt;&lt;o-dd:x&gt;"
      "</o-dd:interval></o-ex:constraint>";
  EXPECT_EQ(xml,
            "<o-ex:rights xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\" "
            "xmlns:o-dd=\"http://odrl.net/1.1/ODRL-DD\" "
            "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#/\">"
            "<o-ex:context><o-dd:version>1.0</o-dd:version></o-ex:context>"
            "<o-ex:agreement><o-ex:asset><o-ex:context><o-dd:uid>cid:a_b_c___.jpg@" +
                id + "</o-dd:uid></o-ex:context></o-ex:asset><o-ex:permission><o-dd:play>" +
                constraint + "</o-dd:play><o-dd:print>" + constraint +
                "</o-dd:print></o-ex:permission></o-ex:agreement></o-ex:rights>");
}

TEST_F(MmsContentTest, DrmRightsAreCompiledToWbxml) {
  const std::string content = Path("tone.mid");
  WriteFile(content, "MThd");
  DrmRequestOptions options;
  options.drm_restrict = true;
  options.permission_play = true;
  options.constraint_count = 2;
  ASSERT_TRUE(BuildDrmMessage(content, options));
  const std::string message = ReadFile(content + ".dm");
  const std::string part =
      "Content-type: application/vnd.oma.drm.rights+wbxml\r\nContent-Transfer-Encoding: "
      "binary\r\n\r\n";
  const size_t body = message.find(part);
  ASSERT_NE(body, std::string::npos);
  // The WBXML header, o-ex:rights with attributes and content, and the three
  // namespaces as the rights language's own value tokens.
  EXPECT_EQ(message.substr(body + part.size(), 11),
            std::string("\x03\x0E\x6A\x00\xC5\x05\x85\x06\x86\x07\x87", 11));
}

TEST(DrmRightsXml, EmptyConstraintIsStillWritten) {
  DrmRequestOptions options;
  options.permission_display = true;
  const std::string xml = BuildDrmRightsXml("p.gif", 0x1A2B, options);
  EXPECT_NE(xml.find("<o-dd:uid>cid:p.gif@00001A2B</o-dd:uid>"), std::string::npos);
  EXPECT_NE(xml.find("<o-ex:permission><o-dd:display><o-ex:constraint></o-ex:constraint>"
                     "</o-dd:display></o-ex:permission>"),
            std::string::npos);
}

TEST_F(MmsContentTest, PushHeaders) {
  struct Case {
    const char* ini;
    const char* content_type;
    const char* uri;
    const char* flag;
    const char* hex;
  } cases[] = {
      {"", "AE", "", "1", "03AEB481"},
      {"", "AE", "", "", "01AE"},
      {"", "AE", "", "1F", "03AEB49F"},
      {"", "AE", "", "a", "03AEB48A"},
      {"", "AE", "", "g", "03AEB480"},    // not a hex digit
      {"", "AE", "", "123", "03AEB480"},  // neither one nor two digits
      {"", "AE", "http://a", "", "0BAEB1687474703A2F2F6100"},
      {"WAPPushFlag=2\r\nWAPPushInitiatorURI=x\r\n", "AE", "", "", "06AEB17800B482"},
      {"WAPPushFlag=2\r\nWAPPushInitiatorURI=x\r\n", "AE", "y", "3", "06AEB17900B483"},
      {"", "0203AE", "", "", "030203AE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    SetIni(std::string("[GORVAN]\r\n") + c.ini);
    std::string hex = "XX";
    BuildPushHeaders(hex, c.content_type, c.uri, c.flag);
    EXPECT_EQ(hex, std::string("XX") + c.hex);
  }
}

TEST_F(MmsContentTest, PushHeadersDateAndLongBlocks) {
  platform::FakeClock clock(platform::SystemTime{} + std::chrono::seconds(0x66554433));
  platform::ScopedClock scoped(&clock);
  SetIni("[GORVAN]\r\nWAPPushIncludeDate=Yes\r\n");
  std::string hex;
  BuildPushHeaders(hex, "AE", "", "");
  EXPECT_EQ(hex, "07AE920466554433");

  // A block of 128 octets or more takes a two-octet length.
  SetIni("");
  hex.clear();
  BuildPushHeaders(hex, "AE", std::string(200, 'u'), "");
  EXPECT_EQ(hex.substr(0, 6), "814BAE");  // 1 + 200 + 2 = 203
  EXPECT_EQ(hex.size(), 2 * (2 + 1 + 1 + 200 + 1));
}

TEST(PacketDump, Columns) {
  Bytes data;
  for (int i = 0; i < 20; ++i) data.push_back(static_cast<uint8_t>(i < 16 ? 0x41 + i : i));
  data[3] = 0x7F;
  data[4] = 0x20;
  const std::vector<std::string> lines = FormatPacketDump(data);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "41 42 43 7F 20 46 47 48   49 4A 4B 4C 4D 4E 4F 50           ABC  FGHIJKLMNOP");
  EXPECT_EQ(lines[1], "10 11 12 13" + std::string(49, ' ') + std::string(4, ' '));
  EXPECT_TRUE(FormatPacketDump({}).empty());
}

// A trace shows a buffer whole up to kPacketDumpMaxBytes; of a longer one
// the head and the count of the rest, the same lines whatever its size.
TEST(PacketDump, ALongBufferIsShownByItsHead) {
  const size_t kLines = kPacketDumpMaxBytes / kPacketDumpBytesPerLine;
  const Bytes big(3 * kPacketDumpMaxBytes + 5, 'M');
  struct Case {
    const char* what;
    size_t size;   // bytes handed to the trace
    size_t total;  // the buffer's length
    size_t lines;  // trace lines written
    std::string last;
  } cases[] = {
      {"small", 20, 20, 2, "10 11 12 13"},
      {"as long as shown", kPacketDumpMaxBytes, kPacketDumpMaxBytes, kLines, "4D 4D"},
      {"one more", kPacketDumpMaxBytes + 1, kPacketDumpMaxBytes + 1, kLines,
       "1 further bytes not shown"},
      {"megabytes", big.size(), big.size(), kLines,
       std::to_string(big.size() - kPacketDumpMaxBytes) + " further bytes not shown"},
      {"a head of a longer buffer", 100, 5000, 7, "4900 further bytes not shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(c.size));
    if (c.size == 20) {
      for (size_t i = 16; i < 20; ++i) data[i] = static_cast<uint8_t>(i);
    }
    std::vector<std::string> written;
    WritePacketDump(data, c.total, [&](const std::string& line) { written.push_back(line); });
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written.front(), "Packet Length is " + std::to_string(c.total) + " bytes");
    const bool cut = c.total > kPacketDumpMaxBytes || c.size < c.total;
    EXPECT_EQ(written.size(), 1 + c.lines + (cut ? 1 : 0));
    EXPECT_EQ(written.back().rfind(c.last, 0), 0u) << written.back();
    for (size_t i = 1; i + (cut ? 1 : 0) < written.size(); ++i) {
      ASSERT_LE(written[i].size(), 76u) << i;
    }
  }
}

// The head of a request a trace shows: credentials masked, also where the
// cut falls inside one, and never more than the trace shows.
TEST(PacketDump, TheShownHeadHasItsCredentialsMasked) {
  const std::string secret = "s3cr3t-pw";
  const std::string head =
      "POST /mm1/bob=" + secret + " HTTP/1.1\r\nAuthorization: Basic Ym9i\r\n\r\n";
  for (size_t body : {size_t{10}, kPacketDumpMaxBytes, 3 * kPacketDumpMaxBytes}) {
    SCOPED_TRACE(body);
    const std::string text = head + std::string(body, 'x');
    const std::string shown = MaskedPacketDumpHead(text, {secret});
    EXPECT_LE(shown.size(), kPacketDumpMaxBytes);
    if (text.size() > 2 * kPacketDumpMaxBytes) {
      EXPECT_GT(shown.size(), kPacketDumpMaxBytes / 2);
    }
    EXPECT_EQ(shown.find(secret), std::string::npos);
    EXPECT_EQ(shown.find("Ym9i"), std::string::npos);
    EXPECT_EQ(shown.rfind("POST /mm1/bob=", 0), 0u);
  }
  // A secret that the cut would split shows not even in part.
  for (size_t at = kPacketDumpMaxBytes - secret.size(); at <= kPacketDumpMaxBytes; ++at) {
    const std::string text = std::string(at, 'x') + secret + std::string(100, 'y');
    const std::string shown = MaskedPacketDumpHead(text, {secret});
    EXPECT_EQ(shown.find_first_of("s3crt-pw"), std::string::npos)
        << at << ": " << shown.substr(at - 5);
  }
  // A URL password that the cut leaves without its '@' shows not even in
  // part: without named secrets, and with one whose margin ends before the
  // '@'. A URL that holds no password keeps its text up to the cut.
  const std::string password = "TopSecretAndLongerThanAnyMarginOfTheNamedSecret";
  const std::string url = "http://bob:" + password + "@mms.example/m?x=1";
  for (bool named : {false, true}) {
    for (size_t in = 0; in <= url.find('@'); ++in) {
      const std::string text =
          std::string(kPacketDumpMaxBytes - in, 'x') + url + std::string(100, 'y');
      const std::string shown =
          named ? MaskedPacketDumpHead(text, {secret}) : MaskedPacketDumpHead(text);
      SCOPED_TRACE(testing::Message()
                   << named << " " << in << ": " << shown.substr(shown.size() - 20));
      EXPECT_LE(shown.size(), kPacketDumpMaxBytes);
      EXPECT_EQ(shown.find("bob:T"), std::string::npos);
    }
  }
  const std::string plain = "http://mms.example/m?x=1";
  for (size_t in = 0; in <= plain.size(); ++in) {
    const std::string text = std::string(kPacketDumpMaxBytes - in, 'x') + plain + "yyy";
    EXPECT_EQ(MaskedPacketDumpHead(text), text.substr(0, kPacketDumpMaxBytes)) << in;
  }
}

TEST_F(MmsContentTest, DumpPacketOnlyWithDebug) {
  const Bytes data(20, 0x41);
  Gateway().settings.debug = false;
  testing::internal::CaptureStderr();
  DumpPacket("Trace", data);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  Gateway().settings.debug = true;
  testing::internal::CaptureStderr();
  DumpPacket("Trace", data);
  const std::string err = testing::internal::GetCapturedStderr();
  Gateway().settings.debug = false;
  EXPECT_NE(err.find("Trace: Packet Length is 20 bytes\n"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
}

}  // namespace
}  // namespace gw
