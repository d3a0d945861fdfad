// Content helpers of MMS and WAP push messages built from submitted files and
// forms: normalising a binary MMS file, naming a file's content type,
// wrapping content in an OMA DRM message, the WSP header block of a push, and
// hexadecimal packet traces for the debug log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// X-Mms-Message-Type values the web interface asks for.
inline constexpr uint8_t kMmsSendReq = 0x80;
inline constexpr uint8_t kMmsRetrieveConf = 0x84;
// Largest MMS file FixMMSHeader reads; a larger one is left as it is.
inline constexpr size_t kMaxMmsFileBytes = 16 * 1024 * 1024;
// Longest content type ContentTypeFromFileName gives, and the longest taken
// from the [Extensions] section of RERAZADARU.INI.
inline constexpr size_t kContentTypeMax = 499;
inline constexpr size_t kExtensionSettingMax = 149;
// Longest DRM constraint texts taken into a rights object.
inline constexpr size_t kDrmConstraintTextMax = 50;
// Longest WAPPushInitiatorURI and WAPPushFlag settings.
inline constexpr size_t kPushInitiatorUriMax = 249;
inline constexpr size_t kPushFlagMax = 49;
// Bytes of a packet trace line.
inline constexpr size_t kPacketDumpBytesPerLine = 16;
// Most bytes of one buffer a packet trace shows (4,096 lines): the head of a
// message, its headers and first parts, whatever its size. The trace of a
// longer buffer ends with the count of the bytes it leaves out, so that with
// Debug on a trace costs the same small memory and log room for a message of
// megabytes as for one of kilobytes.
inline constexpr size_t kPacketDumpMaxBytes = 64 * 1024;

// ---- Binary MMS headers ----

// Walks the header fields up to Content-Type: a X-Mms-Message-Type other than
// message_type is set to it; with recipients given, every To, Cc and Bcc field
// is replaced by one To field per recipient ("<entry>/TYPE=PLMN", or with
// wap_push "<entry>/TYPE=WAPP" and ":<push_template>" when that is not
// empty); a missing Date field is added with now_seconds. The new fields go
// before Content-Type. Data without a Content-Type field is left alone. True
// when the data changed.
bool FixMmsHeaderBytes(std::vector<uint8_t>& data, uint8_t message_type,
                       const std::vector<std::string>* recipients, bool wap_push,
                       std::string_view push_template, uint32_t now_seconds);

// The same on a file, rewritten in place when something changed. A file that
// cannot be opened or read whole is left silently.
void FixMMSHeader(const std::string& path, uint8_t message_type,
                  const std::vector<std::string>* recipients, bool wap_push,
                  std::string_view push_template);

// ---- Content types ----

// The content type of a file by the extension of its name (the last path
// component): the built-in table (.mms .jpg .jpeg .gif .wbmp .txt .smil .wml),
// then [Extensions] of RERAZADARU.INI in the program directory (key with its
// dot), then the system's MIME database, else "application/" and the
// extension. A name without an extension is "application/octet-stream".
std::string ContentTypeFromFileName(std::string_view file_name);

// ---- OMA DRM messages ----

struct DrmRequestOptions {
  bool mms_forward_lock = false;  // wrap at all (the caller's decision)
  bool drm_restrict = false;      // combined delivery: add a rights object
  bool permission_play = false;
  bool permission_display = false;
  bool permission_execute = false;
  bool permission_print = false;
  uint32_t constraint_count = 0;    // 0 = none
  std::string constraint_start;     // empty = none
  std::string constraint_end;       // empty = none
  std::string constraint_interval;  // empty = none
};

// Compiles a rights document to WBXML (the DRM rights compiler); empty when
// it cannot.
using RightsCompiler = std::function<std::vector<uint8_t>(std::string_view rights_xml)>;

// The name a file is known by inside a DRM message (Content-ID and the rights
// object's uid): the last path component with every character outside
// printable ASCII, and every blank, '<', '>', '"', '&', '\'' and '@', made '_'.
std::string DrmContentName(std::string_view path);

// The ODRL rights document for the content named name in a message of id.
std::string BuildDrmRightsXml(std::string_view name, uint32_t id, const DrmRequestOptions& options);

// Writes content_path + ".dm", an application/vnd.oma.drm.message holding the
// content (forward lock), with drm_restrict preceded by its rights object
// compiled by OMADRMCompile (or compile_rights; a failed compilation leaves
// the rights part empty). False when the content is text or SMIL (never
// wrapped) or a file cannot be opened or written.
bool BuildDrmMessage(const std::string& content_path, const DrmRequestOptions& options);
bool BuildDrmMessage(const std::string& content_path, const DrmRequestOptions& options,
                     const RightsCompiler& compile_rights);

// ---- WAP push ----

// Appends to hex the header block of a WAP push as hexadecimal text: its
// length (uintvar), the content-type header (given as hexadecimal text), a
// Date header when [GORVAN] WAPPushIncludeDate is on, X-Wap-Initiator-URI and
// Push-Flag. An empty initiator_uri or push_flag means the [GORVAN]
// WAPPushInitiatorURI or WAPPushFlag setting.
void BuildPushHeaders(std::string& hex, std::string_view content_type_hex,
                      std::string_view initiator_uri, std::string_view push_flag);

// ---- Packet traces ----

// The trace lines of a buffer: per 16 bytes, two groups of eight "%02X "
// separated by two blanks, then from column 60 the bytes as characters
// (blank for those outside ' '..'~').
std::vector<std::string> FormatPacketDump(std::span<const uint8_t> data);

// Writes the trace of a buffer of total bytes whose first bytes are head
// (all of it, or a head of it) through write, one line at a time as it is
// made: "Packet Length is %zu bytes" with total, the trace lines of its first
// kPacketDumpMaxBytes bytes (as far as head holds them), and when total is
// more than the bytes shown, "%zu further bytes not shown".
void WritePacketDump(std::span<const uint8_t> head, size_t total,
                     const std::function<void(const std::string&)>& write);
// The head of a text that a packet trace shows, its credentials masked as
// MaskCredentials masks them (core/http_message.h): at most
// kPacketDumpMaxBytes characters, masked before the cut so that no secret
// shows in part where the cut falls inside it; the rest is never copied.
std::string MaskedPacketDumpHead(std::string_view text,
                                 std::initializer_list<std::string_view> secrets = {});

// With Debug on, logs the trace of data (WritePacketDump) under log_name;
// total, when given, is the length of the buffer data is a head of.
void DumpPacket(std::string_view log_name, std::span<const uint8_t> data,
                size_t total = std::string::npos);

}  // namespace gw
