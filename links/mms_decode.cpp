#include "links/mms_decode.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/debug_log.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "core/file_lines.h"
#include "core/group_commit.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/mms_headers.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/mime_types.h"
#include "platform/os/process.h"
#include "platform/os/share_file.h"

namespace gw {
namespace {

constexpr const char* kParseLog = "ParseInboundMMS";
constexpr const char* kCallbackLog = "ExecReceiveMMSCallback";
using Bytes = std::span<const uint8_t>;

// The part's file name and lines for the header file, from what its headers
// say: the Content-Location, else the Name parameter, else the Content-ID,
// each only when it is a safe file name.
struct PartInfo {
  std::string content_type;
  std::string name;
  std::string content_id;
  std::string headers;  // application headers, each ended by LF
};

// What the part's headers say, logged as they are taken.
PartInfo PartInfoOf(MmsPartHeaders raw, unsigned part) {
  PartInfo info;
  info.content_type = std::move(raw.content_type);
  if (!raw.name.empty() && IsSafePartName(raw.name)) {
    info.name = raw.name;
    WriteDebugLog(kParseLog, StringPrintf("body part #%u name = %s", part, raw.name.c_str()));
  }
  WriteDebugLog(kParseLog, StringPrintf("body part #%u Content-type = %s", part,
                                        info.content_type.c_str()));
  if (!raw.content_location.empty() && IsSafePartName(raw.content_location)) {
    info.name = raw.content_location;
    WriteDebugLog(kParseLog, StringPrintf("body part #%u Content-location = %s", part,
                                          raw.content_location.c_str()));
  }
  if (!raw.content_id.empty()) {
    StripQuotes(raw.content_id);
    info.content_id = raw.content_id;
    if (info.name.empty() && IsSafePartName(info.content_id)) info.name = info.content_id;
    WriteDebugLog(kParseLog, StringPrintf("body part #%u Content-id = %s", part,
                                          info.content_id.c_str()));
  }
  for (const std::string& line : raw.x_headers) {
    if (info.headers.size() + line.size() + 1 < kPartHeadersMax) info.headers += line + "\n";
  }
  return info;
}

PartInfo ReadPartHeaders(Bytes headers, unsigned part) {
  return PartInfoOf(ReadMmsPartHeaders(headers), part);
}

std::string NamePart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes part number part (its headers read into info, its data) into
// part_dir and appends its header file lines to lines. False when its file
// cannot be created or written whole (a full disk): the message is then not
// stored.
bool StorePart(unsigned part, const PartInfo& info, Bytes data, const std::string& part_dir,
               std::string& lines) {
  const std::string dir_name = NamePart(part_dir.substr(0, part_dir.size() - 1));
  std::string file_name = info.name;
  if (file_name.empty()) {
    file_name = StringPrintf("unk%u", part) + ContentTypeToExtension(info.content_type);
  }
  std::string path = part_dir + file_name;
  // A part never takes another part's file: when every numbered form of
  // its name is taken, it is stored under its position instead.
  if (FileExists(path) && !MakeUniqueFileName(path)) {
    path = part_dir + StringPrintf("unk%u", part) + ContentTypeToExtension(info.content_type);
    if (FileExists(path)) MakeUniqueFileName(path);
  }
  file_name = NamePart(path);
  std::optional<platform::ShareFile> file =
      platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareReadWrite,
                                platform::FileDisposition::kCreateNew);
  if (!file) {
    WriteDebugLog(kParseLog, StringPrintf("Error %d creating %s", errno, path.c_str()));
    return false;
  }
  // Each part is on stable storage, data and name, before the header file
  // that makes the message shows.
  const bool written = file->Write(data.data(), data.size()) &&
                       SyncNewFile(file->fd(), part_dir.substr(0, part_dir.size() - 1));
  file->Close();
  if (!written) {
    WriteDebugLog(kParseLog, StringPrintf("Error %d writing %s", errno, path.c_str()));
    return false;
  }
  lines += "X-TirzelMMS-Content-Location: " + dir_name + "/" + file_name + "\r\n";
  if (!info.content_id.empty() && !platform::EqualsNoCase(info.content_id, file_name)) {
    lines += "X-TirzelMMS-Content-ID: " + info.content_id + "\r\n";
  }
  size_t start = 0;
  for (size_t lf = info.headers.find('\n'); lf != std::string::npos;
       start = lf + 1, lf = info.headers.find('\n', start)) {
    lines += "X-TirzelMMS-Content-Header: " + info.headers.substr(start, lf - start) + "\r\n";
  }
  return true;
}

// Writes the parts of the message's body into part_dir and appends their
// header file lines to lines: a multipart body's entries, or a single body
// as the one part it is (the message's type, the body whole). False when a
// part's file cannot be created or written whole.
bool StoreParts(const MmsMessageBody& body, const std::string& part_dir, std::string& lines) {
  if (!body.multipart)
    // Its type as the message's header names it (a Long-integer code too).
    return StorePart(1, PartInfoOf(body.type, 1), body.bytes, part_dir, lines);
  const uint8_t* p = body.bytes.data();
  const uint8_t* const end = p + body.bytes.size();
  uint32_t count = 0;
  if (!DecodeUintvar(p, end, count)) return true;
  MmsBodyEntry entry;
  for (unsigned part = 1; p < end && NextMmsBodyEntry(p, end, entry); ++part) {
    if (part > kMaxMessageParts) {
      WriteDebugLog(kParseLog, StringPrintf("body part #%u and those behind it ignored", part));
      break;
    }
    if (!StorePart(part, ReadPartHeaders(entry.headers, part), entry.data, part_dir, lines)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Header blocks ----

std::optional<size_t> MmsBodyOffset(Bytes pdu) {
  const size_t offset = FindMmsBodyOffset(pdu);
  if (offset == std::string::npos) return std::nullopt;
  return offset;
}

bool AppendMmsHeader(std::vector<uint8_t>& block, uint8_t code, Bytes first, Bytes second) {
  if (block.size() >= kMmsHeaderBlockMax) return false;
  const size_t room = kMmsHeaderBlockMax - block.size();
  std::vector<uint8_t> field;
  if (!FindMmsHeader(first, code, field, room) && !FindMmsHeader(second, code, field, room)) {
    return false;
  }
  block.insert(block.end(), field.begin(), field.end());
  return true;
}


std::string DecodeMMSHeaders(Bytes block) {
  return DecodeMmsHeaderLines(block, MmsHeaderLineOptions{});
}

// ---- Storing ----

void ExecReceiveMMSCallback(const std::string& header_path) {
  std::string command =
      GatewayIniString("GORVAN", "ReceiveMMSCallback", "", kReceiveMmsCallbackMax + 1);
  if (command.empty()) return;
  const std::string file_name = NamePart(header_path);
  if (FindTextNoCase(command, "http://") == 0 || FindTextNoCase(command, "https://") == 0) {
    ReplaceTagUrlEncoded(command, "@@Filename@@", file_name);
    WriteDebugLog(kCallbackLog, command);
    UrlResponse response;
    RetrieveURL(command, "", response);
    return;
  }
  ReplaceTag(command, "@@Filename@@", file_name);
  WriteDebugLog(kCallbackLog, command);
  std::optional<platform::ChildProcess> child = platform::ChildProcess::Start(command);
  if (!child) {
    WriteDebugLog(kCallbackLog, StringPrintf("Error %d starting the command", errno));
    return;
  }
  // A program still running after the wait runs on by itself.
  child->Wait(kReceiveMmsCallbackWaitMs);
}

bool ParseInboundMMS(std::string_view to, Bytes notification, Bytes message) {
  std::vector<uint8_t> block;
  if (!AppendMmsHeader(block, 0x8C, message, notification)) {
    block.push_back(0x8C);
    block.push_back(0x84);
  }
  AppendMmsHeader(block, 0x98, notification, message);
  AppendMmsHeader(block, 0x8D, notification, message);
  if (!to.empty() && block.size() + to.size() + 2 <= kMmsHeaderBlockMax) {
    block.push_back(0x97);
    block.insert(block.end(), to.begin(), to.end());
    block.push_back(0);
  }
  AppendMmsHeader(block, 0x89, notification, message);
  for (unsigned code = 0x81; code <= 0x98; ++code) {
    if (code == 0x83 || code == 0x84 || code == 0x89 || code == 0x8C || code == 0x8D ||
        code == 0x98 || (code == 0x97 && !to.empty())) {
      continue;
    }
    AppendMmsHeader(block, static_cast<uint8_t>(code), notification, message);
  }
  AppendMmsHeader(block, kMmsContentTypeField, notification, message);

  // The parts first, the header file last and whole: whoever watches MMS-IN
  // for header files finds a complete message.
  const std::optional<std::string> stem = CreateUniqueStemDirectory(GetMmsInDirectory(), "hdr");
  if (!stem) {
    WriteDebugLog(kParseLog, StringPrintf("Error %d creating a message directory in %s", errno,
                                          GetMmsInDirectory().c_str()));
    return false;
  }
  std::string text = DecodeMMSHeaders(block);
  bool stored = true;
  if (const std::optional<MmsMessageBody> body =
          FindMmsMessageBody(message, MmsTextDialect::kGateway)) {
    stored = StoreParts(*body, *stem + "/", text);
  }
  const std::string header_path = *stem + ".hdr";
  if (!stored || !PublishWholeFile(header_path, text, true)) {
    if (stored) {
      WriteDebugLog(kParseLog, StringPrintf("Error %d writing %s", errno, header_path.c_str()));
    }
    std::error_code ignored;
    std::filesystem::remove_all(*stem, ignored);  // nothing half-stored stays
    return false;
  }
  ExecReceiveMMSCallback(header_path);
  return true;
}

}  // namespace gw
