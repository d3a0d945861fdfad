// The gateway (gorvans) and the relay (plenko) side by side in one program
// directory whose TEMP/, where request bodies beyond their first 64 KB go,
// cannot be written: a plain file of that name, a read-only file system, a
// file system with no inodes left (these two need root to mount a tmpfs, as
// the full-disk tests do). Large requests on every road that takes them (a
// web submission with curl-like raw HTTP, an MM1 m-send-req, a mail by
// Python's smtplib; large_requests.py) are refused as a lack of room is
// (503 with Retry-After, "Message could not be stored", 451), small ones are
// served, and the operator is told the cause once an outage, with the path
// and the system's error: in the event log by each program, on the
// gateway's error stream, in the relay's debug log. Once TEMP/ can be
// written again, the same requests are taken and the end of the outage is
// told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/stop_check.h"
#include "tests/support/tmpfs.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::Occurrences;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TmpfsMount;
using testing_support::WaitFor;
using testing_support::WriteFile;

// What keeps TEMP/ from being written, and the system's word for it.
enum class Cause { kPlainFile, kReadOnly, kNoInodes };

struct CauseCase {
  const char* name;
  Cause cause;
  const char* error;  // strerror's text and the number, as logged
};

void PrintTo(const CauseCase& c, std::ostream* os) {
  *os << c.name;
}

class BodyDirectoryTest : public ::testing::TestWithParam<CauseCase> {
 protected:
  void TearDown() override {
    for (ProgramProcess* p : {gateway_.get(), relay_.get()}) {
      if (p && p->Running()) testing_support::ExpectStopsCleanly(*p);
    }
  }

  // Makes TEMP/ unwritable for the cause; "" when done, else why the case
  // cannot run here.
  std::string Break(Cause cause) {
    if (cause == Cause::kPlainFile) {
      WriteFile(temp_, "not a directory");
      return "";
    }
    std::filesystem::create_directories(temp_);
    if (cause == Cause::kReadOnly) return tmpfs_.Mount(1 << 20, MS_RDONLY);
    const std::string mounted = tmpfs_.Mount(1 << 20, 0, ",nr_inodes=16");
    if (!mounted.empty()) return mounted;
    for (int i = 0;; ++i) {
      const std::string file = temp_ + "/inode-" + std::to_string(i);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return errno == ENOSPC ? "" : "cannot fill the inodes: " + file;
      ::close(fd);
      inodes_ = i + 1;
    }
  }

  // Makes TEMP/ writable again.
  void Mend(Cause cause) {
    if (cause == Cause::kPlainFile) {
      std::filesystem::remove(temp_);
    } else if (cause == Cause::kReadOnly) {
      ASSERT_TRUE(tmpfs_.Remount(0));
    } else {
      for (int i = 0; i < inodes_; ++i) {
        std::filesystem::remove(temp_ + "/inode-" + std::to_string(i));
      }
    }
  }

  void Start() {
    gateway_port_ = FreePort();
    relay_port_ = FreePort();
    smtp_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nWebPort=" + std::to_string(gateway_port_) + "\r\n");
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(relay_port_) +
                  "\r\nSMTPPort=" + std::to_string(smtp_port_) +
                  "\r\nPOP3Port=0\r\nIPAddress=127.0.0.1\r\nHostName=127.0.0.1\r\n"
                  "DomainName=relay.test\r\n");
    gateway_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), prefix_);
    ASSERT_TRUE(gateway_->Start());
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] {
      return PortOpen(gateway_port_) && PortOpen(relay_port_) && PortOpen(smtp_port_);
    })) << gateway_->Output()
        << relay_->Output();
  }

  // The answers to a large request on each road (large_requests.py).
  std::string LargeRequests() {
    return RunCommand("/usr/bin/python3 '" GW_LARGE_REQUESTS "' " + std::to_string(gateway_port_) +
                      " " + std::to_string(relay_port_) + " " + std::to_string(smtp_port_) +
                      " 200000 2>&1");
  }

  platform::TempDir dir_;
  const std::string temp_ = dir_.file("TEMP");
  TmpfsMount tmpfs_{temp_};
  int inodes_ = 0;
  std::string prefix_ = "gwtemp" + std::to_string(getpid()) + "_";
  uint16_t gateway_port_ = 0;
  uint16_t relay_port_ = 0;
  uint16_t smtp_port_ = 0;
  std::unique_ptr<ProgramProcess> gateway_;
  std::unique_ptr<ProgramProcess> relay_;
};

constexpr const char* kRefused =
    "GATEWAY HTTP/1.1 503 Service Unavailable | Retry-After: 10 | no MessageID\n"
    "MM1 200 81 | Message could not be stored\n"
    "SMTP 451 Insufficient Memory\n";
constexpr const char* kTaken =
    "GATEWAY HTTP/1.0 200 OK | Retry-After: none | MessageID\n"
    "MM1 200 80 | \n"
    "SMTP 250\n";

TEST_P(BodyDirectoryTest, LargeRequestsAreRefusedAsBusyAndTheCauseIsToldOnce) {
  const CauseCase& c = GetParam();
  const std::string cannot = Break(c.cause);
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  ASSERT_NO_FATAL_FAILURE(Start());

  // Refused as today, however often; a small request is served beside.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(LargeRequests(), kRefused);
  }
  const std::string small =
      Curl("'http://127.0.0.1:" + std::to_string(gateway_port_) +
           "/?PhoneNumber=%2B4477009001&Text=small&User=internalsys&Password=zulk'");
  EXPECT_NE(small.find("MessageID="), std::string::npos) << small;

  // Told once by each program, with the path and the system's error.
  const std::string told = "Unable to create a body file in " + temp_ + "/: " + c.error;
  std::string events = ReadFile(dir_.file("EVENTLOG.LOG"));
  EXPECT_EQ(Occurrences(events, "Unable to create a body file"), 2u) << events;
  EXPECT_EQ(Occurrences(events, "\tError\tTirzelSMS\t0\t" + told), 2u) << events;
  // On the gateway's error stream (its debug log is off) once.
  EXPECT_EQ(Occurrences(gateway_->Output(), "BodySpool: " + told), 1u) << gateway_->Output();
  // The relay's debug log names the cause of each refusal.
  EXPECT_GE(Occurrences(ReadFile(dir_.file("PLENKODEBUG.LOG")), "BodySpool:  " + told), 2u);

  // Writable again: the same requests are taken, and the end is told once
  // by each program.
  ASSERT_NO_FATAL_FAILURE(Mend(c.cause));
  EXPECT_EQ(LargeRequests(), kTaken);
  EXPECT_EQ(LargeRequests(), kTaken);
  events = ReadFile(dir_.file("EVENTLOG.LOG"));
  EXPECT_EQ(Occurrences(events, "\tInformation\tTirzelSMS\t0\tBody files are written again in " +
                                    temp_ + "/; "),
            2u)
      << events;
  EXPECT_EQ(Occurrences(events, "Unable to create a body file"), 2u) << events;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, BodyDirectoryTest,
    ::testing::Values(CauseCase{"PlainFile", Cause::kPlainFile, "Not a directory (error 20)"},
                      CauseCase{"ReadOnly", Cause::kReadOnly, "Read-only file system (error 30)"},
                      CauseCase{"NoInodes", Cause::kNoInodes,
                                "No space left on device (error 28)"}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

}  // namespace
