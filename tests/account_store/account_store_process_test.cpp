// The relay's account store on the running programs: a relay killed while it
// converts accounts of an earlier release and started again, or converting on
// a disk that fills up; what the store holds afterwards is read through the
// relay's provisioning and the library.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/password_scramble.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/tmpfs.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::WaitFor;
using testing_support::WriteFile;

namespace user = gw::accounts::relay_user;

constexpr int kUsers = 20000;

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string Phone(int i) {
  char text[20];
  std::snprintf(text, sizeof text, "+4470%08d", i);
  return text;
}
std::string Alias(int i) {
  return "user" + std::to_string(i);
}
std::string Password(int i) {
  return "pw" + std::to_string(i);
}

class AccountStoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_port_ = FreePort();
    smtp_port_ = FreePort();
  }

  void WriteSettings() {
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nWebPort=" + std::to_string(relay_port_) +
                  "\r\nHostName=mms.example\r\nAdminUser=admin\r\nSMTPPort=" +
                  std::to_string(smtp_port_) + "\r\nAdminPassword=" +
                  gw::ScramblePassword(gw::kPasswordScrambleKey, "R3lay") + "\r\n");
  }

  // A user store of an earlier release holding kUsers users, in order.
  void WriteOlderUsers() {
    std::string index = Le32(0xFFFFFFFFu) + std::string{0, 2, char(255), 0};  // length 512
    std::string data;
    data.reserve(size_t{kUsers} * RELAY_USER_RECORD_SIZE);
    for (int i = 0; i < kUsers; ++i) {
      std::array<char, RELAY_USER_RECORD_SIZE> r{};
      gw::accounts::SetTextField(r.data(), user::kPhoneNumber, Phone(i));
      gw::accounts::SetTextField(r.data(), user::kAlias, Alias(i));
      gw::accounts::SetTextField(r.data(), user::kPassword, Password(i));
      r.back() = 1;
      data.append(r.data(), r.size());
      index += Le32(static_cast<uint32_t>(i)) + Phone(i).substr(0, 4);
    }
    WriteFile(dir_.file("PlenkoUsers.KTI"), index);
    WriteFile(dir_.file("PlenkoUsers.KTA"), data);
  }

  // Every user of WriteOlderUsers, as the relay's provisioning and the store
  // itself show them.
  void ExpectEveryUser() {
    for (int i : {0, kUsers / 2, kUsers - 1}) {
      EXPECT_NE(Provision("AdminAction=Add&PhoneNumber=%2B" + Phone(i).substr(1) + "&Name=new" +
                          std::to_string(i) + "&Password=x")
                    .find("PhoneNumber " + Phone(i) + " already defined"),
                std::string::npos)
          << i;
    }
    UseStoreHere();
    IndexFile f;
    ASSERT_EQ(PlenkoOpenUserFile(&f, INDEX_FILE_READ), 1);
    EXPECT_EQ(IndexFileGetRecordCount(&f), kUsers);
    std::array<unsigned char, RELAY_USER_RECORD_SIZE> r{};
    int wrong = 0;
    for (int i = 0; i < kUsers; ++i) {
      if (PlenkoGetUserRecord(&f, static_cast<unsigned>(i), r.data()) != 1 ||
          gw::accounts::GetTextField(r.data(), user::kPhoneNumber) != Phone(i) ||
          gw::accounts::GetTextField(r.data(), user::kAlias) != Alias(i) ||
          gw::accounts::GetTextField(r.data(), user::kPassword) != Password(i)) {
        ++wrong;
      }
    }
    PlenkoCloseUserFile(&f);
    EXPECT_EQ(wrong, 0);
  }

  void TearDown() override {
    if (relay_ && relay_->Running()) {
      relay_->Kill(SIGTERM);
      int code = 1;
      EXPECT_TRUE(relay_->WaitExit(&code));
    }
    platform::SetProgramDirectoryForTesting("");
    unsetenv(platform::kProgramDirEnv);
  }

  void StartRelay() {
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), prefix_);
    ASSERT_TRUE(relay_->Start());
  }

  std::string Provision(const std::string& query) {
    return Curl("-u admin:R3lay 'http://127.0.0.1:" + std::to_string(relay_port_) + "/PROVISION?" +
                query + "'");
  }

  // Files of the user store other than the older pair, in any letter case.
  bool NewStoreFilesAppeared() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
      const std::string name = e.path().filename().string();
      if (platform::StartsWithNoCase(name, "PlenkoUsers") &&
          !platform::EqualsNoCase(name, "PlenkoUsers.KTI") &&
          !platform::EqualsNoCase(name, "PlenkoUsers.KTA")) {
        return true;
      }
    }
    return false;
  }

  // Uses the store of the test's program directory from this process.
  void UseStoreHere() {
    setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    platform::SetProgramDirectoryForTesting(dir_.path());
  }

  platform::TempDir dir_;
  std::string prefix_ = "astest" + std::to_string(getpid()) + "_";
  uint16_t relay_port_ = 0;
  uint16_t smtp_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

// The relay converts a user store of an earlier release when it starts. Killed
// while it does, it must neither leave a store that holds only part of the
// users (the older files are never read again once a store exists) nor one
// that cannot be opened: started again, it has every user.
TEST_F(AccountStoreProcessTest, ConversionKilledMidwayLosesNoUser) {
  WriteSettings();
  WriteOlderUsers();
  StartRelay();
  // Killed the moment it has made anything of the new store.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!NewStoreFilesAppeared() && std::chrono::steady_clock::now() < deadline) {
    ::usleep(100);
  }
  ASSERT_TRUE(NewStoreFilesAppeared()) << relay_->Output();
  relay_->Kill(SIGKILL);
  int code = 0;
  ASSERT_TRUE(relay_->WaitExit(&code));

  StartRelay();
  ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port_); })) << relay_->Output();
  ExpectEveryUser();
}

// A disk that fills up during the conversion leaves no store of part of the
// users, nor an empty one in its place: with room again, the relay converts
// every user.
TEST_F(AccountStoreProcessTest, ConversionOnAFullDiskLosesNoUser) {
  testing_support::TmpfsMount tmpfs(dir_.path());
  // Room for the older store and little more.
  const std::string mounted = tmpfs.Mount(12 * 1024 * 1024);
  if (!mounted.empty()) GTEST_SKIP() << mounted;
  WriteSettings();
  WriteOlderUsers();
  StartRelay();
  ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port_); })) << relay_->Output();
  const std::string refused = Provision("AdminAction=Add&PhoneNumber=%2B4471&Name=late&Password=x");
  EXPECT_EQ(refused.find("\r\n\r\nOK\r\n"), std::string::npos) << refused;

  ASSERT_EQ(::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0);
  ExpectEveryUser();
  relay_->Kill(SIGTERM);
  int code = 0;
  EXPECT_TRUE(relay_->WaitExit(&code));
}

// The gateway's and the relay's provisioning add users at once, several
// asking for one name: one of them gets it and the others are told the name
// is taken, so no two users hold one name, and every name leads to the user
// that holds it.
TEST_F(AccountStoreProcessTest, GatewayAndRelayAddingOneNameAtOnce) {
  const uint16_t gateway_port = FreePort();
  WriteSettings();
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nWebPort=" + std::to_string(gateway_port) +
                                         "\r\nAdminUser=admin\r\nAdminPassword=" +
                                         gw::ScramblePassword(gw::kPasswordScrambleKey, "R3lay") +
                                         "\r\n");
  ProgramProcess gateway("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(gateway.Start());
  StartRelay();
  ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port_) && PortOpen(gateway_port); }))
      << relay_->Output() << gateway.Output();

  // Each round, three users for one name through each program at once.
  constexpr int kRounds = 20;
  constexpr int kSides = 6;
  auto phone = [](int round, int side) {
    return "+4480" + std::to_string(100 + round) + std::to_string(side);
  };
  for (int round = 0; round < kRounds; ++round) {
    std::string burst;
    for (int side = 0; side < kSides; ++side) {
      const std::string where = side % 2 == 0
                                    ? std::to_string(gateway_port) + "/PROVISION?Type=MMS&"
                                    : std::to_string(relay_port_) + "/PROVISION?";
      burst += "curl -s -m 60 -u admin:R3lay 'http://127.0.0.1:" + where +
               "AdminAction=Add&PhoneNumber=%2B" + phone(round, side).substr(1) + "&Name=n" +
               std::to_string(round) + "&Password=x' >/dev/null & ";
    }
    testing_support::RunCommand(burst + "wait");
  }

  UseStoreHere();
  int shared = 0, misled = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "n" + std::to_string(round);
    int holders = 0;
    std::string holder;
    for (int side = 0; side < kSides; ++side) {
      std::array<unsigned char, RELAY_USER_RECORD_SIZE> r{};
      if (PlenkoFindUserRecord(phone(round, side).c_str(), r.data()) &&
          gw::accounts::GetTextField(r.data(), user::kAlias) == name) {
        ++holders;
        holder = phone(round, side);
      }
    }
    char owner[RELAY_ALIAS_RECORD_SIZE] = {};
    const bool named = PlenkoFindAlias(name.c_str(), owner) != 0;
    if (holders > 1) ++shared;
    if (holders != 1 || !named || owner != holder) ++misled;
  }
  EXPECT_EQ(shared, 0);
  EXPECT_EQ(misled, 0);
  EXPECT_TRUE(testing_support::StopGatewayIfRunning(&gateway, prefix_));
}

}  // namespace
