#include "relay/delivery/sms_recipients.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>

#include "core/content_converters.h"
#include "core/file_lines.h"
#include "core/http_client.h"
#include "core/ini.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "relay/core/message_status.h"
#include "relay/core/mms_sms_store.h"
#include "relay/core/mms_text_file.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_text.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/message_store.h"
#include "relay/delivery/relay_routing.h"

namespace gw {
namespace {

constexpr std::string_view kBeginText = "@@BEGINTEXT@@";
constexpr std::string_view kEndText = "@@ENDTEXT@@";
constexpr std::string_view kBeginContent = "@@BEGINCONTENT@@";
constexpr std::string_view kEndContent = "@@ENDCONTENT@@";
constexpr std::string_view kContentLocation = "X-TirzelMMS-Content-Location:";

std::string_view SkipWhite(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  return s.substr(i);
}

// The text from start up to the next of the four markers (or the end).
std::string_view UpToMarker(std::string_view text, size_t start) {
  size_t end = text.size();
  for (std::string_view m : {kBeginText, kEndText, kBeginContent, kEndContent}) {
    const size_t at = text.find(m, start);
    if (at != std::string_view::npos && at < end) end = at;
  }
  return text.substr(start, end - start);
}

std::string FileText(const std::string& path, size_t max) {
  std::optional<platform::ShareFile> f = platform::ShareFile::OpenRead(path);
  if (!f) return {};
  std::optional<std::string> text = f->ReadWhole(max);
  return text ? *text : std::string();
}

bool WriteWhole(const std::string& path, std::string_view text) {
  std::optional<platform::ShareFile> f =
      platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareReadWrite,
                                platform::FileDisposition::kCreateAlways);
  if (!f) return false;
  const bool ok = f->Write(text);
  return f->Close() && ok;
}

std::string ToHex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    out += NibbleToHex(b >> 4);
    out += NibbleToHex(b & 0x0F);
  }
  return out;
}

std::string XmlEscaped(std::string_view text) {
  std::string out;
  AppendXmlEscaped(out, text);
  return out;
}

// A WML browser reads "$" as the start of a variable: a literal one is "$$".
std::string WmlDollars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '$') out.push_back('$');
  }
  return out;
}

// Text of a WML page: escaped, UTF-8 kept, no markup of the sender's making.
std::string WmlText(std::string_view text) {
  return WmlDollars(XmlEscapeValue(text));
}

void ReplaceEscaped(std::string& text, std::string_view tag, std::string_view value,
                    PageMarkup markup) {
  if (markup == PageMarkup::kWml) {
    ReplaceTagXml(text, tag, WmlDollars(value), kPageTemplateMax * 2);
  } else {
    ReplaceTagHtml(text, tag, value, kPageTemplateMax * 2);
  }
}

// Removes the line that holds tag, its line end included.
void RemoveLineWith(std::string& text, std::string_view tag) {
  const size_t at = text.find(tag);
  if (at == std::string::npos) return;
  const size_t start = text.rfind('\n', at);
  const size_t begin = start == std::string::npos ? 0 : start + 1;
  size_t end = text.find('\n', at);
  end = end == std::string::npos ? text.size() : end + 1;
  text.erase(begin, end - begin);
}

using platform::StartsWithNoCase;

// A "charset=" parameter of a content type value, quoted or up to ';', ','
// or a blank, at most 99 characters.
std::string CharsetParameter(std::string_view type) {
  const size_t at = FindTextNoCase(type, "charset=");
  if (at == std::string_view::npos) return {};
  std::string_view v = type.substr(at + 8);
  std::string out;
  if (!v.empty() && v.front() == '"') {
    v.remove_prefix(1);
    out.assign(v.substr(0, v.find('"')));
  } else {
    out.assign(v.substr(0, v.find_first_of(";, ")));
  }
  return out.substr(0, 99);
}

// The part's file name only when it stays inside the message's directory.
bool IsInsidePath(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t slash = relative.find('/', start);
    const std::string_view part = relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == ".." || part.empty()) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

struct Snippets {
  std::string preview, link, url;
};

Snippets MakeSnippets(const PageLinks& links, std::string_view label, std::string_view file,
                      std::string_view preview, bool image) {
  const std::string f = UrlEncodeValue(file);
  const std::string target =
      links.wap_push ? "/" + links.message_path + "/" + f : f + links.query + f;
  // Label and name are text of the page, not markup.
  const std::string shown_label = XmlEscaped(label);
  const std::string shown_file = XmlEscaped(file);
  Snippets s;
  s.url = target;
  if (image) {
    s.link = "<a href=\"" + target + "\">" + shown_label + " " + shown_file + "</a>\r\n<br/>\r\n";
  } else {
    s.link = shown_label + ":  <a href=\"" + target + "\">" + shown_file + "</a>\r\n<br/>\r\n";
  }
  if (!preview.empty()) {
    const std::string p = UrlEncodeValue(preview);
    const std::string src =
        links.wap_push ? "/" + links.message_path + "/" + p : p + links.query + p;
    s.preview = "<img src=\"" + src + "\" alt=\"Image\"/>\r\n<br/>\r\n";
  }
  return s;
}

// What a DRM message carries: the type, location and bytes of its first body
// part that is not a rights object.
struct DrmContent {
  std::string type;
  std::string location;
  std::string data;
};
std::optional<DrmContent> ReadDrmContent(const std::string& path) {
  const std::string text = FileText(path, kDrmMessageMax);
  const size_t first_end = text.find_first_of("\r\n");
  if (first_end == std::string::npos || first_end == 0) return std::nullopt;
  const std::string boundary = text.substr(0, first_end);
  auto skip_line_end = [&](size_t at) {
    if (at < text.size() && text[at] == '\r') ++at;
    if (at < text.size() && text[at] == '\n') ++at;
    return at;
  };
  size_t pos = skip_line_end(first_end);
  for (int part = 0; part < 2; ++part) {
    DrmContent c;
    while (pos < text.size()) {
      const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
      const std::string_view line = std::string_view(text).substr(pos, end - pos);
      pos = skip_line_end(end);
      if (line.empty()) break;
      if (StartsWithNoCase(line, "Content-type:")) c.type.assign(SkipSpaces(line.substr(13)));
      if (StartsWithNoCase(line, "Content-location:"))
        c.location.assign(SkipSpaces(line.substr(17)));
    }
    size_t next = text.find(boundary, pos);
    if (next == std::string::npos) next = text.size();
    size_t data_end = next;
    if (data_end > pos && text[data_end - 1] == '\n') --data_end;
    if (data_end > pos && text[data_end - 1] == '\r') --data_end;
    c.data = text.substr(pos, data_end - pos);
    if (part == 0 && StartsWithNoCase(c.type, "application/vnd.oma.drm.rights+")) {
      pos = next < text.size()
                ? skip_line_end(std::min(text.find_first_of("\r\n", next), text.size()))
                : text.size();
      continue;
    }
    return c;
  }
  return std::nullopt;
}

// The parts of a page: text parts through the text template, the others
// through the content template.
std::string RenderParts(const PageTemplate& page, PageMarkup markup, const std::string& header_path,
                        const PageLinks& links, unsigned& preview_counter) {
  const std::string header = FileText(header_path, kPageTemplateMax);
  const size_t slash = header_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : header_path.substr(0, slash + 1);
  std::string out;
  std::istringstream lines(header);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!StartsWithNoCase(line, kContentLocation)) continue;
    const std::string value(SkipSpaces(std::string_view(line).substr(kContentLocation.size())));
    const size_t semi = value.find(';');
    std::string relative = value.substr(0, semi);
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    const std::string type = semi == std::string::npos ? "" : value.substr(semi + 1);
    if (!IsInsidePath(relative)) continue;
    const std::string path = dir + relative;
    const size_t name_at = relative.rfind('/');
    const std::string file = name_at == std::string::npos ? relative : relative.substr(name_at + 1);

    if (StartsWithNoCase(type, "text/plain")) {
      std::optional<platform::ShareFile> f = platform::ShareFile::OpenRead(path);
      if (!f) {
        std::fprintf(stderr, "Unable to open %s\n", path.c_str());
        continue;
      }
      std::optional<std::string> data = f->ReadWhole(kPageTemplateMax);
      std::string text = data ? *data : std::string();
      std::string charset = CharsetParameter(type);
      std::fprintf(stderr, "charset for text is %s\r\n", charset.c_str());
      ConvertCharsetToUtf8(charset, text);
      std::string t = page.text;
      ReplaceEscaped(t, "@@TEXT@@", text, markup);
      out += t;
      continue;
    }
    if (StartsWithNoCase(type, "application/smil")) continue;
    std::string label;
    std::string preview;
    std::string shown = file;
    const bool image = StartsWithNoCase(type, "image/");
    if (StartsWithNoCase(type, "application/vnd.oma.drm.message")) {
      // Kept as a DRM message file; the link names the content without ".dm".
      const bool dm =
          file.size() >= 3 && platform::EqualsNoCase(file.substr(file.size() - 3), ".dm");
      if (!dm) platform::RenameFileShared(path, path + ".dm", true);
      if (dm) shown = file.substr(0, file.size() - 3);
      label = TranslateDownloadFile(100);
      const std::optional<DrmContent> content = ReadDrmContent(dm ? path : path + ".dm");
      if (content && StartsWithNoCase(content->type, "image/")) {
        // A small preview of the protected image, made from a scratch copy.
        const std::string part_dir = path.substr(0, path.size() - file.size());
        const std::string scratch =
            part_dir + "temp-" +
            SafeFileName(content->location.empty() ? shown : content->location);
        const size_t dot = shown.rfind('.');
        preview = (dot == std::string::npos ? shown : shown.substr(0, dot)) +
                  StringPrintf("-%u-small.jpg", ++preview_counter);
        if (WriteWhole(scratch, content->data)) {
          ConvertImage(scratch, content->type, part_dir + preview, true, 50, 50);
        }
        platform::DeleteFileShared(scratch);
        if (!FileExists(part_dir + preview)) preview.clear();
        label = TranslateDownloadImage(100);
      }
    } else if (image) {
      const size_t dot = file.rfind('.');
      preview = (dot == std::string::npos ? file : file.substr(0, dot)) +
                StringPrintf("-%u-small.jpg", ++preview_counter);
      const std::string preview_path = path.substr(0, path.size() - file.size()) + preview;
      ConvertImage(path, type, preview_path, true, 80, 60);
      if (!FileExists(preview_path)) preview.clear();
      label = TranslateDownloadImage(100);
    } else if (StartsWithNoCase(type, "audio/") || StartsWithNoCase(type, "text/x-imelody")) {
      label = TranslateDownloadAudio(100);
    } else if (StartsWithNoCase(type, "video/")) {
      label = TranslateDownloadVideo(100);
    } else {
      label = TranslateDownloadFile(100);
    }
    const Snippets s = MakeSnippets(links, label, shown, preview, image);
    std::string c = page.content;
    ReplaceTagRelay(c, "@@CONTENTPREVIEW@@", s.preview);
    ReplaceTagRelay(c, "@@CONTENTLINK@@", s.link);
    ReplaceTagRelay(c, "@@CONTENTURL@@", s.url);
    ReplaceEscaped(c, "@@CONTENTFILENAME@@", shown, markup);
    out += c;
  }
  return out;
}

uint16_t RelayWebPort() {
  const long port = std::strtol(RelayIniString("PLENKO", "WebPort", "80", 16).c_str(), nullptr, 10);
  return port <= 0 || port > 65535 ? 80 : static_cast<uint16_t>(port);
}

}  // namespace

// ---- Sending a text SMS ----

std::string DescribeIncompleteGatewayAnswer(const IncompleteAnswer& answer) {
  std::string text = answer.timed_out ? "Timed out waiting for the SMS Gateway's answer"
                                      : "The SMS Gateway's answer broke off";
  if (answer.received == 0) return text + "; nothing came";
  // Its first line, as far as it came, in printable characters.
  std::string first = answer.start.substr(0, answer.start.find_first_of("\r\n"));
  first.resize(std::min<size_t>(first.size(), 100));
  for (char& c : first) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  return text + StringPrintf("; %zu bytes came: ", answer.received) + first;
}

std::string BuildSendTextSmsUrl(std::string_view sender, std::string_view phone_number,
                                std::string_view text) {
  const std::string address = GatewayIniString("GORVAN", "IPAddress", "127.0.0.1", 1024);
  long port = std::strtol(GatewayIniString("GORVAN", "WebPort", "8800", 16).c_str(), nullptr, 10);
  if (port <= 0 || port > 65535) port = 8800;
  std::string url = StringPrintf("http://internalsys:zulk@%s:%ld/", address.c_str(), port);
  url += "?PhoneNumber=@@PhoneNumberURL@@&Text=@@SMSTextURL@@";
  if (!sender.empty()) url += "&Sender=@@Sender@@";
  ReplaceTagUrlEncoded(url, "@@PhoneNumberURL@@", phone_number, kSendTextSmsUrlMax);
  ReplaceTagUrlEncoded(url, "@@SMSTextURL@@", text, kSendTextSmsUrlMax);
  if (!sender.empty()) ReplaceTagUrlEncoded(url, "@@Sender@@", sender, kSendTextSmsUrlMax);
  return url;
}

bool SendGatewayUrl(const std::string& url, std::string_view log_name, std::string* failure,
                    const UrlClientContext* client, bool* gateway_answered) {
  UrlResponse response;
  const bool answered = RetrieveURL(url, "", response, client ? *client : RelayGatewayUrlClient());
  // An answer that is no success keeps its status line in the response.
  const std::string_view head = std::string_view(response.data).substr(0, 100);
  const std::string_view status_line = head.substr(0, head.find_first_of("\r\n"));
  const size_t space = status_line.find(' ');
  const bool http = status_line.starts_with("HTTP/") && space != std::string_view::npos;
  if (gateway_answered) *gateway_answered = http;
  std::string why;
  if (!answered && !http && response.incomplete) {
    why = DescribeIncompleteGatewayAnswer(*response.incomplete);
  } else if (!answered && !http) {
    why = "Internal Error - Unable to connect to SMS Gateway to send message";
    if (response.out_of_time) why += ": not connected within the time given";
  } else if (!http || !status_line.substr(space + 1).starts_with("200")) {
    why = "SMS Gateway did not take the message: " + std::string(status_line);
  }
  if (why.empty()) return true;
  WriteDebugLogRelay(log_name, why);
  if (failure) *failure = std::move(why);
  return false;
}

bool SendTextSMS(std::string_view sender, std::string_view phone_number, std::string_view text,
                 std::string* failure, bool* answered) {
  return SendGatewayUrl(BuildSendTextSmsUrl(sender, phone_number, text), "SendTextSMS", failure,
                        nullptr, answered);
}

// ---- Templates ----

PageTemplate SplitPageTemplate(std::string_view text) {
  PageTemplate t;
  const size_t bt = text.find(kBeginText);
  const size_t bc = text.find(kBeginContent);
  if (bt == std::string_view::npos || bc == std::string_view::npos) return t;
  t.valid = true;
  t.head.assign(text.substr(0, std::min(bt, bc)));
  const std::string_view after_text = SkipWhite(text.substr(bt + kBeginText.size()));
  // Each template ends at its end marker, or at the next marker.
  t.text.assign(UpToMarker(after_text, 0));
  const std::string_view after_content = SkipWhite(text.substr(bc + kBeginContent.size()));
  t.content.assign(UpToMarker(after_content, 0));
  const size_t et = text.find(kEndText);
  const size_t ec = text.find(kEndContent);
  if (et != std::string_view::npos && ec != std::string_view::npos) {
    auto tail = [&](size_t marker, size_t size) {
      const std::string_view rest = SkipWhite(text.substr(marker + size));
      return std::string(UpToMarker(rest, 0));
    };
    if (et < ec) {
      t.tails = tail(et, kEndText.size()) + tail(ec, kEndContent.size());
    } else {
      t.tails = tail(ec, kEndContent.size()) + tail(et, kEndText.size());
    }
  }
  return t;
}

std::string ReadTemplateFile(const std::string& path) {
  return FileText(path, kPageTemplateMax);
}

std::string BuiltInSmsWmlTemplate() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
         "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
         "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
         "<wml>\r\n"
         "<card title=\"@@SUBJECT@@\">\r\n"
         "<p>\r\n"
         "<b>From:</b> @@FROM@@<br/>\r\n"
         "<b>Subject:</b> @@SUBJECT@@\r\n"
         "<br/>\r\n"
         "<br/>\r\n"
         "@@BEGINTEXT@@\r\n@@TEXT@@\r\n<br/>\r\n@@ENDTEXT@@\r\n"
         "@@BEGINCONTENT@@\r\n@@CONTENTPREVIEW@@\r\n<br/>\r\n@@CONTENTLINK@@\r\n<br/>\r\n"
         "@@ENDCONTENT@@\r\n"
         "</p>\r\n"
         "</card>\r\n"
         "</wml>\r\n";
}

std::string BuiltInSmsXhtmlTemplate() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
         "<!DOCTYPE html PUBLIC \"-//WAPFORUM//DTD XHTML Mobile 1.0//EN\" "
         "\"http://www.wapforum.org/DTD/xhtml-mobile10.dtd\">\r\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n"
         "<head><title>Multimedia Message</title></head>\r\n"
         "<body>\r\n"
         "<table width=\"100%\"><tr><td><b>Multimedia Message</b></td>"
         "<td align=\"right\"><a href=\"/\">X</a></td></tr></table>\r\n"
         "<table>\r\n"
         "<tr><td><b>From:</b> @@FROM@@</td></tr>\r\n"
         "<tr><td><b>Subject:</b> @@SUBJECT@@</td></tr>\r\n"
         "</table>\r\n<hr/>\r\n<table>\r\n"
         "@@BEGINTEXT@@\r\n<tr><td>@@TEXT@@</td></tr>\r\n@@ENDTEXT@@\r\n"
         "@@BEGINCONTENT@@\r\n<tr><td>@@CONTENTPREVIEW@@<br/>@@CONTENTLINK@@</td></tr>\r\n"
         "@@ENDCONTENT@@\r\n"
         "</table>\r\n</body>\r\n</html>\r\n";
}

std::string PageFromValue(const MmsDelivery& delivery) {
  const std::string_view who = delivery.sender.empty() ? delivery.account : delivery.sender;
  std::string from(delivery.sender_display);
  if (!who.empty()) {
    const std::string shown(CutAtType(who));
    from = from.empty() ? shown : from + " (" + shown + ")";
  }
  return from;
}

std::string PageSubject(const std::string& header_path) {
  std::istringstream lines(FileText(header_path, kPageTemplateMax));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (StartsWithNoCase(line, "Subject:")) {
      std::string subject(SkipSpaces(std::string_view(line).substr(8)));
      subject = subject.substr(0, kPageSubjectMax);
      DecodeEncodedWords(subject);
      if (!subject.empty()) return subject;
    }
  }
  return TranslateMultimediaMessage(1024);
}

std::string RenderMessagePage(const PageTemplate& page, PageMarkup markup,
                              const std::string& header_path, std::string_view from,
                              const PageLinks& links, unsigned& preview_counter) {
  std::string out = page.head;
  if (from.empty()) {
    RemoveLineWith(out, "@@FROM@@");
  } else {
    ReplaceEscaped(out, "@@FROM@@", from, markup);
  }
  ReplaceEscaped(out, "@@SUBJECT@@", PageSubject(header_path), markup);
  out += RenderParts(page, markup, header_path, links, preview_counter);
  out += page.tails;
  return out;
}

// ---- SMS recipients ----

std::string MmsSmsBaseName(std::string_view address) {
  std::string_view a = CutAtType(address);
  if (a.size() > 6) a = a.substr(a.size() - 6);
  return SafeFileName(a);
}

std::string MmsSmsShortName(uint16_t code, std::string_view base) {
  return StringPrintf("%02u/%02u/", code / 100u, code % 100u) + std::string(base);
}

std::string MmsSmsQuery(std::string_view address, uint16_t code) {
  std::string q = StringPrintf("?PhoneNumber=@@PHONENUM@@&amp;Code=%04u&amp;Ref=", code);
  ReplaceTagUrlEncoded(q, "@@PHONENUM@@", CutAtType(address));
  return q;
}

std::string BuildMmsSmsText(std::string_view templ, std::string_view from, std::string_view server,
                            uint16_t code) {
  std::string text(templ);
  ReplaceTag(text, "@@PhoneNumber@@", from);
  ReplaceTag(text, "@@Server@@", server);
  ReplaceTag(text, "@@Code@@", StringPrintf("%04u", code));
  return text;
}

namespace {

// Writes the message's two pages beside its header file; false (logged)
// when one could not be written whole.
bool WriteSmsPages(const MmsDelivery& delivery, const std::string& store,
                   const std::string& base_path, const PageLinks& links) {
  const std::string header_path = base_path + ".HDR";
  const std::string from = PageFromValue(delivery);
  unsigned previews = 0;
  struct Page {
    const char* file;
    const char* ext;
    const char* name;
    PageMarkup markup;
    std::string (*built_in)();
  };
  for (const Page& p : {Page{"msgtemplate.wml", ".WML", "MSGTEMPLATE.WML", PageMarkup::kWml,
                             &BuiltInSmsWmlTemplate},
                        Page{"msgtemplate.htm", ".HTM", "MSGTEMPLATE.HTM", PageMarkup::kXhtml,
                             &BuiltInSmsXhtmlTemplate}}) {
    std::string text = ReadTemplateFile(store + p.file);
    if (text.empty()) text = p.built_in();
    const PageTemplate page = SplitPageTemplate(text);
    std::string out;
    if (!page.valid) {
      WriteDebugLogRelay(
          "DeliverMMSMessage",
          StringPrintf(
              "Invalid %s file -- no %s marker", p.name,
              text.find(kBeginText) == std::string::npos ? "@@BEGINTEXT@@" : "@@BEGINCONTENT@@"));
    } else {
      out = RenderMessagePage(page, p.markup, header_path, from, links, previews);
      if (p.markup == PageMarkup::kXhtml) {
        const std::string translated = TranslateMultimediaMessage(1024);
        if (translated != "Multimedia Message") {
          size_t at = 0;
          while ((at = out.find("Multimedia Message", at)) != std::string::npos) {
            out.replace(at, 18, translated);
            at += translated.size();
          }
        }
      }
    }
    if (!WriteWhole(base_path + p.ext, out)) {
      WriteDebugLogRelay("DeliverMMSMessage",
                         StringPrintf("Error %d writing %s%s", errno, base_path.c_str(), p.ext));
      return false;
    }
  }
  return true;
}

// Takes back the files of a message in the MMS-to-SMS store: its header
// file, its part directory and its pages.
void RemoveSmsPages(const std::string& base_path) {
  std::error_code ec;
  std::filesystem::remove_all(base_path, ec);
  for (const char* ext : {".HDR", ".WML", ".HTM"}) ::unlink((base_path + ext).c_str());
}

}  // namespace

namespace {

// Writes the message into the MMS-to-SMS store for each SMS-link recipient
// and makes its SMS. The SMS of a message whose files could not be written
// whole would point at nothing: false then (logged), with the files made
// taken back, and no SMS.
bool MakeSmsLinks(const MmsDelivery& delivery, std::string_view from_who,
                  std::vector<SmsLink>& to_send) {
  const std::string store = GetMmsSmsDataDirectory();
  // The code directories are the purge's to remove only once their files
  // are there (relay/core/mms_sms_store.h).
  MmsSmsStoreUse in_use;
  std::vector<std::string> made;  // base paths of the messages' files
  bool whole = true;
  for (const std::string& entry : *delivery.recipients) {
    const RecipientEntryParts parts = SplitRecipientEntry(entry);
    if (parts.listed_only) continue;
    const std::string_view full = parts.address.substr(0, kSmsRecipientMax);
    const size_t sms = FindTextNoCase(full, "/TYPE=SMS::");
    if (sms == std::string_view::npos) continue;
    const std::string route = SafeFileName(full.substr(sms + 11));
    const std::string address(CutAtTypeNoCase(full));
    const std::string base = MmsSmsBaseName(address);
    std::string normalised = address;
    NormalizePhoneNumber(delivery.account, normalised);

    // A code whose message files, or whose record, are there (those of a
    // message the purge is taking away) is not taken: a record found whole
    // says that the SMS of its own message went.
    uint16_t code = 0;
    bool free = false;
    for (int i = 0; i < kMmsSmsCodeTries && !free; ++i) {
      code = NextMmsSmsCode();
      const std::string dir = store + MmsSmsShortName(code, "");
      free = !FileExists(dir + base + ".HDR") && !FileExists(dir + base + ".INI");
    }
    if (!free) {
      // Never another message's files or record.
      WriteDebugLogRelay("DeliverMMSMessage", "No free code in the MMS-to-SMS store for " + base);
      whole = false;
      break;
    }
    const std::string dir = store + MmsSmsShortName(code, "");
    const std::string base_path = dir + base;
    const std::vector<std::string> no_recipients;
    PageLinks links;
    links.query = MmsSmsQuery(address, code);
    if (!in_use.MakeDirectory(dir)) {
      WriteDebugLogRelay("DeliverMMSMessage",
                         StringPrintf("Error %d creating %s", errno, dir.c_str()));
      whole = false;
    } else if (!ParseMMSMessageToFile(delivery.pdu, delivery.sender, no_recipients,
                                      base_path + ".HDR")) {
      whole = false;
    } else {
      made.push_back(base_path);
      whole = WriteSmsPages(delivery, store, base_path, links);
    }
    if (!whole) break;

    const std::string vasp_ini = ProgramDirectory() + "VASPOUT/" + route + "/VASP.INI";
    const std::string templ =
        platform::GetProfileString(vasp_ini, "MMSSMS", "SMSText", std::string(kDefaultMmsSmsText))
            .substr(0, kMmsSmsSettingMax);
    const std::string server = platform::GetProfileString(vasp_ini, "MMSSMS", "ServerURL", "")
                                   .substr(0, kMmsSmsSettingMax);
    const bool use_sender =
        IsTrueSetting(platform::GetProfileString(vasp_ini, "MMSSMS", "UseMMSSender", "No"));
    SmsLink link;
    if (use_sender && IsDigitStringRelay(from_who)) link.sms_sender.assign(CutAtType(from_who));
    // The text is read by a person: the sender without its routing suffix.
    link.text = BuildMmsSmsText(templ, CutAtType(from_who), server, code);
    link.number = std::move(normalised);
    link.short_name = MmsSmsShortName(code, base);
    link.subject = PageSubject(base_path + ".HDR");
    to_send.push_back(std::move(link));
  }
  if (whole) return true;
  for (const std::string& base_path : made) RemoveSmsPages(base_path);
  to_send.clear();
  WriteDebugLogRelay("DeliverMMSMessage",
                     "The pages of a message to an SMS recipient could not be written; none of "
                     "its SMS is sent");
  return false;
}

}  // namespace

void DeliverToSmsRecipients(MmsDelivery& delivery) {
  if (!delivery.recipients) return;
  const std::string_view from_who = delivery.sender.empty() ? delivery.account : delivery.sender;
  std::vector<SmsLink> to_send;
  if (!MakeSmsLinks(delivery, from_who, to_send)) {
    // The caller is told that the message could not be stored, to try
    // again later.
    delivery.store_failed = true;
    return;
  }
  if (to_send.empty()) return;
  std::vector<uint8_t> dr;
  SmsLinkDelivery shared;
  shared.account.assign(delivery.account);
  shared.sender.assign(delivery.sender);
  shared.source.assign(delivery.source);
  shared.message_id.assign(delivery.message_id);
  shared.from_who.assign(from_who);
  shared.submitter.assign(delivery.report_submitter);
  shared.from_email = delivery.from_email;
  shared.delivery_wish = FindMmsHeader(delivery.pdu, 0x86, dr, 8) && dr.size() > 1 && dr[1] == 0x80;
  shared.size = delivery.pdu.size();
  std::vector<std::string> made;
  for (const SmsLink& link : to_send) made.push_back(GetMmsSmsDataDirectory() + link.short_name);
  const bool failed_before = delivery.store_failed;
  HandOverSmsLinks(delivery, shared, std::move(to_send));
  if (delivery.store_failed && !failed_before) {
    // No SMS was put on record to name them: the message's files go again.
    for (const std::string& base_path : made) RemoveSmsPages(base_path);
  }
}

// ---- WAP-push recipients ----

std::string BuildWapPageUrl(std::string_view host_name, uint16_t web_port,
                            std::string_view store_path, std::string_view recipient) {
  std::string url = "http://" + std::string(host_name);
  if (web_port != 80) url += StringPrintf(":%u", web_port);
  url += "/" + std::string(store_path) + ".WML?id=";
  for (unsigned char c : CutAtType(recipient)) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      url += static_cast<char>(c);
    } else {
      url += StringPrintf("%%%02x", c);
    }
  }
  return url;
}

std::string BuildServiceIndication(std::string_view url, std::string_view text) {
  std::string si = "02056A0045C6";
  struct Prefix {
    std::string_view text;
    const char* token;
  };
  std::string_view rest = url;
  for (const Prefix& p : {Prefix{"http://www.", "0D"}, Prefix{"http://", "0C"},
                          Prefix{"https://www.", "0F"}, Prefix{"https://", "0E"}}) {
    if (rest.starts_with(p.text)) {
      si += p.token;
      rest.remove_prefix(p.text.size());
      break;
    }
  }
  std::string url_bytes;
  for (char c : rest) {
    if (c != '\0') url_bytes += c;
  }
  std::string shown;
  for (char c : text) {
    if (c != '\0') shown += c;
  }
  si += "03" + ToHex(url_bytes) + "00";
  si += "0103" + ToHex(shown) + "00";
  si += "0101";
  return si;
}

std::string ServiceIndicationText(const MmsDelivery& delivery, std::string_view subject) {
  std::string text(!delivery.sender_display.empty() ? delivery.sender_display
                   : !delivery.sender.empty()       ? delivery.sender
                                                    : delivery.account);
  if (!text.empty()) text += " - ";
  text += subject;
  return text;
}

std::string BuildDirectWapPage(const MmsDelivery& delivery, const std::string& header_path,
                               const PageLinks& links, unsigned& preview_counter) {
  const std::string subject = PageSubject(header_path);
  std::string page =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"\r\n"
      "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
      "<wml>\r\n<card title=\"" +
      WmlText(subject) + "\">\r\n<p>\r\n";
  const std::string_view who = delivery.sender.empty() ? delivery.account : delivery.sender;
  if (!delivery.sender_display.empty() || !who.empty()) {
    page += "<b>" + WmlText(TranslateFrom(100)) + ":</b> ";
    if (!delivery.sender_display.empty()) page += WmlText(delivery.sender_display) + " ";
    if (!who.empty()) page += "(" + WmlText(CutAtType(who)) + ")";
    page += "<br/>\r\n";
  }
  if (subject != TranslateMultimediaMessage(1024)) {
    page += "<b>" + WmlText(TranslateSubject(100)) + ":</b> " + WmlText(subject) + "\r\n<br/>\r\n";
  }
  page += "<br/>\r\n";
  PageTemplate parts;
  parts.text = "@@TEXT@@\r\n<br/>\r\n";
  parts.content = "@@CONTENTPREVIEW@@@@CONTENTLINK@@";
  page += RenderParts(parts, PageMarkup::kWml, header_path, links, preview_counter);
  page += "</p>\r\n</card>\r\n</wml>\r\n";
  return page;
}

void DeliverToWapPushRecipients(MmsDelivery& delivery) {
  const std::string data_dir = GetRelayDataDirectory();
  const std::optional<std::string> status = MessageStatusPath(delivery.store_path);
  if (!status) return;  // a store path that would leave the store
  std::string base = status->substr(0, status->size() - 4);  // without ".INI"
  const std::string header_path = base + ".HDR";
  const std::string page_path = base + ".WML";
  const std::vector<std::string> no_recipients;
  ParseMMSMessageToFile(delivery.pdu, delivery.sender, no_recipients, header_path);

  PageLinks links;
  links.wap_push = true;
  links.message_path = UrlEncodeValue(delivery.store_path);
  unsigned previews = 0;
  if (FileExists(header_path)) {
    const std::string name =
        delivery.wap_template.empty() ? "mmwap-template.wml" : SafeFileName(delivery.wap_template);
    std::string text = ReadTemplateFile(data_dir + name);
    if (delivery.extra) {
      for (const std::string& param : *delivery.extra) {
        if (!StartsWithNoCase(param, "MMWAPTemplate-")) continue;
        WriteDebugLogRelay("DeliverMMSMessage", param);
        const size_t eq = param.find('=');
        if (eq == std::string::npos) continue;
        ReplaceTag(text, "@@" + param.substr(14, eq - 14) + "@@", param.substr(eq + 1),
                   kPageTemplateMax * 2);
      }
    }
    const PageTemplate page = SplitPageTemplate(text);
    std::string out;
    if (page.valid) {
      out = RenderMessagePage(page, PageMarkup::kWml, header_path, PageFromValue(delivery), links,
                              previews);
    } else {
      if (!text.empty()) {
        WriteDebugLogRelay(
            "DeliverMMSMessage",
            StringPrintf(
                "Invalid MMWAP-TEMPLATE.WML file -- no %s marker",
                text.find(kBeginText) == std::string::npos ? "@@BEGINTEXT@@" : "@@BEGINCONTENT@@"));
      }
      out = BuildDirectWapPage(delivery, header_path, links, previews);
    }
    WriteWhole(page_path, out);
  }
  if (!delivery.recipients) return;

  const std::string subject =
      FileExists(header_path) ? PageSubject(header_path) : TranslateMultimediaMessage(1024);
  const uint16_t web_port = RelayWebPort();
  for (const std::string& entry : *delivery.recipients) {
    const RecipientEntryParts parts = SplitRecipientEntry(entry);
    if (parts.listed_only || FindTextNoCase(parts.address, "/TYPE=WAPP") == std::string::npos) {
      continue;
    }
    const std::string address(CutAtTypeNoCase(parts.address));
    // The page's address names the recipient, who may then open it; with
    // the URL-only switch the submitter passes the address on, and no push
    // leaves.
    SetRecipientPending(delivery.store_path, address, 0x90);
    if (delivery.wap_url_only) continue;
    const uint8_t transaction = NextConcatReference();
    std::string normalised = address;
    NormalizePhoneNumber(delivery.account, normalised);
    const std::string si = BuildServiceIndication(
        BuildWapPageUrl(delivery.host_name, web_port, delivery.store_path, address),
        ServiceIndicationText(delivery, subject));
    std::string push = StringPrintf("%02X06", transaction);
    BuildPushHeadersRelay(push, "AE");
    push += si;
    PushChannelOptions options;
    options.ppg_content_type = "application/vnd.wap.sic";
    options.ppg_application_id.clear();
    options.ppg_data = si;
    options.write_notify_entries = false;
    SendPushThroughChannel(delivery, normalised, address, transaction, push, options);
  }
}

}  // namespace gw
