// Joining the segment files of a concatenated message for the HTTP links:
// what the joined message holds, that a missing segment leaves nothing
// claimed, and that a sent message takes its other segment files with it.
#include "links/http_segment_join.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/gsm7.h"
#include "links/links_test_support.h"

namespace gw {
namespace {

using testing_support::CountOccurrences;
using testing_support::SmsFile;

// Packed GSM text for ASCII letters and blanks (their GSM codes are their
// ASCII codes), aligned after a header of udh_octets.
std::string PackedGsm(const std::string& text, size_t udh_octets) {
  const std::vector<uint8_t> septets(text.begin(), text.end());
  return PackSeptetsToHex(septets, udh_octets);
}

class HttpSegmentJoinTest : public testing_support::LinksTest {
 protected:
  std::string SegmentName(uint32_t number, uint32_t count = 3) {
    return "SAR-447700900001-A5-" + std::to_string(count) + "-" + std::to_string(number) + ".req";
  }

  void QueueSegment(uint32_t number, const std::string& data, const std::string& udh,
                    const std::string& dcs, bool binary, uint32_t count = 3) {
    Queue(SegmentName(number, count),
          SmsFile({"PhoneNumber=447700900001", "Sender=4470000", "SubmittedBy=127.0.0.1",
                   "SubmitUser=bob", "Data=" + data, "UDH=" + udh, "DCS=" + dcs,
                   std::string("Binary=") + (binary ? "1" : "0")}));
  }

  // Joins as a link does with the file it claimed.
  SegmentJoin Join(const std::string& name, QueuedSms& sms, std::optional<JoinedMessage>& joined) {
    const std::string path = QueueDir() + name;
    std::optional<platform::ShareFile> file = platform::ShareFile::OpenClaim(path);
    EXPECT_TRUE(file);
    if (!file) return SegmentJoin::kMissing;
    EXPECT_EQ(ReadQueueFile(*file, sms), QueueFileStatus::kOk);
    const OutboundMessage message{.sms = sms,
                                  .path = path,
                                  .file_name = name,
                                  .sub_directory = "",
                                  .message_id = "",
                                  .sender = sms.sender,
                                  .binary = sms.binary || !sms.udh.empty()};
    return JoinHttpSegments(message, sms, joined);
  }
};

TEST_F(HttpSegmentJoinTest, JoinedContentFollowsTheCodingAndTheRemainingHeader) {
  struct Case {
    const char* what;
    std::vector<std::string> udh;  // per segment
    std::vector<std::string> data;
    const char* dcs;
    bool binary;
    std::string want_udh;
    std::string want_data;
    bool want_binary;
  };
  const std::string concat8[] = {"050003A50301", "050003A50302", "050003A50303"};
  const std::string wap16[] = {"0C05040B8423F00804ABCD0301", "0C05040B8423F00804ABCD0302",
                               "0C05040B8423F00804ABCD0303"};
  const Case cases[] = {
      {"GSM 7-bit text with an 8-bit reference",
       {concat8[0], concat8[1], concat8[2]},
       {PackedGsm("Hello ", 6), PackedGsm("brave ", 6), PackedGsm("world", 6)},
       "0",
       false,
       "",
       "Hello brave world",
       false},
      {"UCS-2 keeps its hexadecimal data and its binary flag",
       {concat8[0], concat8[1], concat8[2]},
       {"00480069", "0020", "00210021"},
       "8",
       true,
       "",
       "00480069002000210021",
       true},
      {"WAP push keeps the port element alone",
       {wap16[0], wap16[1], wap16[2]},
       {"0A0B", "0C", "0D0E"},
       "F5",
       true,
       "0605040B8423F0",
       "0A0B0C0D0E",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint32_t i = 1; i <= 3; ++i) QueueSegment(i, c.data[i - 1], c.udh[i - 1], c.dcs, c.binary);
    // Any segment may be the one taken; the order of the parts stays.
    QueuedSms sms;
    std::optional<JoinedMessage> joined;
    ASSERT_EQ(Join(SegmentName(2), sms, joined), SegmentJoin::kJoined);
    EXPECT_EQ(sms.udh, c.want_udh);
    EXPECT_EQ(sms.data, c.want_data);
    EXPECT_EQ(sms.binary, c.want_binary);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->siblings.size(), 2u);
    joined.reset();
    for (uint32_t i = 1; i <= 3; ++i) platform::DeleteFileShared(QueueDir() + SegmentName(i));
  }
}

TEST_F(HttpSegmentJoinTest, MissingSegmentHoldsNothingAndSentMessageTakesItsSegments) {
  QueueSegment(1, "0041", "050003A50301", "8", true);
  QueueSegment(3, "0043", "050003A50303", "8", true);
  QueuedSms sms;
  std::optional<JoinedMessage> joined;
  ASSERT_EQ(Join(SegmentName(1), sms, joined), SegmentJoin::kMissing);
  EXPECT_FALSE(joined);
  // Nothing stays claimed: segment 3 can be taken by anyone.
  EXPECT_TRUE(platform::ShareFile::OpenClaim(QueueDir() + SegmentName(3)));

  QueueSegment(2, "0042", "050003A50302", "8", true);
  ASSERT_EQ(Join(SegmentName(3), sms, joined), SegmentJoin::kJoined);
  EXPECT_EQ(sms.data, "004100420043");
  // The other segments are claimed while the message is under way.
  EXPECT_FALSE(platform::ShareFile::OpenClaim(QueueDir() + SegmentName(1)));
  SettleJoinedSegments(*joined, "HTTP - provider:80", sms, "4470000");
  EXPECT_FALSE(testing_support::Exists(QueueDir() + SegmentName(1)));
  EXPECT_FALSE(testing_support::Exists(QueueDir() + SegmentName(2)));
  // The taken file is the engine's to settle.
  EXPECT_TRUE(testing_support::Exists(QueueDir() + SegmentName(3)));
  const std::string log = SmsOutLog();
  EXPECT_EQ(CountOccurrences(log, "OK -- HTTP - provider:80"), 2u) << log;
  EXPECT_NE(log.find(SegmentName(1)), std::string::npos);
  EXPECT_NE(log.find(SegmentName(2)), std::string::npos);
}

TEST_F(HttpSegmentJoinTest, NamesThatAreNoSegmentsAreSentAsTheyAre) {
  for (const char* name : {"SAR-447700900001.req", "SAR-447700900001-A5-0-1.req", "00000001.req"}) {
    SCOPED_TRACE(name);
    Queue(name, SmsFile({"PhoneNumber=447700900001", "Data=abc"}));
    QueuedSms sms;
    std::optional<JoinedMessage> joined;
    EXPECT_EQ(Join(name, sms, joined), SegmentJoin::kNotSegment);
    EXPECT_EQ(sms.data, "abc");
  }
}

}  // namespace
}  // namespace gw
