// The relay's web server from the outside: a phone's m-send-req posted with
// curl is confirmed with a message id, stored, and fetched back by its
// recipient; other requests get their refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/stop_check.h"

namespace {

using testing_support::ExchangeUntilClosed;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::HttpBody;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;
using testing_support::Bytes;
using testing_support::Text;


class RelayWebProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"), "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) +
                                           "\r\nSMTPPort=" + std::to_string(FreePort()) +
                                           "\r\nHostName=relay.test\r\nIPAddress=127.0.0.1\r\n");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rwtest" + std::to_string(getpid()) + "_");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port_); })) << relay_->Output();
  }
  void TearDown() override {
    testing_support::ExpectStopsCleanly(*relay_);
  }

  std::string Url(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(port_) + path + "'";
  }
  // Posts the PDU as an MMS and returns curl's answer.
  std::string PostMms(const std::string& pdu, const std::string& path) {
    const std::string file = dir_.file("pdu.bin");
    WriteFile(file, pdu);
    return Curl("--data-binary @" + file +
                " -H 'Content-Type: application/vnd.wap.mms-message' " + Url(path));
  }

  platform::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

TEST_F(RelayWebProcessTest, SubmittedMessageIsConfirmedStoredAndFetched) {
  // m-send-req: one text part "Hi there" to +4912345.
  const std::string pdu = Bytes({0x8C, 0x80, 0x98}) + Text("t1") +
                          Bytes({0x8D, 0x90, 0x89, 0x01, 0x81, 0x97}) + Text("+4912345") +
                          Bytes({0x96}) + Text("Hello") + Bytes({0x84, 0xA3}) +
                          Bytes({0x01, 0x01, 0x08, 0x83}) + "Hi there";
  const std::string answer = PostMms(pdu, "/mm1/internalsys=zulk");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: application/vnd.wap.mms-message\r\n"), std::string::npos);
  const std::string conf = HttpBody(answer);
  const std::string head =
      Bytes({0x8C, 0x81, 0x98}) + Text("t1") + Bytes({0x8D, 0x90, 0x92, 0x80, 0x8B});
  ASSERT_EQ(conf.substr(0, head.size()), head) << answer;
  const std::string message_id = conf.substr(head.size(), conf.find('\0', head.size()) - head.size());
  const size_t at = message_id.find("@relay.test");
  ASSERT_NE(at, std::string::npos) << message_id;
  const std::string store_path = message_id.substr(0, at);
  ASSERT_EQ(store_path.size(), 20u) << store_path;

  const std::string status_file = dir_.file("PLENKODATA/" + store_path + ".INI");
  ASSERT_NE(ReadFile(status_file).find("+4912345=Pending"), std::string::npos)
      << ReadFile(status_file) << relay_->Output();

  // The recipient fetches it; its body is the message's.
  const std::string fetched = Curl(Url("/" + store_path + ".MMS?id=%2B4912345"));
  ASSERT_EQ(fetched.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << fetched;
  EXPECT_NE(fetched.find("Content-Type: application/vnd.wap.mms-message\r\n"), std::string::npos);
  const std::string stored = HttpBody(fetched);
  EXPECT_NE(stored.find(Text("Hello")), std::string::npos);
  EXPECT_EQ(stored.substr(stored.size() - 8), "Hi there");
  // The relay marks the recipient once the answer is sent.
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(status_file).find("+4912345=Delivered") != std::string::npos;
  })) << ReadFile(status_file);

  // The recipient forwards it: the relay fetches the stored message from
  // its own address and sends it on to a new recipient.
  const std::string location = "http://127.0.0.1:" + std::to_string(port_) + "/" + store_path + ".MMS";
  const std::string forward = Bytes({0x8C, 0x89, 0x98}) + Text("f1") + Bytes({0x8D, 0x92, 0x97}) +
                              Text("+4956789") + Bytes({0x83}) + Text(location);
  const std::string forwarded = PostMms(forward, "/mm1/internalsys=zulk");
  const std::string forward_head =
      Bytes({0x8C, 0x8A, 0x98}) + Text("f1") + Bytes({0x8D, 0x92, 0x92, 0x80, 0x8B});
  const std::string forward_conf = HttpBody(forwarded);
  ASSERT_EQ(forward_conf.substr(0, forward_head.size()), forward_head) << forwarded;
  const std::string second_path =
      forward_conf.substr(forward_head.size(), forward_conf.find('@') - forward_head.size());
  const std::string second = Curl(Url("/" + second_path + ".MMS?id=%2B4956789"));
  ASSERT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
  EXPECT_NE(HttpBody(second).find(Text("Hello")), std::string::npos);
  EXPECT_EQ(HttpBody(second).substr(HttpBody(second).size() - 8), "Hi there");

  // The status file was rewritten without a lock file beside it: none is left
  // in the data directory or anywhere else, and none is there to be served.
  size_t lock_files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (e.path().extension() == ".lock") ++lock_files;
  }
  EXPECT_EQ(lock_files, 0u);
  const std::string lock_get = Curl(Url("/" + store_path + ".INI.lock"));
  EXPECT_EQ(lock_get.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << lock_get;

  // Nothing outside the data directory is served.
  const std::string outside = Curl("--path-as-is " + Url("/../PLENKO.INI"));
  EXPECT_EQ(outside.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << outside;
  const std::string encoded = Curl(Url("/%2e%2e/PLENKO.INI"));
  EXPECT_EQ(encoded.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << encoded;
}

TEST_F(RelayWebProcessTest, RefusalsOverTheWire) {
  // The internal account from here, with a wrong password: not authenticated.
  const std::string pdu = Bytes({0x8C, 0x80, 0x98}) + Text("t2") + Bytes({0x8D, 0x90, 0x97}) +
                          Text("+4912345") + Bytes({0x84, 0xA3, 0x00});
  const std::string refused = PostMms(pdu, "/mm1/internalsys=wrong");
  EXPECT_EQ(HttpBody(refused),
            Bytes({0x8C, 0x81, 0x98}) + Text("t2") + Bytes({0x8D, 0x90, 0x92, 0x84}))
      << refused;

  // The administration pages without credentials.
  const std::string admin = Curl(Url("/ADMIN"));
  EXPECT_EQ(admin.rfind("HTTP/1.0 401 Auth Required\r\n", 0), 0u) << admin;
  EXPECT_NE(admin.find("WWW-Authenticate: Basic realm=\"PLENKO Administration\""),
            std::string::npos);

  // A form post nobody takes.
  const std::string unknown = Curl("--data 'a=b' " + Url("/somewhere"));
  EXPECT_EQ(unknown.rfind("HTTP/1.0 500 Internal Error\r\n", 0), 0u) << unknown;
  EXPECT_NE(unknown.find("Unknown request:  content type is unknown"), std::string::npos);
}

// Requests pipelined on one connection of the web port are each answered in
// turn, a chunked post's end being where its last chunk says, and each
// message holds its own PDU only. On the MMS-to-SMS link, which serves one
// request a connection, what follows a request is no part of it: a code sent
// behind a retrieval's chunked form is not read as the retrieval's.
TEST_F(RelayWebProcessTest, PipelinedRequestsAreEachAnsweredAndNothingBehindJoinsARequest) {
  const auto send_req = [](const std::string& id, const std::string& text) {
    return Bytes({0x8C, 0x80, 0x98}) + Text(id) + Bytes({0x8D, 0x90, 0x97}) + Text("+4912345") +
           Bytes({0x84, 0xA3}) + Bytes({0x01, 0x01, 0x08, 0x83}) + text;
  };
  const std::string first = send_req("p1", "first text");
  const std::string second = send_req("p2", "second text");
  const std::string head =
      "POST /mm1/internalsys=zulk HTTP/1.1\r\nHost: relay.test\r\n"
      "Content-Type: application/vnd.wap.mms-message\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", first.size());
  const std::string requests =
      head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + first + "\r\n0\r\n\r\n" + head +
      "Content-Length: " + std::to_string(second.size()) + "\r\n\r\n" + second +
      "GET /none.MMS HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\n\r\n";
  const std::string answers = ExchangeUntilClosed(port_, requests);
  const size_t one = answers.find("HTTP/1.1 200 OK\r\n");
  const size_t two = answers.find("HTTP/1.1 200 OK\r\n", one + 1);
  const size_t three = answers.find(" 404 Not Found\r\n", two + 1);
  ASSERT_EQ(one, 0u) << answers;
  ASSERT_NE(two, std::string::npos) << answers;
  ASSERT_NE(three, std::string::npos) << answers;
  EXPECT_NE(answers.find(Text("p1"), one), std::string::npos);
  EXPECT_LT(answers.find(Text("p1"), one), two);
  EXPECT_NE(answers.find(Text("p2"), two), std::string::npos);
  // Each stored message ends with its own text.
  size_t stored = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("PLENKODATA"))) {
    if (e.path().extension() != ".MMS") continue;
    const std::string message = ReadFile(e.path().string());
    ++stored;
    EXPECT_TRUE(message.ends_with("first text") || message.ends_with("second text"))
        << message.substr(message.size() > 80 ? message.size() - 80 : 0);
    EXPECT_EQ(message.find("HTTP/1.1"), std::string::npos);
  }
  EXPECT_EQ(stored, 2u);
}

class RelayLinkProcessTest : public RelayWebProcessTest {};

TEST_F(RelayLinkProcessTest, BytesBehindARetrievalAreNoPartOfIt) {
  // The link on a port of its own, the relay started again to open it.
  testing_support::ExpectStopsCleanly(*relay_);
  const uint16_t link = FreePort();
  WriteFile(dir_.file("VASPOUT/SmsRoute/VASP.INI"),
            "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" + std::to_string(link) + "\r\n");
  relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                            "rwlink" + std::to_string(getpid()) + "_");
  ASSERT_TRUE(relay_->Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(link); })) << relay_->Output();
  // A retrieval's form of unknown length (its end is its last chunk) without
  // a code, and a code behind it: a code the link read would be checked and
  // refused (logged) before the answer.
  const std::string post =
      "POST /?Ref= HTTP/1.1\r\nHost: relay.test\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
      "16\r\nPhoneNumber=%2B4912345\r\n0\r\n\r\n";
  const std::string behind = ExchangeUntilClosed(link, post + "&Code=1234");
  ASSERT_EQ(behind.rfind("HTTP/1.", 0), 0u) << behind;
  EXPECT_EQ(behind.find("HTTP/1.", 1), std::string::npos) << behind;
  EXPECT_EQ(relay_->Output().find("Refused log-in"), std::string::npos) << relay_->Output();
  // The same code within the form is checked.
  const std::string within =
      "POST /?Ref= HTTP/1.1\r\nHost: relay.test\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
      "20\r\nPhoneNumber=%2B4912345&Code=1234\r\n0\r\n\r\n";
  ASSERT_EQ(ExchangeUntilClosed(link, within).rfind("HTTP/1.", 0), 0u);
  EXPECT_NE(relay_->Output().find("Refused log-in"), std::string::npos) << relay_->Output();
}

}  // namespace
