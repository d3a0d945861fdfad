// The gateway and the relay installed as services by gorvan in a fresh
// program directory, at work there: the directories they make (the queue,
// SMS-IN, the relay's store and its hour directories, account directories)
// are open to their owner only, as are the files that keep the services
// (unit and pid files); the programs and gorvan, run as that owner, go on
// reading them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mms_phone.h"

namespace {

using testing_support::Bytes;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::HttpBody;
using testing_support::OutputDirectory;
using testing_support::PortOpen;
using testing_support::RunCommand;
using testing_support::Text;
using testing_support::WaitFor;
using testing_support::WriteFile;

namespace fs = std::filesystem;

unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ProgramDirModesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing_support::RequestGatewayStop(shm_);
    testing_support::RequestRelayStop(shm_);
  }

  // gorvan from the shell with the switches, the services left detached in
  // the program directory: its output.
  std::string Gorvan(const std::string& switches) {
    return RunCommand("cd '" + dir_.path() + "' && TIRZEL_PROGRAM_DIR='" + dir_.path() +
                      "' TIRZEL_SHM_PREFIX=" + shm_ + " TIRZEL_SERVICE_MANAGER=detached '" +
                      OutputDirectory() + "/gorvan' " + switches + " 2>&1");
  }

  platform::TempDir dir_;
  std::string shm_ = "dirmodes" + std::to_string(getpid()) + "_";
  uint16_t gateway_port_ = FreePort();
  uint16_t relay_port_ = FreePort();
};

TEST_F(ProgramDirModesTest, WhatTheProgramsMakeIsTheirOwnersOnly) {
  for (const char* program : {"gorvans", "plenko"}) {
    fs::create_symlink(OutputDirectory() + "/" + program, dir_.file(program));
  }
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nDebug=Yes\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                                         std::to_string(gateway_port_) +
                                         "\r\nWebAuth=Yes\r\nSeparateUserQueues=Yes\r\n"
                                         "DefaultMsgLimitPerDay=100\r\n"
                                         "DefaultMsgLimitPerMonth=1000\r\n");
  WriteFile(dir_.file("PLENKO.INI"),
            "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(relay_port_) +
                "\r\nSMTPPort=" + std::to_string(FreePort()) +
                "\r\nPOP3Port=0\r\nHostName=127.0.0.1\r\n"
                "IPAddress=127.0.0.1\r\n");
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "alice", "alice-pass"));
  // What was there before the programs ran: the test's own.
  std::set<fs::path> before;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) before.insert(e.path());

  const std::string installed = Gorvan("-InstallService -Quiet");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(gateway_port_) && PortOpen(relay_port_); }))
      << installed;

  // An SMS of the account, and a phone's MMS stored and fetched.
  const std::string sms =
      Curl("'http://127.0.0.1:" + std::to_string(gateway_port_) +
           "/?PhoneNumber=447700900123&Text=Hello&User=alice&Password=alice-pass'");
  EXPECT_NE(sms.find("Message Submitted"), std::string::npos) << sms;
  const std::string pdu = dir_.file("pdu.bin");
  WriteFile(pdu, Bytes({0x8C, 0x80, 0x98}) + Text("t1") +
                     Bytes({0x8D, 0x90, 0x89, 0x01, 0x81, 0x97}) + Text("+4470000456") +
                     Bytes({0x96}) + Text("Modes") + Bytes({0x84, 0xA3}) +
                     Bytes({0x01, 0x01, 0x08, 0x83}) + "Hi there");
  before.insert(pdu);
  const std::string relay = "http://127.0.0.1:" + std::to_string(relay_port_);
  const std::string conf = HttpBody(Curl("-s -i --data-binary @'" + pdu +
                                         "' -H 'Content-Type: application/vnd.wap.mms-message' " +
                                         relay + "/mm1/internalsys=zulk"));
  const std::string id = testing_support::MmsTextField(conf, 0x8B);
  ASSERT_NE(id.find('@'), std::string::npos) << conf;
  const std::string store_path = id.substr(0, id.find('@'));
  const std::string fetched = Curl("-s -o /dev/null -w '%{http_code}' '" + relay + "/" +
                                   store_path + ".mms?id=%2B4470000456'");
  EXPECT_EQ(fetched, "200") << store_path;
  // The relay's notification of it waits in the gateway's queue.
  EXPECT_TRUE(WaitFor(
      [&] { return !testing_support::QueuedForNumber(dir_.file("Q"), "+4470000456").empty(); }));

  std::set<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (before.count(e.path()) || e.is_symlink() || !e.is_directory()) continue;
    const std::string name = fs::relative(e.path(), dir_.path()).string();
    made.insert(name);
    EXPECT_EQ(ModeOf(e.path()), 0700u) << name;
  }
  for (const std::string& dir :
       {std::string("Q"), std::string("Q/alice"), std::string("SMS-IN"), std::string("USERS/alice"),
        "PLENKODATA/" + store_path.substr(0, store_path.rfind('/'))}) {
    EXPECT_TRUE(made.count(dir)) << dir;
  }
  for (const char* file :
       {"TirzelSMS.service", "TirzelSMS.pid", "TirzelPlenko.service", "TirzelPlenko.pid"}) {
    EXPECT_EQ(ModeOf(dir_.file(file)), 0600u) << file;
  }

  // gorvan finds both services by those files and ends them.
  const pid_t gateway = testing_support::GatewayProcess(shm_);
  const pid_t relay_pid = testing_support::RelayProcess(shm_);
  ASSERT_NE(gateway, 0);
  ASSERT_NE(relay_pid, 0);
  const std::string removed = Gorvan("-RemoveService -Quiet");
  EXPECT_TRUE(WaitFor([&] {
    return testing_support::GatewayProcess(shm_) == 0 && testing_support::RelayProcess(shm_) == 0;
  })) << removed;
  EXPECT_FALSE(fs::exists(dir_.file("TirzelSMS.service")));
  EXPECT_FALSE(fs::exists(dir_.file("TirzelPlenko.pid")));
}

}  // namespace
