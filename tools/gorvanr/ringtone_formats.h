// The ring-tone formats the converter reads and writes:
// - RTTTL: "name:d=4,o=5,b=100:8c,8d#.6,p" (read only);
// - iMelody: the BEGIN:IMELODY ... MELODY: ... END:IMELODY text;
// - standard MIDI files ("MThd"), read in format 0, 1 and 2 and written in
//   format 0;
// - Nokia Smart Messaging ring tones, the bit-packed ring-tone programming
//   command, as octets and as hexadecimal text.
// Readers take any bytes: a tone they cannot read gives false and a reason,
// never a crash, and no reader makes more than kMaxNotes notes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/gorvanr/melody.h"

namespace gorvanr {

// Most octets of a tone read.
inline constexpr size_t kMaxToneBytes = 1024 * 1024;

bool ReadRtttl(std::string_view text, Melody& melody, std::string& error);
bool ReadIMelody(std::string_view text, Melody& melody, std::string& error);
bool ReadMidiFile(std::string_view bytes, Melody& melody, std::string& error);
bool ReadSmartMessaging(std::string_view octets, Melody& melody, std::string& error);
// Hexadecimal text, blanks and line ends allowed between the digit pairs.
bool ReadSmartMessagingHex(std::string_view text, Melody& melody, std::string& error);

// iMelody 1.2 text, lines ended by CR LF.
std::string WriteIMelody(const Melody& melody);
// A format 0 standard MIDI file: one track on channel 1.
std::string WriteMidiFile(const Melody& melody);
// The ring-tone programming command; false when the tone does not fit one
// (more notes than four patterns of 255 instructions hold).
bool WriteSmartMessaging(const Melody& melody, std::string& octets, std::string& error);

enum class ToneFormat { kRtttl, kIMelody, kMidi, kSmartMessaging };

// The format of a tone by its content: a MIDI file by "MThd", a Smart
// Messaging tone by hexadecimal text that opens a ring-tone programming
// command, an iMelody by "MELODY:", else RTTTL.
ToneFormat DetectToneFormat(std::string_view data);
bool ReadTone(std::string_view data, ToneFormat format, Melody& melody, std::string& error);

// The format a file name asks for by its extension: .mid or .midi MIDI,
// .imy iMelody, .nok Smart Messaging (hexadecimal text); nullopt for any
// other.
std::optional<ToneFormat> OutputFormatOf(std::string_view path);

// Reads the tone (format by its content) and writes it in the target format.
bool ConvertTone(std::string_view input, ToneFormat target, std::string& output,
                 std::string& error);

}  // namespace gorvanr
