#include "platform/os/mime_types.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/os/test_dir.h"

namespace platform {
namespace {

class MimeTypesTest : public ::testing::Test {
 protected:
  void TearDown() override { SetMimeTypesFileForTesting(""); }
  void Use(const std::string& text) {
    std::ofstream(dir_.file("mime.types"), std::ios::binary) << text;
    SetMimeTypesFileForTesting(dir_.file("mime.types"));
  }
  TempDir dir_;
};

TEST_F(MimeTypesTest, LookupsBothWays) {
  Use("# comment image/fake fk\n"
      "application/andrew-inset\t\t\tez\n"
      "application/nofiles\n"
      "Audio/AMR\t\t\t\tamr awb # the second is wideband\r\n"
      "audio/other\t\t\tamr\n"
      "text/plain   txt text\n"
      "notatype xyz\n");
  struct Case {
    const char* extension;
    std::optional<std::string> type;
  } cases[] = {
      {"ez", "application/andrew-inset"},
      {".AMR", "audio/amr"},  // case folded; the first listing wins
      {"awb", "audio/amr"},
      {"text", "text/plain"},
      {"fk", std::nullopt},  // inside a comment
      {"xyz", std::nullopt},
      {"#", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(ContentTypeForExtension(c.extension), c.type);
  }
  EXPECT_EQ(ExtensionForContentType("audio/AMR"), "amr");
  EXPECT_EQ(ExtensionForContentType("text/plain; charset=utf-8"), "txt");
  EXPECT_EQ(ExtensionForContentType("application/nofiles"), std::nullopt);
  EXPECT_EQ(ExtensionForContentType(""), std::nullopt);
}

TEST_F(MimeTypesTest, MissingFileKnowsNothing) {
  SetMimeTypesFileForTesting(dir_.file("absent"));
  EXPECT_EQ(ContentTypeForExtension("png"), std::nullopt);
}

TEST_F(MimeTypesTest, SystemDatabase) {
  if (!ContentTypeForExtension("png")) GTEST_SKIP() << "no /etc/mime.types (package media-types)";
  EXPECT_EQ(ContentTypeForExtension("PNG"), "image/png");
  EXPECT_EQ(ExtensionForContentType("image/png"), "png");
}

}  // namespace
}  // namespace platform
