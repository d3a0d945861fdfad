#include "relay/delivery/ip_notify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/spool.h"
#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "platform/os/socket.h"
#include "relay/core/relay_state.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kMessage = "20261212/10/0000ABCD";

class IpNotifyTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    SetIni("", "[IPNotify]\r\n+4912345=127.0.0.1\r\n+4955555=127.0.0.1\r\n");
    Relay().stop.store(false);
    platform::LocalTime start;
    start.year = 2026;
    start.month = 12;
    start.day = 12;
    start.hour = 10;
    clock_.Set(platform::FromLocalTime(start));
    queue_ = Path(kIpNotifyDirectory) + "/";
    platform::EnsureDirectory(queue_);
    platform::EnsureDirectory(GetRelayDataDirectory() + "20261212/10");
    SetRecipientStatus("491", "Pending");

    receiver_ = platform::Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(::testing_support::FreePort());
    ASSERT_EQ(::bind(receiver_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(receiver_.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    transport_.destination_port = ntohs(a.sin_port);
    transport_.source_port = 0;
  }

  void SetRecipientStatus(const std::string& recipient, const std::string& status) {
    WriteFile(GetRelayDataDirectory() + kMessage + ".INI",
              "[Message]\r\nSender=+4900000\r\n[Recipient Status]\r\n" + recipient + "=" + status +
                  "\r\n");
  }

  // The entry as the delivery code writes it, with extra lines after it.
  static std::string Entry(const std::string& phone, const std::string& message_id,
                           const std::string& push = "0106", const std::string& extra = "") {
    return "[IPNotify]\r\nPhoneNumber=" + phone + "\r\nOriginalRecipient=491\r\nPushData=" + push +
           "\r\nMessageID=" + message_id + "\r\n" + extra;
  }

  // The outcome of each file of one pass.
  std::map<std::string, IpNotifyOutcome> Pass() {
    std::map<std::string, IpNotifyOutcome> out;
    for (auto& [name, outcome] : ProcessIpNotifyQueue(queue_, transport_, Relay().stop)) {
      out[name] = outcome;
    }
    return out;
  }

  // The datagrams waiting at the receiver.
  std::vector<std::vector<uint8_t>> Datagrams(size_t expected) {
    std::vector<std::vector<uint8_t>> out;
    while (true) {
      pollfd p{receiver_.fd(), POLLIN, 0};
      if (::poll(&p, 1, out.size() < expected ? 5000 : 0) <= 0) break;
      std::vector<uint8_t> buffer(70000);
      const ssize_t n = ::recv(receiver_.fd(), buffer.data(), buffer.size(), 0);
      if (n < 0) break;
      buffer.resize(static_cast<size_t>(n));
      out.push_back(std::move(buffer));
    }
    return out;
  }

  std::string Timestamp(int minutes_from_start) {
    platform::LocalTime t =
        platform::ToLocalTime(clock_.Now() + std::chrono::minutes(minutes_from_start));
    return FormatTimestamp(t);
  }

  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
  std::string queue_;
  IpNotifyTransport transport_;
  platform::Socket receiver_;
};

TEST_F(IpNotifyTest, NewEntryIsSentAtOnceAndGainsItsRetryLines) {
  // The last line lacks its line end: the retry lines must not join it.
  std::string entry = Entry("+4912345", kMessage, "0A0B0C");
  entry.resize(entry.size() - 2);
  WriteFile(queue_ + "00000001.IPN", entry);

  EXPECT_EQ(Pass()["00000001.IPN"], IpNotifyOutcome::kSent);
  EXPECT_EQ(Datagrams(1), (std::vector<std::vector<uint8_t>>{{0x0A, 0x0B, 0x0C}}));
  EXPECT_EQ(ReadFile(queue_ + "00000001.IPN"),
            entry +
                "\r\nRetryCount=1\r\nLastRetryTime=20261212100000\r\n"
                "FirstAttemptTime=20261212100000\r\n");

  // A repeat replaces the retry lines and keeps the first attempt's time.
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(Pass()["00000001.IPN"], IpNotifyOutcome::kSent);
  EXPECT_EQ(ReadFile(queue_ + "00000001.IPN"),
            entry +
                "\r\nRetryCount=2\r\nLastRetryTime=20261212100100\r\n"
                "FirstAttemptTime=20261212100000\r\n");
}

TEST_F(IpNotifyTest, PendingMessageIsRepeatedWithGrowingPauses) {
  WriteFile(queue_ + "00000001.IPN", Entry("+4912345", kMessage));
  std::vector<int> sent_at;
  for (int minute = 0; minute <= 70; ++minute) {
    if (Pass()["00000001.IPN"] == IpNotifyOutcome::kSent) sent_at.push_back(minute);
    clock_.Advance(std::chrono::minutes(1));
  }
  EXPECT_EQ(sent_at, (std::vector<int>{0, 1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 65}));
  EXPECT_EQ(Datagrams(sent_at.size()).size(), sent_at.size());

  // Once fetched, the next pass gives up without sending.
  SetRecipientStatus("491", "Delivered");
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_EQ(Pass()["00000001.IPN"], IpNotifyOutcome::kGivenUp);
  EXPECT_FALSE(Exists(queue_ + "00000001.IPN"));
  EXPECT_TRUE(Datagrams(0).empty());
}

TEST_F(IpNotifyTest, EachEntryIsDueSentOrGivenUpByItsState) {
  const std::string tried3 = "RetryCount=3\r\nLastRetryTime=";
  struct Case {
    const char* name;
    std::string text;
    IpNotifyOutcome outcome;
    bool datagram;
  };
  const std::vector<Case> cases = {
      {"A.IPN", Entry("+4912345", kMessage, "01", tried3 + Timestamp(-2) + "\r\n"),
       IpNotifyOutcome::kNotDue, false},
      {"B.IPN", Entry("+4912345", kMessage, "02", tried3 + Timestamp(-3) + "\r\n"),
       IpNotifyOutcome::kSent, true},
      // A push without a message is sent once.
      {"C.IPN", Entry("+4912345", "", "03", "RetryCount=1\r\nLastRetryTime=" + Timestamp(-1)),
       IpNotifyOutcome::kGivenUp, false},
      {"D.IPN", Entry("+4912345", "20261212/10/0000FFFF"), IpNotifyOutcome::kGivenUp, false},
      {"E.IPN", Entry("+4912345", "../../../etc/passwd"), IpNotifyOutcome::kGivenUp, false},
      {"F.IPN",
       Entry("+4912345", kMessage, "06",
             "RetryCount=20\r\nLastRetryTime=" + Timestamp(-10) +
                 "\r\nFirstAttemptTime=" + Timestamp(-1441) + "\r\n"),
       IpNotifyOutcome::kGivenUp, false},
      // No address for the phone: nothing leaves, the attempt counts all the same.
      {"G.IPN", Entry("+4977777", kMessage, "07"), IpNotifyOutcome::kSent, false},
  };
  for (const Case& c : cases) WriteFile(queue_ + c.name, c.text);

  std::map<std::string, IpNotifyOutcome> outcomes = Pass();
  size_t datagrams = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomes[c.name], c.outcome);
    EXPECT_EQ(Exists(queue_ + c.name), c.outcome != IpNotifyOutcome::kGivenUp);
    if (c.datagram) ++datagrams;
  }
  const auto got = Datagrams(datagrams);
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{0x02}}));
  EXPECT_NE(ReadFile(queue_ + "B.IPN").find("RetryCount=4\r\n"), std::string::npos);
  EXPECT_NE(ReadFile(queue_ + "G.IPN").find("RetryCount=1\r\n"), std::string::npos);

  // A file another thread holds is left alone.
  std::optional<platform::ShareFile> held = platform::ShareFile::OpenClaim(queue_ + "A.IPN");
  ASSERT_TRUE(held);
  EXPECT_EQ(Pass()["A.IPN"], IpNotifyOutcome::kSkipped);
}

TEST_F(IpNotifyTest, HostileFilesAreReadWithinTheirBounds) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"one huge line", "PhoneNumber=" + std::string(1 << 20, '9')},
      {"binary", std::string("PushData=\0\xFF\x01\r\nPhoneNumber=+49\0\r\n", 32)},
      {"overflowing count", "RetryCount=99999999999999999999\r\nLastRetryTime=garbage\r\n"},
      {"many lines",
       [] {
         std::string t;
         for (int i = 0; i < 20000; ++i) t += "MessageID=" + std::to_string(i) + "\r\n";
         return t;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(queue_ + "X.IPN", c.text);
    std::optional<platform::ShareFile> f = platform::ShareFile::OpenClaim(queue_ + "X.IPN");
    ASSERT_TRUE(f);
    const IpNotifyFileState e = ReadIpNotifyFile(f->fd());
    EXPECT_LE(e.phone_number.size(), kIpNotifyValueMax);
    EXPECT_LE(e.push_data.size(), kIpNotifyPushDataMax);
    EXPECT_LE(e.message_id.size(), kIpNotifyValueMax);
    f->Close();
    // A pass handles it like any other file and leaves no half-written state.
    const IpNotifyOutcome outcome = Pass()["X.IPN"];
    EXPECT_NE(outcome, IpNotifyOutcome::kSkipped);
    if (Exists(queue_ + "X.IPN")) {
      EXPECT_NE(ReadFile(queue_ + "X.IPN").find("FirstAttemptTime="), std::string::npos);
    }
  }
}

TEST(IpNotifyUnitTest, PushDataDecoding) {
  EXPECT_EQ(IpNotifyHexToBytes("0a1"), (std::vector<uint8_t>{0x0A, 0x01}));
  EXPECT_EQ(IpNotifyHexToBytes("0AzZ0B"), (std::vector<uint8_t>{0x0A}));
  EXPECT_TRUE(IpNotifyHexToBytes("").empty());
  const std::vector<uint8_t> long_push = IpNotifyHexToBytes(std::string(4094, 'F'));
  EXPECT_EQ(long_push.size(), kIpNotifyDatagramMax);
}

}  // namespace
}  // namespace gw
