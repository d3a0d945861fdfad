// Coding of the SMPP message PDUs, the per-message work of every SMPP link:
// building submit_sm (text and binary) and deliver_sm, and decoding
// deliver_sm and submit_sm into the receive callbacks' arguments.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "smpp/message_decode.h"
#include "smpp/message_encode.h"
#include "smpp/pdu.h"

namespace {

std::string NoOption(std::string_view) {
  return {};
}

const char kText[] = "Your parcel 4711 arrives tomorrow between 10:00 and 12:00 [gate B].";

void BM_EncodeSubmitSmText(benchmark::State& state) {
  std::string data = kText;
  oskelt::SubmitArgs a;
  a.link = "SMPP - Bench";
  a.sender = "TIRZEL";
  a.recipient = "+447700900123";
  a.data = data.data();
  a.flags = 0x02;
  a.extra = "LocalUser=bench; ServiceType=CMT";
  oskelt::SubmitSettings s;
  s.option_reader = &NoOption;
  std::vector<uint8_t> buffer;
  uint32_t seq = 0;
  for (auto _ : state) {
    oskelt::PduWriter w(buffer);
    oskelt::SubmitInfo info;
    oskelt::BuildSubmitPdu(a, s, ++seq, w, info);
    benchmark::DoNotOptimize(w.Finish().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeSubmitSmText);

void BM_EncodeSubmitSmBinaryUdh(benchmark::State& state) {
  std::string data(2 * 134, 'A');
  oskelt::SubmitArgs a;
  a.sender = "447700900001";
  a.recipient = "447700900123";
  a.udh = "050003A70201";
  a.data = data.data();
  a.data_coding = 4;
  a.binary = true;
  oskelt::SubmitSettings s;
  s.option_reader = &NoOption;
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    oskelt::PduWriter w(buffer);
    oskelt::SubmitInfo info;
    oskelt::BuildSubmitPdu(a, s, 1, w, info);
    benchmark::DoNotOptimize(w.Finish().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeSubmitSmBinaryUdh);

void BM_EncodeDeliverSm(benchmark::State& state) {
  oskelt::DeliverArgs a;
  a.sender = "447700900123";
  a.recipient = "TIRZEL";
  a.data = kText;
  oskelt::DeliverSettings s;
  s.option_reader = &NoOption;
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    oskelt::PduWriter w(buffer);
    oskelt::BuildDeliverPdu(a, s, 1, w);
    benchmark::DoNotOptimize(w.Finish().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDeliverSm);

// The PDU the other side would send for the same message.
std::vector<uint8_t> Built(uint32_t command_id) {
  std::string data = kText;
  oskelt::SubmitArgs a;
  a.sender = "447700900123";
  a.recipient = "447700900001";
  a.data = data.data();
  oskelt::SubmitSettings s;
  s.option_reader = &NoOption;
  std::vector<uint8_t> buffer;
  oskelt::PduWriter w(buffer);
  oskelt::SubmitInfo info;
  oskelt::BuildSubmitPdu(a, s, 1, w, info);
  w.Finish();
  buffer[7] = static_cast<uint8_t>(command_id);
  return buffer;
}

void BM_DecodeDeliverSmText(benchmark::State& state) {
  const std::vector<uint8_t> pdu = Built(oskelt::kDeliverSm);
  oskelt::DecodeOptions o;
  o.track_receipts = false;
  oskelt::DecodedMessage out;
  for (auto _ : state) {
    oskelt::MessagePdu m;
    oskelt::ParseMessagePdu(pdu, m);
    oskelt::DecodeMessage(m, "SMPP - Bench", o, nullptr, out);
    benchmark::DoNotOptimize(out.message.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeDeliverSmText);

void BM_DecodeSubmitSmAtServer(benchmark::State& state) {
  const std::vector<uint8_t> pdu = Built(oskelt::kSubmitSm);
  oskelt::DecodeOptions o;
  o.server = true;
  oskelt::DecodedMessage out;
  for (auto _ : state) {
    oskelt::MessagePdu m;
    oskelt::ParseMessagePdu(pdu, m);
    oskelt::DecodeMessage(m, {}, o, nullptr, out);
    benchmark::DoNotOptimize(out.message.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeSubmitSmAtServer);

}  // namespace
