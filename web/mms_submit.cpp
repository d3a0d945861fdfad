#include "web/mms_submit.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <iterator>
#include <optional>

#include "core/codepage.h"
#include "core/content_converters.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/library_binding.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/process.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "platform/os/socket.h"
#include "web/mms_handover.h"
#include "web/request_params.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadProcessConnection";
constexpr const char* kRelayLibrary = "PLENKODLL.DLL";
constexpr const char* kRelayActiveEntry = "IsPlenkoServiceActive";
constexpr size_t kDrmTextMax = 50;
constexpr size_t kRelaySettingMax = 249;
constexpr int kKilledWaitMs = 5000;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         platform::EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

bool IsUrl(std::string_view value) {
  return StartsWithNoCase(value, "http://") || StartsWithNoCase(value, "https://");
}

// A content name that stays inside TEMP and reads back unchanged from a
// content line.
bool IsPlainContentName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ';') return false;
  }
  return true;
}

// The file name a URL's content is stored under: the text after its last '/'
// or '\', cut at '?', with ? * : / \ | made '-'; empty when there is none.
std::string UrlFileName(std::string_view url) {
  const size_t slash = url.find_last_of("/\\");
  if (slash == std::string_view::npos) return {};
  std::string name(url.substr(slash + 1));
  name = name.substr(0, name.find('?'));
  for (char& c : name) {
    if (c == '*' || c == ':' || c == '|' || c == '/' || c == '\\' || c == '?') c = '-';
  }
  return IsPlainContentName(name) ? name : std::string();
}

std::string ReplaceExtension(const std::string& path, std::string_view extension) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path + std::string(extension);
  }
  return path.substr(0, dot) + std::string(extension);
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A new name for a stored MMS: <data dir>YYYYMMDD/HH/<id>a.MMS, directories
// created.
std::string NewStoredMmsPath() {
  const platform::LocalTime t = platform::LocalNow();
  const std::string dir =
      GetRelayDataDirectory() + StringPrintf("%04d%02d%02d/%02d/", t.year, t.month, t.day, t.hour);
  platform::EnsureDirectory(dir);
  return dir + StringPrintf("%08Xa.MMS", NextMessageId());
}

// Moves a file, replacing the target, copying when it lies on another volume.
bool MoveReplacing(const std::string& from, const std::string& to) {
  if (platform::RenameFileShared(from, to, true)) return true;
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  platform::DeleteFileShared(from);
  return true;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool WriteWholeFile(const std::string& path, std::string_view content) {
  std::optional<platform::ShareFile> f =
      platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareRead,
                                platform::FileDisposition::kCreateAlways);
  if (!f) return false;
  return f->Write(content);
}

MmsOutcome InternalErrorPage(bool browser) {
  MmsOutcome o;
  o.page = MmsErrorPage(browser, "HTTP/1.0 500 Internal Error",
                        {"<HTML><HEAD><TITLE>", "Internal Error processing request</TITLE></HEAD>",
                         "<BODY><H1>Error:  Internal Error</H1></BODY></HTML>"});
  return o;
}

std::string EncodedWordIfNeeded(std::string text) {
  bool plain = true;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u < 0x20 || u == 0x7F) plain = false;
  }
  if (plain) return text;
  return QEncodedWord("utf-8", std::move(text));
}

std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  }
  return out;
}

// The state of one MMS submission on its way.
struct MmsWork {
  bool relay_routing = false;
  bool mm_over_wap = false;
  std::string push_template;
  bool url_only = false;
  DrmRequestOptions drm;
  std::string work_dir;  // TEMP/<id>/
  std::string work_name;
  std::string stored;
  // Content values from the request, as read (URL or file name).
  std::vector<std::string> values;
};

// The content values of the request in order, read up to one more than a
// message may hold (kMaxMessageParts): more is refused.
std::vector<std::string> ContentValues(const WebRequest& request) {
  std::vector<std::string> values;
  for (const char* name : kMmsContentParameters) {
    std::vector<std::string> more = GetRequestParameterValues(
        request, name, kMaxMessageParts + 1 - values.size(), kMmsContentValueMax);
    values.insert(values.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
  }
  return values;
}

// A content URL that was not fetched, and whether it may not be fetched for
// the requester at all.
struct UnfetchedUrl {
  std::string url;
  FetchedUrl fetched;
};

// 6. Contents named by URL are fetched into the work directory, for the
// requester, all within the request's time. The first URL that is not
// fetched, for whatever reason (an empty content among them), ends the
// fetching; it is returned, and the submission is refused: a message
// without the content its sender named would be reported as sent.
std::optional<UnfetchedUrl> FetchUrls(const MmsWork& w, const Submitter& who) {
  for (const std::string& value : w.values) {
    if (!IsUrl(value)) continue;
    const FetchedUrl fetched = FetchForRequester(value, who);
    if (!fetched.body) return UnfetchedUrl{value, fetched};
    const std::string name = UrlFileName(value);
    if (name.empty()) continue;
    if (!WriteWholeFile(w.work_dir + name, *fetched.body)) {
      WriteDebugLog(kLogName, "Unable to write " + w.work_dir + name);
    }
  }
  return std::nullopt;
}

// The TEMP-relative name a content value stands for; empty when it is left out.
std::string ContentName(const MmsWork& w, const WebRequest& request, const std::string& value) {
  if (IsUrl(value)) {
    const std::string name = UrlFileName(value);
    return name.empty() ? std::string() : w.work_name + "/" + name;
  }
  if (!IsPlainContentName(value)) {
    WriteDebugLog(kLogName, "Content name not allowed: " + MaskCredentials(OneLine(value)));
    return {};
  }
  return UploadRelativeName(request, value);
}

// 7. A finished MMS named by the first content value is stored as it is.
void StoreFinishedMms(MmsWork& w, const Submission& s, const WebRequest& request) {
  std::string first;
  for (const char* name : kMmsContentParameters) {
    first = RequestValue(request, name, kMmsContentValueMax);
    if (!first.empty()) break;
  }
  if (first.empty()) return;
  WriteDebugLog(kLogName, "MMS file " + MaskCredentials(OneLine(first)));
  const std::string name = ContentName(w, request, first);
  if (name.empty() || !EndsWithNoCase(name, ".mms")) return;
  const std::string path = UploadDirectory() + name;
  if (!FileExists(path)) {
    WriteDebugLog(kLogName, "not found");
    return;
  }
  WriteDebugLog(kLogName, "found");
  const std::string stored = NewStoredMmsPath();
  if (!MoveReplacing(path, stored)) return;
  FixMMSHeader(stored, w.relay_routing ? kMmsSendReq : kMmsRetrieveConf, &s.recipients,
               w.mm_over_wap, w.mm_over_wap ? w.push_template : std::string());
  w.stored = stored;
}

// Converts a request text from the request's code page to UTF-8.
std::string RequestText(const WebRequest& request, std::string_view name, size_t max,
                        int code_page) {
  std::string text = RequestValue(request, name, max);
  if (code_page != 0 && !text.empty()) CodePageToUtf8(text, max + 1, code_page);
  return text;
}

std::optional<bool> OptionalBool(const WebRequest& request, std::string_view name) {
  if (!HasRequestParameter(request, name)) return std::nullopt;
  return IsTrueSetting(RequestValue(request, name, 20));
}

// Runs the compose program on the compose file; the path of its result, or
// empty.
std::string RunCompose(const std::string& compose_path, const MmsSubmitSettings& settings) {
  const std::string program = platform::ProgramPath(kComposeProgram);
  if (::access(program.c_str(), X_OK) != 0) {
    WriteDebugLog(kLogName, "Unable to run " + program);
    return {};
  }
  std::string line = QuoteCommandArgument(program) + " ";
  if (!settings.compose_parameters.empty()) line += settings.compose_parameters + " ";
  line += QuoteCommandArgument(compose_path);
  WriteDebugLog(kLogName, line);
  // What the program says (why it made no message) goes to the debug log.
  platform::ProcessOptions options;
  options.output_path = ReplaceExtension(compose_path, ".out");
  std::optional<platform::ChildProcess> child = platform::ChildProcess::Start(line, options);
  if (!child) {
    WriteDebugLog(kLogName, "Unable to run " + program);
    platform::DeleteFileShared(options.output_path);
    return {};
  }
  if (child->Wait(settings.compose_timeout_ms).state ==
      platform::ChildProcess::State::kStillRunning) {
    // A program past its time would write into a request that is over.
    ::kill(child->pid(), SIGKILL);
    child->Wait(kKilledWaitMs);
    WriteDebugLog(kLogName, "MMS compose program did not finish");
  }
  if (std::optional<platform::ShareFile> said =
          platform::ShareFile::OpenRead(options.output_path)) {
    const std::string text = said->ReadWhole(kComposeOutputMax).value_or("");
    said->Close();
    std::string_view rest = text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      if (nl != 0) WriteDebugLog(kLogName, MaskCredentials(rest.substr(0, nl)));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }
  platform::DeleteFileShared(options.output_path);
  const std::string result = ReplaceExtension(compose_path, ".MMS");
  return FileExists(result) ? result : std::string();
}

// 8 to 11. Composition from the request's parts, with its clean-up.
void Compose(MmsWork& w, const Submission& s, const WebRequest& request,
             const MmsSubmitSettings& settings) {
  const std::string temp = UploadDirectory();
  std::optional<std::string> compose = CreateUniqueFile(temp, "hdr", "");
  if (!compose) return;
  const std::string text_path = ReplaceExtension(*compose, ".txt");
  const std::string smil_path = ReplaceExtension(*compose, ".smil");
  bool text_written = false;
  bool smil_written = false;

  MmsComposeHeaders h;
  h.relay_routing = w.relay_routing;
  h.transaction_number = NextMessageId();
  h.recipients = s.recipients;
  h.mm_over_wap = w.mm_over_wap;
  h.push_template = w.push_template;
  h.subject = RequestText(request, "MMSSUBJECT", kMmsHeaderTextMax, s.code_page);
  h.from = RequestText(request, "MMSFROM", kMmsHeaderTextMax, s.code_page);
  h.delivery_report = OptionalBool(request, "MMSDeliveryReport");
  h.read_report = OptionalBool(request, "MMSReadReport");
  h.priority = RequestValue(request, "MMSPriority", 100);
  h.message_class = RequestValue(request, "MMSMessageClass", 100);
  std::string hdr = ComposeHeaderLines(h);

  std::vector<MmsPart> parts;
  auto add_line = [&](const std::string& value) {
    const std::string line = std::string(kContentLocationPrefix) + " " + value;
    hdr += line + "\r\n";
    WriteDebugLog(kLogName, MaskCredentials(line));
    parts.push_back({BaseName(value.substr(0, value.find(';'))), ContentLineType(value)});
  };

  // 8.1 The text part.
  const std::string text = RequestText(request, "MMSText", kMmsTextMax, s.code_page);
  if (!text.empty() && WriteWholeFile(text_path, text)) {
    text_written = true;
    add_line(BaseName(text_path) + ";text/plain" +
             (HasEightBitChars(text) ? ";charset=utf-8" : ""));
  }
  // 8.2 The content files, wrapped for DRM when asked.
  std::vector<std::string> cleanup;
  for (const std::string& value : w.values) {
    if (value.empty()) continue;
    std::string name = ContentName(w, request, value);
    if (name.empty()) continue;
    if (!IsUrl(value)) cleanup.push_back(temp + name);
    if (w.drm.mms_forward_lock || w.drm.drm_restrict) {
      if (BuildDrmMessage(temp + name, w.drm)) {
        platform::DeleteFileShared(temp + name);
        name += ".dm";
        if (!IsUrl(value)) cleanup.push_back(temp + name);
      }
    }
    add_line(name);
  }
  // 9. The generated presentation.
  if (settings.auto_smil) {
    bool has_smil = false;
    for (const MmsPart& p : parts) {
      if (platform::EqualsNoCase(p.content_type, "application/smil")) has_smil = true;
    }
    if (!has_smil && WriteWholeFile(smil_path, BuildAutoSmil(parts, settings.smil))) {
      smil_written = true;
      hdr += std::string(kContentLocationPrefix) + " " + BaseName(smil_path) +
             ";application/smil;charset=utf-8\r\n";
    }
  }
  // 10. The compose program.
  if (WriteWholeFile(*compose, hdr)) {
    const std::string result = RunCompose(*compose, settings);
    if (!result.empty()) {
      const std::string stored = NewStoredMmsPath();
      if (MoveReplacing(result, stored)) {
        w.stored = stored;
      } else {
        platform::DeleteFileShared(result);
      }
    }
  }
  // 11. Clean-up.
  if (text_written) platform::DeleteFileShared(text_path);
  if (smil_written) platform::DeleteFileShared(smil_path);
  platform::DeleteFileShared(*compose);
  for (const std::string& path : cleanup) platform::DeleteFileShared(path);
}

// Uploaded content files named by the request (never anything outside TEMP).
void RemoveUploads(const WebRequest& request, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    if (IsUrl(value) || !IsPlainContentName(value)) continue;
    platform::DeleteFileShared(UploadDirectory() + UploadRelativeName(request, value));
  }
}

// The parts the composed message will hold: the text, a part for each
// content that makes one, and the presentation made for them unless one of
// them is one already.
struct PlannedParts {
  size_t contents = 0;
  bool text = false;
  bool smil = false;
  size_t total() const { return contents + (text ? 1 : 0) + (smil ? 1 : 0); }
};

PlannedParts PlanParts(const MmsWork& w, const WebRequest& request,
                       const MmsSubmitSettings& settings) {
  PlannedParts p;
  p.text = !RequestValue(request, "MMSText", kMmsTextMax).empty();
  bool has_smil = false;
  for (const std::string& value : w.values) {
    // The names ContentName gives, without its log lines.
    const std::string name = IsUrl(value)                ? UrlFileName(value)
                             : IsPlainContentName(value) ? value
                                                         : std::string();
    if (name.empty()) continue;
    ++p.contents;
    if (platform::EqualsNoCase(ContentLineType(name), "application/smil")) has_smil = true;
  }
  p.smil = settings.auto_smil && !has_smil;
  return p;
}

// The refusal of a message of more parts than one holds.
MmsOutcome TooManyContents(const Submission& s, const WebRequest& request, const MmsWork& w,
                           const std::optional<PlannedParts>& planned) {
  // Each would be fetched, stored and composed: far more than any phone
  // takes.
  RemoveUploads(request, w.values);
  std::string text = StringPrintf("Too many contents (at most %zu in one MMS).", kMaxMessageParts);
  if (planned) {
    // The contents alone fit: say what else counts.
    text += StringPrintf(" %zu contents", planned->contents);
    if (planned->text) text += planned->smil ? ", the text" : " and the text";
    if (planned->smil) text += " and the presentation made for them";
    text += StringPrintf(" would make %zu parts.", planned->total());
  }
  WriteDebugLog(kLogName, StringPrintf("Refused from %s: ", s.who.peer.c_str()) + text);
  MmsOutcome o;
  o.page = InvalidParameterPage(s.who.browser, text);
  return o;
}

bool SectionHasEntries(const std::string& ini, std::string_view section) {
  return !platform::GetProfileSection(ini, section).empty();
}

}  // namespace

std::string NormaliseDrmDate(std::string_view text) {
  text = text.substr(0, kDrmTextMax);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return {};
  unsigned v[6] = {0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (int n = 0; n < 6; ++n) {
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    uint32_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      value = (value * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFF;
      ++i;
    }
    v[n] = value;
  }
  if (v[0] == 0 || v[1] == 0 || v[2] == 0) return {};
  return StringPrintf("%04u-%02u-%02uT%02u:%02u:%02u", v[0], v[1], v[2], v[3], v[4], v[5]);
}

std::string NormaliseDrmInterval(std::string_view text) {
  std::string out(text.substr(0, kDrmTextMax));
  for (char& c : out) c = CharToUpper(c);
  if (out.empty() || out[0] != 'P') out.insert(0, "P");
  if (std::isdigit(static_cast<unsigned char>(out.back()))) out += 'D';
  return out;
}

DrmRequestOptions ReadDrmSettings(const WebRequest& r) {
  DrmRequestOptions d;
  d.mms_forward_lock = IsTrueSetting(RequestValue(r, "MMSForwardLock", 20));
  d.drm_restrict = IsTrueSetting(RequestValue(r, "DRMRestrict", 20));
  if (!d.drm_restrict) return d;
  d.permission_play = IsTrueSetting(RequestValue(r, "DRMPermissionPlay", 20));
  d.permission_display = IsTrueSetting(RequestValue(r, "DRMPermissionDisplay", 20));
  d.permission_execute = IsTrueSetting(RequestValue(r, "DRMPermissionExecute", 20));
  d.permission_print = IsTrueSetting(RequestValue(r, "DRMPermissionPrint", 20));
  const long count = std::strtol(RequestValue(r, "DRMConstraintCount", 20).c_str(), nullptr, 10);
  d.constraint_count = count > 0 && count <= INT32_MAX ? static_cast<uint32_t>(count) : 0;
  const std::string start = RequestValue(r, "DRMConstraintStart", kDrmTextMax);
  if (!start.empty()) d.constraint_start = NormaliseDrmDate(start);
  const std::string end = RequestValue(r, "DRMConstraintEnd", kDrmTextMax);
  if (!end.empty()) d.constraint_end = NormaliseDrmDate(end);
  const std::string interval = RequestValue(r, "DRMConstraintInterval", kDrmTextMax);
  if (!interval.empty()) d.constraint_interval = NormaliseDrmInterval(interval);
  return d;
}

bool RelayRoutingConfigured() {
  // The file the relay's keys are read from.
  const std::string& named = Gateway().relay_ini_path;
  const std::string ini = named.empty() ? platform::ProgramPath(kRelayIniName) : named;
  auto key = [](const char* name) {
    return RelayIniString("PLENKO", name, "", kRelaySettingMax + 1);
  };
  if (SectionHasEntries(ini, "Outbound MMS Routing")) return true;
  if (!key("DefaultOutboundRoute").empty()) return true;
  if (IsTrueSetting(key("WAPPushToExternalUsers"))) return true;
  if (SettingNumber(key("ExpireDynamicLinks")) != 0) return true;
  if (SectionHasEntries(ini, "IPNotify")) return true;
  return !key("MMSRoutingURL").empty();
}

bool IsRelayServiceActive() {
  std::optional<BoundLibrary> library =
      BoundLibrary::Bind(kRelayLibrary, {{kRelayActiveEntry, true}});
  if (!library) return false;
  using ActiveFn = int (*)();
  ActiveFn active = library->Function<ActiveFn>(kRelayActiveEntry);
  return active != nullptr && active() != 0;
}

std::string ContentLineType(std::string_view value) {
  value = SkipSpaces(value);
  const size_t semi = value.find(';');
  if (semi != std::string_view::npos) {
    std::string_view type = SkipSpaces(value.substr(semi + 1));
    return std::string(type.substr(0, type.find(';')));
  }
  std::string_view name = value;
  if (EndsWithNoCase(name, ".dm")) name.remove_suffix(3);
  return ContentTypeFromFileName(BaseName(name));
}

std::string BuildAutoSmil(const std::vector<MmsPart>& parts, const SmilSettings& settings) {
  std::string out = "<smil>\r\n";
  if (!settings.old_format) {
    if (!settings.header.empty()) {
      out += settings.header + "\r\n";
    } else {
      out +=
          "<head>\r\n<layout>\r\n"
          "<region id=\"Image\" height=\"100%\" width=\"100%\" fit=\"meet\"/>\r\n"
          "<region id=\"Text\" height=\"100%\" width=\"100%\" fit=\"scroll\"/>\r\n"
          "</layout>\r\n</head>\r\n";
    }
  }
  out += "<body>\r\n";
  const std::string text_region = settings.old_format ? "" : " region=\"Text\"";
  const std::string image_region = settings.old_format ? "" : " region=\"Image\"";
  unsigned audio = 0, text = 0, visual = 0;
  bool open = false;
  auto open_slide = [&](const std::string& par) {
    out += par + "\r\n";
    open = true;
    audio = text = visual = 0;
  };
  auto element = [&](const char* tag, const std::string& name, const std::string& region) {
    out += "<";
    out += tag;
    out += " src=\"";
    AppendXmlEscaped(out, name);
    out += "\"" + region + "/>\r\n";
  };
  for (const MmsPart& p : parts) {
    const std::string_view type = p.content_type;
    const std::string name = BaseName(p.name);
    if (platform::EqualsNoCase(type, "application/smil")) continue;
    if (StartsWithNoCase(type, "audio/")) {
      ++audio;
      if (open && audio > 1) {
        out += "</par>\r\n";
        open = false;
      }
      if (!open) {
        open_slide(settings.par_image);
        audio = 1;
      }
      element("audio", name, "");
      continue;
    }
    const bool is_text = StartsWithNoCase(type, "text/plain");
    const bool is_video = StartsWithNoCase(type, "video/");
    const bool is_image = StartsWithNoCase(type, "image/");
    if (is_text) {
      ++text;
    } else {
      ++visual;
    }
    if (open && text + visual > 1) {
      out += "</par>\r\n";
      open = false;
    }
    if (!open) {
      open_slide(is_text ? settings.par_text : is_video ? settings.par_video : settings.par_image);
      if (is_text) {
        text = 1;
      } else {
        visual = 1;
      }
    }
    if (is_text) {
      element("text", name, text_region);
    } else if (is_video) {
      element("video", name, image_region);
    } else if (is_image) {
      element("img", name, image_region);
    } else {
      element("ref", name, image_region);
    }
  }
  if (open) out += "</par>\r\n";
  out += "</body>\r\n</smil>\r\n";
  return out;
}

std::string ComposeHeaderLines(const MmsComposeHeaders& h) {
  std::string out = h.relay_routing ? "X-MMS-Message-type: m-send-req\r\n"
                                    : "X-MMS-Message-type: m-retrieve-conf\r\n";
  out += StringPrintf("X-MMS-Transaction-ID: %08X\r\n", h.transaction_number);
  out += "X-MMS-MMS-Version: 1.0\r\n";
  if (h.relay_routing) {
    const std::string push_template = OneLine(h.push_template);
    for (const std::string& r : h.recipients) {
      out += "To: " + OneLine(r) + "/TYPE=" + (h.mm_over_wap ? "WAPP" : "PLMN");
      if (h.mm_over_wap && !push_template.empty()) out += ":" + push_template;
      out += "\r\n";
    }
  }
  if (!h.subject.empty()) out += "Subject: " + EncodedWordIfNeeded(h.subject) + "\r\n";
  if (!h.from.empty()) out += "From: " + EncodedWordIfNeeded(h.from) + "\r\n";
  if (h.delivery_report) {
    out += *h.delivery_report ? "X-MMS-Delivery-Report: Yes\r\n" : "X-MMS-Delivery-Report: No\r\n";
  }
  if (h.read_report) {
    out += *h.read_report ? "X-MMS-Read-Reply: Yes\r\n" : "X-MMS-Read-Reply: No\r\n";
  }
  if (platform::EqualsNoCase(h.priority, "Normal")) {
    out += "X-MMS-Priority: Normal\r\n";
  } else if (StartsWithNoCase(h.priority, "Lo")) {
    out += "X-MMS-Priority: Low\r\n";
  } else if (StartsWithNoCase(h.priority, "Hi")) {
    out += "X-MMS-Priority: High\r\n";
  }
  if (platform::EqualsNoCase(h.message_class, "Personal")) {
    out += "X-MMS-Message-Class: Personal\r\n";
  } else if (StartsWithNoCase(h.message_class, "Info")) {
    out += "X-MMS-Message-Class: Informational\r\n";
  } else if (StartsWithNoCase(h.message_class, "Ad")) {
    out += "X-MMS-Message-Class: Advertisement\r\n";
  }
  return out;
}

MmsSubmitSettings MmsSubmitSettings::FromGateway() {
  const GatewayState& g = Gateway();
  MmsSubmitSettings s;
  s.auto_smil = g.settings.email_auto_smil;
  s.smil.old_format = g.settings.email_auto_smil_old_format;
  s.smil.header = g.settings.email_auto_smil_header;
  if (!g.settings.email_auto_smil_par_text.empty())
    s.smil.par_text = g.settings.email_auto_smil_par_text;
  if (!g.settings.email_auto_smil_par_image.empty()) {
    s.smil.par_image = g.settings.email_auto_smil_par_image;
  }
  if (!g.settings.email_auto_smil_par_video.empty()) {
    s.smil.par_video = g.settings.email_auto_smil_par_video;
  }
  s.compose_parameters = GatewayIniString("GORVAN", "SKIFFELParameters", "", 1024);
  s.relay_active = &IsRelayServiceActive;
  s.notify = MmsNotifySettings::FromGateway();
  s.extra_http_args = g.tables.extra_http_args;
  s.binary_dcs = g.settings.binary_dcs;
  return s;
}

MmsOutcome SubmitMms(const WebRequest& request, Submission& s, const MmsSubmitSettings& settings,
                     const MmsRequestContext& context) {
  const bool browser = s.who.browser;
  MmsWork w;
  // 1, 2. DRM and MM over WAP.
  w.drm = ReadDrmSettings(request);
  if (HasRequestParameter(request, "MMSWAPPush") || HasRequestParameter(request, "MMWAPPush")) {
    w.mm_over_wap = true;
    w.push_template = RequestValue(request, "MMWAPTemplate", kMmsTemplateMax);
    w.url_only = IsTrueSetting(RequestValue(request, "MMWAPURLOnly", 20));
  }
  // 3. Relay routing.
  w.relay_routing = w.mm_over_wap || RelayRoutingConfigured();
  w.values = ContentValues(request);
  if (w.values.size() > kMaxMessageParts) return TooManyContents(s, request, w, std::nullopt);
  // The composer takes no more parts than a message holds: the text and the
  // presentation count with the contents.
  if (const PlannedParts planned = PlanParts(w, request, settings);
      planned.total() > kMaxMessageParts) {
    return TooManyContents(s, request, w, planned);
  }
  // 4. The relay must run.
  const bool active = settings.relay_active ? settings.relay_active() : IsRelayServiceActive();
  if (!active) {
    // Files uploaded for the message would stay in TEMP for good.
    RemoveUploads(request, w.values);
    MmsOutcome o;
    o.page = MmsErrorPage(browser, "HTTP/1.0 500 Internal Error",
                          {"<HTML><HEAD><TITLE>", "Internal Error</TITLE></HEAD>",
                           "<BODY><H1>Error: PLENKO Service Not Active</H1></BODY></HTML>"});
    return o;
  }
  // 5. The work directory for fetched contents.
  const std::string temp = UploadDirectory();
  platform::EnsureDirectory(temp);
  w.work_name = StringPrintf("%08X", NextMessageId());
  w.work_dir = temp + w.work_name + "/";
  platform::EnsureDirectory(w.work_dir);
  // 6, 7. Fetching, and a finished MMS.
  if (const std::optional<UnfetchedUrl> refused = FetchUrls(w, s.who)) {
    RemoveUploads(request, w.values);
    std::error_code ec;
    std::filesystem::remove_all(w.work_dir, ec);
    MmsOutcome o;
    o.page = UnfetchedUrlPage(browser, refused->url, refused->fetched);
    return o;
  }
  StoreFinishedMms(w, s, request);
  // 8 to 11.
  if (w.stored.empty()) {
    Compose(w, s, request, settings);
  } else {
    RemoveUploads(request, w.values);  // the other files of a finished message go unused
  }
  std::error_code ec;
  std::filesystem::remove_all(w.work_dir, ec);

  // 12.
  if (w.stored.empty()) return InternalErrorPage(browser);
  if (platform::PeerHasGone(s.who.connection_fd)) {
    // The requester's connection was reset while the message was made:
    // nobody learns that it went, so it does not go. (One that only ended
    // its sending side waits for the answer.)
    WriteDebugLog(kLogName, "The requester has gone: the message is not sent");
    platform::DeleteFileShared(w.stored);
    return InternalErrorPage(browser);
  }
  if (w.relay_routing) {
    MmsHandOverInput in;
    in.stored_path = w.stored;
    in.mm_over_wap = w.mm_over_wap;
    in.url_only = w.url_only;
    MmsHandOverSettings hs;
    hs.binary_dcs = settings.binary_dcs;
    hs.extra_http_args = settings.extra_http_args;
    return HandOverMmsToRelay(request, s, in, hs);
  }
  const WebRequest notify(
      ComposedMmsRequest(request, s, w.stored, context, settings.extra_http_args));
  return SubmitMmsNotification(notify, s, settings.notify, true);
}

}  // namespace gw
