#include "relay/external/mm7_tracking.h"

#include <array>
#include <cstring>
#include <mutex>

#include "accounts/plenkodll_api.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_logs.h"

namespace gw {

namespace {

constexpr const char* kTrackingLog = "FindMM7MessageIDTracking";

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// ---- XML scanning ----

// The position behind the '>' of the tag that starts at pos ('<'), quoted
// attribute values skipped; npos when the tag never ends.
size_t TagEnd(std::string_view t, size_t pos, bool& self_closing) {
  char quote = 0;
  for (size_t i = pos + 1; i < t.size(); ++i) {
    const char c = t[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      self_closing = t[i - 1] == '/';
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Whether the tag at pos ('<') is a start tag of name, directly or behind a
// namespace prefix.
bool TagHasName(std::string_view t, size_t pos, std::string_view name) {
  size_t i = pos + 1;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  auto match_at = [&](size_t at) {
    if (at > t.size() || t.size() - at < name.size()) return false;
    if (!platform::EqualsNoCase(t.substr(at, name.size()), name)) return false;
    const size_t e = at + name.size();
    return e >= t.size() || !IsAlnum(t[e]);
  };
  if (match_at(i)) return true;
  size_t j = i;
  while (j < t.size() && IsAlnum(t[j])) ++j;
  return j > i && j < t.size() && t[j] == ':' && match_at(j + 1);
}

// The content of the element whose start tag begins at pos; false when the
// tag or its end tag is missing.
bool ElementContent(std::string_view t, size_t pos, std::string_view& content) {
  bool self_closing = false;
  const size_t start_end = TagEnd(t, pos, self_closing);
  if (start_end == std::string_view::npos) return false;
  if (self_closing) {
    content = t.substr(start_end, 0);
    return true;
  }
  size_t begin = start_end;
  while (begin < t.size() && IsBlank(t[begin])) ++begin;
  size_t depth = 1;
  size_t i = begin;
  while (i < t.size()) {
    const size_t lt = t.find('<', i);
    if (lt == std::string_view::npos) return false;
    size_t k = lt + 1;
    while (k < t.size() && IsBlank(t[k])) ++k;
    bool closing = false;
    const size_t end = TagEnd(t, lt, closing);
    if (end == std::string_view::npos) return false;
    if (k < t.size() && t[k] == '/') {
      if (--depth == 0) {
        size_t stop = lt;
        while (stop > begin && IsBlank(t[stop - 1])) --stop;
        content = t.substr(begin, stop - begin);
        return true;
      }
    } else if (k < t.size() && t[k] != '!' && t[k] != '?' && !closing) {
      ++depth;
    }
    i = end;
  }
  return false;
}

}  // namespace

bool FindXmlElement(std::string_view path, int occurrence, std::string_view text,
                    std::string_view& content) {
  if (path.size() > kXmlElementPathMax || occurrence < 0) return false;
  std::string_view scope = text;
  while (true) {
    const size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (name.empty()) return false;
    int count = 0;
    bool found = false;
    for (size_t pos = scope.find('<'); pos != std::string_view::npos;
         pos = scope.find('<', pos + 1)) {
      if (!TagHasName(scope, pos, name)) continue;
      if (last && count++ != occurrence) continue;
      std::string_view inner;
      if (!ElementContent(scope, pos, inner)) return false;
      found = true;
      scope = inner;
      break;
    }
    if (!found) return false;
    if (last) {
      content = scope;
      return true;
    }
    path.remove_prefix(slash + 1);
  }
}

bool GetXmlElementText(std::string_view path, bool strip_tags, std::string_view text,
                       std::string& out, size_t buffer_size) {
  out.clear();
  std::string_view content;
  if (!FindXmlElement(path, 0, text, content)) return false;
  if (!strip_tags) {
    out.assign(content);
  } else {
    size_t i = 0;
    while (i < content.size()) {
      if (content[i] != '<') {
        out.push_back(content[i++]);
        continue;
      }
      bool self_closing = false;
      const size_t end = TagEnd(content, i, self_closing);
      if (end == std::string_view::npos) break;
      i = end;
      while (i < content.size() && IsBlank(content[i])) ++i;
    }
    while (!out.empty() && IsBlank(out.back())) out.pop_back();
  }
  const size_t room = buffer_size > 0 ? buffer_size - 1 : 0;
  if (out.size() > room) out.resize(room);
  return true;
}

void RemoveCRLF(std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      ++i;
      while (i < text.size() && IsBlank(text[i])) ++i;
      continue;
    }
    out.push_back(text[i++]);
  }
  text.swap(out);
}

std::string EscapeMessageID(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (IsAlnum(c) || c == '.' || c == '-' || c == '_' || c == ':') {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += "-x";
      out.push_back(NibbleToHex(b >> 4));
      out.push_back(NibbleToHex(b & 0x0F));
      out += "x-";
    }
  }
  return out;
}

std::string UnescapeMessageID(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (in.size() - i >= 6 && in[i] == '-' && in[i + 1] == 'x' && in[i + 4] == 'x' &&
        in[i + 5] == '-') {
      if (IsHexDigit(in[i + 2]) && IsHexDigit(in[i + 3])) {
        out.push_back(static_cast<char>(HexDigitValue(in[i + 2]) * 16 + HexDigitValue(in[i + 3])));
        i += 6;
        continue;
      }
    }
    out.push_back(in[i++]);
  }
  return out;
}

// ---- Tracking ----

namespace {

std::mutex g_month_lock;
int g_remembered_month = 0;  // year * 100 + month; 0 = none yet

std::string VaspOutDirectory() {
  const std::string program = ProgramDirectory();
  return program + platform::FindNameNoCase(program, "VASPOUT").value_or("VASPOUT") + "/";
}

void PreviousMonth(int& year, int& month) {
  if (--month < 1) {
    month = 12;
    --year;
  }
}

bool IsTrackingFileName(std::string_view name) {
  if (name.size() < 8 || !platform::EqualsNoCase(name.substr(0, 2), "ID")) return false;
  for (size_t i = 2; i < 8; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return name.size() == 8 || name[8] == '.';
}

// Deletes the tracking files of months before the previous one.
void DeleteOldTrackingFiles(const std::string& dir, int year, int month) {
  const std::string current = Mm7TrackingBaseName(year, month);
  PreviousMonth(year, month);
  const std::string previous = Mm7TrackingBaseName(year, month);
  for (const auto& e : platform::ListDirectory(dir, "ID*")) {
    if (e.is_directory || !IsTrackingFileName(e.name)) continue;
    const std::string_view stem = std::string_view(e.name).substr(0, 8);
    if (platform::EqualsNoCase(stem, current) || platform::EqualsNoCase(stem, previous)) continue;
    std::remove((dir + e.name).c_str());
  }
}

bool OpenTracking(const std::string& base, IndexFile& file, unsigned access) {
  return IndexFileOpen(base.c_str(), &file, access) != 0;
}

bool LookUp(const std::string& base, std::string_view peer_id, std::string& own_id) {
  IndexFile file{};
  if (!OpenTracking(base, file, INDEX_FILE_READ)) return false;
  std::array<char, kMm7TrackingRecordSize> record{};
  const std::string key(peer_id.substr(0, kMm7TrackingPeerIdMax));
  const bool found = IndexFileFindRecord(&file, key.c_str(), record.data()) != 0;
  IndexFileClose(&file);
  if (!found) return false;
  const char* own = record.data() + kMm7TrackingOwnIdOffset;
  own_id.assign(own, strnlen(own, kMm7TrackingOwnIdMax));
  return true;
}

}  // namespace

std::string Mm7TrackingBaseName(int year, int month) {
  return StringPrintf("ID%04d%02d", year, month);
}

void ResetMm7TrackingMonthForTesting() {
  std::lock_guard<std::mutex> lock(g_month_lock);
  g_remembered_month = 0;
}

bool AddMM7MessageIDTracking(std::string_view peer_id, std::string_view own_id) {
  if (peer_id.empty()) return false;
  const platform::LocalTime now = platform::LocalNow();
  const std::string dir = VaspOutDirectory();
  platform::EnsureDirectory(dir);
  {
    std::lock_guard<std::mutex> lock(g_month_lock);
    const int month = now.year * 100 + now.month;
    if (month != g_remembered_month) {
      g_remembered_month = month;
      DeleteOldTrackingFiles(dir, now.year, now.month);
    }
  }
  const std::string base = dir + Mm7TrackingBaseName(now.year, now.month);
  IndexFile file{};
  if (!OpenTracking(base, file, INDEX_FILE_READ_WRITE)) {
    const bool any = platform::FindNameNoCase(dir, Mm7TrackingBaseName(now.year, now.month) + ".K2A") ||
                     platform::FindNameNoCase(dir, Mm7TrackingBaseName(now.year, now.month) + ".K2I");
    if (any) return false;
    if (IndexFileCreate(base.c_str(), static_cast<int>(kMm7TrackingRecordSize), 255, &file) == 0 &&
        !OpenTracking(base, file, INDEX_FILE_READ_WRITE)) {
      return false;
    }
  }
  std::array<char, kMm7TrackingRecordSize> record{};
  const std::string_view peer = peer_id.substr(0, kMm7TrackingPeerIdMax);
  const std::string_view own = own_id.substr(0, kMm7TrackingOwnIdMax);
  std::memcpy(record.data(), peer.data(), peer.size());
  std::memcpy(record.data() + kMm7TrackingOwnIdOffset, own.data(), own.size());
  const bool ok = IndexFileInsertRecord(&file, record.data()) != 0;
  IndexFileClose(&file);
  return ok;
}

bool FindMM7MessageIDTracking(std::string_view peer_id, std::string& own_id) {
  WriteDebugLogRelay(kTrackingLog, peer_id);
  if (peer_id.empty()) return false;
  const std::string dir = VaspOutDirectory();
  platform::EnsureDirectory(dir);
  platform::LocalTime now = platform::LocalNow();
  int year = now.year;
  int month = now.month;
  std::string found;
  bool hit = LookUp(dir + Mm7TrackingBaseName(year, month), peer_id, found);
  if (!hit) {
    PreviousMonth(year, month);
    hit = LookUp(dir + Mm7TrackingBaseName(year, month), peer_id, found);
  }
  if (!hit) return false;
  WriteDebugLogRelay(kTrackingLog, found);
  own_id = found;
  return true;
}

}  // namespace gw
