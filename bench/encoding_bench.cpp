// Septet packing and unpacking of full 160-character messages, and UTF-8 to
// GSM conversion, the per-message work of every SMS link.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/gsm7.h"

namespace {

// 160 septets of ordinary text with a few extension characters.
std::string MessageText() {
  std::string text;
  const std::string words = "Meet me at 10:30 [room 4] - bring the {report} & 5\xE2\x82\xAC. ";
  while (text.size() < 400) text += words;
  std::vector<uint8_t> septets(160);
  septets.resize(gw::Utf8ToGsm(text, septets, 160));
  std::string out;
  gw::GsmToUtf8(septets, out, 1000);
  return out;
}

std::vector<uint8_t> MessageSeptets() {
  std::vector<uint8_t> septets(160);
  septets.resize(gw::Utf8ToGsm(MessageText(), septets, 160));
  return septets;
}

void BM_PackSeptets160(benchmark::State& state) {
  const auto septets = MessageSeptets();
  for (auto _ : state) {
    std::string hex = gw::PackSeptetsToHex(septets, 0);
    benchmark::DoNotOptimize(hex);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackSeptets160);

void BM_UnpackSeptets160(benchmark::State& state) {
  const std::string hex = gw::PackSeptetsToHex(MessageSeptets(), 0);
  std::vector<uint8_t> septets(gw::kMaxUnpackedSeptets);
  for (auto _ : state) {
    size_t n = gw::UnpackHexSeptets(hex, septets, 0);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(septets.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnpackSeptets160);

void BM_UnpackSeptetsToUtf8_160(benchmark::State& state) {
  const std::string hex = gw::PackSeptetsToHex(MessageSeptets(), 0);
  std::string text;
  for (auto _ : state) {
    size_t n = gw::UnpackHexSeptetsToUtf8(hex, text, 0, 1000);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnpackSeptetsToUtf8_160);

void BM_Utf8ToGsm160(benchmark::State& state) {
  const std::string text = MessageText();
  std::vector<uint8_t> septets(200);
  for (auto _ : state) {
    size_t n = gw::Utf8ToGsm(text, septets, 0);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(septets.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Utf8ToGsm160);

void BM_RequiresUnicode160(benchmark::State& state) {
  const std::string text = MessageText();
  for (auto _ : state) benchmark::DoNotOptimize(gw::UTF8StringRequiresUnicodeEncoding(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequiresUnicode160);

}  // namespace
