// RTTTL: a name, the defaults (d= note length, o= octave, b= tempo) and the
// notes, the three separated by ':', the notes by ','. A note is an
// optional length (1, 2, 4, 8, 16 or 32), a letter (c d e f g a b, h for b,
// p for a pause), an optional '#', an optional dot and an optional octave
// digit (the dot may also follow the octave). The A of octave 4 is 440 Hz.
#include <cctype>
#include <string>

#include "tools/gorvanr/ringtone_formats.h"

namespace gorvanr {
namespace {

constexpr unsigned kDefaultLength = 4;
constexpr int kDefaultOctave = 6;
constexpr unsigned kDefaultBeat = 63;
constexpr int kLowestOctave = 1;
constexpr int kHighestOctave = 8;

// A decimal number of at most six digits at the start of s; false without
// one.
bool TakeNumber(std::string_view& s, unsigned& value) {
  size_t n = 0;
  value = 0;
  while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) {
    if (n == 6) return false;
    value = value * 10 + static_cast<unsigned>(s[n] - '0');
    ++n;
  }
  s.remove_prefix(n);
  return n > 0;
}

bool ValidLength(unsigned length) {
  return length == 1 || length == 2 || length == 4 || length == 8 || length == 16 || length == 32;
}

// The pitch class of a note letter, kRest for a pause, -2 for anything else.
int PitchClass(char letter) {
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  if (lower == 'h') return 11;
  if (lower == 'p') return kRest;
  const int pitch_class = LetterPitchClass(lower);
  return pitch_class >= 0 ? pitch_class : -2;
}

struct Defaults {
  unsigned length = kDefaultLength;
  int octave = kDefaultOctave;
  unsigned beat = kDefaultBeat;
};

bool ReadDefaults(std::string_view text, Defaults& d, std::string& error) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = TrimBlanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      error = "a default without '=': " + std::string(item.substr(0, 20));
      return false;
    }
    const std::string_view key = TrimBlanks(item.substr(0, eq));
    std::string_view value = TrimBlanks(item.substr(eq + 1));
    if (key.size() != 1) continue;  // a setting of another dialect
    const char k = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    if (k != 'd' && k != 'o' && k != 'b') continue;  // loop, style: not kept
    unsigned number = 0;
    if (!TakeNumber(value, number) || !value.empty()) {
      error = std::string("the default ") + k + "= is not a number";
      return false;
    }
    if (k == 'd') {
      if (!ValidLength(number)) {
        error = "the default length d=" + std::to_string(number) + " is not a note length";
        return false;
      }
      d.length = number;
    } else if (k == 'o') {
      if (number < kLowestOctave || number > kHighestOctave) {
        error = "the default octave o=" + std::to_string(number) + " is out of range";
        return false;
      }
      d.octave = static_cast<int>(number);
    } else {
      if (number == 0) {
        error = "the tempo b=0 is not a tempo";
        return false;
      }
      d.beat = number;
    }
  }
  return true;
}

bool ReadNote(std::string_view text, const Defaults& d, Melody& melody, std::string& error) {
  const std::string_view original = text;
  unsigned length = d.length;
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front()))) {
    if (!TakeNumber(text, length) || !ValidLength(length)) {
      error = "note '" + std::string(original.substr(0, 12)) + "' has no valid length";
      return false;
    }
  }
  if (text.empty() || PitchClass(text.front()) == -2) {
    error = "note '" + std::string(original.substr(0, 12)) + "' has no note letter";
    return false;
  }
  int pitch_class = PitchClass(text.front());
  text.remove_prefix(1);
  if (!text.empty() && text.front() == '#') {
    if (pitch_class != kRest) ++pitch_class;
    text.remove_prefix(1);
  }
  bool dotted = false;
  int octave = d.octave;
  if (!text.empty() && text.front() == '.') {
    dotted = true;
    text.remove_prefix(1);
  }
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front()))) {
    octave = text.front() - '0';
    text.remove_prefix(1);
    if (octave < kLowestOctave || octave > kHighestOctave) {
      error = "note '" + std::string(original.substr(0, 12)) + "' has an octave out of range";
      return false;
    }
  }
  if (!dotted && !text.empty() && text.front() == '.') {
    dotted = true;
    text.remove_prefix(1);
  }
  if (!text.empty()) {
    error = "note '" + std::string(original.substr(0, 12)) + "' is not a note";
    return false;
  }
  uint32_t ticks = kTicksPerWhole / length;
  if (dotted) ticks = ticks * 3 / 2;
  const int pitch = pitch_class == kRest ? kRest : 12 * (octave + 1) + pitch_class;
  if (!AppendNote(melody, pitch, ticks)) {
    error = "the tone has more than " + std::to_string(kMaxNotes) + " notes";
    return false;
  }
  return true;
}

}  // namespace

bool ReadRtttl(std::string_view text, Melody& melody, std::string& error) {
  melody = Melody{};
  const size_t first = text.find(':');
  if (first == std::string_view::npos) {
    error = "not an RTTTL tone: no ':' after its name";
    return false;
  }
  melody.name = PrintableName(TrimBlanks(text.substr(0, first)), kMaxNameLength);
  std::string_view rest = text.substr(first + 1);
  std::string_view defaults;
  std::string_view notes;
  const size_t second = rest.find(':');
  if (second != std::string_view::npos) {
    defaults = rest.substr(0, second);
    notes = rest.substr(second + 1);
  } else if (rest.find('=') != std::string_view::npos) {
    defaults = rest;
  } else {
    notes = rest;
  }
  Defaults d;
  if (!ReadDefaults(defaults, d, error)) return false;
  melody.beat = BoundedBeat(d.beat);
  while (!notes.empty()) {
    const size_t comma = notes.find(',');
    std::string item;
    for (char c : notes.substr(0, comma)) {
      if (!IsBlank(c)) item.push_back(c);
    }
    notes = comma == std::string_view::npos ? std::string_view{} : notes.substr(comma + 1);
    if (item.empty()) continue;
    if (!ReadNote(item, d, melody, error)) return false;
  }
  if (melody.notes.empty()) {
    error = "the RTTTL tone has no notes";
    return false;
  }
  return true;
}

}  // namespace gorvanr
