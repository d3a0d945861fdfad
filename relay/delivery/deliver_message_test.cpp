#include "relay/delivery/deliver_message.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/mms_headers.h"
#include "core/quota.h"
#include "core/spool.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "core/traffic_log.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "relay/core/message_status.h"
#include "relay/core/relay_housekeeping.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/message_store.h"
#include "relay/delivery/relay_routing.h"

namespace gw {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kStorePath = "20241031/14/0001A2B3";
// One text/plain part "hello".
const Bytes kBody = {0x01, 0x01, 0x05, 0x83, 'h', 'e', 'l', 'l', 'o'};

// A PDU of the message type with the extra header fields, a multipart
// Content-Type and the body.
Bytes Pdu(uint8_t type, const Bytes& fields = {}) {
  Bytes p = {0x8C, type, 0x98, 'T', '1', 0, 0x8D, 0x90};
  p.insert(p.end(), fields.begin(), fields.end());
  p.push_back(0x84);
  p.push_back(0xA3);
  p.insert(p.end(), kBody.begin(), kBody.end());
  return p;
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
  }
  return out;
}

// The value of "key=" in a queue file's text.
std::string Value(const std::string& text, const std::string& key) {
  const size_t at = text.find("\r\n" + key + "=");
  if (at == std::string::npos) return {};
  const size_t start = at + key.size() + 3;
  return text.substr(start, text.find("\r\n", start) - start);
}

class DeliverTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    Relay().settings.log_directory = dir_.path() + "/";
    Relay().web_port = 0;
    SetRelayIni("");
    platform::EnsureDirectory(GetRelayDataDirectory() + "20241031/14");
    DeliveryClassHandlers h;
    h.sms = [this](MmsDelivery&) { calls_ += "sms,"; };
    h.wap_push = [this](MmsDelivery&) { calls_ += "wap_push,"; };
    h.delivery_report = [this](MmsDelivery&) { calls_ += "delivery_report,"; };
    h.read_report = [this](MmsDelivery&) { calls_ += "read_report,"; };
    h.route_queue = [this](MmsDelivery&) { calls_ += "route_queue,"; };
    h.email = [this](MmsDelivery&) {
      calls_ += "email,";
      return email_ok_;
    };
    SetDeliveryClassHandlers(std::move(h));
  }
  void TearDown() override {
    SetDeliveryClassHandlers({});
    ResetRoutingTableCache();
    Relay().ini_path.clear();
    Relay().settings = RelaySettings{};
    SpoolTest::TearDown();
  }
  // PLENKO.INI with the routes every test may use, and the given text.
  void SetRelayIni(const std::string& more, const std::string& gateway = "") {
    SetIni(gateway, "[Outbound MMS Routing]\r\nmm7=*@x.org\r\ndirect=*@y.org\r\n" + more);
    Relay().ini_path = Path("PLENKO" + std::to_string(ini_generation_) + ".INI");
    ResetRoutingTableCache();
    AddVaspIni("VASPOUT/mm7", "Protocol=MM7");
    AddVaspIni("VASPOUT/direct", "Protocol=Direct");
  }
  void AddVaspIni(const std::string& dir, const std::string& line) {
    platform::EnsureDirectory(Path(dir));
    WriteFile(Path(dir + "/VASP.INI"), "[VASP]\r\n" + line + "\r\n");
  }
  int Deliver(std::vector<std::string>& list, const Bytes& pdu, MmsDelivery* out = nullptr,
              std::string_view account = "+44170", std::string_view sender = "+44170/TYPE=PLMN") {
    MmsDelivery d;
    d.recipients = &list;
    d.account = account;
    d.sender = sender;
    d.source = "10.0.0.9";
    d.submitted_by = "10.0.0.9";
    d.message_number = 0x1234;
    d.store_path = kStorePath;
    d.message_id = "id-1";
    d.pdu = pdu;
    const int result = DeliverMMSMessage(d, &error_);
    if (out) *out = d;
    return result;
  }
  std::string StoredFile() const { return *StoredMmsPath(kStorePath); }
  std::vector<std::string> Files(const std::string& dir, const char* pattern = "*") const {
    std::vector<std::string> out;
    for (const platform::DirEntry& e : platform::ListDirectory(Path(dir), pattern)) {
      if (!e.is_directory) out.push_back(e.name);
    }
    return out;
  }

  std::string calls_;
  std::string error_;
  bool email_ok_ = true;
};

TEST_F(DeliverTest, ClassificationDecidesTheClassesOrNothing) {
  struct Case {
    std::vector<std::string> list;
    int result;
    const char* error;
    const char* calls;
    bool stored;
  };
  const Case cases[] = {
      {{"TO: +491/TYPE=PLMN", "+492/TYPE=DENY"}, 0, "Unsupported Recipient: +492", "", false},
      {{"+491"}, 0, "Invalid Recipient: +491", "", false},
      {{"CC: +491/TYPE=FOO"}, 0, "Invalid Recipient: +491/TYPE=FOO", "", false},
      {{"", ""}, 0, "", "", false},
      {{"D-TO: +491/TYPE=PLMN", "D-CC: joe@q.org"}, 0, "", "", false},
      {{"TO: +491/TYPE=SMS::r", "CC: +492/TYPE=WAPP:tpl", "BCC: joe@q.org", "+493/TYPE=VASP:a"},
       1,
       "",
       "sms,wap_push,route_queue,email,",
       true},
      {{"to: +491/type=plmn"}, 1, "", "", true},
      {{"Joe <joe@x.org>", "joe@y.org"}, 1, "", "route_queue,email,", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list.empty() ? "" : c.list[0]);
    std::remove(StoredFile().c_str());
    calls_.clear();
    std::vector<std::string> list = c.list;
    MmsDelivery d;
    EXPECT_EQ(Deliver(list, Pdu(0x80), &d), c.result);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(Exists(StoredFile()), c.stored);
    if (c.list.size() == 4) {
      EXPECT_EQ(d.wap_template, "tpl");
      EXPECT_EQ(d.recipient_count, 4);
    }
  }
  // The e-mail recipient routed to an MM7 route became its bare address
  // with the route; the one routed to a Direct route stayed e-mail.
  std::vector<std::string> list = {"TO: Joe <joe@x.org>", "CC: joe@y.org"};
  EXPECT_EQ(Deliver(list, Pdu(0x80)), 1);
  EXPECT_EQ(list, (std::vector<std::string>{"TO: joe@x.org/TYPE=VASP:mm7", "CC: joe@y.org"}));
  // A mail file that cannot be made fails the message after the others ran.
  email_ok_ = false;
  calls_.clear();
  list = {"joe@q.org", "+491/TYPE=VASP:a"};
  EXPECT_EQ(Deliver(list, Pdu(0x80)), 0);
  EXPECT_EQ(calls_, "route_queue,email,");
}

TEST_F(DeliverTest, MessageTypeDecidesTheRoad) {
  struct Case {
    Bytes pdu;
    int result;
    const char* calls;
    bool stored;
  };
  const Case cases[] = {
      {{0x98, 'x', 0, 0x84, 0xA3}, 0, "", false},  // no message type
      {Pdu(0x82), 0, "", false},                   // a notification is refused
      {Pdu(0x86), 1, "delivery_report,route_queue,", false},
      {Pdu(0x87), 1, "read_report,route_queue,", false},
      {Pdu(0x84), 1, "route_queue,email,", true},
  };
  for (const Case& c : cases) {
    std::remove(StoredFile().c_str());
    calls_.clear();
    std::vector<std::string> list = {"+491/TYPE=PLMN", "+492/TYPE=VASP:a", "joe@q.org",
                                     "+493/TYPE=SMS::r"};
    EXPECT_EQ(Deliver(list, c.pdu), c.result) << c.calls;
    EXPECT_EQ(calls_, std::string(c.result && c.stored ? "sms," : "") + c.calls);
    EXPECT_EQ(Exists(StoredFile()), c.stored);
  }
}

TEST_F(DeliverTest, StoresAndNotifiesByGatewaySms) {
  SetRelayIni("[HostNameSenderOverride]\r\n+44170=mms.example\r\n");
  Relay().settings.nokia3510_compatible = false;  // short enough for one SMS
  const Bytes pdu = Pdu(0x80, {0x86, 0x80, 0x96, 'H', 'i', 0});
  std::vector<std::string> list = {"TO: +491/TYPE=PLMN", "TO: joe@q.org"};
  ASSERT_EQ(Deliver(list, pdu), 1);

  // The stored message: an m-retrieve-conf block and the body.
  const std::string stored = ReadFile(StoredFile());
  ASSERT_GT(stored.size(), kBody.size() + 2);
  EXPECT_EQ(stored.substr(0, 2), "\x8C\x84");
  EXPECT_EQ(stored.substr(stored.size() - kBody.size()), std::string(kBody.begin(), kBody.end()));
  const std::string status = *MessageStatusPath(kStorePath);
  EXPECT_EQ(platform::GetProfileString(status, "Recipient Status", "+491", ""), "Pending");
  EXPECT_EQ(platform::GetProfileString(status, "Recipient MMS Version", "+491", ""), "1.0");
  EXPECT_EQ(platform::GetProfileString(status, "Message", "Sender", ""), "+44170");
  EXPECT_EQ(platform::GetProfileString(status, "Message", "Subject", ""), "Hi");
  EXPECT_EQ(platform::GetProfileString(status, "Message", "DeliveryNotification", ""), "Yes");
  EXPECT_EQ(platform::GetProfileString(status, "Message", "OriginalMessageID", ""), "id-1");

  // One SMS in the gateway's queue carrying the push of the notification.
  const std::vector<std::string> queued = Files("Q", "*.req");
  ASSERT_EQ(queued.size(), 1u);
  const std::string sms = ReadFile(Path("Q/" + queued[0]));
  EXPECT_EQ(sms.substr(0, 7), "[SMS]\r\n");
  EXPECT_EQ(Value(sms, "PhoneNumber"), "+491");
  EXPECT_EQ(Value(sms, "UDH"), kPushSmsUdh);
  EXPECT_EQ(Value(sms, "SubmitUser"), "internalsys-plenko");
  const std::string push = Value(sms, "Data");
  EXPECT_EQ(platform::GetProfileString(status, "NotifyPDU", "+491", ""), push);
  EXPECT_EQ(platform::GetProfileString(status, "NotifyID", "+491", ""),
            std::to_string(HexDigitValue(push[0]) * 16 + HexDigitValue(push[1])));
  const Bytes all = FromHex(push);
  ASSERT_GT(all.size(), 3u);
  const Bytes notification(all.begin() + 3 + all[2], all.end());
  Bytes field;
  ASSERT_TRUE(FindMmsHeader(notification, 0x8C, field, 16));
  EXPECT_EQ(field, (Bytes{0x8C, 0x82}));
  ASSERT_TRUE(FindMmsHeader(notification, 0x83, field, 512));
  EXPECT_EQ(std::string(field.begin() + 1, field.end() - 1),
            "http://mms.example/20241031/14/0001A2B3.MMS?id=%2b491");
  ASSERT_TRUE(FindMmsHeader(notification, 0x8E, field, 16));
  uint32_t size = 0;
  const uint8_t* p = field.data() + 1;
  ASSERT_TRUE(DecodeWspLongInteger(p, field.data() + field.size(), size));
  EXPECT_EQ(size, stored.size());

  // Read as any phone would: every field decodes.
  const std::string lines = DecodeMmsHeaderLines(notification, {MmsTextDialect::kRelay});
  for (const std::string& line :
       {std::string("m-notification-ind\r\n"), std::string("From: +44170/TYPE=PLMN\r\n"),
        std::string("Subject: Hi\r\n"), "Message-size: " + std::to_string(stored.size()) + "\r\n",
        std::string(
            "Content-Location: http://mms.example/20241031/14/0001A2B3.MMS?id=%2b491\r\n")}) {
    EXPECT_NE(lines.find(line), std::string::npos) << line << " in\n" << lines;
  }

  // The relay user who sent it was charged one message today.
  const platform::LocalTime t = platform::LocalNow();
  const DayCounters counters = ParseDayCounters(
      ReadFile(GetUserDirectoryRelay("+44170") + "+44170-" + std::to_string(t.year) + ".QTA"));
  EXPECT_EQ(counters[DayNumber(t.year, t.month, t.day) - 1], 1u);
}

TEST_F(DeliverTest, NotificationSegmentsTakeAFreeNameOrWaitForALaterPass) {
  SetRelayIni("[PLENKO]\r\nHostName=" + std::string(120, 'h') + "\r\n");
  // Every name of +492's segments is still queued but one.
  platform::EnsureDirectory(Path("Q"));
  for (unsigned r = 0; r < 256; ++r) {
    if (r != 0x2C) WriteFile(Path(StringPrintf("Q/SAR-+492-%x-9-1.req", r)), "queued");
  }
  std::vector<std::string> list = {"+492/TYPE=PLMN"};
  ASSERT_EQ(Deliver(list, Pdu(0x80)), 1);
  const std::vector<std::string> mine = Files("Q", "SAR-+492-2c-*");
  ASSERT_GE(mine.size(), 2u);
  for (const std::string& name : mine) {
    const std::string text = ReadFile(Path("Q/" + name));
    EXPECT_EQ(Value(text, "UDH").substr(18, 2), "2C") << text;
  }
  EXPECT_EQ(Value(ReadFile(Path("Q/" + mine[0])), "Data").substr(0, 4), "2C06");
  const std::string status = *MessageStatusPath(kStorePath);
  EXPECT_EQ(platform::GetProfileString(status, "NotifyID", "+492", ""), "44");

  // With no name left the notification waits, logged, and a later pass of
  // the notification job queues it once a name is free again.
  for (const std::string& name : mine) platform::DeleteFileShared(Path("Q/" + name));
  WriteFile(Path("Q/SAR-+492-2c-9-1.req"), "queued");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(Deliver(list, Pdu(0x80)), 1);
  FlushTrafficLogConsole();  // echoed lines reach the console from a writer thread
  const std::string traffic = ::testing::internal::GetCapturedStdout();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("No free segment name for +492: notification kept for a later pass"),
            std::string::npos)
      << log;
  EXPECT_NE(traffic.find(",MMSIN,"), std::string::npos) << traffic;
  EXPECT_EQ(Files("Q", "SAR-*").size(), 256u);
  ASSERT_EQ(Files("NOTIFYHOLD", "*.HLD").size(), 1u);
  QueueHeldNotifications();
  EXPECT_EQ(Files("NOTIFYHOLD", "*.HLD").size(), 1u);  // still no free name
  platform::DeleteFileShared(Path("Q/SAR-+492-7-9-1.req"));
  QueueHeldNotifications();
  EXPECT_TRUE(Files("NOTIFYHOLD", "*.HLD").empty());
  const std::vector<std::string> later = Files("Q", "SAR-+492-7-*");
  ASSERT_GE(later.size(), 2u);
  EXPECT_EQ(Value(ReadFile(Path("Q/" + later[0])), "Data").substr(0, 4), "0706");
  EXPECT_EQ(platform::GetProfileString(status, "NotifyID", "+492", ""), "7");
}

// Two messages for one number written at once, each in the commit batch of
// its own thread, never take one reference: the one chosen first is held
// until its segments are named, so the second, chosen while the first's
// segments have no names yet, finds none free and waits for a later pass.
// Both commits hold, and no segment name is left to the other message.
TEST_F(DeliverTest, MessagesWrittenAtOnceNeverShareASegmentReference) {
  SetRelayIni("[PLENKO]\r\nHostName=" + std::string(120, 'h') + "\r\n");
  platform::EnsureDirectory(Path("Q"));
  for (unsigned r = 0; r < 256; ++r) {
    if (r != 0x40) WriteFile(Path(StringPrintf("Q/SAR-+493-%x-9-1.req", r)), "queued");
  }
  const Bytes pdu = Pdu(0x80);
  std::mutex mu;
  std::condition_variable cv;
  int written = 0;
  bool committed[2] = {false, false};
  auto post = [&](int i) {
    std::vector<std::string> list = {"+493/TYPE=PLMN"};
    const std::string store_path = StringPrintf("20241031/14/000000A%d", i);
    MmsDelivery d;
    d.recipients = &list;
    d.account = "+44170";
    d.sender = "+44170/TYPE=PLMN";
    d.message_number = 0xA0 + static_cast<uint32_t>(i);
    d.store_path = store_path;
    d.pdu = pdu;
    QueueFileCommitBatch batch;
    EXPECT_EQ(DeliverMMSMessage(d), 1);
    {
      std::unique_lock<std::mutex> lock(mu);
      ++written;
      cv.notify_all();
      cv.wait(lock, [&] { return written == 2; });
    }
    committed[i] = QueueFileCommitBatch::CommitChecked();
  };
  std::thread first(post, 0);
  std::thread second(post, 1);
  first.join();
  second.join();
  EXPECT_TRUE(committed[0]);
  EXPECT_TRUE(committed[1]);
  const std::vector<std::string> named = Files("Q", "SAR-+493-40-*");
  ASSERT_EQ(named.size(), 2u);
  std::string location;
  for (const std::string& name : named) location += Value(ReadFile(Path("Q/" + name)), "Data");
  auto tells_of = [&](std::string_view name) {
    std::string hex;
    for (const char c : name) hex += StringPrintf("%02X", static_cast<unsigned char>(c));
    return location.find(hex) != std::string::npos;
  };
  const bool of_first = tells_of("000000A0.MMS");
  const bool of_second = tells_of("000000A1.MMS");
  EXPECT_NE(of_first, of_second) << location;
  EXPECT_EQ(Files("NOTIFYHOLD", "*.HLD").size(), 1u);
}

TEST_F(DeliverTest, IpNotifyChannelAndSegmentsChargedPerSmsForSmsAccounts) {
  SetRelayIni("[IPNotify]\r\n+491=10.1.1.1\r\n[PLENKO]\r\nHostName=" + std::string(120, 'h') +
              "\r\n");
  std::vector<std::string> list = {"+491/TYPE=PLMN", "+492/TYPE=PLMN"};
  ASSERT_EQ(Deliver(list, Pdu(0x80), nullptr, "SMS:shop", "+44170"), 1);
  const std::vector<std::string> ipn = Files("IPNOTIFY", "*.ipn");
  ASSERT_EQ(ipn.size(), 1u);
  const std::optional<IpNotifyEntry> entry =
      ParseIpNotifyEntry(ReadFile(Path("IPNOTIFY/" + ipn[0])));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->phone_number, "+491");
  EXPECT_EQ(entry->message_id, kStorePath);

  // The long host name makes the push of +492 go in segments, each charged
  // to the gateway account.
  const std::vector<std::string> segments = Files("Q", "SAR-*");
  ASSERT_GE(segments.size(), 2u);
  for (const std::string& name : segments) {
    const std::string text = ReadFile(Path("Q/" + name));
    EXPECT_EQ(Value(text, "PhoneNumber"), "+492");
    EXPECT_EQ(Value(text, "UDH").substr(0, 18), kPushSegmentUdhHead);
  }
  const platform::LocalTime t = platform::LocalNow();
  const std::string log = ReadFile(AccountDirectory("shop", AccountDirCreate::kNone) +
                                   StringPrintf("SMS-%04d%02d%02d.LOG", t.year, t.month, t.day));
  size_t lines = 0;
  for (size_t at = log.find(",SMSSubmit,"); at != std::string::npos;
       at = log.find(",SMSSubmit,", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, segments.size() + 1);  // the segments, and the IP notification
  EXPECT_NE(log.find("Binary=1"), std::string::npos);
}

// The push proxy URL is read once per process, so this case runs in a
// process of its own.
TEST_F(DeliverTest, PushProxyChannelWinsOverIpNotify) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetRelayIni("[WAPPPG]\r\nURL=http://ppg.example/\r\n[IPNotify]\r\n+491=10.1.1.1\r\n");
        std::vector<std::string> list = {"+491/TYPE=PLMN"};
        const bool ok = Deliver(list, Pdu(0x80)) == 1 && Files("OUTPPGQ", "*.req").size() == 1 &&
                        Files("IPNOTIFY").empty() && Files("Q").empty();
        if (!ok) std::exit(1);
        const std::optional<PpgQueueEntry> e =
            ParsePpgQueueEntry(ReadFile(Path("OUTPPGQ/" + Files("OUTPPGQ", "*.req")[0])));
        std::exit(e && e->phone_number == "+491" && e->data.substr(0, 4) == "8C82" ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DeliverTest, AccountRoutingOfVaspAccounts) {
  struct Case {
    const char* routing;
    const char* calls;
    std::vector<std::string> list_after;
  };
  const Case cases[] = {
      {"boss@q.org", "email,", {"TO: boss@q.org", ""}},
      {"mm7", "route_queue,", {"TO: +491/TYPE=VASP:mm7", "CC: joe@q.org/TYPE=VASP:mm7"}},
      {"localuser:x", "email,", {"TO: +491/TYPE=PLMN", "CC: joe@q.org"}},
  };
  for (const Case& c : cases) {
    AddVaspIni("VASPIN/shop", std::string("MMSRouting=") + c.routing);
    calls_.clear();
    std::vector<std::string> list = {"TO: +491/TYPE=PLMN", "CC: joe@q.org"};
    EXPECT_EQ(Deliver(list, Pdu(0x80), nullptr, "VASP:shop", "app"), 1) << c.routing;
    EXPECT_EQ(list, c.list_after) << c.routing;
    EXPECT_EQ(calls_.substr(calls_.size() - std::string(c.calls).size()), c.calls) << c.routing;
  }
}

// The VASP's reports go by the route that takes them, whatever sender
// address its message named.
TEST_F(DeliverTest, HandOffToMmsInWithDeliveryReports) {
  AddVaspIni("VASPIN/shop", "MMSRouting=~MMSIN");
  SetRelayIni("shopreports=VASP:shop\r\n[PLENKO]\r\nDomainName=relay.example\r\n");
  AddVaspIni("VASPOUT/shopreports", "Protocol=MM7");
  std::vector<std::string> list = {"TO: +491/TYPE=PLMN", "D-TO: +492", "CC: +493"};
  ASSERT_EQ(Deliver(list, Pdu(0x80, {0x86, 0x80}), nullptr, "VASP:shop", "+44170/TYPE=PLMN"), 1);
  EXPECT_FALSE(Exists(StoredFile()));
  EXPECT_EQ(calls_, "");
  const std::vector<std::string> headers = Files("MMS-IN", "*a.hdr");
  ASSERT_EQ(headers.size(), 1u);
  const std::string header = ReadFile(Path("MMS-IN/" + headers[0]));
  EXPECT_EQ(header.substr(0, 24), "From: +44170/TYPE=PLMN\r\n");
  const std::vector<std::string> reports = Files("PLENKOIN", "*.RFC");
  ASSERT_EQ(reports.size(), 2u);
  const std::string r = ReadFile(Path("PLENKOIN/" + reports[0]));
  EXPECT_NE(r.find("X-PLENKO-RCPT-TO: +44170/TYPE=VASP:shopreports\r\n"
                   "To: +44170/TYPE=VASP:shopreports@relay.example\r\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("X-Mms-Message-ID: \"id-1\"\r\n"), std::string::npos);
  EXPECT_NE(r.find("Sender: system-user@relay.example\r\n"), std::string::npos);
  EXPECT_TRUE(Files("PLENKOOUT", "*.RFC").empty());
  // A mail address too: by the route, not by mail.
  list = {"TO: +491/TYPE=PLMN"};
  ASSERT_EQ(Deliver(list, Pdu(0x80, {0x86, 0x80}), nullptr, "VASP:shop", "app@q.org"), 1);
  EXPECT_EQ(Files("PLENKOIN", "*.RFC").size(), 3u);
  EXPECT_TRUE(Files("PLENKOOUT", "*.RFC").empty());
  // A VASP without such a route: its mail address has the reports by
  // mail, and no number is sent any.
  AddVaspIni("VASPIN/plain", "MMSRouting=~MMSIN");
  ASSERT_EQ(Deliver(list, Pdu(0x80, {0x86, 0x80}), nullptr, "VASP:plain", "+44171"), 1);
  EXPECT_EQ(Files("PLENKOIN", "*.RFC").size(), 3u);
  ASSERT_EQ(Deliver(list, Pdu(0x80, {0x86, 0x80}), nullptr, "VASP:plain", "app@q.org"), 1);
  const std::vector<std::string> mails = Files("PLENKOOUT", "*.RFC");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(ReadFile(Path("PLENKOOUT/" + mails[0])).find("\r\nTo: app@q.org\r\n"),
            std::string::npos);

  // No header line can be forged through the addresses.
  const std::string forged =
      FormatMmsInDeliveryReport("a@b\r\nBcc: x@y", "+491\r\nX: 1", "i\nd", "d", "u");
  EXPECT_EQ(forged.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(forged.find("\r\nX: 1"), std::string::npos);
  EXPECT_NE(forged.find("To: a@bBcc: x@y\r\n"), std::string::npos);
}

TEST_F(DeliverTest, ShortCodesReplaceTheAddress) {
  SetRelayIni("[ShortCode]\r\n123=+49170123456/TYPE=PLMN\r\n456=+4917\r\n");
  std::vector<std::string> list = {"TO: 123/TYPE=PLMN"};
  EXPECT_EQ(Deliver(list, Pdu(0x80)), 1);
  EXPECT_EQ(list[0], "TO: +49170123456/TYPE=PLMN");
  list = {"TO: 456"};
  EXPECT_EQ(Deliver(list, Pdu(0x80)), 0);
  EXPECT_EQ(error_, "Invalid Recipient: +4917");
}

TEST_F(DeliverTest, HomeCountryNumbers) {
  RelaySettings& s = Relay().settings;
  EXPECT_FALSE(IsHomeCountryNumber("+49170"));
  s.msisdn_header_default_country_code = "49";
  struct Case {
    const char* number;
    bool home;
    const char* local;
  };
  const Case cases[] = {{"+49170", true, "0170"},
                        {"+4", false, "+4"},
                        {"49170", false, "49170"},
                        {"+33170", false, "+33170"}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsHomeCountryNumber(c.number), c.home) << c.number;
    EXPECT_EQ(ConvertToLocalNumber(c.number), c.local) << c.number;
  }
  s.msisdn_header_local_prefix = "";
  EXPECT_EQ(ConvertToLocalNumber("+49170"), "170");
}

TEST_F(DeliverTest, ChargesGoByTheKindOfSubmission) {
  Relay().settings.nokia3510_compatible = false;  // one SMS per notification
  const std::string year = std::to_string(platform::LocalNow().year);
  auto user_file = [&](const std::string& user) {
    return GetUserDirectoryRelay(user) + user + "-" + year + ".QTA";
  };
  struct Case {
    const char* account;
    const char* sender;
    bool from_email;
    const char* recipient;
    std::string charged;  // the quota file that counts the message; "" none
    std::string spared;   // a quota file that must stay untouched
  };
  const Case cases[] = {
      {"+44171", "+44171/TYPE=PLMN", false, "+491/TYPE=PLMN", user_file("+44171"), ""},
      {"", "joe@q.org", true, "+492/TYPE=PLMN", user_file("+492"), ""},
      {"internalsys-resend", "+44172", false, "+493/TYPE=PLMN", "",
       user_file("internalsys-resend")},
      {"VASP:shop", "app", false, "+494/TYPE=PLMN", Path("VASPIN/shop/" + year + ".QTA"), ""},
      {"SMS:acme", "+44173", false, "+495/TYPE=PLMN",
       AccountDirectory("acme", AccountDirCreate::kAll) + year + ".QTA", ""},
  };
  const platform::LocalTime t = platform::LocalNow();
  const int today = DayNumber(t.year, t.month, t.day);
  for (const Case& c : cases) {
    std::vector<std::string> list = {c.recipient};
    const Bytes pdu = Pdu(0x80);
    ASSERT_EQ(DeliverMMSMessage(list, c.account, c.sender, "", "10.0.0.9", "", 7, kStorePath, "id",
                                c.from_email, pdu, nullptr, nullptr, ""),
              1)
        << c.recipient;
    if (!c.charged.empty()) {
      EXPECT_EQ(ParseDayCounters(ReadFile(c.charged))[today - 1], 1u) << c.recipient;
    }
    if (!c.spared.empty()) {
      EXPECT_FALSE(Exists(c.spared)) << c.recipient;
    }
  }
}

TEST_F(DeliverTest, CutPdusNeitherCrashNorStoreGarbage) {
  // Subject with a charset, previously-sent fields, a date and a read report.
  const Bytes pdu = Pdu(0x80, {0x96, 0x05, 0xEA, 'a',  'b',  'c',  0,    0xA0, 0x04, 0x81, 'x', 'y',
                               0,    0xA1, 0x03, 0x81, 0x01, 0x02, 0x85, 0x01, 0x05, 0x90, 0x80});
  for (size_t n = 0; n <= pdu.size(); ++n) {
    std::vector<std::string> list = {"+491/TYPE=PLMN"};
    const Bytes cut(pdu.begin(), pdu.begin() + n);
    EXPECT_EQ(Deliver(list, cut), n >= 2 ? 1 : 0) << n;
  }
  const std::string stored = ReadFile(StoredFile());
  EXPECT_NE(stored.find(std::string("\xA0\x04\x81xy\0\xA1\x03\x81\x01\x02", 11)),
            std::string::npos);
  EXPECT_NE(stored.find("\x90\x80"), std::string::npos);
}

TEST_F(DeliverTest, ServicesOfTheRelayCore) {
  const RelayDeliveryServices s = MakeRelayDeliveryServices();
  const Bytes pdu = Pdu(0x84);
  RelayDeliveryServices::Delivery resend;
  resend.recipient = "+491/TYPE=PLMN";
  resend.account = "+44170";
  resend.sender = "+44170/TYPE=PLMN";
  resend.message_id = 5;
  resend.message_path = "20241101/09/00000005";  // an hour nobody made yet
  resend.pdu = std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  EXPECT_TRUE(s.deliver(resend, nullptr));
  EXPECT_TRUE(Exists(*StoredMmsPath(resend.message_path)));
  resend.recipient = "+491";
  EXPECT_FALSE(s.deliver(resend, nullptr));

  std::string phone = "+491";
  s.route_recipient(phone, {});
  EXPECT_EQ(phone, "+491/TYPE=PLMN");
  std::string mail = "joe@x.org";
  s.route_recipient(mail, {});
  EXPECT_EQ(mail, "joe@x.org");
  // A VASP account without a route for its reports is no phone, nor is the
  // number that its message named.
  std::string vasp = "VASP:acme";
  EXPECT_FALSE(s.route_recipient(vasp, {}));
  std::string named = "+447700966666";
  EXPECT_FALSE(s.route_recipient(named, "VASP:acme"));
  EXPECT_TRUE(s.within_quota("+44170"));
  EXPECT_TRUE(s.pre_authorize("MMSDeliveryReport", "+44170", "+491", 10));
  EXPECT_FALSE(s.pre_authorize("MMSDeliveryReport", "+44170", "+491/TYPE=DENY", 10));
}

TEST(RecipientEntries, PrefixesAndClasses) {
  struct Case {
    const char* entry;
    const char* prefix;
    RecipientField field;
    bool listed;
    RecipientClass cls;
  };
  const Case cases[] = {
      {"TO:   +491/TYPE=PLMN", "TO:   ", RecipientField::kTo, false, RecipientClass::kPhone},
      {"cc: +491/TYPE=WAPP", "cc: ", RecipientField::kCc, false, RecipientClass::kWapPush},
      {"BCC: a@b", "BCC: ", RecipientField::kBcc, false, RecipientClass::kEmail},
      {"D-TO: +491", "D-TO: ", RecipientField::kTo, true, RecipientClass::kInvalid},
      {"d-cc: +491/TYPE=SMS::r", "d-cc: ", RecipientField::kCc, true, RecipientClass::kSms},
      {"+491/TYPE=VASP:a:b", "", RecipientField::kTo, false, RecipientClass::kRoute},
      {"+491/TYPE=VASP", "", RecipientField::kTo, false, RecipientClass::kInvalid},
      {"+491/TYPE=deny", "", RecipientField::kTo, false, RecipientClass::kDenied},
      {"TO:+491", "", RecipientField::kTo, false, RecipientClass::kInvalid},
      {"", "", RecipientField::kTo, false, RecipientClass::kIgnored},
  };
  for (const Case& c : cases) {
    const RecipientEntryParts p = SplitRecipientEntry(c.entry);
    EXPECT_EQ(p.prefix, c.prefix) << c.entry;
    EXPECT_EQ(p.field, c.field) << c.entry;
    EXPECT_EQ(p.listed_only, c.listed) << c.entry;
    EXPECT_EQ(ClassifyRecipientAddress(p.address), c.cls) << c.entry;
  }
  const ExtraParameters extra = {"MMWAPURLOnly=No", "x=1", "mmwapurlonly=Yes"};
  EXPECT_EQ(FindExtraParameter(&extra, "MMWAPURLOnly"), "Yes");
  EXPECT_FALSE(FindExtraParameter(&extra, "y"));
  EXPECT_FALSE(FindExtraParameter(nullptr, "x"));
}

}  // namespace
}  // namespace gw
