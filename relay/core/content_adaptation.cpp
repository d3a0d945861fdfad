#include "relay/core/content_adaptation.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/content_converters.h"
#include "core/mms_content.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "relay/core/content_screening.h"
#include "relay/core/mms_text_file.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"

namespace gw {
namespace {

constexpr const char* kMmsRoutine = "ConvertMMSFileForUAProf";
constexpr const char* kDownloadRoutine = "ConvertWAPContentFileForUAProf";
constexpr const char* kPartIdPrefix = "X-TirzelMMS-Content-ID:";
constexpr const char* kPartHeaderPrefix = "X-TirzelMMS-Content-Header:";
// Tries at a free working name.
constexpr int kMaxWorkNameTries = 1000;
// Numbers tried for a converted part whose new name is taken.
constexpr unsigned kMaxNameNumber = 100;

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (CharToLower(a[i]) != CharToLower(b[i])) return false;
  }
  return true;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The name after the last '\' or '/'.
std::string_view BaseName(std::string_view path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// The path with its file name's extension (from its last '.') replaced by
// extension (which carries its dot), or extension appended.
std::string ReplaceExtension(std::string_view path, std::string_view extension) {
  const size_t sep = path.find_last_of("\\/");
  const size_t dot = path.rfind('.');
  const bool has = dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep);
  return std::string(has ? path.substr(0, dot) : path) + std::string(extension);
}

// A part path of a header file as a path below its directory ('/' pieces);
// empty when it is absolute, climbs out ("..") or holds control bytes.
std::string SafeRelative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return {};
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
    if (static_cast<unsigned char>(c) < 0x20) return {};
  }
  size_t start = 0;
  while (start <= out.size()) {
    const size_t slash = std::min(out.find('/', start), out.size());
    const std::string_view piece = std::string_view(out).substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == "..") return {};
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> ReadBounded(const std::string& path, size_t max_bytes) {
  std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(path);
  if (!file) return std::nullopt;
  return file->ReadWhole(max_bytes);
}

// Writes text as the file's whole content.
bool RewriteFile(const std::string& path, std::string_view text) {
  std::optional<platform::ShareFile> file =
      platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareReadWrite,
                                platform::FileDisposition::kOpenExisting);
  return file && file->Seek(0) && file->Write(text) && file->Truncate(text.size());
}

// Runs convert(output) into a scratch name beside final_path and moves the
// result into place, so that a failed conversion never leaves a half-written
// file (or damages a source of the same name). True when final_path exists.
bool ConvertInto(const std::string& final_path,
                 const std::function<void(const std::string& output)>& convert) {
  const size_t slash = final_path.rfind('/');
  const std::string scratch = final_path.substr(0, slash + 1) + ".~" + final_path.substr(slash + 1);
  platform::DeleteFileShared(scratch);
  convert(scratch);
  if (!IsRegularFile(scratch)) return false;
  if (!platform::RenameFileShared(scratch, final_path, true)) {
    platform::DeleteFileShared(scratch);
    return false;
  }
  return IsRegularFile(final_path);
}

// The name with a number put before its extension (pic.jpg: pic1.jpg).
std::string NumberedName(std::string_view path, unsigned n) {
  const size_t sep = path.find_last_of("\\/");
  const size_t dot = path.rfind('.');
  const bool has = dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep);
  const size_t at = has ? dot : path.size();
  return std::string(path.substr(0, at)) + std::to_string(n) + std::string(path.substr(at));
}

enum class Mode { kMms, kDownload };

struct Target {
  std::string type;
  std::string extension;  // with its dot; empty: the part keeps its name
};

struct Outcome {
  enum Kind { kKeep, kConverted, kRelabelled, kDropped } kind = kKeep;
  int drop_number = 0;
  std::string type;  // converted or relabelled
  std::string name;  // converted: the part's new name (relative path or base name)
  std::string file;  // converted: where the new file is
};

struct PartContext {
  const HandsetCapabilities& caps;
  Mode mode;
  const char* routine;
  // Where a converted file of the new name goes.
  std::function<std::string(const std::string& new_name)> output_path;
};

// Decides and carries out what one part (or download) needs.
class PartAdapter {
 public:
  PartAdapter(const PartContext& ctx, std::string source, std::string name, std::string type)
      : ctx_(ctx), source_(std::move(source)), name_(std::move(name)), type_(std::move(type)) {}

  Outcome Run() {
    if (StartsNoCase(type_, "image/")) {
      Image();
    } else if (StartsNoCase(type_, "audio/")) {
      if (!Accepted(type_)) Audio();
    } else if (EqualNoCase(type_, "text/x-vCalendar")) {
      if (!Accepted(type_)) Calendar("text/calendar", 14);
    } else if (EqualNoCase(type_, "text/calendar")) {
      if (!Accepted(type_)) Calendar("text/x-vCalendar", 15);
    } else if (!Accepted(type_)) {
      Drop(16);
    }
    return out_;
  }

 private:
  bool Accepted(std::string_view type) const {
    return MatchContentTypeList(type, ctx_.caps.accept);
  }
  bool Mms() const { return ctx_.mode == Mode::kMms; }
  bool Done() const { return out_.kind != Outcome::kKeep; }
  void Log(const std::string& text) const { WriteDebugLogRelay(ctx_.routine, text); }

  void Drop(int number) {
    if (!Mms()) return;  // a download is never dropped
    out_.kind = Outcome::kDropped;
    out_.drop_number = number;
    Log(StringPrintf("(%d) Content type %s not supported, file %s not sent", number, type_.c_str(),
                     name_.c_str()));
  }

  // The first of the candidates that the handset accepts.
  std::optional<Target> First(std::initializer_list<Target> candidates) const {
    for (const Target& t : candidates) {
      if (Accepted(t.type)) return t;
    }
    return std::nullopt;
  }

  // Converts into the target's new name; true when its file exists.
  bool Convert(const Target& target,
               const std::function<void(const std::string& in, const std::string& out)>& run) {
    std::string name = target.extension.empty() ? name_ : ReplaceExtension(name_, target.extension);
    std::string file = ctx_.output_path(name);
    // Another part's file is never replaced: a taken name gets a number.
    for (unsigned n = 1; !file.empty() && file != source_ && Exists(file); ++n) {
      if (n > kMaxNameNumber) return false;
      name = NumberedName(
          target.extension.empty() ? name_ : ReplaceExtension(name_, target.extension), n);
      file = ctx_.output_path(name);
    }
    if (file.empty()) return false;
    if (!ConvertInto(file, [&](const std::string& output) { run(source_, output); })) return false;
    out_.kind = Outcome::kConverted;
    out_.type = target.type;
    out_.name = name;
    out_.file = file;
    return true;
  }

  void Image() {
    const HandsetCapabilities& caps = ctx_.caps;
    const bool own_accepted = Accepted(type_);
    const Target jpeg{"image/jpeg", ".jpg"}, gif{"image/gif", ".gif"}, png{"image/png", ".png"},
        wbmp{"image/vnd.wap.wbmp", ".wbmp"}, own{type_, ""};
    const bool own_gif = EqualNoCase(type_, "image/gif");
    if (caps.max_width != 0 && caps.max_height != 0) {
      unsigned width = 0, height = 0;
      GetImageAttributes(source_, type_, width, height, RelayDebugLog());
      Log(StringPrintf("%s Image attributes %u x %u", name_.c_str(), width, height));
      if (width > caps.max_width || height > caps.max_height) {
        std::optional<Target> target;
        if (own_gif && Accepted("image/gif")) target = gif;
        if (!target && !Mms() && !caps.colour && Accepted(wbmp.type)) target = wbmp;
        if (!target) target = First({jpeg, gif, png});
        if (!target && own_accepted) target = own;
        if (!target && !Mms() && Accepted(wbmp.type)) target = wbmp;
        if (!target) {
          if (!own_accepted) Drop(2);
        } else if (Convert(*target, [&](const std::string& in, const std::string& out) {
                     ConvertImage(in, type_, out, caps.colour, caps.max_width,
                                  caps.max_height, RelayDebugLog());
                   })) {
          Log(StringPrintf("Image %s too large (%ux%u), resized to fit in %ux%u",
                           std::string(BaseName(out_.name)).c_str(), width, height, caps.max_width,
                           caps.max_height));
        } else if (!own_accepted) {
          Drop(1);
        }
      }
    }
    if (Done() || (caps.colour && own_accepted)) return;
    std::optional<Target> target;
    if (!Mms() && !caps.colour && Accepted(wbmp.type)) target = wbmp;
    if (!target) target = First({jpeg, gif, png});
    if (!target && !Mms()) target = First({wbmp});
    if (!target) {
      if (!own_accepted) Drop(4);
      return;
    }
    if (Convert(*target, [&](const std::string& in, const std::string& out) {
          ConvertImage(in, type_, out, caps.colour, 0, 0, RelayDebugLog());
        })) {
      Log(StringPrintf("Image %s content type %s not supported, converted to %s", name_.c_str(),
                       type_.c_str(), target->type.c_str()));
    } else if (!own_accepted) {
      Drop(3);
    }
  }

  void Audio() {
    struct Row {
      const char* own;
      const char* relabel;
      const char* convert1;
      const char* convert2;
      const char* extension;
      bool to_amr;
      int failure1, failure2;
    };
    static constexpr Row kRows[] = {
        {"audio/wav", "audio/x-wav", "audio/amr", "audio/x-amr", ".amr", true, 5, 6},
        {"audio/x-wav", "audio/wav", "audio/amr", "audio/x-amr", ".amr", true, 7, 8},
        {"audio/amr", "audio/x-amr", "audio/wav", "audio/x-wav", ".wav", false, 9, 10},
        {"audio/x-amr", "audio/amr", "audio/wav", "audio/x-wav", ".wav", false, 11, 12},
    };
    const Row* row = nullptr;
    for (const Row& r : kRows) {
      if (EqualNoCase(type_, r.own)) row = &r;
    }
    if (!row) {
      Drop(13);
      return;
    }
    auto logged = [&](const std::string& to) {
      Log(StringPrintf("Audio file %s content type %s not supported, converted to %s",
                       name_.c_str(), type_.c_str(), to.c_str()));
    };
    if (Accepted(row->relabel)) {
      Relabel(row->relabel);
      logged(row->relabel);
      return;
    }
    auto run = [&](const std::string& in, const std::string& out) {
      if (row->to_amr) {
        ConvertWAVtoAMR(in, out);
      } else {
        ConvertAMRtoWAV(in, out);
      }
    };
    for (const auto& [type, failure] :
         {std::pair{row->convert1, row->failure1}, std::pair{row->convert2, row->failure2}}) {
      if (!Accepted(type)) continue;
      if (Convert(Target{type, row->extension}, run)) {
        logged(type);
      } else {
        Drop(failure);
      }
      return;
    }
  }

  void Calendar(const char* other, int failure) {
    if (!Accepted(other)) {
      Drop(failure);
      return;
    }
    Relabel(other);
    Log(StringPrintf("Calendar file %s content type %s not supported, converted to %s",
                     name_.c_str(), type_.c_str(), other));
  }

  void Relabel(const std::string& type) {
    out_.kind = Outcome::kRelabelled;
    out_.type = type;
  }

  const PartContext& ctx_;
  const std::string source_;
  const std::string name_;
  const std::string type_;
  Outcome out_;
};

// One part line of a header file.
struct Part {
  size_t line = 0;  // index into the lines
  unsigned number = 0;
  std::string path;  // as written in the line
  std::string type;
  std::string relative;  // below the header's directory; empty when unusable
  bool dropped = false;
  bool converted = false;
  std::string new_path;
  std::string new_type;
};

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    pos = next;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines, const std::vector<bool>& removed) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (removed[i]) continue;
    text += lines[i];
    text += "\r\n";
  }
  return text;
}

// Marks a part line and the Content-ID and header lines that belong to it.
void RemovePartLines(const std::vector<std::string>& lines, std::vector<bool>& removed,
                     size_t line) {
  removed[line] = true;
  for (size_t i = line + 1; i < lines.size(); ++i) {
    if (!StartsNoCase(lines[i], kPartIdPrefix) && !StartsNoCase(lines[i], kPartHeaderPrefix)) break;
    removed[i] = true;
  }
}

}  // namespace

bool UpdateSmilReferences(std::string& smil,
                          const std::vector<std::pair<std::string, std::string>>& updates) {
  bool changed = false;
  size_t pos = 0;
  while (true) {
    const size_t src = FindTextNoCase(std::string_view(smil).substr(pos), "src");
    if (src == std::string_view::npos) break;
    const size_t at = pos + src;
    size_t v = at + 3;
    while (v < smil.size() && smil[v] == ' ') ++v;
    if (v >= smil.size() || smil[v] != '=') {
      pos = at + 3;
      continue;
    }
    ++v;
    while (v < smil.size() && smil[v] == ' ') ++v;
    if (v < smil.size() && (smil[v] == '"' || smil[v] == '\'')) ++v;
    pos = v;
    for (const auto& [from, to] : updates) {
      if (from.empty() || !StartsNoCase(std::string_view(smil).substr(v), from)) continue;
      const size_t after = v + from.size();
      if (after < smil.size() && std::isalnum(static_cast<unsigned char>(smil[after]))) continue;
      if (!to.empty()) {
        smil.replace(v, from.size(), to);
        pos = v + to.size();
        changed = true;
        break;
      }
      // Remove the element that carries the attribute.
      const size_t open = smil.rfind('<', at);
      const size_t close = smil.find('>', at);
      if (open == std::string::npos || close == std::string::npos) break;
      size_t name_end = open + 1;
      while (name_end < smil.size() && smil[name_end] > ' ' && smil[name_end] != '>' &&
             smil[name_end] != '/') {
        ++name_end;
      }
      const std::string name = smil.substr(open + 1, name_end - open - 1);
      size_t remove_end = std::string::npos;
      if (smil[close - 1] == '/') {
        remove_end = close + 1;
      } else if (!name.empty()) {
        const size_t closing = FindTextNoCase(std::string_view(smil).substr(close), "</" + name);
        if (closing != std::string_view::npos) {
          const size_t gt = smil.find('>', close + closing);
          if (gt != std::string::npos) remove_end = gt + 1;
        }
      }
      if (remove_end != std::string::npos) {
        smil.erase(open, remove_end - open);
        pos = open;
        changed = true;
      }
      break;
    }
  }
  return changed;
}

namespace {

// Logs the composed message, as the packet traces of the relay do.
void DumpToLog(const std::string& data) {
  DumpPacketRelay(kMmsRoutine, std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string WorkDirectory() {
  std::string dir = GetRelayDataDirectory();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += "TEMP/";
  platform::EnsureDirectory(dir);
  return dir;
}

// Reserves a fresh working name in dir: its part directory is created (so
// no other call can take the name); the stem (dir + eight hex digits).
std::optional<std::string> ReserveWorkName(const std::string& dir) {
  for (int i = 0; i < kMaxWorkNameTries; ++i) {
    const std::string stem = dir + StringPrintf("%08X", NextMessageIdRelay());
    if (Exists(stem + ".HDR") || Exists(stem + ".MMS")) continue;
    if (platform::MakeNewDirectory(stem)) return stem;
  }
  return std::nullopt;
}

std::string ReadProfile(const std::string& profile_path) {
  if (profile_path.empty()) return {};
  return ReadBounded(profile_path, kMaxUaProfBytes).value_or(std::string());
}

}  // namespace

AdaptationSettings RelayAdaptationSettings() {
  const RelaySettings& s = Relay().settings;
  return AdaptationSettings{s.convert_scale_to_screen, s.replace_cid_in_smil};
}

bool AdaptUnpackedMessage(const std::string& header_path, const HandsetCapabilities& caps,
                          uint64_t original_size, bool changed_already) {
  bool changed = changed_already;
  const std::optional<std::string> text = ReadBounded(header_path, kMaxHeaderFileBytes);
  if (!text) return false;
  const size_t slash = header_path.rfind('/');
  const std::string dir = header_path.substr(0, slash + 1);
  const std::string stem = header_path.substr(slash + 1);
  const std::string part_dir_name = stem.substr(0, stem.rfind('.'));

  std::vector<std::string> lines = SplitLines(*text);
  std::vector<bool> removed(lines.size(), false);
  std::vector<Part> parts;
  std::vector<std::pair<std::string, std::string>> updates;
  auto queue_update = [&](std::string from, std::string to) {
    if (updates.size() >= kMaxSmilUpdates) return;
    WriteDebugLogRelay("SMILUpdate", from + "=" + to);
    updates.emplace_back(std::move(from), std::move(to));
  };

  const PartContext ctx{caps, Mode::kMms, kMmsRoutine, [&](const std::string& name) {
                          const std::string relative = SafeRelative(name);
                          return relative.empty() ? std::string() : dir + relative;
                        }};
  unsigned number = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!StartsNoCase(lines[i], kPartLinePrefix)) continue;
    Part part;
    part.line = i;
    part.number = ++number;
    const std::string_view value =
        SkipSpaces(std::string_view(lines[i]).substr(std::string_view(kPartLinePrefix).size()));
    const size_t semi = value.find(';');
    part.path = std::string(TrimTrailingWhitespace(SkipSpaces(value.substr(0, semi))));
    part.path.resize(std::min(part.path.size(), kMaxPartPath));
    if (semi != std::string_view::npos) {
      const std::string_view rest = value.substr(semi + 1);
      part.type = std::string(TrimTrailingWhitespace(SkipSpaces(rest.substr(0, rest.find(';')))));
      part.type.resize(std::min(part.type.size(), kMaxPartContentType));
    }
    part.relative = SafeRelative(part.path);
    if (part.relative.empty() || !IsRegularFile(dir + part.relative)) {
      parts.push_back(std::move(part));
      continue;
    }
    const Outcome outcome = PartAdapter(ctx, dir + part.relative, part.path, part.type).Run();
    part.dropped = outcome.kind == Outcome::kDropped;
    part.converted = outcome.kind == Outcome::kConverted || outcome.kind == Outcome::kRelabelled;
    part.new_path = outcome.kind == Outcome::kConverted ? outcome.name : part.path;
    part.new_type = part.converted ? outcome.type : part.type;
    // New content (a scaled image keeps its name and type) is a change too.
    if (outcome.kind == Outcome::kConverted) changed = true;

    if (!part.dropped) {
      // Short names for the handset.
      const size_t sep = part.new_path.find_first_of("\\/");
      const std::string name =
          sep == std::string::npos ? part.new_path : part.new_path.substr(sep + 1);
      if (name.size() > kMaxPartFileName) {
        const size_t dot = name.rfind('.');
        const std::string shortened =
            StringPrintf("att%u", part.number) + (dot == std::string::npos ? "" : name.substr(dot));
        const std::string new_path =
            (sep == std::string::npos ? std::string() : part.new_path.substr(0, sep + 1)) +
            shortened;
        WriteDebugLogRelay(kMmsRoutine, StringPrintf("Content Filename %s truncated to %s",
                                                     name.c_str(), shortened.c_str()));
        const std::string from = SafeRelative(part.new_path);
        const std::string to = SafeRelative(new_path);
        if (!from.empty() && !to.empty() && platform::RenameFileShared(dir + from, dir + to)) {
          if (!part.converted) part.new_type = part.type;
          part.converted = true;
          part.new_path = new_path;
        }
      }
    }
    if (part.dropped) {
      queue_update(std::string(BaseName(part.path)), "");
      RemovePartLines(lines, removed, i);
      changed = true;
    } else if (part.converted &&
               (!EqualNoCase(part.new_path, part.path) || !EqualNoCase(part.new_type, part.type))) {
      lines[i] = std::string(kPartLinePrefix) + " " + part.new_path + ";" + part.new_type;
      if (!EqualNoCase(part.new_path, part.path)) {
        const std::string old_name(BaseName(part.path));
        const std::string new_name(BaseName(part.new_path));
        queue_update(old_name, new_name);
        queue_update("cid:" + old_name, new_name);
      }
      changed = true;
    }
    parts.push_back(std::move(part));
  }

  // The size the handset would receive.
  uint64_t size = original_size;
  if (changed) {
    size = JoinLines(lines, removed).size();
    for (const Part& part : parts) {
      if (part.dropped || removed[part.line]) continue;
      const std::string relative = SafeRelative(part.converted ? part.new_path : part.path);
      size += (relative.empty() ? 0 : GetFileSizeByName(dir + relative)) + 32;
    }
  }
  if (caps.max_message_size != 0 && size > caps.max_message_size) {
    const unsigned message_size = static_cast<unsigned>(std::min<uint64_t>(size, 0xFFFFFFFFu));
    WriteDebugLogRelay(kMmsRoutine,
                       StringPrintf("Warning:  Message size %u exceeds maximum message size %u "
                                    "for device",
                                    message_size, caps.max_message_size));
    const std::string note = StringPrintf(
        "The content received is too large for this device.\r\n\r\nMessage size of %u bytes "
        "exceeds maximum message size of %u bytes for device.",
        message_size, caps.max_message_size);
    const std::string note_path = dir + part_dir_name + "/" + kTooBigFileName;
    platform::DeleteFileShared(note_path);
    std::optional<platform::ShareFile> file =
        platform::ShareFile::Open(note_path, platform::FileAccess::kReadWrite, platform::kShareRead,
                                  platform::FileDisposition::kCreateAlways);
    if (file && file->Write(note) && file->Close()) {
      updates.clear();
      for (Part& part : parts) {
        RemovePartLines(lines, removed, part.line);
        part.dropped = true;
      }
      lines.push_back(std::string(kPartLinePrefix) + " " + part_dir_name + "\\" + kTooBigFileName);
      removed.push_back(false);
      changed = true;
    }
  }

  if (changed && !updates.empty()) {
    for (const Part& part : parts) {
      if (part.dropped || removed[part.line]) continue;
      if (!EqualNoCase(part.converted ? part.new_type : part.type, "application/smil")) continue;
      const std::string relative = SafeRelative(part.converted ? part.new_path : part.path);
      if (relative.empty()) continue;
      std::optional<std::string> smil = ReadBounded(dir + relative, kMaxSmilBytes);
      if (smil && UpdateSmilReferences(*smil, updates)) RewriteFile(dir + relative, *smil);
    }
  }
  if (changed) RewriteFile(header_path, JoinLines(lines, removed));
  return changed;
}

void UnpackMmsForAdaptation(std::span<const uint8_t> pdu, const std::string& header_path) {
  ParseMMSMessageToFile(
      pdu, {}, {}, header_path,
      [](std::string_view routine, std::string_view text) { WriteDebugLogRelay(routine, text); });
}

void ConvertMMSFileForUAProf(platform::ShareFile& message, const std::string& profile_path,
                             const AdaptationSettings& settings, const MmsUnpacker& unpack) {
  HandsetCapabilities caps;
  if (const std::string profile = ReadProfile(profile_path); !profile.empty()) {
    ReadHandsetCapabilities(profile, ProfileUse::kMms, settings.scale_to_screen, caps, kMmsRoutine);
  }
  const std::optional<std::string> pdu = message.ReadWhole(kMaxAdaptedMessageBytes);
  message.Seek(0);
  if (!pdu || !unpack) return;
  const std::optional<std::string> stem = ReserveWorkName(WorkDirectory());
  if (!stem) return;
  const std::string header_path = *stem + ".HDR";
  const std::string composed_path = *stem + ".MMS";
  unpack(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pdu->data()), pdu->size()),
         header_path);

  const bool cid_in_smil =
      settings.replace_cid_in_smil && FindBytesRelay(*pdu, "src=\"cid:") != std::string::npos;
  bool changed = false;
  if (IsRegularFile(header_path)) {
    changed = AdaptUnpackedMessage(header_path, caps, pdu->size(), cid_in_smil);
  }
  if (changed) {
    const std::string program = ConverterProgramCommand("", kRelayComposeProgram, false);
    if (program.empty()) {
      WriteDebugLogRelay(kMmsRoutine, "Compose program not found");
    } else {
      const std::string line = program + " " + ConverterFileArgument(header_path);
      WriteDebugLogRelay(kMmsRoutine, line);
      if (RunConverterCommand(line) && IsRegularFile(composed_path) &&
          GetFileSizeByName(composed_path) <= kMaxAdaptedMessageBytes) {
        std::optional<platform::ShareFile> composed = platform::ShareFile::Open(
            composed_path, platform::FileAccess::kReadWrite, platform::kShareReadWrite,
            platform::FileDisposition::kOpenExisting, true);
        if (composed) {
          const std::optional<std::string> bytes = composed->ReadWhole(kMaxAdaptedMessageBytes);
          WriteDebugLogRelay(
              kMmsRoutine,
              StringPrintf("MMS file size before conversion:  %zu bytes, after conversion:  %zu "
                           "bytes",
                           pdu->size(), bytes ? bytes->size() : size_t{0}));
          if (bytes) DumpToLog(*bytes);
          composed->Seek(0);
          message = std::move(*composed);
        }
      }
    }
  }
  platform::DeleteFileShared(composed_path);  // refused while the caller holds it
  platform::DeleteFileShared(header_path);
  std::error_code ec;
  std::filesystem::remove_all(*stem, ec);
}

void ConvertWAPContentFileForUAProf(std::string_view request, std::string& content_type,
                                    const std::string& content_path, platform::ShareFile& content,
                                    const std::string& profile_path,
                                    const AdaptationSettings& settings) {
  HandsetCapabilities caps;
  ParseAcceptHeaderToArray(request, caps.accept, kMaxAcceptListEntries);
  if (const std::string profile = ReadProfile(profile_path); !profile.empty()) {
    ReadHandsetCapabilities(profile, ProfileUse::kDownload, settings.scale_to_screen, caps,
                            kDownloadRoutine);
  }
  if (caps.accept.empty() || !IsRegularFile(content_path)) return;

  // Converted copies carry the working name of this call, so that two
  // adaptations of one download never share a file.
  const std::string dir = WorkDirectory();
  const std::optional<std::string> stem = ReserveWorkName(dir);
  if (!stem) return;
  const std::string prefix = stem->substr(dir.size()) + "-";
  const std::string base(BaseName(content_path));
  const PartContext ctx{caps, Mode::kDownload, kDownloadRoutine,
                        [&](const std::string& name) { return dir + prefix + SafeFileName(name); }};
  const Outcome outcome = PartAdapter(ctx, content_path, base, content_type).Run();
  if (outcome.kind == Outcome::kRelabelled) {
    content_type = outcome.type;
  } else if (outcome.kind == Outcome::kConverted) {
    std::optional<platform::ShareFile> converted = platform::ShareFile::Open(
        outcome.file, platform::FileAccess::kReadWrite, platform::kShareReadWrite,
        platform::FileDisposition::kOpenExisting, true);
    if (converted) {
      WriteDebugLogRelay(
          kDownloadRoutine,
          StringPrintf("WAP Content file size before conversion:  %u bytes, after conversion:  "
                       "%u bytes",
                       GetFileSizeByName(content_path), GetFileSizeByName(outcome.file)));
      content_type = outcome.type;
      content = std::move(*converted);
    } else {
      platform::DeleteFileShared(outcome.file);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(*stem, ec);
}

}  // namespace gw
