// The ring-tone converter's model of a tone: one voice of notes and rests,
// each with its pitch and length, and the settings every ring-tone format
// shares (name, tempo, style, volume). Every format is read into it and
// written from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gorvanr {

// Lengths are counted in ticks, kTicksPerQuarter to a quarter note, so that
// every note value of the ring-tone formats (whole to 1/32, plain, dotted,
// double dotted or in triplets) is a whole number of ticks.
inline constexpr uint32_t kTicksPerQuarter = 480;
inline constexpr uint32_t kTicksPerWhole = 4 * kTicksPerQuarter;

// Pitches are MIDI note numbers: 60 is the C below the A of 440 Hz (69).
inline constexpr int kRest = -1;
inline constexpr int kLowestPitch = 0;
inline constexpr int kHighestPitch = 127;

// Most notes and rests in one tone: far more than any phone plays, few
// enough that hostile input cannot make the converter grow without end.
inline constexpr size_t kMaxNotes = 4096;
// Longest name kept.
inline constexpr size_t kMaxNameLength = 64;
// Tempo in quarter notes a minute, as the ring-tone formats bound it.
inline constexpr unsigned kMinBeat = 25;
inline constexpr unsigned kMaxBeat = 900;

enum class Style { kNatural = 0, kContinuous = 1, kStaccato = 2 };

struct Note {
  int pitch = kRest;
  uint32_t ticks = 0;
  bool operator==(const Note&) const = default;
};

struct Melody {
  std::string name;
  unsigned beat = 120;  // quarter notes a minute
  Style style = Style::kNatural;
  int volume = -1;  // 0 to 15; -1 when the tone does not say
  std::vector<Note> notes;
};

// A note value as the ring-tone formats write it: 0 whole, 1 half, 2
// quarter, 3 eighth, 4 sixteenth, 5 thirty-second; the modifier 0 none,
// 1 dotted, 2 double dotted, 3 two thirds (a triplet).
struct NoteValue {
  int length = 2;
  int modifier = 0;
  bool operator==(const NoteValue&) const = default;
};
inline constexpr int kShortestLength = 5;

uint32_t TicksOf(NoteValue value);
// The note values whose lengths add up to ticks, longest first: one when
// ticks is a note value; otherwise the longest values that fit, and the
// rest (shorter than a 1/32 triplet) rounded to the nearest value. A note
// shorter than every value still gets the shortest: no note is lost.
std::vector<NoteValue> NoteValuesOf(uint32_t ticks);

// Longest note or rest kept: two whole notes. A longer one is cut to it.
inline constexpr uint32_t kMaxNoteTicks = 2 * kTicksPerWhole;

// Appends a note, or fails (false) when the tone already holds kMaxNotes.
// A rest that follows a rest is joined to it; zero lengths are dropped and
// lengths are cut to kMaxNoteTicks.
bool AppendNote(Melody& melody, int pitch, uint32_t ticks);

// The pitch class (0 to 11, C = 0) of a lower-case note letter c d e f g a
// b, as the text formats write them; -1 for any other character.
int LetterPitchClass(char letter);

// The tempo bounded to kMinBeat..kMaxBeat.
unsigned BoundedBeat(uint64_t beat);

// The name as the formats carry it: printable ASCII only, at most max
// characters.
std::string PrintableName(std::string_view name, size_t max);

// Blanks between the items of a tone's text: space, tab, CR and LF.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// The text without the bytes up to 0x20 at either end.
std::string_view TrimBlanks(std::string_view text);

}  // namespace gorvanr
