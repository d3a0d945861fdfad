#include "core/provisioning_compiler.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "core/ini.h"
#include "core/strings.h"
#include "core/wbxml.h"
#include "platform/os/dir_list.h"

namespace gw {

namespace {

// The attribute code page a token belongs to.
enum class Page : uint8_t {
  kZero,
  kOne,
  kBoth,      // written on whatever page is current
  kZeroOnly,  // usable only while page 0 is current; never switches
};

struct OmaToken {
  std::string_view value;  // compared without regard to case
  uint8_t token;
  Page page = Page::kZero;
  bool version_1_2 = false;  // only in version 1.2 documents
  uint8_t value_token = 0;   // a value token that follows the start token
};

// type: the start token stands for "type" and the value together.
constexpr OmaToken kOmaTypes[] = {
    {"PXLOGICAL", 0x51},
    {"PXPHYSICAL", 0x52},
    {"PORT", 0x53, Page::kBoth},
    {"VALIDITY", 0x54},
    {"NAPDEF", 0x55},
    {"BOOTSTRAP", 0x56},
    {"VENDORCONFIG", 0x57},
    {"CLIENTIDENTITY", 0x58, Page::kBoth},
    {"PXAUTHINFO", 0x59},
    {"NAPAUTHINFO", 0x5A},
    {"ACCESS", 0x5B},
    {"BEARERINFO", 0x5C, Page::kZero, true},
    {"DNS-ADDRINFO", 0x5D, Page::kZero, true},
    {"APPLICATION", 0x55, Page::kOne},
    {"APPADDR", 0x56, Page::kOne},
    {"APPAUTH", 0x57, Page::kOne},
    {"RESOURCE", 0x59, Page::kOne},
    {"WLAN", 0x50, Page::kZero, true, 0xBC},
};

// name: the start token stands for "name" and the value together.
constexpr OmaToken kOmaNames[] = {
    {"NAME", 0x07, Page::kBoth},
    {"NAP-ADDRESS", 0x08, Page::kZero},
    {"NAP-ADDRTYPE", 0x09, Page::kZero},
    {"CALLTYPE", 0x0A, Page::kZero},
    {"VALIDUNTIL", 0x0B, Page::kZero},
    {"AUTHTYPE", 0x0C, Page::kZero},
    {"AUTHNAME", 0x0D, Page::kZero},
    {"AUTHSECRET", 0x0E, Page::kZero},
    {"LINGER", 0x0F, Page::kZero},
    {"BEARER", 0x10, Page::kZero},
    {"NAPID", 0x11, Page::kZero},
    {"COUNTRY", 0x12, Page::kZero},
    {"NETWORK", 0x13, Page::kZero},
    {"INTERNET", 0x14, Page::kBoth},
    {"PROXY-ID", 0x15, Page::kZero},
    {"PROXY-PROVIDER-ID", 0x16, Page::kZero},
    {"DOMAIN", 0x17, Page::kZero},
    {"PROVURL", 0x18, Page::kZero},
    {"PXAUTH-TYPE", 0x19, Page::kZero},
    {"PXAUTH-ID", 0x1A, Page::kZero},
    {"PXAUTH-PW", 0x1B, Page::kZero},
    {"STARTPAGE", 0x1C, Page::kBoth},
    {"BASAUTH-ID", 0x1D, Page::kZero},
    {"BASAUTH-PW", 0x1E, Page::kZero},
    {"PUSHENABLED", 0x1F, Page::kZero},
    {"PXADDR", 0x20, Page::kZero},
    {"PXADDRTYPE", 0x21, Page::kZero},
    {"TO-NAPID", 0x22, Page::kBoth},
    {"PORTNBR", 0x23, Page::kBoth},
    {"SERVICE", 0x24, Page::kBoth},
    {"LINKSPEED", 0x25, Page::kZero},
    {"DNLINKSPEED", 0x26, Page::kZero},
    {"LOCAL-ADDR", 0x27, Page::kZero},
    {"LOCAL-ADDRTYPE", 0x28, Page::kZero},
    {"CONTEXT-ALLOW", 0x29, Page::kZero},
    {"TRUST", 0x2A, Page::kZero},
    {"MASTER", 0x2B, Page::kZero},
    {"SID", 0x2C, Page::kZero},
    {"SOC", 0x2D, Page::kZero},
    {"WSP-VERSION", 0x2E, Page::kZero},
    {"PHYSICAL-PROXY-ID", 0x2F, Page::kZero},
    {"CLIENT-ID", 0x30, Page::kZero},
    {"DELIVERY-ERR-SDU", 0x31, Page::kZero},
    {"DELIVERY-ORDER", 0x32, Page::kZero},
    {"TRAFFIC-CLASS", 0x33, Page::kZero},
    {"MAX-SDU-SIZE", 0x34, Page::kZero},
    {"MAX-BITRATE-UPLINK", 0x35, Page::kZero},
    {"MAX-BITRATE-DNLINK", 0x36, Page::kZero},
    {"RESIDUAL-ERR", 0x37, Page::kZero},
    {"SDU-ERROR-RATIO", 0x38, Page::kZero},
    {"TRAFFIC-HANDL-PRO", 0x39, Page::kZero},
    {"TRANSFER-DELAY", 0x3A, Page::kZero},
    {"GUARANTEED-BITRATE-UPLINK", 0x3B, Page::kZero},
    {"GUARANTEED-BITRATE-DNLINK", 0x3C, Page::kZero},
    {"PXADDR-FQDN", 0x3D, Page::kZero},
    {"PROXY-PW", 0x3E, Page::kZero},
    {"PPGAUTH-TYPE", 0x3F, Page::kZero},
    {"PULLENABLED", 0x47, Page::kZero},
    {"DNS-ADDR", 0x48, Page::kZero},
    {"MAX-NUM-RETRY", 0x49, Page::kZero},
    {"FIRST-RETRY-TIMEOUT", 0x4A, Page::kZero},
    {"REREG-THRESHOLD", 0x4B, Page::kZero},
    {"T-BIT", 0x4C, Page::kZero},
    {"AUTH-ENTITY", 0x4E, Page::kZero},
    {"SPI", 0x4F, Page::kZero},
    {"DIRECTION", 0x60, Page::kZero, true},
    {"DNS-ADDRTYPE", 0x61, Page::kZero, true},
    {"DNS-PRIORITY", 0x62, Page::kZero, true},
    {"SOURCE-STATISTICS-DESCRIPTOR", 0x63, Page::kZero, true},
    {"SIGNALLING-INDICATION", 0x64, Page::kZero, true},
    {"DEFGW", 0x65, Page::kZero, true},
    {"NETWORKMASK", 0x66, Page::kZero, true},
    {"USECB", 0x67, Page::kZero, true},
    {"CBNBR", 0x68, Page::kZero, true},
    {"PPPCOMP", 0x69, Page::kZero, true},
    {"USEPTXTLOG", 0x6A, Page::kZero, true},
    {"GPRSPDP", 0x6B, Page::kZero, true},
    {"MODEMINIT", 0x6C, Page::kZero, true},
    {"IPADDRFROMSERVER", 0x6D, Page::kZero, true},
    {"IPDNSADDRFROMSERVER", 0x6E, Page::kZero, true},
    {"IPV6ADDRFROMSERVER", 0x6F, Page::kZero, true},
    {"IFNETWORKS", 0x70, Page::kZero, true},
    {"AACCEPT", 0x2E, Page::kOne},
    {"AAUTHDATA", 0x2F, Page::kOne},
    {"AAUTHLEVEL", 0x30, Page::kOne},
    {"AAUTHNAME", 0x31, Page::kOne},
    {"AAUTHSECRET", 0x32, Page::kOne},
    {"AAUTHTYPE", 0x33, Page::kOne},
    {"ADDR", 0x34, Page::kOne},
    {"ADDRTYPE", 0x35, Page::kOne},
    {"APPID", 0x36, Page::kOne},
    {"APROTOCOL", 0x37, Page::kOne},
    {"PROVIDER-ID", 0x38, Page::kOne},
    {"TO-PROXY", 0x39, Page::kOne},
    {"URI", 0x3A, Page::kOne},
    {"RULE", 0x3B, Page::kOne},
    {"APPREF", 0x3C, Page::kOne, true},
    {"TO-APPREF", 0x3D, Page::kOne, true},
};

// value: written as kOmaValue followed by the value token.
constexpr OmaToken kOmaValues[] = {
    {"IPV4", 0x85, Page::kZeroOnly},
    {"IPV6", 0x86, Page::kBoth},
    {"E164", 0x87, Page::kBoth},
    {"ALPHA", 0x88, Page::kBoth},
    {"APN", 0x89, Page::kZero},
    {"SCODE", 0x8A, Page::kZero},
    {"TETRA-ITSI", 0x8B, Page::kZero},
    {"MAN", 0x8C, Page::kZero},
    {"APPSRV", 0x8D, Page::kOne},
    {"OBEX", 0x8E, Page::kOne},
    {"PPP", 0x8F, Page::kZero, true},
    {"ANALOG-MODEM", 0x90, Page::kZero},
    {"V.120", 0x91, Page::kZero},
    {"V.110", 0x92, Page::kZero},
    {"X.31", 0x93, Page::kZero},
    {"BIT-TRANSPARENT", 0x94, Page::kZero},
    {"DIRECT-ASYNCHRONOUS-DATA-SERVICE", 0x95, Page::kZero},
    {"PAP", 0x9A, Page::kZero},
    {"CHAP", 0x9B, Page::kZero},
    {"HTTP-BASIC", 0x9C, Page::kZero},
    {"HTTP-DIGEST", 0x9D, Page::kZero},
    {"WTLS-SS", 0x9E, Page::kZero},
    {"MD5", 0x9F, Page::kZero},
    {"GSM-USSD", 0xA2, Page::kZero},
    {"GSM-SMS", 0xA3, Page::kZero},
    {"ANSI-136-GUTS", 0xA4, Page::kZero},
    {"IS-95-CDMA-SMS", 0xA5, Page::kZero},
    {"IS95-CDMA-CSD", 0xA6, Page::kZero},
    {"IS95-CDMA-PACKET", 0xA7, Page::kZero},
    {"ANSI-136-CSD", 0xA8, Page::kZero},
    {"ANSI-136-GPRS", 0xA9, Page::kZero},
    {"GSM-CSD", 0xAA, Page::kZero},
    {"GSM-GPRS", 0xAB, Page::kZero},
    {"AMPS-CDPD", 0xAC, Page::kZero},
    {"PDC-CSD", 0xAD, Page::kZero},
    {"PDC-PACKET", 0xAE, Page::kZero},
    {"IDEN-SMS", 0xAF, Page::kZero},
    {"IDEN-CSD", 0xB0, Page::kZero},
    {"IDEN-PACKET", 0xB1, Page::kZero},
    {"FLEX/REFLEX", 0xB2, Page::kZero},
    {"PHS-SMS", 0xB3, Page::kZero},
    {"PHS-CSD", 0xB4, Page::kZero},
    {"TETRA-SDS", 0xB5, Page::kZero},
    {"TETRA-PACKET", 0xB6, Page::kZero},
    {"ANSI-136-GHOST", 0xB7, Page::kZero},
    {"MOBITEX-MPAK", 0xB8, Page::kZero},
    {"CDMA2000-1X-SIMPLE-IP", 0xB9, Page::kZero},
    {"CDMA2000-1X-MOBILE-IP", 0xBA, Page::kZero},
    {"3G-GSM", 0xBB, Page::kZero, true},
    {"WLAN", 0xBC, Page::kZero, true},
    {"AUTOBAUDING", 0xC5, Page::kZero},
    {"CL-WSP", 0xCA, Page::kZero},
    {"CO-WSP", 0xCB, Page::kZero},
    {"CL-SEC-WSP", 0xCC, Page::kZero},
    {"CO-SEC-WSP", 0xCD, Page::kZero},
    {"CL-SEC-WTA", 0xCE, Page::kZero},
    {"CO-SEC-WTA", 0xCF, Page::kZero},
    {"OTA-HTTP-TO", 0xD0, Page::kZero},
    {"OTA-HTTP-TLS-TO", 0xD1, Page::kZero},
    {"OTA-HTTP-PO", 0xD2, Page::kZero},
    {"OTA-HTTP-TLS-PO", 0xD3, Page::kZero},
    {"AAA", 0xE0, Page::kZero},
    {"HA", 0xE1, Page::kZero},
    {"DOWNLINK", 0xE8, Page::kZero, true},
    {"UPLINK", 0xE9, Page::kZero, true},
};

constexpr uint8_t kOmaVersion = 0x45;
constexpr uint8_t kOmaVersion10 = 0x46;  // version=1.0
// Generic forms, page 0, followed by the value as a string.
constexpr uint8_t kOmaName = 0x05;
constexpr uint8_t kOmaValue = 0x06;
constexpr uint8_t kOmaType = 0x50;

const OmaToken* FindOmaToken(std::span<const OmaToken> table, std::string_view value) {
  for (const auto& entry : table) {
    if (platform::EqualsNoCase(entry.value, value)) return &entry;
  }
  return nullptr;
}

// A version of 1.2 or above: "1." and a digit from 2 to 9.
bool IsVersion12(std::string_view value) {
  return value.size() >= 3 && value.substr(0, 2) == "1." && value[2] >= '2' && value[2] <= '9';
}

// Candidates of the string table, NUL included, at most.
constexpr size_t kCandidateListSize = 8192;
// Shorter values are never tabled.
constexpr size_t kMinTabledValue = 3;

// Puts the double-quoted type, name and value values of the whole document
// that occur at least twice into the string table, in the order of their
// second occurrence. Values with '$', '&' or non-ASCII octets, short values
// and values that have a token of their attribute are left inline.
void FillOmaStringTable(std::string_view document, WbxmlStringTable& table) {
  struct Kind {
    std::string_view key;
    std::span<const OmaToken> tokens;
  };
  const Kind kinds[] = {{"type=", kOmaTypes}, {"name=", kOmaNames}, {"value=", kOmaValues}};
  size_t next[std::size(kinds)];
  for (size_t i = 0; i < std::size(kinds); ++i) next[i] = document.find(kinds[i].key);

  std::unordered_set<std::string> tabled;
  std::unordered_set<std::string> candidates;
  size_t candidate_octets = 0;
  size_t from = 0;
  for (;;) {
    size_t kind = std::size(kinds);
    for (size_t i = 0; i < std::size(kinds); ++i) {
      if (next[i] != std::string_view::npos && next[i] < from) {
        next[i] = document.find(kinds[i].key, from);
      }
      if (next[i] != std::string_view::npos && (kind == std::size(kinds) || next[i] < next[kind])) {
        kind = i;
      }
    }
    if (kind == std::size(kinds)) return;
    size_t pos = next[kind] + kinds[kind].key.size();
    while (pos < document.size() && static_cast<uint8_t>(document[pos]) <= 0x20) ++pos;
    from = pos;
    if (pos >= document.size() || document[pos] != '"') continue;
    const size_t close = document.find('"', pos + 1);
    if (close == std::string_view::npos) return;
    from = close + 1;
    const std::string_view value = document.substr(pos + 1, close - pos - 1);
    if (value.size() < kMinTabledValue) continue;
    const bool plain = std::none_of(value.begin(), value.end(), [](char c) {
      return c == '$' || c == '&' || static_cast<uint8_t>(c) >= 0x80;
    });
    if (!plain || FindOmaToken(kinds[kind].tokens, value)) continue;
    std::string text(value);
    if (tabled.count(text)) continue;
    if (candidates.count(text)) {
      if (table.Add(text)) tabled.insert(std::move(text));
    } else if (text.size() + 1 <= kCandidateListSize - candidate_octets) {
      candidate_octets += text.size() + 1;
      candidates.insert(std::move(text));
    }
  }
}

class OmaCompiler : public WbxmlCompiler {
 public:
  explicit OmaCompiler(const OmaProvisioningOptions& options)
      : WbxmlCompiler({.name = "OTAOMACompile",
                       .roots = {"<wap-provisioningdoc", "<wap-provisioning"},
                       .closings = {"wap-provisioningdoc", "wap-provisioning"},
                       .version = 0x03,
                       .public_id = 0x0B,
                       .tags = kOmaProvisioningTags,
                       .attributes = {"version", "type", "name", "value"}}),
        options_(options),
        version_1_2_(options.version_1_2) {}

  void FillStringTable(std::string_view document, WbxmlStringTable& table) override {
    if (options_.use_string_table) FillOmaStringTable(document, table);
  }

  void CompileAttribute(size_t index, const std::optional<std::string>& value,
                        WbxmlAttributeArea& area) override {
    const uint8_t page = page_;
    const bool version_1_2 = version_1_2_;
    Compile(index, value, area);
    // The frame takes back an attribute that overflows the area, and with it
    // any page switch or version it carried.
    if (area.size() > kWbxmlAttributeAreaSize) {
      page_ = page;
      version_1_2_ = version_1_2;
    }
  }

 private:
  void Compile(size_t index, const std::optional<std::string>& value, WbxmlAttributeArea& area) {
    if (index == 0) {
      SwitchPage(area, 0);
      if (value && platform::EqualsNoCase(*value, "1.0")) {
        area.push_back(kOmaVersion10);
        return;
      }
      area.push_back(kOmaVersion);
      if (!value) return;
      AppendAttributeString(area, *value);
      if (IsVersion12(*value)) version_1_2_ = true;
      return;
    }
    if (!value) return;
    switch (index) {
      case 1:
        WriteTokenOrString(area, kOmaTypes, *value, 0, kOmaType);
        break;
      case 2:
        WriteTokenOrString(area, kOmaNames, *value, 0, kOmaName);
        break;
      default:
        WriteTokenOrString(area, kOmaValues, *value, kOmaValue, kOmaValue);
        break;
    }
  }

  bool Usable(const OmaToken& entry) const {
    if (entry.version_1_2 && !version_1_2_) return false;
    switch (entry.page) {
      case Page::kOne:
        return !options_.disable_code_page_switch;
      case Page::kZeroOnly:
        return page_ == 0;
      default:
        return true;
    }
  }

  // The value's token behind lead (when not 0), or the generic token and the
  // value as a string.
  void WriteTokenOrString(WbxmlAttributeArea& area, std::span<const OmaToken> table,
                          const std::string& value, uint8_t lead, uint8_t generic) {
    const OmaToken* entry = FindOmaToken(table, value);
    if (!entry || !Usable(*entry)) {
      SwitchPage(area, 0);
      area.push_back(generic);
      AppendAttributeString(area, value);
      return;
    }
    if (entry->page == Page::kZero) SwitchPage(area, 0);
    if (entry->page == Page::kOne) SwitchPage(area, 1);
    if (lead != 0) area.push_back(lead);
    area.push_back(entry->token);
    if (entry->value_token != 0) area.push_back(entry->value_token);
  }

  void SwitchPage(WbxmlAttributeArea& area, uint8_t page) {
    if (page == page_) return;
    area.push_back(kWbxmlSwitchPage);
    area.push_back(page);
    page_ = page;
  }

  const OmaProvisioningOptions options_;
  uint8_t page_ = 0;  // the current attribute page; it lasts across elements
  bool version_1_2_;
};

}  // namespace

OmaProvisioningOptions ReadOmaProvisioningOptions(const IniReader& gateway_ini) {
  constexpr size_t kSize = 32;
  OmaProvisioningOptions options;
  options.version_1_2 = IsTrueSetting(gateway_ini("GORVAN", "UseOMAProvCont12", "No", kSize));
  options.disable_code_page_switch =
      IsTrueSetting(gateway_ini("GORVAN", "DisableOMACodePageSwitch", "No", kSize));
  options.use_string_table =
      IsTrueSetting(gateway_ini("GORVAN", "OTAUseWBXMLStringTable", "Yes", kSize));
  return options;
}

size_t OTAOMACompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8) {
  return OTAOMACompile(document, out, document_is_utf8,
                       ReadOmaProvisioningOptions(GatewayIniReader()));
}

size_t OTAOMACompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8,
                     const OmaProvisioningOptions& options) {
  OmaCompiler compiler(options);
  return CompileWbxmlDocument(compiler, document, document_is_utf8, out);
}

}  // namespace gw
