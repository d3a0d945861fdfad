#include "relay/delivery/mms_retrieve.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "core/http_server.h"
#include "core/ini.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "relay/core/content_adaptation.h"
#include "relay/core/handset_profiles.h"
#include "relay/core/message_status.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_requests.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_text.h"
#include "relay/core/relay_utils.h"

namespace gw {
namespace {

constexpr const char* kLog = "ThreadProcessConnection";
constexpr size_t kCompactNameLength = 13;
constexpr size_t kMsisdnHeaderNumberMax = 499;
constexpr size_t kMsisdnMatchLength = 6;
constexpr size_t kWmlSpare = 128;
// Largest WML page read whole for its "@@msisdn@@" tags.
constexpr size_t kMaxWmlBytes = 4 * 1024 * 1024;

using platform::StartsWithNoCase;

bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool IsAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void RemoveAll(std::string& text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what)) {
    text.erase(at, what.size());
  }
}

// Whether the relative path stays inside the data directory: no component
// is "..", whichever separator ends it.
bool StaysInside(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The last extension of the file name (without its dot); "" without one.
std::string FileExtension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// A header value ends at its first control byte.
std::string HeaderSafe(std::string text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20) {
      text.resize(i);
      break;
    }
  }
  return text;
}

std::string NotFoundAnswer(const RelayRequest& r) {
  return StringPrintf("%s 404 Not Found\r\nContent-Length: 0\r\n%s\r\n", r.VersionWord(),
                      r.ConnectionLine());
}

void AnswerReplyPage(RelayRequest& r, const RetrievalTarget& t, bool sent) {
  const char* title = sent ? "Reply Sent" : "Reply Not Sent";
  const char* line =
      sent ? "Reply Sent<br/><br/>"
           : "Error sending reply.  Recipient may have exceeded message quota.<br/><br/>";
  std::string path, recipient;
  AppendXmlEscaped(path, t.relative_path);
  AppendXmlEscaped(recipient, t.recipient);
  const std::string page =
      std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                  "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"\r\n"
                  "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
                  "<wml>\r\n"
                  "<card title=\"") +
      title + "\">\r\n<p>\r\n" + line +
      "\r\n"
      "<anchor>Back\r\n"
      "<go href=\"/" +
      path + "\" method=\"get\" accept-charset=\"utf-8\">\r\n<postfield name=\"id\" value=\"" +
      recipient +
      "\"/>\r\n"
      "</go>\r\n"
      "</anchor><br/>\r\n"
      "</p>\r\n"
      "</card>\r\n"
      "</wml>\r\n";
  const std::string head =
      StringPrintf("%s 200 OK\r\n%sContent-Type: text/vnd.wap.wml\r\nContent-Length: %zu",
                   r.VersionWord(), r.ConnectionLine(), page.size());
  SendCommand(*r.connection, head);
  SendData(*r.connection, "\r\n" + page);
}

// Whether the peer may fetch the message whose status file is status_path.
bool RecipientMayFetch(const RelayRequest& r, const RetrievalTarget& t,
                       const std::string& status_path) {
  const RelaySettings& settings = Relay().settings;
  bool allowed = true;
  const std::string own_address = RelayIniString("PLENKO", "IPAddress", "127.0.0.1", 251);
  if (!(r.peer == own_address && t.recipient.empty())) {
    allowed = false;
    if (!t.recipient.empty() &&
        !platform::GetProfileString(status_path, "Recipient Status",
                                    MessageStatusKey(t.recipient), "", kStatusAddressMax + 1)
             .empty()) {
      WriteDebugLogRelay(kLog, "got recipient match");
      allowed = true;
    }
  }
  if (allowed && settings.msisdn_header_required_for_receive) {
    WriteDebugLogRelay(kLog, "MSISDNHeaderRequiredForReceive=Yes");
    bool match = false;
    if (!settings.msisdn_header.empty() && IsMsisdnGatewayAllowed(r.peer)) {
      std::string number =
          ParseMsisdnHeader(r.text, settings.msisdn_header, settings, kMsisdnHeaderNumberMax);
      if (!number.empty()) {
        NormalizeMsisdn(number, settings);
        auto tail = [](std::string_view s) {
          return s.size() <= kMsisdnMatchLength ? s : s.substr(s.size() - kMsisdnMatchLength);
        };
        match = platform::EqualsNoCase(tail(number), tail(t.recipient));
      }
    }
    if (!match) {
      WriteDebugLogRelay(kLog, "MSISDN Header required for authentication to allow message delivery");
      allowed = false;
    }
  }
  if (!allowed) WriteDebugLogRelay(kLog, "MSISDN does not match message recipient");
  return allowed;
}

// The UAProf document of the handset asking from peer; "" when none is
// known.
std::string FindHandsetProfile(std::string_view request, std::string_view peer) {
  std::string url = GetUaProfUrl(request);
  StripQuotes(url);
  if (url.empty() || !StartsWithNoCase(url, "http://")) {
    return FindUaProfByUserAgent(GetUserAgentRelay(request));
  }
  return GetLocalUaProfFile(url, peer);
}

}  // namespace

std::optional<std::string> ExpandCompactMessageName(std::string_view name,
                                                    std::string_view recipient) {
  if (name.size() != kCompactNameLength) return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i) {
    const bool ok = (i == 3 || i == 4) ? IsAlnum(name[i]) : IsHex(name[i]);
    if (!ok) return std::nullopt;
  }
  const int year = 2000 + HexDigitValue(name[0]) * 16 + HexDigitValue(name[1]);
  std::string path = StringPrintf("%04d%02d%02u/%02u/", year, HexDigitValue(name[2]),
                                  Base62DigitValue(name[3]), Base62DigitValue(name[4]));
  path.append(name.substr(5));
  path += ".mms?id=";
  if (!recipient.empty() && recipient[0] == 'I') {
    path += '+';
    recipient.remove_prefix(1);
  }
  path.append(recipient);
  return path;
}

RetrievalTarget ParseRetrievalPath(std::string_view path, const std::string& data_dir) {
  RetrievalTarget t;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  std::string& rel = t.relative_path;
  const size_t room = data_dir.size() < kRetrievePathMax ? kRetrievePathMax - data_dir.size() : 0;
  for (size_t i = 0; i < path.size() && rel.size() < room; ++i) {
    char c = path[i];
    if (static_cast<unsigned char>(c) <= 0x20) break;
    if (c == '%' && i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2])) {
      c = static_cast<char>(HexDigitValue(path[i + 1]) * 16 + HexDigitValue(path[i + 2]));
      i += 2;
      if (c == '\0') break;  // a path ends at its NUL
    }
    rel.push_back(c);
  }
  if (rel.empty()) {
    rel = "index.htm";
    if (!IsRegularFile(StoredFilePath(data_dir, rel))) rel.clear();
  } else {
    RemoveAll(rel, "..\\");
    RemoveAll(rel, "../");
  }

  size_t query = rel.find('?');
  if (query != std::string::npos &&
      !IsRegularFile(StoredFilePath(data_dir, std::string_view(rel).substr(0, query)))) {
    const std::string name = rel.substr(0, query);
    if (auto expanded = ExpandCompactMessageName(name, std::string_view(rel).substr(query + 1))) {
      WriteDebugLogRelay(kLog, StringPrintf("Converted request %s to %s", rel.c_str(),
                                            expanded->c_str()));
      rel = expanded->substr(0, room);
      query = rel.find('?');
    }
  }

  if (query != std::string::npos) {
    const std::string q = rel.substr(query + 1);
    rel.resize(query);
    if (StartsWithNoCase(q, "id=")) {
      t.has_id = true;
      std::string value = q.substr(3);
      value.resize(std::min(value.find('?'), value.size()));
      const size_t amp = value.find('&');
      if (amp != std::string::npos) {
        const std::string after = value.substr(amp + 1);
        value.resize(amp);
        if (StartsWithNoCase(after, "replytext=")) {
          t.has_reply = true;
          t.reply_text = after.substr(10);
        }
      }
      t.recipient = std::move(value);
    }
  }
  return t;
}

std::string RetrievalRecipient(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (slash == std::string_view::npos) return {};
  return ParseRetrievalPath(url.substr(slash), GetRelayDataDirectory()).recipient;
}

void ServeRelayFile(RelayRequest& r, std::string_view request_path) {
  const RelaySettings& settings = Relay().settings;
  const std::string data_dir = GetRelayDataDirectory();
  RetrievalTarget t = ParseRetrievalPath(request_path, data_dir);
  const std::string file_path = StoredFilePath(data_dir, t.relative_path);

  if (t.has_reply && !t.reply_text.empty()) {
    std::fprintf(stderr, "Debug replytext = %s\r\n", t.reply_text.c_str());
    AnswerReplyPage(r, t, SendEMailReply(t.relative_path, t.recipient, t.reply_text));
    return;
  }

  bool allowed = true;
  if (settings.msisdn_match_required_for_receive) {
    const std::optional<std::string> status = MessageStatusPathIn(data_dir, t.relative_path);
    if (status && IsRegularFile(*status)) {
      WriteDebugLogRelay(kLog, *status);
      allowed = RecipientMayFetch(r, t, *status);
    }
  }

  std::optional<platform::ShareFile> file;
  if (allowed) {
    if (!t.relative_path.empty() && StaysInside(t.relative_path) && IsRegularFile(file_path)) {
      file = platform::ShareFile::OpenRead(file_path);
    }
    if (!file) WriteDebugLogRelay(kLog, "File not found " + file_path);
  }
  if (!file) {
    const std::string answer = NotFoundAnswer(r);
    WriteDebugLogRelay(kLog, answer);
    if (allowed) {
      SendData(*r.connection, answer);
    } else {
      // A refusal is answered only after a pause, to slow down guessing; the
      // connection waits it out without a worker.
      r.put_off = {kRefusedRetrievalPause, answer};
    }
    WriteRelayLog("MMSRETRIEVE", r.peer, "", t.recipient, t.relative_path, "FAILED");
    return;
  }

  const std::string extension = FileExtension(file_path);
  std::string type =
      extension.empty() ? std::string(kMmsMimeType) : ContentTypeFromFileNameRelay(extension);

  if (settings.convert_images) {
    const std::string profile = FindHandsetProfile(r.text, r.peer);
    if (platform::EqualsNoCase(type, kMmsMimeType)) {
      if (!profile.empty() && IsRegularFile(profile)) {
        WriteDebugLogRelay(kLog, profile);
        ConvertMMSFileForUAProf(*file, profile);
      }
    } else if (!platform::EqualsNoCase(type, "text/vnd.wap.wml") &&
               !platform::EqualsNoCase(type, "text/vnd.wap.wmlscript") &&
               !platform::EqualsNoCase(type, "text/html")) {
      const std::string usable = !profile.empty() && IsRegularFile(profile) ? profile : "";
      ConvertWAPContentFileForUAProf(r.text, type, file_path, *file, usable);
    }
  }

  if (platform::EqualsNoCase(type, "application/vnd.oma.drm.message")) {
    char line[kDrmBoundaryLineMax + 1] = {};
    file->Seek(0);
    const ssize_t n = file->Read(line, kDrmBoundaryLineMax);
    std::string first = HeaderSafe(std::string(line, n > 0 ? static_cast<size_t>(n) : 0));
    if (first.size() >= 2 && first[0] == '-' && first[1] == '-') {
      type += "; boundary=\"" + first.substr(2) + "\"";
    }
    file->Seek(0);
  }
  type = HeaderSafe(type);

  const uint64_t size = file->Size().value_or(0);
  if (!r.head) WriteDebugLogRelay(kLog, "Sending " + file_path + "\r\n");
  auto header_for = [&](uint64_t length) {
    std::string h = StringPrintf("%s 200 OK\r\nContent-Length: %llu\r\nContent-Type: %s\r\n",
                                 r.VersionWord(), static_cast<unsigned long long>(length),
                                 type.c_str());
    if (!r.keep_alive) h += "Connection: close\r\n";
    h += "\r\n";
    WriteDebugLogRelay(kLog, h);
    return h;
  };

  bool sent = false;
  if (r.head) {
    sent = SendData(*r.connection, header_for(size));
  } else if (t.has_id && platform::EqualsNoCase(type, "text/vnd.wap.wml")) {
    std::string page = file->ReadWhole(kMaxWmlBytes).value_or("");
    std::string recipient;
    AppendXmlEscaped(recipient, t.recipient);
    ReplaceTagRelay(page, "@@msisdn@@", recipient, page.size() + kWmlSpare);
    sent = SendData(*r.connection, header_for(page.size()) + page);
  } else if (!t.recipient.empty() && platform::EqualsNoCase(type, kMmsMimeType)) {
    const std::string header = header_for(size);
    sent = SendMMSFileSetVersion(*r.connection, file->fd(), &header,
                                 GetRecipientMMSVersion(t.relative_path, t.recipient));
  } else {
    sent = SendAFile(*r.connection, file->fd(), header_for(size));
  }

  // Only a message that went out whole counts as retrieved: after a broken
  // transfer the recipient stays pending (and is not charged) until a fetch
  // gets all of it.
  std::string sender;
  if (sent && !r.head) {
    MarkRecipientDelivered(t.relative_path, t.recipient, sender);
  }
  WriteRelayLog("MMSRETRIEVE", r.peer, sender, t.recipient, t.relative_path, sent ? "OK" : "FAILED",
                static_cast<uint32_t>(size));
  file->Close();
}

}  // namespace gw
