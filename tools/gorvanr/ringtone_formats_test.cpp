#include "tools/gorvanr/ringtone_formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gorvanr {
namespace {

constexpr uint32_t kQuarter = kTicksPerQuarter;

std::vector<Note> NotesOf(const Melody& m) {
  return m.notes;
}

std::string Hex(std::string_view octets) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : octets) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(RingToneFormats, NoteValues) {
  EXPECT_EQ(NoteValuesOf(kQuarter), (std::vector<NoteValue>{{2, 0}}));
  EXPECT_EQ(NoteValuesOf(kQuarter * 3 / 2), (std::vector<NoteValue>{{2, 1}}));
  EXPECT_EQ(NoteValuesOf(kQuarter * 2 / 3), (std::vector<NoteValue>{{2, 3}}));
  // A whole and a quarter: no single value; the longest that fits first.
  EXPECT_EQ(NoteValuesOf(kTicksPerWhole + kQuarter), (std::vector<NoteValue>{{0, 0}, {2, 0}}));
  // Less than the shortest value: rounded to it; a remainder of less than
  // half of it behind longer values is dropped; a note is never lost.
  EXPECT_EQ(NoteValuesOf(2), (std::vector<NoteValue>{{5, 3}}));
  EXPECT_EQ(NoteValuesOf(kQuarter + 30), (std::vector<NoteValue>{{2, 0}, {5, 3}}));
  EXPECT_EQ(NoteValuesOf(kQuarter + 10), (std::vector<NoteValue>{{2, 0}}));
  EXPECT_TRUE(NoteValuesOf(0).empty());
  EXPECT_EQ(NoteValuesOf(UINT32_MAX).size(), 2u);  // cut to two whole notes
}

TEST(RingToneFormats, RtttlNotes) {
  Melody m;
  std::string error;
  ASSERT_TRUE(ReadRtttl("Tone:d=4,o=5,b=100:c,d,e", m, error)) << error;
  EXPECT_EQ(m.name, "Tone");
  EXPECT_EQ(m.beat, 100u);
  EXPECT_EQ(NotesOf(m), (std::vector<Note>{{72, kQuarter}, {74, kQuarter}, {76, kQuarter}}));

  // Lengths, sharps, pauses, dots before and after the octave, 'h' for b,
  // blanks and line ends anywhere, an empty defaults section.
  ASSERT_TRUE(ReadRtttl(" Two : d=8, o=6 ,b=200,l=15 :\r\n 16c#7., p, 2a5, h.,\r\n", m, error))
      << error;
  EXPECT_EQ(m.name, "Two");
  EXPECT_EQ(m.beat, 200u);
  EXPECT_EQ(NotesOf(m), (std::vector<Note>{{97, 180}, {kRest, 240}, {81, 960}, {95, 360}}));
  ASSERT_TRUE(ReadRtttl("::c", m, error)) << error;
  EXPECT_EQ(m.beat, 63u);
  EXPECT_EQ(NotesOf(m), (std::vector<Note>{{84, kQuarter}}));

  const struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"no colon at all", "no ':'"},
      {"x:d=4:3c", "no valid length"},
      {"x:d=4:c,x,e", "no note letter"},
      {"x:d=4:c9", "octave out of range"},
      {"x:d=4:c#5x", "is not a note"},
      {"x:d=5:c", "not a note length"},
      {"x:o=0:c", "out of range"},
      {"x:b=0:c", "not a tempo"},
      {"x:d:c", "without '='"},
      {"x:d=4,o=5:", "no notes"},
      {"x:d=4:1234567c", "no valid length"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_FALSE(ReadRtttl(b.text, m, error));
    EXPECT_NE(error.find(b.reason), std::string::npos) << error;
  }
}

TEST(RingToneFormats, IMelodyNotes) {
  Melody m;
  std::string error;
  // The octave prefix holds for the notes that follow; sharps and flats;
  // the modifiers; rests; a repeat; the switches are passed over; the
  // MELODY line folded onto a second line.
  const std::string text =
      "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nNAME:Bell\r\nBEAT:180\r\n"
      "STYLE:S2\r\nVOLUME:V9\r\nMELODY:c2*5#c3.&d1:ledonr4;\r\n vibeon(e5@2)*3b0V+\r\n"
      "END:IMELODY\r\n";
  ASSERT_TRUE(ReadIMelody(text, m, error)) << error;
  EXPECT_EQ(m.name, "Bell");
  EXPECT_EQ(m.beat, 180u);
  EXPECT_EQ(m.style, Style::kStaccato);
  EXPECT_EQ(m.volume, 9);
  EXPECT_EQ(NotesOf(m),
            (std::vector<Note>{
                {72, 480}, {85, 360}, {85, 1680}, {kRest, 80}, {88, 60}, {88, 60}, {71, 1920}}));
  // The short form the gateway sends in parts: no BEGIN, no BEAT.
  ASSERT_TRUE(ReadIMelody("MELODY:a3", m, error)) << error;
  EXPECT_EQ(m.beat, 120u);
  EXPECT_EQ(NotesOf(m), (std::vector<Note>{{81, 240}}));

  const struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"BEGIN:IMELODY\r\nEND:IMELODY\r\n", "no MELODY line"},
      {"MELODY:c", "without its length"},
      {"MELODY:c6", "without its length"},
      {"MELODY:*9c2", "octave prefix"},
      {"MELODY:c2)", "outside a repeat"},
      {"MELODY:(c2@", "without its count"},
      {"MELODY:(c2@2", "without ')'"},
      {"MELODY:(c2", "without '@'"},
      {"MELODY:(c2@)", "without its count"},
      {"MELODY:((((((c2@2)@2)@2)@2)@2)@2)", "nested too deep"},
      {"MELODY:(((c0@9999)@9999)@9999)", "more than 4096 notes"},
      {"MELODY:x2", "unexpected 'x'"},
      {"MELODY:\r\n", "no notes"},
      {"MELODY:c2\r\nMELODY:d2\r\n", "two MELODY lines"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_FALSE(ReadIMelody(b.text, m, error));
    EXPECT_NE(error.find(b.reason), std::string::npos) << error;
  }
}

TEST(RingToneFormats, IMelodyWritten) {
  Melody m;
  m.name = "Up";
  m.beat = 125;
  m.notes = {{72, 480}, {86, 240}, {86, 360}, {kRest, 40}, {73, 1920 + 480}};
  const std::string text = WriteIMelody(m);
  // The octave prefix on every note away from octave 4 and on the first
  // note back; a note of no single value in two.
  EXPECT_EQ(text,
            "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nNAME:Up\r\nBEAT:125\r\n"
            "MELODY:c2*5d3*5d3.r5;*4#c0#c2\r\nEND:IMELODY\r\n");
  Melody back;
  std::string error;
  ASSERT_TRUE(ReadIMelody(text, back, error)) << error;
  EXPECT_EQ(back.name, "Up");
  EXPECT_EQ(back.beat, 125u);
  EXPECT_EQ(
      NotesOf(back),
      (std::vector<Note>{{72, 480}, {86, 240}, {86, 360}, {kRest, 40}, {73, 1920}, {73, 480}}));
}

// A Smart Messaging tone worked out bit by bit from the layout of the
// ring-tone programming command (see smart_messaging.cpp):
//   02              two commands
//   0100101 0       ring-tone programming, filler
//   0011101 001     sound, basic song
//   0100 "Tone"     title of four characters
//   00000001        one pattern: 000 header, 00 A, 0000 no loop, 00000110
//   010 01          scale 1, whose A is 880 Hz (RTTTL octave 5)
//   011 00          natural style
//   100 01100       tempo 100 (index 12)
//   001 0001 010 00 C quarter; 001 0011 010 00 D; 001 0101 010 00 E
//   filler, 00000000 command end
constexpr const char* kToneHex = "024A3A5151BDB99404000C9646114134154000";

TEST(RingToneFormats, SmartMessagingByHand) {
  std::string out, error;
  ASSERT_TRUE(ConvertTone("Tone:d=4,o=5,b=100:c,d,e", ToneFormat::kSmartMessaging, out, error))
      << error;
  EXPECT_EQ(out, kToneHex);

  Melody m;
  ASSERT_TRUE(ReadSmartMessagingHex("02 4a3a\r\n5151BDB99404000C9646114134154000\r\n", m, error))
      << error;
  EXPECT_EQ(m.name, "Tone");
  EXPECT_EQ(m.beat, 100u);
  EXPECT_EQ(NotesOf(m), (std::vector<Note>{{72, kQuarter}, {74, kQuarter}, {76, kQuarter}}));
}

TEST(RingToneFormats, SmartMessagingRoundTripAndLimits) {
  Melody m;
  m.name = "A name longer than fifteen";
  m.beat = 110;  // nearest tempo: 112
  m.style = Style::kContinuous;
  m.volume = 12;
  // Pitches from below the lowest scale to above the highest, moved by
  // octaves into them.
  m.notes = {{40, 480}, {60, 240}, {kRest, 120}, {107, 90}, {118, 1920}};
  std::string octets, error;
  ASSERT_TRUE(WriteSmartMessaging(m, octets, error)) << error;
  Melody back;
  ASSERT_TRUE(ReadSmartMessaging(octets, back, error)) << error;
  EXPECT_EQ(back.name, "A name longer t");
  EXPECT_EQ(back.beat, 112u);
  EXPECT_EQ(back.style, Style::kContinuous);
  EXPECT_EQ(back.volume, 12);
  EXPECT_EQ(NotesOf(back),
            (std::vector<Note>{{64, 480}, {60, 240}, {kRest, 120}, {107, 90}, {106, 1920}}));

  // Patterns of up to 255 instructions, four at most.
  m.notes.assign(4 * 255 - 10, Note{72, 480});
  ASSERT_TRUE(WriteSmartMessaging(m, octets, error)) << error;
  ASSERT_TRUE(ReadSmartMessaging(octets, back, error)) << error;
  EXPECT_EQ(back.notes.size(), m.notes.size());
  m.notes.assign(4 * 255, Note{72, 480});
  EXPECT_FALSE(WriteSmartMessaging(m, octets, error));
  EXPECT_NE(error.find("too long"), std::string::npos);
}

TEST(RingToneFormats, SmartMessagingRefusals) {
  std::string error;
  Melody m;
  // Sound, a basic song without a title, two patterns: A looped once with
  // one C quarter, then A again with no instructions.
  //   0011101 001 0000 | 00000010 | 000 00 0001 00000001 | 001 0001 010 00
  //   | 000 00 0000 00000000 | filler | 00000000
  ASSERT_TRUE(ReadSmartMessagingHex("024A3A400802024500000000", m, error)) << error;
  // Two plays of the looped pattern, one more by its id.
  EXPECT_EQ(NotesOf(m), std::vector<Note>(3, Note{72, kQuarter}));

  const struct {
    const char* hex;
    const char* reason;
  } bad[] = {
      {"", "no commands"},
      {"00", "no commands"},
      {"024A", "cut short"},
      {"024A7E", "unknown Smart Messaging command"},
      {"024A3A", "cut short"},
      {"024A3B00", "song type 4"},
      {"024A3A40", "cut short"},
      {"024A3A40048002", "pattern header"},
      {"024A3A40040003C0", "unknown instruction 7"},
      {"024A3A4004000380", "unknown instruction 6"},
      {"024A3A4004000200", "unknown instruction 0"},
      {"024A3A400400027900", "note value 14"},
      {"024A3A400400024700", "note length 6"},
      {"024A3A4004000290", "no notes"},
      {"024A3A400000", "no notes"},
      {"024A3Z", "not a digit"},
      {"024A3", "lone digit"},
      {"0 24A3A", "lone digit"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.hex);
    EXPECT_FALSE(ReadSmartMessagingHex(b.hex, m, error));
    EXPECT_NE(error.find(b.reason), std::string::npos) << error;
  }
}

// A MIDI file put together by hand.
std::string Chunk(const char* id, const std::string& body) {
  std::string out = id;
  const uint32_t n = static_cast<uint32_t>(body.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  return out + body;
}
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(RingToneFormats, MidiFileReadAsOneVoice) {
  // Format 1, 96 ticks a quarter. Track 1: its name, tempo 150 bpm (400000
  // us), an unknown chunk between the tracks. Track 2: a C major chord of a
  // quarter (the top note, G, is taken) with running status and note-on of
  // velocity 0 as the release, a system exclusive message, an eighth of
  // silence, then D while E starts an eighth later under it (D is cut
  // there), drums on channel 10 ignored, and a note never released, which
  // ends with its track.
  const std::string header = Chunk("MThd", B({0, 1, 0, 3, 0, 96}));
  const std::string track1 = Chunk("MTrk", B({0, 0xFF, 0x03, 4, 'S', 'o', 'n', 'g', 0, 0xFF, 0x51,
                                              3, 0x06, 0x1A, 0x80, 0, 0xFF, 0x2F, 0}));
  const std::string track2 = Chunk(
      "MTrk",
      B({0,  0x90, 60,   90, 0,    64,   90, 0,    67, 90,   96, 60,   0,  0,    64,   0,    0,  67,
         0,  0,    0xF0, 2,  0x7E, 0xF7, 48, 0x91, 62, 80,   0,  0x99, 36, 100,  48,   0x91, 64, 80,
         48, 0x81, 62,   0,  0,    0x81, 64, 0,    0,  0x90, 65, 70,   24, 0xFF, 0x2F, 0}));
  const std::string file = header + track1 + Chunk("XFIH", "junk") + track2;
  Melody m;
  std::string error;
  ASSERT_TRUE(ReadMidiFile(file, m, error)) << error;
  EXPECT_EQ(m.name, "Song");
  EXPECT_EQ(m.beat, 150u);
  EXPECT_EQ(NotesOf(m),
            (std::vector<Note>{{67, 480}, {kRest, 240}, {62, 240}, {64, 240}, {65, 120}}));

  // Our own file reads back as it was written.
  Melody tone;
  tone.name = "Mine";
  tone.beat = 90;
  tone.volume = 15;
  tone.notes = {{kRest, 120}, {72, 480}, {kRest, 240}, {127, 60}, {0, 3840}};
  ASSERT_TRUE(ReadMidiFile(WriteMidiFile(tone), m, error)) << error;
  EXPECT_EQ(m.name, "Mine");
  EXPECT_EQ(m.beat, 90u);
  EXPECT_EQ(NotesOf(m), tone.notes);

  const struct {
    std::string bytes;
    const char* reason;
  } bad[] = {
      {"MThd", "no MThd header"},
      {"RIFF....", "no MThd header"},
      {Chunk("MThd", B({0, 1, 0})), "cut short"},
      {Chunk("MThd", B({0, 3, 0, 1, 0, 96})), "format 3"},
      {Chunk("MThd", B({0, 0, 0, 1, 0xE7, 0x28})), "SMPTE"},
      {Chunk("MThd", B({0, 0, 0, 1, 0, 0})), "no time division"},
      {Chunk("MThd", B({0, 1, 1, 1, 0, 96})), "more than a ring tone"},
      {Chunk("MThd", B({0, 0, 0, 1, 0, 96})), "no track"},
      {header + Chunk("MTrk", B({0x81})), "inside an event time"},
      {header + Chunk("MTrk", B({0})), "after an event time"},
      {header + Chunk("MTrk", B({0, 60, 90})), "without its status"},
      {header + Chunk("MTrk", B({0, 0xFF, 0x51, 0x7F, 1})), "meta event runs past"},
      {header + Chunk("MTrk", B({0, 0xF0, 0x05, 1})), "system exclusive"},
      {header + Chunk("MTrk", B({0, 0xF8})), "system event"},
      {header + Chunk("MTrk", B({0, 0x90, 60})), "without its data"},
      {header + Chunk("MTrk", B({0, 0x90, 60, 0x80})), "without its data"},
      {header + Chunk("MTrk", B({0, 0x99, 36, 100, 10, 0x89, 36, 0})), "no notes"},
      {header + Chunk("MTrk", B({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})), "inside an event time"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(Hex(b.bytes));
    EXPECT_FALSE(ReadMidiFile(b.bytes, m, error));
    EXPECT_NE(error.find(b.reason), std::string::npos) << error;
  }
}

TEST(RingToneFormats, ConversionsBetweenTheForms) {
  // Every form the gateway asks for, and back: the notes survive.
  const std::string rtttl = "Scale:d=8,o=5,b=160:c,d,e,f,g,a,b,4c6.,p,16g#4";
  Melody original;
  std::string error;
  ASSERT_TRUE(ReadRtttl(rtttl, original, error)) << error;
  for (ToneFormat target : {ToneFormat::kMidi, ToneFormat::kIMelody, ToneFormat::kSmartMessaging}) {
    SCOPED_TRACE(static_cast<int>(target));
    std::string out;
    ASSERT_TRUE(ConvertTone(rtttl, target, out, error)) << error;
    EXPECT_EQ(DetectToneFormat(out), target);
    Melody back;
    ASSERT_TRUE(ReadTone(out, target, back, error)) << error;
    EXPECT_EQ(back.name, "Scale");
    EXPECT_EQ(back.beat, 160u);
    EXPECT_EQ(NotesOf(back), NotesOf(original));
    // And on from there to the other forms.
    for (ToneFormat next : {ToneFormat::kMidi, ToneFormat::kIMelody, ToneFormat::kSmartMessaging}) {
      std::string again;
      ASSERT_TRUE(ConvertTone(out, next, again, error)) << error;
      ASSERT_TRUE(ReadTone(again, next, back, error)) << error;
      EXPECT_EQ(NotesOf(back), NotesOf(original));
    }
  }
  std::string out;
  EXPECT_FALSE(ConvertTone(std::string(kMaxToneBytes + 1, 'c'), ToneFormat::kMidi, out, error));
  EXPECT_NE(error.find("larger than"), std::string::npos);
  EXPECT_FALSE(ConvertTone("hello", ToneFormat::kMidi, out, error));
  EXPECT_FALSE(ConvertTone("x:d=4:c", ToneFormat::kRtttl, out, error));
}

TEST(RingToneFormats, FormatsByContentAndByName) {
  EXPECT_EQ(DetectToneFormat("MThd\0\0\0\6"), ToneFormat::kMidi);
  EXPECT_EQ(DetectToneFormat(" 024A3A51A9\r\n"), ToneFormat::kSmartMessaging);
  EXPECT_EQ(DetectToneFormat("023A"), ToneFormat::kSmartMessaging);  // sound first
  EXPECT_EQ(DetectToneFormat("BEGIN:IMELODY\r\nmelody:c2"), ToneFormat::kIMelody);
  EXPECT_EQ(DetectToneFormat("cafe:d=4:c"), ToneFormat::kRtttl);  // hex digits, not a tone
  EXPECT_EQ(DetectToneFormat("ABCD"), ToneFormat::kRtttl);
  EXPECT_EQ(OutputFormatOf("/t/0000ABCD.mid"), ToneFormat::kMidi);
  EXPECT_EQ(OutputFormatOf("a.MIDI"), ToneFormat::kMidi);
  EXPECT_EQ(OutputFormatOf("a.imy"), ToneFormat::kIMelody);
  EXPECT_EQ(OutputFormatOf("a.NOK"), ToneFormat::kSmartMessaging);
  EXPECT_FALSE(OutputFormatOf("a.rtl"));
  EXPECT_FALSE(OutputFormatOf("dir.mid/out"));
}

}  // namespace
}  // namespace gorvanr
