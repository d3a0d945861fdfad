// The gateway program's inbound MMS retrieval from the outside: a record in
// MMSINQ/ announces a message that an operator's MMS server (Python's
// http.server, tests/dialup/mmsc_peer.py) holds; gorvans fetches it over
// HTTP, stores it decoded in its MMS directory and acknowledges it to the
// server with an m-notifyresp-ind. Notifications also arrive as an SMSC
// (tests/peers/smsc.js) delivers them, crafted by whoever sent them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/os/dir_list.h"
#include "platform/os/test_dir.h"
#include "tests/dialup/mms_pdus.h"
#include "tests/support/gateway_process.h"
#include "tests/support/line_peer.h"
#include "tests/support/node_smsc.h"
#include "tests/support/outside_host.h"
#include "tests/support/tmpfs.h"

namespace {

using testing_support::FreePort;
using testing_support::LinePeer;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace std::chrono_literals;

// The link the records name: its section holds the acknowledgement URL.
constexpr const char* kLink = "SMPP - 127.0.0.1:9";

// An m-retrieve-conf with one image part of the given size.
std::string RetrieveConfWithImage(size_t bytes) {
  std::string part(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) part[i] = static_cast<char>('A' + i % 26);
  std::string pdu = std::string("\x8C\x84\x98", 3) + "TK1" + std::string(1, '\0') + "\x8D\x90";
  pdu += std::string("\x84\xA3", 2);  // multipart/mixed
  pdu += "\x01";                      // one part
  pdu += "\x01";                      // its headers: one octet
  // Data length as a uintvar.
  std::string length;
  for (size_t v = bytes;; v >>= 7) {
    length.insert(length.begin(), static_cast<char>((v & 0x7F) | (length.empty() ? 0 : 0x80)));
    if (v < 0x80) break;
  }
  pdu += length;
  pdu += "\x9E";  // image/jpeg
  pdu += part;
  return pdu;
}

// An m-retrieve-conf whose text parts all carry the Content-Location a.txt;
// part n holds "part n".
std::string RetrieveConfWithSameNamedParts(unsigned parts) {
  std::string pdu = std::string("\x8C\x84\x98", 3) + "TK2" + std::string(1, '\0') + "\x8D\x90";
  pdu += std::string("\x84\xA3", 2);  // multipart/mixed
  pdu += static_cast<char>(parts);    // below 128: a one-octet uintvar
  for (unsigned n = 1; n <= parts; ++n) {
    const std::string data = "part " + std::to_string(n);
    const std::string headers =
        "\x83\x8E"
        "a.txt" +
        std::string(1, '\0');  // text/plain
    pdu += static_cast<char>(headers.size());
    pdu += static_cast<char>(data.size());
    pdu += headers + data;
  }
  return pdu;
}

class InboundMmsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("mmsc"));
    std::filesystem::create_directories(dir_.file("MMSINQ"));
    ASSERT_EQ(mmsc_.StartListening({"/usr/bin/python3", GW_SOURCE_DIR "/tests/dialup/mmsc_peer.py",
                                    dir_.file("mmsc"), "--port", std::to_string(FreePort())},
                                   "the MMS server did not start"),
              "");
  }

  void TearDown() override {
    tmpfs_.Free();
    EXPECT_TRUE(testing_support::StopGatewayIfRunning(gw_.get(), prefix_));
    if (HasFailure()) {
      testing_support::PrintLogTail(dir_.file("SMSDEBUG.LOG"));
    }
  }

  // gorvan_keys go under [GORVAN], sections after it.
  void StartGateway(const std::string& gorvan_keys, const std::string& sections = "") {
    web_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) + "\r\n" +
                  gorvan_keys + "[" + kLink + "]\r\nMMSURL=http://127.0.0.1:" +
                  std::to_string(mmsc_.port()) + "/ack\r\n" + sections);
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    for (const auto& [name, value] : env_) gw_->SetEnv(name, value);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << gw_->Output();
  }

  // Publishes a record for the message the server holds under name,
  // announced with the transaction id tid.
  void Announce(const std::string& record, const std::string& name,
                const std::string& tid = "TK1") {
    const std::string location = "http://127.0.0.1:" + std::to_string(mmsc_.port()) + "/" + name;
    const std::string notification = std::string("\x8C\x82\x98", 3) + tid + std::string(1, '\0') +
                                     "\x8D\x90" + "\x83" + location + std::string(1, '\0');
    WriteFile(dir_.file("MMSINQ/" + record + ".tmp"),
              "[MMSINQ]\r\nTo=+447700900002/TYPE=PLMN\r\nModemName=" + std::string(kLink) +
                  "\r\nContentLocation=" + location +
                  "\r\nNotification=" + dialup_test::Hex(notification) + "\r\n");
    std::filesystem::rename(dir_.file("MMSINQ/" + record + ".tmp"),
                            dir_.file("MMSINQ/" + record + ".Q"));
  }

  // Waits for the first failed attempt of a record, then makes its next
  // attempt due at once.
  void FirstRetryDueNow(const std::string& record) {
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(record).find("RetryCount=1\r\n") != std::string::npos;
    })) << ReadFile(record);
    std::string text = ReadFile(record);
    const size_t last = text.find("LastRetryTime=");
    ASSERT_NE(last, std::string::npos) << text;
    text.replace(last, text.find("\r\n", last) - last, "LastRetryTime=20000101000000");
    WriteFile(record + ".tmp", text);
    std::filesystem::rename(record + ".tmp", record);
  }

  // Header files of the stored messages.
  std::vector<std::string> Stored(const std::string& mms_dir) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(mms_dir), ec)) {
      if (e.path().extension() == ".hdr") names.push_back(e.path().string());
    }
    return names;
  }

  // The acknowledgements the server took, as hexadecimal bodies.
  std::vector<std::string> Acks() {
    std::vector<std::string> bodies;
    for (const std::string& line : mmsc_.Lines()) {
      if (line.rfind("POST /ack ", 0) == 0) bodies.push_back(line.substr(10));
    }
    return bodies;
  }

  // The gateway is started with a fault in the way of the MMS directory:
  // the fetched message (image, an image of image_bytes octets, served as
  // m1) is neither stored in part nor acknowledged, and its record waits for
  // the next attempt. Once undo has cleared the fault, that attempt stores
  // the message whole and acknowledges it as retrieved.
  void ExpectKeptUntil(const std::string& image, size_t image_bytes,
                       const std::function<void()>& undo) {
    Announce("0000A001", "m1");

    ASSERT_TRUE(mmsc_.WaitLine(LinePeer::StartsWith("GET /m1"), 30s));
    const std::string record = dir_.file("MMSINQ/0000A001.Q");
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(record).find("RetryCount=1\r\n") != std::string::npos;
    })) << ReadFile(record);
    EXPECT_TRUE(Acks().empty()) << mmsc_.AllLines();
    EXPECT_TRUE(Stored("MMSSTORE").empty());
    EXPECT_FALSE(std::filesystem::exists(dir_.file("MMSINQ/0000A001.BAD")));

    // The fault gone, and the next attempt due now.
    undo();
    FirstRetryDueNow(record);

    ASSERT_TRUE(WaitFor([&] { return Stored("MMSSTORE").size() == 1; }, 30s));
    ASSERT_TRUE(WaitFor([&] { return !Acks().empty(); }));
    // m-notifyresp-ind: transaction id TK1, status Retrieved, report allowed.
    EXPECT_EQ(Acks(), std::vector<std::string>{"8c8398544b31008d9095819180"});
    std::filesystem::path parts = Stored("MMSSTORE")[0];
    parts.replace_extension();
    std::string stored;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(parts, ec)) stored += ReadFile(e.path());
    EXPECT_EQ(stored, image.substr(image.size() - image_bytes));
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(record); }));
  }

  platform::TempDir dir_;
  testing_support::TmpfsMount tmpfs_{dir_.file("MMSSTORE")};
  LinePeer mmsc_;
  std::string prefix_ = "gwmmsin" + std::to_string(getpid()) + "_";
  std::map<std::string, std::string> env_;  // for gorvans
  std::unique_ptr<ProgramProcess> gw_;
  uint16_t web_port_ = 0;
};

// While the MMS directory has no room, a fetched message is neither stored
// in part nor acknowledged: its record waits for the next attempt. Once
// there is room, that attempt stores the message whole and acknowledges it
// as retrieved.
TEST_F(InboundMmsProcessTest, FullMmsDirectoryKeepsTheMessageForLater) {
  std::filesystem::create_directories(dir_.file("MMSSTORE"));
  const std::string mounted = tmpfs_.Mount(1024 * 1024);
  if (!mounted.empty()) GTEST_SKIP() << mounted;
  const std::string image = RetrieveConfWithImage(300 * 1024);
  WriteFile(dir_.file("mmsc/m1"), image);
  ASSERT_TRUE(tmpfs_.Fill());
  StartGateway("MMSDir=MMSSTORE\r\n");
  ExpectKeptUntil(image, 300 * 1024, [&] { tmpfs_.Free(); });
}

// The same while the MMS directory's syncs fail (a failing disk): the
// message is acknowledged only once it is on stable storage.
TEST_F(InboundMmsProcessTest, MessageIsAcknowledgedOnlyOnceItsFilesAreSynced) {
  std::filesystem::create_directories(dir_.file("MMSSTORE"));
  const std::string image = RetrieveConfWithImage(1024);
  WriteFile(dir_.file("mmsc/m1"), image);
  const std::string marker = dir_.file("fail-sync");
  WriteFile(marker, "");
  env_["LD_PRELOAD"] = GW_FAILING_QUEUE_SYNC;
  env_["GW_FAIL_DIR_SYNC"] = marker;
  env_["GW_FAIL_DIR_NAME"] = "/MMSSTORE";
  StartGateway("MMSDir=MMSSTORE\r\n");
  ExpectKeptUntil(image, 1024, [&] { std::filesystem::remove(marker); });
}

// A message whose parts all bear one file name keeps every part, each in a
// file of its own that the header file lists once, however many parts there
// are.
TEST_F(InboundMmsProcessTest, PartsOfOneNameAreAllKept) {
  constexpr unsigned kParts = 103;
  WriteFile(dir_.file("mmsc/m2"), RetrieveConfWithSameNamedParts(kParts));
  StartGateway("");
  Announce("0000A002", "m2");
  ASSERT_TRUE(WaitFor([&] { return Stored("MMS-IN").size() == 1; }, 30s));
  ASSERT_TRUE(WaitFor([&] { return !Acks().empty(); }));
  const std::string header = ReadFile(Stored("MMS-IN")[0]);
  std::filesystem::path parts = Stored("MMS-IN")[0];
  parts.replace_extension();
  std::set<std::string> contents;
  std::set<std::string> listed;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(parts, ec)) {
    contents.insert(ReadFile(e.path()));
    const std::string line = "X-TirzelMMS-Content-Location: " + parts.filename().string() + "/" +
                             e.path().filename().string() + "\r\n";
    EXPECT_NE(header.find(line), std::string::npos) << line;
    listed.insert(line);
  }
  EXPECT_EQ(contents.size(), kParts);
  EXPECT_TRUE(contents.count("part 1"));
  EXPECT_TRUE(contents.count("part " + std::to_string(kParts)));
  size_t lines = 0;
  for (size_t p = header.find("X-TirzelMMS-Content-Location: "); p != std::string::npos;
       p = header.find("X-TirzelMMS-Content-Location: ", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, kParts);
  EXPECT_EQ(listed.size(), kParts);
  EXPECT_EQ(ReadFile(parts / "a.txt"), "part 1");
}

// A fetched message whose body is a single text (a real one of 35 KB,
// whose letters read as many entries of a multipart body) is stored as the
// one part it is: one file, the text whole.
TEST_F(InboundMmsProcessTest, SingleBodyIsStoredAsTheOnePartItIs) {
  const std::string text = ReadFile("/usr/share/common-licenses/GPL-3");
  ASSERT_GE(text.size(), 30000u);
  WriteFile(dir_.file("mmsc/m3"), std::string("\x8C\x84\x98", 3) + "TK1" + std::string(1, '\0') +
                                      "\x8D\x90\x84\x83" + text);  // text/plain
  StartGateway("");
  Announce("0000A003", "m3");
  ASSERT_TRUE(WaitFor([&] { return Stored("MMS-IN").size() == 1; }, 30s));
  const std::string header = ReadFile(Stored("MMS-IN")[0]);
  std::filesystem::path parts = Stored("MMS-IN")[0];
  parts.replace_extension();
  const std::string line = "X-TirzelMMS-Content-Location: ";
  ASSERT_NE(header.find(line), std::string::npos) << header;
  EXPECT_EQ(header.substr(header.find(line)), line + parts.filename().string() + "/unk1.txt\r\n");
  EXPECT_TRUE(ReadFile(parts / "unk1.txt") == text);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(parts), {}), 1);
}

// A server that answers the fetch with an m-retrieve-conf that carries an
// error status instead of the message: nothing is stored and nothing is
// acknowledged as retrieved. A transient error is fetched again and the
// message then stored; a permanent one sets the record aside and tells the
// server it was rejected.
TEST_F(InboundMmsProcessTest, ErrorStatusInPlaceOfTheMessageIsNoMessage) {
  auto error_conf = [](const std::string& tid, char status) {
    return std::string("\x8C\x84\x98", 3) + tid + std::string(1, '\0') + "\x8D\x92" + "\x99" +
           std::string(1, status) + "\x84\x83";  // text/plain, no body
  };
  WriteFile(dir_.file("mmsc/m3"), error_conf("TK3", '\xC1'));  // transient: not found yet
  WriteFile(dir_.file("mmsc/m4"), error_conf("TK4", '\xE2'));  // permanent: not found
  StartGateway("");
  Announce("0000A003", "m3", "TK3");
  Announce("0000A004", "m4", "TK4");

  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.file("MMSINQ/0000A004.BAD")); }));
  ASSERT_TRUE(WaitFor([&] { return Acks().size() == 1; }));
  // m-notifyresp-ind: transaction id TK4, status Rejected.
  EXPECT_EQ(Acks()[0], "8c8398544b34008d9095829180");

  // The transient error: nothing stored, the record waits for its next try.
  const std::string record = dir_.file("MMSINQ/0000A003.Q");
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(record).find("RetryCount=1\r\n") != std::string::npos;
  })) << ReadFile(record);
  EXPECT_TRUE(Stored("MMS-IN").empty());
  EXPECT_EQ(Acks().size(), 1u) << mmsc_.AllLines();

  WriteFile(dir_.file("mmsc/m3"), dialup_test::RetrieveConf());
  FirstRetryDueNow(record);
  ASSERT_TRUE(WaitFor([&] { return Stored("MMS-IN").size() == 1; }, 30s));
  EXPECT_NE(ReadFile(Stored("MMS-IN")[0]).find("Kannel road"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return Acks().size() == 2; }));
  EXPECT_EQ(Acks()[1], "8c8398544b33008d9095819180");
}

// Whoever sends the gateway's number a notification names the location of
// its message, and may name the programs' own web ports on this host, where
// a request from this machine passes for the machine's own: the gateway's
// internal account is taken from there, and the relay gives out any stored
// message. Such a location is never fetched, by loopback, name, another
// address of this host or a redirect: the notification is set aside and
// nothing is submitted, logged as a web submission or sent, and the relay's
// port sees no connection. A message at an MMS server on another port of
// this host is still fetched and stored.
TEST_F(InboundMmsProcessTest, NotificationCannotNameTheProgramsOwnWebPorts) {
  testing_support::NodeSmsc smsc;
  ASSERT_EQ(smsc.Start(), "");
  platform::TempDir peers;
  testing_support::CatchingServer relay(peers, "relay", "0.0.0.0");
  testing_support::CatchingServer redirector(peers, "redirector", "127.0.0.1");
  ASSERT_TRUE(relay.ready()) << relay.output();
  ASSERT_TRUE(redirector.ready()) << redirector.output();
  WriteFile(dir_.file("PLENKO.INI"),
            "[PLENKO]\r\nWebPort=" + std::to_string(relay.port()) + "\r\n");
  WriteFile(dir_.file("mmsc/m1"), dialup_test::RetrieveConf());
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  StartGateway("WebAuth=Yes\r\nModem1=" + link + "\r\n",
               "[" + link + "]\r\nUserName=gw\r\nPassword=pw\r\nReceiveMMS=Yes\r\n");
  ASSERT_TRUE(testing_support::NodeSmsc::Wait(
      [&] { return smsc.AllLines().find("bind_") != std::string::npos; }));

  const std::string web = std::to_string(web_port_);
  const std::string submit = "/?PhoneNumber=%2B447700900999&User=internalsys&Password=zulk&Text=";
  std::vector<std::string> refused = {
      "http://127.0.0.1:" + web + submit + "loopback",
      "http://localhost:" + web + submit + "name",
      "http://0.0.0.0:" + web + submit + "unspecified",
      redirector.Url("127.0.0.1", "/redirect-to/" + testing_support::PercentEncoded(
                                                        "http://127.0.0.1:" + web + submit + "r")),
      relay.Url("127.0.0.1", "/20250101/00/00000001.MMS"),
  };
  const std::string other = testing_support::OtherHostAddress({});
  if (!other.empty()) {
    refused.push_back("http://" + other + ":" + web + submit + "interface");
    refused.push_back(relay.Url(other, "/20250101/00/00000002.MMS"));
  }
  auto announce = [&](const std::string& location) {
    ASSERT_TRUE(smsc.Command(
        R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"447700900001",)"
        R"("destination_addr":"447700900002","esm_class":64,"data_coding":4,)"
        R"("short_message":")" +
        dialup_test::Hex(dialup_test::NotificationPush(location)) +
        R"("},"hex":["short_message"]})"));
  };
  for (const std::string& location : refused) announce(location);
  announce("http://127.0.0.1:" + std::to_string(mmsc_.port()) + "/m1");

  auto records = [&](const std::string& extension) {
    return testing_support::CountFilesBelow(dir_.file("MMSINQ"), extension);
  };
  ASSERT_TRUE(WaitFor([&] { return Stored("MMS-IN").size() == 1; }, 60s)) << smsc.AllLines();
  ASSERT_TRUE(WaitFor([&] { return records(".BAD") == refused.size() && records(".Q") == 0; }, 60s))
      << records(".BAD") << " of " << refused.size();
  EXPECT_NE(ReadFile(Stored("MMS-IN")[0]).find("Kannel road"), std::string::npos);

  const std::string debug = ReadFile(dir_.file("SMSDEBUG.LOG"));
  for (const std::string& location : refused) {
    EXPECT_NE(debug.find("URL not allowed for this notification: " + location), std::string::npos)
        << location;
  }
  std::string web_log;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
    if (e.path().filename().string().rfind("SMSWEB", 0) == 0) web_log += ReadFile(e.path());
  }
  EXPECT_EQ(web_log, "");
  EXPECT_TRUE(platform::ListDirectory(dir_.file("Q"), "*.req").empty());
  EXPECT_EQ(smsc.Count("submit_sm"), 0u) << smsc.AllLines();
  EXPECT_EQ(relay.connections(), "");
  // The redirect was asked for; where it led was not.
  EXPECT_NE(redirector.requests().find("/redirect-to/"), std::string::npos);
}

}  // namespace
