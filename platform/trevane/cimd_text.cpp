#include "platform/trevane/cimd_text.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/gsm7.h"

namespace trevane {
namespace {

// The CIMD2 form of every septet of the default alphabet; an empty entry is
// the septet's own ASCII character.
constexpr std::array<std::string_view, 128> kSeptetForms = [] {
  std::array<std::string_view, 128> t{};
  t[0x00] = "_Oa";
  t[0x01] = "_L-";
  t[0x02] = "$";
  t[0x03] = "_Y-";
  t[0x04] = "_e`";
  t[0x05] = "_e'";
  t[0x06] = "_u`";
  t[0x07] = "_i`";
  t[0x08] = "_o`";
  t[0x09] = "_C,";
  t[0x0B] = "_O/";
  t[0x0C] = "_o/";
  t[0x0E] = "_A*";
  t[0x0F] = "_a*";
  t[0x10] = "_gd";
  t[0x11] = "_--";
  t[0x12] = "_gf";
  t[0x13] = "_gg";
  t[0x14] = "_gl";
  t[0x15] = "_go";
  t[0x16] = "_gp";
  t[0x17] = "_gi";
  t[0x18] = "_gs";
  t[0x19] = "_gt";
  t[0x1A] = "_gx";
  t[0x1B] = "_XX";
  t[0x1C] = "_AE";
  t[0x1D] = "_ae";
  t[0x1E] = "_ss";
  t[0x1F] = "_E'";
  t[0x24] = "_ox";
  t[0x40] = "_!!";
  t[0x5B] = "_A\"";
  t[0x5C] = "_O\"";
  t[0x5D] = "_N~";
  t[0x5E] = "_U\"";
  t[0x5F] = "_so";
  t[0x60] = "_??";
  t[0x7B] = "_a\"";
  t[0x7C] = "_o\"";
  t[0x7D] = "_n~";
  t[0x7E] = "_u\"";
  t[0x7F] = "_a`";
  return t;
}();

// The septet written as "_" and the two marks, or -1.
int SeptetOfMarks(char a, char b) {
  for (size_t s = 0; s < kSeptetForms.size(); ++s) {
    const std::string_view f = kSeptetForms[s];
    if (f.size() == 3 && f[1] == a && f[2] == b) return static_cast<int>(s);
  }
  return -1;
}

// The septet a plain character stands for, or -1 when it stands for none.
int SeptetOfChar(char c) {
  if (c == '@') return 0x00;  // also accepted bare
  if (c == '$') return 0x02;
  if (c == '\n' || c == '\r') return static_cast<unsigned char>(c);
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u > 0x7E) return -1;
  return kSeptetForms[u].empty() ? u : -1;
}

void AppendSeptets(std::initializer_list<uint8_t> septets, std::string& out) {
  std::string piece;
  const std::vector<uint8_t> v(septets);
  gw::GsmToUtf8(std::span<const uint8_t>(v.data(), v.size()), piece, 16);
  out += piece;
}

void AppendLatin1(unsigned char c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string SeptetsToCimdText(std::string_view septets) {
  std::string out;
  out.reserve(septets.size() * 2);
  for (char c : septets) {
    const auto s = static_cast<unsigned char>(c) & 0x7F;
    const std::string_view form = kSeptetForms[s];
    if (form.empty()) {
      out.push_back(static_cast<char>(s));
    } else {
      out += form;
    }
  }
  return out;
}

bool Utf8ToCimdText(std::string_view utf8, std::string& out, size_t max_septets) {
  out.clear();
  if (gw::CountGsmSeptets(utf8) > max_septets) return false;
  std::vector<uint8_t> septets(max_septets);
  const size_t n = gw::Utf8ToGsm(utf8, std::span<uint8_t>(septets.data(), septets.size()));
  out = SeptetsToCimdText(std::string_view(reinterpret_cast<const char*>(septets.data()), n));
  return true;
}

std::string CimdTextToUtf8(std::string_view text) {
  std::string out;
  bool escape = false;
  for (size_t i = 0; i < text.size(); ++i) {
    int septet = -1;
    size_t used = 1;
    if (text[i] == '_' && i + 2 < text.size()) {
      if (text[i + 1] == 'X' && text[i + 2] == 'X') {
        escape = true;
        i += 2;
        continue;
      }
      septet = SeptetOfMarks(text[i + 1], text[i + 2]);
      if (septet >= 0) used = 3;
    }
    if (septet < 0) septet = SeptetOfChar(text[i]);
    if (septet >= 0) {
      if (escape) {
        AppendSeptets({gw::kGsmEscape, static_cast<uint8_t>(septet)}, out);
      } else {
        AppendSeptets({static_cast<uint8_t>(septet)}, out);
      }
    } else if (!escape) {
      AppendLatin1(static_cast<unsigned char>(text[i]), out);
    }
    escape = false;
    i += used - 1;
  }
  return out;
}

}  // namespace trevane
