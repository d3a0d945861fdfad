// What a request's client has brought lately: the slow-request floor of a
// connection server (core/connection_server.h) judges a request under way
// by it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gw {

// The window over which a request's client's recent rate is taken.
inline constexpr int64_t kRateWindowMs = 2000;

// What a request's client has brought lately, in bytes a second: from a
// mark a window (kRateWindowMs) or more before its last bytes up to them, or
// since the request began while it is younger than a window; nothing once
// nothing came for a window. So bytes sent early do not stand for a client
// that brings next to nothing now.
class RecentRate {
 public:
  // A request begins at now.
  void Begin(int64_t now);
  // A turn of it ended at now with bytes brought so far.
  void Saw(int64_t now, size_t bytes);
  // Bytes a second lately, at now with bytes brought so far.
  double PerSecond(int64_t now, size_t bytes) const;

 private:
  // The window judged begins at from, the next at mark; the last turn ended
  // at last. Each with the bytes brought by then.
  int64_t from_ms_ = 0;
  size_t from_bytes_ = 0;
  int64_t mark_ms_ = 0;
  size_t mark_bytes_ = 0;
  int64_t last_ms_ = 0;
  size_t last_bytes_ = 0;
};

}  // namespace gw
