#include "smpp/options.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/ini.h"
#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"

namespace oskelt {
namespace {

constexpr int64_t kRecheckMs = 15000;
constexpr size_t kMaxOptionLength = 255;

struct OptionEntry {
  uint16_t tag = 0;
  SmppOptionInfo info;
};
using OptionTable = std::vector<OptionEntry>;

struct OptionsState {
  std::mutex mu;
  std::shared_ptr<const OptionTable> table;
  bool checked = false;
  int64_t last_check_ms = 0;
  struct timespec mtime {};
};

OptionsState& State() {
  static OptionsState state;
  return state;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Leading hexadecimal digits as a 16-bit tag; *rest is what follows.
uint16_t ParseTag(std::string_view text, std::string_view* rest) {
  uint32_t tag = 0;
  size_t i = 0;
  while (i < text.size() && IsHex(text[i])) {
    tag = (tag << 4 | static_cast<uint32_t>(gw::HexDigitValue(text[i]))) & 0xFFFF;
    ++i;
  }
  if (rest) *rest = text.substr(i);
  return static_cast<uint16_t>(tag);
}

// The digits at the front of text as a number (0 when none), *rest after them.
long ParseDigits(std::string_view text, std::string_view* rest = nullptr) {
  size_t i = 0;
  long v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (v < 100000000) v = v * 10 + (text[i] - '0');
    ++i;
  }
  if (rest) *rest = text.substr(i);
  return v;
}

bool StartsWithNoCase(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && platform::EqualsNoCase(text.substr(0, word.size()), word);
}

std::shared_ptr<const OptionTable> BuildTable(const std::string& path) {
  auto table = std::make_shared<OptionTable>();
  for (auto& [name, value] : platform::GetProfileSection(path, kOptionsSection)) {
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (v.empty() || !IsHex(v.front())) continue;
    OptionEntry e;
    std::string_view rest;
    e.tag = ParseTag(v, &rest);
    e.info.name = name.substr(0, kMaxOptionText);
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    size_t comma = rest.find(',');
    e.info.type = std::string(Trim(rest.substr(0, comma))).substr(0, kMaxOptionText);
    if (comma != std::string_view::npos) {
      e.info.length = static_cast<int>(ParseDigits(Trim(rest.substr(comma + 1))));
    }
    table->push_back(std::move(e));
  }
  return table;
}

// The table in force, reloaded when due.
std::shared_ptr<const OptionTable> CurrentTable() {
  OptionsState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  const int64_t now = platform::MonotonicMs();
  if (!s.table || !s.checked || now - s.last_check_ms > kRecheckMs) {
    s.checked = true;
    s.last_check_ms = now;
    const std::string path = platform::ProgramPath("GORVAN.INI");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      bool changed = st.st_mtim.tv_sec != s.mtime.tv_sec || st.st_mtim.tv_nsec != s.mtime.tv_nsec;
      if (!s.table || changed) {
        s.mtime = st.st_mtim;
        s.table = BuildTable(path);
        std::fputs("Reloading SMPPOptions Table\r\n", stderr);
      }
    }
  }
  return s.table;
}

void PutBe(PduWriter& w, uint64_t value, size_t octets) {
  for (size_t i = octets; i > 0; --i) {
    w.U8(i > 8 ? 0 : static_cast<uint8_t>(value >> (8 * (i - 1))));
  }
}

}  // namespace

bool LookupSmppOptionByTag(uint16_t tag, SmppOptionInfo& out) {
  std::shared_ptr<const OptionTable> table = CurrentTable();
  if (!table) return false;
  for (const OptionEntry& e : *table) {
    if (e.tag == tag) {
      out = e.info;
      return true;
    }
  }
  return false;
}

void ResetOptionsTableForTesting() {
  OptionsState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.table.reset();
  s.checked = false;
  s.mtime = {};
}

std::string ReadOptionEntry(std::string_view name) {
  return gw::GatewayIniString(kOptionsSection, name, "", 500);
}

bool AppendOptionTlv(std::string_view entry, std::string_view value, PduWriter& w) {
  std::string_view rest;
  if (entry.empty() || !IsHex(entry.front())) return false;
  const uint16_t tag = ParseTag(entry, &rest);
  if (tag == 0) return false;
  rest = Trim(rest);
  if (!rest.empty() && rest.front() == ',') rest = Trim(rest.substr(1));
  if (StartsWithNoCase(rest, "string")) {
    rest = Trim(rest.substr(6));
    if (!rest.empty() && rest.front() == ',') rest = Trim(rest.substr(1));
    long length = ParseDigits(rest);
    if (length > 0) {
      size_t n = static_cast<size_t>(length) > kMaxOptionLength ? kMaxOptionLength
                                                                : static_cast<size_t>(length);
      w.U16(tag);
      w.U16(static_cast<uint16_t>(n));
      for (size_t i = 0; i < n; ++i) w.U8(i < value.size() ? static_cast<uint8_t>(value[i]) : 0);
    } else {
      w.Tlv(tag, value);
    }
    return true;
  }
  if (StartsWithNoCase(rest, "integer")) {
    rest = Trim(rest.substr(7));
    if (!rest.empty() && rest.front() == ',') rest = Trim(rest.substr(1));
    long length = ParseDigits(rest);
    const uint64_t number = static_cast<uint64_t>(ParseDigits(Trim(value)));
    size_t n = length > 0 ? static_cast<size_t>(length) : (number <= 255 ? 1 : 2);
    if (n > kMaxOptionLength) n = kMaxOptionLength;
    // The value fills exactly the octets the length announces.
    w.U16(tag);
    w.U16(static_cast<uint16_t>(n));
    PutBe(w, number, n);
    return true;
  }
  w.U16(tag);
  w.U16(static_cast<uint16_t>(value.size() + 1));
  w.Bytes(value);
  w.U8(0);
  return true;
}

void AppendOptionTlvs(std::string_view extra, PduWriter& w, OptionEntryReader reader) {
  size_t pos = 0;
  while (true) {
    size_t at = gw::FindTextNoCase(extra.substr(pos), kOptionPrefix);
    if (at == std::string_view::npos) return;
    pos += at + kOptionPrefix.size();
    size_t eq = extra.find('=', pos);
    if (eq == std::string_view::npos) return;
    std::string_view name = extra.substr(pos, eq - pos).substr(0, kMaxOptionText);
    size_t v = eq + 1;
    while (v < extra.size() && extra[v] == ' ') ++v;
    size_t end = extra.find(';', v);
    std::string_view value =
        extra.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v)
            .substr(0, kMaxOptionText);
    if (!name.empty()) AppendOptionTlv(reader(name), value, w);
    if (end == std::string_view::npos) return;
    pos = end + 1;
  }
}

void AppendDefaultOptionTlvs(std::string_view defaults, std::string_view extra, bool prefixed_only,
                             PduWriter& w, OptionEntryReader reader) {
  size_t pos = 0;
  while (pos < defaults.size()) {
    size_t end = defaults.find(';', pos);
    std::string_view pair =
        defaults.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? defaults.size() : end + 1;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(pair.substr(0, eq)).substr(0, kMaxOptionText);
    std::string_view value = Trim(pair.substr(eq + 1)).substr(0, kMaxOptionText);
    if (name.empty()) continue;
    std::string probe;
    if (prefixed_only) probe = kOptionPrefix;
    probe.append(name);
    probe.push_back('=');
    if (gw::FindTextNoCase(extra, probe) != std::string_view::npos) continue;
    AppendOptionTlv(reader(name), value, w);
  }
}

void AppendReceivedOption(const SmppOptionInfo& info, std::span<const uint8_t> value,
                          std::string& extra, size_t max_len) {
  std::string item;
  if (!extra.empty()) item = "; ";
  item += kOptionPrefix;
  item += info.name;
  item.push_back('=');
  std::string_view type = Trim(info.type);
  if (StartsWithNoCase(type, "string")) {
    if (!value.empty() && value.size() <= kMaxOptionText) {
      item.append(reinterpret_cast<const char*>(value.data()), value.size());
    }
  } else if (StartsWithNoCase(type, "integer")) {
    if (value.size() == 1) {
      item += std::to_string(value[0]);
    } else if (value.size() == 2) {
      item += std::to_string(ReadBe16(value.data()));
    }
  } else {
    size_t n = 0;
    while (n < value.size() && value[n] != 0) ++n;
    item.append(reinterpret_cast<const char*>(value.data()), n);
  }
  // Received text must not open a parameter of its own.
  size_t value_start = item.find('=') + 1;
  for (size_t i = value_start; i < item.size(); ++i) {
    if (item[i] == ';') item[i] = ',';
    if (item[i] == '=') item[i] = ':';
    if (static_cast<unsigned char>(item[i]) < 0x20) item[i] = ' ';
  }
  extra += item;
  if (extra.size() > max_len) extra.resize(max_len);
}

}  // namespace oskelt
