#include "accounts/relay_config_route.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "accounts/relay_accounts.h"
#include "accounts/relay_config_test_support.h"
#include "platform/os/dir_list.h"
#include "platform/os/socket.h"
#include "tests/support/free_port.h"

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
  a.sin_port = htons(::testing_support::FreePort());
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

// A fake of the WSP library that records what the dialog asks of it.
struct FakeWsp {
  std::vector<std::string> calls;
  int dial_result = 0;
  bool modem_free = true;
  std::vector<int> cids;  // answers of successive context lookups
  int updated = 0;
  int slot = 0;
  RouteWspOps Ops() {
    RouteWspOps o;
    o.connections = [] { return std::vector<std::string>{"Office VPN"}; };
    o.user_password = [](const std::string& c) {
      return c == "Office VPN" ? std::pair<std::string, std::string>("vpnuser", "vpnpass")
                               : std::pair<std::string, std::string>();
    };
    o.modem_name = [](const std::string& c) { return c == "Office VPN" ? "COM2:" : ""; };
    o.allocate = [this](const std::string& m, unsigned wait) -> void* {
      calls.push_back("allocate " + m + " " + std::to_string(wait));
      return modem_free ? &slot : nullptr;
    };
    o.release = [this](void* h) { calls.push_back(h == &slot ? "release" : "release ?"); };
    o.cid_for_apn = [this](const std::string& m, const std::string& apn, int define) {
      int cid = 0;
      if (!cids.empty()) {
        cid = cids.front();
        cids.erase(cids.begin());
      }
      calls.push_back("cid " + m + " " + apn + " " + std::to_string(define));
      return cid;
    };
    o.update_init_strings = [this](const std::string& m, const std::string&) {
      calls.push_back("update " + m);
      return updated;
    };
    o.dial = [this](const std::string& c, const std::string& apn, const std::string& u,
                    const std::string& pw, const std::string& g) {
      calls.push_back("dial " + c + "|" + apn + "|" + u + "|" + pw + "|" + g);
      return dial_result;
    };
    o.hang_up = [this](const std::string& c) { calls.push_back("hang up " + c); };
    o.error_string = [](unsigned code) { return "text of " + std::to_string(code); };
    return o;
  }
};

struct RouteDialogTest : ::testing::Test, RelayConfigFixture {
  std::vector<ServerAddress> tested;
  std::string server_error;
  IndexFile store{-1, -1, 0, 0};
  bool open = false;
  FakeWsp quiet;
  std::optional<RouteWspOps> wsp = quiet.Ops();  // the library there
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
    }, wsp);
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
      {"VASP", "MM7Schema", "<absent>"},    {"VASP", "UseDial", "No"},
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
  // The connection settings of a route that is not MM1 survive a save.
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
      {"r", "Convert to SMS with Web Link", "", "", "70000", "", "",
       "Local Server Port: Invalid Port Number (1 to 65535)"},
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

// Without HostName the URL names the machine, as the relay does, never a
// URL without a host ("http://:8081").
TEST_F(RouteDialogTest, LocalUrlWithoutAHostNameNamesTheMachine) {
  WriteIni("[PLENKO]\r\n");
  const std::string machine = platform::MachineHostName();
  ASSERT_FALSE(machine.empty());
  ASSERT_TRUE(Run("", [&](Dialog& d) {
    EXPECT_EQ(d["local_url"].text, "http://" + machine);
    d.Type("name", "sms");
    d.SelectText("protocol", "Convert to SMS with Web Link");
    d.Type("local_port", "8081");
    EXPECT_EQ(d["local_url"].text, "http://" + machine + ":8081");
    d.Press("ok");
  }));
  EXPECT_EQ(Vasp("sms", "MMSSMS", "ServerURL"), "http://" + machine + ":8081");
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

TEST(RouteServerTest, DottedAddressesInCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"010.000.000.001", "10.0.0.1"}, {"192.168.1.20", "192.168.1.20"}, {"1.2.3", nullptr},
      {"1.2.3.256", nullptr},          {"1.2.3.4.", nullptr},            {"0001.2.3.4", nullptr},
      {"a.b.c.d", nullptr},            {"", nullptr},                    {"1..2.3", nullptr}};
  for (const auto& [text, want] : cases) {
    auto got = CanonicalDottedAddress(text);
    EXPECT_EQ(got.value_or("<none>"), want ? want : "<none>") << text;
  }
}

// What the network connection group shows and what a save writes of it,
// per protocol and with or without the library.
TEST_F(RouteDialogTest, NetworkConnectionGroupShownAndWritten) {
  WriteFile("GORVAN.INI", "[GORVAN]\r\nModem1=COM2:9600\r\nModem2=Nokia\r\n");
  const std::string stored =
      "[VASP]\r\nProtocol=MM1\r\nServer=mmsc\r\nUseDial=Yes\r\nWAPGatewayIP=10.1.1.1\r\n"
      "DialUpProfile=Stored GPRS\r\nUseModem=COM2:9600\r\nAPN=old.apn\r\nAPNLogin=l\r\n"
      "APNPass=p\r\nEmbedSenderAddress=Yes\r\n";
  FakeWsp fake;
  const char* kKeys[] = {"UseDial", "WAPGatewayIP", "DialUpProfile", "UseModem",
                         "APN",     "APNLogin",     "APNPass",       "EmbedSenderAddress"};
  struct Case {
    const char* what;
    const char* protocol;
    bool library;
    bool tick;  // the state the box is set to (when it can be changed)
    bool group_shown;
    std::vector<std::string> written;  // in the order of kKeys
  } cases[] = {
      {"MM1 ticked: the typed values, the address made canonical", "MM1", true, true, true,
       {"Yes", "10.0.0.1", "Modem: COM2:9600", "COM2:9600", "new.apn", "u", "pw", "Yes"}},
      {"MM1 unticked: all but UseDial deleted", "MM1", true, false, true,
       {"No", "<absent>", "<absent>", "<absent>", "<absent>", "<absent>", "<absent>",
        "<absent>"}},
      {"MM1 without the library: group hidden, UseDial No", "MM1", false, true, false,
       {"No", "<absent>", "<absent>", "<absent>", "<absent>", "<absent>", "<absent>",
        "<absent>"}},
      {"MM7: group hidden, the stored state written back", "MM7", true, true, false,
       {"Yes", "10.1.1.1", "Stored GPRS", "COM2:9600", "old.apn", "l", "p", "Yes"}},
  };
  ASSERT_TRUE(platform::EnsureDirectory(dir.file("VASPOUT")));
  ASSERT_TRUE(platform::EnsureDirectory(dir.file("VASPOUT/r")));
  RecordBytes r(VASP_ROUTE_RECORD_SIZE, 0);
  SetTextField(r.data(), vasp_route::kName, "r");
  ASSERT_TRUE(IndexFileInsertRecord(&store, r.data()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("VASPOUT/r/VASP.INI", stored);
    wsp = c.library ? fake.Ops() : RouteWspOps{};
    ASSERT_TRUE(Run("r", [&](Dialog& d) {
      d.SelectText("protocol", c.protocol);
      EXPECT_EQ(d["use_dial"].visible, c.group_shown);
      if (!c.group_shown) {
        EXPECT_FALSE(d["wap_gateway"].visible);
        EXPECT_FALSE(d["test_connection"].enabled);
        d.Press("ok");
        return;
      }
      EXPECT_TRUE(d["use_dial"].checked);
      EXPECT_EQ(d["dial_connection"].SelectedText(), "Stored GPRS");
      EXPECT_EQ(d["modem"].SelectedText(), "COM2:9600");
      EXPECT_FALSE(d["apn"].enabled);  // not a connection through a modem
      d.SelectText("dial_connection", "Modem: COM2:9600");
      EXPECT_TRUE(d["apn"].enabled);
      d.Type("wap_gateway", "010.000.000.001");
      d.Type("apn", "new.apn");
      d.Type("apn_login", "u");
      d.Type("apn_password", "pw");
      d.SetChecked("use_dial", c.tick);
      EXPECT_EQ(d["wap_gateway"].visible, c.tick);
      d.Press("ok");
    }));
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      EXPECT_EQ(Vasp("r", "VASP", kKeys[i]), c.written[i]) << kKeys[i];
    }
  }
}

// An MM1 route reaches its server through the WAP gateway: with a gateway
// it saves without a test from here; without one its server is tested.
TEST_F(RouteDialogTest, Mm1ServerIsTestedOnlyWithoutAWapGateway) {
  for (const bool gateway : {true, false}) {
    SCOPED_TRACE(gateway ? "with a WAP gateway" : "without");
    tested.clear();
    ASSERT_TRUE(Run("", [&](Dialog& d) {
      d.Type("name", gateway ? "gw1" : "direct1");
      d.SelectText("protocol", "MM1");
      d.Type("server", "mmsc.peer.example:8002/mms");
      d.SetChecked("use_dial", true);
      if (gateway) d.Type("wap_gateway", "10.2.3.4");
      d.Press("ok");
    }));
    if (gateway) {
      EXPECT_TRUE(tested.empty());
    } else {
      ASSERT_EQ(tested.size(), 1u);
      EXPECT_EQ(tested[0].host, "mmsc.peer.example");
      EXPECT_EQ(tested[0].port, 8002u);
    }
  }
}

TEST_F(RouteDialogTest, ChoosingAConnectionFillsLoginAndModemAndLineBreaksAreRefused) {
  WriteFile("GORVAN.INI", "[GORVAN]\r\nModem1=COM2:\r\n");
  FakeWsp fake;
  wsp = fake.Ops();
  EXPECT_FALSE(Run("", [](Dialog& d) {
    d.Type("name", "r");
    d.SelectText("protocol", "MM1");
    d.Type("server", "mmsc");
    d.SetChecked("use_dial", true);
    EXPECT_EQ(d["dial_connection"].items,
              (std::vector<std::string>{"Office VPN", "Modem: COM2:"}));
    d.SelectText("dial_connection", "Office VPN");
    EXPECT_EQ(d["apn_login"].text, "vpnuser");
    EXPECT_EQ(d["apn_password"].text, "vpnpass");
    EXPECT_EQ(d["modem"].SelectedText(), "COM2:");
    d.Type("wap_gateway", "10.0.0.1\r\nX=1");
    d.Press("ok");
    EXPECT_FALSE(d.ended());
    d.Press("cancel");
  }));
  EXPECT_EQ(host.last(),
            "The setting WAP Gateway IP Address cannot be saved: its value must not contain line "
            "breaks.");
  EXPECT_EQ(Vasp("r", "VASP", "Protocol"), "<absent>");
}

TEST_F(RouteDialogTest, ConnectionTestOutcomes) {
  WriteFile("GORVAN.INI", "[GORVAN]\r\nModem1=COM2:\r\n");
  struct Case {
    const char* what;
    const char* connection;  // "" none chosen
    const char* gateway;
    const char* modem;
    const char* apn;
    bool modem_free;
    std::vector<int> cids;
    int updated;
    int dial_result;
    std::vector<std::string> calls;
    std::vector<std::string> boxes;
  } cases[] = {
      {"no connection", "", "10.0.0.1", "(none)", "", true, {}, 0, 0, {}, {"Field is required!"}},
      {"no gateway", "Office VPN", "", "(none)", "", true, {}, 0, 0, {}, {"Field is required!"}},
      {"bad gateway", "Office VPN", "gw.example", "(none)", "", true, {}, 0, 0, {},
       {"Invalid IP Address"}},
      {"ok, canonical address, no modem", "Office VPN", "010.0.0.01", "(none)", "", true, {}, 0,
       0, {"dial Office VPN||vpnuser|vpnpass|10.0.0.1", "hang up Office VPN"},
       {"Connection Test OK!"}},
      {"http gateway loses its slashes", "Office VPN", "http://wap.example/", "(none)", "", true,
       {}, 0, 1, {"dial Office VPN||vpnuser|vpnpass|http:wap.example/"},
       {"Unable to connect to WAP Gateway"}},
      {"modem in use", "Office VPN", "10.0.0.1", "COM2:", "", false, {}, 0, 0,
       {"allocate COM2: 30000"}, {"Unable to allocate modem, modem in use by TirzelSMS"}},
      {"RAS error with its text, modem released", "Office VPN", "10.0.0.1", "COM2:", "", true, {},
       0, 651, {"allocate COM2: 30000", "dial Office VPN||vpnuser|vpnpass|10.0.0.1", "release"},
       {"Connection Failed\r\nRAS Error 651\r\ntext of 651"}},
      {"other failure", "Office VPN", "10.0.0.1", "(none)", "", true, {}, 0, 5,
       {"dial Office VPN||vpnuser|vpnpass|10.0.0.1"}, {"Connection Failed"}},
      {"modem silent to GPRS commands", "Modem: COM2:", "10.0.0.1", "(none)", "apn", true, {0, 0},
       0, 0,
       {"cid COM2: apn 0", "cid COM2: apn 1", "dial Modem: COM2:|apn|||10.0.0.1",
        "hang up Modem: COM2:"},
       {"Warning:  Modem is not responding to GPRS commands.  Testing will continue.",
        "Connection Test OK!"}},
      {"context not kept, driver not updated", "Modem: COM2:", "10.0.0.1", "(none)", "apn", true,
       {0, 3, 0}, 0, 0,
       {"cid COM2: apn 0", "cid COM2: apn 1", "cid COM2: apn 0", "update COM2:",
        "dial Modem: COM2:|apn|||10.0.0.1", "hang up Modem: COM2:"},
       {"Warning:  Modem is not responding properly to GPRS commands.  Testing will continue.",
        "Connection Test OK!"}},
      {"driver updated, reboot asked for: test ends", "Modem: COM2:", "10.0.0.1", "COM2:", "apn",
       true, {0, 3, 0}, 1, 0,
       {"allocate COM2: 30000", "cid COM2: apn 0", "cid COM2: apn 1", "cid COM2: apn 0",
        "update COM2:", "release"},
       {"TirzelSMS has updated your modem driver settings to enable GPRS connectivity.\r\n\r\n"
        "Your system must be rebooted to apply these updates.\r\n\r\nDo you wish to reboot "
        "now?",
        "Please restart your system before continuing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWsp fake;
    fake.modem_free = c.modem_free;
    fake.cids = c.cids;
    fake.updated = c.updated;
    fake.dial_result = c.dial_result;
    wsp = fake.Ops();
    host.shown.clear();
    EXPECT_FALSE(Run("", [&](Dialog& d) {
      d.SelectText("protocol", "MM1");
      d.SetChecked("use_dial", true);
      if (*c.connection) d.SelectText("dial_connection", c.connection);
      d.SelectText("modem", c.modem);
      d.Type("apn", c.apn);
      d.Type("wap_gateway", c.gateway);
      d.Press("test_connection");
      d.Press("cancel");
    }));
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(host.TakeTexts(), c.boxes);
  }
}

}  // namespace
}  // namespace gw::accounts
