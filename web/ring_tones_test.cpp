#include "web/ring_tones.h"

#include <gtest/gtest.h>

#include "core/quota.h"
#include "core/sms_segments.h"
#include "core/spool.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

TEST(RingToneTest, FormatsAndTheNamesTheyGive) {
  struct Case {
    std::string data;
    std::string known_name;
    RingToneFormat format;
    std::string name;
  } cases[] = {
      {"Tone:d=4,o=5,b=100:c,d,e", "", kRingToneRtttl, "Tone.midi"},
      {"  Tone:d=4,o=5,b=100:c", "up.txt", kRingToneRtttl, "Tone.midi"},  // a name wins
      {"x: :c,d", "", kRingToneRtttl, ""},                                // empty settings, no name
      {"a:b:c", "", kRingToneUnknown, ""},                                // settings without '='
      {"nothing here", "", kRingToneUnknown, ""},
      {"MThd\x00\x00\x00\x06", "", kRingToneMidi, ""},
      {"mthdxyz", "", kRingToneMidi, ""},
      {"BEGIN:IMELODY\r\nVERSION:1.2\r\nNAME: Song One\r\nMELODY:c2d2\r\nEND:IMELODY\r\n", "",
       kRingToneIMelody, "Song.midi"},
      {"BEGIN:IMELODY\r\nNAME:Song\r\nmelody:c2\r\n", "up.imy", kRingToneIMelody, "up.imy"},
  };
  for (const Case& c : cases) {
    std::string name = c.known_name;
    EXPECT_EQ(DetectRingToneFormat(c.data, name), c.format) << c.data;
    EXPECT_EQ(name, c.name.empty() ? c.known_name : c.name) << c.data;
  }
  // A tone name is bounded.
  std::string name;
  DetectRingToneFormat(std::string(1000, 'n') + ":d=4:c", name);
  EXPECT_EQ(name, std::string(kRingToneNameMax, 'n') + ".midi");
}

TEST(RingToneTest, OutputForms) {
  struct Case {
    const char* value;
    RingToneOut form;
  } cases[] = {
      {"", RingToneOut::kMidi},        {"MIDI", RingToneOut::kMidi},
      {"midix", RingToneOut::kMidi},   {"nokiasckl", RingToneOut::kNokiaSckl},
      {"NokiaX", RingToneOut::kNokia}, {"emsshort", RingToneOut::kEmsShort},
      {"EMSx", RingToneOut::kEms},     {"Smart", RingToneOut::kMidi},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRingToneOut(c.value), c.form) << c.value;
}

TEST(RingToneTest, HexTextAndFileNames) {
  EXPECT_EQ(HexTextToBytes("4d 54-68\r\n64f"), "MThd");  // the unpaired digit is dropped
  EXPECT_EQ(BytesToHex(std::string("\x00\xAB\x7F", 3)), "00AB7F");
  EXPECT_EQ(CleanContentFileName("a?b*c:d/e\\f|g"), "a-b-c-d-e-f-g");
  EXPECT_EQ(CleanContentFileName(".."), "__");
  EXPECT_EQ(CleanContentFileName("../../etc/x\n"), "..-..-etc-x_");
}

TEST(RingToneTest, IMelodyHeadMelodyAndTail) {
  const std::string tone =
      "BEGIN:IMELODY\r\nVERSION:1.2\r\nNAME:Song\r\nCOMPOSER:Me\r\nBEAT:120 \r\nSTYLE:S0\r\n"
      "VOLUME:V5\r\nMELODY: c2d2e2\r\nEND:IMELODY";
  IMelodySplit s = SplitIMelody(tone, false);
  EXPECT_EQ(s.head,
            "BEGIN:IMELODY\r\nVERSION:1.2\r\nNAME:Song\r\nCOMPOSER:Me\r\nSTYLE:S0\r\n"
            "VOLUME:V5\r\nMELODY: ");
  EXPECT_EQ(s.melody, "c2d2e2");
  EXPECT_EQ(s.tail, "\r\nEND:IMELODY\r\n");
  EXPECT_EQ(s.continuation_head, "BEGIN:IMELODY\r\nVERSION:1.2\r\nMELODY: ");

  // Any beat but 120 stays.
  s = SplitIMelody("BEAT:1200\r\nMELODY:c2\r\nEND:IMELODY\r\n", false);
  EXPECT_EQ(s.head, "BEAT:1200\r\nMELODY:");
  EXPECT_EQ(s.continuation_head, "MELODY:");

  s = SplitIMelody(tone, true);
  EXPECT_EQ(s.head, "MELODY:");
  EXPECT_EQ(s.continuation_head, "MELODY:");
  EXPECT_EQ(s.melody, "c2d2e2");
  EXPECT_EQ(s.tail, "");

  // Without "MELODY:" the whole text is the melody.
  s = SplitIMelody("c2d2", false);
  EXPECT_EQ(s.head + "|" + s.melody + "|" + s.tail, "|c2d2|");
}

TEST(RingToneTest, EmsTonePartsAndHeaders) {
  const std::string head = "BEGIN:IMELODY\r\nNAME:A\r\nMELODY:";
  const std::string tail = "\r\nEND:IMELODY\r\n";
  // One part: the iMelody element alone.
  EmsTone one = PlanEmsTone(head + "c2" + tail, false, 6);
  ASSERT_TRUE(one.error.empty());
  ASSERT_EQ(one.texts.size(), 1u);
  const std::string text = head + "c2" + tail;
  EXPECT_EQ(one.Udh(7, 0),
            StringPrintf("%02X0C%02X00", unsigned(text.size() + 3), unsigned(text.size() + 1)) +
                BytesToHex(text));

  // 300 notes: the first part carries 128 characters of head, notes and
  // tail; the later ones 131 with the continuation head.
  const std::string notes(300, 'c');
  EmsTone many = PlanEmsTone(head + notes + tail, false, 6);
  ASSERT_TRUE(many.error.empty()) << many.error;
  const size_t first = 128 - head.size() - tail.size();
  const size_t later = 131 - std::string("BEGIN:IMELODY\r\nMELODY:").size() - tail.size();
  ASSERT_EQ(many.texts.size(), (300 - first + later - 1) / later + 1);
  EXPECT_EQ(many.texts[0], head + notes.substr(0, first) + tail);
  EXPECT_EQ(many.texts[1], "BEGIN:IMELODY\r\nMELODY:" + notes.substr(first, later) + tail);
  std::string joined;
  for (size_t i = 0; i < many.texts.size(); ++i) {
    const std::string& t = many.texts[i];
    const std::string udh = many.Udh(0x2A, i);
    const unsigned n = static_cast<unsigned>(t.size());
    const std::string count = StringPrintf("%02X", unsigned(many.texts.size()));
    const std::string prefix = i == 0 ? StringPrintf(
                                            "%02X00032A%s01"
                                            "1301%s0C%02X00",
                                            n + 11, count.c_str(), count.c_str(), n + 1)
                                      : StringPrintf("%02X00032A%s%02X0C%02X00", n + 8,
                                                     count.c_str(), unsigned(i + 1), n + 1);
    EXPECT_EQ(udh, prefix + BytesToHex(t)) << i;
    EXPECT_LE(udh.size() / 2, 140u) << i;
    const size_t start = t.find("MELODY:") + 7;
    joined += t.substr(start, t.size() - start - tail.size());
  }
  EXPECT_EQ(joined, notes);

  // Too many parts, and lines around the notes that fill a message alone.
  EXPECT_EQ(PlanEmsTone(head + notes + tail, false, 2).error,
            "Ringtone is too large for selected output format");
  EXPECT_FALSE(
      PlanEmsTone("NAME:" + std::string(120, 'x') + "\r\nMELODY:c2", false, 6).error.empty());
  // The short form sends "MELODY:" and the notes only, in every part.
  EmsTone short_form = PlanEmsTone(head + notes + tail, true, 6);
  ASSERT_EQ(short_form.texts.size(), 3u);  // 121 + 124 + 55 notes
  for (const std::string& t : short_form.texts) EXPECT_EQ(t.rfind("MELODY:c", 0), 0u) << t;
}

TEST(RingToneTest, SmartMessagingPartCounts) {
  struct Case {
    size_t length;
    size_t nokia;
    size_t sckl;
  } cases[] = {{0, 1, 1},   {129, 1, 1}, {130, 1, 2}, {236, 1, 2}, {237, 1, 3},
               {266, 1, 3}, {268, 2, 3}, {512, 2, 5}, {514, 3, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(NokiaToneParts(c.length), c.nokia) << c.length;
    EXPECT_EQ(ScklToneParts(c.length), c.sckl) << c.length;
  }
}

class RingToneSubmitTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    s_.recipients = {"+4479"};
    s_.who.peer = "10.0.0.9";
    tools_.convert = [this](std::string& data, int from, int to) {
      conversions_.push_back(StringPrintf("%d>%d", from, to));
      if (!converter_works_) return false;
      data = to == kRingToneSmartMessaging ? nokia_tone_ : "converted(" + data + ")";
      return true;
    };
    tools_.fetch = [this](std::string_view url, const Submitter&) {
      fetched_.emplace_back(url);
      return FetchedUrl{std::string("Web:d=4:c")};
    };
  }

  ContentOutcome Submit(const std::string& query) {
    WebRequest request("GET /?" + query + " HTTP/1.0\r\n\r\n");
    return SubmitRingTone(request, s_, settings_, tools_);
  }

  std::vector<std::string> Queue() {
    std::vector<std::string> names;
    for (const auto& e : platform::ListDirectory(Path("Q"), "*.req")) names.push_back(e.name);
    return names;
  }

  Submission s_;
  SmsSettings settings_;
  RingToneTools tools_;
  bool converter_works_ = true;
  std::string nokia_tone_ = "024A3A";
  std::vector<std::string> conversions_;
  std::vector<std::string> fetched_;
};

TEST_F(RingToneSubmitTest, MidiFormHandsOverAnMmsWithTheToneInTemp) {
  s_.recipients = {"+4479", "+44 80"};
  s_.sender = "Shop & Co";
  s_.receipt_requested = true;
  settings_.extra_http_args = {"Ref"};
  ContentOutcome out = Submit("Phone=1&Ref=a%26b&RingToneDataText=Tone:d%3D4,o%3D5,b%3D100:c,d,e");
  ASSERT_TRUE(out.mms.has_value());
  EXPECT_TRUE(out.page.empty());
  EXPECT_EQ(conversions_, std::vector<std::string>{"1>3"});
  EXPECT_EQ(out.mms->request,
            "GET /?PhoneNumber=%2B4479,%2B44%2080&MMSSUBJECT=Ringtone%20Delivery&MMSWAPPUSH=Yes"
            "&MMSFILE=Tone.midi&SENDER=Shop%20%26%20Co&ReceiptRequested=Yes&Ref=a%26b"
            " HTTP/1.0\r\n\r\n");
  ASSERT_EQ(out.mms->files, std::vector<std::string>{Path("TEMP/Tone.midi")});
  EXPECT_EQ(ReadFile(Path("TEMP/Tone.midi")), "converted(Tone:d=4,o=5,b=100:c,d,e)");
  // A concurrent request with the same name gets a file of its own.
  ContentOutcome second = Submit("Phone=1&RingToneDataText=Tone:d%3D4:c");
  ASSERT_TRUE(second.mms.has_value());
  EXPECT_EQ(second.mms->files, std::vector<std::string>{Path("TEMP/Tone1.midi")});
  DiscardMmsHandOver(*out.mms);
  DiscardMmsHandOver(*second.mms);
  EXPECT_FALSE(Exists(Path("TEMP/Tone.midi")));
  EXPECT_TRUE(Queue().empty());
}

TEST_F(RingToneSubmitTest, MidiWrittenAsHexadecimalIsSentUnconverted) {
  ContentOutcome out = Submit("Phone=1&RingToneDataText=4d546864000000060001");
  ASSERT_TRUE(out.mms.has_value());
  EXPECT_TRUE(conversions_.empty());
  ASSERT_EQ(out.mms->files.size(), 1u);
  const std::string name = out.mms->files[0].substr(out.mms->files[0].rfind('/') + 1);
  EXPECT_EQ(name.rfind("ringtone-", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("ringtone-001.midi").size()) << name;
  EXPECT_EQ(ReadFile(out.mms->files[0]), std::string("MThd\0\0\0\x06\0\x01", 10));
  DiscardMmsHandOver(*out.mms);
}

TEST_F(RingToneSubmitTest, NamesFromUploadsAndUrls) {
  platform::EnsureDirectory(Path("TEMP"));
  WriteFile(Path("TEMP/song.mp3"), "MThd-upload");
  WriteFile(Path("outside.mid"), "MThd-outside");
  // The upload's name is cut at its first '.' and given ".midi"; only its base
  // name is looked for in TEMP, and the upload is removed once read.
  ContentOutcome out = Submit("Phone=1&RingToneDataFile=C:%5Cmy%5Csong.mp3");
  ASSERT_TRUE(out.mms.has_value());
  EXPECT_NE(out.mms->request.find("&MMSFILE=C--my-song.midi "), std::string::npos)
      << out.mms->request;
  EXPECT_EQ(ReadFile(out.mms->files.at(0)), "MThd-upload");
  EXPECT_FALSE(Exists(Path("TEMP/song.mp3")));
  DiscardMmsHandOver(*out.mms);
  out = Submit("Phone=1&RingToneDataFile=..%2Foutside.mid");
  EXPECT_TRUE(Exists(Path("outside.mid")));
  ASSERT_TRUE(out.mms.has_value());
  EXPECT_EQ(ReadFile(out.mms->files.at(0)), "");  // no data: an empty tone
  DiscardMmsHandOver(*out.mms);

  // A URL without a scheme is fetched over http; its last path component
  // names it, but an RTTTL tone's own name wins.
  out = Submit("Phone=1&RingToneDataURL=example.test/a/b.rtx%3Fq%3D1");
  EXPECT_EQ(fetched_, std::vector<std::string>{"http://example.test/a/b.rtx?q=1"});
  ASSERT_TRUE(out.mms.has_value());
  EXPECT_NE(out.mms->request.find("&MMSFILE=Web.midi "), std::string::npos);
  DiscardMmsHandOver(*out.mms);
}

TEST_F(RingToneSubmitTest, NokiaToneInOneOrTwoBinaryParts) {
  nokia_tone_ = std::string(266, 'A') + "\r\n";  // line end of the converter dropped
  ContentOutcome out = Submit("Phone=1&RingToneOut=Nokia&RingToneDataText=T:d%3D4:c");
  ASSERT_EQ(out.answers.size(), 1u) << out.page;
  std::vector<std::string> q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(ReadFile(Path("Q/" + q[0])),
            "[SMS]\r\nSubmittedBy=10.0.0.9\r\nPhoneNumber=+4479\r\nData=" + std::string(266, 'A') +
                "\r\nUDH=06050415811581\r\npid=00\r\ndcs=F5\r\nBinary=1\r\n");
  platform::DeleteFileShared(Path("Q/" + q[0]));

  nokia_tone_ = std::string(256, 'B') + std::string(12, 'C');
  out = Submit("Phone=1&RingToneOut=Nokia&RingToneDataText=T:d%3D4:c");
  ASSERT_EQ(out.answers.size(), 2u);
  q = Queue();
  ASSERT_EQ(q.size(), 2u);
  const auto a = ReadFile(Path("Q/" + q[0]));
  const auto b = ReadFile(Path("Q/" + q[1]));
  const UdhInfo udh = ParseUdh(a.substr(a.find("UDH=") + 4, 24));
  EXPECT_TRUE(udh.has_ports);
  EXPECT_EQ(udh.destination_port, kRingTonePort);
  EXPECT_EQ(udh.count, 2u);
  EXPECT_NE(a.find("Data=" + std::string(256, 'B') + "\r\n"), std::string::npos);
  EXPECT_NE(b.find("Data=CCCCCCCCCCCC\r\n"), std::string::npos);
  EXPECT_NE(b.find(StringPrintf("UDH=0B0504158115810003%02X0202\r\n", udh.reference)),
            std::string::npos);
}

TEST_F(RingToneSubmitTest, ScklToneAsTextMessagesInFilesOfTheirOwn) {
  nokia_tone_ = std::string(118, 'D') + std::string(12, 'E');
  ContentOutcome out = Submit("Phone=1&RingToneOut=NokiaSCKL&RingToneDataText=T:d%3D4:c");
  ASSERT_EQ(out.answers.size(), 2u) << out.page;
  std::vector<std::string> q = Queue();
  ASSERT_EQ(q.size(), 2u);
  for (const std::string& name : q) EXPECT_EQ(name.rfind("SAR-", 0), std::string::npos) << name;
  const std::string a = ReadFile(Path("Q/" + q[0]));
  const std::string b = ReadFile(Path("Q/" + q[1]));
  const size_t at = a.find("Data=//SCKL15811581");
  ASSERT_NE(at, std::string::npos) << a;
  const std::string reference = a.substr(at + 19, 2);
  EXPECT_EQ(a.substr(at), "Data=//SCKL15811581" + reference + "0201 " + std::string(118, 'D') +
                              "\r\npid=00\r\ndcs=00\r\nBinary=0\r\n");
  EXPECT_NE(b.find("Data=//SCKL15811581" + reference + "0202 EEEEEEEEEEEE\r\n"), std::string::npos);
  EXPECT_EQ(a.find("UDH="), std::string::npos);
}

TEST_F(RingToneSubmitTest, EmsToneInTheHeader) {
  s_.pid = 0x00;
  s_.dcs = 0x04;
  ContentOutcome out = Submit("Phone=1&RingToneOut=EMS&RingToneDataText=" +
                              std::string("BEGIN:IMELODY%0D%0ABEAT:120%0D%0AMELODY:c2d2%0D%0A"
                                          "END:IMELODY"));
  EXPECT_TRUE(conversions_.empty());
  ASSERT_EQ(out.answers.size(), 1u) << out.page;
  const std::string sent = "BEGIN:IMELODY\r\nMELODY:c2d2\r\nEND:IMELODY\r\n";
  const auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(ReadFile(Path("Q/" + q[0])),
            "[SMS]\r\nSubmittedBy=10.0.0.9\r\nPhoneNumber=+4479\r\nData=\r\nUDH=" +
                StringPrintf("%02X0C%02X00", unsigned(sent.size() + 3), unsigned(sent.size() + 1)) +
                BytesToHex(sent) + "\r\npid=00\r\ndcs=04\r\nBinary=1\r\n");
}

TEST_F(RingToneSubmitTest, FailuresAnswerWithTheirPages) {
  struct Case {
    const char* query;
    bool converter_works;
    long max_parts;
    const char* status;
    const char* text;
  } cases[] = {
      {"RingToneOut=Nokia&RingToneDataText=just+words", true, 6, "HTTP/1.0 400 Bad Request",
       "Error:  Unable to determine format of ring tone data"},
      {"RingToneOut=EMS&RingToneDataFile=missing.imy", true, 6, "HTTP/1.0 400 Bad Request",
       "Invalid Ring Tone Data"},
      {"RingToneOut=EMS&RingToneDataText=T:d%3D4:c", false, 6, "HTTP/1.0 400 Bad Request",
       "Ringtone conversion failed"},
      {"RingToneDataText=T:d%3D4:c", false, 6, "HTTP/1.0 400 Bad Request",
       "Ringtone conversion failed"},
      {"RingToneOut=NokiaSCKL&RingToneDataText=T:d%3D4:c", true, 2, "HTTP/1.0 400 Bad Request",
       "Ringtone is too large for selected output format"},
  };
  nokia_tone_ = std::string(300, 'A');
  for (const Case& c : cases) {
    converter_works_ = c.converter_works;
    Gateway().settings.max_ring_tone_fragment_count = c.max_parts;
    ContentOutcome out = Submit(std::string("Phone=1&") + c.query);
    EXPECT_EQ(out.page.rfind(c.status, 0), 0u) << c.query << out.page;
    EXPECT_NE(out.page.find(c.text), std::string::npos) << c.query << out.page;
    EXPECT_FALSE(out.mms.has_value());
  }
  // A browser gets its error pages with status 200.
  s_.who.browser = true;
  EXPECT_EQ(Submit("Phone=1&RingToneOut=Nokia&RingToneDataText=x").page.rfind("HTTP/1.0 200 OK", 0),
            0u);
  EXPECT_TRUE(Queue().empty());
}

TEST_F(RingToneSubmitTest, AccountsAreAdmittedAndChargedForEveryPart) {
  s_.who.account = "acme";
  s_.recipients = {"+4479", "+4480"};
  nokia_tone_ = std::string(268, 'A');
  EnableCreditLimit("acme");  // no credit left
  ContentOutcome out = Submit("Phone=1&RingToneOut=Nokia&RingToneDataText=T:d%3D4:c");
  EXPECT_NE(out.page.find("Account acme:  credit limit exceeded."), std::string::npos) << out.page;
  EXPECT_EQ(out.page.rfind("HTTP/1.0 403 Forbidden", 0), 0u);
  EXPECT_TRUE(Queue().empty());

  WriteFile(AccountDirectory("acme", AccountDirCreate::kAll) + "SMS.CTR",
            std::string("\x0A\0\0\0", 4));  // 10 credits
  out = Submit("Phone=1&RingToneOut=Nokia&RingToneDataText=T:d%3D4:c");
  EXPECT_EQ(out.answers.size(), 4u) << out.page;
  EXPECT_EQ(Queue().size(), 4u);
  EXPECT_EQ(CheckCredit("acme", nullptr, 0, true), 6);
  for (const std::string& name : Queue()) {
    EXPECT_NE(ReadFile(Path("Q/" + name)).find("SubmitUser=acme\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace gw
