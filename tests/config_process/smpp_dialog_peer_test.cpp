// The SMPP link dialog's connection test through the real SMPP library
// against the npm smpp server as the SMSC.
#include <gtest/gtest.h>

#include "config/config_test_support.h"
#include "config/link_dialogs.h"
#include "config/smpp_dialog.h"
#include "core/library_binding.h"
#include "tests/support/node_smsc.h"

namespace gorvan {
namespace {

using platform::ui::Dialog;
using testing_support::NodeSmsc;

struct SmppDialogPeerTest : ::testing::Test, ConfigFixture {
  NodeSmsc smsc;
  std::optional<gw::BoundLibrary> oskelt;

  void SetUp() override {
    const std::string failure = smsc.Start();
    ASSERT_EQ(failure, "") << failure;
    // The library sits in the output folder, the fixture's directory is
    // elsewhere: bind it from there, then go back.
    platform::SetProgramDirectoryForTesting(GW_OUT_DIR);
    oskelt = gw::BoundLibrary::Bind("OSKELT.DLL", gw::SmppLibraryEntryPoints());
    platform::SetProgramDirectoryForTesting(dir.path());
    ASSERT_TRUE(oskelt);
    program.smpp_bound = true;
  }

  int Run(const std::function<void(Dialog&)>& play) {
    SmppDialog d(program, SmppOpsFrom(*oskelt), "", {});
    host.dialogs.push_back([&](Dialog& dlg) {
      dlg.Type("host", "127.0.0.1");
      dlg.Type("port", std::to_string(smsc.port()));
      dlg.Type("user", "gwtest");
      dlg.Type("password", "secret");
      if (play) play(dlg);
      dlg.Press("ok");
      if (!dlg.ended()) dlg.Press("cancel");
    });
    return host.RunDialog(d);
  }
};

TEST_F(SmppDialogPeerTest, BindsAsTransmitterThenAsReceiverOnly) {
  ASSERT_EQ(Run(nullptr), 1);
  EXPECT_EQ(host.last(), "SMPP Connection OK");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("unbind") >= 1; })) << smsc.AllLines();
  auto binds = smsc.Pdus("bind_transmitter");
  ASSERT_EQ(binds.size(), 1u) << smsc.AllLines();
  EXPECT_EQ(binds[0].Text("system_id"), "gwtest");
  EXPECT_EQ(binds[0].Text("password"), "secret");

  // Receiving without any outbound traffic: the receiver alone.
  ASSERT_EQ(Run([](Dialog& d) {
              d.SetChecked("receive", true);
              d.SetChecked("any_traffic", false);
            }),
            1);
  EXPECT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("bind_receiver") == 1; })) << smsc.AllLines();
  EXPECT_EQ(smsc.Count("bind_transmitter"), 1u);
}

TEST_F(SmppDialogPeerTest, NothingListeningIsReported) {
  SmppDialog d(program, SmppOpsFrom(*oskelt), "", {});
  host.dialogs.push_back([](Dialog& dlg) {
    dlg.Type("host", "127.0.0.1");
    dlg.Type("port", "1");
    dlg.Press("ok");
    dlg.Press("cancel");
  });
  EXPECT_EQ(host.RunDialog(d), 0);
  EXPECT_EQ(host.last(), "Unable to connect to SMPP server at 127.0.0.1:1");
}

}  // namespace
}  // namespace gorvan
