#include "core/push_compilers.h"

#include <optional>
#include <span>
#include <string>

#include "core/wbxml.h"
#include "platform/os/dir_list.h"

namespace gw {

namespace {

struct ValueToken {
  std::string_view value;
  uint8_t token;
};

// The token of a value (compared without regard to case), else fallback.
uint8_t ValueTokenOr(std::span<const ValueToken> table, std::string_view value, uint8_t fallback) {
  for (const auto& entry : table) {
    if (platform::EqualsNoCase(entry.value, value)) return entry.token;
  }
  return fallback;
}

// --- Service Indication -------------------------------------------------------

constexpr ValueToken kSiActions[] = {{"signal-none", 0x05},
                                     {"signal-low", 0x06},
                                     {"signal-medium", 0x07},
                                     {"signal-high", 0x08},
                                     {"delete", 0x09}};
constexpr uint8_t kSiActionDefault = 0x07;  // action=signal-medium
constexpr uint8_t kSiCreated = 0x0A;
constexpr uint8_t kSiExpires = 0x10;
constexpr uint8_t kSiId = 0x11;
constexpr uint8_t kSiClass = 0x12;
constexpr WbxmlPrefixToken kSiHrefPrefixes[] = {
    {"http://www.", 0x0D}, {"http://", 0x0C}, {"https://www.", 0x0F}, {"https://", 0x0E}};
constexpr uint8_t kSiHref = 0x0B;

class SiCompiler : public WbxmlCompiler {
 public:
  SiCompiler()
      : WbxmlCompiler(
            {.name = "PushSICompile",
             .roots = {"<si"},
             .closings = {"si"},
             .version = 0x02,
             .public_id = 0x05,
             .tags = kSiTags,
             .attributes = {"action", "created", "si-expires", "si-id", "class", "href"}}) {}

  void CompileAttribute(size_t index, const std::optional<std::string>& value,
                        WbxmlAttributeArea& area) override {
    if (index == 0) {
      area.push_back(value ? ValueTokenOr(kSiActions, *value, kSiActionDefault) : kSiActionDefault);
      return;
    }
    if (!value) return;
    switch (index) {
      case 1:
        AppendWbxmlDate(area, kSiCreated, *value);
        break;
      case 2:
        AppendWbxmlDate(area, kSiExpires, *value);
        break;
      case 3:
        area.push_back(kSiId);
        AppendAttributeString(area, *value);
        break;
      case 4:
        area.push_back(kSiClass);
        AppendAttributeString(area, *value);
        break;
      default:
        AppendPrefixedValue(area, *value, kSiHrefPrefixes, kSiHref);
        break;
    }
  }
};

// --- Service Loading ----------------------------------------------------------

constexpr ValueToken kSlActions[] = {
    {"execute-low", 0x05}, {"execute-high", 0x06}, {"cache", 0x07}};
constexpr uint8_t kSlActionDefault = 0x06;  // action=execute-high
constexpr WbxmlPrefixToken kSlHrefPrefixes[] = {
    {"http://www.", 0x0A}, {"http://", 0x09}, {"https://www.", 0x0C}, {"https://", 0x0B}};
constexpr uint8_t kSlHref = 0x08;

class SlCompiler : public WbxmlCompiler {
 public:
  SlCompiler()
      : WbxmlCompiler({.name = "PushSLCompile",
                       .roots = {"<sl"},
                       .closings = {"sl"},
                       .version = 0x02,
                       .public_id = 0x06,
                       .tags = kSlTags,
                       .attributes = {"action", "href"}}) {}

  void CompileAttribute(size_t index, const std::optional<std::string>& value,
                        WbxmlAttributeArea& area) override {
    if (index == 0) {
      area.push_back(value ? ValueTokenOr(kSlActions, *value, kSlActionDefault) : kSlActionDefault);
    } else if (value) {
      AppendPrefixedValue(area, *value, kSlHrefPrefixes, kSlHref);
    }
  }
};

// --- Cache Operation ----------------------------------------------------------

constexpr WbxmlPrefixToken kCoUriPrefixes[] = {
    {"http://www.", 0x07}, {"http://", 0x06}, {"https://www.", 0x09}, {"https://", 0x08}};
constexpr uint8_t kCoUri = 0x05;

class CoCompiler : public WbxmlCompiler {
 public:
  CoCompiler()
      : WbxmlCompiler({.name = "PushCOCompile",
                       .roots = {"<co"},
                       .closings = {"co"},
                       .version = 0x02,
                       .public_id = 0x07,
                       .tags = kCoTags,
                       .attributes = {"uri"}}) {}

  void CompileAttribute(size_t /*index*/, const std::optional<std::string>& value,
                        WbxmlAttributeArea& area) override {
    if (value) AppendPrefixedValue(area, *value, kCoUriPrefixes, kCoUri);
  }
};

}  // namespace

size_t PushSICompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8) {
  SiCompiler compiler;
  return CompileWbxmlDocument(compiler, document, document_is_utf8, out);
}

size_t PushSLCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8) {
  SlCompiler compiler;
  return CompileWbxmlDocument(compiler, document, document_is_utf8, out);
}

size_t PushCOCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8) {
  CoCompiler compiler;
  return CompileWbxmlDocument(compiler, document, document_is_utf8, out);
}

}  // namespace gw
