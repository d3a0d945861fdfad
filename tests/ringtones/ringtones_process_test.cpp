// Ring tones and picture messages from the outside: curl submits them to the
// gateway program, which converts tones with the ring-tone converter gorvanr
// and pictures with ImageMagick, as an installation has them. The test reads
// the queue files and the answers; the Smart Messaging tones are held against
// gammu (Debian python3-gammu), which writes and reads them too, MIDI files
// against Python's mido (Debian python3-mido). The MMS forms run up to the
// compose program, which here keeps what it is given: the relay program runs
// as the installed relay service.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "platform/os/test_dir.h"
#include "tests/support/compose_capture.h"
#include "tests/support/gateway_process.h"
#include "tools/gorvanr/ringtone_formats.h"
#include "web/ring_tones.h"

namespace {

using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;

std::map<std::string, std::string> Keys(const std::string& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

// Debian's Python, which has python3-mido and python3-gammu.
constexpr const char* kPython = "/usr/bin/python3";

// gammu writes Smart Messaging tones. Each line of its input is a tone as
// "name|tempo|style|notes", each note "note/duration/modifier/scale" in
// gammu's own words (the modifier empty for none, the scale the frequency
// of its A); each line of its output is the tone as gammu writes it, and the
// same tone played once, both in hexadecimal.
constexpr const char* kGammuWrite = R"PY(
import gammu, os, sys

# python3-gammu 3.2.4 takes the file to write from its Ringtone argument:
# the tone goes in as a dict that also gives the file's descriptor, and the
# file is named as well, for a build that takes it from where it belongs.
class Tone(dict):
    def __init__(self, tone, fd):
        super().__init__(tone)
        self.fd = fd

    def fileno(self):
        return self.fd

def ott(name, tempo, style, notes, path):
    tone = {'Name': name, 'AllNotesScale': False, 'Notes': []}
    for n in notes.split():
        note, duration, special, scale = n.split('/')
        tone['Notes'].append({'Type': 'Note', 'Value': 0, 'Note': note, 'Duration': duration,
                              'DurationSpec': special or 'NoSpecialDuration',
                              'Scale': int(scale), 'Tempo': int(tempo), 'Style': style})
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        gammu.SaveRingtone(path, Tone(tone, fd), 'ott')
    finally:
        os.close(fd)
    with open(path, 'rb') as f:
        return f.read()

# gammu writes its one pattern with the loop value 0101, to be repeated; the
# same tone played once has 0000 there.
def played_once(octets):
    bits = ''.join('{:08b}'.format(b) for b in octets)
    at = 43 + 8 * int(bits[26:30], 2)  # behind the title and the pattern's id
    bits = bits[:at] + '0000' + bits[at + 4:]
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))

for k, line in enumerate(sys.stdin.read().splitlines()):
    name, tempo, style, notes = line.split('|')
    octets = ott(name, tempo, style, notes, sys.argv[1] + '/gammu%d.ott' % k)
    print(octets.hex().upper(), played_once(octets).hex().upper())
)PY";

// gammu's reading of a Smart Messaging tone in hexadecimal, in the form of
// kGammuWrite's input lines; "unreadable" when gammu cannot read it.
constexpr const char* kGammuRead = R"PY(
import gammu, sys

# An SMS of gammu's making for a ring tone, its text then replaced by the tone.
sms = gammu.EncodeSMS({'Class': 1, 'Entries': [{'ID': 'NokiaRingtone', 'Ringtone': {
    'Name': '', 'Notes': [{'Type': 'Note', 'Value': 0, 'Note': 'C', 'Duration': '1_4',
                           'DurationSpec': 'NoSpecialDuration', 'Scale': 880, 'Tempo': 100,
                           'Style': 'Natural'}]}}]})[0]
sms['Text'] = bytes.fromhex(sys.argv[1])
tone = gammu.DecodeSMS([sms])['Entries'][0]['Ringtone']
if tone is None:
    print('unreadable')
    sys.exit()
notes = [n for n in tone['Notes'] if n['Type'] == 'Note']
first = notes[0] if notes else {'Tempo': 0, 'Style': ''}
print('%s|%d|%s|%s' % (tone['Name'], first['Tempo'], first['Style'], ' '.join(
    '%s/%s/%s/%d' % (n['Note'], n['Duration'],
                     '' if n['DurationSpec'] == 'NoSpecialDuration' else n['DurationSpec'],
                     n['Scale']) for n in notes)))
)PY";

// Tones given to the converter, and the same tones in gammu's words. RTTTL
// octave 4 and iMelody octave *3 hold the A of 440 Hz. A pause keeps the
// scale of the note before it; gammu writes no pause in front of the first
// note, so no tone here begins with one.
struct GammuTone {
  const char* input;
  const char* gammu;
};
const GammuTone kGammuTones[] = {
    {"Tone:d=4,o=5,b=100:c,d,e", "Tone|100|Natural|C/1_4//880 D/1_4//880 E/1_4//880"},
    // Pauses, dotted lengths, sharps, every scale, the default octave.
    {"Mix:d=8,o=6,b=200:c,p,4d#.,2p,16g7,a#4,1f.5,32b,p",
     "Mix|200|Natural|C/1_8//1760 Pause/1_8//1760 Dis/1_4/DottedNote/1760 Pause/1_2//1760 "
     "G/1_16//3520 Ais/1_8//440 F/Full/DottedNote/880 H/1_32//1760 Pause/1_8//1760"},
    {"Low:o=4,b=63:c,8e,g.", "Low|63|Natural|C/1_4//440 E/1_8//440 G/1_4/DottedNote/440"},
    // No name, and every default.
    {"::c", "|63|Natural|C/1_4//1760"},
    {"FifteenCharName:d=4,o=5,b=125:c", "FifteenCharName|125|Natural|C/1_4//880"},
    {"Fast:d=32,o=7,b=900:c,d", "Fast|900|Natural|C/1_32//3520 D/1_32//3520"},
    // Styles, double dotted and two-thirds lengths come in iMelody.
    {"BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nNAME:Stac\r\nBEAT:160\r\n"
     "STYLE:S2\r\nMELODY:*3c1:*5#d3;r4*6b0.\r\nEND:IMELODY\r\n",
     "Stac|160|Staccato|C/1_2/DoubleDottedNote/440 Dis/1_8/Length_2_3/1760 Pause/1_16//1760 "
     "H/Full/DottedNote/3520"},
    {"BEGIN:IMELODY\r\nNAME:Cont\r\nBEAT:25\r\nSTYLE:S1\r\nMELODY:a3b3\r\nEND:IMELODY\r\n",
     "Cont|25|Continuous|A/1_8//880 H/1_8//880"},
};

// mido's reading of a MIDI file: the track name, the tempo, and each note as
// "pitch@start+length" in ticks of the file.
constexpr const char* kReadMidi = R"PY(
import mido, sys
f = mido.MidiFile(sys.argv[1])
name, tempo, now, started, notes = '', 0, 0, {}, []
for msg in mido.merge_tracks(f.tracks):
    now += msg.time
    if msg.type == 'track_name' and not name: name = msg.name
    if msg.type == 'set_tempo' and not tempo: tempo = msg.tempo
    if msg.type == 'note_on' and msg.velocity > 0: started[msg.note] = now
    elif msg.type in ('note_off', 'note_on') and msg.note in started:
        s = started.pop(msg.note)
        notes.append('%d@%d+%d' % (msg.note, s * 480 // f.ticks_per_beat, (now - s) * 480 // f.ticks_per_beat))
print(name, tempo, ' '.join(notes))
)PY";

// A MIDI file of mido's making: format 1, a tempo track and a melody track,
// 96 ticks a quarter, 120 beats a minute.
constexpr const char* kMakeMidi = R"PY(
import mido, sys
f = mido.MidiFile(type=1, ticks_per_beat=96)
conductor = mido.MidiTrack(); f.tracks.append(conductor)
conductor.append(mido.MetaMessage('set_tempo', tempo=500000))
melody = mido.MidiTrack(); f.tracks.append(melody)
melody.append(mido.MetaMessage('track_name', name='Walk'))
t = 0
for note, length, rest in [(67, 96, 0), (69, 48, 0), (71, 48, 96), (72, 192, 0)]:
    melody.append(mido.Message('note_on', note=note, velocity=90, time=t))
    melody.append(mido.Message('note_off', note=note, velocity=0, time=length))
    t = rest
f.save(sys.argv[1])
)PY";

// gammu's reading of a picture message as a phone receives it: each line of
// the input is one part's UDH and data (8-bit) in hexadecimal; the output is
// the picture's rows, '#' for black, or "unreadable". Parts to the Smart
// Messaging picture port are read as gammu reads that port; others as EMS.
constexpr const char* kGammuPicture = R"PY(
import gammu, sys
parts = []
for line in sys.stdin.read().splitlines():
    udh, data = (line.split() + [''])[:2]
    udh, data = bytes.fromhex(udh), bytes.fromhex(data)
    pdu = bytes([0x00, 0x41, 0x00, 0x04, 0x91, 0x44, 0x97, 0x00, 0xF5, len(udh) + len(data)])
    sms = gammu.DecodePDU(pdu + udh + data, True)
    if udh[3:5] == b'\x15\x8a':
        sms['UDH']['Type'] = 'NokiaProfileLong'
        if len(udh) >= 12 and udh[7:9] == b'\x00\x03':
            sms['UDH'].update({'ID8bit': udh[9], 'AllParts': udh[10], 'PartNumber': udh[11]})
    parts.append(sms)
decoded = gammu.DecodeSMS(parts, EMS=True)
bitmaps = [b for e in (decoded or {}).get('Entries', []) for b in (e['Bitmap'] or [])]
if not bitmaps:
    print('unreadable')
    sys.exit()
xpm = bitmaps[0]['XPM']
width, height = (int(v) for v in xpm[0].split()[:2])
for row in xpm[-height:]:
    print(row.decode().replace('.', ' '))
)PY";

class RingTonesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::InstallProgram("gorvanr", dir_.path()));
    ASSERT_TRUE(testing_support::InstallComposeCapture(dir_.path()));
  }
  void TearDown() override {
    if (gw_ && gw_->Running()) {
      ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
      int code = 1;
      ASSERT_TRUE(gw_->WaitExit(&code, std::chrono::seconds(30)));
      EXPECT_EQ(code, 0);
    }
    if (relay_ && relay_->Running()) {
      relay_->Kill(SIGTERM);
      int code = 1;
      EXPECT_TRUE(relay_->WaitExit(&code));
    }
  }

  // The gateway, with the relay program running as the relay service.
  void Start() {
    port_ = FreePort();
    const uint16_t relay_port = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) + "\r\n");
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(relay_port) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) + "\r\n");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), prefix_);
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port); })) << relay_->Output();
    testing_support::MarkRelayServiceRunning(dir_.path(), relay_->pid());
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    gw_->SetEnv("TIRZEL_SERVICE_MANAGER", "detached");
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port_); })) << gw_->Output();
  }

  std::string Curl(const std::string& args) {
    return RunCommand("curl -s -i --max-time 60 " + args +
                      " 'http://127.0.0.1:" + std::to_string(port_) + "/'");
  }

  std::vector<std::string> Listing(const std::string& dir) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(dir), ec)) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The queue files written since the last call, in their order.
  std::vector<std::map<std::string, std::string>> NewlyQueued() {
    std::vector<std::map<std::string, std::string>> out;
    for (const std::string& name : Listing("Q")) {
      if (std::find(seen_.begin(), seen_.end(), name) != seen_.end()) continue;
      seen_.push_back(name);
      out.push_back(Keys(ReadFile(dir_.file("Q/" + name))));
    }
    return out;
  }
  // gammu's writing of tones given as kGammuWrite takes them: for each, the
  // tone as gammu writes it and the same played once.
  std::vector<std::pair<std::string, std::string>> GammuWrite(
      const std::vector<std::string>& tones) {
    WriteFile(dir_.file("gammu_write.py"), kGammuWrite);
    std::string lines;
    for (const std::string& tone : tones) lines += tone + "\n";
    WriteFile(dir_.file("gammu_tones.txt"), lines);
    std::istringstream out(RunCommand(std::string(kPython) + " " + dir_.file("gammu_write.py") +
                                      " " + dir_.path() + " < " + dir_.file("gammu_tones.txt")));
    std::vector<std::pair<std::string, std::string>> written;
    std::string as_written, once;
    while (out >> as_written >> once) written.emplace_back(as_written, once);
    EXPECT_EQ(written.size(), tones.size()) << "python3-gammu is needed";
    written.resize(tones.size());
    return written;
  }
  std::string GammuRead(const std::string& hex) {
    WriteFile(dir_.file("gammu_read.py"), kGammuRead);
    std::string line =
        RunCommand(std::string(kPython) + " " + dir_.file("gammu_read.py") + " '" + hex + "'");
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // gammu's reading of the picture in the queued parts (kGammuPicture).
  std::string GammuPicture(const std::vector<std::map<std::string, std::string>>& parts) {
    WriteFile(dir_.file("gammu_picture.py"), kGammuPicture);
    std::string lines;
    for (const auto& part : parts) lines += part.at("UDH") + " " + part.at("Data") + "\n";
    WriteFile(dir_.file("picture_parts.txt"), lines);
    return RunCommand(std::string(kPython) + " " + dir_.file("gammu_picture.py") + " < " +
                      dir_.file("picture_parts.txt"));
  }
  // The converter program's output for the tone, into a file of the given
  // extension; "" when it fails.
  std::string Gorvanr(const std::string& tone, const std::string& extension) {
    const std::string in = dir_.file("tone.in");
    const std::string out = dir_.file("tone." + extension);
    WriteFile(in, tone);
    std::filesystem::remove(out);
    RunCommand("'" + dir_.file("gorvanr") + "' vizizuz '" + in + "' '" + out + "'");
    return std::filesystem::exists(out) ? ReadFile(out) : std::string();
  }

  // The notes of a Smart Messaging tone, read by the converter's reader.
  std::vector<gorvanr::Note> SmartMessagingNotes(const std::string& hex, std::string* name) {
    gorvanr::Melody melody;
    std::string error;
    EXPECT_TRUE(gorvanr::ReadSmartMessagingHex(hex, melody, error)) << error << " " << hex;
    if (name) *name = melody.name;
    return melody.notes;
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwtone" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  uint16_t port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
  std::unique_ptr<ProgramProcess> gw_;
  std::vector<std::string> seen_;
};

const std::vector<gorvanr::Note> kCde = {{72, 480}, {74, 480}, {76, 480}};

TEST_F(RingTonesProcessTest, RingTonesInEveryForm) {
  Start();
  const std::string rtttl = "--data-urlencode 'RingToneDataText=Tone:d=4,o=5,b=100:c,d,e'";

  // Binary Smart Messaging: the tone as gammu writes it, one message, and
  // gammu reads the tone that was given.
  const std::string tone_hex = GammuWrite({kGammuTones[0].gammu})[0].second;
  ASSERT_FALSE(tone_hex.empty());
  std::string reply =
      Curl("--data-urlencode 'PhoneNumber=+4479' --data-urlencode 'RingToneOut=Nokia' " + rtttl);
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  auto q = NewlyQueued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["UDH"], "06050415811581");
  EXPECT_EQ(q[0]["Data"], tone_hex);
  EXPECT_EQ(GammuRead(q[0]["Data"]), kGammuTones[0].gammu);
  EXPECT_EQ(q[0]["Binary"], "1");

  // Smart Messaging as text, from an iMelody.
  WriteFile(dir_.file("tone.imy"),
            "BEGIN:IMELODY\r\nNAME:Tone\r\nBEAT:100\r\nMELODY:c2d2e2\r\nEND:IMELODY\r\n");
  reply = Curl(
      "--data-urlencode 'PhoneNumber=+4480' --data-urlencode 'RingToneOut=NokiaSCKL' "
      "--data-urlencode 'RingToneDataText@" +
      dir_.file("tone.imy") + "'");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  q = NewlyQueued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["Data"], "//SCKL1581 " + tone_hex);
  EXPECT_EQ(GammuRead(q[0]["Data"].substr(11)), kGammuTones[0].gammu);

  // A long tone in binary Smart Messaging: four parts, read back whole by
  // the converter's reader.
  std::string notes = "c";
  for (int i = 0; i < 199; ++i) notes += i % 2 ? ",c" : ",8g#6";
  reply = Curl(
      "--data-urlencode 'PhoneNumber=+4481' --data-urlencode 'RingToneOut=Nokia' "
      "--data-urlencode 'RingToneDataText=Long:d=4,o=5,b=140:" +
      notes + "'");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  q = NewlyQueued();
  ASSERT_EQ(q.size(), 4u);
  std::string joined;
  for (size_t k = 0; k < q.size(); ++k) {
    EXPECT_EQ(q[k]["UDH"].substr(0, 18), "0B0504158115810003") << k;
    EXPECT_EQ(q[k]["UDH"].substr(20), "040" + std::to_string(k + 1)) << k;
    joined += q[k]["Data"];
  }
  std::string name;
  const std::vector<gorvanr::Note> long_notes = SmartMessagingNotes(joined, &name);
  EXPECT_EQ(name, "Long");
  ASSERT_EQ(long_notes.size(), 200u);
  EXPECT_EQ(long_notes[1], (gorvanr::Note{92, 240}));

  // EMS: the converter's iMelody in the user data header, from an upload.
  WriteFile(dir_.file("up.rtx"), "Tone:d=4,o=5,b=100:c,d,e");
  reply = Curl("-F 'PhoneNumber=+4482' -F 'RingToneOut=EMS' -F 'RingToneDataFile=@" +
               dir_.file("up.rtx") + "'");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  q = NewlyQueued();
  ASSERT_EQ(q.size(), 1u);
  const std::string imelody = gw::HexTextToBytes(q[0]["UDH"].substr(8));
  EXPECT_EQ(imelody,
            "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nNAME:Tone\r\nBEAT:100\r\n"
            "MELODY:c2d2e2\r\nEND:IMELODY\r\n");

  // EMSShort from a MIDI file of mido's making, sent as hexadecimal text:
  // only "MELODY:" and the notes.
  WriteFile(dir_.file("make_midi.py"), kMakeMidi);
  RunCommand(std::string(kPython) + " " + dir_.file("make_midi.py") + " " + dir_.file("walk.mid"));
  const std::string walk = ReadFile(dir_.file("walk.mid"));
  ASSERT_EQ(walk.substr(0, 4), "MThd") << "python3-mido is needed";
  reply = Curl(
      "--data-urlencode 'PhoneNumber=+4483' --data-urlencode 'RingToneOut=EMSShort' "
      "--data-urlencode 'RingToneDataText=" +
      gw::BytesToHex(walk) + "'");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  q = NewlyQueued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(gw::HexTextToBytes(q[0]["UDH"].substr(8)), "MELODY:*3g2*3a3*3b3r2*4c1");

  // A tone the converter cannot read: the failure page, nothing queued.
  reply = Curl(
      "--data-urlencode 'PhoneNumber=+4484' --data-urlencode 'RingToneOut=Nokia' "
      "--data-urlencode 'RingToneDataText=Bad:d=4:c,x9'");
  EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Ringtone conversion failed"), std::string::npos) << reply;
  EXPECT_TRUE(NewlyQueued().empty());

  // The MIDI form (the default) goes on as an MMS through the relay: the
  // converter's MIDI file reaches the compose program, and mido reads it.
  reply = Curl("--data-urlencode 'PhoneNumber=+4485' " + rtttl);
  const std::string kept = dir_.file("composed/");
  ASSERT_TRUE(std::filesystem::exists(kept + "Tone.midi")) << reply << gw_->Output();
  std::string compose_file = ReadFile(kept + "compose-file");
  compose_file.erase(compose_file.find_last_not_of('\n') + 1);
  const std::string lines = ReadFile(kept + compose_file.substr(compose_file.rfind('/') + 1));
  EXPECT_NE(lines.find("X-MMS-Message-type: m-send-req\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("To: +4485/TYPE=WAPP\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Subject: Ringtone Delivery\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("X-TirzelMMS-Content-Location: Tone.midi\r\n"), std::string::npos) << lines;
  WriteFile(dir_.file("read_midi.py"), kReadMidi);
  EXPECT_EQ(
      RunCommand(std::string(kPython) + " " + dir_.file("read_midi.py") + " " + kept + "Tone.midi"),
      "Tone 600000 72@0+480 74@480+480 76@960+480\n");
  // With no message from the compose program here, the answer is its error.
  EXPECT_NE(reply.find("Internal Error processing request"), std::string::npos) << reply;
  EXPECT_TRUE(NewlyQueued().empty());

  // Neither uploads, converter files nor the MIDI file are left behind.
  EXPECT_TRUE(Listing("TEMP").empty()) << Listing("TEMP").front();
}

// The converter writes every tone of the table byte for byte as gammu does
// (gammu's pattern played once), and reads gammu's tones back.
TEST_F(RingTonesProcessTest, SmartMessagingTonesAsGammuWritesThem) {
  std::vector<std::string> tones;
  for (const GammuTone& t : kGammuTones) tones.push_back(t.gammu);
  const std::vector<std::pair<std::string, std::string>> written = GammuWrite(tones);
  for (size_t k = 0; k < tones.size(); ++k) {
    SCOPED_TRACE(tones[k]);
    const std::string& as_written = written[k].first;
    const std::string& once = written[k].second;
    ASSERT_FALSE(once.empty());
    EXPECT_EQ(Gorvanr(kGammuTones[k].input, "nok"), once);
    EXPECT_EQ(Gorvanr(once, "nok"), once);
    // As gammu wrote it, the pattern plays more than once: the tone's notes
    // come out again and again.
    const std::string again = GammuRead(Gorvanr(as_written, "nok"));
    const std::string notes = tones[k].substr(tones[k].rfind('|') + 1);
    std::string repeats = tones[k];
    while (repeats.size() < again.size()) repeats += " " + notes;
    EXPECT_EQ(again, repeats);
  }
}

// What a phone shows: gammu reads the picture of each SMS form, and its
// pixels are the image's. The black block sits in the top left corner, so
// that rows or columns in the wrong order show.
TEST_F(RingTonesProcessTest, PicturesAsGammuReadsThem) {
  Start();
  const std::string image = dir_.file("corner.png");
  struct Case {
    const char* form;
    int width, height;  // of the image
    int black_width, black_height;
    size_t parts;
  };
  const Case cases[] = {
      {"EMS", 72, 14, 20, 5, 1},
      {"Nokia", 72, 28, 20, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string draw = "convert -size " + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + " xc:white -fill black -draw 'rectangle 0,0 " +
                             std::to_string(c.black_width - 1) + "," +
                             std::to_string(c.black_height - 1) + "' '" + image + "'";
    ASSERT_EQ(system((draw + " 2>/dev/null").c_str()), 0) << "ImageMagick is needed";
    const std::string reply = Curl("-F 'PhoneNumber=+4479' -F 'PictureMessageOut=" +
                                   std::string(c.form) + "' -F 'PictureMessageDataFile=@" + image +
                                   "'");
    ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    const auto parts = NewlyQueued();
    ASSERT_EQ(parts.size(), c.parts);
    std::string expected;
    for (int y = 0; y < c.height; ++y) {
      const int black = y < c.black_height ? c.black_width : 0;
      expected += std::string(black, '#') + std::string(c.width - black, ' ') + "\n";
    }
    EXPECT_EQ(GammuPicture(parts), expected);
  }
}

TEST_F(RingTonesProcessTest, PicturesInEveryForm) {
  Start();
  const std::string image = dir_.file("logo.png");
  auto make = [&](const std::string& args) {
    ASSERT_EQ(system(("convert " + args + " '" + image + "' 2>/dev/null").c_str()), 0)
        << "ImageMagick is needed";
  };
  // EMS: 72 x 14 pixels of white, one part.
  make("-size 72x14 xc:white");
  std::string reply = Curl("-F 'PhoneNumber=+4479' -F 'PictureMessageOut=EMS' " +
                           std::string("-F 'PictureMessageDataFile=@") + image + "'");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  auto q = NewlyQueued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["UDH"], "83128100090E");
  EXPECT_EQ(q[0]["Data"], std::string(252, '0'));
  EXPECT_EQ(q[0]["dcs"], "F5");

  // Nokia: 72 x 28, the left half black; the picture message's 7 octets,
  // the OTA bitmap's 4-octet header (72 wide, 28 high, one colour), then
  // each row as 9 octets, 1 for black: 263 octets in three parts.
  make("-size 72x28 xc:white -fill black -draw 'rectangle 0,0 35,27'");
  reply = Curl("-F 'PhoneNumber=+4480' -F 'PictureMessageOut=Nokia' " +
               std::string("-F 'PictureMessageDataFile=@") + image + "'");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  q = NewlyQueued();
  ASSERT_EQ(q.size(), 3u);
  std::string joined;
  for (auto& part : q) {
    EXPECT_EQ(part["UDH"].substr(0, 18), "0B0504158A158A0003") << part["UDH"];
    joined += part["Data"];
  }
  std::string row =
      "FFFFFFFFF0000000"
      "00";
  std::string rows;
  for (int i = 0; i < 28; ++i) rows += row;
  EXPECT_EQ(joined,
            "30000000020100"
            "00481C01" +
                rows);

  // The MMS form: the picture and the submission's text reach the compose
  // program as they came.
  make("-size 40x30 xc:blue");
  reply = Curl("-F 'PhoneNumber=+4481' -F 'Text=Look' -F 'PictureMessageDataFile=@" + image + "'");
  const std::string kept = dir_.file("composed/");
  ASSERT_TRUE(std::filesystem::exists(kept + "logo.png")) << reply << gw_->Output();
  EXPECT_EQ(RunCommand("identify -format '%m %wx%h' '" + kept + "logo.png'"), "PNG 40x30");
  EXPECT_NE(reply.find("Internal Error processing request"), std::string::npos) << reply;

  // A picture too narrow for the SMS forms.
  make("-size 70x14 xc:white");
  reply = Curl("-F 'PhoneNumber=+4479' -F 'PictureMessageOut=Nokia' " +
               std::string("-F 'PictureMessageDataFile=@") + image + "'");
  EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("multiple of 8"), std::string::npos) << reply;
  EXPECT_TRUE(NewlyQueued().empty());
  EXPECT_TRUE(Listing("TEMP").empty()) << Listing("TEMP").front();
}

}  // namespace
