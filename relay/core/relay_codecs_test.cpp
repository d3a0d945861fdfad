#include "relay/core/relay_codecs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/mms_headers.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(RelayCodecs, ChooseTransferEncoding) {
  struct Case {
    std::string text;
    TransferEncoding want;
  };
  const std::vector<Case> cases = {
      {"plain line\r\nsecond line\r\n", TransferEncoding::k7Bit},
      {std::string(80, 'a') + "\r\n", TransferEncoding::k7Bit},
      {std::string(81, 'a'), TransferEncoding::kQuotedPrintable},
      {"caf\xE9", TransferEncoding::kQuotedPrintable},
      {std::string(20, '\xE9'), TransferEncoding::kBase64},
      {"a\tb", TransferEncoding::kQuotedPrintable},
      {"a\nb", TransferEncoding::kQuotedPrintable},
      {"ok\r\n.hidden", TransferEncoding::kBase64},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseTransferEncoding(c.text), c.want) << c.text;
}

TEST(RelayCodecs, QuotedPrintableWriterAndReaderAgree) {
  EXPECT_EQ(EncodeQuotedPrintable("a=b\nc"), "a=3Db\r\nc");
  EXPECT_EQ(EncodeQuotedPrintable(".x\r\n.y", true), "=2Ex\r\n=2Ey");
  EXPECT_EQ(EncodeQuotedPrintable("\x1B\x01\xFF"), "\x1B=01=FF");
  const std::string long_line(100, 'x');
  EXPECT_EQ(EncodeQuotedPrintable(long_line), std::string(79, 'x') + "=\r\n" + std::string(21, 'x'));
  // A line of exactly 79 bytes needs no soft break.
  EXPECT_EQ(EncodeQuotedPrintable(std::string(79, 'x') + "\r\n"), std::string(79, 'x') + "\r\n");

  std::string data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  data += "\r\n" + long_line + "\r\n";
  std::string round = EncodeQuotedPrintable(data);
  DecodeQuotedPrintableInPlace(round);
  // Lone CR and LF come back as CR LF; everything else byte for byte.
  std::string want = data;
  want.replace(10, 1, "\r\n");      // LF
  want.replace(14, 1, "\r\n");      // CR (moved by one)
  EXPECT_EQ(round, want);

  std::string soft = "ab=\r\ncd=3d=\nef=ZZ=";
  EXPECT_EQ(DecodeQuotedPrintableInPlace(soft), 11u);
  EXPECT_EQ(soft, "abcd=ef=ZZ=");
}

TEST(RelayCodecs, Base64LinesBreakEveryEightyCharacters) {
  EXPECT_EQ(EncodeBase64Lines({}), "");
  const std::string sixty = EncodeBase64Lines(Bytes(std::string(60, 'a')));
  EXPECT_EQ(sixty.size(), 82u);
  EXPECT_EQ(sixty.substr(80), "\r\n");
  const std::string sixty_one = EncodeBase64Lines(Bytes(std::string(61, 'a')));
  EXPECT_EQ(sixty_one.substr(80), "\r\nYQ==");
}

TEST(RelayCodecs, BoundaryLines) {
  EXPECT_TRUE(IsBoundaryLine("--XyZ", "--xyz"));
  EXPECT_TRUE(IsBoundaryLine("--xyz--  ", "--xyz"));
  EXPECT_FALSE(IsBoundaryLine("--xyzw", "--xyz"));
  EXPECT_FALSE(IsBoundaryLine("anything", ""));
  EXPECT_TRUE(IsClosingBoundaryLine("--xyz--", "--XYZ"));
  EXPECT_FALSE(IsClosingBoundaryLine("--xyz", "--xyz"));
}

class PartFiles : public ::testing::Test {
 protected:
  int Open(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::lseek(fd, 0, SEEK_SET);
    fds_.push_back(fd);
    return fd;
  }
  static std::string ReadAll(int fd) {
    ::lseek(fd, 0, SEEK_SET);
    std::string s;
    char b[4096];
    for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) s.append(b, static_cast<size_t>(n));
    return s;
  }
  static std::string RestOf(int fd) {
    std::string s;
    char b[4096];
    for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) s.append(b, static_cast<size_t>(n));
    return s;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  platform::TempDir dir_;
  std::vector<int> fds_;
};

TEST_F(PartFiles, ReadersStopAtTheBoundaryAndLeaveItToBeReadNext) {
  // "Hello, world!" split with a group across the line break.
  const int in = Open("in", "SGVsbG8s\r\nIHdvcmxk\r\n\r\nIQ=\r\n=\r\n--b\r\nafter\r\n");
  const int out = Open("out", "");
  EXPECT_EQ(DecodeBase64PartToFile(in, out, "--b"), 0);
  EXPECT_EQ(ReadAll(out), "Hello, world!");
  EXPECT_EQ(RestOf(in), "--b\r\nafter\r\n");

  const int qp = Open("qp", "caf=C3=A9 =\r\nsoft\r\n..dot\r\n--b--\r\n");
  const int qp_out = Open("qp_out", "");
  EXPECT_EQ(DecodeQuotedPrintablePartToFile(qp, qp_out, "--b"), 0);
  EXPECT_EQ(ReadAll(qp_out), "caf\xC3\xA9 soft\r\n..dot\r\n");
  EXPECT_EQ(RestOf(qp), "--b--\r\n");

  const int copy = Open("copy", "one\ntwo\r\n");
  const int copy_out = Open("copy_out", "");
  EXPECT_EQ(CopyPartToFile(copy, copy_out, "--b"), 0);
  EXPECT_EQ(ReadAll(copy_out), "one\r\ntwo\r\n");

  const int to_end = Open("end", "QUJD\r\n");
  const int end_out = Open("end_out", "");
  EXPECT_EQ(DecodeBase64PartToFile(to_end, end_out, ""), 1);
  EXPECT_EQ(ReadAll(end_out), "ABC");
}

TEST(RelayCodecs, ContentTypeTablesOfTheRelay) {
  EXPECT_EQ(ContentTypeCodeToNameRelay(0x9E), "image/jpeg");
  EXPECT_EQ(ContentTypeCodeToNameRelay(0x1E), "image/jpeg");
  EXPECT_EQ(ContentTypeCodeToNameRelay(0x4B), "application/vnd.oma.drm.rights+wbxml");
  EXPECT_EQ(ContentTypeCodeToNameRelay(0x4C), "application/unknown");
  EXPECT_EQ(ContentTypeNameToCodeRelay("APPLICATION/VND.WV.CSP.CIR"), 0x46);
  EXPECT_EQ(ContentTypeNameToCodeRelay("application/vnd.oma.drm.content"), 0xFF);
}

TEST(RelayCodecs, ContentTypeFromFileName) {
  platform::TempDir dir;
  platform::SetProgramDirectoryForTesting(dir.path());
  for (const char* jpeg : {"jpeg", ".JPEG", "jpg"}) {
    EXPECT_EQ(ContentTypeFromFileNameRelay(jpeg), "image/jpeg") << jpeg;
  }
  EXPECT_EQ(ContentTypeFromFileNameRelay("dm"), "application/vnd.oma.drm.message");
  EXPECT_EQ(ContentTypeFromFileNameRelay("text/x-thing"), "text/x-thing");
  EXPECT_EQ(ContentTypeFromFileNameRelay("zzqq"), "application/zzqq");
}

TEST(RelayCodecs, IsDigitString) {
  for (const char* yes : {"+4912345", "0123/TYPE=PLMN", "/TYPE=PLMN", "12/type=plmn"}) {
    EXPECT_TRUE(IsDigitStringRelay(yes)) << yes;
  }
  for (const char* no : {"+", "", "12 34", "abc", "12@x"}) EXPECT_FALSE(IsDigitStringRelay(no)) << no;
}

}  // namespace
}  // namespace gw
