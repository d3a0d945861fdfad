#include "relay/core/handset_profiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/connection_server.h"
#include "core/content_converters.h"
#include "core/file_lines.h"
#include "core/http_client.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"

namespace gw {
namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (CharToLower(text[i]) != CharToLower(prefix[i])) return false;
  }
  return true;
}

// Removes a converted file larger than the limit.
void DropOversized(const std::string& path, uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > limit) {
    platform::DeleteFileShared(path);
  }
}

// Decimal digits at the start of text (saturating); pos moves behind them.
uint32_t ReadNumber(std::string_view text, size_t& pos) {
  uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = std::min<uint64_t>(value * 10 + static_cast<unsigned>(text[pos] - '0'), 0xFFFFFFFFu);
    ++pos;
  }
  return static_cast<uint32_t>(value);
}

size_t SkipLowBytes(std::string_view text, size_t pos) {
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= 0x20) ++pos;
  return pos;
}

// "<width>x<height>" of an element; false unless both are non-zero.
bool ReadResolution(std::string_view profile, std::string_view element, unsigned& width,
                    unsigned& height) {
  width = height = 0;
  size_t pos = FindProfileElement(profile, element);
  if (pos == std::string_view::npos) return false;
  pos = SkipLowBytes(profile, pos);
  width = ReadNumber(profile, pos);
  if (pos < profile.size() && (profile[pos] == 'x' || profile[pos] == 'X')) ++pos;
  height = ReadNumber(profile, pos);
  if (width == 0 || height == 0) {
    width = height = 0;
    return false;
  }
  return true;
}

// A file of the UAPROF directory named by a settings value: a relative path
// whose pieces are neither empty, "." nor "..", without control bytes. Empty
// when the value could lead elsewhere.
std::string ProfilePath(const std::string& dir, std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return {};
  std::string relative(name);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string_view piece = std::string_view(relative).substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == "..") return {};
    for (char c : piece) {
      if (static_cast<unsigned char>(c) < 0x20) return {};
    }
    start = slash + 1;
  }
  return dir + relative;
}

std::string UaProfDir() {
  const std::string dir = ProgramDirectory() + kUaProfDirectory + "/";
  platform::EnsureDirectory(dir);
  return dir;
}

// The cache name a URL offers: its last path piece, made safe; empty when
// there is none or it cannot serve.
std::string CacheNameFromUrl(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view last = url.substr(slash + 1);
  if (last.empty() || static_cast<unsigned char>(last.front()) <= 0x20) return {};
  if (last.size() > kMaxUaProfFileName) return {};
  std::string name = SafeFileName(last);
  // The settings files of the directory are never a profile's name.
  for (const char* reserved : {kUaProfIniName, kUaMapIniName}) {
    if (name.size() == std::string_view(reserved).size() && StartsNoCase(name, reserved)) {
      return {};
    }
  }
  if (name.find_first_not_of('_') == std::string::npos) return {};
  return name;
}

// Writes the body under dir + name when that name is free; true when it was
// written whole.
bool WriteNewFile(const std::string& path, std::string_view body) {
  std::optional<platform::ShareFile> file = platform::ShareFile::CreateExclusive(path);
  if (!file) return false;
  if (!file->Write(body)) {
    file->DeleteAndClose();
    return false;
  }
  return file->Close();
}

}  // namespace

// ---- Converters ----

void ConvertWAVtoAMR(const std::string& wav_path, const std::string& amr_path) {
  std::string input = wav_path;
  std::optional<std::string> resampled;
  const std::string sox = ConverterProgramCommand(kAudioBinDirectory, kSoxProgram, true);
  if (!sox.empty()) {
    const std::string temp_dir = ProgramDirectory() + "TEMP/";
    platform::EnsureDirectory(temp_dir);
    resampled = CreateUniqueFile(temp_dir, "wav", "");
    // SoX goes by a file's name: one ending .m3u or .pls is a playlist,
    // whose lines name other files and URLs for it to read. It reads the
    // part as WAV, under a name of ours that links to it.
    std::optional<std::string> source = CreateUniqueFile(temp_dir, "wav", "");
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::absolute(wav_path, ec);
    const bool linked = source && !ec && platform::DeleteFileShared(*source) &&
                        ::symlink(target.c_str(), source->c_str()) == 0;
    if (resampled && linked) {
      // 16-bit signed samples at 8,000 Hz.
      const std::string line = sox + " -t wav " + ConverterFileArgument(*source) +
                               " -e signed-integer -b 16 -r 8000 " +
                               ConverterFileArgument(*resampled);
      WriteDebugLogRelay("ConvertWAVtoAMR", line);
      const bool ran = RunConverterSucceeded(line);
      DropOversized(*resampled, kMaxConvertedAudioBytes);
      if (ran && GetFileSizeByName(*resampled) != 0) {
        input = *resampled;
      } else {
        platform::DeleteFileShared(*resampled);
        resampled.reset();
      }
    } else if (resampled) {
      platform::DeleteFileShared(*resampled);
      resampled.reset();
    }
    if (source) ::unlink(source->c_str());
  }
  const std::string converter =
      ConverterProgramCommand(kAudioBinDirectory, kAmrConverterProgram, false);
  if (!converter.empty()) {
    const std::string line = converter + " wav2amr " + ConverterFileArgument(input) + " " +
                             ConverterFileArgument(amr_path) + " MR102";
    WriteDebugLogRelay("ConvertWAVtoAMR", line);
    if (!RunConverterSucceeded(line)) {
      WriteDebugLogRelay("ConvertWAVtoAMR", "The AMR converter failed; no AMR file");
      platform::DeleteFileShared(amr_path);
    }
    DropOversized(amr_path, kMaxConvertedAudioBytes);
  }
  if (resampled) platform::DeleteFileShared(*resampled);
}

void ConvertAMRtoWAV(const std::string& amr_path, const std::string& wav_path) {
  const std::string converter =
      ConverterProgramCommand(kAudioBinDirectory, kAmrConverterProgram, false);
  if (converter.empty()) return;
  const std::string line = converter + " amr2wav " + ConverterFileArgument(amr_path) + " " +
                           ConverterFileArgument(wav_path);
  WriteDebugLogRelay("ConvertAMRtoWAV", line);
  if (!RunConverterSucceeded(line)) {
    WriteDebugLogRelay("ConvertAMRtoWAV", "The AMR converter failed; no WAV file");
    platform::DeleteFileShared(wav_path);
  }
  DropOversized(wav_path, kMaxConvertedAudioBytes);
}

uint32_t GetFileSizeByName(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
}

// ---- Reading profiles ----

size_t FindProfileElement(std::string_view profile, std::string_view name) {
  return FindTextEndNoCase(profile, std::string(name) + ">");
}

void GetUaProfImageResolution(std::string_view profile, bool scale_to_screen, unsigned& width,
                              unsigned& height) {
  const std::string_view first = scale_to_screen ? "ScreenSize" : "MmsMaxImageResolution";
  const std::string_view second = scale_to_screen ? "MmsMaxImageResolution" : "ScreenSize";
  if (ReadResolution(profile, first, width, height)) return;
  ReadResolution(profile, second, width, height);
}

bool IsClosingTag(std::string_view text, std::string_view element) {
  if (text.substr(0, 2) != "</") return false;
  const std::string_view rest = text.substr(2);
  if (StartsNoCase(rest, element)) return true;
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  if (rest.substr(0, colon).find('>') != std::string_view::npos) return false;
  return StartsNoCase(rest.substr(colon + 1), element);
}

void ReadProfileList(std::string_view profile, std::string_view element,
                     std::vector<std::string>& list, size_t max, std::string_view routine) {
  size_t pos = FindProfileElement(profile, element);
  if (pos == std::string_view::npos) return;
  while (pos < profile.size()) {
    if (profile[pos] == '<') {
      if (IsClosingTag(profile.substr(pos), element)) return;
      // Markup up to its matching '>', nested brackets counted.
      int depth = 0;
      while (pos < profile.size()) {
        if (profile[pos] == '<') ++depth;
        if (profile[pos] == '>' && --depth == 0) break;
        ++pos;
      }
      if (pos < profile.size()) ++pos;
      continue;
    }
    if (static_cast<unsigned char>(profile[pos]) < 0x20) {
      ++pos;
      continue;
    }
    const size_t start = pos;
    while (pos < profile.size() && profile[pos] != '<') ++pos;
    std::string item(profile.substr(start, std::min(pos - start, kMaxProfileListItem)));
    TrimTrailingWhitespace(item);
    const size_t lead = item.find_first_not_of(' ');
    if (lead == std::string::npos) continue;
    item.erase(0, lead);
    if (list.size() >= max) continue;
    WriteDebugLogRelay(routine, item);
    list.push_back(std::move(item));
  }
}

void ParseAcceptHeaderToArray(std::string_view request, std::vector<std::string>& list,
                              size_t max) {
  std::string head(request);
  head.resize(GetHeaderBlockLength(head));
  if (head.empty()) return;
  const std::string_view text = head;
  size_t line = 0;
  while (line < text.size()) {
    size_t next_line = text.find('\n', line);
    next_line = next_line == std::string_view::npos ? text.size() : next_line + 1;
    if (!StartsNoCase(text.substr(line), "Accept:")) {
      line = next_line;
      continue;
    }
    size_t pos = line + 7;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '\r' || c == '\n') {
        // A line break ends the header unless a blank or tab continues it.
        size_t after = pos + 1;
        if (c == '\r' && after < text.size() && text[after] == '\n') ++after;
        if (after < text.size() && (text[after] == ' ' || text[after] == '\t')) {
          pos = after;
          continue;
        }
        pos = after;
        break;
      }
      if (c == ' ' || c == '\t' || c == ',') {
        ++pos;
        continue;
      }
      if (c == ';') {
        // Parameters up to the next item or the line's end.
        while (pos < text.size() && text[pos] != ',' && text[pos] != '\r' && text[pos] != '\n') {
          ++pos;
        }
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        ++pos;
        continue;
      }
      const size_t start = pos;
      while (pos < text.size() && text[pos] != ' ' && text[pos] != ',' && text[pos] != ';' &&
             static_cast<unsigned char>(text[pos]) >= 0x20) {
        ++pos;
      }
      std::string item(text.substr(start, std::min(pos - start, kMaxAcceptItem)));
      if (list.size() < max) {
        WriteDebugLogRelay("ParseAcceptHeaderToArray", item);
        list.push_back(std::move(item));
      }
    }
    line = std::max(pos, next_line);
  }
}

void ReadHandsetCapabilities(std::string_view profile, ProfileUse use, bool scale_to_screen,
                             HandsetCapabilities& caps, std::string_view routine) {
  ReadProfileList(profile, use == ProfileUse::kMms ? "MmsCcppAccept" : "CcppAccept", caps.accept,
                  kMaxAcceptListEntries, routine);
  ReadProfileList(profile, "DownloadableSoftwareSupport", caps.accept, kMaxAcceptListEntries,
                  routine);
  GetUaProfImageResolution(profile, scale_to_screen, caps.max_width, caps.max_height);
  if (caps.max_width != 0 && caps.max_height != 0) {
    WriteDebugLogRelay(routine,
                       StringPrintf(use == ProfileUse::kMms ? "MMS Image Resolution = %u x %u"
                                                            : "Image Resolution = %u x %u",
                                    caps.max_width, caps.max_height));
  }
  size_t pos = FindProfileElement(profile, "ColorCapable");
  if (pos != std::string_view::npos) {
    pos = SkipLowBytes(profile, pos);
    if (pos < profile.size() && (profile[pos] == 'N' || profile[pos] == 'n')) caps.colour = false;
  }
  if (use == ProfileUse::kMms) {
    pos = FindProfileElement(profile, "MmsMaxMessageSize");
    if (pos != std::string_view::npos) {
      pos = SkipLowBytes(profile, pos);
      caps.max_message_size_given = true;
      caps.max_message_size = ReadNumber(profile, pos);
      WriteDebugLogRelay(routine, StringPrintf("MMS Max Message Size = %u", caps.max_message_size));
    }
  }
}

// ---- Finding profiles ----

std::string EscapeEqualsForIniKey(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '=') {
      out += "\\x3D";
    } else {
      out += c;
    }
  }
  return out;
}

bool FetchUaProf(std::string_view url, std::string_view proxy, const UrlClientContext& client,
                 std::string& body) {
  UrlResponse response;
  // The profile's server may take its time: the port's worker serves others
  // meanwhile. Without room for the wait, the handset is served without its
  // profile, as when its server does not answer.
  const WaitingOnOtherServer waiting;
  if (!waiting.allowed()) {
    WriteDebugLogRelay("GetLocalUaProfFile",
                       "No room to wait for another server: the profile is not fetched");
    return false;
  }
  if (!RetrieveURL(url, proxy, response, client)) {
    if (response.not_allowed) {
      WriteDebugLogRelay("GetLocalUaProfFile", "Profile URL not allowed for this handset");
    }
    return false;
  }
  if (response.body_length > kMaxUaProfBytes) {
    WriteDebugLogRelay("GetLocalUaProfFile",
                       StringPrintf("Profile of %zu bytes refused", response.body_length));
    return false;
  }
  body.assign(response.body());
  return true;
}

std::string GetLocalUaProfFile(std::string_view url, std::string_view requester,
                               const ProfileFetcher& fetch) {
  WriteDebugLogRelay("GetLocalUaProfFile", "Profile: " + std::string(url));
  const std::string dir = UaProfDir();
  const std::string ini = dir + kUaProfIniName;
  const std::string key = EscapeEqualsForIniKey(url);

  const std::string cached = ProfilePath(
      dir, platform::GetProfileString(ini, "LocalProfile", key, "", kMaxUaProfFileName + 1));
  if (!cached.empty() && IsRegularFile(cached)) return cached;

  const std::string proxy = RelayIniString("PLENKO", "UAProfProxy", "", kMaxUaProfProxy + 1);
  UrlClientContext client = RelayUrlClient();
  client.outside_requester = IsOutsideRequester(requester);
  std::string body;
  if (!fetch || !fetch(url, proxy, client, body) || body.empty()) return {};
  if (body.size() > kMaxUaProfBytes) return {};

  std::string path;
  if (const std::string name = CacheNameFromUrl(url); !name.empty()) {
    if (WriteNewFile(dir + name, body)) path = dir + name;
  }
  if (path.empty()) {
    std::optional<std::string> unique = CreateUniqueFile(dir, "xml", body);
    if (!unique) return {};
    path = *unique;
  }
  const std::string file_name = path.substr(dir.size());
  if (!platform::WriteProfileString(ini, "LocalProfile", key, file_name)) {
    WriteDebugLogRelay("GetLocalUaProfFile", "Profile URL not recorded: " + key);
  }
  return path;
}

std::string FindUaProfByUserAgent(std::string_view user_agent) {
  const std::string dir = UaProfDir();
  const std::string ini = dir + kUaMapIniName;
  std::vector<std::string> keys = platform::GetProfileKeys(ini, "UAMap");
  size_t bytes = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    bytes += keys[i].size() + 1;
    if (bytes > kMaxUaMapKeyBytes) {
      keys.resize(i);
      break;
    }
  }
  auto mapped = [&](const std::string& key) -> std::string {
    const std::string path =
        ProfilePath(dir, platform::GetProfileString(ini, "UAMap", key, "", kMaxUaMapFileName + 1));
    return !path.empty() && IsRegularFile(path) ? path : std::string();
  };
  for (const std::string& key : keys) {
    if (FindTextNoCase(user_agent, key) == std::string_view::npos) continue;
    if (std::string path = mapped(key); !path.empty()) return path;
  }
  for (const std::string& key : keys) {
    if (key.empty() || key.front() != '*') continue;
    if (std::string path = mapped(key); !path.empty()) return path;
  }
  return {};
}

}  // namespace gw
