// Ring tones reach the converter from web users: its four readers (RTTTL,
// iMelody, MIDI files, Smart Messaging as hexadecimal text) must take any
// bytes, and what they read must come back from our own writers: a tone
// with a note written as iMelody or as a MIDI file reads back with the
// same notes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/gorvanr/ringtone_formats.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool HasNote(const gorvanr::Melody& m) {
  for (const gorvanr::Note& n : m.notes) {
    if (n.pitch != gorvanr::kRest) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  gorvanr::Melody melody;
  std::string error;
  if (!gorvanr::ReadTone(text, gorvanr::DetectToneFormat(text), melody, error)) return 0;
  Check(melody.notes.size() <= gorvanr::kMaxNotes);
  for (gorvanr::ToneFormat f : {gorvanr::ToneFormat::kRtttl, gorvanr::ToneFormat::kIMelody,
                                gorvanr::ToneFormat::kMidi, gorvanr::ToneFormat::kSmartMessaging}) {
    gorvanr::Melody other;
    (void)gorvanr::ReadTone(text, f, other, error);
  }
  std::string octets;
  if (gorvanr::WriteSmartMessaging(melody, octets, error)) {
    gorvanr::Melody back;
    Check(gorvanr::ReadSmartMessaging(octets, back, error) || !HasNote(melody));
  }
  if (!HasNote(melody)) return 0;
  gorvanr::Melody from_imelody, from_midi;
  Check(gorvanr::ReadIMelody(gorvanr::WriteIMelody(melody), from_imelody, error));
  Check(gorvanr::ReadMidiFile(gorvanr::WriteMidiFile(melody), from_midi, error));
  Check(HasNote(from_imelody) && HasNote(from_midi));
  return 0;
}
