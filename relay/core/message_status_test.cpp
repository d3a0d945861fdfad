#include "relay/core/message_status.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/spool.h"
#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"

// The data syncs and the renames of status files, as the file system sees
// them while a test watches; a data sync fails while g_sync_fails is set.
namespace {
std::atomic<bool> g_watching{false};
std::atomic<bool> g_sync_fails{false};
std::mutex g_trace_lock;
std::vector<std::string> g_trace;

void Trace(std::string event) {
  if (!g_watching) return;
  std::lock_guard<std::mutex> hold(g_trace_lock);
  g_trace.push_back(std::move(event));
}
}  // namespace

extern "C" int fdatasync(int fd) {
  if (g_watching && g_sync_fails) {
    Trace("fdatasync failed");
    errno = EIO;
    return -1;
  }
  Trace("fdatasync");
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  const size_t n = std::strlen(to);
  if (n > 4 && std::strcmp(to + n - 4, ".INI") == 0) Trace("rename to the status file");
  using Fn = int (*)(const char*, const char*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;

constexpr const char* kMsg = "20240105/10/0000ABCD";

class MessageStatusTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    SetIni("", "[PLENKO]\r\nDomainName=relay.example\r\n");
    Relay().settings = RelaySettings{};
    RelayDeliveryServices s;
    s.accounting_event = [this](std::string_view type, std::string_view from, std::string_view to,
                                std::string_view, uint64_t, std::string_view route) {
      std::lock_guard<std::mutex> hold(lock_);
      events_.push_back(std::string(type) + "|" + std::string(from) + "|" + std::string(to) + "|" +
                        std::string(route));
    };
    s.route_recipient = [this](std::string& address, std::string_view submitter) {
      routed_for_.emplace_back(submitter);
      if (!submitter.empty()) {
        address = address.substr(0, address.find('/')) + "/TYPE=VASP:reports";
      } else if (address.find('@') == std::string::npos) {
        address += "/TYPE=PLMN";
      }
      return true;
    };
    s.pre_authorize = [this](std::string_view type, std::string_view, std::string_view, uint64_t) {
      return type != refused_;
    };
    s.within_quota = [this](std::string_view) { return quota_ok_; };
    SetRelayDeliveryServices(std::move(s));
    MakeStore();
  }
  // The hour directory that storing the message made.
  void MakeStore() { platform::EnsureDirectory(GetRelayDataDirectory() + "20240105/10"); }
  void TearDown() override {
    SetRelayDeliveryServices({});
    SpoolTest::TearDown();
  }

  std::string StatusFile() const { return *MessageStatusPath(kMsg); }
  // The mails queued in PLENKOIN or PLENKOOUT.
  std::vector<std::string> Mails(const char* dir) const {
    std::vector<std::string> out;
    const std::string path = Path(dir);
    for (const platform::DirEntry& e : platform::ListDirectory(path, "*.RFC")) {
      out.push_back(ReadFile(path + "/" + e.name));
    }
    return out;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

  std::mutex lock_;
  std::vector<std::string> events_;
  // The submitter each report was routed for.
  std::vector<std::string> routed_for_;
  std::string refused_;
  bool quota_ok_ = true;
};

TEST_F(MessageStatusTest, FirstRetrievalMarksDeliveredAndReportsOnce) {
  WriteMessageInfo(std::string(kMsg) + ".MMS", "+4477/TYPE=PLMN", "Hi", "ID-1", true);
  SetRecipientPending(kMsg, "+4488/TYPE=PLMN", 0x92);
  std::string sender;
  MarkRecipientDelivered(std::string("/") + kMsg + ".wml", "+4488/TYPE=PLMN", sender);
  EXPECT_EQ(sender, "+4477");
  EXPECT_EQ(platform::GetProfileString(StatusFile(), "Recipient Status", "+4488", ""), "Delivered");
  sender.clear();
  MarkRecipientDelivered(kMsg, "+4488/TYPE=PLMN", sender);  // fetched again
  EXPECT_EQ(sender, "+4477");
  EXPECT_EQ(Events(), (std::vector<std::string>{"MMSRetrieve|+4477|+4488/TYPE=PLMN|",
                                                "MMSDeliveryReport|+4488/TYPE=PLMN|+4477|"}));
  const std::vector<std::string> mails = Mails("PLENKOIN");
  ASSERT_EQ(mails.size(), 1u);
  const std::string& m = mails[0];
  EXPECT_EQ(
      m.rfind("X-Mms-3GPP-MMS-Version: 5.3.0\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n"
              "X-PLENKO-RCPT-TO: +4477/TYPE=PLMN\r\nTo: +4477/TYPE=PLMN@relay.example\r\n"
              "X-Mms-Message-ID: \"ID-1\"\r\n",
              0),
      0u)
      << m;
  EXPECT_NE(m.find("\r\nSender: system-user@relay.example\r\nFrom: +4488/TYPE=PLMN\r\n"
                   "Subject: Delivered: Hi\r\n\r\nThe MMS message that you sent to "
                   "\"+4488/TYPE=PLMN\" with subject \"Hi\" was delivered"),
            std::string::npos)
      << m;
  EXPECT_TRUE(Mails("PLENKOOUT").empty());
}

// The VASP account that submitted a message is recorded beside its sender,
// and its reports are routed for that account; a message of anyone else,
// and a file written before the account was recorded, route by the sender
// alone.
TEST_F(MessageStatusTest, ReportOnAVaspsMessageIsRoutedForTheVasp) {
  struct Case {
    const char* submitter;
    const char* recorded;  // SubmitUser as written
  };
  const Case cases[] = {{"VASP:acme", "VASP:acme"}, {"+4477", ""}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.submitter);
    ::unlink(StatusFile().c_str());
    routed_for_.clear();
    WriteMessageInfo(kMsg, "5566/TYPE=PLMN", "Hi", "ID-1", true, c.submitter);
    SetRecipientPending(kMsg, "+4488/TYPE=PLMN", 0x92);
    EXPECT_EQ(platform::GetProfileString(StatusFile(), "Message", "SubmitUser", ""), c.recorded);
    const std::optional<StoredMessageOrigin> origin = ReadMessageOrigin(kMsg);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->sender, "5566");
    EXPECT_EQ(origin->submitter, c.recorded);
    EXPECT_EQ(origin->only_recipient, "+4488");
    std::string sender;
    MarkRecipientDelivered(kMsg, "+4488/TYPE=PLMN", sender);
    EXPECT_EQ(routed_for_, std::vector<std::string>{c.recorded});
  }
  // The report on the VASP's message named its sender with the VASP's
  // route, and went to the relay's own inbound queue, not out as mail.
  const std::vector<std::string> mails = Mails("PLENKOIN");
  ASSERT_EQ(mails.size(), 3u);
  size_t routed = 0;
  for (const std::string& m : mails) {
    routed += m.find("X-PLENKO-RCPT-TO: 5566/TYPE=VASP:reports\r\n") != std::string::npos;
  }
  EXPECT_EQ(routed, 1u);

  // A mail address that the VASP's route takes is no mail to send.
  ::unlink(StatusFile().c_str());
  WriteMessageInfo(kMsg, "joe@x.org", "Hi", "", true, "VASP:acme");
  SetRecipientPending(kMsg, "+4488/TYPE=PLMN", 0x92);
  std::string sender;
  MarkRecipientDelivered(kMsg, "+4488/TYPE=PLMN", sender);
  EXPECT_TRUE(Mails("PLENKOOUT").empty());
  EXPECT_EQ(Mails("PLENKOIN").size(), 4u);

  // A file without a status file, and one listing two recipients.
  ::unlink(StatusFile().c_str());
  EXPECT_FALSE(ReadMessageOrigin(kMsg));
  SetRecipientPending(kMsg, "+4488/TYPE=PLMN", 0x92);
  SetRecipientPending(kMsg, "+4489/TYPE=PLMN", 0x92);
  ASSERT_TRUE(ReadMessageOrigin(kMsg));
  EXPECT_EQ(ReadMessageOrigin(kMsg)->only_recipient, "");
}

// While a batch lives the writes wait in memory; the file is then written
// once with what the writes one by one leave, and a read of the file sees
// every write made before it.
TEST_F(MessageStatusTest, BatchWritesTheFileOnceWithEveryWrite) {
  auto write_all = [](bool read_between) {
    WriteMessageInfo(std::string(kMsg) + ".MMS", "+4477/TYPE=PLMN", "Hi", "ID-1", true);
    SetRecipientPending(kMsg, "+4488/TYPE=PLMN", 0x92);
    if (read_between) {
      EXPECT_EQ(GetRecipientMMSVersion(kMsg, "+4488/TYPE=PLMN"), 0x92);
    }
    WriteNotifyInfo(kMsg, "+4488/TYPE=PLMN", "0102", 7, "");
    SetRecipientPending(kMsg, "+4499/TYPE=PLMN", 0x90);
  };
  write_all(false);
  const std::string one_by_one = ReadFile(StatusFile());
  ASSERT_EQ(std::remove(StatusFile().c_str()), 0);

  {
    MessageStatusBatch batch(std::string(kMsg) + ".MMS");
    WriteMessageInfo(std::string(kMsg) + ".MMS", "+4477/TYPE=PLMN", "Hi", "ID-1", true);
    EXPECT_FALSE(Exists(StatusFile()));
    FlushMessageStatus();
    EXPECT_NE(ReadFile(StatusFile()).find("Sender=+4477"), std::string::npos);
    ASSERT_EQ(std::remove(StatusFile().c_str()), 0);
    write_all(true);
  }
  EXPECT_EQ(ReadFile(StatusFile()), one_by_one);
}

TEST_F(MessageStatusTest, WhenNoReportGoesOut) {
  struct Case {
    const char* what;
    const char* sender;
    bool requested;
    bool enabled;
    const char* refused;
    const char* recipient;  // the one fetching
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"not requested", "+4477", false, true, "", "+4488", {"MMSRetrieve|+4477|+4488|"}},
      {"switched off", "+4477", true, false, "", "+4488", {"MMSRetrieve|+4477|+4488|"}},
      {"refused", "+4477", true, true, "MMSDeliveryReport", "+4488", {"MMSRetrieve|+4477|+4488|"}},
      {"not a recipient", "+4477", true, true, "", "+4499", {"MMSRetrieve||+4499|"}},
      {"no recipient", "+4477", true, true, "", "", {"MMSRetrieve|||"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("PLENKODATA"));
    MakeStore();
    events_.clear();
    refused_ = c.refused;
    Relay().settings.enable_delivery_notification = c.enabled;
    WriteMessageInfo(kMsg, c.sender, "s", "", c.requested);
    SetRecipientPending(kMsg, "+4488", 0x90);
    std::string sender = "untouched";
    MarkRecipientDelivered(kMsg, c.recipient, sender);
    EXPECT_EQ(Events(), c.events);
    EXPECT_TRUE(Mails("PLENKOIN").empty());
    EXPECT_EQ(platform::GetProfileString(StatusFile(), "Recipient Status", "+4488", ""),
              c.recipient == std::string("+4488") ? "Delivered" : "Pending");
  }
  // Without a status file only the retrieval is accounted.
  events_.clear();
  std::string sender;
  MarkRecipientDelivered("20240105/10/FFFFFFFF", "+4488", sender);
  EXPECT_EQ(Events(), (std::vector<std::string>{"MMSRetrieve||+4488|"}));
}

TEST_F(MessageStatusTest, MailSenderGetsThePlainToLineInTheOutgoingQueue) {
  WriteMessageInfo(kMsg, "bob@example.com", "Hi", "", true);
  SetRecipientPending(kMsg, "+4488/TYPE=PLMN", 0x90);
  std::string sender;
  MarkRecipientDelivered(kMsg, "+4488/TYPE=PLMN", sender);
  const std::vector<std::string> mails = Mails("PLENKOOUT");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("\r\nTo: bob@example.com\r\n"), std::string::npos);
  EXPECT_EQ(mails[0].find("X-PLENKO-RCPT-TO"), std::string::npos);
  EXPECT_EQ(mails[0].find("X-Mms-Message-ID"), std::string::npos);
}

TEST_F(MessageStatusTest, SimultaneousRetrievalsReportOnce) {
  WriteMessageInfo(kMsg, "+4477", "Hi", "", true);
  SetRecipientPending(kMsg, "+4488", 0x90);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      std::string sender;
      MarkRecipientDelivered(kMsg, "+4488", sender);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Mails("PLENKOIN").size(), 1u);
  EXPECT_EQ(Events().size(), 2u);  // one retrieval with its sender, one report
}

TEST_F(MessageStatusTest, Versions) {
  Relay().settings.default_mms_version = 0x91;
  SetRecipientPending(kMsg, "+1", 0x94);  // no version written
  SetRecipientPending(kMsg, "+2/TYPE=PLMN", 0x93);
  platform::WriteProfileString(StatusFile(), "Recipient MMS Version", "+3",
                               std::string_view("2.0"));
  EXPECT_EQ(platform::GetProfileString(StatusFile(), "Recipient Status", "+1", ""), "Pending");
  EXPECT_EQ(GetRecipientMMSVersion(kMsg, "+1"), 0x90);
  EXPECT_EQ(GetRecipientMMSVersion(kMsg, "+2"), 0x93);
  EXPECT_EQ(GetRecipientMMSVersion(kMsg, "+3"), 0x91);  // unknown text: the default
  EXPECT_EQ(GetRecipientMMSVersion("20990101/00/00000000", "+2"), 0x90);
}

TEST_F(MessageStatusTest, PathsAndValuesStayInTheirPlace) {
  const std::string data = GetRelayDataDirectory();
  EXPECT_EQ(MessageStatusPathIn("/d/", "\\20240105\\10\\0000ABCD.mms"),
            "/d/20240105/10/0000ABCD.INI");
  EXPECT_EQ(MessageStatusPathIn("/d", "20240105/10/0000ABCD"), "/d/20240105/10/0000ABCD.INI");
  for (const char* bad : {"../x", "20240105/../../x", "", "/"}) {
    EXPECT_FALSE(MessageStatusPathIn("/d/", bad)) << bad;
  }
  WriteMessageInfo("../../ESCAPE", "+1", "s", "", true);
  EXPECT_FALSE(Exists(Path("ESCAPE.INI")));

  // A subject with line breaks stays on its line of the status file and of
  // the report.
  WriteMessageInfo(kMsg, "+4477", "Hi\r\nBcc: x@y\r\n", "", true);
  SetRecipientPending(kMsg, "+4488\r\nX: y", 0x90);
  std::string sender;
  MarkRecipientDelivered(kMsg, "+4488\r\nX: y", sender);
  const std::vector<std::string> mails = Mails("PLENKOIN");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].find("\nBcc:"), std::string::npos) << mails[0];
  EXPECT_EQ(mails[0].find("\nX: y"), std::string::npos) << mails[0];
  EXPECT_NE(ReadFile(StatusFile()).find("Subject=Hi  Bcc: x@y"), std::string::npos);
}

TEST_F(MessageStatusTest, EMailReply) {
  WriteMessageInfo(kMsg, "bob@example.com", "Plans", "", false);
  SetRecipientPending(kMsg, "+4488/TYPE=PLMN", 0x90);
  EXPECT_FALSE(SendEMailReply(kMsg, "+4499", "not a recipient"));
  quota_ok_ = false;
  EXPECT_FALSE(SendEMailReply(kMsg, "+4488", "over quota"));
  quota_ok_ = true;
  refused_ = "MMSEMail";
  EXPECT_FALSE(SendEMailReply(kMsg, "+4488", "refused"));
  EXPECT_TRUE(Mails("PLENKOOUT").empty());
  refused_.clear();
  EXPECT_TRUE(SendEMailReply(kMsg, "+4488", "See you\r\nthere"));
  const std::vector<std::string> mails = Mails("PLENKOOUT");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(
      mails[0],
      "To: bob@example.com\r\nFrom: +4488/TYPE=PLMN\r\nSubject: RE: Plans\r\n\r\nSee you\r\nthere");
}

TEST_F(MessageStatusTest, MmsSmsVariant) {
  // Its directory is the caller's to make.
  EXPECT_FALSE(WriteMmsSmsMessageInfo("00/01/1234", "+4477", "+4488", "Hi", "", true));
  EXPECT_FALSE(MmsSmsMessageInfoIsWhole("00/01/1234"));
  EXPECT_TRUE(
      WriteMmsSmsMessageInfo("1234", "+4477/TYPE=PLMN", "+4488/TYPE=SMS::r", "Hi", "", true));
  EXPECT_TRUE(MmsSmsMessageInfoIsWhole("1234"));
  // A message id that reads back as nothing (blanks, quotes) says nothing
  // of the file's end.
  EXPECT_TRUE(WriteMmsSmsMessageInfo("5678", "+4477", "+4488", "Hi", "  \"\"  ", false));
  EXPECT_TRUE(MmsSmsMessageInfoIsWhole("5678"));
  const std::string file = Path("MMSSMS/1234.INI");
  EXPECT_EQ(platform::GetProfileString(file, "Message", "Recipient", ""), "+4488");
  EXPECT_EQ(platform::GetProfileString(file, "Message", "Status", ""), "Pending");
  std::string recipient;
  std::string sender;
  MarkMmsSmsDelivered("1234", recipient, sender);
  MarkMmsSmsDelivered("1234", recipient, sender);
  EXPECT_EQ(recipient, "+4488");
  EXPECT_EQ(sender, "+4477");
  EXPECT_EQ(platform::GetProfileString(file, "Message", "Status", ""), "Delivered");
  EXPECT_EQ(Events(), (std::vector<std::string>{"MMSRetrieve|+4477|+4488|",
                                                "MMSDeliveryReport|+4488|+4477|"}));
  EXPECT_EQ(Mails("PLENKOIN").size(), 1u);
  EXPECT_EQ(platform::GetProfileString(file, "Message", "SubmitUser", ""), "");
  EXPECT_EQ(routed_for_, std::vector<std::string>{""});

  // A VASP's message: the account is recorded, the file is whole, and the
  // report is routed for the account whatever sender address it named;
  // anyone else's is not recorded.
  routed_for_.clear();
  EXPECT_TRUE(
      WriteMmsSmsMessageInfo("9012", "5566/TYPE=PLMN", "+4488", "Hi", "ID-9", true, "VASP:acme"));
  EXPECT_TRUE(WriteMmsSmsMessageInfo("3456", "+4477", "+4488", "Hi", "", true, "+4477"));
  EXPECT_TRUE(MmsSmsMessageInfoIsWhole("9012"));
  EXPECT_EQ(platform::GetProfileString(Path("MMSSMS/9012.INI"), "Message", "SubmitUser", ""),
            "VASP:acme");
  EXPECT_EQ(platform::GetProfileString(Path("MMSSMS/3456.INI"), "Message", "SubmitUser", ""), "");
  MarkMmsSmsDelivered("9012", recipient, sender);
  MarkMmsSmsDelivered("3456", recipient, sender);
  EXPECT_EQ(routed_for_, (std::vector<std::string>{"VASP:acme", ""}));
  size_t routed = 0;
  for (const std::string& m : Mails("PLENKOIN")) {
    routed += m.find("X-PLENKO-RCPT-TO: 5566/TYPE=VASP:reports\r\n") != std::string::npos;
  }
  EXPECT_EQ(routed, 1u);
}

}  // namespace
}  // namespace gw

namespace gw {
namespace {

// A later change of a status file: the new file's data is synced before it
// is renamed over the old one; when that sync fails the old file stays as it
// was, and the failure is logged.
TEST_F(MessageStatusTest, ChangesOfAStatusFileAreSyncedBeforeTheyAreNamed) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"delivered",
       [] {
         std::string sender;
         MarkRecipientDelivered(kMsg, "+4488/TYPE=PLMN", sender);
       }},
      {"value",
       [] { WriteMessageStatusValue(*MessageStatusPath(kMsg), "Retry", "RetryCount", "1"); }},
  };
  int run = 0;
  for (const Case& c : cases) {
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fails ? " failing" : ""));
      ::unlink(StatusFile().c_str());
      WriteMessageInfo(kMsg, "+4477/TYPE=PLMN", "Hi", "", false);
      SetRecipientPending(kMsg, "+4488/TYPE=PLMN", 0x92);
      const std::string before = ReadFile(StatusFile());
      const std::string log_dir = Path("log" + std::to_string(++run));
      platform::EnsureDirectory(log_dir);
      ConfigureRelayDebugLog(true, log_dir, 0);
      OpenDebugLogRelay();
      {
        std::lock_guard<std::mutex> hold(g_trace_lock);
        g_trace.clear();
      }
      g_sync_fails = fails;
      g_watching = true;
      c.change();
      g_watching = false;
      g_sync_fails = false;
      CloseDebugLogRelay();
      ConfigureRelayDebugLog(false, "", 0);
      const std::string log = ReadFile(log_dir + "/PLENKODEBUG.LOG");
      if (fails) {
        EXPECT_EQ(ReadFile(StatusFile()), before);
        ASSERT_FALSE(g_trace.empty());
        EXPECT_EQ(g_trace.front(), "fdatasync failed");
        EXPECT_EQ(std::count(g_trace.begin(), g_trace.end(), "rename to the status file"), 0);
        EXPECT_NE(log.find("MessageStatus:  Status file " + StatusFile() + " could not be written"),
                  std::string::npos)
            << log;
      } else {
        EXPECT_NE(ReadFile(StatusFile()), before);
        ASSERT_GE(g_trace.size(), 2u);
        EXPECT_EQ(g_trace[0], "fdatasync");
        EXPECT_EQ(g_trace[1], "rename to the status file");
        EXPECT_EQ(log.find("could not be written"), std::string::npos) << log;
      }
    }
  }
}

}  // namespace
}  // namespace gw
