#include "accounts/relay_config_route.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "accounts/relay_accounts.h"
#include "accounts/relay_config_test_support.h"

namespace gw::accounts {
namespace {

using platform::ui::Dialog;

TEST(RouteServerTest, ServerTextGivesHostPortAndTls) {
  struct Case {
    const char* server;
    unsigned default_port;
    const char* host;
    unsigned port;
    bool tls;
  } cases[] = {
      {"https://mmsc.example/mm7/path", 80, "mmsc.example", 443, true},
      {"HTTP://mmsc.example:8080/mm7", 80, "mmsc.example", 8080, false},
      {"mail.example", 25, "mail.example", 25, false},
      {"10.0.0.1:2000", 80, "10.0.0.1", 2000, false},
      {"host:/x", 80, "host", 80, false},
  };
  for (const auto& c : cases) {
    ServerAddress a = ParseServerAddress(c.server, c.default_port);
    EXPECT_EQ(a.host, c.host) << c.server;
    EXPECT_EQ(a.port, c.port) << c.server;
    EXPECT_EQ(a.tls, c.tls) << c.server;
  }
}

TEST(RouteServerTest, ConnectionTestReachesAListenerAndReportsARefusal) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const unsigned port = ntohs(a.sin_port);
  RelayConfigContext c;
  EXPECT_EQ(TestServerConnection(c, {"127.0.0.1", port, false}), "");
  ::close(listener);
  EXPECT_EQ(TestServerConnection(c, {"127.0.0.1", port, false}),
            "Unable to connect to server 127.0.0.1:" + std::to_string(port));
}

TEST(RouteServerTest, GsmTextBytes) {
  struct Case {
    std::string text;
    bool gsm;
  } cases[] = {{"Hello @ 1234 {}~\r\n_", true},
               {"a^b", false},
               {"a`b", false},
               {"\xE9\xF8\xA3", true},
               {"\xC3\xA9", false},
               {std::string("a\0b", 3), false},
               {"\t", false}};
  for (const auto& c : cases) EXPECT_EQ(IsGsmText(c.text), c.gsm) << c.text;
}

struct RouteDialogTest : ::testing::Test, RelayConfigFixture {
  std::vector<ServerAddress> tested;
  std::string server_error;
  IndexFile store{-1, -1, 0, 0};
  bool open = false;
  RouteDialogTest() { open = OpenStore(Store::kVaspRoutes, &store, INDEX_FILE_READ_WRITE); }
  ~RouteDialogTest() override {
    if (open) IndexFileClose(&store);
  }
  // Runs the dialog on the route of that name (empty: a new one); true after
  // OK, with the record stored.
  bool Run(const std::string& name, std::function<void(Dialog&)> play) {
    RecordBytes r(VASP_ROUTE_RECORD_SIZE, 0);
    if (!name.empty()) IndexFileFindRecord(&store, name.c_str(), r.data());
    RouteDialog d(host, *context, r, &store, [this](const ServerAddress& a) {
      tested.push_back(a);
      return server_error;
    });
    host.dialogs.push_back(std::move(play));
    if (host.RunDialog(d) != 1) return false;
    RecordBytes now = d.record();
    IndexFileInsertRecord(&store, now.data());
    return true;
  }
  std::string Vasp(const std::string& route, const std::string& section,
                   const std::string& key) const {
    return platform::GetProfileString(dir.file("VASPOUT/" + route + "/VASP.INI"), section, key,
                                      "<absent>");
  }
};

TEST_F(RouteDialogTest, Mm7RouteKeysVariationAndReopening) {
  ASSERT_TRUE(open);
  ASSERT_TRUE(Run("", [](Dialog& d) {
    EXPECT_EQ(d["protocol"].Selection(), platform::ui::Control::npos);
    d.Type("name", "mmsc");
    d.Type("description", "Operator");
    d.Type("recipients", "*");
    d.SelectText("protocol", "MM7");
    d.Type("server", "https://mmsc.example/mm7");
    d.SelectText("variation", "Ericsson");
    d.Type("threads", "3");
    d.SelectText("connection", "To VASP (deliver format)");
    d.SetChecked("override", false);
    d.Type("sender", "1234");
    d.Press("ok");
  }));
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_EQ(tested[0].port, 443u);
  EXPECT_TRUE(tested[0].tls);
  EXPECT_EQ(host.last(),
            "To specify this route as the default outbound route for MMS message delivery, please "
            "select this route as the \"Default Route\" on the next dialog.");
  const char* want[][3] = {
      {"VASP", "Protocol", "EricssonMM7"},  {"VASP", "Server", "https://mmsc.example/mm7"},
      {"VASP", "ThreadCount", "3"},         {"VASP", "mm7DeliverReq", "Yes"},
      {"VASP", "mm7SubmitReq", "<absent>"}, {"VASP", "ForceSenderAddress", "Yes"},
      {"VASP", "SenderAddress", "1234"},    {"VASP", "AnnyWay", "<absent>"},
      {"VASP", "LogicaCMG", "<absent>"},    {"VASP", "MM7Version", "<absent>"},
      {"VASP", "MM7Schema", "<absent>"},    {"VASP", "UseDial", "<absent>"},
      {"VASP", "APN", "<absent>"}};
  for (auto& w : want) EXPECT_EQ(Vasp("mmsc", w[0], w[1]), w[2]) << w[1];
  EXPECT_EQ(Ini(kOutboundRoutingSection, "mmsc"), "*");

  const std::string vasp_ini = dir.file("VASPOUT/mmsc/VASP.INI");
  ASSERT_TRUE(platform::WriteProfileString(vasp_ini, "VASP", "WAPGatewayIP", "10.0.0.1"));
  ASSERT_TRUE(platform::WriteProfileString(vasp_ini, "VASP", "UseDial", "Yes"));
  ASSERT_TRUE(Run("mmsc", [](Dialog& d) {
    EXPECT_EQ(d["protocol"].SelectedText(), "MM7");
    EXPECT_EQ(d["variation"].SelectedText(), "Ericsson");
    EXPECT_EQ(d["threads"].text, "3");
    EXPECT_EQ(d["description"].text, "Operator");
    d.SelectText("variation", "AnnyWay");
    d.Type("threads", "1");
    d.Type("recipients", "44*");
    d.Press("ok");
  }));
  // Settings the dialog has no controls for survive a save.
  EXPECT_EQ(Vasp("mmsc", "VASP", "WAPGatewayIP"), "10.0.0.1");
  EXPECT_EQ(Vasp("mmsc", "VASP", "UseDial"), "Yes");
  EXPECT_EQ(Vasp("mmsc", "VASP", "Protocol"), "MM7");
  EXPECT_EQ(Vasp("mmsc", "VASP", "AnnyWay"), "Yes");
  EXPECT_EQ(Vasp("mmsc", "VASP", "ThreadCount"), "<absent>");
}

TEST_F(RouteDialogTest, RefusalsWriteNothing) {
  WriteFile("GORVAN.INI", "[GORVAN]\r\nWebPort=8800\r\n");
  WriteIni("[PLENKO]\r\nWebPort=80\r\nHostName=relay.example\r\n");
  ASSERT_TRUE(Run("", [](Dialog& d) {
    d.Type("name", "taken");
    d.SelectText("protocol", "Direct Delivery (internal PLENKO)");
    d.Press("ok");
  }));
  struct Case {
    const char* name;
    const char* protocol;
    const char* server;
    const char* domain;
    const char* port;
    const char* text;
    const char* server_error;
    const char* message;
  } cases[] = {
      {"", "MM7", "x", "", "", "", "", "Field is required!"},
      {"TAKEN", "MM7", "x", "", "", "", "", "User Account TAKEN is already defined."},
      {"r", nullptr, "x", "", "", "", "",
       "Please define the protocol through which to route messages to this account"},
      {"r", "EAIF", "", "", "", "", "",
       "To route messages to this account, you must define the server to which messages should be "
       "routed via the selected protocol."},
      {"r", "MM1", "10.0.0.9", "", "", "", "Unable to connect to server 10.0.0.9:80",
       "Unable to connect to server 10.0.0.9:80"},
      {"r", "MM4 (SMTP)", "mx", "", "", "", "",
       "To route messages to this account via MM4, you must define a domain name to append to the "
       "telephone number to specify an e-mail address."},
      {"r", "Convert to SMS with Web Link", "", "", "70000", "", "", "Invalid Port Number"},
      {"r", "Convert to SMS with Web Link", "", "", "80", "", "",
       "Port Number conflicts with 'HTTP Port Number' on 'PLENKO' page of configuration."},
      {"r", "Convert to SMS with Web Link", "", "", "8800", "", "",
       "Port Number conflicts with 'Port number for web interface' on 'Web' page of "
       "configuration."},
      {"r", "Convert to SMS with Web Link", "", "", "81", "Code ^ @@Code@@", "",
       "SMS notification text can only contain standard GSM 7-bit characters.  Please restrict "
       "template to Latin/English characters."},
      {"r", "Convert to SMS with Web Link", "", "", "81", "@@code@@@@Server@@",
       "",  // 4 + URL > 160
       "SMS Message text is too long"},
      {"r\r\n", "MM7", "x", "", "", "", "",
       "The setting Account Name cannot be saved: its value must not contain line breaks."},
  };
  for (const auto& c : cases) {
    server_error = c.server_error;
    host.shown.clear();
    EXPECT_FALSE(Run("", [&](Dialog& d) {
      d.Type("name", c.name);
      if (c.protocol) d.SelectText("protocol", c.protocol);
      d.Type("server", c.server);
      d.Type("domain", c.domain);
      d.Type("local_port", c.port);
      d.Type("local_url", std::string("http://") + std::string(160, 'u'));
      if (*c.text) d.Type("sms_text", c.text);
      d.Press("ok");
      EXPECT_FALSE(d.ended()) << c.message;
    }));
    EXPECT_EQ(host.last(), c.message);
    EXPECT_EQ(Ini(kOutboundRoutingSection, "r"), "<absent>");
    EXPECT_EQ(Vasp("r", "VASP", "Protocol"), "<absent>");
  }
}

TEST_F(RouteDialogTest, SmsRouteTemplateAndLocalUrl) {
  WriteIni("[PLENKO]\r\nHostName=relay.example\r\n");
  const std::string exact = std::string(156, 'a') + "@@Code@@";  // 160 with the code
  ASSERT_TRUE(Run("", [&](Dialog& d) {
    EXPECT_EQ(d["local_url"].text, "http://relay.example");
    EXPECT_EQ(d["sms_text"].text, kDefaultSmsText);
    d.Type("name", "sms");
    d.SelectText("protocol", "Convert to SMS with Web Link");
    d.Type("local_port", "8081");
    EXPECT_EQ(d["local_url"].text, "http://relay.example:8081");
    d.Type("sms_text", exact);
    d.Press("ok");
  }));
  EXPECT_EQ(Vasp("sms", "MMSSMS", "ServerPort"), "8081");
  EXPECT_EQ(Vasp("sms", "MMSSMS", "ServerURL"), "http://relay.example:8081");
  EXPECT_EQ(Vasp("sms", "MMSSMS", "SMSText"), exact);
  EXPECT_EQ(Vasp("sms", "VASP", "Protocol"), "SMS");
  EXPECT_TRUE(tested.empty());  // no server to test
  ASSERT_TRUE(Run("sms", [](Dialog& d) {
    d.Type("local_url", "http://typed.example/x");
    d.Type("local_port", "8082");
    EXPECT_EQ(d["local_url"].text, "http://typed.example/x");  // typed by hand: kept
    d.Type("sms_text", "");
    d.Press("ok");
  }));
  EXPECT_EQ(Vasp("sms", "MMSSMS", "SMSText"), "<absent>");  // the default
}

TEST_F(RouteDialogTest, RenameMovesTheRoutingLineAndThePageMovesTheDirectory) {
  WriteIni("[PLENKO]\r\n");
  auto& page = static_cast<RelayRoutingPage&>(sheet.AddPage(
      std::make_unique<RelayRoutingPage>(sheet, context, DefaultRouteDialogRunner())));
  IndexFileClose(&store);
  open = false;
  sheet.Open();
  host.dialogs.push_back([](Dialog& d) {
    d.Type("name", "old");
    d.Type("recipients", "4477*");
    d.SelectText("protocol", "Block/Reject Message");
    d.Press("ok");
  });
  page.Press("add");
  EXPECT_EQ(page["default_route"].items.back(), "old");
  page.Select("routes", {0});
  host.dialogs.push_back([](Dialog& d) {
    EXPECT_EQ(d["recipients"].text, "4477*");
    EXPECT_EQ(d["protocol"].SelectedText(), "Block/Reject Message");
    d.Type("name", "new");
    d.Press("ok");
  });
  page.Press("edit");
  EXPECT_EQ(Ini(kOutboundRoutingSection, "old"), "<absent>");
  EXPECT_EQ(Ini(kOutboundRoutingSection, "new"), "4477*");
  EXPECT_EQ(Vasp("new", "VASP", "Protocol"), "BlockMessage");
  EXPECT_EQ(Vasp("old", "VASP", "Protocol"), "<absent>");
  EXPECT_EQ(page["routes"].items, std::vector<std::string>{"new\t"});
}

}  // namespace
}  // namespace gw::accounts
