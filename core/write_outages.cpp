#include "core/write_outages.h"

namespace gw {

bool WriteOutages::Failed(const std::string& place) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, began] = failing_.try_emplace(place, 0);
  ++it->second;
  count_.store(failing_.size(), std::memory_order_relaxed);
  return began;
}

std::optional<uint32_t> WriteOutages::Written(const std::string& place) {
  if (!Any()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failing_.find(place);
  if (it == failing_.end()) return std::nullopt;
  const uint32_t refused = it->second;
  failing_.erase(it);
  count_.store(failing_.size(), std::memory_order_relaxed);
  return refused;
}

}  // namespace gw
