#include "relay/external/sar_recombine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/gsm7.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_state.h"
#include "tests/support/gateway_process.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// GSM text packed behind a UDH of udh_octets octets, as the gateway stores it.
std::string PackedText(const std::string& text, size_t udh_octets) {
  std::vector<uint8_t> septets(text.size() * 2 + 2);
  const size_t n = Utf8ToGsm(text, septets);
  septets.resize(n);
  return PackSeptetsToHex(septets, udh_octets);
}

std::string SegmentFile(const std::string& sender, const std::string& udh, const std::string& data,
                        const std::string& extra = "") {
  return "[SMS]\r\nSender=" + sender + "\r\nPhoneNumber=12345\r\n" + extra + "UDH=" + udh +
         "\r\nData=" + data + "\r\n";
}

void SetAge(const std::string& path, int minutes) {
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= minutes * 60;
  tv[1] = tv[0];
  utimes(path.c_str(), tv);
}

// A push of application/vnd.wap.mms-message (0xBE) to port 2948 in two
// binary segments under reference ref, as the gateway files them.
const std::string kPushPdu[2] = {"010603BE8C82", "98414243"};
std::string PushSegment(const std::string& sender, int ref, int part, const std::string& extra) {
  char udh[32];
  std::snprintf(udh, sizeof udh, "0B05040B8423F00003%02X02%02X", ref, part);
  return SegmentFile(sender, udh, kPushPdu[part - 1], extra + "dcs=F5\r\nBinary=1\r\n");
}

// The Data of every message file of the directory (segments left out).
std::multiset<std::string> DataOf(const std::string& dir, const char* pattern = "*.req") {
  std::multiset<std::string> out;
  for (const platform::DirEntry& e : platform::ListDirectory(dir, pattern)) {
    if (e.name.rfind("SAR-", 0) == 0) continue;
    const std::string text = ReadFile(dir + e.name);
    const size_t at = text.find("Data=");
    if (at != std::string::npos) out.insert(text.substr(at + 5, text.find("\r\n", at) - at - 5));
  }
  return out;
}

class SarRecombineTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    box_ = Path("USERS/bob/Q/");
    platform::EnsureDirectory(box_);
  }
  std::vector<std::string> Names(const std::string& pattern) const {
    std::vector<std::string> out;
    for (const auto& e : platform::ListDirectory(box_, pattern)) out.push_back(e.name);
    return out;
  }
  // Writes the three-segment text message "Hello big world" (reference 0x3F
  // from +4479), leaving out the segments in skip.
  void WriteTextSet(std::vector<int> skip = {}) {
    const char* texts[] = {"Hello ", "big ", "world"};
    for (int i = 0; i < 3; ++i) {
      if (std::find(skip.begin(), skip.end(), i + 1) != skip.end()) continue;
      const std::string udh = "0500033F030" + std::to_string(i + 1);
      WriteFile(box_ + "0000000" + std::to_string(i + 1) + ".req",
                SegmentFile("+4479", udh, PackedText(texts[i], 6)));
    }
  }
  std::string box_;
};

TEST_F(SarRecombineTest, LoginJoinsTextSegmentsInOrder) {
  WriteTextSet();
  RecombineSARMessages(box_, true);
  ASSERT_TRUE(Names("SAR-*").empty());
  const std::vector<std::string> joined = Names("*.req");
  ASSERT_EQ(joined.size(), 1u);
  const std::string text = ReadFile(box_ + joined[0]);
  EXPECT_EQ(text,
            "[SMS]\r\nSender=+4479\r\nPhoneNumber=12345\r\nBinary=0\r\nData=Hello big world\r\n");
  EXPECT_TRUE(Exists(box_ + kScanFlagName));
}

TEST_F(SarRecombineTest, IncompleteSetWaitsThenJoinsWithoutTheGap) {
  WriteTextSet({2});
  RecombineSARMessages(box_, true);
  EXPECT_EQ(Names("SAR-*").size(), 2u);
  EXPECT_TRUE(Exists(box_ + "SAR-+4479-12345-8-3F-3-1.REQ"));
  EXPECT_EQ(Names("0*.req").size(), 0u);

  for (const auto& n : Names("SAR-*")) SetAge(box_ + n, 31);
  RecombineSARMessages(box_, true);
  EXPECT_TRUE(Names("SAR-*").empty());
  const std::vector<std::string> joined = Names("*.req");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_NE(ReadFile(box_ + joined[0]).find("Data=Hello world\r\n"), std::string::npos);
}

TEST_F(SarRecombineTest, ThreadLeavesTextSetsForTheLogin) {
  WriteTextSet();
  RecombineSARMessages(box_, false);
  EXPECT_EQ(Names("SAR-*").size(), 3u);
  RecombineSARMessages(box_, true);
  EXPECT_TRUE(Names("SAR-*").empty());
  EXPECT_EQ(Names("*.req").size(), 1u);
}

TEST_F(SarRecombineTest, ThreadHandsModemMmsNotificationToSmsIn) {
  // A push of application/vnd.wap.mms-message (0xBE) in two binary segments
  // to port 2948.
  const std::string pdu1 = "010603BE8C82";
  const std::string pdu2 = "98414243";
  const std::string extra = "ModemName=GSM1\r\ndcs=F5\r\nBinary=1\r\n";
  WriteFile(box_ + "00000001.req", SegmentFile("+4479", "0B05040B8423F00003120201", pdu1, extra));
  WriteFile(box_ + "00000002.req", SegmentFile("+4479", "0B05040B8423F00003120202", pdu2, extra));
  RecombineSARMessages(box_, false);
  EXPECT_TRUE(Names("*.req").empty());
  const std::vector<platform::DirEntry> in = platform::ListDirectory(Path("SMS-IN/"), "*.in");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(ReadFile(Path("SMS-IN/") + in[0].name),
            "[SMS-IN]\r\nSender=+4479\r\nPhoneNumber=12345\r\nModemName=GSM1\r\n"
            "UDH=0605040B8423F0\r\ndcs=F5\r\nBinary=1\r\nData=" +
                pdu1 + pdu2 + "\r\n");
}

TEST_F(SarRecombineTest, SixteenBitReferenceAndUnsafeSenderStayInTheMailbox) {
  WriteFile(box_ + "00000001.req", SegmentFile("../x", "06080412340201", PackedText("ab", 7)));
  RecombineSARMessages(box_, false);
  EXPECT_TRUE(Exists(box_ + "SAR-.._x-12345-16-1234-2-1.REQ"));
  EXPECT_FALSE(Exists(box_ + "../x-1234-2-1.REQ"));
}

TEST_F(SarRecombineTest, ForeignSegmentNamesAreLeftAlone) {
  // Counts beyond one octet, or a number beyond the count, would make the
  // join wait for (or create) billions of placeholders.
  for (const char* name : {"SAR-+1-5-4000000000-1.REQ", "SAR-+1-5-2-3.REQ", "SAR-+1-5-0-0.REQ"}) {
    WriteFile(box_ + name, SegmentFile("+1", "050003050201", "00"));
    SetAge(box_ + name, 31);
  }
  RecombineSARMessages(box_, true);
  EXPECT_EQ(Names("SAR-*").size(), 3u);
  EXPECT_TRUE(Names("0*.req").empty());
}

// Messages from one sender under one reference are joined apart when they
// went to two numbers, came in on two links without a number, or carry an
// 8-bit and a 16-bit reference; a segment sent again replaces the one
// before. Names from outside stay single fields of a file name.
TEST_F(SarRecombineTest, SetsAreKeyedByReceiverAndReferenceSize) {
  struct Case {
    const char* receiver_keys;
    const char* udh_head;  // the concatenation header before count and number
    const char* text[2];
  } cases[] = {
      {"PhoneNumber=12345\r\n", "0500033F", {"To one ", "number"}},
      {"PhoneNumber=12346\r\n", "0500033F", {"To another ", "number"}},
      {"PhoneNumber=12345\r\n", "060804003F", {"Sixteen ", "bits"}},
      {"ModemName=GSM-1/../x\r\n", "0500033F", {"Link ", "one"}},
      {"ModemName=GSM-2\r\n", "0500033F", {"Link ", "two"}},
  };
  int file = 0;
  auto write = [&](const Case& c, int part, const std::string& text) {
    const std::string udh = std::string(c.udh_head) + "020" + std::to_string(part);
    WriteFile(box_ + "0000010" + std::to_string(++file) + ".req",
              "[SMS]\r\nSender=+44-79\r\n" + std::string(c.receiver_keys) + "UDH=" + udh +
                  "\r\nData=" + PackedText(text, udh.size() / 2) + "\r\n");
    RecombineSARMessages(box_, false);  // each named before the next comes
  };
  write(cases[0], 1, "Replaced ");
  for (int part = 1; part <= 2; ++part) {
    for (const Case& c : cases) write(c, part, c.text[part - 1]);
  }
  EXPECT_EQ(Names("SAR-*").size(), 10u);
  EXPECT_TRUE(Exists(box_ + "SAR-+44_79-@GSM_1_.._x-8-3F-2-1.REQ"));
  RecombineSARMessages(box_, true);
  EXPECT_TRUE(Names("SAR-*").empty());
  std::multiset<std::string> joined;
  for (const std::string& n : Names("*.req")) {
    const std::string text = ReadFile(box_ + n);
    EXPECT_NE(text.find("[SMS]\r\nSender=+44-79\r\n"), std::string::npos) << text;
    const size_t at = text.find("Data=");
    joined.insert(text.substr(at + 5, text.find("\r\n", at) - at - 5));
  }
  EXPECT_EQ(joined, (std::multiset<std::string>{"To one number", "To another number",
                                                "Sixteen bits", "Link one", "Link two"}));
}

// Segments stored under the earlier name (no receiver, no reference size)
// before an upgrade take the name of today and join the segments that
// arrive since; a set all in the earlier form is joined too, and an empty
// stand-in of the earlier form goes (its set makes it anew).
TEST_F(SarRecombineTest, SegmentsOfTheEarlierNameStillJoin) {
  WriteFile(box_ + "SAR-+4479-3F-3-1.REQ",
            SegmentFile("+4479", "0500033F0301", PackedText("Hello ", 6)));
  WriteFile(box_ + "SAR-+4479-3F-3-2.REQ", "");
  WriteFile(box_ + "SAR-+4479-3F-3-3.REQ",
            SegmentFile("+4479", "0500033F0303", PackedText("world", 6)));
  WriteFile(box_ + "SAR-+4480-7-2-1.REQ",
            SegmentFile("+4480", "050003070201", PackedText("Old ", 6)));
  WriteFile(box_ + "SAR-+4480-7-2-2.REQ",
            SegmentFile("+4480", "050003070202", PackedText("pair", 6)));
  WriteFile(box_ + "00000001.req", SegmentFile("+4479", "0500033F0302", PackedText("big ", 6)));
  RecombineSARMessages(box_, false);
  EXPECT_EQ(Names("SAR-*").size(), 5u);
  EXPECT_TRUE(Exists(box_ + "SAR-+4479-12345-8-3F-3-2.REQ"));
  EXPECT_TRUE(Exists(box_ + "SAR-+4480-12345-8-7-2-1.REQ"));
  RecombineSARMessages(box_, true);
  EXPECT_TRUE(Names("SAR-*").empty());
  std::multiset<std::string> joined;
  for (const std::string& n : Names("*.req")) {
    const std::string text = ReadFile(box_ + n);
    const size_t at = text.find("Data=");
    joined.insert(text.substr(at + 5, text.find("\r\n", at) - at - 5));
  }
  EXPECT_EQ(joined, (std::multiset<std::string>{"Hello big world", "Old pair"}));
}

// The relay's thread looks at the mailboxes of the accounts with SMTP log-in
// only, and joins there what is an MMS notification (one that came in
// through a modem goes back to the gateway's SMS-IN); a text set waits for
// the log-in; an account without a mailbox gets none made.
TEST_F(SarRecombineTest, ThreadJoinsNotificationsInTheMailboxesOfSmtpAccounts) {
  struct Account {
    const char* name;
    bool smtp;
    bool mailbox;
    const char* modem;  // of its notification
  } accounts[] = {
      {"amy", true, false, ""},
      {"bob", false, true, ""},
      {"cat", true, true, ""},
      {"dan", true, true, "ModemName=GSM1\r\n"},
  };
  void* h = nullptr;
  ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
  for (const Account& a : accounts) {  // in the order the thread visits them
    SmsAccountRecord r{};
    std::snprintf(r.name, sizeof r.name, "%s", a.name);
    r.EnableSmtpLogin = a.smtp ? 1 : 0;
    EXPECT_NE(SMSAddUser(h, &r), 0);
    if (!a.mailbox) continue;
    const std::string q = Path("USERS/" + std::string(a.name) + "/Q/");
    platform::EnsureDirectory(q);
    for (int part = 1; part <= 2; ++part) {
      WriteFile(q + "1000000" + std::to_string(part) + ".req",
                PushSegment("+4479", 0x12, part, a.modem));
    }
  }
  SMSCloseUserFile(h);
  box_ = Path("USERS/cat/Q/");
  WriteTextSet();

  Relay().stop.store(false);
  std::thread thread(ThreadRecombineSARMessages);
  const std::string joined_data = kPushPdu[0] + kPushPdu[1];
  // dan's mailbox comes last in a pass.
  const bool handed_over = ::testing_support::WaitFor(
      [&] { return DataOf(Path("SMS-IN/"), "*.in") == std::multiset<std::string>{joined_data}; });
  Relay().stop.store(true);
  thread.join();
  Relay().stop.store(false);
  ASSERT_TRUE(handed_over);

  EXPECT_TRUE(platform::ListDirectory(Path("USERS/dan/Q/"), "*.req").empty());
  EXPECT_EQ(DataOf(box_), std::multiset<std::string>{joined_data});
  EXPECT_EQ(Names("SAR-*").size(), 3u);  // the text set, named and waiting
  EXPECT_EQ(platform::ListDirectory(Path("USERS/bob/Q/"), "*").size(), 2u);
  EXPECT_FALSE(Exists(Path("USERS/amy")));

  RecombineSARMessages(box_, true);  // the log-in
  EXPECT_TRUE(Names("SAR-*").empty());
  EXPECT_EQ(DataOf(box_), (std::multiset<std::string>{joined_data, "Hello big world"}));
}

// The thread's pass and a log-in's pass meet in one mailbox of many sets:
// the log-in's pass starts while the thread's holds a text set it will leave
// alone. Every set is joined once, none is left waiting, nothing joined
// twice.
TEST_F(SarRecombineTest, PassesOfOneMailboxTakeTurns) {
  std::multiset<std::string> expected;
  int file = 0;
  for (int set = 0; set < 12; ++set) {  // text sets first in the listing
    const std::string sender = "+44710" + std::to_string(10 + set);
    const std::string texts[2] = {"Text " + std::to_string(set) + " ", "ends"};
    for (int part = 1; part <= 2; ++part) {
      const std::string udh = "050003" + std::to_string(10 + set) + "020" + std::to_string(part);
      WriteFile(box_ + std::to_string(10000000 + ++file) + ".req",
                SegmentFile(sender, udh, PackedText(texts[part - 1], 6)));
    }
    expected.insert(texts[0] + texts[1]);
  }
  for (int set = 0; set < 4; ++set) {
    for (int part = 1; part <= 2; ++part) {
      WriteFile(box_ + std::to_string(10000000 + ++file) + ".req",
                PushSegment("+4479" + std::to_string(set), set, part, ""));
    }
    expected.insert(kPushPdu[0] + kPushPdu[1]);
  }

  std::mutex mu;
  std::condition_variable cv;
  bool login_waits = false;
  bool login_done = false;
  std::atomic<bool> met{false};
  std::thread login;
  const std::thread::id thread_pass = std::this_thread::get_id();
  SetRecombineHookForTesting([&](RecombinePoint point) {
    if (point == RecombinePoint::kWaitingForMailbox) {
      std::lock_guard<std::mutex> lock(mu);
      login_waits = true;
      cv.notify_all();
      return;
    }
    if (std::this_thread::get_id() != thread_pass || met.exchange(true)) return;
    // The first set the thread's pass holds: the log-in comes now, and the
    // thread's pass goes on once the log-in's has run or waits for it.
    login = std::thread([&] {
      RecombineSARMessages(box_, true);
      std::lock_guard<std::mutex> lock(mu);
      login_done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return login_waits || login_done; });
  });
  RecombineSARMessages(box_, false);
  ASSERT_TRUE(met.load());
  login.join();
  SetRecombineHookForTesting(nullptr);

  EXPECT_TRUE(Names("SAR-*").empty());
  EXPECT_EQ(DataOf(box_), expected);
}

TEST(SarCodingTest, DataCodingClasses) {
  struct Case {
    uint8_t dcs;
    bool gsm;
    bool ucs2;
  } cases[] = {{0x00, true, false}, {0xF1, true, false},  {0xF4, false, false},
               {0x08, false, true}, {0x04, false, false}, {0xC0, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsDCSDefaultAlphabet(c.dcs), c.gsm) << int(c.dcs);
    EXPECT_EQ(IsDCSUCS2(c.dcs), c.ucs2) << int(c.dcs);
  }
}

TEST(SarCodingTest, PushContentTypes) {
  struct Case {
    const char* hex;
    const char* type;
  } cases[] = {
      {"010603BE", "application/vnd.wap.mms-message"},
      {"010605"
       "02BE00",
       "application/vnd.wap.mms-message"},
      {"01060A"
       "746578742F706C61696E00",
       "text/plain"},
      {"0107", ""},
      {"01", ""},
      {"01061F", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WapPushContentType(c.hex), c.type) << c.hex;
}

}  // namespace
}  // namespace gw
