// The places (directories) where files could not be written, with the
// writes refused there since: an outage (a full disk, a failing device, a
// directory the program may not write) is told once when it begins and once
// more when it ends, with the number of writes refused in between, never
// once a refused write. A write that works in another place says nothing of
// this one. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace gw {

class WriteOutages {
 public:
  // Notes a refused write; true when the place was writable before (the
  // outage begins: tell it).
  bool Failed(const std::string& place);
  // Notes a write that worked; the writes refused before when the place was
  // failing (the outage ends: tell it), else nullopt. Takes no lock while no
  // place fails.
  std::optional<uint32_t> Written(const std::string& place);
  // Whether some place fails now.
  bool Any() const { return count_.load(std::memory_order_relaxed) != 0; }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, uint32_t> failing_;
  // failing_.size(), read without the lock on every write.
  std::atomic<size_t> count_{0};
};

}  // namespace gw
