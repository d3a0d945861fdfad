// The relay program started as a real process: an MM7 application (curl)
// whose account hands every message to the gateway's inbound MMS directory
// (MMSRouting=~MMSIN) is told of success only once the message there is on
// stable storage, and of the failure (with nothing left half stored) when it
// cannot be stored; a phone whose message cannot be stored (a failing sync,
// a full disk) is told to try again later, and nothing of it is named; a phone whose retrieval of a stored message
// breaks off has not retrieved it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mms_phone.h"
#include "tests/support/relay_accounts.h"
#include "tests/support/stop_check.h"
#include "tests/support/tmpfs.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::HttpBody;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr const char* kSchema =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2";

// A SubmitReq for one phone with a text part: its document in the encoding
// it declares, with the subject element's content as given.
std::string SubmitReq(const std::string& encoding = "UTF-8",
                      const std::string& subject = "Meter reading") {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\r\n" +
      "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
      "<env:Header><TransactionID xmlns=\"" +
      kSchema + "\" env:mustUnderstand=\"1\">tx-7</TransactionID></env:Header>\r\n" +
      "<env:Body><SubmitReq xmlns=\"" + kSchema +
      "\">\r\n<MM7Version>5.3.0</MM7Version>\r\n"
      "<SenderIdentification><VASPID>inbound</VASPID></SenderIdentification>\r\n"
      "<Recipients><To><Number>+4470123</Number></To></Recipients>\r\n"
      "<Subject>" +
      subject +
      "</Subject>\r\n<Content href=\"cid:part1\"/>\r\n"
      "</SubmitReq></env:Body></env:Envelope>\r\n";
  return "--b-mm7\r\nContent-Type: text/xml\r\nContent-ID: <mm7_msg>\r\n\r\n" + xml +
         "\r\n--b-mm7\r\nContent-Type: text/plain\r\nContent-ID: <part1>\r\n\r\nReading 4711\r\n"
         "--b-mm7--\r\n";
}

class RelayStoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartRelay();
  }
  void StartRelay() {
    web_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nPOP3Port=0\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    testing_support::AddVaspAccount(dir_.path(), "inbound",
                                    gw::accounts::vasp_account::kAllowMm7);
    WriteFile(dir_.file("VASPIN/inbound/VASP.INI"), "[VASP]\r\nMMSRouting=~MMSIN\r\n");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rmmsin" + std::to_string(getpid()) + "_");
    relay_->SetEnv("LD_PRELOAD", GW_FAILING_QUEUE_SYNC);
    relay_->SetEnv("GW_FAIL_DIR_SYNC", marker_);
    relay_->SetEnv("GW_FAIL_DIR_NAME", "/MMS-IN:/PLENKODATA/");
    relay_->SetEnv("GW_FAIL_NEW_SYNC", new_file_marker_);
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << relay_->Output();
  }
  void TearDown() override {
    if (!relay_) return;
    testing_support::ExpectStopsCleanly(*relay_);
  }

  std::string Submit(const std::string& encoding = "UTF-8",
                     const std::string& subject = "Meter reading") {
    const std::string body = dir_.file("submit.body");
    WriteFile(body, SubmitReq(encoding, subject));
    return Curl(
        "-s -i -u inbound:Secret -H 'Content-Type: multipart/related; boundary=\"b-mm7\"; "
        "type=\"text/xml\"; start=\"<mm7_msg>\"' --data-binary @'" +
        body + "' http://127.0.0.1:" + std::to_string(web_port_) + "/mm7");
  }

  // Writes the phone's m-send-req (version 1.2) for +4470000456.
  void WritePhonePdu() {
    std::string pdu = {'\x8C', '\x80', '\x98', 'T', '2', '\0', '\x8D', '\x92', '\x97'};
    pdu += "+4470000456/TYPE=PLMN" + std::string(1, '\0');
    pdu += std::string("\x96") + "Full" + std::string(1, '\0');
    pdu += std::string("\x84\x83") + "no room";
    WriteFile(pdu_file_, pdu);
  }

  // The X-Mms-Response-Status of the m-send-conf to the phone's m-send-req
  // posted to the relay's MM1 port; 0 without one.
  int SendFromPhone() {
    const std::string conf = HttpBody(
        Curl("-s -i --data-binary @'" + pdu_file_ +
             "' -H 'Content-Type: application/vnd.wap.mms-message' http://127.0.0.1:" +
             std::to_string(web_port_) + "/mm1/internalsys=zulk"));
    // Message type, version and status carry one octet; transaction id,
    // message id and response text are texts ending in a NUL.
    for (size_t at = 0; at + 1 < conf.size();) {
      const unsigned char field = static_cast<unsigned char>(conf[at]);
      if (field == 0x92) return static_cast<unsigned char>(conf[at + 1]);
      if (field == 0x8C || field == 0x8D) {
        at += 2;
      } else if (field == 0x98 || field == 0x8B || field == 0x93) {
        const size_t end = conf.find('\0', at);
        if (end == std::string::npos) break;
        at = end + 1;
      } else {
        break;
      }
    }
    ADD_FAILURE() << "no status in the m-send-conf: " << conf;
    return 0;
  }

  // The files under a directory of the program directory whose names end
  // in suffix (any depth).
  std::vector<std::string> FilesUnder(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file(dir), ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found.push_back(e.path().string());
      }
    }
    return found;
  }

  platform::TempDir dir_;
  // While it exists, syncs of MMS-IN and of the directories of the store
  // (below PLENKODATA) fail.
  const std::string marker_ = dir_.file("fail-mms-in-syncs");
  // While it exists, a sync of a file that has no name yet fails.
  const std::string new_file_marker_ = dir_.file("fail-new-file-syncs");
  const std::string pdu_file_ = dir_.file("pdu.bin");
  uint16_t web_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

// While the inbound MMS directory cannot be synced the application gets an
// error status and the directory holds nothing of the message (no header
// file, no part directory); once it can, the message is accepted and the
// gateway finds it whole: its header file and its text part beside it.
TEST_F(RelayStoreProcessTest, SubmissionIsAnsweredOnlyOnceTheMessageIsStoredWhole) {
  WriteFile(marker_, "");
  const std::string refused = Submit();
  EXPECT_NE(refused.find("<StatusCode>4003</StatusCode>"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("<StatusCode>1000</StatusCode>"), std::string::npos) << refused;
  EXPECT_TRUE(platform::ListDirectory(dir_.file("MMS-IN"), "*").empty());
  ::unlink(marker_.c_str());

  const std::string accepted = Submit();
  EXPECT_NE(accepted.find("<StatusCode>1000</StatusCode>"), std::string::npos) << accepted;
  const std::vector<platform::DirEntry> headers =
      platform::ListDirectory(dir_.file("MMS-IN"), "*.hdr");
  ASSERT_EQ(headers.size(), 1u);
  const std::string header = ReadFile(dir_.file("MMS-IN/" + headers[0].name));
  EXPECT_NE(header.find("Meter reading"), std::string::npos) << header;
  const size_t location = header.find("X-TirzelMMS-Content-Location: ");
  ASSERT_NE(location, std::string::npos) << header;
  const size_t name_at = location + std::string("X-TirzelMMS-Content-Location: ").size();
  std::string part = header.substr(name_at, header.find(';', name_at) - name_at);
  part[part.find('\\')] = '/';
  EXPECT_EQ(ReadFile(dir_.file("MMS-IN/" + part)), "Reading 4711");
}

// An application's subject reaches the gateway's inbound MMS directory as
// its text in UTF-8: from a document in ISO-8859-1 (as it declares), and
// from a CDATA section, whose content is taken as it stands.
TEST_F(RelayStoreProcessTest, SubjectOfAnyDeclaredEncodingOrCdataArrivesAsItsText) {
  const struct {
    const char* encoding;
    std::string subject;
    std::string text;
  } cases[] = {
      {"iso-8859-1", "Caf\xE9 cr\xE8me &amp; \xA3", "Caf\xC3\xA9 cr\xC3\xA8me & \xC2\xA3"},
      {"UTF-8", "<![CDATA[Tom & <Jerry>]]> caf\xC3\xA9", "Tom & <Jerry> caf\xC3\xA9"},
      {"ISO-8859-1", "x <![CDATA[&amp;\xE9]]>", "x &amp;\xC3\xA9"},
  };
  for (const auto& c : cases) {
    for (const platform::DirEntry& e : platform::ListDirectory(dir_.file("MMS-IN"), "*")) {
      std::filesystem::remove_all(dir_.file("MMS-IN/" + e.name));
    }
    const std::string accepted = Submit(c.encoding, c.subject);
    ASSERT_NE(accepted.find("<StatusCode>1000</StatusCode>"), std::string::npos) << accepted;
    const std::vector<platform::DirEntry> headers =
        platform::ListDirectory(dir_.file("MMS-IN"), "*.hdr");
    ASSERT_EQ(headers.size(), 1u);
    const std::string header = ReadFile(dir_.file("MMS-IN/" + headers[0].name));
    EXPECT_NE(header.find("Subject: " + c.text + "\r\n"), std::string::npos) << c.subject << "\n"
                                                                             << header;
  }
}

// A phone whose connection breaks off while its stored message is sent has
// not retrieved it: the recipient stays Pending, to be marked Delivered by
// the fetch that gets the whole message.
TEST_F(RelayStoreProcessTest, RetrievalCutOffIsNotMarkedDelivered) {
  // Larger than what the sockets of both ends can buffer.
  std::string message = {'\x8C', '\x84', '\x98', 'T', '1', '\0', '\x8D', '\x92'};
  message += std::string(24u << 20, 'x');
  WriteFile(dir_.file("PLENKODATA/20261214/12/0000abcd.mms"), message);
  const std::string status = dir_.file("PLENKODATA/20261214/12/0000abcd.INI");
  WriteFile(status, "[Message Info]\r\nSender=+4911111/TYPE=PLMN\r\n"
                    "[Recipient Status]\r\n+4470000123=Pending\r\n");
  const std::string path = "/20261214/12/0000abcd.mms?id=%2B4470000123";
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  // The message begins to arrive; then the phone goes away with a reset.
  ASSERT_EQ(testing_support::FetchAndReset(web_port_, request), "");
  // The relay's send fails, and then its thread is done with the fetch.
  ASSERT_TRUE(WaitFor([&] {
    return testing_support::SendFailedThen(relay_->Output(), "Processing Complete");
  })) << relay_->Output();
  EXPECT_EQ(platform::GetProfileString(status, "Recipient Status", "+4470000123", ""), "Pending");

  const std::string fetched =
      Curl("-s -o /dev/null -w '%{http_code} %{size_download}' 'http://127.0.0.1:" +
           std::to_string(web_port_) + path + "'");
  EXPECT_EQ(fetched, "200 " + std::to_string(message.size())) << fetched;
  EXPECT_TRUE(WaitFor([&] {
    return platform::GetProfileString(status, "Recipient Status", "+4470000123", "") ==
           "Delivered";
  }));
}

// A phone's message whose stored file cannot be synced (the disk fails) is
// refused for later, and nothing of it is named: no stored message or
// status file that a crash could leave empty, no notification that would
// tell the recipient of it. Once the disk works the same message is
// stored whole and its notification queued.
TEST_F(RelayStoreProcessTest, PhoneMessageWhoseStoreCannotBeSyncedLeavesNothingNamed) {
  WritePhonePdu();
  WriteFile(new_file_marker_, "");
  EXPECT_EQ(SendFromPhone(), 0xC0) << relay_->Output();
  EXPECT_EQ(FilesUnder("PLENKODATA", ".MMS"), std::vector<std::string>{});
  EXPECT_EQ(FilesUnder("PLENKODATA", ".INI"), std::vector<std::string>{});
  EXPECT_EQ(FilesUnder("Q", ".req"), std::vector<std::string>{});
  ::unlink(new_file_marker_.c_str());

  EXPECT_EQ(SendFromPhone(), 0x80) << relay_->Output();
  const std::vector<std::string> stored = FilesUnder("PLENKODATA", ".MMS");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(ReadFile(stored[0]).find("no room"), std::string::npos);
  EXPECT_EQ(FilesUnder("PLENKODATA", ".INI").size(), 1u);
  EXPECT_EQ(testing_support::PushedPdus(dir_.file("Q"), "+4470000456").size(), 1u);
}

// A phone's message whose store is written whole but whose names cannot be
// made durable at the commit (the directory sync fails) is refused for
// later, and its stored message and status file are taken back: nothing is
// left in the store to be fetched or notified of. Once the disk works the
// message is stored, and its fetch marks the recipient Delivered in the
// status file.
TEST_F(RelayStoreProcessTest, PhoneMessageRefusedAtTheCommitLeavesNothingInTheStore) {
  // The hour directories exist (made and synced before the disk fails), so
  // only the sync at the commit fails.
  testing_support::MakeStoreHourDirectories(dir_.path());
  WritePhonePdu();
  WriteFile(marker_, "");
  EXPECT_EQ(SendFromPhone(), 0xC0) << relay_->Output();
  EXPECT_EQ(FilesUnder("PLENKODATA", ".MMS"), std::vector<std::string>{});
  EXPECT_EQ(FilesUnder("PLENKODATA", ".INI"), std::vector<std::string>{});
  EXPECT_TRUE(testing_support::PushedPdus(dir_.file("Q"), "+4470000456").empty());
  ::unlink(marker_.c_str());

  EXPECT_EQ(SendFromPhone(), 0x80) << relay_->Output();
  const std::vector<std::string> stored = FilesUnder("PLENKODATA", ".MMS");
  ASSERT_EQ(stored.size(), 1u);
  const std::vector<std::string> status = FilesUnder("PLENKODATA", ".INI");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(platform::GetProfileString(status[0], "Recipient Status", "+4470000456", ""),
            "Pending");
  // The phone fetches it by its store path.
  const std::string data = dir_.file("PLENKODATA");
  std::string path = stored[0].substr(data.size());
  path = path.substr(0, path.size() - 4) + ".mms?id=%2B4470000456";
  const std::string fetched =
      Curl("-s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(web_port_) +
           path + "'");
  EXPECT_EQ(fetched, "200") << path;
  EXPECT_TRUE(WaitFor([&] {
    return platform::GetProfileString(status[0], "Recipient Status", "+4470000456", "") ==
           "Delivered";
  })) << ReadFile(status[0]);
}

// Phones posting messages for one number at once, with 240 of its
// notifications still queued (so that every post's segments count up to the
// same few free names): every post is accepted, and each pair of segment
// names holds the two halves of one notification of a message in the store;
// the notifications that found no free name wait for a later pass.
TEST_F(RelayStoreProcessTest, PostsForOneNumberAtOnceNeverShareSegmentNames) {
  const std::string number = "+4470000456";
  for (int r = 0; r < 240; ++r) {
    for (int n = 1; n <= 2; ++n) {
      WriteFile(dir_.file("Q/SAR-" + number + "-" + gw::StringPrintf("%x", r) + "-2-" +
                          std::to_string(n) + ".req"),
                "[SMS]\r\nPhoneNumber=queued\r\n");
    }
  }
  testing_support::MakeStoreHourDirectories(dir_.path());
  // A subject long enough that the notification takes two segments.
  std::string pdu = {'\x8C', '\x80', '\x98', 'T', '3', '\0', '\x8D', '\x92', '\x97'};
  pdu += number + "/TYPE=PLMN" + std::string(1, '\0');
  pdu += "\x96" + std::string(100, 's') + std::string(1, '\0');
  pdu += std::string("\x84\x83") + "hello";
  WriteFile(pdu_file_, pdu);
  constexpr int kPhones = 8;
  constexpr int kPosts = 6;
  std::array<std::array<int, kPosts>, kPhones> status{};
  std::vector<std::thread> phones;
  for (int p = 0; p < kPhones; ++p) {
    phones.emplace_back([&, p] {
      for (int i = 0; i < kPosts; ++i) status[p][i] = SendFromPhone();
    });
  }
  for (std::thread& t : phones) t.join();
  for (const auto& posts : status) {
    for (const int s : posts) EXPECT_EQ(s, 0x80);
  }
  EXPECT_EQ(FilesUnder("PLENKODATA", ".MMS").size(), size_t{kPhones * kPosts});

  // Every notification queued for the number: all its segments there, one
  // message's, of a message that is stored.
  std::map<std::string, std::pair<size_t, size_t>> groups;  // reference: files, count
  for (const std::string& path : FilesUnder("Q", ".req")) {
    if (testing_support::FileKeys(ReadFile(path))["PhoneNumber"] != number) continue;
    const std::string name = std::filesystem::path(path).stem().string();  // SAR-n-r-c-i
    const size_t i = name.rfind('-');
    const size_t c = name.rfind('-', i - 1);
    const size_t r = name.rfind('-', c - 1);
    auto& group = groups[name.substr(r + 1, c - r - 1)];
    ++group.first;
    group.second = std::stoul(name.substr(c + 1, i - c - 1));
  }
  for (const auto& [reference, group] : groups) {
    EXPECT_EQ(group.first, group.second) << reference;
  }
  const std::vector<std::string> pushed = testing_support::PushedPdus(dir_.file("Q"), number);
  EXPECT_EQ(pushed.size(), groups.size());
  EXPECT_FALSE(pushed.empty());
  for (const std::string& notification : pushed) {
    const std::string id = testing_support::MmsTextField(notification, 0x98);
    const std::string location = testing_support::MmsTextField(notification, 0x83);
    const size_t path_at = location.find('/', 7) + 1;
    const size_t id_at = location.find(id + ".MMS?id=");
    ASSERT_NE(id_at, std::string::npos) << id << " " << location;
    const std::string store_path = location.substr(path_at, id_at + id.size() - path_at);
    EXPECT_TRUE(std::filesystem::exists(dir_.file("PLENKODATA/" + store_path + ".MMS")))
        << location;
  }
  // The others wait for a free name.
  EXPECT_EQ(FilesUnder("NOTIFYHOLD", ".HLD").size() + pushed.size(), size_t{kPhones * kPosts});
}

// The relay's program directory on a small file system that can be filled.
class RelayFullDiskTest : public RelayStoreProcessTest {
 protected:
  void SetUp() override {
    const std::string mounted = tmpfs_.Mount(16 * 1024 * 1024);
    if (!mounted.empty()) GTEST_SKIP() << mounted;
    StartRelay();
    WritePhonePdu();  // while there is room
  }
  void TearDown() override {
    tmpfs_.Free();
    RelayStoreProcessTest::TearDown();
  }

  testing_support::TmpfsMount tmpfs_{dir_.path()};
};

// A message that cannot be stored for want of room is nothing wrong with
// the message: the phone gets a transient failure, to send it again later,
// not a permanent "format corrupt" that makes it give up. With room again
// the same message is accepted.
TEST_F(RelayFullDiskTest, PhoneMessageThatCannotBeStoredIsRefusedForLater) {
  ASSERT_TRUE(tmpfs_.Fill());
  EXPECT_EQ(SendFromPhone(), 0xC0) << relay_->Output();
  tmpfs_.Free();
  EXPECT_EQ(SendFromPhone(), 0x80) << relay_->Output();
}

}  // namespace
