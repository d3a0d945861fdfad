#include "core/drm_emn_compilers.h"

#include <optional>
#include <string>

#include "core/base64.h"
#include "core/wbxml.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"

namespace gw {

namespace {

// --- rights objects ---------------------------------------------------------

struct Namespace {
  uint8_t token;
  std::string_view name;  // the value that has a value token
  uint8_t value_token;
};
constexpr Namespace kDrmNamespaces[] = {
    {0x05, "http://odrl.net/1.1/ODRL-EX", 0x85},
    {0x06, "http://odrl.net/1.1/ODRL-DD", 0x86},
    {0x07, "http://www.w3.org/2000/09/xmldsig#/", 0x87},
};
constexpr uint8_t kDrmKeyValueTag = 0x0C;  // ds:KeyValue

class DrmCompiler : public WbxmlCompiler {
 public:
  DrmCompiler()
      : WbxmlCompiler({.name = "OMADRMCompile",
                       .roots = {"<o-ex:rights"},
                       .closings = {"o-ex:rights"},
                       .version = 0x03,
                       .public_id = 0x0E,
                       .tags = kDrmRightsTags,
                       .attributes = {"xmlns:o-ex", "xmlns:o-dd", "xmlns:ds"}}) {}

  void CompileAttribute(size_t index, const std::optional<std::string>& value,
                        WbxmlAttributeArea& area) override {
    const Namespace& ns = kDrmNamespaces[index];
    area.push_back(ns.token);
    if (!value) return;
    if (platform::EqualsNoCase(*value, ns.name)) {
      area.push_back(ns.value_token);
    } else {
      AppendAttributeString(area, *value);
    }
  }

  void CompileText(std::string text, bool cdata, std::vector<uint8_t>& out) override {
    if (!in_key_value_ || cdata) {
      WbxmlCompiler::CompileText(std::move(text), cdata, out);
      return;
    }
    // A group whose first character is outside the alphabet while its second
    // is inside yields 0xFC joined with the top bits of the second.
    const std::vector<uint8_t> key = DecodeBase64Buffer(text);
    if (key.empty()) return;
    out.push_back(kWbxmlOpaque);
    EncodeUintvar(static_cast<uint32_t>(key.size()), out);
    out.insert(out.end(), key.begin(), key.end());
  }

  void OnMarkup() override { in_key_value_ = false; }

  void OnElementOpened(const WbxmlTagEntry& tag, bool has_content) override {
    in_key_value_ = has_content && tag.token == kDrmKeyValueTag;
  }

 private:
  // Text here follows the opening tag of ds:KeyValue with no tag between.
  bool in_key_value_ = false;
};

// --- e-mail notifications ---------------------------------------------------

constexpr uint8_t kEmnTimestamp = 0x05;
constexpr WbxmlPrefixToken kEmnMailboxPrefixes[] = {
    {"http://www.", 0x0B}, {"http://", 0x0A}, {"https://www.", 0x0D}, {"https://", 0x0C},
    {"mailat:", 0x07},     {"pop://", 0x08},  {"imap://", 0x09}};
constexpr uint8_t kEmnMailbox = 0x06;

class EmnCompiler : public WbxmlCompiler {
 public:
  EmnCompiler()
      : WbxmlCompiler({.name = "OMAEMNCompile",
                       .roots = {"<emn"},
                       .closings = {"emn"},
                       .version = 0x03,
                       .public_id = 0x0D,
                       .tags = kEmnTags,
                       .attributes = {"timestamp", "mailbox"}}) {}

  void CompileAttribute(size_t index, const std::optional<std::string>& value,
                        WbxmlAttributeArea& area) override {
    if (!value) return;
    if (index == 0) {
      AppendWbxmlDate(area, kEmnTimestamp, *value);
    } else {
      AppendPrefixedValue(area, *value, kEmnMailboxPrefixes, kEmnMailbox);
    }
  }
};

}  // namespace

size_t OMADRMCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8) {
  DrmCompiler compiler;
  return CompileWbxmlDocument(compiler, document, document_is_utf8, out);
}

size_t OMAEMNCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8) {
  EmnCompiler compiler;
  return CompileWbxmlDocument(compiler, document, document_is_utf8, out);
}

}  // namespace gw
