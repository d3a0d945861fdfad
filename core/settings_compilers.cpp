#include "core/settings_compilers.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "core/wbxml.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"

namespace gw {

namespace {

struct ValueToken {
  std::string_view value;
  uint8_t token;
};

// The token of a value, compared without regard to case.
std::optional<uint8_t> FindValueToken(std::span<const ValueToken> table, std::string_view value) {
  for (const auto& entry : table) {
    if (platform::EqualsNoCase(entry.value, value)) return entry.token;
  }
  return std::nullopt;
}

// --- CHARACTERISTIC-LIST ------------------------------------------------------

constexpr uint8_t kOtaTypeAddress = 0x06;  // TYPE=ADDRESS, also TYPE alone
constexpr ValueToken kOtaTypes[] = {{"ADDRESS", 0x06}, {"URL", 0x07}, {"NAME", 0x08},
                                    {"MMSURL", 0x7C},  {"ID", 0x7D},  {"BOOKMARK", 0x7F}};

constexpr uint8_t kOtaName = 0x10;  // NAME followed by a string
constexpr ValueToken kOtaNames[] = {{"BEARER", 0x12},
                                    {"PROXY", 0x13},
                                    {"PORT", 0x14},
                                    {"NAME", 0x15},
                                    {"PROXY_TYPE", 0x16},
                                    {"URL", 0x17},
                                    {"PROXY_AUTHNAME", 0x18},
                                    {"PROXY_AUTHSECRET", 0x19},
                                    {"SMS_SMSC_ADDRESS", 0x1A},
                                    {"USSD_SERVICE_CODE", 0x1B},
                                    {"GPRS_ACCESSPOINTNAME", 0x1C},
                                    {"PPP_LOGINTYPE", 0x1D},
                                    {"PROXY_LOGINTYPE", 0x1E},
                                    {"CSD_DIALSTRING", 0x21},
                                    {"CSD_CALLTYPE", 0x28},
                                    {"CSD_CALLSPEED", 0x29},
                                    {"PPP_AUTHTYPE", 0x22},
                                    {"PPP_AUTHNAME", 0x23},
                                    {"PPP_AUTHSECRET", 0x24},
                                    {"CSD_AUTHTYPE", 0x22},
                                    {"CSD_AUTHNAME", 0x23},
                                    {"CSD_AUTHSECRET", 0x24},
                                    {"ISP_NAME", 0x7E}};

// NAME tokens after which a VALUE may take a value token.
constexpr uint8_t kOtaNamesWithValueTokens[] = {0x12, 0x14, 0x16, 0x1D, 0x1E, 0x28, 0x29, 0x22};

constexpr uint8_t kOtaValue = 0x11;  // VALUE followed by a string
constexpr ValueToken kOtaValues[] = {
    {"GSM/CSD", 0x45}, {"GSM/SMS", 0x46},   {"GSM/USSD", 0x47}, {"IS-136/CSD", 0x48},
    {"GPRS", 0x49},    {"9200", 0x60},      {"9201", 0x61},     {"9202", 0x62},
    {"9203", 0x63},    {"AUTOMATIC", 0x64}, {"MANUAL", 0x65},   {"AUTO", 0x6A},
    {"9600", 0x6B},    {"14400", 0x6C},     {"19200", 0x6D},    {"28800", 0x6E},
    {"38400", 0x6F},   {"PAP", 0x70},       {"CHAP", 0x71},     {"ANALOGUE", 0x72},
    {"ISDN", 0x73},    {"43200", 0x74},     {"57600", 0x75},    {"MSISDN_NO", 0x76},
    {"IPV4", 0x77},    {"MS_CHAP", 0x78}};

class OtaCompiler : public WbxmlCompiler {
 public:
  OtaCompiler()
      : WbxmlCompiler({.name = "OTACompile",
                       .roots = {"<CHARACTERISTIC-LIST"},
                       .closings = {"CHARACTERISTIC-LIST"},
                       .version = 0x01,
                       .public_id = 0x01,
                       .tags = kOtaTags,
                       .attributes = {"TYPE", "NAME", "VALUE"}}) {}

  void CompileAttribute(size_t index, const std::optional<std::string>& value,
                        WbxmlAttributeArea& area) override {
    if (index == 0) {
      area.push_back(value ? FindValueToken(kOtaTypes, *value).value_or(kOtaTypeAddress)
                           : kOtaTypeAddress);
      return;
    }
    if (!value) return;
    if (index == 1) {
      if (auto token = FindValueToken(kOtaNames, *value)) {
        area.push_back(*token);
      } else {
        area.push_back(kOtaName);
        AppendAttributeString(area, *value);
      }
      return;
    }
    // A string always ends with 0x00, so the last octet is a NAME token only
    // when that NAME was written just before.
    const bool admits_token =
        !area.empty() &&
        std::find(std::begin(kOtaNamesWithValueTokens), std::end(kOtaNamesWithValueTokens),
                  area.back()) != std::end(kOtaNamesWithValueTokens);
    if (admits_token) {
      if (auto token = FindValueToken(kOtaValues, *value)) {
        area.push_back(*token);
        return;
      }
    }
    area.push_back(kOtaValue);
    AppendAttributeString(area, *value);
  }
};

// --- documents without attributes ---------------------------------------------

class ElementsOnlyCompiler : public WbxmlCompiler {
 public:
  ElementsOnlyCompiler(std::string_view name, std::string_view root, WbxmlTagTable tags)
      : WbxmlCompiler({.name = name,
                       .roots = {root},
                       .closings = {root.substr(1)},
                       .version = 0x01,
                       .public_id = 0x01,
                       .tags = tags,
                       .attributes = {}}) {}

  void CompileAttribute(size_t /*index*/, const std::optional<std::string>& /*value*/,
                        WbxmlAttributeArea& /*area*/) override {}
};

// --- push-to-talk settings ------------------------------------------------------

constexpr uint8_t kPocAttributeTokens[] = {0x0F, 0x10, 0x11};  // name, type, value

class PocCompiler : public WbxmlCompiler {
 public:
  PocCompiler()
      : WbxmlCompiler({.name = "NokiaPoCCompile",
                       .roots = {"<characteristic"},
                       .closings = {},
                       .version = 0x01,
                       .public_id = 0x01,
                       .tags = kNokiaPocTags,
                       .attributes = {"name", "type", "value"}}) {}

  void CompileAttribute(size_t index, const std::optional<std::string>& value,
                        WbxmlAttributeArea& area) override {
    if (!value) return;
    area.push_back(kPocAttributeTokens[index]);
    AppendAttributeString(area, *value);
  }
};

// --- SyncML ---------------------------------------------------------------------

constexpr std::string_view kSyncMlPublicId = "-//SYNCML//DTD SyncML 1.1//EN";

class SyncMlCompiler : public WbxmlCompiler {
 public:
  SyncMlCompiler()
      : WbxmlCompiler({.name = "SyncMLCompile",
                       .roots = {"<SyncML"},
                       .closings = {"SyncML"},
                       .version = 0x02,
                       .public_id = 0,  // offset 0 of the string table
                       .tags = kSyncMlTags,
                       .attributes = {}}) {}

  void FillStringTable(std::string_view /*document*/, WbxmlStringTable& table) override {
    table.Add(kSyncMlPublicId);
  }

  void CompileAttribute(size_t /*index*/, const std::optional<std::string>& /*value*/,
                        WbxmlAttributeArea& /*area*/) override {}

  void CompileText(std::string text, bool /*cdata*/, std::vector<uint8_t>& out) override {
    if (text.empty()) return;
    out.push_back(kWbxmlOpaque);
    EncodeUintvar(static_cast<uint32_t>(text.size()), out);
    out.insert(out.end(), text.begin(), text.end());
  }
};

}  // namespace

size_t OTACompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8) {
  OtaCompiler compiler;
  return CompileWbxmlDocument(compiler, document, document_is_utf8, out);
}

size_t OTASyncMLCompile(std::string_view document, std::vector<uint8_t>& out,
                        bool document_is_utf8) {
  ElementsOnlyCompiler compiler("OTASyncMLCompile", "<SyncSettings", kOtaSyncSettingsTags);
  return CompileWbxmlDocument(compiler, document, document_is_utf8, out);
}

size_t OTAWVCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8) {
  ElementsOnlyCompiler compiler("OTAWVCompile", "<WVSettings", kOtaWvSettingsTags);
  return CompileWbxmlDocument(compiler, document, document_is_utf8, out);
}

size_t NokiaPoCCompile(std::string_view document, std::vector<uint8_t>& out,
                       bool document_is_utf8) {
  PocCompiler compiler;
  return CompileWbxmlDocument(compiler, document, document_is_utf8, out);
}

size_t SyncMLCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8) {
  SyncMlCompiler compiler;
  return CompileWbxmlDocument(compiler, document, document_is_utf8, out);
}

}  // namespace gw
