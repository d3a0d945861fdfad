// Standard MIDI files. Written: format 0, one track, kTicksPerQuarter ticks
// a quarter note, the name as the track name, the tempo, and the notes on
// channel 1. Read: formats 0, 1 and 2 with any number of tracks; the notes
// of every channel but the drums (channel 10) are gathered and one voice is
// taken from them: at every moment the note that starts first (the highest
// of notes that start together), cut where the next one starts.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/gorvanr/ringtone_formats.h"

namespace gorvanr {
namespace {

constexpr uint8_t kVelocity = 100;
constexpr uint8_t kReleaseVelocity = 64;
constexpr int kDrumChannel = 9;
constexpr uint32_t kMicrosecondsPerMinute = 60000000;
// Longest track name taken.
constexpr size_t kMaxTrackName = 256;
// Most note events gathered from a file, and most tracks read, before it is
// refused.
constexpr size_t kMaxNoteEvents = 64 * 1024;
constexpr uint16_t kMaxTracks = 256;

void PutVarLen(std::string& out, uint32_t value) {
  uint8_t groups[5];
  int n = 0;
  groups[n++] = value & 0x7F;
  while ((value >>= 7) != 0) groups[n++] = static_cast<uint8_t>(0x80 | (value & 0x7F));
  while (n > 0) out.push_back(static_cast<char>(groups[--n]));
}

void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Reads bytes with a bound; every read checks what is left.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}
  size_t left() const { return data_.size() - pos_; }
  bool Byte(uint8_t& b) {
    if (pos_ >= data_.size()) return false;
    b = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool Peek(uint8_t& b) const {
    if (pos_ >= data_.size()) return false;
    b = static_cast<uint8_t>(data_[pos_]);
    return true;
  }
  bool Bytes(size_t n, std::string_view& out) {
    if (n > left()) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool U16(uint16_t& v) {
    std::string_view b;
    if (!Bytes(2, b)) return false;
    v = static_cast<uint16_t>((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1]));
    return true;
  }
  bool U32(uint32_t& v) {
    std::string_view b;
    if (!Bytes(4, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
    return true;
  }
  // A variable-length quantity of at most four octets.
  bool VarLen(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b = 0;
      if (!Byte(b)) return false;
      v = (v << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

struct TimedNote {
  uint64_t start;
  uint64_t end;
  int pitch;
};

struct FileState {
  std::vector<TimedNote> notes;
  uint32_t tempo = 0;  // microseconds a quarter; 0 until a tempo event
  std::string name;
  size_t events = 0;
};

bool ReadTrack(std::string_view track, bool first_track, FileState& state, std::string& error) {
  ByteReader r(track);
  uint64_t now = 0;
  uint8_t running = 0;
  // When each note now sounding began, by channel and pitch.
  constexpr uint64_t kSilent = UINT64_MAX;
  std::vector<uint64_t> sounding(16 * 128, kSilent);
  auto finish = [&](int channel, int pitch) {
    uint64_t& start = sounding[static_cast<size_t>(channel * 128 + pitch)];
    if (start == kSilent) return;
    if (channel != kDrumChannel) state.notes.push_back({start, now, pitch});
    start = kSilent;
  };
  while (r.left() > 0) {
    uint32_t delta = 0;
    if (!r.VarLen(delta)) {
      error = "a MIDI track ends inside an event time";
      return false;
    }
    now += delta;
    uint8_t status = 0;
    if (!r.Peek(status)) {
      error = "a MIDI track ends after an event time";
      return false;
    }
    if (status & 0x80) {
      r.Byte(status);
    } else if (running != 0) {
      status = running;
    } else {
      error = "a MIDI event without its status";
      return false;
    }
    if (status == 0xFF) {
      uint8_t type = 0;
      uint32_t length = 0;
      std::string_view data;
      if (!r.Byte(type) || !r.VarLen(length) || !r.Bytes(length, data)) {
        error = "a MIDI meta event runs past its track";
        return false;
      }
      if (type == 0x51 && length == 3 && state.tempo == 0) {
        state.tempo = (static_cast<uint32_t>(static_cast<uint8_t>(data[0])) << 16) |
                      (static_cast<uint32_t>(static_cast<uint8_t>(data[1])) << 8) |
                      static_cast<uint8_t>(data[2]);
      } else if (type == 0x03 && first_track && state.name.empty()) {
        state.name = PrintableName(data.substr(0, kMaxTrackName), kMaxNameLength);
      } else if (type == 0x2F) {
        break;
      }
      continue;  // meta events do not change the running status
    }
    if (status == 0xF0 || status == 0xF7) {
      uint32_t length = 0;
      std::string_view data;
      if (!r.VarLen(length) || !r.Bytes(length, data)) {
        error = "a MIDI system exclusive event runs past its track";
        return false;
      }
      running = 0;
      continue;
    }
    if (status >= 0xF0) {
      error = "a MIDI system event that a file does not hold";
      return false;
    }
    running = status;
    const int kind = status >> 4;
    const int channel = status & 0x0F;
    uint8_t a = 0, b = 0;
    if (!r.Byte(a) || a > 0x7F) {
      error = "a MIDI channel event without its data";
      return false;
    }
    if (kind != 0xC && kind != 0xD && (!r.Byte(b) || b > 0x7F)) {
      error = "a MIDI channel event without its data";
      return false;
    }
    if (kind == 0x9 || kind == 0x8) {
      if (++state.events > kMaxNoteEvents) {
        error = "the MIDI file has too many notes for a ring tone";
        return false;
      }
      finish(channel, a);
      if (kind == 0x9 && b != 0) {
        sounding[static_cast<size_t>(channel * 128 + a)] = now;
      }
    }
  }
  for (int channel = 0; channel < 16; ++channel) {
    for (int pitch = 0; pitch < 128; ++pitch) finish(channel, pitch);
  }
  return true;
}

// Ticks of the file's division as ticks of ours.
uint32_t ScaleTicks(uint64_t ticks, uint16_t division) {
  const uint64_t scaled = (ticks * kTicksPerQuarter + division / 2) / division;
  return static_cast<uint32_t>(std::min<uint64_t>(scaled, kMaxNoteTicks));
}

}  // namespace

std::string WriteMidiFile(const Melody& melody) {
  std::string track;
  const std::string name = PrintableName(melody.name, kMaxNameLength);
  if (!name.empty()) {
    track += std::string("\x00\xFF\x03", 3);
    PutVarLen(track, static_cast<uint32_t>(name.size()));
    track += name;
  }
  const uint32_t tempo = kMicrosecondsPerMinute / BoundedBeat(melody.beat);
  track += std::string("\x00\xFF\x51\x03", 4);
  track.push_back(static_cast<char>((tempo >> 16) & 0xFF));
  track.push_back(static_cast<char>((tempo >> 8) & 0xFF));
  track.push_back(static_cast<char>(tempo & 0xFF));
  if (melody.volume >= 0) {
    track += std::string("\x00\xB0\x07", 3);
    track.push_back(static_cast<char>(std::min(melody.volume, 15) * 127 / 15));
  }
  uint32_t pending = 0;
  for (const Note& note : melody.notes) {
    if (note.pitch == kRest) {
      pending += note.ticks;
      continue;
    }
    const uint8_t pitch = static_cast<uint8_t>(std::clamp(note.pitch, kLowestPitch, kHighestPitch));
    uint32_t sound = note.ticks;
    if (melody.style == Style::kStaccato) sound = std::max<uint32_t>(sound / 2, 1);
    PutVarLen(track, pending);
    track.push_back(static_cast<char>(0x90));
    track.push_back(static_cast<char>(pitch));
    track.push_back(static_cast<char>(kVelocity));
    PutVarLen(track, sound);
    track.push_back(static_cast<char>(0x80));
    track.push_back(static_cast<char>(pitch));
    track.push_back(static_cast<char>(kReleaseVelocity));
    pending = note.ticks - sound;
  }
  PutVarLen(track, pending);
  track += std::string("\xFF\x2F\x00", 3);

  std::string file = "MThd";
  Put32(file, 6);
  Put16(file, 0);  // format 0
  Put16(file, 1);  // one track
  Put16(file, static_cast<uint16_t>(kTicksPerQuarter));
  file += "MTrk";
  Put32(file, static_cast<uint32_t>(track.size()));
  return file + track;
}

bool ReadMidiFile(std::string_view bytes, Melody& melody, std::string& error) {
  melody = Melody{};
  ByteReader r(bytes);
  std::string_view id;
  uint32_t header_length = 0;
  if (!r.Bytes(4, id) || id != "MThd" || !r.U32(header_length)) {
    error = "not a standard MIDI file: no MThd header";
    return false;
  }
  uint16_t format = 0, tracks = 0, division = 0;
  std::string_view rest;
  if (header_length < 6 || !r.U16(format) || !r.U16(tracks) || !r.U16(division) ||
      !r.Bytes(header_length - 6, rest)) {
    error = "the MIDI header is cut short";
    return false;
  }
  if (format > 2) {
    error = "MIDI file format " + std::to_string(format) + " is not known";
    return false;
  }
  if (division & 0x8000) {
    error = "MIDI files timed in SMPTE frames are not taken";
    return false;
  }
  if (division == 0) {
    error = "the MIDI file has no time division";
    return false;
  }
  if (tracks > kMaxTracks) {
    error = "the MIDI file has " + std::to_string(tracks) + " tracks, more than a ring tone";
    return false;
  }
  FileState state;
  uint16_t read = 0;
  while (read < tracks && r.left() > 0) {
    uint32_t length = 0;
    std::string_view chunk;
    if (!r.Bytes(4, id) || !r.U32(length)) {
      error = "the MIDI file is cut short in a chunk header";
      return false;
    }
    if (!r.Bytes(length, chunk)) {
      // A last track whose length says more than the file holds is read as
      // far as it goes, as players do.
      if (id != "MTrk") break;
      r.Bytes(r.left(), chunk);
    }
    if (id != "MTrk") continue;
    if (!ReadTrack(chunk, read == 0, state, error)) return false;
    ++read;
  }
  if (read == 0) {
    error = "the MIDI file has no track";
    return false;
  }
  melody.name = state.name;
  const uint32_t tempo = state.tempo != 0 ? state.tempo : 500000;
  melody.beat = BoundedBeat((kMicrosecondsPerMinute + tempo / 2) / tempo);

  std::vector<TimedNote>& notes = state.notes;
  std::stable_sort(notes.begin(), notes.end(), [](const TimedNote& a, const TimedNote& b) {
    return a.start != b.start ? a.start < b.start : a.pitch > b.pitch;
  });
  uint64_t now = 0;
  for (size_t i = 0; i < notes.size(); ++i) {
    const TimedNote& n = notes[i];
    if (n.start < now) continue;  // under a note already taken
    uint64_t end = std::max(n.end, n.start);
    for (size_t j = i + 1; j < notes.size(); ++j) {
      if (notes[j].start > n.start) {
        end = std::min(end, notes[j].start);
        break;
      }
    }
    if (n.start > now && !AppendNote(melody, kRest, ScaleTicks(n.start - now, division))) {
      error = "the MIDI file has more notes than a ring tone holds";
      return false;
    }
    const uint32_t ticks = ScaleTicks(end - n.start, division);
    if (ticks == 0) {
      now = n.start;
      continue;
    }
    if (!AppendNote(melody, n.pitch, ticks)) {
      error = "the MIDI file has more notes than a ring tone holds";
      return false;
    }
    now = end;
  }
  if (melody.notes.empty() || (melody.notes.size() == 1 && melody.notes[0].pitch == kRest)) {
    error = "the MIDI file has no notes";
    return false;
  }
  return true;
}

}  // namespace gorvanr
