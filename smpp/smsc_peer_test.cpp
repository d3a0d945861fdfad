// The client session against an SMSC nobody here wrote: the server side of
// the npm package smpp (tests/peers/smsc.js drives it), on 127.0.0.1 on a
// free port. node and the package are required: without them the tests fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ini.h"
#include "platform/os/test_dir.h"
#include "smpp/oskelt_api.h"
#include "tests/support/node_smsc.h"

namespace {

using testing_support::NodeSmsc;
using testing_support::PeerPdu;
using namespace std::chrono_literals;
constexpr auto kDeadline = 15s;
const char* const kLink = "SMPP - TestLink";

std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// What the receive callback got.
struct Delivered {
  std::string link, source, destination, udh, message, id, extra;
  int protocol_id = 0, data_coding = 0, flags = 0, binary = 0;
};
std::mutex g_delivered_mu;
std::vector<Delivered> g_delivered;

int OnDeliver(const char* link, const char* source, const char* destination, int protocol_id,
              int data_coding, const char* udh, const char* message, int flags, int binary,
              const char* message_id, const char* extra) {
  Delivered d{link,  source,      destination, udh,   message, message_id,
              extra, protocol_id, data_coding, flags, binary};
  std::lock_guard<std::mutex> lock(g_delivered_mu);
  g_delivered.push_back(std::move(d));
  return 1;
}

class SmscPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    setenv("TIRZEL_PROGRAM_DIR", dir_.path().c_str(), 1);
    WriteIni("");
    SMPPSetReceiveMessageCallback(&OnDeliver);
    {
      std::lock_guard<std::mutex> lock(g_delivered_mu);
      g_delivered.clear();
    }
    std::string error = smsc_.Start();
    ASSERT_EQ(error, "");
  }

  void TearDown() override {
    for (int s : sockets_) close(s);
  }

  void WriteIni(const std::string& link_settings) {
    std::ofstream(dir_.file("GORVAN.INI"))
        << "[GORVAN]\r\nTrackSMPPReceipts=Yes\r\n[SMPP]\r\n[" << kLink << "]\r\n"
        << link_settings;
    gw::SetIniFiles(dir_.file("GORVAN.INI"), dir_.file("PLENKO.INI"));
  }

  int Connect() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockets_.push_back(s);
    EXPECT_EQ(SMPPConnect(s, kLink, "127.0.0.1", smsc_.port()), 0);
    return s;
  }

  int ConnectAndBind(int mode = OSKELT_BIND_TRANSCEIVER) {
    int s = Connect();
    EXPECT_EQ(SMPPBind(s, nullptr, kLink, OSKELT_VERSION_34, mode, "user", "secret", ""), 0);
    EXPECT_TRUE(smsc_.WaitPdu(mode == 1   ? "bind_receiver"
                              : mode == 2 ? "bind_transmitter"
                                          : "bind_transceiver"));
    return s;
  }

  // Yields until the callback got n messages.
  bool YieldUntilDelivered(int s, size_t n) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      int lost = 0;
      SMPPYield(s, nullptr, kLink, 0, 1, &lost);
      std::lock_guard<std::mutex> lock(g_delivered_mu);
      if (g_delivered.size() >= n) return true;
      if (lost) return false;
    }
    return false;
  }

  Delivered LastDelivered() {
    std::lock_guard<std::mutex> lock(g_delivered_mu);
    return g_delivered.empty() ? Delivered{} : g_delivered.back();
  }

  int Submit(int s, const char* text, int flags = 0, char* id = nullptr,
             const char* message_id = "", int dcs = 0, int binary = 0) {
    std::string data = text;
    return SMPPSubmitMessage(s, nullptr, kLink, OSKELT_VERSION_34, "+4470000", "+4471111", 0, dcs,
                             "", data.data(), flags, binary, id, message_id, "");
  }

  platform::TempDir dir_;
  NodeSmsc smsc_;
  std::vector<int> sockets_;
};

TEST_F(SmscPeerTest, BindsInEveryModeAndVersion) {
  struct Mode {
    int id;
    const char* command;
  };
  for (int version : {OSKELT_VERSION_33, OSKELT_VERSION_34}) {
    for (Mode m : {Mode{OSKELT_BIND_RECEIVER, "bind_receiver"},
                   Mode{OSKELT_BIND_TRANSMITTER, "bind_transmitter"},
                   Mode{OSKELT_BIND_TRANSCEIVER, "bind_transceiver"}}) {
      SCOPED_TRACE(std::string(m.command) + " " + std::to_string(version));
      int s = Connect();
      EXPECT_EQ(SMPPBind(s, nullptr, kLink, version, m.id, "user", "secret", "VMA"), 0);
      auto bind = smsc_.WaitPdu(m.command);
      ASSERT_TRUE(bind);
      EXPECT_EQ(bind->Text("system_id"), "user");
      EXPECT_EQ(bind->Text("password"), "secret");
      EXPECT_EQ(bind->Text("system_type"), "VMA");
      EXPECT_EQ(bind->Number("interface_version"), version);
      EXPECT_EQ(SMPPCheckLinkStatus(s, nullptr, kLink), 1);
      EXPECT_EQ(SMPPUnbind(s, nullptr, kLink, version), 0);
      EXPECT_TRUE(smsc_.WaitPdu("unbind"));
    }
  }
}

TEST_F(SmscPeerTest, SubmitGetsMessageIdAndItsReceiptMapsBack) {
  int s = ConnectAndBind();
  char id[OSKELT_MESSAGE_ID_SIZE] = "";
  ASSERT_EQ(Submit(s, "Hello [x]", OSKELT_FLAG_RECEIPT_REQUESTED, id, "GW0001"), 0);
  auto submit = smsc_.WaitPdu("submit_sm");
  ASSERT_TRUE(submit);
  const std::string smsc_id = "M" + submit->fields["sequence_number"];
  EXPECT_EQ(id, smsc_id);
  EXPECT_EQ(submit->Text("source_addr"), "4470000");
  EXPECT_EQ(submit->Number("source_addr_ton"), 1);
  EXPECT_EQ(submit->Text("destination_addr"), "4471111");
  EXPECT_EQ(submit->Number("registered_delivery"), 1);
  // GSM septets one an octet: '[' and ']' are escape pairs.
  EXPECT_EQ(submit->fields["short_message"], "48656c6c6f201b3c781b3e");

  ASSERT_TRUE(smsc_.Command(R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"4471111",)"
                R"("destination_addr":"4470000","esm_class":4,"receipted_message_id":")" +
                smsc_id + R"(","message_state":2}})"));
  ASSERT_TRUE(YieldUntilDelivered(s, 1));
  Delivered d = LastDelivered();
  EXPECT_EQ(d.link, kLink);
  EXPECT_EQ(d.id, "GW0001");
  EXPECT_EQ(d.flags & (OSKELT_FLAG_IS_RECEIPT | OSKELT_FLAG_DELIVERED),
            OSKELT_FLAG_IS_RECEIPT | OSKELT_FLAG_DELIVERED);
  EXPECT_TRUE(smsc_.WaitPdu("deliver_sm_resp"));
}

TEST_F(SmscPeerTest, EnquireLinkFromSmscIsAnsweredWhileSubmitWaits) {
  int s = ConnectAndBind(OSKELT_BIND_TRANSMITTER);
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"hold"})"));
  std::atomic<int> result{99};
  char id[OSKELT_MESSAGE_ID_SIZE] = "";
  std::thread submitter([&] { result = Submit(s, "ping", 0, id); });
  auto submit = smsc_.WaitPdu("submit_sm");
  ASSERT_TRUE(submit);
  EXPECT_TRUE(smsc_.Command(R"({"cmd":"enquire_link"})"));
  EXPECT_TRUE(smsc_.WaitPdu("enquire_link_resp"));
  EXPECT_EQ(result.load(), 99);  // still waiting for its own response
  EXPECT_TRUE(smsc_.Command(R"({"cmd":"respond","seq":)" + submit->fields["sequence_number"] +
                R"(,"message_id":"LATE1"})"));
  submitter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_STREQ(id, "LATE1");
}

TEST_F(SmscPeerTest, DeliverWithSegmentTlvsGetsAUdh) {
  int s = ConnectAndBind(OSKELT_BIND_RECEIVER);
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"4471111",)"
                R"("source_addr_ton":1,"destination_addr":"4470000","short_message":")" +
                Hex("hello") +
                R"(","sar_msg_ref_num":300,"sar_total_segments":3,"sar_segment_seqnum":2},)"
                R"("hex":["short_message"]})"));
  ASSERT_TRUE(YieldUntilDelivered(s, 1));
  Delivered d = LastDelivered();
  EXPECT_EQ(d.source, "+4471111");
  EXPECT_EQ(d.destination, "4470000");
  EXPECT_EQ(d.udh, "060804012C0302");
  EXPECT_EQ(d.binary, 1);
  // The text after a 7-octet UDH is packed from a septet boundary.
  EXPECT_EQ(d.message, "E8329BFD06");
}

TEST_F(SmscPeerTest, GenericNackForTheSubmitGivesMinus3) {
  int s = ConnectAndBind(OSKELT_BIND_TRANSMITTER);
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"nack"})"));
  EXPECT_EQ(Submit(s, "refused"), OSKELT_NO_RESPONSE);
  EXPECT_TRUE(smsc_.WaitPdu("submit_sm"));
}

TEST_F(SmscPeerTest, LongBinaryDataGoesIntoMessagePayload) {
  int s = ConnectAndBind(OSKELT_BIND_TRANSMITTER);
  for (size_t octets : {140u, 150u}) {
    SCOPED_TRACE(octets);
    std::string data;
    for (size_t i = 0; i < octets; ++i) data += "A5";
    ASSERT_EQ(Submit(s, data.c_str(), 0, nullptr, "", 4, 1), 0);
    auto submit = smsc_.WaitPdu("submit_sm");
    ASSERT_TRUE(submit);
    std::string expected(octets * 2, 'a');
    for (size_t i = 1; i < expected.size(); i += 2) expected[i] = '5';
    if (octets <= 140) {
      EXPECT_EQ(submit->fields["short_message"], expected);
      EXPECT_EQ(submit->fields.count("message_payload"), 0u);
    } else {
      EXPECT_EQ(submit->fields["short_message"], "");  // sm_length 0
      EXPECT_EQ(submit->fields["message_payload"], expected);
    }
  }
}

TEST_F(SmscPeerTest, WindowCompletesByResponseTimeoutAndCancel) {
  int s = ConnectAndBind(OSKELT_BIND_TRANSMITTER);
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"hold"})"));
  constexpr int kCount = 10;
  constexpr int kNeverAnswered = 3;
  constexpr int kCancelled = 6;
  std::vector<std::unique_ptr<SmppAsyncSubmit>> records;
  std::vector<std::string> sequences;
  for (int i = 0; i < kCount; ++i) {
    auto r = std::make_unique<SmppAsyncSubmit>();
    std::memset(r.get(), 0, sizeof(SmppAsyncSubmit));
    std::snprintf(r->link_name, sizeof r->link_name, "%s", kLink);
    std::snprintf(r->message_id, sizeof r->message_id, "GW%04d", i);
    std::snprintf(r->data, sizeof r->data, "window %d", i);
    r->CommandTimeout = i == kNeverAnswered ? 1 : 120;
    EXPECT_EQ(SMPPSubmitMessageAsync(s, nullptr, kLink, OSKELT_VERSION_34, "4470000", "4471111", 0,
                                     0, "", r->data, OSKELT_FLAG_RECEIPT_REQUESTED, 0,
                                     r->message_id_buffer, "", "", r.get()),
              0);
    auto submit = smsc_.WaitPdu("submit_sm");
    ASSERT_TRUE(submit);
    EXPECT_EQ(submit->fields["short_message"], Hex(r->data));
    sequences.push_back(submit->fields["sequence_number"]);
    EXPECT_EQ(std::to_string(r->sequence), sequences.back());
    records.push_back(std::move(r));
  }
  EXPECT_EQ(records[0]->done, 0);
  records[kCancelled]->cancel = 1;
  // Answered out of order: last first, every one with its own id.
  for (int i = kCount - 1; i >= 0; --i) {
    if (i == kNeverAnswered || i == kCancelled) continue;
    ASSERT_TRUE(smsc_.Command(R"({"cmd":"respond","seq":)" + sequences[i] + R"(,"status":)" +
                  (i == 8 ? "20" : "0") + R"(,"message_id":"ID)" + std::to_string(i) + R"("})"));
  }
  auto all_done = [&] {
    for (auto& r : records) {
      if (!__atomic_load_n(&r->done, __ATOMIC_ACQUIRE)) return false;
    }
    return true;
  };
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!all_done() && std::chrono::steady_clock::now() < end) {
    int lost = 0;
    SMPPYield(s, nullptr, kLink, 0, 1, &lost);
    ASSERT_EQ(lost, 0);
  }
  ASSERT_TRUE(all_done());
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const SmppAsyncSubmit& r = *records[i];
    EXPECT_EQ(r.next_pending, nullptr);
    if (i == kNeverAnswered || i == kCancelled) {
      EXPECT_EQ(r.result, OSKELT_NO_RESPONSE);
    } else if (i == 8) {
      EXPECT_EQ(r.result, 0x14);
      EXPECT_STREQ(r.message_id_buffer, "");
    } else {
      EXPECT_EQ(r.result, 0);
      EXPECT_EQ(std::string(r.message_id_buffer), "ID" + std::to_string(i));
      EXPECT_EQ(r.store_id, 1);
    }
  }
}

TEST_F(SmscPeerTest, UnbindFromTheSmscIsAnsweredAndEndsTheSession) {
  int s = ConnectAndBind(OSKELT_BIND_TRANSCEIVER);
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"send","command":"unbind"})"));
  int lost = 0;
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!lost && std::chrono::steady_clock::now() < end) SMPPYield(s, nullptr, kLink, 0, 1, &lost);
  EXPECT_EQ(lost, 1);
  auto resp = smsc_.WaitPdu("unbind_resp");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Number("command_status"), 0);
  EXPECT_TRUE(smsc_.WaitClose());
  EXPECT_EQ(SMPPCheckLinkStatus(s, nullptr, kLink), 0);
}

TEST_F(SmscPeerTest, StrayGenericNackDoesNotCompleteAPendingSubmit) {
  int s = ConnectAndBind(OSKELT_BIND_TRANSMITTER);
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"hold"})"));
  std::atomic<int> result{99};
  char id[OSKELT_MESSAGE_ID_SIZE] = "";
  std::thread submitter([&] { result = Submit(s, "ping", 0, id); });
  auto submit = smsc_.WaitPdu("submit_sm");
  ASSERT_TRUE(submit);
  // generic_nack, status 3, sequence number 0; then an unrelated response.
  EXPECT_TRUE(smsc_.Command(R"({"cmd":"raw","hex":"00000010800000000000000300000000"})"));
  EXPECT_TRUE(smsc_.Command(R"({"cmd":"raw","hex":"0000001180000004000000450000000000"})"));
  EXPECT_TRUE(smsc_.Command(R"({"cmd":"enquire_link"})"));
  EXPECT_TRUE(smsc_.WaitPdu("enquire_link_resp"));  // read past both while waiting
  EXPECT_EQ(result.load(), 99);
  EXPECT_TRUE(smsc_.Command(R"({"cmd":"respond","seq":)" + submit->fields["sequence_number"] +
                R"(,"message_id":"OWN"})"));
  submitter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_STREQ(id, "OWN");
}

TEST_F(SmscPeerTest, CommandLengthOutsideTheBufferDropsTheConnection) {
  for (const char* header : {"00001001000000050000000000000001",     // 4097 octets announced
                             "0000000f000000050000000000000001"}) {  // 15: below the header
    SCOPED_TRACE(header);
    int s = ConnectAndBind(OSKELT_BIND_RECEIVER);
    ASSERT_TRUE(smsc_.Command(std::string(R"({"cmd":"raw","hex":")") + header + R"("})"));
    int lost = 0;
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!lost && std::chrono::steady_clock::now() < end) {
      SMPPYield(s, nullptr, kLink, 0, 1, &lost);
    }
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(smsc_.WaitClose());
    EXPECT_EQ(SMPPCheckLinkStatus(s, nullptr, kLink), 0);
  }
}

}  // namespace
