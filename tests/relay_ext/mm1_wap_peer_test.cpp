// The MM1 client posting through a WAP gateway: the WSP library bound as the
// relay binds it, a WAP gateway stand-in that answers every Post with a
// text/plain summary of what it received.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/library_binding.h"
#include "core/spool_test_support.h"
#include "platform/os/program_dir.h"
#include "relay/external/mm1_client.h"
#include "tests/support/free_port.h"
#include "tests/support/line_peer.h"

namespace gw {
namespace {

class Mm1WapTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    // The library is bound once per process, from the output directory.
    platform::SetProgramDirectoryForTesting(GW_OUT_DIR);
    const bool bound = LoadWspLibrary() != nullptr;
    platform::SetProgramDirectoryForTesting(dir_.path());
    ASSERT_TRUE(bound);
    ASSERT_EQ(peer_.StartListening({"python3", GW_WAP_GATEWAY, "--ports",
                                    std::to_string(::testing_support::FreePort()),
                                    std::to_string(::testing_support::FreePort())},
                                   "the gateway did not start"),
              "");
  }
  ::testing_support::LinePeer peer_;
};

TEST_F(Mm1WapTest, BatchTravelsAsWspPostAndATextAnswerRejectsIt) {
  const std::vector<uint8_t> queued = {0x8C, 0x80, 0x96, 'S',  0,   0x84, 0xA3,
                                       0x01, 0x01, 0x02, 0x83, 'h', 'i'};
  const std::string ini = Path("0000002C.INI");
  testing_support::WriteFile(ini, "[Recipients]\r\nR1=+4470001/TYPE=VASP:mm1\r\n");
  testing_support::WriteFile(Path("VASP.INI"), "[VASP]\r\nProtocol=MM1\r\n");
  VaspWorkerState worker;
  worker.route = "mm1";
  ClaimedVaspEntry entry;
  entry.file_name = "0000002C.MMS";
  entry.ini_path = ini;
  entry.message = queued;
  entry.message_id = "own-2C";
  entry.recipients = {"+4470001"};
  entry.keys = {"R1"};
  VaspRouteSettings route;
  route.ini_path = Path("VASP.INI");
  route.server = "mms.peer.example/mms";
  route.wap_gateway_ip = "127.0.0.1:" + std::to_string(peer_.port());
  VaspBatch batch{worker, entry, route, 0, 0, "+4479/TYPE=PLMN"};
  SendMM1Batch(batch);
  // The gateway answered (text/plain, no message id): the recipient is
  // rejected for good, not left for a retry.
  EXPECT_FALSE(worker.retry);
  EXPECT_EQ(testing_support::ReadFile(ini).find("R1="), std::string::npos);
  EXPECT_EQ(worker.dial_up.connection, "");
  EXPECT_FALSE(worker.dial_up.modem);
}

TEST_F(Mm1WapTest, ModemIsTakenBeforeDiallingAndChangedWithTheRoute) {
  // Dial-up is not available here: each batch takes (or keeps) the route's
  // modem, the dial fails, and the entry is marked for a retry.
  const std::vector<uint8_t> queued = {0x8C, 0x80, 0x84, 0xA3, 0x01, 0x01, 0x02, 0x83, 'h', 'i'};
  testing_support::WriteFile(Path("VASP.INI"), "[VASP]\r\nProtocol=MM1\r\n");
  VaspWorkerState worker;
  worker.route = "mm1";
  VaspRouteSettings route;
  route.ini_path = Path("VASP.INI");
  route.server = "mms.peer.example/mms";
  route.wap_gateway_ip = "127.0.0.1:" + std::to_string(peer_.port());
  route.dial_up_profile = "Dial-up: GPRS";
  const std::string pid = std::to_string(::getpid());
  for (const std::string& modem : {"extclients-a-" + pid, "extclients-b-" + pid}) {
    route.use_modem = modem;
    ClaimedVaspEntry entry;
    entry.file_name = "0000002D.MMS";
    entry.ini_path = Path("0000002D.INI");
    entry.message = queued;
    entry.recipients = {"+4470001"};
    worker.retry = false;
    VaspBatch batch{worker, entry, route, 0, 0, "+4479/TYPE=PLMN"};
    SendMM1Batch(batch);
    EXPECT_TRUE(worker.retry) << modem;
    EXPECT_TRUE(worker.dial_up.modem) << modem;
    EXPECT_EQ(worker.dial_up.modem_name, modem);
  }
  Mm1WorkerEnd(worker);
  EXPECT_FALSE(worker.dial_up.modem);
  EXPECT_EQ(worker.dial_up.modem_name, "");
}

}  // namespace
}  // namespace gw
