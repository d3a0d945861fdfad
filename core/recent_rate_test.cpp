#include "core/recent_rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/connection_server.h"

namespace gw {
namespace {

// What a client brought: turns that ended at ms with bytes held; judged at
// at_ms, whether it brings less than the floor lately.
struct RateCase {
  const char* name;
  std::vector<std::pair<int64_t, size_t>> turns;
  int64_t at_ms;
  bool below_floor;
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.name;
}

class RecentRateTest : public ::testing::TestWithParam<RateCase> {};

// A request's rate is what its client brought over its last window: bytes
// sent early do not stand for a client that brings next to nothing now.
TEST_P(RecentRateTest, BytesSentEarlyDoNotStandForWhatComesNow) {
  const RateCase& c = GetParam();
  RecentRate rate;
  rate.Begin(0);
  size_t held = 0;
  for (const auto& [ms, bytes] : c.turns) {
    rate.Saw(ms, bytes);
    held = bytes;
  }
  EXPECT_EQ(rate.PerSecond(c.at_ms, held) < kFloorBytesPerSecond, c.below_floor)
      << rate.PerSecond(c.at_ms, held);
}

// A client that sends its first bytes, then per_second bytes each second
// from from_ms to to_ms.
std::vector<std::pair<int64_t, size_t>> Trickle(size_t first, int64_t from_ms, int64_t to_ms,
                                                size_t per_second = 300) {
  std::vector<std::pair<int64_t, size_t>> turns{{0, first}};
  for (int64_t ms = from_ms; ms <= to_ms; ms += 1000) {
    turns.emplace_back(ms, turns.back().second + per_second);
  }
  return turns;
}

INSTANTIATE_TEST_SUITE_P(
    Clients, RecentRateTest,
    ::testing::Values(
        // Younger than a window: what it brought since it began.
        RateCase{"YoungWithAGoodStart", {{0, 64 << 10}}, 1500, false},
        RateCase{"YoungWithOneByte", {{0, 1}}, 1500, true},
        // 64 KB at once, then nothing: below once a window has passed.
        RateCase{"StoppedAfterAGoodStart", {{0, 64 << 10}}, kRateWindowMs, true},
        // 64 KB at once, then 100 bytes a second: below within two windows,
        // however long the average since its start stays above.
        RateCase{"TricklesBelowAfterAGoodStart", Trickle(64 << 10, 1000, 4000, 100), 4500, true},
        // 300 bytes a second after 64 KB, and after a pause.
        RateCase{"TricklesAboveAfterAGoodStart", Trickle(64 << 10, 1000, 9000), 9500, false},
        RateCase{"TricklesAboveAfterAPause", Trickle(64 << 10, 30000, 34000), 34500, false}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gw
