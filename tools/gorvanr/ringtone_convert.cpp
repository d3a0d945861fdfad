#include <cctype>
#include <string>

#include "core/strings.h"
#include "tools/gorvanr/ringtone_formats.h"

namespace gorvanr {
namespace {

// Whether the text is hexadecimal digit pairs (blanks between them) whose
// first octets open a ring-tone programming command.
bool LooksLikeSmartMessagingHex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (IsBlank(c)) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    if (digits.size() < 4) digits.push_back(c);
  }
  if (digits.size() < 4) return false;
  const int commands = gw::HexDigitValue(digits[0]) * 16 + gw::HexDigitValue(digits[1]);
  const int second = gw::HexDigitValue(digits[2]) * 16 + gw::HexDigitValue(digits[3]);
  const int command = second >> 1;
  return commands >= 1 && commands <= 4 &&
         (command == 0x25 || command == 0x22 || command == 0x1D);  // programming, Unicode, sound
}

}  // namespace

ToneFormat DetectToneFormat(std::string_view data) {
  if (data.substr(0, 4) == "MThd") return ToneFormat::kMidi;
  if (LooksLikeSmartMessagingHex(data)) return ToneFormat::kSmartMessaging;
  if (gw::FindTextNoCase(data, "MELODY:") != std::string_view::npos) return ToneFormat::kIMelody;
  return ToneFormat::kRtttl;
}

bool ReadTone(std::string_view data, ToneFormat format, Melody& melody, std::string& error) {
  switch (format) {
    case ToneFormat::kMidi:
      return ReadMidiFile(data, melody, error);
    case ToneFormat::kSmartMessaging:
      return ReadSmartMessagingHex(data, melody, error);
    case ToneFormat::kIMelody:
      return ReadIMelody(data, melody, error);
    case ToneFormat::kRtttl:
      return ReadRtttl(data, melody, error);
  }
  return false;
}

std::optional<ToneFormat> OutputFormatOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext;
  for (char c : name.substr(dot + 1))
    ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (ext == "mid" || ext == "midi") return ToneFormat::kMidi;
  if (ext == "imy") return ToneFormat::kIMelody;
  if (ext == "nok") return ToneFormat::kSmartMessaging;
  return std::nullopt;
}

bool ConvertTone(std::string_view input, ToneFormat target, std::string& output,
                 std::string& error) {
  if (input.size() > kMaxToneBytes) {
    error = "the tone is larger than " + std::to_string(kMaxToneBytes) + " bytes";
    return false;
  }
  Melody melody;
  if (!ReadTone(input, DetectToneFormat(input), melody, error)) return false;
  switch (target) {
    case ToneFormat::kMidi:
      output = WriteMidiFile(melody);
      return true;
    case ToneFormat::kIMelody:
      output = WriteIMelody(melody);
      return true;
    case ToneFormat::kSmartMessaging: {
      std::string octets;
      if (!WriteSmartMessaging(melody, octets, error)) return false;
      output = gw::OctetsHex(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(octets.data()), octets.size()));
      return true;
    }
    case ToneFormat::kRtttl:
      break;
  }
  error = "RTTTL is not written";
  return false;
}

}  // namespace gorvanr
