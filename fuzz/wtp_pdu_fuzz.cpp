// Feeds outside datagrams to the WSP library's WTP readers: the TPIs of a
// packet, a Nack's list, a Connect's answer and the reassembly of a
// segmented Result. The input is cut into datagrams at each 0xFF 0xFE pair.
// No read past a datagram, the reassembled Result never outgrows its buffer
// and every reply the reassembly asks for is a well-formed Ack or Nack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "wsp/wtp_pdu.h"
#include "wsp/wtp_session.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

void Datagram(varsk::WtpReassembly& r, const std::vector<uint8_t>& d) {
  for (size_t at = 0; at < d.size() && at < 8; ++at) {
    const varsk::WtpTpis tpis = varsk::ReadWtpTpis(d, at);
    if (tpis.ok) Check(tpis.end <= d.size());
  }
  Check(varsk::NackedPsns(d).size() + 4 <= std::max<size_t>(d.size(), 4));
  const varsk::WspConnectAnswer answer = varsk::ReadWspConnectAnswer(d);
  Check(answer.session_id.size() <= varsk::kMaxSessionIdLength);
  if (!varsk::IsResponderPacketOf(d, 0x0123)) return;
  const varsk::WtpReassembly::Step step = r.Take(d);
  if (!step.reply.empty()) {
    const uint8_t kind = varsk::WtpKind(step.reply[0]);
    Check(kind == varsk::kWtpAck || kind == varsk::kWtpNack);
    if (kind == varsk::kWtpNack) Check(step.reply.size() == 4u + step.reply[3]);
  }
  Check(r.result().size() <= varsk::kReassemblyBufferSize);
  if (r.whole()) Check(varsk::WspPduOfResult(r.result()).size() <= r.result().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varsk::WtpReassembly reassembly(0x0123);
  std::vector<uint8_t> datagram;
  for (size_t i = 0; i < size; ++i) {
    if (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE) {
      Datagram(reassembly, datagram);  // an exact copy: reading one past is caught
      datagram.clear();
      ++i;
      continue;
    }
    datagram.push_back(data[i]);
  }
  Datagram(reassembly, datagram);
  return 0;
}
