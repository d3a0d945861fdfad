#include "core/mms_content.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/debug_log.h"
#include "core/drm_emn_compilers.h"
#include "core/gateway_state.h"
#include "core/http_message.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/mime_types.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"

namespace gw {
namespace {

constexpr uint8_t kFieldBcc = 0x81;
constexpr uint8_t kFieldCc = 0x82;
constexpr uint8_t kFieldDate = 0x85;
constexpr uint8_t kFieldMessageType = 0x8C;
constexpr uint8_t kFieldTo = 0x97;
constexpr uint8_t kPushFieldDate = 0x92;
constexpr uint8_t kPushFieldInitiatorUri = 0xB1;
constexpr uint8_t kPushFieldPushFlag = 0xB4;

constexpr const char* kExtensionsIni = "RERAZADARU.INI";

// A text up to its first zero byte, which would end it early on the wire.
std::string_view UpToNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

void AppendHexOctet(std::string& hex, uint8_t octet) {
  hex += NibbleToHex(octet >> 4);
  hex += NibbleToHex(octet & 0x0F);
}

bool IsHexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Characters a MIME token may hold.
bool IsTokenChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

std::string_view LastPathComponent(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- Binary MMS headers ----

bool FixMmsHeaderBytes(std::vector<uint8_t>& data, uint8_t message_type,
                       const std::vector<std::string>* recipients, bool wap_push,
                       std::string_view push_template, uint32_t now_seconds) {
  std::vector<uint8_t> fixed = data;
  bool changed = false;
  bool has_date = false;
  size_t pos = 0;
  bool found_content_type = false;
  while (pos < fixed.size()) {
    const uint8_t field = fixed[pos];
    if (field == kMmsContentTypeField) {
      found_content_type = true;
      break;
    }
    const uint8_t* begin = fixed.data();
    const uint8_t* end = begin + fixed.size();
    const uint8_t* value = SkipWspValue(begin + pos, end);
    const uint8_t* next = SkipWspValue(value, end);
    if (value == end) break;  // a name without a value: the block is cut short
    const size_t value_pos = static_cast<size_t>(value - begin);
    const size_t next_pos = static_cast<size_t>(next - begin);

    if (recipients && (field == kFieldTo || field == kFieldCc || field == kFieldBcc)) {
      fixed.erase(fixed.begin() + static_cast<ptrdiff_t>(pos),
                  fixed.begin() + static_cast<ptrdiff_t>(next_pos));
      changed = true;
      continue;
    }
    if (field == kFieldMessageType) {
      if (next_pos - value_pos != 1 || fixed[value_pos] != message_type) {
        fixed.erase(fixed.begin() + static_cast<ptrdiff_t>(value_pos),
                    fixed.begin() + static_cast<ptrdiff_t>(next_pos));
        fixed.insert(fixed.begin() + static_cast<ptrdiff_t>(value_pos), message_type);
        WriteDebugLog("FixMMSHeader", "Changed MMS Message type");
        changed = true;
        pos = value_pos + 1;
        continue;
      }
    } else if (field == kFieldDate) {
      has_date = true;
    }
    pos = next_pos;
  }
  if (!found_content_type) return false;

  std::vector<uint8_t> inserted;
  if (recipients) {
    const std::string_view suffix = wap_push ? "WAPP" : "PLMN";
    for (const std::string& entry : *recipients) {
      std::string text(UpToNul(entry));
      text += "/TYPE=";
      text += suffix;
      if (wap_push && !UpToNul(push_template).empty()) {
        text += ':';
        text += UpToNul(push_template);
      }
      inserted.push_back(kFieldTo);
      inserted.insert(inserted.end(), text.begin(), text.end());
      inserted.push_back(0);
    }
  }
  if (!has_date) {
    inserted.push_back(kFieldDate);
    EncodeWspLongInteger(now_seconds, inserted);
    WriteDebugLog("FixMMSHeader", "Inserted Date header into MMS file");
  }
  if (!inserted.empty()) {
    fixed.insert(fixed.begin() + static_cast<ptrdiff_t>(pos), inserted.begin(), inserted.end());
    changed = true;
  }
  if (changed) data = std::move(fixed);
  return changed;
}

void FixMMSHeader(const std::string& path, uint8_t message_type,
                  const std::vector<std::string>* recipients, bool wap_push,
                  std::string_view push_template) {
  std::optional<platform::ShareFile> file =
      platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareReadWrite,
                                platform::FileDisposition::kOpenExisting);
  if (!file) return;
  std::optional<std::string> bytes = file->ReadWhole(kMaxMmsFileBytes);
  if (!bytes) return;
  std::vector<uint8_t> data(bytes->begin(), bytes->end());
  const auto now = static_cast<uint32_t>(platform::UnixSeconds(platform::Now()));
  if (!FixMmsHeaderBytes(data, message_type, recipients, wap_push, push_template, now)) return;
  if (!file->Seek(0)) return;
  if (file->Write(data.data(), data.size())) file->Truncate(data.size());
}

// ---- Content types ----

std::string ContentTypeFromFileName(std::string_view file_name) {
  const std::string_view name = LastPathComponent(file_name);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = name.substr(dot);  // with its dot

  static constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
      {".mms", "application/vnd.wap.mms-message"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".wbmp", "image/vnd.wap.wbmp"},
      {".txt", "text/plain"},
      {".smil", "application/smil"},
      {".wml", "text/vnd.wap.wml"},
  };
  for (const auto& [ext, type] : kBuiltIn) {
    if (platform::EqualsNoCase(extension, ext)) return std::string(type);
  }

  auto cut = [](std::string type) {
    if (type.size() > kContentTypeMax) type.resize(kContentTypeMax);
    return type;
  };
  // An extension that could not be a key or a type (blanks, '=', line
  // breaks) is looked up nowhere.
  const bool plain = std::all_of(extension.begin() + 1, extension.end(), IsTokenChar);
  if (plain && extension.size() > 1) {
    std::string configured =
        platform::GetProfileString(platform::ProgramPath(kExtensionsIni), "Extensions", extension,
                                   "", kExtensionSettingMax + 1);
    if (!configured.empty()) return cut(std::move(configured));
    if (std::optional<std::string> listed = platform::ContentTypeForExtension(extension)) {
      return cut(std::move(*listed));
    }
  }
  // Only token characters go into the type, so that a file name cannot bring
  // a line break or a parameter into a header.
  std::string type = "application/";
  for (char c : extension.substr(1)) {
    if (IsTokenChar(c)) type += c;
  }
  return cut(std::move(type));
}

// ---- OMA DRM messages ----

std::string DrmContentName(std::string_view path) {
  std::string name(LastPathComponent(path));
  for (char& c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::string_view("<>\"&'@").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  return name;
}

std::string BuildDrmRightsXml(std::string_view name, uint32_t id,
                              const DrmRequestOptions& options) {
  auto limited = [](const std::string& text) {
    return std::string_view(text).substr(0, kDrmConstraintTextMax);
  };
  std::string constraint = "<o-ex:constraint>";
  if (options.constraint_count != 0) {
    constraint += StringPrintf("<o-dd:count>%u</o-dd:count>", options.constraint_count);
  }
  if (!options.constraint_start.empty() || !options.constraint_end.empty()) {
    constraint += "<o-dd:datetime>";
    if (!options.constraint_start.empty()) {
      constraint += "<o-dd:start>";
      AppendXmlEscaped(constraint, limited(options.constraint_start));
      constraint += "</o-dd:start>";
    }
    if (!options.constraint_end.empty()) {
      constraint += "<o-dd:end>";
      AppendXmlEscaped(constraint, limited(options.constraint_end));
      constraint += "</o-dd:end>";
    }
    constraint += "</o-dd:datetime>";
  }
  if (!options.constraint_interval.empty()) {
    constraint += "<o-dd:interval>";
    AppendXmlEscaped(constraint, limited(options.constraint_interval));
    constraint += "</o-dd:interval>";
  }
  constraint += "</o-ex:constraint>";

  std::string xml =
      "<o-ex:rights xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\" "
      "xmlns:o-dd=\"http://odrl.net/1.1/ODRL-DD\" "
      "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#/\">"
      "<o-ex:context><o-dd:version>1.0</o-dd:version></o-ex:context>"
      "<o-ex:agreement><o-ex:asset><o-ex:context><o-dd:uid>cid:";
  AppendXmlEscaped(xml, name);
  xml += StringPrintf("@%08X</o-dd:uid></o-ex:context></o-ex:asset><o-ex:permission>",
                      static_cast<unsigned>(id));
  const std::pair<bool, std::string_view> permissions[] = {
      {options.permission_play, "play"},
      {options.permission_display, "display"},
      {options.permission_execute, "execute"},
      {options.permission_print, "print"},
  };
  for (const auto& [granted, element] : permissions) {
    if (!granted) continue;
    xml += "<o-dd:";
    xml += element;
    xml += '>';
    xml += constraint;
    xml += "</o-dd:";
    xml += element;
    xml += '>';
  }
  xml += "</o-ex:permission></o-ex:agreement></o-ex:rights>";
  return xml;
}

bool BuildDrmMessage(const std::string& content_path, const DrmRequestOptions& options,
                     const RightsCompiler& compile_rights) {
  const std::string type = ContentTypeFromFileName(content_path);
  if (type.size() >= 5 && platform::EqualsNoCase(std::string_view(type).substr(0, 5), "text/")) {
    return false;
  }
  if (platform::EqualsNoCase(type, "application/smil")) return false;

  std::optional<platform::ShareFile> content = platform::ShareFile::OpenRead(content_path);
  if (!content) return false;
  const std::string name = DrmContentName(content_path);
  std::optional<platform::ShareFile> out =
      platform::ShareFile::Open(content_path + ".dm", platform::FileAccess::kWrite,
                                platform::kShareNone, platform::FileDisposition::kCreateAlways);
  if (!out) return false;

  const uint32_t id = NextMessageId();
  const std::string boundary = StringPrintf("--drm-boundary-%08X", static_cast<unsigned>(id));
  std::string head = boundary + "\r\n";
  if (options.drm_restrict) {
    std::vector<uint8_t> rights;
    if (compile_rights) rights = compile_rights(BuildDrmRightsXml(name, id, options));
    head +=
        "Content-type: application/vnd.oma.drm.rights+wbxml\r\n"
        "Content-Transfer-Encoding: binary\r\n\r\n";
    head.append(rights.begin(), rights.end());
    head += "\r\n" + boundary + "\r\n";
  }
  head += "Content-type: " + type + "\r\nContent-Transfer-Encoding: binary\r\n";
  if (options.drm_restrict) {
    head += StringPrintf("Content-ID: <%s@%08X>\r\n", name.c_str(), static_cast<unsigned>(id));
  }
  head += "\r\n";
  if (!out->Write(head)) return false;
  if (!CopyFileData(content->fd(), out->fd())) return false;
  return out->Write("\r\n" + boundary + "--\r\n");
}

bool BuildDrmMessage(const std::string& content_path, const DrmRequestOptions& options) {
  return BuildDrmMessage(content_path, options, [](std::string_view rights_xml) {
    std::vector<uint8_t> wbxml;
    OMADRMCompile(rights_xml, wbxml, false);
    return wbxml;
  });
}

// ---- WAP push ----

void BuildPushHeaders(std::string& hex, std::string_view content_type_hex,
                      std::string_view initiator_uri, std::string_view push_flag) {
  std::vector<uint8_t> date;
  if (IsTrueSetting(GatewayIniString("GORVAN", "WAPPushIncludeDate", "", 32))) {
    date.push_back(kPushFieldDate);
    EncodeWspLongInteger(static_cast<uint32_t>(platform::UnixSeconds(platform::Now())), date);
  }
  std::string uri(UpToNul(initiator_uri));
  if (uri.empty()) {
    uri = UpToNul(GatewayIniString("GORVAN", "WAPPushInitiatorURI", "", kPushInitiatorUriMax + 1));
  }
  std::string flag(push_flag);
  if (flag.empty()) flag = GatewayIniString("GORVAN", "WAPPushFlag", "", kPushFlagMax + 1);

  size_t length = content_type_hex.size() / 2 + date.size();
  if (!uri.empty()) length += uri.size() + 2;
  if (!flag.empty()) length += 2;
  // The length is a uintvar: one octet up to 127, more beyond.
  std::vector<uint8_t> length_octets;
  EncodeUintvar(static_cast<uint32_t>(length), length_octets);
  for (uint8_t octet : length_octets) AppendHexOctet(hex, octet);

  hex += content_type_hex;
  for (uint8_t octet : date) AppendHexOctet(hex, octet);
  if (!uri.empty()) {
    AppendHexOctet(hex, kPushFieldInitiatorUri);
    for (char c : uri) AppendHexOctet(hex, static_cast<uint8_t>(c));
    hex += "00";
  }
  if (!flag.empty()) {
    AppendHexOctet(hex, kPushFieldPushFlag);
    uint8_t value = 0;
    if (flag.size() == 1 && IsHexDigit(flag[0])) {
      value = static_cast<uint8_t>(HexDigitValue(flag[0]));
    } else if (flag.size() == 2 && IsHexDigit(flag[0]) && IsHexDigit(flag[1])) {
      value = static_cast<uint8_t>(HexDigitValue(flag[0]) * 16 + HexDigitValue(flag[1]));
    }
    AppendHexOctet(hex, static_cast<uint8_t>(value | 0x80));
  }
}

// ---- Packet traces ----

namespace {

// The trace line of up to 16 bytes.
std::string PacketDumpLine(std::span<const uint8_t> bytes) {
  constexpr size_t kCharColumn = 60;
  std::string line(kCharColumn + bytes.size(), ' ');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    const size_t column = i < 8 ? 3 * i : 26 + 3 * (i - 8);
    line[column] = NibbleToHex(b >> 4);
    line[column + 1] = NibbleToHex(b & 0x0F);
    line[kCharColumn + i] = (b < 0x20 || b > 0x7E) ? ' ' : static_cast<char>(b);
  }
  return line;
}

}  // namespace

std::vector<std::string> FormatPacketDump(std::span<const uint8_t> data) {
  std::vector<std::string> lines;
  for (size_t offset = 0; offset < data.size(); offset += kPacketDumpBytesPerLine) {
    lines.push_back(PacketDumpLine(
        data.subspan(offset, std::min(kPacketDumpBytesPerLine, data.size() - offset))));
  }
  return lines;
}

void WritePacketDump(std::span<const uint8_t> head, size_t total,
                     const std::function<void(const std::string&)>& write) {
  write(StringPrintf("Packet Length is %zu bytes", total));
  const size_t shown = std::min({head.size(), total, kPacketDumpMaxBytes});
  for (size_t offset = 0; offset < shown; offset += kPacketDumpBytesPerLine) {
    write(PacketDumpLine(head.subspan(offset, std::min(kPacketDumpBytesPerLine, shown - offset))));
  }
  if (total > shown) write(StringPrintf("%zu further bytes not shown", total - shown));
}

std::string MaskedPacketDumpHead(std::string_view text,
                                 std::initializer_list<std::string_view> secrets) {
  // A secret written URL-encoded takes at most three characters a byte. A
  // cut text ends in the margin, which is never shown: a secret cut there is
  // no whole secret to be masked.
  size_t margin = 0;
  for (std::string_view secret : secrets) margin = std::max(margin, 3 * secret.size());
  // A URL password is masked only up to its '@': one that the cut leaves
  // without it is masked to the end of the head.
  const bool cut = text.size() > kPacketDumpMaxBytes + margin;
  std::string head = MaskCredentials(text.substr(0, kPacketDumpMaxBytes + margin), secrets);
  size_t keep = head.size();
  if (cut) keep = keep > margin ? keep - margin : 0;
  keep = std::min(keep, kPacketDumpMaxBytes);
  if (cut || keep < head.size()) {
    head.resize(keep);
    MaskCutUserInformation(head);
    if (head.size() > kPacketDumpMaxBytes) head.resize(kPacketDumpMaxBytes);
  }
  return head;
}

void DumpPacket(std::string_view log_name, std::span<const uint8_t> data, size_t total) {
  if (!Gateway().settings.debug) return;
  WritePacketDump(data, total == std::string::npos ? data.size() : total,
                  [&](const std::string& line) { WriteDebugLog(log_name, line); });
}

}  // namespace gw
