// Nokia Smart Messaging ring tones: a ring-tone programming command packed
// bit by bit, most significant bit first:
//   8 bits  number of commands (2)
//   7 bits  0100101 ring-tone programming, then filler bits to an octet
//   7 bits  0011101 sound
//   3 bits  song type 001 (basic, with a title) or 010 (temporary, none)
//   4 bits  title length, then the title, 8 bits a character (16 after the
//           0100010 Unicode command)
//   8 bits  number of patterns, each:
//     3 bits 000 pattern header, 2 bits pattern id (A to D), 4 bits loop
//     (0 plays once, 15 for ever), 8 bits number of instructions
//   instructions, each a 3-bit id and its value:
//     001 note: 4 bits note (0 pause, 1 C to 12 B), 3 bits length (0 whole
//         to 5 1/32), 2 bits modifier (none, dotted, double dotted, 2/3)
//     010 scale: 2 bits, the octave whose A is 440, 880, 1760 or 3520 Hz
//     011 style: 2 bits (natural, continuous, staccato)
//     100 tempo: 5 bits, an index into kTempi
//     101 volume: 4 bits
//   filler bits to an octet and the command end, 8 zero bits.
// A tone is written as one pattern (more only past 255 instructions) that
// opens with the scale of its first note, its style and its tempo (and its
// volume when it has one); a scale instruction goes before each note of
// another octave.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/strings.h"
#include "tools/gorvanr/ringtone_formats.h"

namespace gorvanr {
namespace {

constexpr unsigned kRingToneProgramming = 0x25;  // 0100101
constexpr unsigned kUnicode = 0x22;              // 0100010
constexpr unsigned kSound = 0x1D;                // 0011101
constexpr unsigned kCancel = 0x05;               // 0000101
constexpr unsigned kBasicSong = 1;
constexpr unsigned kTemporarySong = 2;
constexpr unsigned kNoteId = 1, kScaleId = 2, kStyleId = 3, kTempoId = 4, kVolumeId = 5;
constexpr size_t kMaxTitle = 15;
constexpr size_t kMaxPatterns = 4;
constexpr size_t kMaxInstructions = 255;
constexpr unsigned kLoopForEver = 15;
// The A of scale 0 is the A of 440 Hz: its C is pitch 60.
constexpr int kScaleBase = 60;
constexpr int kScales = 4;
constexpr int kDefaultScale = 1;
constexpr unsigned kDefaultBeat = 63;

constexpr std::array<unsigned, 32> kTempi = {25,  28,  31,  35,  40,  45,  50,  56,  63,  70,  80,
                                             90,  100, 112, 125, 140, 160, 180, 200, 225, 250, 285,
                                             320, 355, 400, 450, 500, 565, 635, 715, 800, 900};

class BitWriter {
 public:
  void Put(unsigned value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ == 0) out_.push_back(0);
      if ((value >> i) & 1u) out_.back() = static_cast<uint8_t>(out_.back() | (0x80u >> used_));
      used_ = (used_ + 1) % 8;
    }
  }
  void Align() { used_ = 0; }
  std::string Octets() const { return std::string(out_.begin(), out_.end()); }

 private:
  std::vector<uint8_t> out_;
  int used_ = 0;  // bits used of the last octet
};

class BitReader {
 public:
  explicit BitReader(std::string_view data) : data_(data) {}
  bool Get(int bits, unsigned& value) {
    value = 0;
    if (static_cast<size_t>(bits) > data_.size() * 8 - pos_) return false;
    for (int i = 0; i < bits; ++i, ++pos_) {
      const uint8_t octet = static_cast<uint8_t>(data_[pos_ / 8]);
      value = (value << 1) | ((octet >> (7 - pos_ % 8)) & 1u);
    }
    return true;
  }
  void Align() { pos_ = (pos_ + 7) / 8 * 8; }

 private:
  std::string_view data_;
  size_t pos_ = 0;  // in bits
};

struct Instruction {
  unsigned value;
  int bits;
};

unsigned TempoIndex(unsigned beat) {
  unsigned best = 0;
  for (unsigned i = 1; i < kTempi.size(); ++i) {
    const auto distance = [&](unsigned k) { return std::abs(static_cast<int>(kTempi[k] - beat)); };
    if (distance(i) < distance(best)) best = i;
  }
  return best;
}

// The pitch moved by whole octaves into the four scales a tone can play.
int PitchInScales(int pitch) {
  while (pitch < kScaleBase) pitch += 12;
  while (pitch >= kScaleBase + 12 * kScales) pitch -= 12;
  return pitch;
}

class SongReader {
 public:
  SongReader(BitReader& bits, Melody& melody, std::string& error)
      : bits_(bits), melody_(melody), error_(error) {}

  bool Read() {
    unsigned patterns = 0;
    if (!Get(8, patterns)) return false;
    for (unsigned p = 0; p < patterns; ++p) {
      unsigned header = 0, id = 0, loop = 0, count = 0;
      if (!Get(3, header) || !Get(2, id) || !Get(4, loop) || !Get(8, count)) return false;
      if (header != 0) return Fail("a pattern without its pattern header");
      std::vector<Note>& pattern = patterns_[id];
      if (count != 0) {
        pattern.clear();
        for (unsigned i = 0; i < count; ++i) {
          if (!Instruction(pattern)) return false;
        }
      }
      // A pattern of no instructions plays the one defined before under
      // its id again.
      const unsigned plays = loop == 0 || loop == kLoopForEver ? 1 : loop + 1;
      for (unsigned k = 0; k < plays; ++k) {
        for (const Note& n : pattern) {
          if (!AppendNote(melody_, n.pitch, n.ticks)) {
            return Fail("more than " + std::to_string(kMaxNotes) + " notes");
          }
        }
      }
    }
    return true;
  }

 private:
  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }
  bool Get(int bits, unsigned& value) {
    return bits_.Get(bits, value) || Fail("the Smart Messaging tone is cut short");
  }

  bool Instruction(std::vector<Note>& pattern) {
    unsigned id = 0, value = 0;
    if (!Get(3, id)) return false;
    switch (id) {
      case kNoteId: {
        unsigned length = 0, modifier = 0;
        if (!Get(4, value) || !Get(3, length) || !Get(2, modifier)) return false;
        if (value > 12) return Fail("a note value " + std::to_string(value) + " out of range");
        if (length > static_cast<unsigned>(kShortestLength)) {
          return Fail("a note length " + std::to_string(length) + " out of range");
        }
        const uint32_t ticks = TicksOf({static_cast<int>(length), static_cast<int>(modifier)});
        const int pitch =
            value == 0 ? kRest : kScaleBase + 12 * scale_ + static_cast<int>(value) - 1;
        if (pattern.size() >= kMaxNotes) return Fail("a pattern of too many notes");
        pattern.push_back({pitch, ticks});
        return true;
      }
      case kScaleId:
        if (!Get(2, value)) return false;
        scale_ = static_cast<int>(value);
        return true;
      case kStyleId:
        if (!Get(2, value)) return false;
        if (value <= 2) melody_.style = static_cast<Style>(value);
        return true;
      case kTempoId:
        if (!Get(5, value)) return false;
        melody_.beat = kTempi[value];
        return true;
      case kVolumeId:
        if (!Get(4, value)) return false;
        melody_.volume = static_cast<int>(value);
        return true;
      default:
        return Fail("an unknown instruction " + std::to_string(id) + " in a pattern");
    }
  }

  BitReader& bits_;
  Melody& melody_;
  std::string& error_;
  int scale_ = kDefaultScale;
  std::array<std::vector<Note>, kMaxPatterns> patterns_;
};

}  // namespace

bool WriteSmartMessaging(const Melody& melody, std::string& octets, std::string& error) {
  std::vector<Instruction> instructions;
  int scale = kDefaultScale;
  for (const Note& note : melody.notes) {
    if (note.pitch != kRest) {
      scale = (PitchInScales(note.pitch) - kScaleBase) / 12;
      break;
    }
  }
  instructions.push_back({(kScaleId << 2) | static_cast<unsigned>(scale), 5});
  instructions.push_back({(kStyleId << 2) | static_cast<unsigned>(melody.style), 5});
  instructions.push_back({(kTempoId << 5) | TempoIndex(BoundedBeat(melody.beat)), 8});
  if (melody.volume >= 0) {
    instructions.push_back(
        {(kVolumeId << 4) | static_cast<unsigned>(std::min(melody.volume, 15)), 7});
  }
  for (const Note& note : melody.notes) {
    unsigned value = 0;
    if (note.pitch != kRest) {
      const int pitch = PitchInScales(note.pitch);
      const int wanted = (pitch - kScaleBase) / 12;
      if (wanted != scale) {
        instructions.push_back({(kScaleId << 2) | static_cast<unsigned>(wanted), 5});
        scale = wanted;
      }
      value = static_cast<unsigned>((pitch - kScaleBase) % 12 + 1);
    }
    for (const NoteValue& v : NoteValuesOf(note.ticks)) {
      instructions.push_back({(kNoteId << 9) | (value << 5) |
                                  (static_cast<unsigned>(v.length) << 2) |
                                  static_cast<unsigned>(v.modifier),
                              12});
    }
  }
  const size_t patterns = (instructions.size() + kMaxInstructions - 1) / kMaxInstructions;
  if (patterns > kMaxPatterns) {
    error = "the tone is too long for a Smart Messaging ring tone";
    return false;
  }
  BitWriter w;
  w.Put(2, 8);
  w.Put(kRingToneProgramming, 7);
  w.Align();
  w.Put(kSound, 7);
  w.Put(kBasicSong, 3);
  const std::string title = PrintableName(melody.name, kMaxTitle);
  w.Put(static_cast<unsigned>(title.size()), 4);
  for (char c : title) w.Put(static_cast<uint8_t>(c), 8);
  w.Put(static_cast<unsigned>(patterns), 8);
  for (size_t p = 0; p < patterns; ++p) {
    const size_t from = p * kMaxInstructions;
    const size_t count = std::min(kMaxInstructions, instructions.size() - from);
    w.Put(0, 3);
    w.Put(static_cast<unsigned>(p), 2);
    w.Put(0, 4);
    w.Put(static_cast<unsigned>(count), 8);
    for (size_t i = from; i < from + count; ++i) w.Put(instructions[i].value, instructions[i].bits);
  }
  w.Align();
  w.Put(0, 8);
  octets = w.Octets();
  return true;
}

bool ReadSmartMessaging(std::string_view octets, Melody& melody, std::string& error) {
  melody = Melody{};
  melody.beat = kDefaultBeat;
  BitReader r(octets);
  unsigned commands = 0;
  if (!r.Get(8, commands) || commands == 0) {
    error = "not a Smart Messaging ring tone: no commands";
    return false;
  }
  bool unicode = false;
  for (unsigned c = 0; c < commands; ++c) {
    unsigned id = 0;
    if (!r.Get(7, id)) {
      error = "the Smart Messaging tone is cut short";
      return false;
    }
    if (id == kRingToneProgramming || id == kUnicode || id == kCancel) {
      if (id == kUnicode) unicode = true;
      r.Align();
      continue;
    }
    if (id != kSound) {
      error = "an unknown Smart Messaging command " + std::to_string(id);
      return false;
    }
    unsigned type = 0;
    if (!r.Get(3, type)) {
      error = "the Smart Messaging tone is cut short";
      return false;
    }
    if (type == kBasicSong) {
      unsigned length = 0;
      if (!r.Get(4, length)) {
        error = "the Smart Messaging tone is cut short";
        return false;
      }
      std::string title;
      for (unsigned i = 0; i < length; ++i) {
        unsigned ch = 0;
        if (!r.Get(unicode ? 16 : 8, ch)) {
          error = "the Smart Messaging tone is cut short in its title";
          return false;
        }
        title.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
      }
      melody.name = PrintableName(title, kMaxNameLength);
    } else if (type != kTemporarySong) {
      error = "Smart Messaging song type " + std::to_string(type) + " is not a melody";
      return false;
    }
    SongReader song(r, melody, error);
    if (!song.Read()) return false;
    if (melody.notes.empty()) {
      error = "the Smart Messaging tone has no notes";
      return false;
    }
    return true;
  }
  error = "the Smart Messaging tone holds no sound command";
  return false;
}

bool ReadSmartMessagingHex(std::string_view text, Melody& melody, std::string& error) {
  std::string octets;
  int high = -1;
  for (char c : text) {
    if (IsBlank(c)) {
      if (high >= 0) {
        error = "the hexadecimal text has a lone digit";
        return false;
      }
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      error = "the hexadecimal text holds a character that is not a digit";
      return false;
    }
    if (high < 0) {
      high = gw::HexDigitValue(c);
    } else {
      octets.push_back(static_cast<char>(high * 16 + gw::HexDigitValue(c)));
      high = -1;
    }
  }
  if (high >= 0) {
    error = "the hexadecimal text has a lone digit";
    return false;
  }
  return ReadSmartMessaging(octets, melody, error);
}

}  // namespace gorvanr
