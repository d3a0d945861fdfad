#include "relay/external/mail_parts.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/content_converters.h"
#include "core/file_lines.h"
#include "core/ini.h"
#include "core/mms_content.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "relay/core/handset_profiles.h"
#include "relay/core/mms_text_file.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"
#include "relay/external/mail_in.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadRouteSMTPIn";
constexpr size_t kHeaderLineMax = 1024;
constexpr const char* kMmsType = "application/vnd.wap.mms-message";

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string Cut(std::string_view text, size_t max) {
  return std::string(text.substr(0, std::min(text.size(), max)));
}

bool IsAcceptedMailType(std::string_view type) {
  return platform::EqualsNoCase(type, kMmsType) || IsAcceptedContentType(type);
}

int64_t Position(int fd) {
  return ::lseek(fd, 0, SEEK_CUR);
}

// The extension of a file name (with its dot); empty when none.
std::string Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return {};
  return std::string(name.substr(dot));
}

// The headers of one part (or of the mail), continuation lines joined.
struct PartHeaders {
  MailContentType content;
  std::string encoding;
  std::string disposition_name;  // "filename" of Content-Disposition
  std::string location_name;     // Content-Location (an http one: its last segment)
  bool location_is_url = false;
  std::string id_name;  // Content-ID without its angle brackets

  // The part's own file name: Content-Disposition, a plain Content-Location,
  // the Content-Type name, a URL's last segment, the Content-ID.
  std::string FileName() const {
    if (!disposition_name.empty()) return disposition_name;
    if (!location_name.empty() && !location_is_url) return location_name;
    if (!content.name.empty()) return content.name;
    if (!location_name.empty()) return location_name;
    return id_name;
  }
};

// Adds one header line (with its continuation lines already joined).
void TakeHeader(PartHeaders& h, std::string_view line) {
  auto value = [&](size_t n) { return SkipWhitespace(line.substr(n)); };
  if (StartsNoCase(line, "Content-Type:")) {
    h.content = ParseMailContentType(value(13));
  } else if (StartsNoCase(line, "Content-Transfer-Encoding:")) {
    h.encoding = std::string(TrimTrailingWhitespace(value(26)));
  } else if (StartsNoCase(line, "Content-Disposition:")) {
    h.disposition_name = MailHeaderParameter(value(20), "filename");
  } else if (StartsNoCase(line, "Content-Location:")) {
    const std::string location(TrimTrailingWhitespace(value(17)));
    h.location_is_url = StartsNoCase(location, "http://");
    h.location_name = h.location_is_url ? location.substr(location.rfind('/') + 1) : location;
  } else if (StartsNoCase(line, "Content-ID:")) {
    std::string id(TrimTrailingWhitespace(value(11)));
    id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c == '<' || c == '>'; }),
             id.end());
    h.id_name = id;
  }
}

// Reads header lines from fd up to an empty line or a boundary line (the
// latter left unread); continuation lines are joined to their header.
PartHeaders ReadPartHeaders(int fd, std::string_view boundary, bool& at_boundary) {
  PartHeaders h;
  at_boundary = false;
  std::string current;
  std::string line;
  for (;;) {
    const int64_t before = Position(fd);
    if (!ReadFileLine(fd, line, kHeaderLineMax)) break;
    if (line.empty()) break;
    if (!boundary.empty() && IsBoundaryLine(line, boundary)) {
      ::lseek(fd, before, SEEK_SET);
      at_boundary = true;
      break;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !current.empty()) {
      current += line;
      continue;
    }
    if (!current.empty()) TakeHeader(h, current);
    current = line;
  }
  if (!current.empty()) TakeHeader(h, current);
  return h;
}

// Skips lines up to a boundary line, which is left unread; false at the end.
bool SkipToBoundary(int fd, std::string_view boundary) {
  std::string line;
  for (;;) {
    const int64_t before = Position(fd);
    if (!ReadFileLine(fd, line, kHeaderLineMax)) {
      // An empty line also reads as false at the end; look once more.
      if (Position(fd) == before) return false;
      continue;
    }
    if (IsBoundaryLine(line, boundary)) {
      ::lseek(fd, before, SEEK_SET);
      return true;
    }
  }
}

// A new file in the directory: the name when it is free, else the name with
// a number in front.
std::optional<platform::ShareFile> CreatePartFile(const std::string& directory, std::string& name) {
  name = SafeFileName(name);
  // A ';' would end the name early in its part line.
  std::replace(name.begin(), name.end(), ';', '_');
  for (int i = 0; i < 100; ++i) {
    const std::string candidate = i == 0 ? name : StringPrintf("%d_", i) + name;
    std::optional<platform::ShareFile> f =
        platform::ShareFile::Open(directory + candidate, platform::FileAccess::kReadWrite,
                                  platform::kShareRead, platform::FileDisposition::kCreateNew);
    if (f) {
      name = candidate;
      return f;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Decodes the body from fd's position into out by the transfer encoding.
void DecodeBody(int fd, int out_fd, std::string_view encoding, std::string_view boundary) {
  const char first = encoding.empty() ? ' ' : CharToLower(encoding[0]);
  if (first == 'b') {
    DecodeBase64PartToFile(fd, out_fd, boundary);
  } else if (first == 'q') {
    DecodeQuotedPrintablePartToFile(fd, out_fd, boundary);
  } else {
    CopyPartToFile(fd, out_fd, boundary);
  }
}

bool PathIsThere(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// The WAV and BMP conversions of a decoded part.
void ConvertPart(MailPart& part) {
  const RelaySettings& s = Relay().settings;
  const std::string stem = part.path.substr(0, part.path.rfind('.'));
  const std::string file_stem = part.file.substr(0, part.file.rfind('.'));
  if (s.convert_email_wav_amr && (platform::EqualsNoCase(part.type, "audio/wav") ||
                                  platform::EqualsNoCase(part.type, "audio/x-wav"))) {
    ConvertWAVtoAMR(part.path, stem + ".amr");
    if (PathIsThere(stem + ".amr")) {
      if (stem + ".amr" != part.path) platform::DeleteFileShared(part.path);
      part.path = stem + ".amr";
      part.file = file_stem + ".amr";
      part.type = "audio/amr";
    }
  } else if (s.convert_email_bmp_jpg && platform::EqualsNoCase(part.type, "image/bmp")) {
    ConvertImage(part.path, part.type, stem + ".jpg", true, 0, 0, RelayDebugLog());
    if (PathIsThere(stem + ".jpg")) {
      if (stem + ".jpg" != part.path) platform::DeleteFileShared(part.path);
      part.path = stem + ".jpg";
      part.file = file_stem + ".jpg";
      part.type = "image/jpeg";
    }
  }
}

// Whether a small text part holds nothing but blanks and control bytes.
bool IsEmptyTextPart(const std::string& path) {
  std::optional<platform::ShareFile> f = platform::ShareFile::OpenRead(path);
  if (!f) return false;
  const std::optional<std::string> text = f->ReadWhole(kEmptyTextPartMax + 1);
  if (!text || text->size() > kEmptyTextPartMax) return false;
  return std::all_of(text->begin(), text->end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
}

// Decodes one accepted part from fd's position into the directory.
bool DecodePart(int fd, const PartHeaders& h, std::string type, std::string name,
                std::string_view boundary, const std::string& directory, MailPart& part) {
  std::optional<platform::ShareFile> out = CreatePartFile(directory, name);
  if (!out) {
    if (!boundary.empty()) SkipToBoundary(fd, boundary);
    return false;
  }
  DecodeBody(fd, out->fd(), h.encoding, boundary);
  part.path = directory + name;
  part.file = name;
  part.type = std::move(type);
  part.charset = h.content.charset;
  out->Close();
  return true;
}

// The SMIL src values of an attached presentation, with converted
// extensions.
void RewriteSmilSources(const std::string& path) {
  const RelaySettings& s = Relay().settings;
  if (!s.convert_email_wav_amr && !s.convert_email_bmp_jpg) return;
  std::optional<platform::ShareFile> f =
      platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareRead,
                                platform::FileDisposition::kOpenExisting);
  if (!f) return;
  std::optional<std::string> text = f->ReadWhole(4 * 1024 * 1024);
  if (!text) return;
  std::string& t = *text;
  bool changed = false;
  for (size_t i = 0; i + 3 <= t.size(); ++i) {
    if (!platform::EqualsNoCase(std::string_view(t).substr(i, 3), "src")) continue;
    const size_t eq = t.find('=', i + 3);
    if (eq == std::string::npos) break;
    const size_t end = t.find('>', eq);
    const size_t stop = end == std::string::npos ? t.size() : end;
    for (size_t j = eq; j + 4 <= stop; ++j) {
      const std::string_view ext = std::string_view(t).substr(j, 4);
      if (s.convert_email_wav_amr && platform::EqualsNoCase(ext, ".wav")) {
        t.replace(j, 4, ".amr");
        changed = true;
      } else if (s.convert_email_bmp_jpg && platform::EqualsNoCase(ext, ".bmp")) {
        t.replace(j, 4, ".jpg");
        changed = true;
      }
    }
    i = stop;
  }
  if (changed) {
    f->Seek(0);
    f->Write(t);
    f->Truncate(t.size());
  }
}

std::string PartLine(const std::string& dir_name, const MailPart& part) {
  std::string line =
      "X-TirzelMMS-Content-Location: " + dir_name + "\\" + part.file + ";" + part.type;
  if (!part.charset.empty()) line += ";charset=" + part.charset;
  return line + "\r\n";
}

bool IsSkippedMailHeader(std::string_view line) {
  // The header file's own part lines ("X-TirzelMMS-") come from the relay
  // alone: a mail's line of that name would add a part.
  for (std::string_view name : {"To:", "Cc:", "Bcc:", "X-PLENKO-RCPT-TO:", "Message-ID:",
                                "Content-Type:", "Content-Transfer-Encoding:", "X-TirzelMMS-"}) {
    if (StartsNoCase(line, name)) return true;
  }
  return false;
}

}  // namespace

std::string MailHeaderParameter(std::string_view value, std::string_view name) {
  size_t from = 0;
  while (from < value.size()) {
    const size_t found = FindTextNoCase(value.substr(from), name);
    if (found == std::string_view::npos) return {};
    size_t pos = from + found + name.size();
    from = from + found + 1;
    if (pos >= value.size() || value[pos] != '=') continue;
    ++pos;
    if (pos < value.size() && value[pos] == '"') {
      const size_t close = value.find('"', pos + 1);
      return Cut(value.substr(pos + 1, close == std::string_view::npos ? std::string_view::npos
                                                                       : close - pos - 1),
                 kMailParamMax);
    }
    size_t end = pos;
    while (end < value.size() && static_cast<unsigned char>(value[end]) >= '!' &&
           value[end] != ';') {
      ++end;
    }
    return Cut(value.substr(pos, end - pos), kMailParamMax);
  }
  return {};
}

MailContentType ParseMailContentType(std::string_view value) {
  MailContentType c;
  value = SkipWhitespace(value);
  if (!value.empty() && value[0] == '"') {
    const size_t close = value.find('"', 1);
    c.type =
        Cut(value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1),
            kMailTypeMax);
  } else {
    size_t end = 0;
    while (end < value.size() && static_cast<unsigned char>(value[end]) > ' ' &&
           value[end] != ';') {
      ++end;
    }
    c.type = Cut(value.substr(0, end), kMailTypeMax);
  }
  const std::string boundary = MailHeaderParameter(value, "boundary");
  if (!boundary.empty()) c.boundary = "--" + boundary;
  c.name = MailHeaderParameter(value, "name");
  c.charset = MailHeaderParameter(value, "charset");
  return c;
}

size_t ParseAttachmentsFromInboundMessage(int fd, std::string_view boundary,
                                          const std::string& part_directory,
                                          std::vector<MailPart>& parts, int depth) {
  size_t count = 0;
  std::string line;
  bool full_logged = false;
  for (;;) {
    // Up to the next boundary line.
    bool found = false;
    for (;;) {
      const int64_t before = Position(fd);
      if (!ReadFileLine(fd, line, kHeaderLineMax)) {
        if (Position(fd) == before) return count;
        continue;
      }
      if (IsBoundaryLine(line, boundary)) {
        found = true;
        break;
      }
    }
    if (!found || IsClosingBoundaryLine(line, boundary)) return count;

    bool at_boundary = false;
    const PartHeaders h = ReadPartHeaders(fd, boundary, at_boundary);
    if (at_boundary) continue;
    if (parts.size() > kMaxMessageParts) {
      // No message is made of so many (the composer says so); reading on
      // would only make files.
      if (!full_logged) {
        WriteDebugLogRelay(kLogName, "Skipping parts beyond the most a message holds");
        full_logged = true;
      }
      continue;  // the next loop skips to the boundary
    }
    std::string type = h.content.type.empty() ? "text/plain" : h.content.type;
    if (!h.content.boundary.empty() && !IsAcceptedMailType(type)) {
      if (depth < kMultipartDepthMax) {
        count += ParseAttachmentsFromInboundMessage(fd, h.content.boundary, part_directory, parts,
                                                    depth + 1);
      } else {
        WriteDebugLogRelay(kLogName, "Skipping " + type + ", nested too deeply");
      }
      continue;
    }
    std::string name = h.FileName();
    if (!name.empty()) {
      const std::string by_name = ContentTypeFromFileNameRelay(Extension(name));
      if (platform::EqualsNoCase(type, "application/octet-stream") && !Extension(name).empty() &&
          !platform::EqualsNoCase(by_name, "application/" + Extension(name).substr(1))) {
        type = by_name;
      }
      if (!IsAcceptedMailType(type) && !Extension(name).empty() && IsAcceptedMailType(by_name)) {
        type = by_name;
      }
    }
    if (!IsAcceptedMailType(type)) {
      WriteDebugLogRelay(kLogName, "Skipping " + name + ", content type " + type);
      continue;  // the next loop skips to the boundary
    }
    if (name.empty())
      name = StringPrintf("%08X", NextMessageIdRelay()) + ContentTypeToExtension(type, true);
    MailPart part;
    if (!DecodePart(fd, h, type, name, boundary, part_directory, part)) continue;
    if (platform::EqualsNoCase(part.type, "text/plain") && IsEmptyTextPart(part.path)) {
      WriteDebugLogRelay(kLogName, "Skipping empty text/plain body part");
      platform::DeleteFileShared(part.path);
      continue;
    }
    ConvertPart(part);
    parts.push_back(std::move(part));
    ++count;
  }
}

std::string BuildAutoSmil(const std::vector<MailPart>& parts) {
  const RelaySettings& s = Relay().settings;
  const bool old_format = s.email_auto_smil_old_format;
  auto par = [](const std::string& setting, const char* def) {
    return setting.empty() ? StringPrintf("<par dur=\"%s\">", def) : setting;
  };
  const std::string par_text = par(s.email_auto_smil_par_text, "3s");
  const std::string par_image = par(s.email_auto_smil_par_image, "5s");
  const std::string par_video = par(s.email_auto_smil_par_video, "11s");
  std::string smil = "<smil>\r\n";
  if (!old_format) {
    if (!s.email_auto_smil_header.empty()) {
      smil += s.email_auto_smil_header;
    } else {
      smil +=
          "<head>\r\n<layout>\r\n"
          "<region id=\"Image\" height=\"100%\" width=\"100%\" fit=\"meet\"/>\r\n"
          "<region id=\"Text\" height=\"100%\" width=\"100%\" fit=\"scroll\"/>\r\n"
          "</layout>\r\n</head>\r\n";
    }
  }
  smil += "<body>\r\n";
  const std::string text_region = old_format ? "" : " region=\"Text\"";
  const std::string image_region = old_format ? "" : " region=\"Image\"";
  bool open = false;
  bool has_audio = false;
  bool has_visual = false;  // a text, image, video or other element
  auto close = [&] {
    if (open) smil += "</par>\r\n";
    open = false;
    has_audio = false;
    has_visual = false;
  };
  auto open_par = [&](const std::string& tag) {
    if (!open) {
      smil += tag;
      open = true;
    }
  };
  for (const MailPart& p : parts) {
    if (platform::EqualsNoCase(p.type, "application/smil")) continue;
    // A name from the mail may hold '&', '<' or a quote: the document stays
    // well formed, and its reader finds the part by the name itself.
    std::string src;
    AppendXmlEscaped(src, p.file);
    if (StartsNoCase(p.type, "audio/")) {
      if (has_audio) close();
      open_par(par_image);
      smil += "<audio src=\"" + src + "\"/>\r\n";
      has_audio = true;
      continue;
    }
    std::string tag;
    std::string element;
    std::string region = image_region;
    if (platform::EqualsNoCase(p.type, "text/plain")) {
      tag = par_text;
      element = "text";
      region = text_region;
    } else if (StartsNoCase(p.type, "video/")) {
      tag = par_video;
      element = "video";
    } else if (StartsNoCase(p.type, "image/")) {
      tag = par_image;
      element = "img";
    } else {
      tag = par_image;
      element = "ref";
    }
    if (has_visual) close();
    open_par(tag);
    smil += "<" + element + " src=\"" + src + "\"" + region + "/>\r\n";
    has_visual = true;
  }
  close();
  smil += "</body>\r\n</smil>\r\n";
  return smil;
}

MailPartsResult WriteMailParts(int fd, const std::string& mail_name, const std::string& decode_dir,
                               InboundMail& mail) {
  MailPartsResult r;
  const std::string stem = mail_name.substr(0, mail_name.rfind('.'));
  platform::EnsureDirectory(decode_dir);
  r.header_path = decode_dir + stem + ".HDR";
  r.part_directory = decode_dir + stem + "/";

  // Message number and store path.
  StoreMessageName name = NextStoreMessageName();
  r.message_number = name.number;
  r.store_path = std::move(name.path);
  if (mail.message_id.empty()) mail.message_id = r.store_path;

  // What an earlier pass over the same mail left is made anew.
  std::error_code ec;
  std::filesystem::remove_all(r.part_directory, ec);
  std::optional<platform::ShareFile> header =
      platform::ShareFile::Open(r.header_path, platform::FileAccess::kReadWrite,
                                platform::kShareRead, platform::FileDisposition::kCreateAlways);
  if (!header) {
    WriteDebugLogRelay(kLogName, r.header_path);
    return r;
  }
  r.created = true;

  std::string& h = r.header_text;
  h += mail.delivery_report ? "X-Mms-Message-Type: m-delivery-ind\r\n"
       : mail.read_report   ? "X-Mms-Message-Type: m-read-rec-ind\r\n"
                            : "X-Mms-Message-Type: m-retrieve-conf\r\n";
  h += StringPrintf("X-Mms-Transaction-ID: %08X\r\n", r.message_number);
  h += mail.read_report ? "X-Mms-Mms-Version: 1.2\r\n" : "X-Mms-Mms-Version: 1.0\r\n";
  if (mail.delivery_report_requested || mail.read_report) {
    h += "X-Mms-Message-ID: " + mail.message_id + "\r\n";
    if (mail.delivery_report_requested) h += "X-Mms-Delivery-Report: Yes\r\n";
    if (mail.read_reply_requested) h += "X-Mms-Read-Reply: Yes\r\n";
  } else {
    h += "X-Mms-Message-ID: " + r.store_path + "\r\n";
  }
  if (!mail.status.empty()) h += "X-Mms-Status: " + mail.status + "\r\n";
  if (!mail.read_status.empty()) h += "X-Mms-Read-Status: " + mail.read_status + "\r\n";
  for (const std::string& to : mail.mms) h += "To: " + to + "\r\n";

  // The mail's own header lines, and its top-level content type.
  ::lseek(fd, 0, SEEK_SET);
  bool subject = false;
  bool skipping = false;
  PartHeaders top;
  std::string current;
  std::string line;
  while (ReadFileLine(fd, line, kHeaderLineMax) && !line.empty()) {
    const bool continuation = line[0] == ' ' || line[0] == '\t';
    if (!continuation) {
      if (!current.empty()) TakeHeader(top, current);
      current = line;
      skipping = IsSkippedMailHeader(line);
      if (!skipping && StartsNoCase(line, "Subject:")) subject = true;
    } else {
      current += line;
    }
    if (!skipping) h += line + "\r\n";
  }
  if (!current.empty()) TakeHeader(top, current);
  if (!subject) {
    const std::string no_subject = RelayIniString("PLENKO", "MMSNoSubject", "", 250);
    if (!no_subject.empty()) h += "Subject: " + no_subject + "\r\n";
  }

  if (!mail.delivery_report && !mail.read_report) {
    platform::EnsureDirectory(r.part_directory);
    std::string type = top.content.type.empty() ? "text/plain" : top.content.type;
    const bool accepted = IsAcceptedMailType(type);
    if (top.content.boundary.empty() || accepted) {
      if (!accepted && !Extension(top.content.name).empty()) {
        const std::string by_name = ContentTypeFromFileNameRelay(Extension(top.content.name));
        if (IsAcceptedMailType(by_name)) type = by_name;
      }
      if (IsAcceptedMailType(type)) {
        MailPart part;
        if (DecodePart(fd, top, type, "body" + ContentTypeToExtension(type, true), "",
                       r.part_directory, part)) {
          std::optional<platform::ShareFile> f = platform::ShareFile::Open(
              part.path, platform::FileAccess::kReadWrite, platform::kShareRead,
              platform::FileDisposition::kOpenExisting);
          if (f && f->Size().value_or(0) == 0) f->Write(" ");
          if (f) f->Close();
          ConvertPart(part);
          r.parts.push_back(std::move(part));
        }
      }
    } else {
      ParseAttachmentsFromInboundMessage(fd, top.content.boundary, r.part_directory, r.parts);
    }
    if (r.parts.empty()) {
      std::string name = "body.txt";
      std::optional<platform::ShareFile> f = CreatePartFile(r.part_directory, name);
      if (f) {
        f->Write(Cut(mail.subject, kFallbackSubjectMax) + "\r\n");
        f->Close();
        r.parts.push_back({r.part_directory + name, name, "text/plain", ""});
      }
    }
    for (const MailPart& p : r.parts) {
      if (platform::EqualsNoCase(p.type, kMmsType) && PathIsThere(p.path)) {
        WriteDebugLogRelay(kLogName, "Found MMS message as file attachment");
        r.attached_mms = p.path;
        break;
      }
      if (platform::EqualsNoCase(p.type, "application/smil")) {
        r.smil_found = true;
        RewriteSmilSources(p.path);
      }
    }
    if (r.attached_mms.empty() && !r.smil_found && Relay().settings.email_auto_smil) {
      std::string name = kAutoSmilName;
      std::optional<platform::ShareFile> f = CreatePartFile(r.part_directory, name);
      if (f) {
        f->Write(BuildAutoSmil(r.parts));
        f->Close();
        r.parts.push_back({r.part_directory + name, name, "application/smil", "utf-8"});
      }
    }
    for (const MailPart& p : r.parts) h += PartLine(stem, p);
  }
  header->Write(h);
  header->Close();
  return r;
}

}  // namespace gw
