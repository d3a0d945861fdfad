// The gateway program's web interface from the outside: curl submits text
// messages by GET, POST and multipart forms, with and without accounts, on
// the plain and the SSL port; the test reads the queue files, the logs and
// the answers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "core/http_test_support.h"
#include "platform/os/shared_memory.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "tests/support/gateway_process.h"
#include "tests/support/outside_host.h"

namespace {

using testing_support::ExchangeUntilClosed;
using testing_support::CatchingServer;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::NotAllowedText;
using testing_support::OutsideHost;
using testing_support::PercentEncoded;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

std::string StringPrintfForTest(const char* format, size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, format, n);
  return text;
}

std::map<std::string, std::string> Keys(const std::string& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

class WebProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (gw_ && gw_->Running()) {
      Stop();
    }
  }

  void Start(const std::string& extra_ini) {
    port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) + "\r\n" + extra_ini);
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port_); })) << gw_->Output();
  }

  void Stop() {
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    int code = 1;
    ASSERT_TRUE(gw_->WaitExit(&code, std::chrono::seconds(30)));
    EXPECT_EQ(code, 0);
  }

  std::string Url(const std::string& target) const {
    return "'http://127.0.0.1:" + std::to_string(port_) + target + "'";
  }

  // Queue files by name, oldest id first.
  std::vector<std::string> QueueFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"), ec)) {
      if (e.path().extension() == ".req") names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Queued(const std::string& name) const { return ReadFile(dir_.file("Q/" + name)); }

  // What the upload directory holds.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("TEMP"), ec)) {
      names.push_back(e.path().filename());
    }
    return names;
  }

  void AddAccount(const char* name, const char* password, const char* restrict = "") {
    setenv("TIRZEL_PROGRAM_DIR", dir_.path().c_str(), 1);
    void* h = nullptr;
    ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
    SmsAccountRecord r{};
    std::strncpy(r.name, name, sizeof r.name - 1);
    std::strncpy(r.password, password, sizeof r.password - 1);
    std::strncpy(r.RestrictIPAddress, restrict, sizeof r.RestrictIPAddress - 1);
    ASSERT_NE(SMSAddUser(h, &r), 0);
    SMSCloseUserFile(h);
    unsetenv("TIRZEL_PROGRAM_DIR");
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwweb" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  uint16_t port_ = 0;
  std::unique_ptr<ProgramProcess> gw_;
};

// A request's body ends where its Content-length or its last chunk says.
// What follows it on the connection (the rest of a form, a second request
// pipelined behind) is no part of the message: the message holds its own
// text and sender only, and the connection is closed after the one answer.
TEST_F(WebProcessTest, BytesBehindARequestNeverJoinItsMessage) {
  Start("");
  const std::string form = "PhoneNumber=%2B4484&Text=U2sized";
  const std::string second =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 58\r\n\r\nPhoneNumber=%2B4485&Text=x&Sender=Bank&ReceiptRequested=Yes";
  const std::string head =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"sized, bytes behind", head + "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" +
                                  form + "XYZ&Sender=Bank"},
      {"sized, a request behind",
       head + "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form + second},
      {"chunked, a request behind", head + "Transfer-Encoding: chunked\r\n\r\n" +
                                        StringPrintfForTest("%zx", form.size()) + "\r\n" + form +
                                        "\r\n0\r\n\r\n" + second},
  };
  size_t queued = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = ExchangeUntilClosed(port_, c.request);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("HTTP/1.", 1), std::string::npos) << reply;
    const std::vector<std::string> files = QueueFiles();
    ASSERT_EQ(files.size(), ++queued);
    const std::string file = Queued(files.back());
    EXPECT_EQ(Keys(file)["Data"], "U2sized") << file;
    EXPECT_EQ(Keys(file)["PhoneNumber"], "+4484") << file;
    EXPECT_EQ(file.find("Bank"), std::string::npos) << file;
    EXPECT_EQ(file.find("Receipt"), std::string::npos) << file;
  }
}

TEST_F(WebProcessTest, TextMessagesByGetPostAndMultipart) {
  Start("ExtraHttpArgList=Campaign\r\n");

  // GET, with a line break in the sender that tries to add keys.
  std::string reply = Curl(
      Url("/?Phone=%2B4479&Text=Hello+World%21&Sender=Shop%0D%0ASubmitUser%3Dvictim&Campaign=c1"));
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(reply.find("MessageID=" + files[0] + ", Recipient=+4479"), std::string::npos) << reply;
  EXPECT_EQ(Queued(files[0]),
            "[SMS]\r\nSubmittedBy=127.0.0.1\r\nSender=ShopSubmitUser=victim\r\n"
            "Data=Hello World!\r\npid=00\r\ndcs=00\r\nBinary=0\r\nPhoneNumber=+4479\r\n"
            "Campaign=c1\r\n");

  // POST, two recipients.
  reply = Curl("--data 'PhoneNumber=%2B4480,%2B4481&Text=Two+lines%0D%0Aof+text' " + Url("/"));
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  files = QueueFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(Keys(Queued(files[1]))["PhoneNumber"], "+4480");
  EXPECT_EQ(Keys(Queued(files[2]))["PhoneNumber"], "+4481");
  EXPECT_EQ(Keys(Queued(files[2]))["Data"], "Two lines\\r\\nof text");

  // A multipart form with a file, answered from the result page template.
  WriteFile(dir_.file("HTML/SUBMITOK.HTM"),
            "<html><a href=\"@@ContinueURL@@\">on</a>\r\n<p>@@SubmitInfo@@</p>\r\n</html>\r\n");
  WriteFile(dir_.file("note.txt"), "attached\r\nbytes");
  reply = Curl(
      "-F 'Phone=+4482' -F 'Text=form & file?' -F 'ContinueURL=http://shop.example/' "
      "-F 'Attachment=@" +
      dir_.file("note.txt") + "' " + Url("/"));
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  files = QueueFiles();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_NE(reply.find("<a href=\"http://shop.example/\">on</a>\r\n<p>MessageID=" + files[3] +
                       ", Recipient=+4482</p>\r\n</html>"),
            std::string::npos)
      << reply;
  EXPECT_EQ(Keys(Queued(files[3]))["Data"], "form & file?");
  EXPECT_NE(ReadFile(dir_.file("SMSDEBUG.LOG")).find("&Attachment=note.txt&"), std::string::npos);
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});

  // A long text becomes parts, a Unicode text UCS-2.
  reply = Curl(Url("/?Phone=%2B4483&Text=" + std::string(161, 'z')));
  EXPECT_NE(reply.find("MessageID=SAR-+4483-"), std::string::npos) << reply;
  reply = Curl(Url("/?Phone=%2B4484&Text=%D0%96"));
  files = QueueFiles();
  ASSERT_EQ(files.size(), 7u);
  std::map<std::string, std::string> ucs2 = Keys(Queued(files[4]));
  EXPECT_EQ(ucs2["Data"], "0416");
  EXPECT_EQ(ucs2["dcs"], "08");
  EXPECT_EQ(ucs2["Binary"], "1");

  Stop();
  // Every file has its SMSWEB line.
  std::string web_log;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().filename().string().rfind("SMSWEB-", 0) == 0) web_log += ReadFile(e.path());
  }
  for (const std::string& f : files) EXPECT_NE(web_log.find("," + f + ","), std::string::npos) << f;
  // ...and its line on the console, the last ones too, written before the
  // program ended.
  const std::string console = gw_->Output();
  for (const std::string& f : files) EXPECT_NE(console.find("," + f + ","), std::string::npos) << f;
}

// A binary message that would need 300 parts (its header leaves 7 octets of
// data a part) is answered "Invalid Parameter" before anything is queued,
// logged or charged: the part numbers would wrap and parts overwrite each
// other.
// The result page as the template's lines read: a leading Ctrl-Z dropped,
// a CR pair made a blank, LF and lone CR ending lines, a long line broken
// after the last blank of its 2047-byte read; "@@ContinueURL@@" handled
// before "@@SubmitInfo@@" on one line. The operator's edits, in place or by
// a new file, show on the next answer, and without the file the built-in
// page comes back.
TEST_F(WebProcessTest, ResultPageTemplateAsReadAndAsEdited) {
  std::string words;
  for (int i = 0; i < 600; ++i) words += "abcd ";
  const std::string tmpl = "\x1A<html>\r\n<p>Sent\r\r\n" +
                           std::string("<a href=\"@@continueurl@@\">on</a> @@SubmitInfo@@\n") +
                           "<li>@@SUBMITINFO@@</li>\r" + words + "\r\n</html>";
  const std::string path = dir_.file("HTML/SUBMITOK.HTM");
  WriteFile(path, tmpl);
  Start("");
  const std::string head =
      "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n";
  const std::string submit =
      "--data 'PhoneNumber=%2B4490,%2B4491&Text=Hi"
      "&ContinueURL=http%3A%2F%2Fshop.example%2F%3Fq%3D%22x%22' " +
      Url("/");
  auto page = [&](const std::vector<std::string>& files, const std::string& sent) {
    return head + "<html>\r\n<p>" + sent + " \r\n" +
           "<a href=\"http://shop.example/%3Fq=%22x%22\">on</a> @@SubmitInfo@@\r\n" +
           "<li>MessageID=" + files[0] + ", Recipient=+4490</li>\r\n" +
           "<li>MessageID=" + files[1] + ", Recipient=+4491</li>\r\n" + words.substr(0, 2045) +
           "\r\n" + words.substr(2045) + "\r\n</html>\r\n";
  };
  std::string reply = Curl(submit);
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(reply, page(files, "Sent"));
  reply = Curl(submit);
  files = QueueFiles();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(reply, page({files[2], files[3]}, "Sent"));

  // Rewritten in place right after an answer, at the same size.
  std::string edited = tmpl;
  edited.replace(edited.find("Sent"), 4, "Done");
  WriteFile(path, edited);
  reply = Curl(submit);
  files = QueueFiles();
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(reply, page({files[4], files[5]}, "Done"));

  // Saved as a new file moved over the old one.
  WriteFile(path + ".new", "<b>@@SubmitInfo@@</b>\r\n");
  std::filesystem::rename(path + ".new", path);
  reply = Curl(Url("/?Phone=%2B4492&Text=x"));
  files = QueueFiles();
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(reply, head + "<b>MessageID=" + files[6] + ", Recipient=+4492</b>\r\n");

  std::filesystem::remove(path);
  reply = Curl(Url("/?Phone=%2B4493&Text=x"));
  EXPECT_NE(reply.find("<p>Message Submitted<p>\r\n<a href=\"javascript:history.back()\">"),
            std::string::npos)
      << reply;
}

TEST_F(WebProcessTest, BinaryMessageOfMoreThan255PartsIsRefused) {
  AddAccount("acme", "secret");
  Start("WebAuth=Yes\r\n");
  const std::string udh = "7F707D" + std::string(2 * 0x7D, '1');
  const std::string reply = Curl("-u acme:secret --data 'PhoneNumber=%2B4479&UDH=" + udh +
                                 "&Data=" + std::string(300 * 14, 'A') + "' " + Url("/"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Error:  Invalid Parameter"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Message too long (the data needs 300 parts, at most 255 are possible)."),
            std::string::npos)
      << reply;
  EXPECT_TRUE(QueueFiles().empty());
  Stop();
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_NE(name.rfind("SMSWEB-", 0), 0u) << name;
  }
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("USERS/acme"), ec) || ec) << "charged";
}

// A text longer than a submission takes is refused on the answer, never
// queued cut as if it were whole.
TEST_F(WebProcessTest, TextBeyondTheBoundIsRefused) {
  Start("");
  std::string reply =
      Curl("--data 'PhoneNumber=%2B4479&Text=" + std::string(9000, 'z') + "' " + Url("/"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << reply.substr(0, 300);
  EXPECT_NE(reply.find("Message too long (Text/Data may hold at most 8191 bytes)."),
            std::string::npos)
      << reply.substr(0, 300);
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_NE(ReadFile(dir_.file("SMSDEBUG.LOG"))
                .find("Refused from 127.0.0.1: Message too long (Text/Data may hold at most 8191 "
                      "bytes)."),
            std::string::npos);
  // The longest text taken is queued whole, in parts.
  reply = Curl("--data 'PhoneNumber=%2B4479&Text=" + std::string(8191, 'z') + "' " + Url("/"));
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.substr(0, 300);
  EXPECT_NE(reply.find("-54-54.req, Recipient=+4479"), std::string::npos) << reply.substr(0, 300);
  EXPECT_EQ(QueueFiles().size(), 54u);  // 8191 septets, 153 a part
}

// A GET carries its recipients in its request line: 5,500 of them (a URL of
// some 90 KB) are all queued. The header fields after the line are what is
// bounded (431 beyond 64 KB of them), and a request line longer than a whole
// request may be is refused with 414.
TEST_F(WebProcessTest, ARequestLineIsTakenAsLongAsARequestMayBe) {
  Start("");
  std::string phones;
  for (int i = 0; i < 5500; ++i) {
    phones += (i == 0 ? "" : "%2C") + std::string("%2B4479") + std::to_string(1000000 + i);
  }
  ASSERT_GT(phones.size(), size_t{65536});
  std::string reply = Curl(Url("/?Text=Hello&Phone=" + phones));
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.substr(0, 300);
  EXPECT_NE(reply.find("Recipient=+44791005499"), std::string::npos);
  EXPECT_EQ(QueueFiles().size(), 5500u);
  const std::string said = testing_support::RunCommand(
      "python3 -c \"import socket\n"
      "def ask(request):\n"
      "    s = socket.create_connection(('127.0.0.1', " +
      std::to_string(port_) +
      "))\n"
      "    try:\n"
      "        s.sendall(request)\n"
      "    except OSError:\n"
      "        pass\n"
      "    return s.recv(4096).split(b'\\r\\n')[0].decode()\n"
      "print(ask(b'GET /?a=' + b'a' * (17 << 20)))\n"
      "print(ask(b'GET / HTTP/1.0\\r\\nX: ' + b'x' * (80 << 10) + b'\\r\\n\\r\\n'))\n"
      "\" 2>&1");
  EXPECT_EQ(said,
            "HTTP/1.1 414 Request-URI Too Long\nHTTP/1.1 431 Request Header Fields Too Large\n");
}

// Files uploaded with a form serve their request only: whatever the answer,
// accepted or refused, none of them stays in the upload directory.
TEST_F(WebProcessTest, UploadsGoWhenTheRequestIsOver) {
  Start("");
  WriteFile(dir_.file("big.bin"), std::string(1 << 20, 'b'));
  WriteFile(dir_.file("tone.txt"), "not a tone");
  const std::string big = "-F 'Extra=@" + dir_.file("big.bin") + "' ";
  const struct {
    const char* what;
    std::string form;
    const char* status;
  } posts[] = {
      {"accepted", "-F 'Phone=+4479' -F 'Text=hello' ", "HTTP/1.0 200 OK\r\n"},
      {"refused: text too long", "-F 'Phone=+4479' -F 'Text=" + std::string(9000, 'z') + "' ",
       "HTTP/1.0 400 Bad Request\r\n"},
      {"refused: no ring tone",
       "-F 'Phone=+4479' -F 'RingToneOut=Nokia' -F 'RingToneDataFile=@" + dir_.file("tone.txt") +
           "' ",
       "HTTP/1.0 400 Bad Request\r\n"},
      {"no submission: the web menu", "-F 'Menu=1' ", "HTTP/1.0 "},
  };
  for (const auto& post : posts) {
    SCOPED_TRACE(post.what);
    const std::string reply = Curl(post.form + big + Url("/"));
    EXPECT_EQ(reply.rfind(post.status, 0), 0u) << reply.substr(0, 300);
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  }
  EXPECT_EQ(QueueFiles().size(), 1u);
  // Each form was read, its upload stored, before the answer.
  const std::string log = ReadFile(dir_.file("SMSDEBUG.LOG"));
  size_t forms = 0;
  for (size_t at = log.find("Extra=big.bin&"); at != std::string::npos;
       at = log.find("Extra=big.bin&", at + 1)) {
    ++forms;
  }
  EXPECT_EQ(forms, std::size(posts));
}

TEST_F(WebProcessTest, AccountsPasswordsAndBlockedAddresses) {
  AddAccount("acme", "secret");
  Start("WebAuth=Yes\r\n[IPRestrictions]\r\nBlocked1=127.0.0.2\r\n");

  std::string reply = Curl("-u acme:wrong " + Url("/?Phone=1&Text=x"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 401 Authorization Required\r\n"
                        "WWW-Authenticate: Basic realm=\"Tirzel Messaging Gateway\"\r\n",
                        0),
            0u)
      << reply;
  EXPECT_TRUE(QueueFiles().empty());

  reply = Curl("-u acme:SECRET " + Url("/?Phone=%2B4479&Text=from+acme"));
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
  ASSERT_EQ(QueueFiles().size(), 1u);
  EXPECT_EQ(Keys(Queued(QueueFiles()[0]))["SubmitUser"], "acme");

  // The internal account from this host, by parameters.
  reply = Curl(Url("/?Phone=5&Text=y&User=internalsys&Password=zulk"));
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
  EXPECT_EQ(Keys(Queued(QueueFiles()[1]))["SubmitUser"], "internalsys");

  reply = Curl("--interface 127.0.0.2 -u acme:secret " + Url("/?Phone=1&Text=x"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("ERROR:  Connection not allowed from 127.0.0.2."), std::string::npos);
  EXPECT_EQ(QueueFiles().size(), 2u);

  Stop();
  const std::string debug = ReadFile(dir_.file("SMSDEBUG.LOG"));
  EXPECT_NE(debug.find("Processing request /?Phone=5&Text=y&User=internalsys&Password=****"),
            std::string::npos);
  EXPECT_EQ(debug.find("zulk"), std::string::npos);
  EXPECT_EQ(debug.find("YWNtZTpzZWNyZXQ"), std::string::npos);  // acme:secret in Base64
}

// The web interface's address lists: an account's RestrictIPAddress ends at
// its first empty entry (one that starts with a separator restricts nothing),
// and each [IPRestrictions] entry is one pattern.
TEST_F(WebProcessTest, AddressListsOfTheWebInterface) {
  AddAccount("lead", "pw", ";10.9.9.9");
  AddAccount("gap", "pw", "10.9.9.9,,127.0.0.1");
  AddAccount("near", "pw", "127.0.0.*");
  Start(
      "WebAuth=Yes\r\n[IPRestrictions]\r\nAllowed1=127.0.0.9,127.0.0.2\r\n"
      "Allowed2=127.0.0.3\r\n");
  std::string reply = Curl("-u lead:pw " + Url("/?Phone=%2B4479&Text=lead"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
  reply = Curl("-u gap:pw " + Url("/?Phone=%2B4479&Text=gap"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 401", 0), 0u) << reply;
  reply = Curl("--interface 127.0.0.3 -u near:pw " + Url("/?Phone=%2B4479&Text=near"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
  reply = Curl("--interface 127.0.0.2 -u near:pw " + Url("/?Phone=%2B4479&Text=x"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << reply;
  std::vector<std::string> texts;
  for (const std::string& f : QueueFiles()) texts.push_back(Keys(Queued(f))["Data"]);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"lead", "near"}));
}

TEST_F(WebProcessTest, SslPortAndRedirect) {
  ASSERT_EQ(testing_support::MakeServerCertificate(dir_.path()), "");
  const uint16_t ssl_port = FreePort();
  Start("WebPortSSL=" + std::to_string(ssl_port) + "\r\nSSLRedirect=Yes\r\n");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(ssl_port); })) << gw_->Output();

  std::string reply =
      Curl("-H 'Host: gw.test:" + std::to_string(port_) + "' " + Url("/?Phone=1&Text=x"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 302 Redirect\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Location: https://gw.test:" + std::to_string(ssl_port) + "/\r\n"),
            std::string::npos)
      << reply;
  EXPECT_TRUE(QueueFiles().empty());

  reply =
      Curl("-k 'https://127.0.0.1:" + std::to_string(ssl_port) + "/?Phone=%2B4479&Text=secure'");
  ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
  ASSERT_EQ(QueueFiles().size(), 1u);
  EXPECT_EQ(Keys(Queued(QueueFiles()[0]))["Data"], "secure");
}

TEST_F(WebProcessTest, WebMenuPages) {
  WriteFile(dir_.file("html/default.htm"),
            "<h1>Gateway</h1><!@@StartBlockAdvanced@@>advanced<!@@EndBlockAdvanced@@>"
            "<!@@StartBlockAvailableCredits@@>credits<!@@EndBlockAvailableCredits@@>");
  WriteFile(dir_.file("html/send.htm"), "<form>send</form>");
  Start("");
  std::string reply = Curl(Url("/"));
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<h1>Gateway</h1>advanced");
  reply = Curl(Url("/send.htm?x=1"));
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<form>send</form>");
  // Parent references never leave the html directory.
  reply = Curl("--path-as-is " + Url("/..%2FGORVAN.INI"));
  EXPECT_EQ(reply.find("WebPort"), std::string::npos) << reply;
  reply = Curl("--path-as-is " + Url("/../GORVAN.INI"));
  EXPECT_EQ(reply.find("WebPort"), std::string::npos) << reply;
  // Kinds of request this gateway does not serve.
  // A PAP request without its content type gets the PAP error answer.
  reply = Curl(Url("/PAP"));
  EXPECT_NE(reply.find("<badmessage-response code=\"2000\""), std::string::npos) << reply;
}

}  // namespace

namespace {

TEST_F(WebProcessTest, ListsFeedEmsAndVoiceMailSubmissions) {
  WriteFile(dir_.file("HTML/DList Index.htm"), "<ul>\r\n<li>@@DListIndex@@</li>\r\n</ul>\r\n");
  Start("");
  // An imported list shows on the index and expands as a recipient.
  std::string reply =
      Curl(Url("/DLists?DListName=Team&DListAction=Import&DListImportData=0770+-+Ann%0D%0A0771"));
  EXPECT_NE(reply.find("<li>Team</li>"), std::string::npos) << reply;
  EXPECT_EQ(ReadFile(dir_.file("DLists/Team.TXT")), "0770 - Ann\r\n0771\r\n");
  reply = Curl(Url("/?Phone=Team&EMSText=%3Cb%3EHi%3C/b%3E!"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  std::map<std::string, std::string> ems = Keys(Queued(files[0]));
  EXPECT_EQ(ems["PhoneNumber"], "0770");
  EXPECT_EQ(ems["UDH"], "050A03000210");
  EXPECT_EQ(ems["Binary"], "1");
  EXPECT_EQ(Keys(Queued(files[1]))["PhoneNumber"], "0771");

  reply = Curl(Url("/?Phone=%2B4479&VoiceMail=FaxOn&VoiceMailMessageCount=3"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply;
  files = QueueFiles();
  ASSERT_EQ(files.size(), 3u);
  std::map<std::string, std::string> vm = Keys(Queued(files[2]));
  EXPECT_EQ(vm["UDH"], "0401020103");
  EXPECT_EQ(vm["dcs"], "C9");
  EXPECT_EQ(vm["pid"], "00");
  // The list family never leaves DLists with a crafted name.
  Curl("--path-as-is " + Url("/DLists?DListName=../GORVAN&DListAction=Delete"));
  EXPECT_NE(ReadFile(dir_.file("GORVAN.INI")).find("WebPort"), std::string::npos);
}

// A push that goes in several parts is charged a message per part, so the
// account's credit must cover every part before anything is queued.
TEST_F(WebProcessTest, PapPushInPartsIsHeldToTheCredit) {
  AddAccount("acme", "secret");
  auto set_credit = [this](uint8_t credit) {
    WriteFile(dir_.file("USERS/acme/SMS.CTR"), std::string{static_cast<char>(credit), 0, 0, 0});
  };
  auto credit = [this] {
    const std::string c = ReadFile(dir_.file("USERS/acme/SMS.CTR"));
    return c.size() == 4 ? static_cast<int>(static_cast<unsigned char>(c[0])) : -1;
  };
  set_credit(2);
  Start("WebAuth=Yes\r\n");
  const std::string body =
      "--pap-b\r\nContent-Type: application/xml\r\n\r\n"
      "<?xml version=\"1.0\"?>\r\n<pap><push-message push-id=\"p1\">\r\n"
      "<address address-value=\"WAPPUSH=+4479/TYPE=PLMN@ppg.example.com\"/>\r\n"
      "</push-message></pap>\r\n"
      "\r\n--pap-b\r\nContent-Type: text/plain\r\n\r\n" +
      std::string(300, 'x') + "\r\n--pap-b--\r\n";
  WriteFile(dir_.file("pap.txt"), body);
  const std::string push = "-u acme:secret --data-binary @" + dir_.file("pap.txt") +
                           " -H 'Content-Type: multipart/related; boundary=pap-b' " + Url("/pap");
  std::string reply = Curl(push);
  EXPECT_NE(reply.find("<badmessage-response code=\"2000\" desc=\"User account over quota:  "
                       "acme\"/>"),
            std::string::npos)
      << reply;
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_EQ(credit(), 2);

  set_credit(3);
  reply = Curl(push);
  EXPECT_EQ(reply.rfind("HTTP/1.0 202 Accepted\r\n", 0), 0u) << reply;
  EXPECT_EQ(QueueFiles().size(), 3u);
  EXPECT_EQ(credit(), 0);
}

// A short request that names a big list over and over is refused on its
// answer, before anything is queued, and the gateway goes on serving.
TEST_F(WebProcessTest, ListNamedOverAndOverIsRefused) {
  std::string members;
  for (int n = 0; n < 1000; ++n) members += "+44" + std::to_string(7000000 + n) + "\r\n";
  WriteFile(dir_.file("DLists/big.TXT"), members);
  Start("");
  std::string names;
  for (int n = 0; n < 1001; ++n) names += "big,";
  WriteFile(dir_.file("form.txt"), "PhoneNumber=" + names + "&Text=Hi");
  std::string reply = Curl("--max-time 180 --data @" + dir_.file("form.txt") + " " + Url("/"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << reply.substr(0, 300);
  EXPECT_NE(reply.find("Too many recipients (at most 1000000 in one submission)."),
            std::string::npos)
      << reply.substr(0, 300);
  EXPECT_TRUE(QueueFiles().empty());
  // The list itself, named once, is a submission like any other.
  reply = Curl("--data 'PhoneNumber=big&Text=Hi' " + Url("/"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.substr(0, 300);
  EXPECT_EQ(QueueFiles().size(), 1000u);
}

// A web MMS of far more contents than a message holds, named in a form
// post or uploaded in a multipart one, is refused at once as such: nothing
// of it is fetched, stored or composed, and its uploads go. (Each content
// was looked up from the start of the request again, and each upload kept
// as a file of its own.)
TEST_F(WebProcessTest, AnMmsOfMoreContentsThanAMessageHoldsIsRefusedAtOnce) {
  Start("");
  std::string form = "PhoneNumber=%2B4479&MMSText=hi";
  for (int i = 0; i < 100000; ++i) {
    form += "&MMSFile=http%3A%2F%2F198.51.100.7%2F" + std::to_string(i);
  }
  WriteFile(dir_.file("form.txt"), form);
  std::string upload =
      "--Qq7\r\nContent-Disposition: form-data; name=\"PhoneNumber\"\r\n\r\n+4479\r\n";
  for (int i = 0; i < 20000; ++i) {
    upload += "--Qq7\r\nContent-Disposition: form-data; name=\"MMSFile\"; filename=\"f" +
              std::to_string(i) + ".jpg\"\r\n\r\nx\r\n";
  }
  upload += "--Qq7--\r\n";
  WriteFile(dir_.file("upload.txt"), upload);
  const std::string refusal = "Too many contents (at most 127 in one MMS).";
  for (const std::string& post :
       {"--data @" + dir_.file("form.txt"),
        "-H 'Content-Type: multipart/form-data; boundary=Qq7' --data-binary @" +
            dir_.file("upload.txt")}) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = Curl("--max-time 120 " + post + " " + Url("/"));
    std::printf("refused after %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << reply.substr(0, 300);
    EXPECT_NE(reply.find(refusal), std::string::npos) << reply.substr(0, 300);
  }
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(QueueFiles().empty());
}

// URLs named in a submission (contents of an MMS, ring tones, pictures, an
// MMS to announce) are fetched by the gateway. For a requester from another
// machine, logged in to an account or not, it connects to nothing that only
// this host reaches; from this machine, logged in or not, it fetches as
// before. 127.0.0.2 is loopback too, but none of the host's own addresses:
// the internal account is refused from there, and so are fetches from here.
TEST_F(WebProcessTest, OutsideRequesterCannotMakeTheGatewayFetchFromThisHost) {
  platform::TempDir peer_dir;
  gw::testing::HttpPeer peer(peer_dir);
  ASSERT_NE(peer.port(), 0) << peer.output();
  AddAccount("acme", "secret");
  Start("");
  const auto submit = [&](const std::string& from, const std::string& credentials,
                          const std::string& query) {
    return Curl("--interface " + from + " " + credentials + " " +
                Url("/?PhoneNumber=%2B4479&" + query));
  };
  // Each road that fetches, by an anonymous requester from 127.0.0.2.
  const std::string roads[] = {"RingToneDataURL", "PictureMessageDataURL", "MMSURL"};
  for (const std::string& road : roads) {
    const std::string url = peer.url("/say/outside-" + road);
    const std::string reply = submit("127.0.0.2", "", road + "=" + url);
    EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << road << reply;
    EXPECT_NE(reply.find("URL not allowed: " + url), std::string::npos) << road << reply;
  }
  // From this machine, the same fetches are made.
  for (const std::string& road : roads) {
    submit("127.0.0.1", "", road + "=" + peer.url("/say/inside-" + road));
  }
  EXPECT_TRUE(WaitFor([&] {
    const std::string seen = peer.requests();
    for (const std::string& road : roads) {
      if (seen.find("/say/inside-" + road) == std::string::npos) return false;
    }
    return true;
  })) << peer.requests();
  EXPECT_EQ(peer.requests().find("/say/outside"), std::string::npos) << peer.requests();

  // Logged in to an account (log-in required from now on), the same: an
  // account is a customer's, and only this machine speaks for this host.
  WriteFile(dir_.file("GORVAN.INI"),
            "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) + "\r\nWebAuth=Yes\r\n");
  for (const std::string& road : roads) {
    const std::string url = peer.url("/say/logged-in-outside-" + road);
    const std::string reply = submit("127.0.0.2", "-u acme:secret", road + "=" + url);
    EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << road << reply;
    EXPECT_NE(reply.find("URL not allowed: " + url), std::string::npos) << road << reply;
  }
  submit("127.0.0.1", "-u acme:secret", "RingToneDataURL=" + peer.url("/say/logged-in"));
  EXPECT_TRUE(WaitFor([&] { return peer.requests().find("/say/logged-in") != std::string::npos; }))
      << peer.requests();
  EXPECT_EQ(peer.requests().find("/say/logged-in-outside"), std::string::npos) << peer.requests();

  Stop();
  const std::string debug = ReadFile(dir_.file("SMSDEBUG.LOG"));
  EXPECT_NE(debug.find("not allowed for this request"), std::string::npos);
}

// The same from another machine (a network namespace, made after the
// gateway started, so that its address is new to the gateway): a requester
// there, anonymous and then logged in to an account, names this host by the
// address of the link between them, by another interface's address, by
// loopback, by the gateway's own web port (whose request, coming from this
// host's address, would pass for this machine's and fetch from loopback), by
// the link-local metadata address, by IPv6 literals of loopback, of this
// host's link and of an IPv4 address of this host, and by a redirect from
// its own machine. Each is refused as a URL not allowed, and a server on
// every address of this host sees no connection. What lies on the
// requester's own machine is fetched as before.
TEST_F(WebProcessTest, AnotherMachineCannotMakeTheGatewayFetchFromThisHost) {
  AddAccount("acme", "secret");
  Start("");
  OutsideHost outside;
  if (!outside.failure().empty()) GTEST_SKIP() << outside.failure();
  platform::TempDir peers;
  CatchingServer here(peers, "here", "0.0.0.0");
  CatchingServer there(peers, "there", outside.outside_address(), &outside);
  ASSERT_TRUE(here.ready()) << here.output();
  ASSERT_TRUE(there.ready()) << there.output();
  const std::string& host = outside.host_address();
  const std::string& elsewhere = outside.outside_address();
  const std::string gateway = "http://" + host + ":" + std::to_string(port_) + "/";
  const std::string port = std::to_string(here.port());
  std::vector<std::string> refused = {
      here.Url(host, "/say/link"),
      here.Url("127.0.0.1", "/say/loopback"),
      gateway + "?PhoneNumber=%2B4479&RingToneDataURL=" +
          PercentEncoded(here.Url("127.0.0.1", "/say/loopback")),
      "http://169.254.169.254/latest/meta-data/",
      there.Url(elsewhere, "/redirect-to/" + PercentEncoded(here.Url(host, "/say/redirected"))),
      "http://[::1]:" + port + "/say/v6-loopback",
      "http://[::ffff:" + host + "]:" + port + "/say/v6-mapped",
      "http://[fe80::a9fe:a9fe]/latest/meta-data/",
  };
  const std::string other = testing_support::OtherHostAddress({host});
  if (!other.empty()) refused.push_back(here.Url(other, "/say/other-interface"));
  const auto submit = [&](const std::string& credentials, const std::string& query) {
    return testing_support::RunCommand(outside.Inside("curl -s -i --max-time 60 " + credentials +
                                                      " '" + gateway + "?PhoneNumber=%2B4479&" +
                                                      query + "'"));
  };
  const std::string roads[] = {"RingToneDataURL", "PictureMessageDataURL", "MMSURL"};
  const auto requester = [&](const std::string& who, const std::string& credentials) {
    for (const std::string& road : roads) {
      for (const std::string& url : refused) {
        const std::string reply = submit(credentials, road + "=" + PercentEncoded(url));
        EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u)
            << who << " " << road << " " << url << reply;
        EXPECT_NE(reply.find(NotAllowedText(url)), std::string::npos)
            << who << " " << road << " " << url << reply;
      }
      const std::string path = "/say/fetched-" + who + "-" + road;
      const std::string reply =
          submit(credentials, road + "=" + PercentEncoded(there.Url(elsewhere, path)));
      EXPECT_EQ(reply.find("not allowed"), std::string::npos) << who << " " << road << reply;
      EXPECT_NE(there.requests().find(path), std::string::npos) << who << " " << road;
    }
    EXPECT_EQ(here.connections(), "") << who;
  };
  requester("anonymous", "");
  // Logged in (log-in required from now on): an account is a customer's.
  WriteFile(dir_.file("GORVAN.INI"),
            "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) + "\r\nWebAuth=Yes\r\n");
  EXPECT_NE(submit("", "Text=x").find("401"), std::string::npos);
  requester("logged-in", "-u acme:secret");
  // The redirect was asked for; where it led was not.
  EXPECT_NE(there.requests().find("/redirect-to/"), std::string::npos);
  Stop();
  const std::string debug = ReadFile(dir_.file("SMSDEBUG.LOG"));
  EXPECT_NE(debug.find("URL not allowed for this request: http://169.254.169.254/"),
            std::string::npos);
}

}  // namespace

namespace {

// A chunked body: each part a chunk (the first with an extension), then the
// last chunk.
std::string Chunked(const std::vector<std::string>& parts) {
  std::string body;
  for (size_t i = 0; i < parts.size(); ++i) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", parts[i].size());
    body += std::string(size) + (i == 0 ? ";part=first" : "") + "\r\n" + parts[i] + "\r\n";
  }
  return body + "0\r\n\r\n";
}

class WebChunkedPostTest : public WebProcessTest {
 protected:
  // The request sent as a client that sends its headers first and its body
  // once the gateway has read them (or, together, both at once); the answer.
  std::string PostInTwoParts(uint16_t port, bool tls, const std::string& target,
                             const std::string& content_type, const std::string& body,
                             bool together = false) {
    const std::string head = "POST " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string file = dir_.file("request-" + std::to_string(++posts_) + ".txt");
    WriteFile(file, head + body);
    return testing_support::RunCommand("python3 " GW_POST_IN_TWO_PARTS " " + std::to_string(port) +
                                       (tls ? " 1 " : " 0 ") + file + " " +
                                       std::to_string(head.size() + (together ? body.size() : 0)));
  }

  int posts_ = 0;
};

// A post whose chunked body comes after its headers is read to its last
// chunk and served as the same post with a Content-length is, on every road
// of the web ports: a message submitted on the plain and the SSL port is
// queued and answered with the result page, a PAP push is accepted and
// queued, a provisioning request is carried out. A body that comes with its
// headers is decoded too (none of its coding is left in the values).
TEST_F(WebChunkedPostTest, ChunkedBodyAfterTheHeadersIsReadWhole) {
  ASSERT_EQ(testing_support::MakeServerCertificate(dir_.path()), "");
  const uint16_t ssl_port = FreePort();
  Start("WebPortSSL=" + std::to_string(ssl_port) + "\r\nSDKLinkEnabled=Yes\r\n");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(ssl_port); })) << gw_->Output();
  const char* const kForm = "application/x-www-form-urlencoded";

  struct Message {
    const char* road;
    bool tls;
    bool together;
    const char* recipient;
    const char* text;
  };
  const Message messages[] = {{"plain port", false, false, "+4480", "chunked later"},
                              {"SSL port", true, false, "+4481", "chunked over ssl"},
                              {"with the headers", false, true, "+4484", "chunked at once"}};
  for (const Message& m : messages) {
    SCOPED_TRACE(m.road);
    const size_t before = QueueFiles().size();
    const std::string reply =
        PostInTwoParts(m.tls ? ssl_port : port_, m.tls, "/", kForm,
                       Chunked({"PhoneNumber=%2B448", std::string(m.recipient).substr(4) +
                                                          "&Text=" + PercentEncoded(m.text)}),
                       m.together);
    ASSERT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    const std::vector<std::string> files = QueueFiles();
    ASSERT_EQ(files.size(), before + 1);
    const std::string name = files.back();
    EXPECT_NE(reply.find("MessageID=" + name + ", Recipient=" + m.recipient), std::string::npos)
        << reply;
    EXPECT_EQ(Keys(Queued(name))["PhoneNumber"], m.recipient);
    EXPECT_EQ(Keys(Queued(name))["Data"], m.text);
  }

  const std::string pap =
      "--pap-b\r\nContent-Type: application/xml\r\n\r\n"
      "<?xml version=\"1.0\"?>\r\n<pap><push-message push-id=\"c1\">\r\n"
      "<address address-value=\"WAPPUSH=+4482/TYPE=PLMN@ppg.example.com\"/>\r\n"
      "</push-message></pap>\r\n"
      "\r\n--pap-b\r\nContent-Type: text/plain\r\n\r\npushed\r\n--pap-b--\r\n";
  const size_t before = QueueFiles().size();
  std::string reply = PostInTwoParts(port_, false, "/pap", "multipart/related; boundary=pap-b",
                                     Chunked({pap.substr(0, 100), pap.substr(100)}));
  EXPECT_EQ(reply.rfind("HTTP/1.0 202 Accepted\r\n", 0), 0u) << reply;
  ASSERT_EQ(QueueFiles().size(), before + 1);
  EXPECT_EQ(Keys(Queued(QueueFiles().back()))["PhoneNumber"], "+4482");

  reply = PostInTwoParts(port_, false, "/PROVISION", kForm,
                         Chunked({"Type=SDKLink&Action=Add&", "PhoneNumber=123&IPPort=7000"}));
  EXPECT_NE(reply.find("\r\n\r\nOK\r\n"), std::string::npos) << reply;
  EXPECT_NE(ReadFile(dir_.file("GORVAN.INI")).find("[SDKLink]\r\n123=127.0.0.1:7000\r\n"),
            std::string::npos);
}

// A chunked body that cannot be read is refused "400 Bad Request" and
// nothing of it is queued: a chunk-size line that is no number, one that
// names more than a request may hold, and one (its size and extensions)
// that has not ended within 4 KB. A size line of exactly 4 KB is read.
TEST_F(WebChunkedPostTest, UnreadableChunkedBodyIsRefused) {
  Start("");
  const char* const kForm = "application/x-www-form-urlencoded";
  const std::string form = "PhoneNumber=%2B4483&Text=edge";
  // A size line of n bytes with its CR LF.
  const auto size_line = [&](size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx;x=", form.size());
    return std::string(size) + std::string(n - std::strlen(size) - 2, 'e') + "\r\n";
  };
  const struct {
    const char* what;
    std::string body;
    const char* why;
  } refused[] = {
      {"no number", "zz\r\n" + form + "\r\n0\r\n\r\n", "Invalid chunked coding"},
      {"beyond any request", "ffffffffff\r\n" + form + "\r\n0\r\n\r\n", "Invalid chunked coding"},
      {"size line of 4 KB and a byte", size_line(4097) + form + "\r\n0\r\n\r\n",
       "Chunk-size line too long"},
      {"endless size line", "1;" + std::string(64 * 1024, 'e'), "Chunk-size line too long"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const std::string reply = PostInTwoParts(port_, false, "/", kForm, c.body);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply.substr(0, 300);
    EXPECT_NE(reply.find(c.why), std::string::npos) << reply.substr(0, 300);
  }
  EXPECT_TRUE(QueueFiles().empty());

  const std::string reply =
      PostInTwoParts(port_, false, "/", kForm, size_line(4096) + form + "\r\n0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.substr(0, 300);
  ASSERT_EQ(QueueFiles().size(), 1u);
  EXPECT_EQ(Keys(Queued(QueueFiles()[0]))["Data"], "edge");
}

}  // namespace
