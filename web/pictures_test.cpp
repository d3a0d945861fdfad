#include "web/pictures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/sms_segments.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

TEST(PictureTest, FormatsByTheirFirstBytes) {
  struct Case {
    std::string data;
    PictureFormat format;
    bool hex;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0", PictureFormat::kJpeg, false},
      {"GIF89a", PictureFormat::kGif, false},
      {"\x89PNG\r\n", PictureFormat::kPng, false},
      {"BM6", PictureFormat::kBmp, false},
      {"bm", PictureFormat::kUnknown, false},
      {"424d3600", PictureFormat::kUnknown, true},
      {"ffd8ffe0", PictureFormat::kUnknown, true},
      {"89504e470d0a", PictureFormat::kUnknown, true},
      {"4749", PictureFormat::kUnknown, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectPictureFormat(c.data), c.format) << c.data;
    EXPECT_EQ(IsHexPictureText(c.data), c.hex) << c.data;
  }
  EXPECT_EQ(ParsePictureOut("nokiax"), PictureOut::kNokia);
  EXPECT_EQ(ParsePictureOut("ems"), PictureOut::kEms);
  EXPECT_EQ(ParsePictureOut("MMS"), PictureOut::kMms);
}

// A bitmap whose octet at row r, column c is r * 16 + c, so every part shows
// which columns it took.
std::string Columns(unsigned width_octets, unsigned height) {
  std::string b;
  for (unsigned r = 0; r < height; ++r) {
    for (unsigned c = 0; c < width_octets; ++c) b.push_back(static_cast<char>(r * 16 + c));
  }
  return b;
}

TEST(PictureTest, EmsPictureInOneOrSeveralParts) {
  // 72 x 14: 126 octets, one part; UDH and data make the element together.
  EmsPicture one = PlanEmsPicture(Columns(9, 14), 72, 14, 6);
  ASSERT_TRUE(one.error.empty());
  std::string udh, data;
  one.Part(0, 0, udh, data);
  EXPECT_EQ(udh, "83128100090E");
  EXPECT_EQ(data, BytesToHex(Columns(9, 14)));

  // 96 x 32: parts of 3, 4, 4 and 1 octet columns.
  EmsPicture four = PlanEmsPicture(Columns(12, 32), 96, 32, 6);
  ASSERT_TRUE(four.error.empty());
  ASSERT_EQ(four.parts, 4u);
  const unsigned widths[] = {3, 4, 4, 1};
  const unsigned offsets[] = {0, 3, 7, 11};
  for (size_t k = 0; k < 4; ++k) {
    four.Part(0x5C, k, udh, data);
    EXPECT_TRUE(data.empty());
    const unsigned size = widths[k] * 32;
    std::string expected =
        StringPrintf("%02X00035C04%02X", size + (k == 0 ? 13 : 10), static_cast<unsigned>(k + 1));
    if (k == 0) expected += "130104";
    expected += StringPrintf("12%02X00%02X20", size + 3, widths[k]);
    for (unsigned r = 0; r < 32; ++r) {
      for (unsigned c = 0; c < widths[k]; ++c) {
        expected += StringPrintf("%02X", (r * 16 + offsets[k] + c) & 0xFF);
      }
    }
    EXPECT_EQ(udh, expected) << k;
    EXPECT_LE(udh.size() / 2, 140u);
  }

  struct Refusal {
    unsigned width, height;
    size_t max_parts;
    const char* error;
  } refusals[] = {
      {96, 32, 3, "Picture is too large for selected output format"},
      {8, 200, 6, "Picture is too large (wide) for selected output format"},
      // 126 / 128 leaves the first part without a column.
      {16, 128, 6, "Picture is too large (wide) for selected output format"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(PlanEmsPicture(Columns(r.width / 8, r.height), r.width, r.height, r.max_parts).error,
              r.error)
        << r.width << "x" << r.height;
  }
  EXPECT_FALSE(PlanEmsPicture("short", 72, 14, 6).error.empty());
}

TEST(PictureTest, NokiaPictureMessage) {
  const std::string bitmap = std::string("\x00\x48\x1C\x01", 4) + std::string(9 * 28, '\xAA');
  const std::string m = NokiaPictureMessage(bitmap);
  EXPECT_EQ(m.substr(0, 7), std::string("\x30\x00\x00\x00\x02\x01\x00", 7));
  EXPECT_EQ(m.size(), 263u);
  EXPECT_EQ(NokiaPictureParts(m.size()), 3u);
  EXPECT_EQ(NokiaPictureParts(133), 1u);
  EXPECT_EQ(NokiaPictureParts(134), 2u);
}

// The picture section with ImageMagick's identify and convert.
class PictureSubmitTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    s_.recipients = {"+4479"};
    s_.who.peer = "10.0.0.9";
    tools_ = PictureTools::Gateway();
    tools_.fetch = [](std::string_view, const Submitter&) { return FetchedUrl{}; };
    platform::EnsureDirectory(Path("TEMP"));
  }

  // An image made by ImageMagick in TEMP, as an upload leaves it.
  void Upload(const std::string& name, unsigned width, unsigned height) {
    const std::string command = StringPrintf(
        "convert -size %ux%u xc:white -fill black -draw 'rectangle 0,0 7,3' '%s' 2>/dev/null",
        width, height, Path("TEMP/" + name).c_str());
    ASSERT_EQ(system(command.c_str()), 0) << "ImageMagick is needed: " << command;
  }

  ContentOutcome Submit(const std::string& query) {
    WebRequest request("GET /?" + query + " HTTP/1.0\r\n\r\n");
    return SubmitPicture(request, s_, SmsSettings{}, tools_);
  }

  std::vector<std::string> Listing(const std::string& dir, const char* pattern = "*") {
    std::vector<std::string> names;
    for (const auto& e : platform::ListDirectory(Path(dir), pattern)) names.push_back(e.name);
    return names;
  }

  Submission s_;
  PictureTools tools_;
};

TEST_F(PictureSubmitTest, EmsPictureFromAnUploadedImage) {
  Upload("logo.png", 72, 14);
  ContentOutcome out = Submit("Phone=1&PictureMessageOut=EMS&PictureMessageDataFile=logo.png");
  ASSERT_EQ(out.answers.size(), 1u) << out.page;
  const auto q = Listing("Q", "*.req");
  ASSERT_EQ(q.size(), 1u);
  const std::string file = ReadFile(Path("Q/" + q[0]));
  // The black 8 x 4 corner: the first octet of each of the first four rows.
  std::string bitmap;
  for (unsigned r = 0; r < 14; ++r) bitmap += (r < 4 ? "FF" : "00") + std::string(16, '0');
  EXPECT_EQ(file, "[SMS]\r\nSubmittedBy=10.0.0.9\r\nPhoneNumber=+4479\r\nData=" + bitmap +
                      "\r\nUDH=83128100090E\r\npid=00\r\ndcs=F5\r\nBinary=1\r\n");
  // The upload, the image and the bitmap are gone.
  EXPECT_TRUE(Listing("TEMP").empty());
}

TEST_F(PictureSubmitTest, NokiaPictureInThreeParts) {
  Upload("big.gif", 72, 28);
  ContentOutcome out = Submit("Phone=1&PictureMessageOut=Nokia&PictureMessageDataFile=big.gif");
  ASSERT_EQ(out.answers.size(), 3u) << out.page;
  const auto q = Listing("Q", "*.req");
  ASSERT_EQ(q.size(), 3u);
  std::string octets;
  for (const std::string& name : q) {
    const std::string file = ReadFile(Path("Q/" + name));
    const size_t udh = file.find("UDH=") + 4;
    const UdhInfo info = ParseUdh(file.substr(udh, file.find('\r', udh) - udh));
    EXPECT_EQ(info.destination_port, kPicturePort);
    EXPECT_EQ(info.count, 3u);
    const size_t data = file.find("Data=") + 5;
    octets += HexTextToBytes(file.substr(data, file.find('\r', data) - data));
  }
  ASSERT_EQ(octets.size(), 263u);
  // Version, empty text, bitmap item of 0x100 octets, then the OTA header.
  EXPECT_EQ(BytesToHex(octets.substr(0, 11)),
            "30"
            "000000"
            "020100"
            "00481C01");
  EXPECT_TRUE(Listing("TEMP").empty());
}

TEST_F(PictureSubmitTest, WidthMustBeAMultipleOf8ForSmsButNotForMms) {
  for (const char* form : {"EMS", "Nokia"}) {
    Upload("odd.png", 70, 10);
    ContentOutcome out =
        Submit(std::string("Phone=1&PictureMessageDataFile=odd.png&PictureMessageOut=") + form);
    EXPECT_EQ(out.page.rfind("HTTP/1.0 400 Bad Request", 0), 0u) << form;
    EXPECT_NE(out.page.find("Picture images must have a width size that is a multiple of 8 "
                            "(example: 8, 16, 24, 32, 40, etc.)"),
              std::string::npos)
        << out.page;
    EXPECT_TRUE(Listing("TEMP").empty()) << form;
  }
  Upload("odd.png", 70, 10);
  s_.text = "Hello there";
  ContentOutcome out = Submit("Phone=1&PictureMessageDataFile=odd.png");
  ASSERT_TRUE(out.mms.has_value()) << out.page;
  EXPECT_EQ(out.mms->request,
            "GET /?PhoneNumber=%2B4479&MMSTEXT=Hello%20there&MMSSUBJECT=Picture%20Delivery"
            "&MMSWAPPUSH=Yes&MMSFILE=odd.png HTTP/1.0\r\n\r\n");
  DiscardMmsHandOver(*out.mms);
  EXPECT_TRUE(Listing("Q", "*.req").empty());
}

TEST_F(PictureSubmitTest, MmsNamesAndUnknownData) {
  // A BMP written as hexadecimal, without a name: picture-NNN.bmp.
  ContentOutcome out = Submit("Phone=1&PictureMessageDataText=424d3a000000");
  ASSERT_TRUE(out.mms.has_value());
  ASSERT_EQ(out.mms->files.size(), 1u);
  const std::string name = out.mms->files[0].substr(out.mms->files[0].rfind('/') + 1);
  EXPECT_EQ(name.rfind("picture-", 0), 0u);
  EXPECT_EQ(name.size(), std::string("picture-001.bmp").size()) << name;
  EXPECT_EQ(ReadFile(out.mms->files[0]), std::string("BM:\0\0\0", 6));
  DiscardMmsHandOver(*out.mms);

  // An upload named logo.GIF goes as logo.gif.
  WriteFile(Path("TEMP/logo.GIF"), "GIF89a...");
  out = Submit("Phone=1&PictureMessageDataFile=logo.GIF");
  ASSERT_TRUE(out.mms.has_value());
  EXPECT_NE(out.mms->request.find("&MMSFILE=logo.gif "), std::string::npos);
  DiscardMmsHandOver(*out.mms);

  for (const char* form : {"MMS", "EMS", "Nokia"}) {
    out = Submit(std::string("Phone=1&PictureMessageDataText=plain&PictureMessageOut=") + form);
    EXPECT_EQ(out.page.rfind("HTTP/1.0 400 Bad Request", 0), 0u);
    EXPECT_NE(out.page.find("Error:  Unable to determine format of image data"), std::string::npos);
  }
  EXPECT_TRUE(Listing("TEMP").empty());
}

}  // namespace
}  // namespace gw
