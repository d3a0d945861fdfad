// MMS retrieval: records, the retry rules, fetching over HTTP with the
// acknowledgement, outcomes of failed fetches, and one worker per directory.
#include "links/inbound_mms.h"

#include <gtest/gtest.h>

#include "core/retry.h"
#include "core/thread_frame.h"
#include "links/links_test_support.h"
#include "links/mms_test_support.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

using testing_support::Append;
using testing_support::AppendField;
using testing_support::AppendMultipart;
using testing_support::AsString;
using testing_support::HttpAnswer;
using testing_support::Pdu;
using testing_support::ReadFile;
using testing_support::TestHttpServer;

platform::LocalTime At(int hour, int minute) {
  platform::LocalTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 5;
  t.hour = hour;
  t.minute = minute;
  return t;
}

TEST(MmsInQueueRecord, RetryGate) {
  struct Case {
    const char* retry_keys;
    platform::LocalTime now;
    RetryGate gate;
  };
  const Case cases[] = {
      {"", At(12, 0), RetryGate::kDue},
      {"RetryCount=3\r\nLastRetryTime=20240305115800\r\n", At(12, 0), RetryGate::kNotDue},
      {"RetryCount=3\r\nLastRetryTime=20240305115700\r\n", At(12, 0), RetryGate::kDue},
      {"RetryCount=20\r\nLastRetryTime=20240305114600\r\n", At(12, 0), RetryGate::kNotDue},
      {"RetryCount=20\r\nLastRetryTime=20240305114500\r\n", At(12, 0), RetryGate::kDue},
      {"RetryCount=1\r\nLastRetryTime=garbage\r\n", At(12, 0), RetryGate::kDue},
      {"FirstAttemptTime=20240304115900\r\nRetryCount=2\r\nLastRetryTime=20240305115900\r\n",
       At(12, 0), RetryGate::kExpired},
      {"FirstAttemptTime=2024030411\r\nRetryCount=2\r\nLastRetryTime=20240305110000\r\n",
       At(12, 0), RetryGate::kDue},
  };
  for (const Case& c : cases) {
    const MmsInQueueRecord record =
        ParseMmsInQueueRecord(std::string("junk\r\n[mmsinq]\r\n") + c.retry_keys + "[Other]\r\nRetryCount=99\r\n");
    EXPECT_EQ(CheckRetryGate(record, c.now), c.gate) << c.retry_keys;
  }
}

TEST(MmsInQueueRecord, KeysAndRetryRewrite) {
  const std::string text =
      "[MMSINQ]\r\nTo=447711/TYPE=PLMN\r\nModemName=COM3\r\nNotification=8C8298610\r\n"
      "ContentLocation=http://m/1\r\n";
  const MmsInQueueRecord record = ParseMmsInQueueRecord(text);
  EXPECT_EQ(record.to, "447711/TYPE=PLMN");
  EXPECT_EQ(record.modem_name, "COM3");
  EXPECT_EQ(record.content_location, "http://m/1");
  EXPECT_EQ(record.notification, (Pdu{0x8C, 0x82, 0x98, 0x61, 0x00}));
  EXPECT_EQ(record.retry_count, 0u);
  const std::string first = RecordWithRetry(text, 1, At(10, 1));
  EXPECT_EQ(first, text + "FirstAttemptTime=20240305100100\r\nRetryCount=1\r\n"
                          "LastRetryTime=20240305100100\r\n");
  const std::string second = RecordWithRetry(first, 2, At(10, 5));
  EXPECT_EQ(second, text + "FirstAttemptTime=20240305100100\r\nRetryCount=2\r\n"
                           "LastRetryTime=20240305100500\r\n");
  EXPECT_EQ(ParseMmsInQueueRecord(second).retry_count, 2u);
  // A count beyond the largest stays at the largest, and one more failure
  // keeps it there rather than starting the attempts and their lifetime over.
  const MmsInQueueRecord huge = ParseMmsInQueueRecord("[MMSINQ]\r\nRetryCount=4294967297\r\n");
  EXPECT_EQ(huge.retry_count, UINT32_MAX);
  EXPECT_EQ(NextRetryCount(huge.retry_count), UINT32_MAX);
}

TEST(MmsInQueueRecord, AcknowledgementCopiesTheTransactionId) {
  Pdu notification = {0x8C, 0x82};
  AppendField(notification, 0x98, "T9");
  EXPECT_EQ(BuildNotifyRespInd(notification, false),
            (Pdu{0x8C, 0x83, 0x98, 'T', '9', 0, 0x8D, 0x90, 0x95, 0x81, 0x91, 0x80}));
  Pdu expected = {0x8C, 0x83, 0x98};
  for (char c : std::string("unknown")) expected.push_back(static_cast<uint8_t>(c));
  Append(expected, {0, 0x8D, 0x90, 0x95, 0x82, 0x91, 0x80});
  EXPECT_EQ(BuildNotifyRespInd(Pdu{0x8C, 0x82}, true), expected);
}

class InboundMmsTest : public testing_support::LinksTest {
 protected:
  std::string Dir() { return GetMMSInQueueDir("COM3"); }
  std::string WriteRecord(const std::string& location, const std::string& extra = "") {
    const std::string path = Dir() + "00000001.Q";
    testing_support::WriteFile(path, "[MMSINQ]\r\nTo=447711/TYPE=PLMN\r\nModemName=COM3\r\n"
                                     "Notification=8C829854310000\r\nContentLocation=" +
                                         location + "\r\n" + extra);
    return path;
  }
  std::vector<std::string> Names(const std::string& dir, const char* pattern) {
    std::vector<std::string> names;
    for (const auto& e : platform::ListDirectory(dir, pattern)) names.push_back(e.name);
    return names;
  }
};

TEST_F(InboundMmsTest, FetchedMessageIsStoredAndAcknowledged) {
  Pdu message = {0x8C, 0x84};
  AppendField(message, 0x98, "T1");
  AppendMultipart(message, {{{0x83}, "hello"}});
  TestHttpServer mmsc([&](const std::string& request) {
    if (request.rfind("GET ", 0) == 0) {
      return HttpAnswer("200 OK", "application/vnd.wap.mms-message", AsString(message));
    }
    return HttpAnswer("204 No Content", "", "");
  });
  ASSERT_NE(mmsc.port(), 0);
  const std::string port = std::to_string(mmsc.port());
  WriteIni("[Modem - COM3]\r\nMMSURL=http://127.0.0.1:" + port + "/ack\r\n");
  const std::string record = WriteRecord(mmsc.url("/m/1"));
  EXPECT_EQ(ScanMMSInQueue("COM3"), 1u);
  EXPECT_FALSE(testing_support::Exists(record));
  const std::vector<std::string> headers = Names(GetMmsInDirectory(), "*.hdr");
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_NE(ReadFile(GetMmsInDirectory() + headers[0]).find("To: 447711/TYPE=PLMN\r\n"),
            std::string::npos);
  const std::vector<std::string> requests = mmsc.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("GET /m/1 ", 0), 0u) << requests[0];
  const Pdu ack = {0x8C, 0x83, 0x98, 'T', '1', 0, 0x8D, 0x90, 0x95, 0x81, 0x91, 0x80};
  EXPECT_EQ(requests[1], "POST /ack HTTP/1.0\r\nHost: 127.0.0.1:" + port +
                             "\r\nContent-length: 12\r\n"
                             "Content-type: application/vnd.wap.mms-message\r\n"
                             "Accept: application/vnd.wap.mms-message\r\n\r\n" + AsString(ack));
}

TEST_F(InboundMmsTest, FailuresRetryOrSetTheRecordAside) {
  struct Case {
    const char* status;  // nullptr: nobody listens
    const char* type;
    bool set_aside;
  };
  const Case cases[] = {
      {"404 Not Found", "text/html", true},
      {"503 Busy", "text/html", true},
      {"200 OK", "text/html", true},
      {nullptr, "", false},
  };
  for (const Case& c : cases) {
    std::optional<TestHttpServer> mmsc;
    std::string url = "http://127.0.0.1:1/m";
    if (c.status) {
      mmsc.emplace([&](const std::string&) { return HttpAnswer(c.status, c.type, "no"); });
      url = mmsc->url("/m");
    }
    WriteIni("[Modem - COM3]\r\nMMSURL=http://127.0.0.1:1/ack\r\n");
    const std::string record = WriteRecord(url);
    ScanMMSInQueue("COM3");
    const std::string bad = Dir() + "00000001.BAD";
    EXPECT_EQ(testing_support::Exists(bad), c.set_aside) << (c.status ? c.status : "none");
    if (!c.set_aside) {
      const std::string text = ReadFile(record);
      EXPECT_NE(text.find("\r\nRetryCount=1\r\nLastRetryTime="), std::string::npos) << text;
      // Not due again until a minute has passed.
      EXPECT_EQ(ScanMMSInQueue("COM3"), 0u);
      EXPECT_EQ(ReadFile(record), text);
    }
    std::remove(bad.c_str());
    std::remove(record.c_str());
  }
}

TEST_F(InboundMmsTest, RecordsWithoutLocationOrPastTheirDayAreNotFetched) {
  TestHttpServer mmsc([](const std::string&) { return HttpAnswer("200 OK", "", ""); });
  const std::string record = WriteRecord("");
  ScanMMSInQueue("COM3");
  EXPECT_FALSE(testing_support::Exists(record));
  WriteRecord(mmsc.url("/m"),
              "FirstAttemptTime=20010102000000\r\nRetryCount=5\r\nLastRetryTime=20010102000000\r\n");
  ScanMMSInQueue("COM3");
  EXPECT_TRUE(testing_support::Exists(Dir() + "00000001.BAD"));
  EXPECT_TRUE(mmsc.Requests().empty());
}

TEST_F(InboundMmsTest, OneWorkerPerDirectory) {
  const int32_t before = DefaultRunningThreadCount().load();
  StartInboundMMSThread("COM:7");
  StartInboundMMSThread("COM:7");
  const std::string lock = GetMMSInQueueDir("COM:7") + kMmsInLockName;
  EXPECT_NE(lock.find("/MMSINQ/COM-7/"), std::string::npos);
  EXPECT_TRUE(testing_support::Exists(lock));
  EXPECT_EQ(DefaultRunningThreadCount().load(), before + 1);
  Gateway().stop.store(true);
  EXPECT_TRUE(testing_support::WaitFor([&] { return DefaultRunningThreadCount().load() == before; }));
  EXPECT_TRUE(testing_support::WaitFor([&] { return !testing_support::Exists(lock); }));
  Gateway().stop.store(false);
}

// The answer of a fetch through the WAP gateway: status class, the content
// type only from the header block, and the body behind it.
TEST(WapAnswer, StatusTypeAndBodyFromTheHeaderBlockOnly) {
  const std::string ok =
      "HTTP/1.0 200 Ok\r\nContent-type: application/vnd.wap.mms-message\r\n\r\n\x8C\x84";
  WapAnswer a = ParseWapAnswer(ok);
  EXPECT_EQ(a.status, '2');
  EXPECT_TRUE(a.has_type);
  EXPECT_EQ(a.content_type, "application/vnd.wap.mms-message");
  EXPECT_EQ(ok.substr(a.body_offset), "\x8C\x84");
  // A type named only in the body does not count.
  a = ParseWapAnswer("HTTP/1.0 200 Ok\r\nServer: x\r\n\r\nContent-type: text/plain\r\n");
  EXPECT_FALSE(a.has_type);
  EXPECT_EQ(ParseWapAnswer("HTTP/1.0  404 Not found\r\n\r\n").status, '4');
  EXPECT_EQ(ParseWapAnswer("").status, '\0');
  EXPECT_EQ(ParseWapAnswer("garbage").body_offset, 7u);
}

}  // namespace
}  // namespace gw
