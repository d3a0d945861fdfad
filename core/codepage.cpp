#include "core/codepage.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/strings.h"
#include "platform/os/dir_list.h"

namespace gw {

const std::string_view kBuiltInCharsets =
    "[Charset]\r\n"
    "iso-8859-1=1252\r\n"
    "us-ascii=1252\r\n"
    "big5=950\r\n"
    "big-5=950\r\n"
    "gbk=936\r\n"
    "gb2312=936\r\n"
    "gb2312-80=936\r\n"
    "shift-jis=932\r\n"
    "shift_jis=932\r\n"
    "iso-8859-2=1250\r\n"
    "iso-8859-4=1257\r\n"
    "iso-8859-5=1251\r\n"
    "iso-8859-6=1256\r\n"
    "iso-8859-7=1253\r\n"
    "iso-8859-8=1255\r\n"
    "iso-8859-9=1254\r\n";

namespace {

constexpr size_t kMaxCodePageUnits = 16384;
constexpr int kMaxAliasSteps = 11;

// The system's charset database: a name gives a code page or is an alias of
// another name.
struct CharsetEntry {
  std::string_view name;
  int code_page;
  std::string_view alias_for;
};

constexpr CharsetEntry kCharsetDatabase[] = {
    {"utf-8", kCodePageUtf8, {}},
    {"utf-7", 65000, {}},
    {"windows-1250", 1250, {}},
    {"windows-1251", 1251, {}},
    {"windows-1252", 1252, {}},
    {"windows-1253", 1253, {}},
    {"windows-1254", 1254, {}},
    {"windows-1255", 1255, {}},
    {"windows-1256", 1256, {}},
    {"windows-1257", 1257, {}},
    {"windows-1258", 1258, {}},
    {"windows-874", 874, {}},
    {"x-cp1250", 0, "windows-1250"},
    {"x-cp1251", 0, "windows-1251"},
    {"ibm866", 866, {}},
    {"cp866", 0, "ibm866"},
    {"koi8-r", 20866, {}},
    {"koi8-u", 21866, {}},
    {"iso-8859-1", 1252, {}},
    {"latin1", 0, "iso-8859-1"},
    {"iso-8859-3", 28593, {}},
    {"iso-8859-13", 28603, {}},
    {"iso-8859-15", 28605, {}},
    {"shift_jis", 932, {}},
    {"x-sjis", 0, "shift_jis"},
    {"csshiftjis", 0, "shift_jis"},
    {"euc-jp", 51932, {}},
    {"iso-2022-jp", 50220, {}},
    {"euc-kr", 51949, {}},
    {"ks_c_5601-1987", 949, {}},
    {"gb18030", 54936, {}},
    {"big5", 950, {}},
};

// The iconv name of a code page, empty when there is none.
std::string IconvName(int code_page) {
  if ((code_page >= 1250 && code_page <= 1258) || code_page == 874 || code_page == 866 ||
      code_page == 932 || code_page == 936 || code_page == 949 || code_page == 950) {
    return "CP" + std::to_string(code_page);
  }
  if (code_page >= 28591 && code_page <= 28599) {
    return "ISO-8859-" + std::to_string(code_page - 28590);
  }
  switch (code_page) {
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    case 50220:
      return "ISO-2022-JP";
    case 51932:
      return "EUC-JP";
    case 51949:
      return "EUC-KR";
    case 54936:
      return "GB18030";
    case 65000:
      return "UTF-7";
    case kCodePageUtf8:
      return "UTF-8";
    default:
      return {};
  }
}

// Conversion descriptors are not safe to share between threads, and opening
// one is slow; each thread keeps the ones it used.
class ConverterCache {
 public:
  ~ConverterCache() {
    for (auto& [key, cd] : converters_) iconv_close(cd);
  }
  // A descriptor in its initial state, or nullptr when iconv lacks the pair.
  iconv_t Get(int code_page, bool to_code_page) {
    auto key = std::make_pair(code_page, to_code_page);
    auto it = converters_.find(key);
    if (it == converters_.end()) {
      std::string name = IconvName(code_page);
      iconv_t cd = reinterpret_cast<iconv_t>(-1);
      if (!name.empty()) {
        cd = to_code_page ? iconv_open(name.c_str(), "UTF-16LE")
                          : iconv_open("UTF-16LE", name.c_str());
      }
      it = converters_.emplace(key, cd).first;
    }
    if (it->second == reinterpret_cast<iconv_t>(-1)) return nullptr;
    iconv(it->second, nullptr, nullptr, nullptr, nullptr);
    return it->second;
  }

 private:
  std::map<std::pair<int, bool>, iconv_t> converters_;
};

iconv_t Converter(int code_page, bool to_code_page) {
  thread_local ConverterCache cache;
  return cache.Get(code_page, to_code_page);
}

std::string_view UpToNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

// Decodes code-page text into at most max_units units. False when the code
// page cannot be converted.
bool DecodeCodePage(std::string_view text, int code_page, size_t max_units, std::u16string& units) {
  units.clear();
  iconv_t cd = Converter(code_page, false);
  if (!cd) return false;
  text = UpToNul(text);
  std::string bytes(std::min(max_units, text.size() * 2 + 2) * 2, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* out = bytes.data();
  size_t out_left = bytes.size();
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;  // E2BIG: the units are full
    // A byte the code page does not define, or a sequence cut off at the end.
    if (out_left < 2) break;
    uint16_t unit = code_page == kCodePageWindows1252 ? static_cast<uint8_t>(*in) : '?';
    out[0] = static_cast<char>(unit & 0xFF);
    out[1] = static_cast<char>(unit >> 8);
    out += 2;
    out_left -= 2;
    ++in;
    --in_left;
  }
  // A decoder may hold back a character to see whether a combining mark follows.
  iconv(cd, nullptr, nullptr, &out, &out_left);
  size_t produced = (bytes.size() - out_left) / 2;
  units.resize(produced);
  for (size_t i = 0; i < produced; ++i) {
    units[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                     (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return true;
}

// Encodes units into the code page, within max_bytes. 0 on success, else the
// errno value of the failure.
int EncodeCodePage(const std::u16string& units, int code_page, size_t max_bytes,
                   std::string& result) {
  iconv_t cd = Converter(code_page, true);
  if (!cd) return EINVAL;
  std::string in_bytes(units.size() * 2, '\0');
  for (size_t i = 0; i < units.size(); ++i) {
    in_bytes[2 * i] = static_cast<char>(units[i] & 0xFF);
    in_bytes[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
  // No code page needs more than eight bytes a unit, shift sequences included.
  result.assign(std::min(max_bytes, units.size() * 8 + 16), '\0');
  char* in = in_bytes.data();
  size_t in_left = in_bytes.size();
  char* out = result.data();
  size_t out_left = result.size();
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) return errno;
    // A character the code page lacks (a whole pair when it is one).
    size_t skip = 2;
    uint16_t u = static_cast<uint8_t>(in[0]) | (static_cast<uint8_t>(in[1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && in_left >= 4) {
      uint16_t next = static_cast<uint8_t>(in[2]) | (static_cast<uint8_t>(in[3]) << 8);
      if (next >= 0xDC00 && next <= 0xDFFF) skip = 4;
    }
    // Return a stateful encoding to its initial state before the plain '?'.
    if (iconv(cd, nullptr, nullptr, &out, &out_left) == static_cast<size_t>(-1)) return errno;
    if (out_left < 1) return E2BIG;
    *out++ = '?';
    --out_left;
    in += skip;
    in_left -= skip;
  }
  if (iconv(cd, nullptr, nullptr, &out, &out_left) == static_cast<size_t>(-1)) return errno;
  result.resize(result.size() - out_left);
  return 0;
}

}  // namespace

int CharsetToCodePage(std::string_view name, bool built_in_only) {
  if (name.empty()) return 0;
  std::string needle(name);
  needle.push_back('=');
  size_t at = FindTextNoCase(kBuiltInCharsets, needle);
  if (at != std::string_view::npos) {
    size_t pos = at + needle.size();
    while (pos < kBuiltInCharsets.size() && kBuiltInCharsets[pos] == ' ') ++pos;
    int code_page = 0;
    while (pos < kBuiltInCharsets.size() && kBuiltInCharsets[pos] >= '0' &&
           kBuiltInCharsets[pos] <= '9') {
      code_page = code_page * 10 + (kBuiltInCharsets[pos++] - '0');
    }
    if (code_page != 0) return code_page;
  }
  if (built_in_only) return 0;
  std::string_view current = name;
  for (int step = 0; step < kMaxAliasSteps; ++step) {
    const CharsetEntry* found = nullptr;
    for (const auto& entry : kCharsetDatabase) {
      if (platform::EqualsNoCase(entry.name, current)) {
        found = &entry;
        break;
      }
    }
    if (!found) return 0;
    if (found->alias_for.empty()) return found->code_page;
    current = found->alias_for;
  }
  return 0;
}

bool IsCodePageSupported(int code_page) {
  return Converter(code_page, true) != nullptr;
}

size_t Utf8ToWindows1252(std::string& text, size_t buffer_size) {
  if (buffer_size == 0) return 0;
  std::u16string units;
  Utf8ToUcs2(text, units, kMaxTextUnits);
  std::string result;
  if (EncodeCodePage(units, kCodePageWindows1252, buffer_size - 1, result) != 0) return 0;
  text = std::move(result);
  return text.size();
}

bool UTF8ToLocalString(std::string& text, size_t buffer_size, int code_page,
                       const EncodingLog& log) {
  std::u16string units;
  Utf8ToUcs2(text, units, kMaxTextUnits);
  if (code_page == kCodePageArabic) {
    for (auto& u : units) {
      if (u >= 0x0660 && u <= 0x0669) u = static_cast<char16_t>('0' + (u - 0x0660));
    }
  }
  std::string result;
  int error = buffer_size == 0 ? E2BIG : EncodeCodePage(units, code_page, buffer_size - 1, result);
  if (error != 0) {
    if (log) {
      log("UTF8ToLocalString",
          StringPrintf("Error %u from WideCharToMultiByte", static_cast<unsigned>(error)));
    }
    return false;
  }
  text = std::move(result);
  return true;
}

size_t Windows1252ToUtf8(std::string& text, size_t buffer_size) {
  std::u16string units;
  if (!DecodeCodePage(text, kCodePageWindows1252, kMaxTextUnits, units)) return text.size();
  std::string result;
  Ucs2ToUtf8(units, result, buffer_size);
  text = std::move(result);
  return text.size();
}

size_t CodePageToUtf8(std::string& text, size_t buffer_size, int code_page) {
  std::u16string units;
  if (!DecodeCodePage(text, code_page, kMaxCodePageUnits, units)) return text.size();
  std::string result;
  Ucs2ToUtf8(units, result, buffer_size);
  text = std::move(result);
  return text.size();
}

}  // namespace gw
