#include "core/recent_rate.h"

#include <algorithm>

namespace gw {

void RecentRate::Begin(int64_t now) {
  *this = RecentRate();
  from_ms_ = mark_ms_ = last_ms_ = now;
}

void RecentRate::Saw(int64_t now, size_t bytes) {
  if (bytes != last_bytes_ && now - last_ms_ >= kRateWindowMs) {
    // The first bytes after a window or more of nothing: the window judged
    // is the last of that quiet.
    from_ms_ = now - kRateWindowMs;
    from_bytes_ = last_bytes_;
    mark_ms_ = now;
    mark_bytes_ = bytes;
  } else if (now - mark_ms_ >= kRateWindowMs) {
    from_ms_ = mark_ms_;
    from_bytes_ = mark_bytes_;
    mark_ms_ = now;
    mark_bytes_ = bytes;
  }
  last_ms_ = now;
  last_bytes_ = bytes;
}

double RecentRate::PerSecond(int64_t now, size_t bytes) const {
  if (now - last_ms_ >= kRateWindowMs) return 0;
  // Up to its last bytes (up to now while it has sent only its first), from
  // the mark a window or more before them: what came before it does not
  // count.
  const int64_t end = last_ms_ > from_ms_ ? last_ms_ : now;
  const int64_t span = std::max<int64_t>(end - from_ms_, 1);
  const size_t came = bytes > from_bytes_ ? bytes - from_bytes_ : 0;
  return static_cast<double>(came) * 1000.0 / static_cast<double>(span);
}

}  // namespace gw
