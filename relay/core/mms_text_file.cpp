#include "relay/core/mms_text_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "core/debug_log.h"
#include "core/file_lines.h"
#include "core/group_commit.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "relay/core/content_screening.h"
#include "relay/core/relay_logs.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ParseMMSMessageToFile";
constexpr const char* kExtensionsIni = "RERAZADARU.INI";

// A caller's text for one header line: control bytes become blanks, so that
// no value starts a line of its own.
std::string LineValue(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

using platform::StartsWithNoCase;

std::string RecipientLine(std::string_view recipient) {
  for (std::string_view prefix : {"TO:", "CC:", "BCC:", "D-TO:", "D-CC:"}) {
    if (StartsWithNoCase(recipient, prefix)) return LineValue(recipient);
  }
  return "To: " + LineValue(recipient);
}

std::string LastComponent(std::string name) {
  const size_t back = name.find_last_of('\\');
  if (back != std::string::npos) name.erase(0, back + 1);
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

// The part file's name by the rules of the header comment; empty when none
// of the rules gives a safe one.
std::string PartFileName(const MmsPartHeaders& part, const std::string& content_id, unsigned n) {
  std::string named = part.content_location.empty() ? part.name : part.content_location;
  if (!named.empty()) {
    StripQuotes(named);
    named = LastComponent(std::move(named));
    // The part line ends its path at the first ';': a name holding one
    // would send readers to another file.
    std::replace(named.begin(), named.end(), ';', '_');
    if (IsSafePartName(named)) return named;
  }
  if (!content_id.empty()) {
    std::string from_id;
    for (char c : content_id) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '.' || c == '-' || c == '_') from_id.push_back(c);
    }
    if (!from_id.empty() && from_id.find('.') == std::string::npos) {
      from_id += ContentTypeToExtension(part.content_type, true);
    }
    if (IsSafePartName(from_id)) return from_id;
  }
  return StringPrintf("unk%u", n) + ContentTypeToExtension(part.content_type, true);
}

bool WriteAllTo(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct CidPair {
  std::string reference;  // "cid:" and the Content-ID
  std::string file_name;
};

// Whether the file's data is on stable storage.
bool SyncData(int fd, const std::string& directory) {
  return SyncFilesData({NewFileToSync{fd, directory, false}}).front() != 0;
}

// False when the rewritten text could not be written (and synced, durable).
template <typename Log>
bool RewriteSmil(const std::string& path, const std::vector<CidPair>& pairs, const Log& write_log,
                 bool durable) {
  std::optional<platform::ShareFile> file = platform::ShareFile::Open(
      path, platform::FileAccess::kReadWrite, platform::kShareReadWrite,
      platform::FileDisposition::kOpenExisting);
  if (!file) return false;
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = file->Read(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  const size_t room = text.size() + kSmilGrowthMax;
  bool changed = false;
  for (const CidPair& pair : pairs) {
    if (pair.file_name.empty() || FindTemplateTag(text, pair.reference) == std::string::npos) continue;
    const std::string before = text;
    ReplaceTags(text, std::vector<TagValue>{{pair.reference, pair.file_name, TagStyle::kPlainCaseForms}},
                room);
    if (text != before) {
      changed = true;
      write_log("Replaced cid reference in SMIL file:  " + pair.reference + "=" + pair.file_name);
    }
  }
  if (!changed) return true;
  if (::lseek(file->fd(), 0, SEEK_SET) != 0 || !file->Write(text) ||
      ::ftruncate(file->fd(), static_cast<off_t>(text.size())) != 0) {
    return false;
  }
  const size_t slash = path.find_last_of('/');
  return !durable || SyncData(file->fd(), path.substr(0, slash == std::string::npos ? 0 : slash));
}

bool WriteMmsText(std::span<const uint8_t> pdu, std::string_view sender,
                  std::span<const std::string> recipients, const std::string& header_path,
                  const EncodingLog& log, bool durable) {
  const size_t dot = header_path.find_last_of('.');
  const size_t slash = header_path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) {
    return false;
  }
  // The header file is published last and whole (parts stored, SMIL
  // rewritten), so whoever watches for header files finds a complete message;
  // an existing one is never written over.
  struct stat existing {};
  if (::lstat(header_path.c_str(), &existing) == 0) return false;
  auto write_log = [&](const std::string& text) {
    if (log) {
      log(kLogName, text);
    } else {
      WriteDebugLogRelay(kLogName, text);
    }
  };

  std::string lines;
  if (!sender.empty()) {
    std::string from = LineValue(sender.substr(0, kMmsTextSenderMax));
    if (from.find('@') == std::string::npos && from.find("/TYPE=") == std::string::npos) {
      from += "/TYPE=PLMN";
    }
    lines += "From: " + from + "\r\n";
  }
  for (const std::string& recipient : recipients) lines += RecipientLine(recipient) + "\r\n";

  MmsHeaderLineOptions options;
  options.dialect = MmsTextDialect::kRelay;
  options.skip_from = !sender.empty();
  options.skip_recipients = !recipients.empty();
  lines += DecodeMmsHeaderLines(pdu, options);

  const std::string part_dir = header_path.substr(0, dot);
  const std::string dir_name = part_dir.substr(slash == std::string::npos ? 0 : slash + 1);
  std::vector<CidPair> pairs;
  std::vector<std::string> smil_paths;
  // What this call made, taken away again when the message cannot be
  // written whole: no half message is left behind.
  std::vector<std::string> made;
  bool made_dir = false;
  bool whole = true;
  const auto take_back = [&] {
    for (const std::string& path : made) ::unlink(path.c_str());
    if (made_dir) ::rmdir(part_dir.c_str());
  };
  const auto make_part_dir = [&] {
    struct stat dir_before {};
    made_dir = ::lstat(part_dir.c_str(), &dir_before) != 0;
    if (!platform::EnsureDirectory(part_dir)) write_log("Cannot create " + part_dir);
  };
  // Stores part n (its file and its lines); false when its file could not be
  // made or written whole.
  const auto store_part = [&](unsigned n, const MmsPartHeaders& part,
                              std::span<const uint8_t> data) {
    std::string charset(part.charset == 0 ? "unknown" : CharsetCodeToName(part.charset));
    if (charset == "unknown") charset.clear();
    write_log(StringPrintf("body part #%u name = %s", n, part.name.c_str()));
    write_log(StringPrintf("body part #%u charset = %s", n, charset.c_str()));
    write_log(StringPrintf("body part #%u Content-Type = %s", n, part.content_type.c_str()));
    if (!part.content_location.empty()) {
      write_log(
          StringPrintf("body part #%u Content-location = %s", n, part.content_location.c_str()));
    }
    std::string content_id = part.content_id;
    if (!content_id.empty()) {
      write_log(StringPrintf("body part #%u Content-ID = %s", n, content_id.c_str()));
      StripQuotes(content_id);
      if (content_id.size() > kMmsTextContentIdMax) content_id.resize(kMmsTextContentIdMax);
    }

    std::string file_name = PartFileName(part, content_id, n);
    std::string path = part_dir + "/" + file_name;
    if (FileExists(path)) {
      if (!MakeUniqueFileName(path)) return true;  // never another part's file
      file_name = path.substr(path.find_last_of('/') + 1);
    }
    std::optional<platform::ShareFile> file =
        platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareReadWrite,
                                  platform::FileDisposition::kCreateNew);
    if (!file) {
      write_log(StringPrintf("Error %d creating %s", errno, path.c_str()));
      return false;
    }
    made.push_back(path);
    if (!WriteAllTo(file->fd(), data) || (durable && !SyncData(file->fd(), part_dir))) {
      write_log(StringPrintf("Error %d writing %s", errno, path.c_str()));
      return false;
    }
    file->Close();

    const bool cid_differs = !content_id.empty() && !platform::EqualsNoCase(content_id, file_name);
    if (cid_differs && pairs.size() < kMaxCidPairs) {
      pairs.push_back({"cid:" + content_id, file_name});
      write_log(StringPrintf("cid:%s=%s", content_id.c_str(), file_name.c_str()));
    }
    lines +=
        "X-TirzelMMS-Content-Location: " + dir_name + "\\" + file_name + ";" + part.content_type;
    if (!charset.empty()) lines += ";charset=" + charset;
    lines += "\r\n";
    if (cid_differs) lines += "X-TirzelMMS-Content-ID: " + content_id + "\r\n";
    size_t total = 0;
    for (const std::string& x : part.x_headers) {
      if (total + x.size() + 3 > kMmsTextPartHeadersMax) continue;
      total += x.size() + 1;
      lines += "X-TirzelMMS-Content-Header: " + x + "\r\n";
    }
    if (StartsWithNoCase(part.content_type, "application/smil")) smil_paths.push_back(path);
    return true;
  };

  const std::optional<MmsMessageBody> body = FindMmsMessageBody(pdu, MmsTextDialect::kRelay);
  if (body && !body->multipart) {
    // A single body is the one part it is: the message's type, the body whole.
    make_part_dir();
    whole = store_part(1, body->type, body->bytes);
  } else if (body) {
    const uint8_t* p = body->bytes.data();
    const uint8_t* const end = p + body->bytes.size();
    uint32_t count = 0;
    if (DecodeUintvar(p, end, count)) {
      make_part_dir();
      MmsBodyEntry entry;
      for (unsigned n = 1; whole && p < end && NextMmsBodyEntry(p, end, entry); ++n) {
        if (n > kMaxMessageParts) {
          write_log(StringPrintf("body part #%u and those behind it ignored", n));
          break;
        }
        whole =
            store_part(n, ReadMmsPartHeaders(entry.headers, MmsTextDialect::kRelay), entry.data);
      }
    }
  }
  if (!whole) {
    take_back();
    return false;
  }
  if (!pairs.empty()) {
    for (const std::string& smil : smil_paths) {
      if (!RewriteSmil(smil, pairs, write_log, durable)) {
        write_log(StringPrintf("Error %d writing %s", errno, smil.c_str()));
        take_back();
        return false;
      }
    }
  }
  // Durable: parts, their directory entries, the header file and its entry
  // (and the part directory's) are on stable storage before the caller
  // answers.
  if ((!durable || made.empty() || SyncNewFile(-1, part_dir, true)) &&
      PublishWholeFile(header_path, lines, durable)) {
    return true;
  }
  const int error = errno;
  write_log(StringPrintf("Error %d writing %s", error, header_path.c_str()));
  take_back();
  errno = error;
  return false;
}

}  // namespace

bool ParseMMSMessageToFile(std::span<const uint8_t> pdu, std::string_view sender,
                           std::span<const std::string> recipients, const std::string& header_path,
                           const EncodingLog& log) {
  return WriteMmsText(pdu, sender, recipients, header_path, log, false);
}

bool StoreMMSMessageToFile(std::span<const uint8_t> pdu, std::string_view sender,
                           std::span<const std::string> recipients,
                           const std::string& header_path) {
  return WriteMmsText(pdu, sender, recipients, header_path, {}, true);
}

bool IsAcceptedContentType(std::string_view content_type) {
  if (content_type.empty()) return false;
  if (IsContentTypeBlocked(content_type)) return false;
  for (std::string_view known :
       {"image/jpeg", "image/gif", "image/vnd.wap.wbmp", "text/plain", "application/smil"}) {
    if (platform::EqualsNoCase(content_type, known)) return true;
  }
  if (content_type.find_first_of("=[]\r\n") != std::string_view::npos) return false;
  return !platform::GetProfileString(platform::ProgramPath(kExtensionsIni), "MMS Content Types",
                                     content_type, "", kExtensionMax + 1)
              .empty();
}

}  // namespace gw
