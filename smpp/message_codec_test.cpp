// PDU coding against hand-built octet vectors: what a submit puts on the
// wire, and what a received deliver_sm or submit_sm hands to the callback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/text_encoding.h"
#include "platform/os/test_dir.h"
#include "smpp/error_text.h"
#include "smpp/message_decode.h"
#include "smpp/message_encode.h"
#include "smpp/options.h"
#include "smpp/oskelt_api.h"
#include "smpp/smpp_text.h"

namespace oskelt {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(std::string_view hex) {
  Bytes out;
  AppendHexOctets(hex, out);
  return out;
}

std::string ToHex(std::span<const uint8_t> b) {
  std::string out;
  AppendHex(b, out);
  return out;
}

// A PDU from its header fields and body written as hexadecimal text.
std::string Pdu(uint32_t id, uint32_t seq, std::string_view body_hex) {
  char head[40];
  std::snprintf(head, sizeof head, "%08X%08X%08X%08X",
                static_cast<unsigned>(16 + body_hex.size() / 2), id, 0u, seq);
  return std::string(head) + std::string(body_hex);
}

std::string Text(std::string_view s) {  // the octets of a text, hex, with its zero
  std::string out;
  AppendHex(s, out);
  return out + "00";
}

// No [SMPPOptions] entries: option names resolve to nothing.
std::string NoOption(std::string_view) {
  return {};
}

std::string Build(const SubmitArgs& a, SubmitSettings s, uint32_t seq = 7) {
  s.option_reader = &NoOption;
  std::vector<uint8_t> buf;
  PduWriter w(buf);
  SubmitInfo info;
  BuildSubmitPdu(a, s, seq, w, info);
  return ToHex(w.Finish());
}

// A program directory of its own, so that the options table reads our file.
class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TIRZEL_PROGRAM_DIR", dir_.path().c_str(), 1);
    WriteOptions("");
  }
  void WriteOptions(const std::string& lines) {
    std::ofstream(dir_.file("GORVAN.INI")) << "[SMPPOptions]\r\n" << lines;
    ResetOptionsTableForTesting();
  }
  platform::TempDir dir_;
};

TEST_F(CodecTest, PlainTextSubmitOnTheWire) {
  std::string data = "Hi@";
  SubmitArgs a;
  a.sender = "+4470000";
  a.recipient = "4471111";
  a.data = data.data();
  a.flags = OSKELT_FLAG_RECEIPT_REQUESTED | OSKELT_FLAG_REPLY_PATH;
  a.extra = "ServiceType=CMT; Validity=2h";
  EXPECT_EQ(Build(a, {}), Pdu(kSubmitSm, 7,
                              Text("CMT") + "0101" + Text("4470000") + "0001" + Text("4471111") +
                                  "80"    // esm_class: reply path
                                  "0000"  // protocol_id, priority_flag
                                  "00" +  // schedule_delivery_time
                                  Text("000000020000000R") +
                                  "01"           // registered_delivery
                                  "0000"         // replace_if_present, data_coding
                                  "00"           // sm_default_msg_id
                                  "03486900"));  // '@' is septet 0
}

TEST_F(CodecTest, WhereTheMessageGoes) {
  struct Case {
    const char* name;
    std::string data;
    int dcs;
    bool binary;
    SubmitSettings settings;
    size_t sm_length;       // 0: in message_payload
    size_t payload_length;  // octets of message_payload
  };
  SubmitSettings pack;
  pack.gsm_pack = true;
  SubmitSettings latin1;
  latin1.charset = SmscCharset::kLatin1;
  const Case cases[] = {
      {"160 septets", std::string(160, 'a'), 0, false, {}, 160, 0},
      {"161 septets", std::string(161, 'a'), 0, false, {}, 0, 161},
      {"escapes count two", std::string(80, '['), 0, false, {}, 160, 0},
      {"140 binary octets", std::string(280, 'A'), 4, true, {}, 140, 0},
      {"141 binary octets", std::string(282, 'A'), 4, true, {}, 0, 141},
      {"160 septets packed", std::string(160, 'a'), 0, false, pack, 140, 0},
      {"161 septets packed", std::string(161, 'a'), 0, false, pack, 0, 141},
      {"latin-1 text", "caf\xC3\xA9", 0, false, latin1, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = c.data;
    SubmitArgs a;
    a.recipient = "1";
    a.data = data.data();
    a.data_coding = c.dcs;
    a.binary = c.binary;
    Bytes pdu = FromHex(Build(a, c.settings));
    MessagePdu m;
    ASSERT_TRUE(ParseMessagePdu(pdu, m));
    EXPECT_EQ(m.sm_length, c.sm_length);
    size_t payload = 0;
    ForEachTlv(m.tlvs, [&](const Tlv& t) {
      if (t.tag == kTagMessagePayload) payload = t.value.size();
    });
    EXPECT_EQ(payload, c.payload_length);
    if (c.settings.charset == SmscCharset::kLatin1) {
      EXPECT_EQ(m.data_coding, 3);
      EXPECT_EQ(ToHex(m.short_message), "636166E9");
    }
  }
}

TEST_F(CodecTest, PortsInTheUdhBecomeDataSmOrTlvs) {
  std::string data = "0102";
  SubmitArgs a;
  a.sender = "TIRZEL";
  a.recipient = "+4471111";
  a.udh = "0605040B8423F0";
  a.data = data.data();
  a.data_coding = 0xF5;
  SubmitSettings wdp;
  wdp.wdp_adaptation = true;
  EXPECT_EQ(Build(a, wdp), Pdu(kDataSm, 7,
                               Text("WAP") + "0500" + Text("TIRZEL") + "0101" + Text("4471111") +
                                   "00"            // esm_class
                                   "00"            // registered_delivery
                                   "04"            // data_coding 0xF5 sent as 4
                                   "020A000223F0"  // source_port 9200
                                   "020B00020B84"  // destination_port 2948
                                   "042400020102"));

  // Concatenation with UseTLV: the segments travel as SAR TLVs and the
  // element that is neither port nor segment stays in the UDH.
  a.udh =
      "0800032A0301"
      "0A0100";
  SubmitSettings tlv;
  tlv.use_tlv = true;
  a.data_coding = 4;
  EXPECT_EQ(Build(a, tlv), Pdu(kSubmitSm, 7,
                               "00"
                               "0500" +
                                   Text("TIRZEL") + "0101" + Text("4471111") +
                                   "40000000"
                                   "00"
                                   "00"
                                   "00"
                                   "04"
                                   "00"
                                   "00"
                                   "020C0002002A"
                                   "020E000103"
                                   "020F000101"
                                   "04240006"
                                   "030A0100"
                                   "0102"));
}

TEST_F(CodecTest, AddressesGetTonAndNpi) {
  struct Case {
    const char* address;
    uint8_t ton, npi;
  };
  for (const Case& c : {Case{"TIRZEL", 5, 0}, Case{"12345", 3, 0}, Case{"123456", 0, 1},
                        Case{"+12345", 1, 1}, Case{"", 3, 0}}) {
    EncodedAddress a = EncodeSourceAddress(c.address, kTonNpiNotSet, kTonNpiNotSet, 5);
    EXPECT_EQ(a.ton, c.ton) << c.address;
    EXPECT_EQ(a.npi, c.npi) << c.address;
  }
  EncodedAddress set = EncodeSourceAddress("+44", 2, 9, 5);
  EXPECT_EQ(set.ton, 2);
  EXPECT_EQ(set.npi, 9);
  EXPECT_EQ(set.text, "44");
  EXPECT_EQ(EncodeDestAddress("+44", kTonNpiNotSet, kTonNpiNotSet).ton, 1);
  EXPECT_EQ(EncodeDestAddress("44", kTonNpiNotSet, kTonNpiNotSet).ton, 0);
  EXPECT_EQ(EncodeDestAddress("44", kTonNpiNotSet, kTonNpiNotSet).npi, 1);
}

TEST_F(CodecTest, RegisteredDeliveryAndDataCoding) {
  EXPECT_EQ(RegisteredDelivery(OSKELT_FLAG_RECEIPT_REQUESTED, true, true, true, true), 0);
  EXPECT_EQ(RegisteredDelivery(0, false, true, false, false), 1);
  EXPECT_EQ(RegisteredDelivery(OSKELT_FLAG_NON_DELIVERY_RECEIPT, false, false, true, false), 2);
  EXPECT_EQ(RegisteredDelivery(0, false, false, true, true), 1);
  EXPECT_EQ(RegisteredDelivery(0, false, false, false, true), 2);
  EXPECT_EQ(RegisteredDelivery(0, false, false, false, false), 0);
  EXPECT_EQ(MapSendDcs(0x11), 0xF1);
  EXPECT_EQ(MapSendDcs(0x19), 0x08);
  EXPECT_EQ(MapSendDcs(0x14), 0x14);
  EXPECT_EQ(WireDcs(0, SmscCharset::kIa5), 1);
  EXPECT_EQ(WireDcs(0, SmscCharset::kLatin1), 3);
  EXPECT_EQ(WireDcs(8, SmscCharset::kLatin1), 8);
}

TEST_F(CodecTest, ReceiptAmbiguousLengthAndCallbackNumber) {
  // Seven packed octets whose last septet would read as a filler '@'.
  std::string data = "C8329BFD06DD00";
  SubmitArgs a;
  a.sender = "+4470";
  a.recipient = "1";
  a.data = data.data();
  a.binary = true;
  a.flags = OSKELT_FLAG_IS_RECEIPT | OSKELT_FLAG_FAILED;
  a.receipted_id = "ABC";
  SubmitSettings s;
  s.insert_sender_callback = true;
  Bytes pdu = FromHex(Build(a, s));
  EXPECT_EQ(data, "C8329BFD06DD40");  // the caller's text says the same
  MessagePdu m;
  ASSERT_TRUE(ParseMessagePdu(pdu, m));
  EXPECT_EQ(m.esm_class, 0x04);
  EXPECT_EQ(ToHex(m.short_message), "C8329BFD06DD40");
  EXPECT_EQ(ToHex(m.tlvs),
            "0427000105"
            "001E000441424300"
            "0381000701010134343730");
}

TEST_F(CodecTest, OptionsFromTheExtraText) {
  struct Case {
    const char* entry;
    const char* value;
    const char* tlv;  // empty: nothing written
  };
  const Case cases[] = {
      {"1401,String,5", "ab", "1401000561620000 00"},
      {"1401, string", "ab", "140100026162"},
      {"1402,Integer,2", "258", "140200020102"},
      {"1402,Integer", "7", "14020001 07"},
      {"1402,Integer", "258", "140200020102"},
      {"1402,Integer,4", "258", "1402000400000102"},
      {"1403", "ab", "14030003616200"},
      {"0", "ab", ""},
      {"", "ab", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    std::vector<uint8_t> buf;
    PduWriter w(buf);
    EXPECT_EQ(AppendOptionTlv(c.entry, c.value, w), *c.tlv != '\0');
    std::string expected = c.tlv;
    std::erase(expected, ' ');
    EXPECT_EQ(ToHex(buf), expected);
  }
  // Names come from "SMPPOption_" parameters; a link default the message
  // sets itself is left out.
  auto reader = [](std::string_view name) -> std::string {
    return name == "Tariff" ? "1501,Integer,2" : name == "Code" ? "1502,String" : "";
  };
  std::vector<uint8_t> buf;
  PduWriter w(buf);
  AppendOptionTlvs("LocalUser=bob; smppoption_Tariff= 258; SMPPOption_Unknown=1", w, reader);
  AppendDefaultOptionTlvs("Tariff=9;Code=X", "SMPPOption_Tariff=258", false, w, reader);
  EXPECT_EQ(ToHex(buf),
            "150100020102"
            "1502000158");
}

// A deliver_sm: addresses, esm_class, data_coding, short_message and TLVs.
std::string Deliver(uint8_t esm, uint8_t dcs, std::string_view sm_hex, std::string_view tlvs,
                    uint32_t id = kDeliverSm) {
  char fixed[64];
  std::snprintf(fixed, sizeof fixed, "%02X000000000000%02X00%02X", esm, dcs,
                static_cast<unsigned>(sm_hex.size() / 2));
  return Pdu(id, 1,
             Text("") + "0101" + Text("4471111") + "0000" + Text("4470000") + fixed +
                 std::string(sm_hex) + std::string(tlvs));
}

bool FakeStore(std::string_view, std::string_view smsc_id, std::string& gateway_id,
               std::string& local_user, std::string& sender, std::string& recipient) {
  if (smsc_id != "12345") return false;
  gateway_id = "GW9";
  local_user = "bob";
  sender = "STORED-SENDER";
  recipient = "+STORED-RECIPIENT";
  return true;
}

DecodedMessage Decode(const std::string& hex, DecodeOptions o = {}) {
  Bytes pdu = FromHex(hex);
  MessagePdu m;
  EXPECT_TRUE(ParseMessagePdu(pdu, m));
  DecodedMessage out;
  DecodeMessage(m, "SMPP - L", o, &FakeStore, out);
  return out;
}

TEST_F(CodecTest, ReceivedMessagesReachTheCallback) {
  struct Case {
    const char* name;
    std::string pdu;
    DecodeOptions options;
    const char* udh;
    const char* message;
    bool binary;
    int dcs;
  };
  DecodeOptions packed;
  packed.gsm_pack_receive = true;
  DecodeOptions remap;
  remap.null_remap = 0x7F;
  const Case cases[] = {
      {"ports to UDH",
       Deliver(0, 4, "0102",
               "020A000223F0"
               "020B00020B84"),
       {},
       "0605040B8423F0",
       "0102",
       true,
       4},
      {"8-bit reference",
       Deliver(0, 0, "6869",
               "020C000200C8"
               "020E000103"
               "020F000101"),
       {},
       "050003C80301",
       "D069",
       true,
       0},
      {"16-bit reference",
       Deliver(0, 0, "6869",
               "020C0002012C"
               "020E000103"
               "020F000102"),
       {},
       "060804012C0302",
       "E834",
       true,
       0},
      {"UDH in the message",
       Deliver(0x40, 0,
               "050003010201"
               "6869",
               ""),
       {},
       "050003010201",
       "D069",
       true,
       0},
      {"binary after a UDH",
       Deliver(0x40, 0, "0500030102018081", ""),
       {},
       "050003010201",
       "8081",
       true,
       0},
      {"GSM text", Deliver(0, 0, "48692100", ""), {}, "", "Hi!@", false, 0},
      {"IA5 text", Deliver(0, 1, "4869", ""), {}, "", "Hi", false, 0},
      {"latin-1 text", Deliver(0, 3, "636166E9", ""), {}, "", "caf\xC3\xA9", false, 0},
      {"UCS-2", Deliver(0, 8, "00480069", ""), {}, "", "00480069", true, 8},
      {"packed on request", Deliver(0, 0, "C834", ""), packed, "", "Hi", false, 0},
      {"packed by its high octet", Deliver(0, 0, "E8329BFD06", ""), {}, "", "hello", false, 0},
      // A final '@' is a 0 septet: kept, unless it is the fill of a run of
      // seven octets.
      {"packed, a final @ kept", Deliver(0, 0, "C83400", ""), {}, "", "Hi@", false, 0},
      {"packed, seven octets' fill dropped", Deliver(0, 0, "E8329BFD46A701", ""), {}, "",
       "hellohi", false, 0},
      {"null remapped", Deliver(0, 0, "487F", ""), remap, "", "H@", false, 0},
      {"payload", Deliver(0, 0, "", "042400024869"), {}, "", "Hi", false, 0},
      {"data_sm",
       Pdu(kDataSm, 1,
           Text("") + "0101" + Text("4471111") + "0000" + Text("2") +
               "000004"
               "042400020A0B"),
       {},
       "",
       "0A0B",
       true,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedMessage m = Decode(c.pdu, c.options);
    EXPECT_EQ(m.source, "+4471111");
    EXPECT_EQ(m.udh, c.udh);
    EXPECT_EQ(m.message, c.message);
    EXPECT_EQ(m.binary, c.binary);
    EXPECT_EQ(m.data_coding, c.dcs);
  }
}

// A source address of TON 1 (international) gets one '+': also when the SMSC
// already wrote it into the address.
TEST_F(CodecTest, InternationalAddressesGetOnePlus) {
  struct Case {
    const char* address;
    int ton;
    const char* source;
  };
  for (const Case& c :
       {Case{"4471111", 1, "+4471111"}, Case{"+4471111", 1, "+4471111"},
        Case{"4471111", 0, "4471111"}, Case{"+4471111", 0, "+4471111"}, Case{"", 1, ""}}) {
    SCOPED_TRACE(c.address);
    char ton[3];
    std::snprintf(ton, sizeof ton, "%02X", c.ton);
    const std::string pdu = Pdu(kDeliverSm, 1,
                                Text("") + ton + "01" + Text(c.address) + "0101" + Text("4470000") +
                                    "00000000000000000002" + "4869");
    const DecodedMessage m = Decode(pdu);
    EXPECT_EQ(m.source, c.source);
    EXPECT_EQ(m.destination, "+4470000");
    EXPECT_EQ(m.message, "Hi");
  }
}

TEST_F(CodecTest, ReceiptsAreMappedThroughTheStore) {
  // A receipted_message_id the store knows: the gateway's id, the stored
  // addresses and the local user.
  DecodedMessage m = Decode(Deliver(0x04, 0, "", "001E0006" + Text("12345") + "0427000102"));
  EXPECT_EQ(m.flags, OSKELT_FLAG_IS_RECEIPT | OSKELT_FLAG_DELIVERED);
  EXPECT_EQ(m.id, "GW9");
  EXPECT_EQ(m.destination, "STORED-SENDER");
  EXPECT_EQ(m.source, "+STORED-RECIPIENT");
  EXPECT_EQ(m.extra, "RouteToLocalUser=bob");

  // An unknown one keeps the SMSC's id; message_state 1 is en route.
  m = Decode(Deliver(0x04, 0, "", "001E0004" + Text("999") + "0427000101"));
  EXPECT_EQ(m.flags, OSKELT_FLAG_IS_RECEIPT | OSKELT_FLAG_EN_ROUTE);
  EXPECT_EQ(m.id, "999");

  // A receipt in text only: recognised by "dlvrd:", the id replaced in it.
  std::string text = "id:12345 sub:001 dlvrd:001 stat:DELIVRD";
  std::string hex;
  AppendHex(text, hex);
  m = Decode(Deliver(0, 0, hex, ""));
  EXPECT_EQ(m.flags & OSKELT_FLAG_IS_RECEIPT, OSKELT_FLAG_IS_RECEIPT);
  EXPECT_EQ(m.id, "GW9");
  EXPECT_EQ(m.message, "id:GW9 sub:001 dlvrd:001 stat:DELIVRD");

  // Without tracking the text stays as it came.
  DecodeOptions untracked;
  untracked.track_receipts = false;
  m = Decode(Deliver(0, 0, hex, ""), untracked);
  EXPECT_EQ(m.flags & OSKELT_FLAG_IS_RECEIPT, 0);
  EXPECT_EQ(m.message, text);
}

// A receipt without message_state tells its outcome by the "stat:" field of
// its text (an SMPP 3.3 SMSC sends nothing else); message_state, when given,
// decides. What follows "text:" is the message's own text.
TEST_F(CodecTest, ReceiptOutcomeComesFromItsTextWithoutMessageState) {
  struct Case {
    int esm_class;
    const char* text;
    const char* tlvs;
    int outcome;
  };
  const Case cases[] = {
      {0, "id:777 sub:001 dlvrd:000 stat:UNDELIV err:001 text:hi", "", OSKELT_FLAG_FAILED},
      {0x04, "id:777 sub:001 dlvrd:000 stat:REJECTD err:00B text:hi", "", OSKELT_FLAG_FAILED},
      {0x04, "id:777 sub:001 dlvrd:000 STAT:expired", "", OSKELT_FLAG_FAILED},
      {0x04, "id:777 sub:001 dlvrd:000 stat:ENROUTE err:000", "", OSKELT_FLAG_EN_ROUTE},
      {0x04, "id:777 sub:001 dlvrd:001 stat:ACCEPTD err:000", "", OSKELT_FLAG_DELIVERED},
      {0x04, "id:777 dlvrd:001 stat:DELIVRD err:000 text:stat:UNDELIV", "", OSKELT_FLAG_DELIVERED},
      {0x04, "id:777 sub:001 dlvrd:000 text:stat:UNDELIV", "", 0},
      {0x04, "id:777 sub:001 dlvrd:000 stat:UNDELIV", "0427000102", OSKELT_FLAG_DELIVERED},
  };
  constexpr int kOutcomes = OSKELT_FLAG_DELIVERED | OSKELT_FLAG_EN_ROUTE | OSKELT_FLAG_FAILED;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string hex;
    AppendHex(c.text, hex);
    const DecodedMessage m = Decode(Deliver(c.esm_class, 0, hex, c.tlvs));
    EXPECT_EQ(m.flags & OSKELT_FLAG_IS_RECEIPT, OSKELT_FLAG_IS_RECEIPT);
    EXPECT_EQ(m.flags & kOutcomes, c.outcome);
  }
}

TEST_F(CodecTest, ReceivedOptionsAndServiceTypeCannotAddParameters) {
  WriteOptions("Tariff=1501,Integer,2\r\nNote=1502,String\r\n");
  Bytes pdu = FromHex(Pdu(
      kDeliverSm, 1,
      Text("X;Y") + "0000" + Text("1") + "0000" + Text("2") +
          "00000000000000000000"
          "150100020102"
          "1502000F" +
          [] {
            std::string h;
            AppendHex(std::string_view("a;LocalUser=ev\n"), h);
            return h;
          }()));
  MessagePdu m;
  ASSERT_TRUE(ParseMessagePdu(pdu, m));
  DecodedMessage out;
  DecodeMessage(m, "SMPP - L", {}, nullptr, out);
  EXPECT_EQ(out.extra, "SMPPOption_Tariff=258; SMPPOption_Note=a,LocalUser:ev ; ServiceType=X,Y");
}

TEST_F(CodecTest, ServerSideDecoding) {
  DecodeOptions server;
  server.server = true;
  server.default_del_receipt = true;
  // submit_sm with a relative validity of 3 hours and a receipt request by
  // default.
  Bytes pdu = FromHex(Pdu(kSubmitSm, 1,
                          Text("CMT") + "0101" + Text("4470000") + "0000" + Text("1") +
                              "000000"
                              "00" +
                              Text("000000030000000R") +
                              "00"
                              "00"
                              "00"
                              "00" +
                              "024869"));
  MessagePdu m;
  ASSERT_TRUE(ParseMessagePdu(pdu, m));
  DecodedMessage out;
  DecodeMessage(m, {}, server, nullptr, out);
  EXPECT_EQ(out.extra, "Validity=3H; ServiceType=CMT");
  EXPECT_EQ(out.flags, OSKELT_FLAG_RECEIPT_REQUESTED);
  EXPECT_EQ(out.message, "Hi");
  EXPECT_EQ(out.source, "+4470000");
}

// The TLVs sar_msg_ref_num 1, sar_total_segments and sar_segment_seqnum, hex.
std::string Sar(unsigned total, unsigned seq) {
  char tlvs[40];
  std::snprintf(tlvs, sizeof tlvs, "020C00020001020E0001%02X020F0001%02X", total, seq);
  return tlvs;
}

// The server's check of a submission: a sound submit_sm or data_sm passes;
// each fault gets the SMPP status that names it.
TEST(ServerSubmitCheck, FaultsGetTheirStatus) {
  // submit_sm body from its parts, each given as hexadecimal.
  struct Fields {
    std::string service = Text("");
    std::string source_ton_npi = "0101";
    std::string source = Text("4470000");
    std::string dest_ton_npi = "0101";
    std::string dest = Text("447700900001");
    std::string esm_pid_priority = "000000";
    std::string schedule = Text("");
    std::string validity = Text("");
    std::string flags = "00000000";  // registered_delivery, replace, data_coding, default id
    std::string message = "024869";  // sm_length and short_message
    std::string tlvs;
    std::string Hex() const {
      return service + source_ton_npi + source + dest_ton_npi + dest + esm_pid_priority + schedule +
             validity + flags + message + tlvs;
    }
  };
  auto check = [](uint32_t id, const std::string& body) {
    Bytes pdu = FromHex(Pdu(id, 1, body));
    return CheckServerSubmit(pdu);
  };
  const std::string digits100(100, '7');
  const struct Case {
    const char* what;
    std::function<void(Fields&)> change;
    uint32_t status;
  } cases[] = {
      {"sound", [](Fields&) {}, 0},
      {"sound with a udh",
       [](Fields& f) {
         f.esm_pid_priority = "400000";
         f.message = "0705000301020141";
       },
       0},
      {"sound with sar options", [](Fields& f) { f.tlvs = Sar(2, 2); }, 0},
      {"sound with a zero after the message", [](Fields& f) { f.tlvs = "00"; }, 0},
      {"destination of 100 digits", [&](Fields& f) { f.dest = Text(digits100); }, 0x0B},
      {"destination of 21 digits", [](Fields& f) { f.dest = Text(std::string(21, '1')); }, 0x0B},
      {"destination without its zero",
       [](Fields& f) {
         f.dest = "343437373030393030303031";
         f.esm_pid_priority = f.schedule = f.validity = f.flags = f.message = "";
       },
       0x0B},
      {"source of 21 digits", [](Fields& f) { f.source = Text(std::string(21, '1')); }, 0x0A},
      {"service_type of 6 characters", [](Fields& f) { f.service = Text("ABCDEF"); }, 0x15},
      {"source TON 7", [](Fields& f) { f.source_ton_npi = "0701"; }, 0x48},
      {"source NPI 2", [](Fields& f) { f.source_ton_npi = "0102"; }, 0x49},
      {"destination TON 9", [](Fields& f) { f.dest_ton_npi = "0901"; }, 0x50},
      {"destination NPI 0xFF", [](Fields& f) { f.dest_ton_npi = "01FF"; }, 0x51},
      {"priority 4", [](Fields& f) { f.esm_pid_priority = "000004"; }, 0x06},
      {"schedule of 5 characters", [](Fields& f) { f.schedule = Text("12345"); }, 0x61},
      {"validity of 17 characters", [](Fields& f) { f.validity = Text("000000030000000R0"); },
       0x62},
      {"replace_if_present 2", [](Fields& f) { f.flags = "00020000"; }, 0x13},
      {"sm_length past the end", [](Fields& f) { f.message = "0A4869"; }, 0x01},
      {"udh length past the message",
       [](Fields& f) {
         f.esm_pid_priority = "400000";
         f.message = "030A0003";  // sm_length 3, udh length 10
       },
       0x01},
      {"udh flag on an empty message",
       [](Fields& f) {
         f.esm_pid_priority = "400000";
         f.message = "00";
       },
       0x01},
      {"sar_total_segments 0", [](Fields& f) { f.tlvs = Sar(0, 1); }, 0xC4},
      {"sar_segment_seqnum 0", [](Fields& f) { f.tlvs = Sar(2, 0); }, 0xC4},
      {"sar_segment_seqnum past the total", [](Fields& f) { f.tlvs = Sar(2, 3); }, 0xC4},
      {"sar without its reference", [](Fields& f) { f.tlvs = Sar(2, 1).substr(12); }, 0xC3},
      {"destination_port of 1 octet", [](Fields& f) { f.tlvs = "020B000123"; }, 0xC2},
      {"tlv length past the end", [](Fields& f) { f.tlvs = "0424000A4869"; }, 0xC0},
      {"three octets of a tlv", [](Fields& f) { f.tlvs = "020B00"; }, 0xC0},
      // Times: absolute with its offset from UTC, or relative ('R'), each
      // field in its range; a relative field counts on past its unit.
      {"absolute validity", [](Fields& f) { f.validity = Text("250314150000004+"); }, 0},
      {"absolute schedule at the edges", [](Fields& f) { f.schedule = Text("991231235959948-"); },
       0},
      {"relative validity of 48 hours", [](Fields& f) { f.validity = Text("000000480000000R"); },
       0},
      {"relative validity of 99 of each", [](Fields& f) { f.validity = Text("999999999999000R"); },
       0},
      {"validity in month 13", [](Fields& f) { f.validity = Text("251314150000000+"); }, 0x62},
      {"validity in month 0", [](Fields& f) { f.validity = Text("250014150000000+"); }, 0x62},
      {"validity on day 32", [](Fields& f) { f.validity = Text("250332150000000+"); }, 0x62},
      {"validity offset 49 quarter hours", [](Fields& f) { f.validity = Text("250314150000049+"); },
       0x62},
      {"validity without its form letter", [](Fields& f) { f.validity = Text("0000000300000000"); },
       0x62},
      {"relative validity with a letter", [](Fields& f) { f.validity = Text("00000003000000aR"); },
       0x62},
      {"schedule of 16 other characters", [](Fields& f) { f.schedule = Text("abcdefghijklmnop"); },
       0x61},
      {"schedule at hour 24", [](Fields& f) { f.schedule = Text("250314240000000+"); }, 0x61},
      {"schedule at minute 60", [](Fields& f) { f.schedule = Text("250314156000000-"); }, 0x61},
      // One message, one body.
      {"message in short_message and message_payload", [](Fields& f) { f.tlvs = "042400024869"; },
       0xC1},
      {"message in a second message_payload beside short_message",
       [](Fields& f) { f.tlvs = "04240000042400024869"; }, 0xC1},
      {"message in message_payload alone",
       [](Fields& f) {
         f.message = "00";
         f.tlvs = "042400024869";
       },
       0},
      {"short_message and an empty message_payload", [](Fields& f) { f.tlvs = "04240000"; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fields f;
    c.change(f);
    EXPECT_EQ(check(kSubmitSm, f.Hex()), c.status);
  }
  // An option SMPP 3.4 gives one size is refused at any other (one octet
  // more or less); options of free size pass.
  const struct {
    const char* tag;
    size_t octets;
  } fixed[] = {{"0204", 2}, {"020A", 2}, {"020B", 2}, {"020D", 1}, {"0019", 1},
               {"0205", 1}, {"0017", 4}, {"0423", 3}, {"0008", 2}};
  for (const auto& o : fixed) {
    SCOPED_TRACE(o.tag);
    for (size_t octets : {o.octets - 1, o.octets, o.octets + 1}) {
      Fields f;
      char length[5];
      std::snprintf(length, sizeof length, "%04zX", octets);
      f.tlvs = std::string(o.tag) + length + std::string(2 * octets, '1');
      EXPECT_EQ(check(kSubmitSm, f.Hex()), octets == o.octets ? 0u : 0xC2u) << octets;
    }
  }
  // ms_validity: one octet, or four as clients of the later version send it.
  for (size_t octets : {0, 1, 2, 3, 4, 5}) {
    Fields f;
    char length[5];
    std::snprintf(length, sizeof length, "%04zX", octets);
    f.tlvs = std::string("1204") + length + std::string(2 * octets, '0');
    EXPECT_EQ(check(kSubmitSm, f.Hex()), octets == 1 || octets == 4 ? 0u : 0xC2u) << octets;
  }
  for (const char* free_size :
       {"038100050102030405", "02020003A01234", "14000001FF", "130C0000", "001E0003414200"}) {
    Fields f;
    f.tlvs = free_size;
    EXPECT_EQ(check(kSubmitSm, f.Hex()), 0u) << free_size;
  }

  // data_sm: longer addresses, the message in message_payload.
  const std::string data_sm_head = Text("") + "0101" + Text("4470000") + "0101";
  const std::string long_dest = Text(std::string(64, '1'));
  EXPECT_EQ(check(kDataSm, data_sm_head + long_dest + "000000" + "0424000148"), 0u);
  EXPECT_EQ(check(kDataSm, data_sm_head + Text(std::string(65, '1')) + "000000"), 0x0Bu);
  EXPECT_EQ(check(kDataSm, data_sm_head + long_dest + "400000" + "042400020541"), 0x01u);
  EXPECT_EQ(check(kDeliverSm, Fields().Hex()), kStatusInvalidCommandId);
}

TEST_F(CodecTest, TruncatedAndHostilePdusStayInBounds) {
  std::string full = Deliver(0x40, 0, "05000301020148",
                             "020A000223F0"
                             "0424FFFF");
  for (size_t cut = 0; cut <= full.size(); cut += 2) {
    Bytes pdu = FromHex(full.substr(0, cut));
    MessagePdu m;
    if (!ParseMessagePdu(pdu, m)) continue;
    DecodedMessage out;
    DecodeMessage(m, "SMPP - L", {}, &FakeStore, out);
  }
  // command_length larger than the octets given is read only as far as given.
  Bytes pdu = FromHex("0000FFFF00000005000000000000000100");
  MessagePdu m;
  ASSERT_TRUE(ParseMessagePdu(pdu, m));
  EXPECT_TRUE(m.short_message.empty());
  // A trailing zero counted outside sm_length is stepped over.
  pdu = FromHex(Deliver(0, 0, "41",
                        "00"
                        "020A000223F0"));
  ASSERT_TRUE(ParseMessagePdu(pdu, m));
  EXPECT_EQ(ToHex(m.tlvs), "020A000223F0");
}

TEST(SmppTextTest, SeptetsAndValidity) {
  std::vector<uint8_t> fifteen(15, 'a');
  std::string packed = PackSeptetsToHex(fifteen, 0);
  EXPECT_EQ(packed.size(), 28u);
  size_t pos = packed.size() - 2;
  EXPECT_EQ(gw::ParseHexByte(packed, pos) & 0x40, 0x40);
  std::vector<uint8_t> back;
  EXPECT_EQ(UnpackHexSeptets(packed, back, 0), 16u);
  EXPECT_EQ(back.back(), 0x20);  // the free bits read as a space
  std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o', 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(PackSeptetsToHex(hello, 0), "E8329BFD4697D9EC37");

  struct Validity {
    const char* in;
    const char* smpp;
  };
  // Numbers beyond a field carry into the larger ones, up to 99 days 23:59.
  for (Validity v : {Validity{"7d", "000007000000000R"}, Validity{" 12H", "000000120000000R"},
                     Validity{"30m", "000000003000000R"}, Validity{"0d", ""}, Validity{"5x", ""},
                     Validity{"h", ""}, Validity{"168h", "000007000000000R"},
                     Validity{"100m", "000000014000000R"}, Validity{"36H", "000001120000000R"},
                     Validity{"250d", "000099235900000R"}, Validity{"99999999m", "000099235900000R"}}) {
    EXPECT_EQ(ParseSmppValidity(v.in), v.smpp) << v.in;
  }
  struct Back {
    const char* smpp;
    const char* text;
  };
  // Several fields set: the whole time in minutes, which reads back the same.
  for (Back b : {Back{"000007000000000R", "7D"}, Back{"000000120000000R", "12H"},
                 Back{"000000003000000R", "30M"}, Back{"010000000000000R", ""},
                 Back{"000007000000000+", ""}, Back{"00x007000000000R", ""},
                 Back{"000001040000000R", "1680M"}, Back{"000000014000000R", "100M"}}) {
    EXPECT_EQ(FormatSmppValidity(b.smpp), b.text) << b.smpp;
    if (b.text[0] != '\0') {
      EXPECT_EQ(ParseSmppValidity(FormatSmppValidity(b.smpp)), b.smpp) << b.smpp;
    }
  }
}

TEST(SmppTextTest, ErrorTexts) {
  EXPECT_STREQ(ErrorTextFor(0), "Ok");
  EXPECT_STREQ(ErrorTextFor(0x58),
               "ERROR: Throttling error (ESME has exceeded allowed message limits)");
  EXPECT_STREQ(ErrorTextFor(-3),
               "ERROR: Timeout waiting for response from server or lost connection");
  EXPECT_STREQ(ErrorTextFor(0x09), "Unknown Error 00000009");
  EXPECT_STREQ(ErrorTextFor(0x10), "Unknown Error 00000010");
}

}  // namespace
}  // namespace oskelt
