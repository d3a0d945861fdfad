// iMelody: lines "KEY:value" between BEGIN:IMELODY and END:IMELODY, the notes
// on the MELODY line. A note is an optional octave prefix ("*0" to "*8",
// kept for the notes that follow; "*4", whose A is 880 Hz, at the start), an
// optional '#' (sharp) or '&' (flat), a letter c d e f g a b, a length digit
// 0 (whole) to 5 (1/32) and an optional modifier '.' (dotted), ':' (double
// dotted) or ';' (two thirds). "r" and a length is a rest; "(...@n)"
// repeats the notes inside n times (0: for ever, played once here); the
// light, vibration and volume switches are passed over.
#include <algorithm>
#include <cctype>
#include <string>

#include "tools/gorvanr/ringtone_formats.h"

namespace gorvanr {
namespace {

constexpr int kDefaultOctave = 4;
constexpr int kHighestOctave = 8;
constexpr unsigned kDefaultBeat = 120;
// Repeats inside repeats, as deep as they are followed.
constexpr int kMaxRepeatDepth = 4;
// The pitch of the C of octave prefix n is 12 n + kOctaveBase.
constexpr int kOctaveBase = 24;

int ModifierOf(char c) {
  switch (c) {
    case '.':
      return 1;
    case ':':
      return 2;
    case ';':
      return 3;
    default:
      return 0;
  }
}

class MelodyReader {
 public:
  MelodyReader(std::string_view text, Melody& melody, std::string& error)
      : text_(text), melody_(melody), error_(error) {}

  bool Read() { return Sequence(0); }

 private:
  bool Fail(const std::string& why) {
    error_ = why + " at character " + std::to_string(pos_ + 1) + " of the melody";
    return false;
  }
  bool At(std::string_view word) const { return text_.substr(pos_, word.size()) == word; }

  // Notes up to the end of the text or a ')' (not consumed).
  bool Sequence(int depth) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (IsBlank(c)) {
        ++pos_;
      } else if (c == ')' || c == '@') {
        // The end of a repeated block.
        if (depth == 0) return Fail(std::string("a '") + c + "' outside a repeat");
        return true;
      } else if (c == '(') {
        if (!Repeat(depth)) return false;
      } else if (!Item()) {
        return false;
      }
    }
    return true;
  }

  bool Repeat(int depth) {
    if (depth >= kMaxRepeatDepth) return Fail("repeats nested too deep");
    ++pos_;
    const size_t from = melody_.notes.size();
    if (!Sequence(depth + 1)) return false;
    if (pos_ >= text_.size() || text_[pos_] != '@') return Fail("a repeat without '@'");
    ++pos_;
    unsigned count = 0;
    size_t digits = 0;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      if (++digits > 4) return Fail("a repeat count too large");
      count = count * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    }
    if (digits == 0) return Fail("a repeat without its count");
    if (At("V+") || At("V-")) pos_ += 2;
    if (pos_ >= text_.size() || text_[pos_] != ')') return Fail("a repeat without ')'");
    ++pos_;
    // The block has been played once; a count of 0 (for ever) plays it
    // once only.
    const std::vector<Note> block(melody_.notes.begin() + static_cast<ptrdiff_t>(from),
                                  melody_.notes.end());
    for (unsigned i = 1; i < count; ++i) {
      for (const Note& n : block) {
        if (!AppendNote(melody_, n.pitch, n.ticks)) return TooLong();
      }
    }
    return true;
  }

  bool TooLong() { return Fail("more than " + std::to_string(kMaxNotes) + " notes"); }

  // The length digit and modifier behind a note or rest.
  bool Length(uint32_t& ticks) {
    if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '5') {
      return Fail("a note without its length digit");
    }
    NoteValue v{text_[pos_++] - '0', 0};
    if (pos_ < text_.size() && ModifierOf(text_[pos_]) != 0) v.modifier = ModifierOf(text_[pos_++]);
    ticks = TicksOf(v);
    return true;
  }

  bool Item() {
    for (std::string_view word : {"ledon", "ledoff", "vibeon", "vibeoff", "backon", "backoff"}) {
      if (At(word)) {
        pos_ += word.size();
        return true;
      }
    }
    const char c = text_[pos_];
    if (c == 'V') {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      } else {
        size_t digits = 0;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])) &&
               digits < 2) {
          ++pos_;
          ++digits;
        }
        if (digits == 0) return Fail("a volume without its level");
      }
      return true;
    }
    if (c == '*') {
      ++pos_;
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '0' + kHighestOctave) {
        return Fail("an octave prefix without its digit");
      }
      octave_ = text_[pos_++] - '0';
      return true;
    }
    if (c == 'r') {
      ++pos_;
      uint32_t ticks = 0;
      if (!Length(ticks)) return false;
      return AppendNote(melody_, kRest, ticks) || TooLong();
    }
    int shift = 0;
    if (c == '#' || c == '&') {
      shift = c == '#' ? 1 : -1;
      ++pos_;
    }
    if (pos_ >= text_.size() || LetterPitchClass(text_[pos_]) < 0) {
      return Fail(std::string("unexpected '") + (pos_ < text_.size() ? text_[pos_] : c) + "'");
    }
    const int pitch = 12 * octave_ + kOctaveBase + LetterPitchClass(text_[pos_++]) + shift;
    uint32_t ticks = 0;
    if (!Length(ticks)) return false;
    return AppendNote(melody_, std::clamp(pitch, kLowestPitch, kHighestPitch), ticks) || TooLong();
  }

  std::string_view text_;
  size_t pos_ = 0;
  int octave_ = kDefaultOctave;
  Melody& melody_;
  std::string& error_;
};

// The value of "KEY:" at the start of a line, case ignored.
bool KeyValue(std::string_view line, std::string_view key, std::string_view& value) {
  if (line.size() < key.size() + 1 || line[key.size()] != ':') return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(line[i])) != key[i]) return false;
  }
  value = line.substr(key.size() + 1);
  return true;
}

unsigned Number(std::string_view s, unsigned max) {
  unsigned v = 0;
  size_t n = 0;
  while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n])) && n < 6) {
    v = v * 10 + static_cast<unsigned>(s[n++] - '0');
  }
  return std::min(v, max);
}

}  // namespace

bool ReadIMelody(std::string_view text, Melody& melody, std::string& error) {
  melody = Melody{};
  melody.beat = kDefaultBeat;
  std::string notes;
  bool have_melody = false;
  bool in_melody = false;  // folded lines continue the MELODY line
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (in_melody && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      notes.append(line.substr(1));
      continue;
    }
    in_melody = false;
    const std::string_view trimmed = TrimBlanks(line);
    std::string_view value;
    if (KeyValue(trimmed, "MELODY", value)) {
      if (have_melody) {
        error = "the iMelody has two MELODY lines";
        return false;
      }
      notes.assign(value);
      have_melody = in_melody = true;
    } else if (KeyValue(trimmed, "NAME", value)) {
      melody.name = PrintableName(TrimBlanks(value), kMaxNameLength);
    } else if (KeyValue(trimmed, "BEAT", value)) {
      melody.beat = BoundedBeat(Number(TrimBlanks(value), kMaxBeat));
    } else if (KeyValue(trimmed, "STYLE", value)) {
      value = TrimBlanks(value);
      if (value.size() == 2 && (value[0] == 'S' || value[0] == 's') && value[1] >= '0' &&
          value[1] <= '2') {
        melody.style = static_cast<Style>(value[1] - '0');
      }
    } else if (KeyValue(trimmed, "VOLUME", value)) {
      value = TrimBlanks(value);
      if (!value.empty() && (value[0] == 'V' || value[0] == 'v') && value.size() > 1 &&
          std::isdigit(static_cast<unsigned char>(value[1]))) {
        melody.volume = static_cast<int>(Number(value.substr(1), 15));
      }
    }
  }
  if (!have_melody) {
    error = "not an iMelody: no MELODY line";
    return false;
  }
  MelodyReader reader(notes, melody, error);
  if (!reader.Read()) return false;
  if (melody.notes.empty()) {
    error = "the iMelody has no notes";
    return false;
  }
  return true;
}

std::string WriteIMelody(const Melody& melody) {
  std::string out = "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\n";
  const std::string name = PrintableName(melody.name, kMaxNameLength);
  if (!name.empty()) out += "NAME:" + name + "\r\n";
  out += "BEAT:" + std::to_string(BoundedBeat(melody.beat)) + "\r\n";
  if (melody.style != Style::kNatural) {
    out += "STYLE:S" + std::to_string(static_cast<int>(melody.style)) + "\r\n";
  }
  if (melody.volume >= 0) out += "VOLUME:V" + std::to_string(std::min(melody.volume, 15)) + "\r\n";
  out += "MELODY:";
  static constexpr const char* kNames[12] = {"c",  "#c", "d",  "#d", "e",  "f",
                                             "#f", "g",  "#g", "a",  "#a", "b"};
  static constexpr char kModifiers[4] = {0, '.', ':', ';'};
  // An octave prefix is written on every note away from the default octave
  // and on the first note back at it, so that readers that keep a prefix
  // for the notes that follow and readers that do not hear the same tone.
  int last_octave = kDefaultOctave;
  for (const Note& note : melody.notes) {
    int octave = 0;
    int pitch_class = 0;
    if (note.pitch != kRest) {
      int pitch = note.pitch;
      while (pitch < kOctaveBase) pitch += 12;
      while (pitch > kOctaveBase + 12 * kHighestOctave + 11) pitch -= 12;
      octave = (pitch - kOctaveBase) / 12;
      pitch_class = (pitch - kOctaveBase) % 12;
    }
    for (const NoteValue& v : NoteValuesOf(note.ticks)) {
      if (note.pitch == kRest) {
        out += 'r';
      } else {
        if (octave != kDefaultOctave || last_octave != kDefaultOctave) {
          out += '*';
          out += static_cast<char>('0' + octave);
        }
        last_octave = octave;
        out += kNames[pitch_class];
      }
      out += static_cast<char>('0' + v.length);
      if (v.modifier != 0) out += kModifiers[v.modifier];
    }
  }
  out += "\r\nEND:IMELODY\r\n";
  return out;
}

}  // namespace gorvanr
