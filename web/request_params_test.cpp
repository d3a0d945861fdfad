#include "web/request_params.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "core/mms_headers.h"
#include "core/spool_test_support.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

using testing_support::ReadFile;

WebRequest Get(const std::string& target) {
  return WebRequest("GET " + target + " HTTP/1.0\r\nHost: x\r\n\r\n");
}

WebRequest Post(const std::string& body, const std::string& type = "") {
  std::string head = "POST /send HTTP/1.0\r\nHost: x\r\n";
  if (!type.empty()) head += "Content-Type: " + type + "\r\n";
  return WebRequest(head + "Content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(RequestParamsTest, LookupTable) {
  struct Case {
    WebRequest request;
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {Get("/?Phone=123&Text=Hello+World%21"), "Phone", "123"},
      {Get("/?Phone=123&Text=Hello+World%21"), "text", "Hello World!"},
      // The first match follows a letter and does not count.
      {Get("/?myPhone=1&Phone=2"), "Phone", "2"},
      {Get("/?myPhone=1"), "Phone", std::nullopt},
      // The body takes any occurrence, also inside a longer name.
      {Post("EMSText=abc&Text=def"), "Text", "abc"},
      {Post("Text=hello world"), "Text", "hello world"},
      // In the request line a value ends at the blank.
      {Get("/?Text=a b"), "Text", "a"},
      {Get("/?Phone=&Text=x"), "Phone", ""},
      {Get("/?Text=100%"), "Text", "100%"},
      {Get("/?Text=%zz%4"), "Text", "%zz%4"},
      {Get("/?Text=x%20%20"), "Text", "x"},  // trailing blanks removed
      {Get("/path/Phone=5"), "Phone", "5"},
      // Request line first, then the body.
      {WebRequest("POST /?Phone=1 HTTP/1.0\r\n\r\nPhone=2"), "Phone", "1"},
      // Headers are never searched.
      {WebRequest("GET / HTTP/1.0\r\nX-Phone=9\r\n\r\n"), "Phone", std::nullopt},
      // A NUL ends the body's text.
      {Post(std::string("A=1\0Phone=2", 11)), "Phone", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetRequestParameter(c.request, c.name), c.expected)
        << c.request.text() << " / " << c.name;
  }
}

TEST(RequestParamsTest, BoundsAndDecodedBytes) {
  WebRequest r = Get("/?Text=abcdef&Sender=a%0D%0AB%00c");
  EXPECT_EQ(GetRequestParameter(r, "Text", 3), "abc");
  EXPECT_EQ(GetRequestParameter(r, "Sender"), std::string("a\r\nB\0c", 6));
  EXPECT_TRUE(HasRequestParameter(r, "Text"));
  EXPECT_FALSE(RequestParameterGiven(Get("/?Text="), "Text"));
}

TEST(RequestParamsTest, OccurrencesNamesAndFormLookups) {
  WebRequest r("POST /?f=1&SMPPOption_a=1 HTTP/1.0\r\n\r\nf=2&SMPPOption_b=2&f=3");
  EXPECT_EQ(GetRequestParameterAt(r, "f", 1), "1");
  EXPECT_EQ(GetRequestParameterAt(r, "f", 0), "1");
  EXPECT_EQ(GetRequestParameterAt(r, "f", 2), "2");
  EXPECT_EQ(GetRequestParameterAt(r, "f", 3), "3");
  EXPECT_EQ(GetRequestParameterAt(r, "f", 4), std::nullopt);
  EXPECT_EQ(GetRequestParameterValues(r, "f", 10), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(GetRequestParameterValues(r, "f", 2), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(GetRequestParameterValues(r, "f", 0).empty());
  EXPECT_TRUE(GetRequestParameterValues(r, "g", 10).empty());
  EXPECT_EQ(GetRequestParameterName(r, "SMPPOption_", 1), "SMPPOption_a");
  EXPECT_EQ(GetRequestParameterName(r, "SMPPOption_", 2), "SMPPOption_b");
  EXPECT_EQ(GetRequestParameterName(r, "SMPPOption_", 3), std::nullopt);
  // Form lookups search the body only and want a value.
  EXPECT_EQ(GetFormParameter(r, "f"), "2");
  EXPECT_EQ(GetFormParameterAt(r, "f", 2), "3");
  EXPECT_EQ(GetFormParameter(Post("a=&b=x y"), "a"), std::nullopt);
  EXPECT_EQ(GetFormParameter(Post("a=&b=x y"), "b"), "x");
}

class MultipartTest : public ::testing::Test {
 protected:
  platform::TempDir dir_;
  std::string upload_ = dir_.path() + "/TEMP";

  static std::string Part(const std::string& disposition, const std::string& data) {
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + data + "\r\n";
  }
  static WebRequest Form(const std::string& parts) {
    return Post(parts + "--XyZ--\r\n", "multipart/form-data; boundary=XyZ");
  }
};

TEST_F(MultipartTest, FieldsAndFileBecomeParameters) {
  const std::string jpeg("\xFF\xD8\0\r\n--X\x01", 9);
  WebRequest r = Form(Part("name=\"Phone\"", "123") +
                      Part("name=\"MMSFile\"; filename=\"C:\\pics\\a.jpg\"", jpeg) +
                      Part("name=\"Text\"", "  a+b & c? 50%41 \r\n"));
  {
    RequestUploads uploads;
    ASSERT_TRUE(ParseMultipart(r, upload_, uploads));
    EXPECT_EQ(r.body(), "Phone=123&MMSFile=a.jpg&Text=a%2Bb+%26+c%3F+50%2541&");
    EXPECT_EQ(GetRequestParameter(r, "Phone"), "123");
    EXPECT_EQ(GetRequestParameter(r, "MMSFile"), "a.jpg");
    // Every field value reads back as it was typed.
    EXPECT_EQ(GetRequestParameter(r, "Text"), "a+b & c? 50%41");
    EXPECT_EQ(ReadFile(upload_ + "/a.jpg"), jpeg);
    EXPECT_EQ(r.head().substr(0, 10), "POST /send");
  }
  // The upload served its request only.
  EXPECT_FALSE(std::filesystem::exists(upload_ + "/a.jpg"));
}

TEST_F(MultipartTest, RewriteLongerThanTheBodyHasItsOwnBuffer) {
  // Every '&' becomes three characters: the rewrite outgrows the body.
  const std::string amps(400, '&');
  WebRequest r = Form(Part("name=\"Text\"", amps));
  const size_t before = r.text().size();
  RequestUploads uploads;
  ASSERT_TRUE(ParseMultipart(r, upload_, uploads));
  EXPECT_GT(r.text().size(), before);
  EXPECT_EQ(GetRequestParameter(r, "Text", 100000), amps);
}

TEST_F(MultipartTest, HostileFileNamesStayInTheUploadDirectory) {
  WebRequest r = Form(Part("name=\"f1\"; filename=\"../../evil.txt\"", "x") +
                      Part("name=\"f2\"; filename=\"..\"", "y") +
                      Part("filename=\"b.txt\"; name=\"f3\"", "z"));
  RequestUploads uploads;
  ASSERT_TRUE(ParseMultipart(r, upload_, uploads));
  EXPECT_TRUE(std::filesystem::exists(upload_ + "/evil.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/evil.txt"));
  EXPECT_EQ(ReadFile(upload_ + "/b.txt"), "z");
  // "name=" inside "filename=" is not the field's name.
  EXPECT_EQ(GetRequestParameter(r, "f3"), "b.txt");
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename(), "TEMP");
  }
}

// Of more file fields than a message holds, the first are stored and the
// others only named; all are fields of the request.
TEST_F(MultipartTest, FilesBeyondWhatAMessageHoldsAreNamedNotStored) {
  std::string parts;
  const size_t files = kMaxMessageParts + 50;
  for (size_t i = 0; i < files; ++i) {
    parts += Part("name=\"MMSFile\"; filename=\"f" + std::to_string(i) + ".jpg\"", "x");
  }
  WebRequest r = Form(parts);
  RequestUploads uploads;
  ASSERT_TRUE(ParseMultipart(r, upload_, uploads));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(upload_), {}),
            static_cast<std::ptrdiff_t>(kMaxMessageParts));
  EXPECT_TRUE(
      std::filesystem::exists(upload_ + "/f" + std::to_string(kMaxMessageParts - 1) + ".jpg"));
  EXPECT_EQ(GetRequestParameterValues(r, "MMSFile", files + 1).size(), files);
}

TEST_F(MultipartTest, NotAFormOrNoBoundaryLeavesTheBody) {
  RequestUploads uploads;
  WebRequest plain = Post("Phone=1");
  EXPECT_FALSE(ParseMultipart(plain, upload_, uploads));
  EXPECT_EQ(plain.body(), "Phone=1");
  WebRequest empty_boundary = Post("--\r\n", "multipart/form-data; boundary=\"\"");
  EXPECT_FALSE(ParseMultipart(empty_boundary, upload_, uploads));
  // A form cut off before its second boundary has no parts.
  WebRequest cut = Post("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1",
                        "multipart/form-data; boundary=XyZ");
  EXPECT_TRUE(ParseMultipart(cut, upload_, uploads));
  EXPECT_EQ(cut.body(), "");
}

}  // namespace
}  // namespace gw
