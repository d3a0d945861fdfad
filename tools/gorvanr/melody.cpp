#include "tools/gorvanr/melody.h"

#include <algorithm>
#include <array>

#include "core/strings.h"

namespace gorvanr {
namespace {

// Every note value with its length, longest first.
struct ValueTicks {
  NoteValue value;
  uint32_t ticks;
};

std::array<ValueTicks, 24> AllValues() {
  std::array<ValueTicks, 24> all{};
  size_t n = 0;
  for (int length = 0; length <= kShortestLength; ++length) {
    for (int modifier = 0; modifier <= 3; ++modifier) {
      const NoteValue v{length, modifier};
      all[n++] = {v, TicksOf(v)};
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const ValueTicks& a, const ValueTicks& b) { return a.ticks > b.ticks; });
  return all;
}

}  // namespace

uint32_t TicksOf(NoteValue value) {
  const uint32_t base = kTicksPerWhole >> std::clamp(value.length, 0, kShortestLength);
  switch (value.modifier) {
    case 1:
      return base * 3 / 2;
    case 2:
      return base * 7 / 4;
    case 3:
      return base * 2 / 3;
    default:
      return base;
  }
}

std::vector<NoteValue> NoteValuesOf(uint32_t ticks) {
  static const std::array<ValueTicks, 24> all = AllValues();
  ticks = std::min(ticks, kMaxNoteTicks);
  std::vector<NoteValue> out;
  // A plain value first where one fits exactly, so that a quarter stays a
  // quarter and is not written as a double dotted eighth and the rest.
  for (const ValueTicks& v : all) {
    if (v.ticks == ticks) return {v.value};
  }
  while (ticks > 0) {
    const ValueTicks* fit = nullptr;
    for (const ValueTicks& v : all) {
      if (v.ticks <= ticks) {
        fit = &v;
        break;
      }
    }
    if (fit == nullptr) {
      // Less than the shortest value: rounded to it, or dropped when it is
      // less than half of it and follows longer values.
      const ValueTicks& shortest = all.back();
      if (out.empty() || ticks * 2 >= shortest.ticks) out.push_back(shortest.value);
      break;
    }
    out.push_back(fit->value);
    ticks -= fit->ticks;
  }
  return out;
}

bool AppendNote(Melody& melody, int pitch, uint32_t ticks) {
  if (ticks == 0) return true;
  ticks = std::min(ticks, kMaxNoteTicks);
  if (pitch == kRest && !melody.notes.empty() && melody.notes.back().pitch == kRest) {
    Note& last = melody.notes.back();
    last.ticks = std::min(last.ticks + ticks, kMaxNoteTicks);
    return true;
  }
  if (melody.notes.size() >= kMaxNotes) return false;
  melody.notes.push_back({pitch, ticks});
  return true;
}

int LetterPitchClass(char letter) {
  switch (letter) {
    case 'c':
      return 0;
    case 'd':
      return 2;
    case 'e':
      return 4;
    case 'f':
      return 5;
    case 'g':
      return 7;
    case 'a':
      return 9;
    case 'b':
      return 11;
    default:
      return -1;
  }
}

unsigned BoundedBeat(uint64_t beat) {
  return static_cast<unsigned>(std::clamp<uint64_t>(beat, kMinBeat, kMaxBeat));
}

std::string PrintableName(std::string_view name, size_t max) {
  std::string out;
  for (char c : name) {
    if (out.size() >= max) break;
    if (c >= 0x20 && c <= 0x7E) out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string_view TrimBlanks(std::string_view text) {
  return gw::TrimTrailingWhitespace(gw::SkipWhitespace(text));
}

}  // namespace gorvanr
