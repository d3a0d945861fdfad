// The relay program's outgoing mail queue, started as a real process with
// PLENKOOUT mail files of the test's own:
// - on a full disk (its program directory on a small tmpfs), a new mail
//   whose companion file cannot be written stays queued and leaves for the
//   outside mail host (smtp_recorder.py) once there is room again, and a
//   mail delivered while the relay cannot record it goes out once;
// - a mail past its last day of retries, whose attempt is cut short by the
//   relay's stop (a relay host that never greets), is still queued after the
//   relay has ended;
// - without a relay host, a mail for a domain whose name server says it has
//   no MX record goes to the domain's own address (mx_peers.py: a name server
//   on 127.0.0.1:53, which the relay is given through a resolver file
//   mounted in a mount namespace of the test's own, and an aiosmtpd mail host
//   on 127.0.0.1:25 that parses the mail with python's email package);
// - a message posted to the relay's MM1 port without a sender goes to an
//   aiosmtpd mail host (mail_host.py) with the null return path, and one
//   with a sender with the sender's address; so does a VASP's message
//   without a sender address (mm7_vasp_client.py), and a refusal of it is
//   logged, and not told to the VASP, which asked for no report.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/os/dir_list.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mail_host.h"
#include "tests/support/relay_accounts.h"
#include "tests/support/stop_check.h"
#include "tests/support/tmpfs.h"

namespace {

using testing_support::FreePort;
using testing_support::MailHost;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

class RelaySmtpOutTest : public ::testing::Test {
 protected:
  // Starts the relay with relay_host_port as its RelayHost (none for 0).
  void StartRelay(uint16_t relay_host_port) {
    web_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nPOP3Port=0\r\nDomainName=relay.test\r\nHostName=relay.test\r\n" +
                  (relay_host_port ? "RelayHost=127.0.0.1:" + std::to_string(relay_host_port)
                                   : std::string("RelayHost=")) +
                  "\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    ASSERT_TRUE(platform::EnsureDirectory(dir_.file("PLENKOOUT")));
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rsmtpout" + std::to_string(getpid()) + "_");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << relay_->Output();
  }
  void StopRelay() {
    if (!relay_) return;
    testing_support::ExpectStopsCleanly(*relay_);
    relay_.reset();
  }
  void TearDown() override { StopRelay(); }

  std::string Out(const std::string& name) { return dir_.file("PLENKOOUT/" + name); }
  bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  platform::TempDir dir_;
  uint16_t web_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

TEST_F(RelaySmtpOutTest, ExpiredMailCutShortByTheStopStaysQueued) {
  // A relay host that takes the connection and never greets.
  std::optional<platform::TcpListener> silent =
      platform::TcpListener::Listen("127.0.0.1", FreePort());
  ASSERT_TRUE(silent.has_value());
  WriteFile(Out("00000001.RFC"),
            "X-PLENKOSMTP-RCPT-TO: late@outside.example\r\nFrom: bob@outside.example\r\n"
            "Subject: late\r\n\r\nstill wanted\r\n");
  // Eleven passes have failed since a day long gone.
  WriteFile(Out("00000001.INI"),
            "[Recipients]\r\nRecip1=late@outside.example\r\n[Routing]\r\nRetryCount=11\r\n"
            "LastRetryTime=20200101000000\r\nFirstAttemptTime=20200101000000\r\n");
  StartRelay(silent->port());
  platform::TcpListener::AcceptResult attempt = silent->Accept(30000);
  ASSERT_EQ(attempt.status, platform::TcpListener::AcceptStatus::kAccepted) << relay_->Output();

  StopRelay();
  EXPECT_TRUE(Exists(Out("00000001.RFC")));
  EXPECT_NE(ReadFile(Out("00000001.INI")).find("Recip1=late@outside.example"), std::string::npos)
      << ReadFile(Out("00000001.INI"));
}

// The program directory on a tmpfs that is filled to the last byte; the mail
// host keeps its log elsewhere, so that it records on the full disk.
class RelaySmtpOutFullDiskTest : public RelaySmtpOutTest {
 protected:
  void SetUp() override {
    const std::string mounted = tmpfs_.Mount(16 * 1024 * 1024);
    if (!mounted.empty()) GTEST_SKIP() << mounted;
    mail_host_ = std::make_unique<MailHost>(GW_SMTP_RECORDER, host_dir_.path());
    ASSERT_NE(mail_host_->port(), 0) << "smtp_recorder.py did not start";
    StartRelay(mail_host_->port());
  }
  void TearDown() override {
    tmpfs_.Free();
    RelaySmtpOutTest::TearDown();
  }

  bool HostSaw(const std::string& text) {
    return mail_host_->Log().find(text) != std::string::npos;
  }

  testing_support::TmpfsMount tmpfs_{dir_.path()};
  platform::TempDir host_dir_;
  std::unique_ptr<MailHost> mail_host_;
};

TEST_F(RelaySmtpOutFullDiskTest, MailQueuedOnAFullDiskLeavesOnceThereIsRoom) {
  // Two mails written under other names while there is room, then moved into
  // the queue on the full disk (a rename needs no room). The first has no
  // companion file yet, which the relay cannot write now; the second comes
  // with its companion and goes out in the same pass, just after the first.
  WriteFile(Out("00000001.NEW"),
            "X-PLENKOSMTP-RCPT-TO: kept@outside.example\r\nFrom: bob@relay.test\r\n"
            "Subject: waiting\r\n\r\nqueued on a full disk\r\n");
  WriteFile(Out("00000002.NEW"),
            "X-PLENKOSMTP-RCPT-TO: marker@outside.example\r\nFrom: bob@relay.test\r\n"
            "Subject: marker\r\n\r\nmarker\r\n");
  WriteFile(Out("00000002.NEWINI"), "[Recipients]\r\nRecip1=marker@outside.example\r\n");
  ASSERT_TRUE(tmpfs_.Fill());
  // What the relay frees meanwhile (a file it replaces) is taken back at
  // once, so that the disk stays full until the marker has gone.
  std::atomic<bool> full{true};
  std::thread keep_full([&] {
    while (full) {
      tmpfs_.TopUp();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_EQ(::rename(Out("00000001.NEW").c_str(), Out("00000001.RFC").c_str()), 0);
  ASSERT_EQ(::rename(Out("00000002.NEW").c_str(), Out("00000002.RFC").c_str()), 0);
  ASSERT_EQ(::rename(Out("00000002.NEWINI").c_str(), Out("00000002.INI").c_str()), 0);

  // Once the marker arrived, the relay has been through the first mail on
  // the full disk: it stayed. (The marker's files, once gone, leave room on
  // the disk, so the first may leave right behind the marker.)
  const bool marker = WaitFor([&] { return HostSaw("RCPT TO:<marker@outside.example>"); },
                              std::chrono::seconds(30));
  full = false;
  keep_full.join();
  ASSERT_TRUE(marker) << mail_host_->Log() << relay_->Output();
  const std::string before = mail_host_->Log();
  EXPECT_TRUE(Exists(Out("00000001.RFC")) || before.find("RCPT TO:<kept@outside.example>") >
                                                 before.find("RCPT TO:<marker@outside.example>"))
      << before;

  tmpfs_.Free();
  ASSERT_TRUE(WaitFor([&] { return HostSaw("queued on a full disk"); }, std::chrono::seconds(30)))
      << mail_host_->Log() << relay_->Output();
  EXPECT_TRUE(HostSaw("RCPT TO:<kept@outside.example>")) << mail_host_->Log();
  EXPECT_TRUE(WaitFor([&] {
    return platform::ListDirectory(dir_.file("PLENKOOUT"), "*.RFC").empty();
  })) << relay_->Output();
}

TEST_F(RelaySmtpOutFullDiskTest, MailDeliveredOnAFullDiskGoesOutOnce) {
  // Each mail comes with its companion; the relay cannot strike the
  // delivered recipient off it on the full disk.
  for (const char* name : {"00000001", "00000002"}) {
    const std::string to = std::string(name) + "@outside.example";
    WriteFile(Out(std::string(name) + ".NEW"), "X-PLENKOSMTP-RCPT-TO: " + to +
                                                   "\r\nFrom: bob@relay.test\r\n"
                                                   "Subject: once\r\n\r\nonce\r\n");
    WriteFile(Out(std::string(name) + ".NEWINI"), "[Recipients]\r\nRecip1=" + to + "\r\n");
  }
  ASSERT_TRUE(tmpfs_.Fill());
  auto queue = [&](const std::string& name) {
    ASSERT_EQ(::rename(Out(name + ".NEW").c_str(), Out(name + ".RFC").c_str()), 0);
    ASSERT_EQ(::rename(Out(name + ".NEWINI").c_str(), Out(name + ".INI").c_str()), 0);
  };
  queue("00000001");
  ASSERT_TRUE(WaitFor([&] { return HostSaw("RCPT TO:<00000001@outside.example>"); },
                      std::chrono::seconds(30)))
      << mail_host_->Log() << relay_->Output();
  // The second mail goes out in a later pass, which also meets the first
  // again if it is still queued.
  queue("00000002");
  ASSERT_TRUE(WaitFor([&] { return HostSaw("RCPT TO:<00000002@outside.example>"); },
                      std::chrono::seconds(30)))
      << mail_host_->Log() << relay_->Output();
  const std::string log = mail_host_->Log();
  const std::string first = "RCPT TO:<00000001@outside.example>";
  EXPECT_EQ(log.find(first), log.rfind(first)) << log;
  EXPECT_FALSE(Exists(Out("00000001.RFC")));
}

// The relay in a mount namespace of the test's own, where the resolver file
// names 127.0.0.1 as the name server; mx_peers.py serves ports 53 and 25
// there (root is needed for both; the test is skipped without it).
class RelaySmtpOutMxTest : public RelaySmtpOutTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace and ports 53 and 25 need root";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    }
    WriteFile(dir_.file("resolv.conf"), "nameserver 127.0.0.1\n");
    ASSERT_EQ(
        ::mount(dir_.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    mounted_ = true;
    peers_ =
        ::popen(("/usr/bin/python3 '" + std::string(GW_MX_PEERS) + "' '" +
                 peers_dir_.file("peers.log") + "' '" + peers_dir_.file("stop") + "' " + dns_mode_)
                    .c_str(),
                "r");
    ASSERT_NE(peers_, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, peers_), nullptr);
    if (std::strncmp(line, "skip=", 5) == 0) GTEST_SKIP() << line + 5;
    ASSERT_STREQ(line, "ready\n");
    StartRelay(0);
  }
  void TearDown() override {
    RelaySmtpOutTest::TearDown();
    if (peers_) {
      WriteFile(peers_dir_.file("stop"), "");
      ::pclose(peers_);
    }
    if (mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
  }
  std::string PeersLog() { return ReadFile(peers_dir_.file("peers.log")); }

  // A mail for joe@localhost, whose name server knows no MX record, reaches
  // the mail host at the domain's own address at once.
  void ExpectMailAtTheDomainsOwnAddress() {
    WriteFile(Out("00000001.NEW"),
              "X-PLENKOSMTP-RCPT-TO: joe@localhost\r\nFrom: bob@relay.test\r\n"
              "Subject: no exchanger\r\n\r\nfor the domain's own host\r\n");
    ASSERT_EQ(::rename(Out("00000001.NEW").c_str(), Out("00000001.RFC").c_str()), 0);

    ASSERT_TRUE(WaitFor([&] { return PeersLog().find("\"rcpt\"") != std::string::npos; },
                        std::chrono::seconds(30)))
        << PeersLog() << relay_->Output();
    const std::string log = PeersLog();
    EXPECT_NE(log.find("{\"query\": \"localhost\", \"type\": 15}"), std::string::npos) << log;
    EXPECT_NE(
        log.find("\"rcpt\": [\"joe@localhost\"], \"mail_from\": \"bob@relay.test\", "
                 "\"subject\": \"no exchanger\", \"body\": \"for the domain's own host\\r\\n"),
        std::string::npos)
        << log;
    EXPECT_TRUE(WaitFor([&] { return ::access(Out("00000001.RFC").c_str(), F_OK) != 0; }))
        << relay_->Output();
  }

  // More arguments of mx_peers.py: "nosoa" leaves the SOA record out.
  std::string dns_mode_;
  platform::TempDir peers_dir_;
  FILE* peers_ = nullptr;
  bool mounted_ = false;
};

TEST_F(RelaySmtpOutMxTest, DomainWithoutMxRecordGetsItsMailAtItsOwnAddress) {
  ExpectMailAtTheDomainsOwnAddress();
}

// A name server that answers "no MX record" with an empty answer, without
// the zone's SOA record: the mail still goes to the domain's own address at
// once, not after a day of retries.
class RelaySmtpOutMxWithoutSoaTest : public RelaySmtpOutMxTest {
 protected:
  RelaySmtpOutMxWithoutSoaTest() { dns_mode_ = "nosoa"; }
};

TEST_F(RelaySmtpOutMxWithoutSoaTest, DomainWithoutMxRecordGetsItsMailAtItsOwnAddress) {
  ExpectMailAtTheDomainsOwnAddress();
}

// The relay host is an aiosmtpd server (mail_host.py), which refuses a MAIL
// FROM that names no mailbox ("<@relay.test>") with 553, as mail hosts do;
// skipped without aiosmtpd.
class RelaySmtpOutReturnPathTest : public RelaySmtpOutTest {
 protected:
  void SetUp() override {
    host_ = std::make_unique<MailHost>(GW_MAIL_HOST, host_dir_.path());
    if (!host_->skip().empty()) GTEST_SKIP() << host_->skip();
    ASSERT_NE(host_->port(), 0) << "mail_host.py did not start";
    // acme: a VASP that may submit over MM7; its reports are composed by
    // the relay's compose program.
    testing_support::AddVaspAccount(dir_.path(), "acme", gw::accounts::vasp_account::kAllowMm7);
    ASSERT_TRUE(testing_support::InstallProgram("skiffel", dir_.path()));
    StartRelay(host_->port());
  }
  std::string HostLog() { return host_->Log(); }

  // Posts an m-send-req with a text part to the relay's MM1 port as the
  // internal account; from_field: the From field's octets (none: empty).
  void PostFromMm1(const std::string& recipient, const std::string& from_field) {
    using testing_support::Bytes;
    using testing_support::Text;
    const std::string pdu = Bytes({0x8C, 0x80, 0x98}) + Text("t1") + Bytes({0x8D, 0x90}) +
                            from_field + Bytes({0x97}) + Text(recipient) + Bytes({0x96}) +
                            Text("Meter") + Bytes({0x84, 0x83}) + "reading 42";
    WriteFile(dir_.file("pdu.bin"), pdu);
    const std::string answer = testing_support::Curl(
        "-s -i --data-binary @'" + dir_.file("pdu.bin") +
        "' -H 'Content-Type: application/vnd.wap.mms-message' http://127.0.0.1:" +
        std::to_string(web_port_) + "/mm1/internalsys=zulk");
    ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  }

  platform::TempDir host_dir_;
  std::unique_ptr<MailHost> host_;
};

// A message posted without a sender goes to mail with the null return path
// "<>", which the mail host takes; a message with a sender keeps its own.
TEST_F(RelaySmtpOutReturnPathTest, MessageWithoutASenderIsDeliveredWithTheNullReturnPath) {
  using testing_support::Bytes;
  using testing_support::Text;
  PostFromMm1("nobody@outside.example", "");
  // From: +4470000111/TYPE=PLMN, an address present (0x80).
  PostFromMm1("somebody@outside.example",
              Bytes({0x89, 0x17, 0x80}) + Text("+4470000111/TYPE=PLMN"));
  const std::string unsigned_mail =
      "{\"mail_from\": \"<>\", \"rcpt\": [\"nobody@outside.example\"]}";
  const std::string signed_mail =
      "{\"mail_from\": \"+4470000111@relay.test\", \"rcpt\": [\"somebody@outside.example\"]}";
  // Both delivered, or a MAIL FROM refused.
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string log = HostLog();
        return (log.find(unsigned_mail) != std::string::npos &&
                log.find(signed_mail) != std::string::npos) ||
               log.find("\"reply\"") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << relay_->Output();
  const std::string log = HostLog();
  EXPECT_NE(log.find(unsigned_mail), std::string::npos) << log;
  EXPECT_NE(log.find(signed_mail), std::string::npos) << log;
  EXPECT_EQ(log.find("\"reply\""), std::string::npos) << log;
  EXPECT_TRUE(WaitFor([&] { return platform::ListDirectory(Out(""), "*.RFC").empty(); }));
}

// A VASP (mm7_vasp_client.py, Python's http.client) submits over MM7 with
// its VASPID and no sender address: its mail reaches the mail host with the
// null return path, where the account "VASP:acme@relay.test" would be
// refused. A recipient the mail host refuses for good (550) is written to
// the relay's traffic log as failed; the VASP, which asked for no delivery
// report, is told nothing (a report for a VASP goes only where it takes
// reports, tests/relay_vasp), and nothing is passed on as a report.
TEST_F(RelaySmtpOutReturnPathTest, VaspMessageWithoutASenderReachesTheMailHost) {
  for (const char* recipient : {"someone@outside.example", "refused@outside.example"}) {
    const std::string answer =
        testing_support::RunCommand("python3 '" + std::string(GW_MM7_VASP_CLIENT) + "' " +
                                    std::to_string(web_port_) + " " + recipient + " Prices 2>&1");
    ASSERT_EQ(answer.rfind("200 code=1000 ", 0), 0u) << answer << relay_->Output();
  }
  const std::string taken = "{\"mail_from\": \"<>\", \"rcpt\": [\"someone@outside.example\"]}";
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = HostLog();
        return (log.find(taken) != std::string::npos &&
                log.find("rcpt_refused") != std::string::npos) ||
               log.find("\"reply\"") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << HostLog() << relay_->Output();
  EXPECT_EQ(HostLog().find("\"reply\""), std::string::npos) << HostLog();
  EXPECT_NE(HostLog().find(taken), std::string::npos) << HostLog();

  // The traffic log names the recipient refused, and the debug log says
  // that no report is sent.
  auto traffic = [&] {
    std::string text;
    for (const platform::DirEntry& e : platform::ListDirectory(dir_.path(), "PLENKO-*.LOG")) {
      text += ReadFile(dir_.file(e.name));
    }
    return text;
  };
  const std::string failed = ",MMSOUT,SMTP,VASP:acme@relay.test,refused@outside.example,FAILED,";
  EXPECT_TRUE(WaitFor(
      [&] {
        return traffic().find(failed) != std::string::npos &&
               ReadFile(dir_.file("PLENKODEBUG.LOG"))
                       .find(
                           "VASP:acme asked for no delivery report: none is sent about "
                           "refused@outside.example") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << traffic() << relay_->Output();
  EXPECT_EQ(traffic().find(",MMSIN-DeliveryReport,"), std::string::npos) << traffic();
  EXPECT_TRUE(platform::ListDirectory(dir_.file("PLENKOIN"), "*.RFC").empty());
  EXPECT_TRUE(platform::ListDirectory(dir_.file("Q"), "*.req").empty());
}

}  // namespace
