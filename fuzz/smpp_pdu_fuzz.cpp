// Feeds outside bytes to the SMPP decoders: a received PDU split into its
// fields and decoded for the receive callbacks (client and server role), the
// server's check of a submission, the TLV walk and the response reader; and, read as text, the UDH, data and
// extra parameters of a submit, which come from queue files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "smpp/message_decode.h"
#include "smpp/message_encode.h"
#include "smpp/pdu.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool Lookup(std::string_view, std::string_view smsc_id, std::string& gateway_id,
            std::string& local_user, std::string& sender, std::string& recipient) {
  if (smsc_id.size() % 2) return false;
  gateway_id = "GW";
  local_user = "user";
  sender = "S";
  recipient = "R";
  return true;
}

std::string Entry(std::string_view name) {
  if (name.empty()) return {};
  switch (name[0] % 4) {
    case 0:
      return "1401,String,7";
    case 1:
      return "1402,Integer," + std::to_string(name.size());
    case 2:
      return "1403";
    default:
      return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> pdu(data + 1, size - 1);

  oskelt::MessagePdu m;
  if (oskelt::ParseMessagePdu(pdu, m)) {
    oskelt::DecodeOptions o;
    o.server = mode & 1;
    o.gsm_pack_receive = mode & 2;
    o.charset = (mode & 4) ? oskelt::SmscCharset::kLatin1 : oskelt::SmscCharset::kDefault;
    o.null_remap = (mode & 8) ? 0x7F : 0;
    o.track_receipts = mode & 16;
    o.default_del_receipt = mode & 32;
    oskelt::DecodedMessage out;
    oskelt::DecodeMessage(m, "SMPP - Fuzz", o, &Lookup, out);
    Check(out.extra.size() <= oskelt::kMaxExtraText + oskelt::kMaxReceivedOptionsText + 4);
    Check(out.udh.size() % 2 == 0);
    Check(out.message.find('\0') == std::string::npos || out.binary);
  }
  // What the server's check lets through has its addresses within their SMPP
  // sizes, its whole short_message, times of the SMPP form, its message in
  // one body only, and its fixed-size options of their size.
  if (oskelt::CheckServerSubmit(pdu) == 0) {
    Check(oskelt::ParseMessagePdu(pdu, m));
    const size_t address_max = m.header.command_id == oskelt::kDataSm ? 64 : 20;
    Check(m.source_addr.size() <= address_max && m.destination_addr.size() <= address_max);
    Check(m.short_message.size() == m.sm_length);
    for (std::string_view t : {m.schedule_delivery_time, m.validity_period}) {
      Check(t.empty() || (t.size() == 16 && (t[15] == 'R' || t[15] == '+' || t[15] == '-') &&
                          t.find_first_not_of("0123456789") == 15));
    }
    bool payload = false;
    oskelt::ForEachTlv(m.tlvs, [&](const oskelt::Tlv& t) {
      if (t.tag == oskelt::kTagMessagePayload && !t.value.empty()) payload = true;
      if (t.tag == oskelt::kTagSarMsgRefNum || t.tag == 0x0204) Check(t.value.size() == 2);
      if (t.tag == oskelt::kTagSarTotalSegments || t.tag == 0x020D) Check(t.value.size() == 1);
    });
    Check(m.sm_length == 0 || !payload);
  }
  size_t tlvs = 0;
  oskelt::ForEachTlv(pdu, [&](const oskelt::Tlv& t) {
    Check(t.value.data() >= pdu.data() &&
          t.value.data() + t.value.size() <= pdu.data() + pdu.size());
    ++tlvs;
  });
  Check(oskelt::ResponseMessageId(pdu).size() <= oskelt::kMaxMessageIdChars);

  // The same bytes as the text fields of a submit: UDH, data, extra.
  std::string_view text(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  const size_t a = text.size() / 3;
  std::string udh(text.substr(0, a));
  std::string message(text.substr(a, a));
  std::string extra(text.substr(2 * a));
  oskelt::SubmitArgs args;
  args.sender = "+4470000";
  args.recipient = "4471111";
  args.udh = udh;
  args.data = message.data();
  args.data_coding = (mode & 64) ? 0 : 4;
  args.binary = mode & 128;
  args.flags = mode;
  args.extra = extra;
  oskelt::SubmitSettings s;
  s.use_tlv = mode & 2;
  s.wdp_adaptation = mode & 4;
  s.gsm_pack = mode & 8;
  s.long_sms_alt = mode & 16;
  s.truncate = mode & 32 ? 20 : 0;
  s.insert_sender_callback = true;
  s.default_options = extra;
  s.option_reader = &Entry;
  std::vector<uint8_t> buffer;
  oskelt::PduWriter w(buffer);
  oskelt::SubmitInfo info;
  oskelt::BuildSubmitPdu(args, s, 1, w, info);
  std::span<const uint8_t> built = w.Finish();
  oskelt::MessagePdu back;
  Check(oskelt::ParseMessagePdu(built, back));
  return 0;
}
