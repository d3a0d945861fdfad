#include "core/wbxml.h"

#include <algorithm>
#include <array>

#include "core/codepage.h"
#include "core/debug_log.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"

namespace gw {

namespace {

constexpr WbxmlTagEntry kSiTagArray[] = {
    {"si", 0x05}, {"indication", 0x06}, {"info", 0x07}, {"item", 0x08}};
constexpr WbxmlTagEntry kSlTagArray[] = {{"sl", 0x05}};
constexpr WbxmlTagEntry kCoTagArray[] = {
    {"co", 0x05}, {"invalidate-object", 0x06}, {"invalidate-service", 0x07}};
constexpr WbxmlTagEntry kDrmRightsTagArray[] = {
    {"o-ex:rights", 0x05},   {"o-ex:context", 0x06},    {"o-dd:version", 0x07},
    {"o-dd:uid", 0x08},      {"o-ex:agreement", 0x09},  {"o-ex:asset", 0x0A},
    {"ds:KeyInfo", 0x0B},    {"ds:KeyValue", 0x0C},     {"o-ex:permission", 0x0D},
    {"o-dd:play", 0x0E},     {"o-dd:display", 0x0F},    {"o-dd:execute", 0x10},
    {"o-dd:print", 0x11},    {"o-ex:constraint", 0x12}, {"o-dd:count", 0x13},
    {"o-dd:datetime", 0x14}, {"o-dd:start", 0x15},      {"o-dd:end", 0x16},
    {"o-dd:interval", 0x17}};
constexpr WbxmlTagEntry kEmnTagArray[] = {{"emn", 0x05}};
constexpr WbxmlTagEntry kSyncMlTagArray[] = {
    // Page 0: SyncML.
    {"Add", 0x05},
    {"Alert", 0x06},
    {"Archive", 0x07},
    {"Atomic", 0x08},
    {"Chal", 0x09},
    {"Cmd", 0x0A},
    {"CmdID", 0x0B},
    {"CmdRef", 0x0C},
    {"Copy", 0x0D},
    {"Cred", 0x0E},
    {"Data", 0x0F},
    {"Delete", 0x10},
    {"Exec", 0x11},
    {"Final", 0x12},
    {"Get", 0x13},
    {"Item", 0x14},
    {"Lang", 0x15},
    {"LocName", 0x16},
    {"LocURI", 0x17},
    {"Map", 0x18},
    {"MapItem", 0x19},
    {"Meta", 0x1A},
    {"MsgID", 0x1B},
    {"MsgRef", 0x1C},
    {"NoResp", 0x1D},
    {"NoResults", 0x1E},
    {"Put", 0x1F},
    {"Replace", 0x20},
    {"RespURI", 0x21},
    {"Results", 0x22},
    {"Search", 0x23},
    {"Sequence", 0x24},
    {"SessionID", 0x25},
    {"SftDel", 0x26},
    {"Source", 0x27},
    {"SourceRef", 0x28},
    {"Status", 0x29},
    {"Sync", 0x2A},
    {"SyncBody", 0x2B},
    {"SyncHdr", 0x2C},
    {"SyncML", 0x2D},
    {"Target", 0x2E},
    {"TargetRef", 0x2F},
    {"VerDTD", 0x31},
    {"VerProto", 0x32},
    {"NumberOfChanges", 0x33},
    {"MoreData", 0x34},
    // Page 1: MetInf.
    {"Anchor", 0x05, 1},
    {"EMI", 0x06, 1},
    {"Format", 0x07, 1},
    {"FreeID", 0x08, 1},
    {"FreeMem", 0x09, 1},
    {"Last", 0x0A, 1},
    {"Mark", 0x0B, 1},
    {"MaxMsgSize", 0x0C, 1},
    {"Mem", 0x0D, 1},
    {"MetInf", 0x0E, 1},
    {"Next", 0x0F, 1},
    {"NextNonce", 0x10, 1},
    {"SharedMem", 0x11, 1},
    {"Size", 0x12, 1},
    {"Type", 0x13, 1},
    {"Version", 0x14, 1},
    {"MaxObjSize", 0x15, 1}};
constexpr WbxmlTagEntry kOmaProvisioningTagArray[] = {{"wap-provisioningdoc", 0x05},
                                                      {"wap-provisioning", 0x05},
                                                      {"characteristic", 0x06},
                                                      {"parm", 0x07}};
constexpr WbxmlTagEntry kOtaTagArray[] = {
    {"CHARACTERISTIC-LIST", 0x05}, {"CHARACTERISTIC", 0x06}, {"PARM", 0x07}};
constexpr WbxmlTagEntry kNokiaPocTagArray[] = {{"characteristic", 0x0F}, {"parm", 0x0E}};
constexpr WbxmlTagEntry kOtaSyncSettingsTagArray[] = {
    {"Addr", 0x05},         {"AddrType", 0x06}, {"Auth", 0x07},     {"AuthLevel", 0x08},
    {"AuthScheme", 0x09},   {"Bearer", 0x0A},   {"ConRef", 0x0B},   {"ConType", 0x0C},
    {"Cred", 0x0D},         {"CTType", 0x0E},   {"CTVer", 0x0F},    {"HostAddr", 0x10},
    {"Name", 0x11},         {"Port", 0x12},     {"RefID", 0x13},    {"RemoteDB", 0x14},
    {"SyncSettings", 0x15}, {"URI", 0x16},      {"Username", 0x17}, {"Version", 0x18}};
constexpr WbxmlTagEntry kOtaWvSettingsTagArray[] = {{"WVCommon", 0x05},
                                                    {"WVHTTP", 0x06},
                                                    {"WVOTAVersion", 0x07},
                                                    {"WVPassword", 0x08},
                                                    {"WVPreferredProtocol", 0x09},
                                                    {"WVProxy", 0x0A},
                                                    {"WVProxyAddress", 0x0B},
                                                    {"WVProxyPassword", 0x0C},
                                                    {"WVProxyPort", 0x0D},
                                                    {"WVProxyUser", 0x0E},
                                                    {"WVRefName", 0x0F},
                                                    {"WVSAPFourWaySupported", 0x10},
                                                    {"WVSAPMobileNumber", 0x11},
                                                    {"WVSAPURI", 0x12},
                                                    {"WVSettings", 0x13},
                                                    {"WVSettingsName", 0x14},
                                                    {"WVSMS", 0x15},
                                                    {"WVSMSCMobileNumber", 0x16},
                                                    {"WVSupportedVersion", 0x17},
                                                    {"WVUserID", 0x18}};

// The code page of documents that declare no known encoding.
constexpr int kDefaultDocumentCodePage = kCodePageWindows1252;
// Characters of a declared encoding name kept.
constexpr size_t kMaxEncodingName = 99;

bool IsWs(char c) {
  auto u = static_cast<uint8_t>(c);
  return u != 0 && u <= 0x20;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool StartsWithNoCase(std::string_view text, size_t pos, std::string_view prefix) {
  return pos <= text.size() && text.size() - pos >= prefix.size() &&
         platform::EqualsNoCase(text.substr(pos, prefix.size()), prefix);
}

void AppendBytes(std::vector<uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A 16-bit unit in UTF-8: one, two or three octets.
void AppendUnit(std::vector<uint8_t>& out, uint16_t unit) {
  std::string utf8;
  AppendUtf8(utf8, unit);
  AppendBytes(out, utf8);
}

bool IsDoubleByteLead(int code_page, uint8_t c) {
  switch (code_page) {
    case 932:
      return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case 936:
    case 949:
    case 950:
      return c >= 0x81 && c <= 0xFE;
    default:
      return false;
  }
}

// One character of a code page as a UTF-16 unit; the lead octet's own value
// when the code page cannot convert it.
uint16_t CodePageUnit(std::string_view bytes, int code_page) {
  const auto own = static_cast<uint8_t>(bytes[0]);
  if (!IsCodePageSupported(code_page)) return own;
  std::string text(bytes);
  CodePageToUtf8(text, 16, code_page);
  Utf8UnitReader reader(text);
  char16_t unit = reader.Next();
  return unit == 0 ? own : static_cast<uint16_t>(unit);
}

struct NamedEntity {
  std::string_view name;  // after the '&', ';' included
  uint8_t code;
};
constexpr NamedEntity kEntities[] = {{"amp;", 38}, {"quot;", 34}, {"lt;", 60},
                                     {"gt;", 62},  {"apos;", 39}, {"nbsp;", 160}};

struct Escaping {
  std::string_view name;
  uint8_t kind;  // 0 escaped, 1 unescaped, 2 no escaping
};
constexpr Escaping kEscapings[] = {{"noesc", 2}, {"n", 2},     {"escape", 0}, {"esc", 0},
                                   {"e", 0},     {"unesc", 1}, {"u", 1}};

}  // namespace

const WbxmlTagTable kSiTags{kSiTagArray};
const WbxmlTagTable kSlTags{kSlTagArray};
const WbxmlTagTable kCoTags{kCoTagArray};
const WbxmlTagTable kDrmRightsTags{kDrmRightsTagArray};
const WbxmlTagTable kEmnTags{kEmnTagArray};
const WbxmlTagTable kSyncMlTags{kSyncMlTagArray};
const WbxmlTagTable kOmaProvisioningTags{kOmaProvisioningTagArray};
const WbxmlTagTable kOtaTags{kOtaTagArray};
const WbxmlTagTable kNokiaPocTags{kNokiaPocTagArray};
const WbxmlTagTable kOtaSyncSettingsTags{kOtaSyncSettingsTagArray};
const WbxmlTagTable kOtaWvSettingsTags{kOtaWvSettingsTagArray};

const WbxmlTagEntry* FindWbxmlTag(WbxmlTagTable table, std::string_view name) {
  name = name.substr(0, kWbxmlNameCompareLength);
  for (const auto& entry : table) {
    if (platform::EqualsNoCase(entry.name, name)) return &entry;
  }
  return nullptr;
}

// --- string table ---------------------------------------------------------

std::optional<uint32_t> WbxmlStringTable::Add(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.size() + 1 > kWbxmlStringTableSize - bytes_.size()) return std::nullopt;
  auto offset = static_cast<uint32_t>(bytes_.size());
  AppendBytes(bytes_, text);
  bytes_.push_back(0);
  by_length_[text.size()].push_back(offset);
  return offset;
}

std::optional<uint32_t> WbxmlStringTable::Find(std::string_view text) const {
  auto it = by_length_.find(text.size());
  if (it == by_length_.end()) return std::nullopt;
  for (uint32_t offset : it->second) {
    if (std::equal(text.begin(), text.end(), bytes_.begin() + offset,
                   [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
      return offset;
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> WbxmlStringTable::FindNoCase(std::string_view text) const {
  auto it = by_length_.find(text.size());
  if (it == by_length_.end()) return std::nullopt;
  for (uint32_t offset : it->second) {
    std::string_view entry(reinterpret_cast<const char*>(bytes_.data()) + offset, text.size());
    if (platform::EqualsNoCase(entry, text)) return offset;
  }
  return std::nullopt;
}

// --- text -----------------------------------------------------------------

void XmlTextToWbxml(const WbxmlStringTable& table, std::string text, std::vector<uint8_t>& out,
                    WbxmlTextMode mode, int code_page, bool document_is_utf8) {
  const bool attribute = mode == WbxmlTextMode::kAttribute;
  bool open = false;
  auto close = [&] {
    if (open) out.push_back(0);
    open = false;
  };
  auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
  size_t pos = 0;
  while (pos < text.size()) {
    // A character that is written as it is, whatever follows it: the second
    // '$' of "$$" and an entity of an attribute value.
    std::optional<uint16_t> literal;

    // "&#36;" stands for '$' and so begins a variable reference.
    if (text[pos] == '&') {
      if (StartsWithNoCase(text, pos, "&#36;")) {
        text.replace(pos, 5, "$");
      } else if (StartsWithNoCase(text, pos, "&#x24;")) {
        text.replace(pos, 6, "$");
      }
    }

    if (text[pos] == '&') {
      bool written = false;
      for (const auto& entity : kEntities) {
        if (!StartsWithNoCase(text, pos + 1, entity.name)) continue;
        if (attribute) {
          // The character itself, which the string table may still match.
          text.replace(pos, 1 + entity.name.size(), 1, static_cast<char>(entity.code));
          literal = entity.code;
        } else {
          close();
          out.push_back(kWbxmlEntity);
          EncodeUintvar(entity.code, out);
          pos += 1 + entity.name.size();
          written = true;
        }
        break;
      }
      if (written) continue;
    }

    if (!literal && text[pos] == '$') {
      if (at(pos + 1) == '$') {
        text.erase(pos, 1);
        literal = '$';
      } else {
        size_t p = pos + 1;
        const bool parenthesised = at(p) == '(';
        if (parenthesised) ++p;
        std::string name;
        while (IsNameChar(at(p))) {
          if (name.size() < kWbxmlMaxVariableName) name.push_back(text[p]);
          ++p;
        }
        if (name.empty()) {
          pos = p;  // the '$' (and '(') vanish
          continue;
        }
        uint8_t kind = 2;
        if (at(p) == ':') {
          ++p;
          for (const auto& escaping : kEscapings) {
            if (StartsWithNoCase(text, p, escaping.name)) {
              kind = escaping.kind;
              p += escaping.name.size();
              break;
            }
          }
        }
        if (parenthesised && at(p) == ')') ++p;
        close();
        if (auto offset = table.FindNoCase(name)) {
          out.push_back(static_cast<uint8_t>(kWbxmlExtT0 + kind));
          EncodeUintvar(*offset, out);
        } else {
          out.push_back(static_cast<uint8_t>(kWbxmlExtI0 + kind));
          AppendBytes(out, name);
          out.push_back(0);
        }
        pos = p;
        continue;
      }
    }

    if (!table.empty()) {
      std::string_view rest = std::string_view(text).substr(pos);
      if (!(attribute && platform::EqualsNoCase(rest, "MAXPTIME"))) {
        if (auto offset = table.Find(rest)) {
          close();
          out.push_back(kWbxmlStrT);
          EncodeUintvar(*offset, out);
          return;
        }
      }
    }

    if (!open) {
      out.push_back(kWbxmlStrI);
      open = true;
    }
    if (literal) {
      AppendUnit(out, *literal);
      ++pos;
      continue;
    }
    const auto c = static_cast<uint8_t>(text[pos]);
    if (document_is_utf8 && c >= 0x80) {
      size_t length = c >= 0xFC   ? 6
                      : c >= 0xF8 ? 5
                      : c >= 0xF0 ? 4
                      : c >= 0xE0 ? 3
                      : c >= 0xC0 ? 2
                                  : 1;
      length = std::min(length, text.size() - pos);
      AppendBytes(out, std::string_view(text).substr(pos, length));
      pos += length;
      continue;
    }
    if (c == '&' && at(pos + 1) == '#') {
      size_t p = pos + 2;
      const bool hex = at(p) == 'x' || at(p) == 'X';
      if (hex) ++p;
      uint32_t value = 0;
      bool digits = false;
      for (;; ++p) {
        const char d = at(p);
        if (d >= '0' && d <= '9') {
          value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d - '0');
        } else if (hex && ((d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F'))) {
          value = value * 16 + static_cast<uint32_t>(HexDigitValue(d));
        } else {
          break;
        }
        value &= 0xFFFF;
        digits = true;
      }
      if (at(p) == ';') ++p;
      if (!digits || value == 0) value = kNoEquivalent;
      AppendUnit(out, static_cast<uint16_t>(value));
      pos = p;
      continue;
    }
    if (!document_is_utf8 && c >= 0x80) {
      const size_t length = IsDoubleByteLead(code_page, c) && pos + 1 < text.size() ? 2 : 1;
      AppendUnit(out, CodePageUnit(std::string_view(text).substr(pos, length), code_page));
      pos += length;
      continue;
    }
    out.push_back(c);
    ++pos;
  }
  close();
}

// --- attribute values and dates -------------------------------------------

size_t ReadAttributeValue(std::string_view text, size_t eq, std::string& value, size_t max_chars) {
  value.clear();
  size_t pos = eq + 1;
  while (pos < text.size() && IsWs(text[pos])) ++pos;
  auto keep = [&](size_t from, size_t to) {
    value.assign(text.substr(from, std::min(to - from, max_chars)));
  };
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
    const size_t close = text.find(text[pos], pos + 1);
    const size_t end = close == std::string_view::npos ? text.size() : close;
    keep(pos + 1, end);
    return close == std::string_view::npos ? end : end + 1;
  }
  size_t end = pos;
  while (end < text.size()) {
    const char c = text[end];
    if (c == '\0' || c == '"' || c == '\'' || c == '>' || c == '/') break;
    ++end;
  }
  keep(pos, end);
  return end;
}

std::vector<uint8_t> PackDigitsBcd(std::string_view value) {
  std::vector<uint8_t> packed;
  bool high = true;
  for (char c : value) {
    if (c < '0' || c > '9') continue;
    const auto digit = static_cast<uint8_t>(c - '0');
    if (high) {
      packed.push_back(static_cast<uint8_t>(digit << 4));
    } else {
      packed.back() |= digit;
    }
    high = !high;
  }
  while (packed.size() > 1 && packed.back() == 0) packed.pop_back();
  return packed;
}

void AppendWbxmlDate(std::vector<uint8_t>& out, uint8_t token, std::string_view value) {
  const std::vector<uint8_t> packed = PackDigitsBcd(value);
  if (packed.empty()) return;
  out.push_back(token);
  out.push_back(kWbxmlOpaque);
  EncodeUintvar(static_cast<uint32_t>(packed.size()), out);
  out.insert(out.end(), packed.begin(), packed.end());
}

// --- compiler base ----------------------------------------------------------

void WbxmlCompiler::FillStringTable(std::string_view /*document*/, WbxmlStringTable& /*table*/) {}

void WbxmlCompiler::CompileText(std::string text, bool /*cdata*/, std::vector<uint8_t>& out) {
  XmlTextToWbxml(table_, std::move(text), out, WbxmlTextMode::kContent, code_page_, utf8_);
}

void WbxmlCompiler::AppendAttributeString(WbxmlAttributeArea& area, std::string_view value) const {
  XmlTextToWbxml(table_, std::string(value), area, WbxmlTextMode::kAttribute, code_page_, utf8_);
}

void WbxmlCompiler::AppendPrefixedValue(WbxmlAttributeArea& area, std::string_view value,
                                        std::span<const WbxmlPrefixToken> prefixes,
                                        uint8_t plain_token) const {
  for (const auto& prefix : prefixes) {
    if (StartsWithNoCase(value, 0, prefix.prefix)) {
      area.push_back(prefix.token);
      AppendAttributeString(area, value.substr(prefix.prefix.size()));
      return;
    }
  }
  area.push_back(plain_token);
  AppendAttributeString(area, value);
}

// --- scanner ----------------------------------------------------------------

namespace {

// What the scanner has just passed decides which whitespace before the next
// markup is dropped.
enum class Gap {
  kAll,        // after an opening tag or a text run
  kCloseTag,   // after a closing tag
  kIfControl,  // after CDATA, a comment or declaration, an unknown tag
};

class Scanner {
 public:
  Scanner(WbxmlCompiler& compiler, std::string_view text, size_t start, std::vector<uint8_t>& body)
      : compiler_(compiler), def_(compiler.definition()), text_(text), pos_(start), body_(body) {}

  void Run() {
    while (pos_ < text_.size() && !ended_) {
      if (text_[pos_] != '<') {
        TextRun();
        continue;
      }
      compiler_.OnMarkup();
      ++pos_;
      SkipWhitespace();
      const size_t start = pos_;
      if (At(pos_) == '!') {
        ++pos_;
      } else {
        for (char c = At(pos_); c != '\0' && c != '/' && c != '>' && !IsWs(c); c = At(++pos_)) {
        }
      }
      const std::string_view name = text_.substr(start, pos_ - start);
      if (name.empty() && At(pos_) == '/') {
        CloseTag();
      } else if (name == "!") {
        if (StartsWithNoCase(text_, pos_, "[CDATA[")) {
          Cdata();
        } else {
          SkipDeclaration();
        }
      } else if (const WbxmlTagEntry* tag = FindWbxmlTag(def_.tags, name)) {
        if (stack_.size() >= kWbxmlMaxOpenElements) {
          Log("Too many open elements -- compilation stopped");
          break;
        }
        OpenTag(*tag, name);
      } else {
        SkipPast('>');
        SkipGap(Gap::kIfControl);
      }
    }
    while (!stack_.empty()) {
      Log(StringPrintf("Closing incomplete tag -- %s", stack_.back().c_str()));
      stack_.pop_back();
      body_.push_back(kWbxmlEnd);
    }
  }

 private:
  char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  void Log(const std::string& line) const { WriteDebugLog(def_.name, line); }

  void SkipWhitespace() {
    while (IsWs(At(pos_))) ++pos_;
  }

  void SkipPast(char c) {
    const size_t at = text_.find(c, pos_);
    pos_ = at == std::string_view::npos ? text_.size() : at + 1;
  }

  void SkipGap(Gap gap) {
    if (!IsWs(At(pos_))) return;
    if (gap == Gap::kAll || static_cast<uint8_t>(text_[pos_]) < 0x20) {
      SkipWhitespace();
      return;
    }
    if (gap == Gap::kCloseTag) {
      size_t p = pos_;
      while (IsWs(At(p))) ++p;
      if (p >= text_.size() || text_[p] == '<') pos_ = p;
    }
  }

  void TextRun() {
    std::string run;
    while (pos_ < text_.size() && text_[pos_] != '<' && run.size() < kWbxmlMaxTextRun) {
      const char c = text_[pos_++];
      if (static_cast<uint8_t>(c) < 0x20) {
        run.push_back(' ');
        SkipWhitespace();
      } else {
        run.push_back(c);
      }
    }
    compiler_.CompileText(std::move(run), false, body_);
    SkipGap(Gap::kAll);
  }

  void Cdata() {
    pos_ += 7;  // "[CDATA["
    std::string section;
    int depth = 0;
    while (pos_ < text_.size() && section.size() < kWbxmlMaxTextRun) {
      const char c = text_[pos_];
      if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth == 0) break;
        --depth;
      }
      section.push_back(c);
      ++pos_;
    }
    compiler_.CompileText(std::move(section), true, body_);
    while (At(pos_) == ']' || IsWs(At(pos_))) ++pos_;
    if (At(pos_) == '>') ++pos_;
    SkipGap(Gap::kIfControl);
  }

  void SkipDeclaration() {
    size_t depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '<') {
        ++depth;
      } else if (c == '>') {
        if (depth == 0) break;
        --depth;
      }
    }
    SkipGap(Gap::kIfControl);
  }

  void WriteTagPage(uint8_t page) {
    if (page == tag_page_) return;
    body_.push_back(kWbxmlSwitchPage);
    body_.push_back(page);
    tag_page_ = page;
  }

  void CloseTag() {
    const size_t start = ++pos_;
    for (char c = At(pos_); c != '\0' && c != '>' && !IsWs(c); c = At(++pos_)) {
    }
    const std::string_view name = text_.substr(start, pos_ - start);
    if (FindWbxmlTag(def_.tags, name)) {
      const bool closing =
          std::any_of(def_.closings.begin(), def_.closings.end(),
                      [&](std::string_view c) { return platform::EqualsNoCase(c, name); });
      if (closing) ended_ = true;
      // One END for each element closed: the innermost first, then one for
      // each element above the matching one. A closing tag that matches no
      // open element closes them all and ends the scan; no END is written
      // without an open element to close.
      if (!stack_.empty()) {
        body_.push_back(kWbxmlEnd);
        WriteTagPage(0);
      }
      while (!stack_.empty() && !platform::EqualsNoCase(stack_.back(), name)) {
        Log(StringPrintf("Closing incomplete tag -- %s (did not expect %.*s)",
                         stack_.back().c_str(), static_cast<int>(name.size()), name.data()));
        stack_.pop_back();
        if (!stack_.empty()) body_.push_back(kWbxmlEnd);
      }
      if (stack_.empty()) {
        ended_ = true;
      } else {
        stack_.pop_back();
      }
    }
    SkipPast('>');
    SkipGap(Gap::kCloseTag);
  }

  // Index of the known attribute whose name starts the text at pos_.
  std::optional<size_t> MatchAttribute() const {
    for (size_t i = 0; i < def_.attributes.size(); ++i) {
      if (StartsWithNoCase(text_, pos_, def_.attributes[i])) return i;
    }
    return std::nullopt;
  }

  void OpenTag(const WbxmlTagEntry& tag, std::string_view name) {
    stack_.emplace_back(name.substr(0, kWbxmlStackNameLength));
    SkipWhitespace();
    WbxmlAttributeArea area;
    bool empty_element = false;
    bool dropped = false;
    std::string value;
    for (char c = At(pos_); c != '\0' && c != '>'; c = At(pos_)) {
      if (c == '/') {
        empty_element = true;
        stack_.pop_back();
        const size_t gt = text_.find('>', pos_);
        pos_ = gt == std::string_view::npos ? text_.size() : gt;
        break;
      }
      if (auto index = MatchAttribute()) {
        pos_ += def_.attributes[*index].size();
        SkipWhitespace();
        std::optional<std::string> attribute_value;
        if (At(pos_) == '=') {
          pos_ = ReadAttributeValue(text_, pos_, value);
          attribute_value = value;
        }
        const size_t before = area.size();
        compiler_.CompileAttribute(*index, attribute_value, area);
        if (area.size() > kWbxmlAttributeAreaSize) {
          area.resize(before);
          dropped = true;
        }
      } else if (c == '"' || c == '\'') {
        const size_t close = text_.find(c, pos_ + 1);
        pos_ = close == std::string_view::npos ? text_.size() : close + 1;
      } else {
        ++pos_;
      }
      SkipWhitespace();
    }
    if (dropped) Log("Attributes too long -- some were dropped");
    WriteTagPage(tag.page);
    uint8_t token = tag.token;
    if (!area.empty()) token |= kWbxmlHasAttributes;
    if (!empty_element) token |= kWbxmlHasContent;
    body_.push_back(token);
    if (!area.empty()) {
      body_.insert(body_.end(), area.begin(), area.end());
      body_.push_back(kWbxmlEnd);
    }
    if (At(pos_) == '>') ++pos_;
    SkipGap(Gap::kAll);
    compiler_.OnElementOpened(tag, !empty_element);
  }

  WbxmlCompiler& compiler_;
  const WbxmlCompiler::Definition& def_;
  const std::string_view text_;
  size_t pos_;
  std::vector<uint8_t>& body_;
  std::vector<std::string> stack_;
  uint8_t tag_page_ = 0;
  bool ended_ = false;
};

}  // namespace

size_t CompileWbxmlDocument(WbxmlCompiler& compiler, std::string_view document,
                            bool document_is_utf8, std::vector<uint8_t>& out) {
  out.clear();
  document = document.substr(0, document.find('\0'));
  const WbxmlCompiler::Definition& def = compiler.definition();

  // The encoding named by the XML declaration.
  bool utf8 = document_is_utf8;
  std::string encoding;
  const size_t declaration = document.find("<?xml");
  if (declaration != std::string_view::npos) {
    const size_t gt = document.find('>', declaration);
    const std::string_view decl = document.substr(
        declaration, gt == std::string_view::npos ? std::string_view::npos : gt - declaration);
    size_t p = FindTextEndNoCase(decl, "encoding");
    if (p != std::string_view::npos) {
      auto blank = [&](size_t i) { return i < decl.size() && (decl[i] == ' ' || decl[i] == '\t'); };
      while (blank(p)) ++p;
      if (p < decl.size() && decl[p] == '=') ++p;
      while (blank(p)) ++p;
      const bool quoted = p < decl.size() && (decl[p] == '"' || decl[p] == '\'');
      if (quoted) ++p;
      while (p < decl.size() && encoding.size() < kMaxEncodingName) {
        const char c = decl[p++];
        if (static_cast<uint8_t>(c) < 0x20 || c == '"' || c == '\'' || (!quoted && c == ' ')) break;
        encoding.push_back(c);
      }
    }
    if (FindTextNoCase(decl, "UTF-8") != std::string_view::npos) utf8 = true;
  }
  int code_page = kCodePageUtf8;
  if (!utf8) {
    code_page = encoding.empty() ? 0 : CharsetToCodePage(encoding);
    if (code_page == 0) code_page = kDefaultDocumentCodePage;
    if (code_page == kCodePageUtf8) utf8 = true;
  }

  size_t root = std::string_view::npos;
  for (std::string_view name : def.roots) {
    root = document.find(name);
    if (root != std::string_view::npos) break;
  }
  if (root == std::string_view::npos) return 0;

  compiler.table_ = WbxmlStringTable();
  compiler.code_page_ = code_page;
  compiler.utf8_ = utf8;
  compiler.FillStringTable(document, compiler.table_);

  std::vector<uint8_t> body;
  Scanner(compiler, document, root, body).Run();

  out.push_back(def.version);
  if (def.public_id == 0) {
    out.push_back(0x00);
    out.push_back(0x00);
  } else {
    EncodeUintvar(def.public_id, out);
  }
  out.push_back(kWbxmlCharsetUtf8);
  const std::vector<uint8_t>& table = compiler.table_.bytes();
  EncodeUintvar(static_cast<uint32_t>(table.size()), out);
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), body.begin(), body.end());
  return out.size();
}

}  // namespace gw
