// Frames: building, parsing and taking them out of a byte stream.
#include "platform/mirrow/ucp_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace mirrow {
namespace {

std::string Wrap(const std::string& body) {
  return std::string(1, kStx) + body + std::string(1, kEtx);
}

TEST(UcpFrame, BuildsLengthAndChecksumOverTheBody) {
  Frame f;
  f.trn = 1;
  f.kind = 'O';
  f.ot = 31;
  f.fields = {"0234765439845", "0539"};
  // Length 35 characters from TRN to checksum; checksum 0xA3 is the sum of
  // the characters up to the last '/', modulo 256 (worked out by hand).
  EXPECT_EQ(BuildFrame(f), Wrap("01/00035/O/31/0234765439845/0539/A3"));

  f.kind = 'R';
  f.trn = 7;
  f.ot = 60;
  f.fields = {"A", ""};
  const std::string built = BuildFrame(f);
  Frame back;
  ASSERT_EQ(ParseFrame(built.substr(1, built.size() - 2), back), FrameError::kNone);
  EXPECT_EQ(back.trn, 7);
  EXPECT_EQ(back.kind, 'R');
  EXPECT_EQ(back.ot, 60);
  EXPECT_EQ(back.fields, (std::vector<std::string>{"A", ""}));
}

TEST(UcpFrame, RefusesFieldsThatWouldBreakTheFrame) {
  Frame f;
  f.ot = 51;
  for (const char* bad : {"12/34", "a\x03", "\x02", "x\r\ny"}) {
    f.fields = {bad};
    EXPECT_EQ(BuildFrame(f), "") << bad;
  }
  f.fields = {std::string(kMaxFrameBody, 'A')};
  EXPECT_EQ(BuildFrame(f), "");
  f.fields = {"ok"};
  f.trn = 100;
  EXPECT_EQ(BuildFrame(f), "");
}

TEST(UcpFrame, ParseErrorsKeepTheHeaderForTheNack) {
  struct Case {
    const char* body;
    FrameError error;
    int ot;  // header read: the operation, else -1
  };
  const Case cases[] = {
      {"01/00035/O/31/0234765439845/0539/A3", FrameError::kNone, 31},
      {"01/00035/O/31/0234765439845/0539/a3", FrameError::kNone, 31},  // either case
      {"01/00035/O/31/0234765439845/0539/A4", FrameError::kChecksum, 31},
      {"01/00036/O/31/0234765439845/0539/A3", FrameError::kLength, 31},
      {"01/00035/X/31/0234765439845/0539/A3", FrameError::kSyntax, -1},
      {"01/00034/O/31/0234765439845/0539A3", FrameError::kSyntax, -1},
      {"01/00035/O/31/0234765439845/0539/G3", FrameError::kSyntax, -1},
      {"1/00035/O/31/", FrameError::kSyntax, -1},
      {"", FrameError::kSyntax, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Frame f;
    EXPECT_EQ(ParseFrame(c.body, f), c.error);
    if (c.ot >= 0) {
      EXPECT_EQ(f.ot, c.ot);
      EXPECT_EQ(f.kind, 'O');
      EXPECT_EQ(f.trn, 1);
    }
  }
  // A frame with no fields at all.
  Frame f;
  f.ot = 31;
  const std::string empty = BuildFrame(f);
  ASSERT_EQ(ParseFrame(empty.substr(1, empty.size() - 2), f), FrameError::kNone);
  EXPECT_TRUE(f.fields.empty());
}

TEST(UcpFrame, TooManyFieldsAreASyntaxError) {
  Frame f;
  f.ot = 52;
  f.fields.assign(kMaxFrameFields + 1, "");
  const std::string built = BuildFrame(f);
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(ParseFrame(built.substr(1, built.size() - 2), f), FrameError::kSyntax);
}

TEST(UcpFrame, ExtractionSkipsNoiseAndRefusesOversizeFrames) {
  std::string buffer = "noise" + Wrap("first") + "\x02partial";
  std::string body;
  EXPECT_EQ(ExtractFrame(buffer, body), ExtractResult::kFrame);
  EXPECT_EQ(body, "first");
  EXPECT_EQ(ExtractFrame(buffer, body), ExtractResult::kNeedMore);
  buffer += "\x03";
  EXPECT_EQ(ExtractFrame(buffer, body), ExtractResult::kFrame);
  EXPECT_EQ(body, "partial");
  EXPECT_TRUE(buffer.empty());

  // A frame cut off by a new start: the new one is taken.
  buffer = "\x02" "cut" "\x02" "whole\x03";
  EXPECT_EQ(ExtractFrame(buffer, body), ExtractResult::kFrame);
  EXPECT_EQ(body, "whole");

  // An overlong start followed by a frame: the frame is taken.
  buffer = "\x02" + std::string(kMaxFrameBody + 1, 'x') + "\x02" "next\x03";
  EXPECT_EQ(ExtractFrame(buffer, body), ExtractResult::kFrame);
  EXPECT_EQ(body, "next");
  // No end within the limit: dropped without waiting for more.
  buffer = "\x02" + std::string(kMaxFrameBody + 1, 'x');
  EXPECT_EQ(ExtractFrame(buffer, body), ExtractResult::kOversize);
  EXPECT_TRUE(buffer.empty());
  // An end that comes too late does not make the frame acceptable.
  buffer = "\x02" + std::string(kMaxFrameBody + 1, 'x') + "\x03";
  EXPECT_EQ(ExtractFrame(buffer, body), ExtractResult::kOversize);
}

}  // namespace
}  // namespace mirrow
