#include "relay/delivery/mms_submit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "accounts/relay_accounts.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"

namespace gw {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(std::string_view text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The fields of an m-send-req before its content type.
Bytes SendReqHead(uint8_t version, const std::string& to = "+4912345") {
  return Bytes{0x8C, 0x80, 0x98} + Text("t1") + Bytes{0x8D, version, 0x89, 0x01, 0x81, 0x97} +
         Text(to);
}
// Content-Type multipart/mixed and a body without parts.
const Bytes kContent = {0x84, 0xA3, 0x00};
// Content-Type multipart/mixed and a body of parts one-letter texts, its
// entry count saying count.
Bytes ManyParts(size_t parts, size_t count) {
  Bytes out = {0x84, 0xA3};
  EncodeUintvar(static_cast<uint32_t>(count), out);
  for (size_t i = 0; i < parts; ++i) out = out + Bytes{1, 1, 0x83, 'x'};
  return out;
}

std::string AsString(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

struct Delivered {
  std::vector<std::string> list;
  std::string account, sender, display, source, submitted_by, store_path, message_id;
  bool has_extra = false;
  std::vector<std::string> extra;
  Bytes pdu;
};

class MmsSubmitTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    Relay().stop.store(false);
    SetIni("", "[PLENKO]\r\nHostName=mms.relay.test\r\n");
    ResetRelayTextCacheForTesting();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = Connection(platform::Socket(fds[0]));
    client_ = fds[1];
    ::fcntl(client_, F_SETFL, O_NONBLOCK);
    accept_ = 1;
    SetMmsDeliverer([this](MmsDelivery& d, std::string& error) {
      Delivered out;
      out.list = *d.recipients;
      out.account = d.account;
      out.sender = d.sender;
      out.display = d.sender_display;
      out.source = d.source;
      out.submitted_by = d.submitted_by;
      out.store_path = d.store_path;
      out.message_id = d.message_id;
      out.has_extra = d.extra != nullptr;
      if (d.extra) out.extra = *d.extra;
      out.pdu.assign(d.pdu.begin(), d.pdu.end());
      delivered_ = std::move(out);
      error = error_;
      return accept_;
    });
    AddUser("+4911111", "ann", "pw", "Ann Example");
    AddVasp("shop", "pw", true, "+4900000", "");
  }
  void TearDown() override {
    SetMmsDeliverer(nullptr);
    ::close(client_);
    Relay().settings = RelaySettings{};
    ResetRelayTextCacheForTesting();
    SpoolTest::TearDown();
  }

  static void AddUser(const std::string& phone, const std::string& alias,
                      const std::string& password, const std::string& name) {
    std::array<uint8_t, RELAY_USER_RECORD_SIZE> r{};
    namespace u = accounts::relay_user;
    accounts::SetTextField(r.data(), u::kPhoneNumber, phone);
    accounts::SetTextField(r.data(), u::kAlias, alias);
    accounts::SetTextField(r.data(), u::kPassword, password);
    accounts::SetTextField(r.data(), u::kFullName, name);
    ASSERT_NE(PlenkoAddUser(r.data()), 0);
    ASSERT_NE(PlenkoAddAlias(alias.c_str(), phone.c_str()), 0);
  }
  static void AddVasp(const std::string& name, const std::string& password, bool mm1,
                      const std::string& sender, const std::string& addresses) {
    std::array<uint8_t, VASP_ACCOUNT_RECORD_SIZE> r{};
    namespace v = accounts::vasp_account;
    accounts::SetTextField(r.data(), v::kName, name);
    accounts::SetTextField(r.data(), v::kPassword, password);
    r[v::kAllowMm1.offset] = mm1 ? 1 : 0;
    r[v::kAllowMm1Copy.offset] = mm1 ? 1 : 0;
    accounts::SetTextField(r.data(), v::kSenderAddress, sender);
    accounts::SetTextField(r.data(), v::kIpRestrictions, addresses);
    ASSERT_NE(VASPAddUser(r.data()), 0);
  }

  // Posts the PDU to path (extra header lines given whole) and returns the
  // whole answer.
  std::string Post(const Bytes& pdu, const std::string& path, const std::string& headers = "",
                   bool read_report = false) {
    RelayRequest r;
    r.connection = &server_;
    r.peer = "127.0.0.1";
    r.text = "POST " + path + " HTTP/1.1\r\nContent-Type: application/vnd.wap.mms-message\r\n" +
             headers + "\r\n" + AsString(pdu);
    ReadRequestFlags(r, true);
    const uint8_t version = NormalizedMmsVersion(pdu, 0x90);
    for (;;) {
      if (by_head_ && !read_report) {
        // As the connection does: the sender judged by the request's head
        // first, and handed on unless that answered it.
        RelayRequest first;
        first.connection = &server_;
        first.peer = r.peer;
        first.text = r.text;
        if (JudgeMmsSubmissionByHead(first)) {
          r.put_off = std::move(first.put_off);
          if (!r.put_off.again) break;
          clock_.Advance(r.put_off.delay);
          r.put_off = {};
          continue;
        }
        r.judged_sender = std::move(first.judged_sender);
      }
      if (read_report) {
        ProcessMmsReadReport(r, version);
      } else {
        ProcessMmsSubmission(r, version, pdu.size() > 1 && pdu[1] == kMForwardReq);
      }
      // A log-in while the client's delay runs is served again after it, as
      // the connection does.
      if (!r.put_off.again) break;
      clock_.Advance(r.put_off.delay);
      r.put_off = {};
    }
    // The client waits for an answer put off before it asks again.
    clock_.Advance(r.put_off.delay);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(client_, buffer, sizeof buffer, 0)) > 0;) {
      out.append(buffer, static_cast<size_t>(n));
    }
    // An answer put off is what the connection sends after the delay.
    put_off_ = r.put_off.delay;
    return out + r.put_off.answer;
  }
  static std::string Body(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }
  // The status of an m-send-conf answer to a request with transaction id "t1".
  static int Status(const std::string& answer) {
    const std::string pdu = Body(answer);
    if (pdu.size() < 10 || pdu[8] != '\x92') return -1;
    return static_cast<uint8_t>(pdu[9]);
  }

  platform::FakeClock clock_{platform::Now()};
  platform::ScopedClock scoped_clock_{&clock_};
  Connection server_;
  int client_ = -1;
  int accept_ = 1;
  std::string error_;
  std::optional<Delivered> delivered_;
  std::chrono::milliseconds put_off_{0};  // the delay of the last answer put off
  bool by_head_ = false;                  // Post judges the sender by the request's head first
};

TEST_F(MmsSubmitTest, RelayUserSubmissionIsDeliveredAndConfirmed) {
  const Bytes pdu = SendReqHead(0x90) + kContent;
  const std::string answer = Post(pdu, "/+4911111=PW");
  ASSERT_TRUE(delivered_);
  const Delivered& d = *delivered_;
  EXPECT_EQ(d.account, "+4911111");
  EXPECT_EQ(d.display, "Ann Example");
  EXPECT_EQ(d.submitted_by, "MMS user +4911111 (ann)");
  EXPECT_EQ(d.source, "127.0.0.1");
  EXPECT_EQ(d.sender, "");
  EXPECT_FALSE(d.has_extra);
  EXPECT_EQ(d.pdu, pdu);
  ASSERT_EQ(d.list.size(), 1u);
  EXPECT_EQ(d.list[0].rfind("TO: +4912345", 0), 0u) << d.list[0];

  // YYYYMMDD/HH/XXXXXXXX, its directories made; the id names the host.
  ASSERT_EQ(d.store_path.size(), 20u) << d.store_path;
  EXPECT_EQ(d.store_path[8], '/');
  EXPECT_EQ(d.store_path[11], '/');
  EXPECT_TRUE(testing_support::Exists(GetRelayDataDirectory() + d.store_path.substr(0, 11)));
  EXPECT_EQ(d.message_id, d.store_path + "@mms.relay.test");

  const std::string expected_pdu =
      AsString(Bytes{0x8C, 0x81, 0x98} + Text("t1") + Bytes{0x8D, 0x90, 0x92, 0x80, 0x8B} +
               Text(d.message_id));
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: "
            "application/vnd.wap.mms-message\r\nContent-Length: " +
                std::to_string(expected_pdu.size()) + "\r\n\r\n" + expected_pdu);
}

// Each refusal as the whole request is served, and as its connection
// serves it: judged by its head first. A wrong password is told "sending
// address unresolved" by its head, whatever its body holds.
TEST_F(MmsSubmitTest, RefusalsByVersion) {
  struct Case {
    const char* what;
    Bytes pdu;
    std::string path;
    int status;
    std::string text;      // response text, "" for none
    int head_status = -1;  // judged by the head first, when not status
  };
  const Bytes hide = {0x94, 0x80};
  const Bytes reply_charging = {0x9C, 0x80};
  const Bytes no_recipients = Bytes{0x8C, 0x80, 0x98} + Text("t1") + Bytes{0x8D, 0x90, 0x97} +
                              Text("a@b@c; +123456789012345678901") + kContent;
  const std::vector<Case> cases = {
      {"wrong password 1.0", SendReqHead(0x90) + kContent, "/+4911111=x", 0x84, ""},
      {"wrong password 1.1", SendReqHead(0x91) + kContent, "/+4911111=y", 0xC1, ""},
      {"wrong password forward", Bytes{0x8C, 0x89, 0x98} + Text("t1") + Bytes{0x8D, 0x92},
       "/+4911111=z", 0xC1, ""},
      {"wrong password without content type", SendReqHead(0x92), "/+4911111=w", 0xE2, "", 0xC1},
      {"nobody", SendReqHead(0x92) + kContent, "/", 0xC1, ""},
      {"alias login", SendReqHead(0x91) + kContent, "/ann=pw", 0x80, ""},
      {"no content type 1.0", SendReqHead(0x90), "/ann=pw", 0x83, ""},
      {"no content type 1.2", SendReqHead(0x92), "/ann=pw", 0xE2, ""},
      {"hiding 1.1 accepted", SendReqHead(0x91) + hide + kContent, "/ann=pw", 0x80, ""},
      {"hiding 1.2", SendReqHead(0x92) + hide + kContent, "/ann=pw", 0xEA, ""},
      {"reply charging 1.0", SendReqHead(0x90) + reply_charging + kContent, "/ann=pw", 0x87, ""},
      {"reply charging 1.1", SendReqHead(0x91) + reply_charging + kContent, "/ann=pw", 0xE9, ""},
      {"no valid recipient", no_recipients, "/ann=pw", 0x83, "No valid recipients for message"},
      {"forward without location", Bytes{0x8C, 0x89, 0x98} + Text("t1") + Bytes{0x8D, 0x92},
       "/ann=pw", 0xE4, ""},
      // More parts than a message holds, counted or standing behind the
      // count: not taken for its content.
      {"as many parts as a message holds",
       SendReqHead(0x92) + ManyParts(kMaxMessageParts, kMaxMessageParts), "/ann=pw", 0x80, ""},
      {"too many parts 1.0",
       SendReqHead(0x90) + ManyParts(kMaxMessageParts + 1, kMaxMessageParts + 1), "/ann=pw", 0x87,
       ""},
      {"too many parts 1.2",
       SendReqHead(0x92) + ManyParts(kMaxMessageParts + 1, kMaxMessageParts + 1), "/ann=pw", 0xE5,
       ""},
      {"too many parts behind the count", SendReqHead(0x92) + ManyParts(kMaxMessageParts + 1, 1),
       "/ann=pw", 0xE5, ""},
      {"a count of too many parts", SendReqHead(0x92) + ManyParts(2, 1000000), "/ann=pw", 0xE2, ""},
  };
  for (const bool by_head : {false, true}) {
    SCOPED_TRACE(by_head ? "judged by the head first" : "served whole");
    by_head_ = by_head;
    RelayRefusedLogins().Clear();
    unsigned refusals = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      delivered_.reset();
      const std::string answer = Post(c.pdu, c.path);
      const int status = by_head && c.head_status >= 0 ? c.head_status : c.status;
      EXPECT_EQ(Status(answer), status) << answer;
      // A wrong password is answered only after the delay of the client's
      // refusals, longer with each new one.
      const bool wrong_password = std::string(c.what).starts_with("wrong password");
      if (wrong_password) ++refusals;
      EXPECT_EQ(put_off_, wrong_password ? RefusalDelay(refusals) : std::chrono::milliseconds(0));
      EXPECT_EQ(delivered_.has_value(), status == 0x80);
      const std::string pdu = Body(answer);
      // m-forward-conf to a forward, m-send-conf to a submission.
      ASSERT_GE(pdu.size(), 2u);
      EXPECT_EQ(pdu[1], c.pdu[1] == kMForwardReq ? '\x8A' : '\x81');
      if (status == 0x80) continue;
      if (c.text.empty()) {
        EXPECT_EQ(pdu.size(), 10u);
      } else {
        EXPECT_EQ(pdu.substr(10), "\x93" + c.text + std::string(1, '\0'));
      }
    }
  }
}

TEST_F(MmsSubmitTest, SizeLimitAndDeliveryRefusal) {
  const Bytes pdu = SendReqHead(0x92) + kContent;
  Relay().settings.mms_message_size_limit = static_cast<uint32_t>(pdu.size());
  EXPECT_EQ(Status(Post(pdu, "/ann=pw")), 0x80);

  Relay().settings.mms_message_size_limit = static_cast<uint32_t>(pdu.size() - 1);
  delivered_.reset();
  std::string answer = Post(pdu, "/ann=pw");
  EXPECT_EQ(Status(answer), 0x82);
  EXPECT_NE(answer.find(StringPrintf("Message Size Limit Exceeded:  %zu > %zu", pdu.size(),
                                     pdu.size() - 1)),
            std::string::npos);
  EXPECT_FALSE(delivered_);

  Relay().settings.mms_message_size_limit = 0;
  accept_ = 0;
  error_ = "Invalid Recipient: +4912345";
  answer = Post(pdu, "/ann=pw");
  EXPECT_EQ(Status(answer), 0xE2);
  EXPECT_EQ(Body(answer).substr(10), "\x93Invalid Recipient: +4912345" + std::string(1, '\0'));
  error_.clear();
  answer = Post(pdu, "/ann=pw");
  EXPECT_NE(answer.find("Invalid message recipient"), std::string::npos);
}

// Served whole, and judged by the head first.
TEST_F(MmsSubmitTest, InternalAccountPassesParameters) {
  const Bytes pdu = SendReqHead(0x90) + kContent;
  for (const bool by_head : {false, true}) {
    SCOPED_TRACE(by_head);
    by_head_ = by_head;
    delivered_.reset();
    EXPECT_EQ(Status(Post(pdu, "/mm1/internalsys=zulk?SMSC=link%201&x=2")), 0x80);
    ASSERT_TRUE(delivered_);
    EXPECT_EQ(delivered_->account, "");
    EXPECT_EQ(delivered_->submitted_by, "InternalSys");
    ASSERT_TRUE(delivered_->has_extra);
    EXPECT_EQ(delivered_->extra, (std::vector<std::string>{"SMSC=link 1", "x=2"}));
    EXPECT_EQ(delivered_->sender, "");
  }
}

TEST_F(MmsSubmitTest, InternalAccountsSenderFromTheMessageElseFromTheGateway) {
  const Bytes named_from = Bytes{0x8C, 0x80, 0x98} + Text("t1") +
                           Bytes{0x8D, 0x90, 0x89, 0x07, 0x80} + Text("+4966") + Bytes{0x97} +
                           Text("+4912345") + kContent;
  struct Case {
    Bytes pdu;
    std::string query;
    std::string sender;
  };
  const std::vector<Case> cases = {
      {SendReqHead(0x90) + kContent, "?SENDER=%2B4977", "+4977"},  // From inserts the address
      {named_from, "?SENDER=%2B4977", "+4966"},                    // the message's own From wins
      {SendReqHead(0x90) + kContent, "?SENDER=%2B49%0D%0AX=1", "+49"},  // up to a control byte
      {SendReqHead(0x90) + kContent, "?sender=" + std::string(120, '7'), std::string(100, '7')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    delivered_.reset();
    EXPECT_EQ(Status(Post(c.pdu, "/mm1/internalsys=zulk" + c.query)), 0x80);
    ASSERT_TRUE(delivered_);
    EXPECT_EQ(delivered_->sender, c.sender);
  }
  // Only the internal account names its sender so.
  delivered_.reset();
  Post(SendReqHead(0x90) + kContent, "/+4911111=PW?SENDER=%2B4977");
  ASSERT_TRUE(delivered_);
  EXPECT_EQ(delivered_->sender, "");
}

// Served whole, and judged by the head first.
TEST_F(MmsSubmitTest, EaifProviderSubmission) {
  for (const bool by_head : {false, true}) {
    SCOPED_TRACE(by_head);
    by_head_ = by_head;
    accept_ = 1;
    delivered_.reset();
    // The PDU's own To stays listed only, its Bcc is dropped, the EAIF
    // recipients are delivered to; the account's sender fills the empty From.
    const Bytes pdu = SendReqHead(0x91) + Bytes{0x81} + Text("+4915555") + kContent;
    const std::string headers = std::string(kEaifRecipientHeader) + " +4913333, +4914444\r\n";
    std::string answer = Post(pdu, "/eaif/shop=pw", headers);
    ASSERT_TRUE(delivered_);
    const Delivered& d = *delivered_;
    ASSERT_EQ(d.list.size(), 3u);
    EXPECT_EQ(d.list[0].rfind("BCC: +4913333", 0), 0u);
    EXPECT_EQ(d.list[1].rfind("BCC: +4914444", 0), 0u);
    EXPECT_EQ(d.list[2].rfind("D-TO: +4912345", 0), 0u);
    EXPECT_EQ(d.account, "VASP:shop");
    EXPECT_EQ(d.submitted_by, "VASP user shop");
    EXPECT_EQ(d.sender, "+4900000");
    EXPECT_EQ(answer, "HTTP/1.1 204 No Content\r\nConnection: Keep-Alive\r\n" +
                          std::string(kEaifMessageIdHeader) + " " + d.message_id + "\r\n" +
                          kEaifVersionHeader + " 2.0\r\n\r\n");

    // A provider's own sender header wins over From.
    answer = Post(pdu, "/eaif/shop=pw", headers + kEaifSenderHeader + " shop@example.test\r\n");
    EXPECT_EQ(delivered_->sender, "shop@example.test");

    // Wrong password: the binary refusal, not an EAIF status.
    delivered_.reset();
    answer = Post(pdu, "/eaif/shop=bad", headers);
    EXPECT_EQ(Status(answer), 0xC1);
    EXPECT_FALSE(delivered_);

    // No valid recipient and a refused delivery get EAIF statuses.
    const Bytes bad =
        Bytes{0x8C, 0x80, 0x98} + Text("t1") + Bytes{0x8D, 0x91, 0x97} + Text("x") + kContent;
    answer = Post(bad, "/eaif/shop=pw");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 No Valid Message Recipients\r\n", 0), 0u) << answer;
    accept_ = 0;
    answer = Post(pdu, "/eaif/shop=pw", headers);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Message Format Corrupt\r\n", 0), 0u) << answer;
  }
}

TEST_F(MmsSubmitTest, ReadReports) {
  const Bytes report = Bytes{0x8C, 0x87, 0x8D, 0x92, 0x97} + Text("+4912345");
  const std::string empty_answer =
      "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: "
      "application/vnd.wap.mms-message\r\nContent-Length: 0\r\n\r\n";
  // Without a Message-ID: acknowledged, nothing delivered.
  EXPECT_EQ(Post(report, "/ann=pw", "", true), empty_answer);
  EXPECT_FALSE(delivered_);
  // Not authenticated: acknowledged, nothing delivered.
  const Bytes full = report + Bytes{0x8B} + Text("20261212/10/0000ABCD");
  EXPECT_EQ(Post(full, "/ann=bad", "", true), empty_answer);
  EXPECT_FALSE(delivered_);

  EXPECT_EQ(Post(full, "/ann=pw", "", true), empty_answer);
  ASSERT_TRUE(delivered_);
  EXPECT_EQ(delivered_->list, std::vector<std::string>{"+4912345"});
  EXPECT_EQ(delivered_->store_path, "20261212/10/0000ABCD");
  EXPECT_EQ(delivered_->message_id, "20261212/10/0000ABCD");
  EXPECT_EQ(delivered_->account, "+4911111");
}

TEST(MmsSubmitSteps, RecipientCollectionAndValidity) {
  const Bytes pdu = Bytes{0x8C, 0x80, 0x97} + Text("+491, +492;x@y.z/TYPE=PLMN ") +
                    Bytes{0x82, 0x0A, 0xEA} + Text("+4933333") + Bytes{0x81, 0x85} + Bytes{0x81} +
                    Text("b@c.d") + kContent + Bytes{0x97} + Text("+495");
  std::vector<std::string> list;
  CollectPduRecipients(pdu, false, list);
  EXPECT_EQ(list, (std::vector<std::string>{"TO: +491", "TO: +492", "TO: x@y.z", "CC: +4933333",
                                            "BCC: b@c.d"}));
  list.clear();
  CollectPduRecipients(pdu, true, list);
  EXPECT_EQ(list, (std::vector<std::string>{"D-TO: +491", "D-TO: +492", "D-TO: x@y.z",
                                            "D-CC: +4933333"}));

  std::vector<std::string> entries = {
      "TO: +1234567",   "TO: a@b@c", "CC: " + std::string(21, '1'), "BCC: " + std::string(20, '1'),
      "D-TO: anything", "TO: +12ab", "TO: +491/TYPE=PLMN",          "TO: a@b.c",
      "TO: ",
  };
  RemoveInvalidRecipients(entries, 20);
  EXPECT_EQ(entries,
            (std::vector<std::string>{"TO: +1234567", "BCC: " + std::string(20, '1'),
                                      "D-TO: anything", "TO: +491/TYPE=PLMN", "TO: a@b.c"}));
  entries = {"TO: " + std::string(40, '5')};
  RemoveInvalidRecipients(entries, 0);
  EXPECT_EQ(entries.size(), 1u);
}

TEST_F(MmsSubmitTest, CutPdusAreAnsweredWithoutReadingPastTheEnd) {
  // Every prefix of a message with value-length fields, a From and a
  // forward's location: each is answered, nothing is read beyond the body.
  const Bytes pdu = Bytes{0x8C, 0x80, 0x98} + Text("t1") + Bytes{0x8D, 0x92, 0x89, 0x0A, 0x80} +
                    Text("+4911111") + Bytes{0x97, 0x0A, 0xEA} + Text("+4912345") +
                    Bytes{0x82, 0x1F, 0x0A, 0xEA} + Text("+4912346") + kContent;
  for (size_t n = 0; n <= pdu.size(); ++n) {
    const Bytes cut(pdu.begin(), pdu.begin() + static_cast<ptrdiff_t>(n));
    std::vector<std::string> list;
    CollectPduRecipients(cut, false, list);
    EXPECT_LE(list.size(), 2u);
    EXPECT_FALSE(Post(cut, "/mm1/internalsys=zulk").empty()) << n;
    Bytes forward = cut;
    if (forward.size() > 1) forward[1] = kMForwardReq;
    EXPECT_FALSE(Post(forward, "/ann=pw").empty()) << n;
    std::vector<uint8_t> out;
    std::string text;
    BuildForwardedSendReq(forward, cut, 0x92, 1, out, text);
  }
}

TEST(MmsSubmitSteps, VaspSenderRule) {
  struct Case {
    std::string sender;
    std::string account_sender;
    bool forbidden;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"+4912", "+4900", false, "+4912"}, {"a@b", "+4900", false, "a@b"},
      {"Shop", "+4900", false, "+4900"},  {"", "+4900", false, "+4900"},
      {"+4912", "+4900", true, "+4900"},  {"Shop", "", false, ""},
  };
  for (const Case& c : cases) {
    MmsSenderAuth auth;
    auth.vasp_sender_address = c.account_sender;
    auth.sender_override_forbidden = c.forbidden;
    std::string sender = c.sender;
    ApplyVaspSenderRule(auth, sender);
    EXPECT_EQ(sender, c.result) << c.sender;
  }
}

TEST(MmsSubmitSteps, ForwardedMessageIsRebuilt) {
  const Bytes forward = Bytes{0x8C, 0x89, 0x98} + Text("fw") + Bytes{0x8D, 0x92, 0x97} +
                        Text("+4977777") + Bytes{0x83} + Text("http://relay/x.mms");
  const Bytes from = Bytes{0x89, 0x0A, 0x80} + Text("+4911111");
  const Bytes retrieved_head = Bytes{0x8C, 0x84, 0x98} + Text("r") + Bytes{0x8D, 0x90} + from +
                               Bytes{0x96} + Text("Hi") + Bytes{0x8F, 0x81};
  const Bytes content = kContent;
  std::vector<uint8_t> out;
  std::string text;
  ASSERT_EQ(BuildForwardedSendReq(forward, retrieved_head + content, 0x92, 0x01020304, out, text),
            0);
  const Bytes expected =
      Bytes{0x8C, 0x80, 0x98} + Text("fw") + Bytes{0x8D, 0x92, 0x89, 0x81, 0x97} +
      Text("+4977777") + Bytes{0x96} + Text("Hi") + Bytes{0x8F, 0x81} + Bytes{0xA0, 0x0A, 0x80} +
      Text("+4911111") + Bytes{0xA1, 0x06, 0x80, 0x04, 0x01, 0x02, 0x03, 0x04} + content;
  EXPECT_EQ(out, expected);

  // A message forwarded 100 times already gets no further entry.
  Bytes many = retrieved_head;
  for (int i = 0; i < 100; ++i) many = many + Bytes{0xA0, 0x03, 0x81} + Text("a");
  ASSERT_EQ(BuildForwardedSendReq(forward, many + content, 0x92, 1, out, text), 0);
  size_t added = 0;
  for (size_t i = 0; i + 2 < out.size(); ++i) {
    if (out[i] == 0xA1) ++added;
  }
  EXPECT_EQ(added, 0u);

  struct Bad {
    Bytes retrieved;
    uint8_t status;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {Bytes{0x98} + Text("r") + content, 0xE4, "Forwarded message missing message type header"},
      {Bytes{0x8C, 0x80} + content, 0xE4, "Forwarded message is not in m-retrieve-conf format"},
      {Bytes{0x8C, 0x84, 0x96} + Text("x"), 0xE2,
       "Could not locate content-type header in forwarded message"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(BuildForwardedSendReq(forward, b.retrieved, 0x92, 1, out, text), b.status);
    EXPECT_EQ(text, b.text);
  }
}

}  // namespace
}  // namespace gw
