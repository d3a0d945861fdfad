#include "core/refused_logins.h"

#include <algorithm>

#include "platform/os/clock.h"
#include "platform/os/dir_list.h"

namespace gw {

std::chrono::seconds RefusalDelay(unsigned refusals) {
  return std::chrono::seconds(std::min(refusals, kMaxRefusalDelaySeconds));
}

RefusedLogins::RefusedLogins(size_t max_clients) : max_clients_(std::max<size_t>(max_clients, 1)) {}

std::chrono::milliseconds RefusedLogins::Wait(std::string_view client) {
  const int64_t now = platform::MonotonicMs();
  std::lock_guard lock(mu_);
  auto it = runs_.find(std::string(client));
  if (it == runs_.end()) return std::chrono::milliseconds(0);
  Run& run = it->second;
  if (now < run.next_ms) return std::chrono::milliseconds(run.next_ms - now);
  if (now < run.turn_ms) {
    return std::chrono::milliseconds(std::min(run.turn_ms - now, kLoginTurnPollMs));
  }
  run.turn_ms = now + kLoginTurnLeaseMs;
  return std::chrono::milliseconds(0);
}

RefusedLogins::Refusal RefusedLogins::Refuse(std::string_view client, std::string_view user,
                                             const DelayOf& delay_of) {
  user = user.substr(0, kRefusedLoginUserKept);
  const int64_t now = platform::MonotonicMs();
  std::lock_guard lock(mu_);
  auto it = runs_.find(std::string(client));
  if (it == runs_.end()) {
    if (runs_.size() >= max_clients_) {
      runs_.erase(by_age_.front());
      by_age_.pop_front();
    }
    it = runs_.emplace(std::string(client), Run{}).first;
    it->second.user = std::string(user);
    it->second.age = by_age_.insert(by_age_.end(), it->first);
  } else {
    by_age_.splice(by_age_.end(), by_age_, it->second.age);
    if (!platform::EqualsNoCase(it->second.user, user)) it->second.mixed = true;
  }
  Run& run = it->second;
  if (run.count < ~0u) ++run.count;
  Refusal r;
  r.count = run.count;
  r.delay = delay_of
                ? delay_of(run.count)
                : std::chrono::duration_cast<std::chrono::milliseconds>(RefusalDelay(run.count));
  run.next_ms = std::max(run.next_ms, now + r.delay.count());
  run.turn_ms = 0;
  return r;
}

void RefusedLogins::Accept(std::string_view client, std::string_view user) {
  user = user.substr(0, kRefusedLoginUserKept);
  std::lock_guard lock(mu_);
  auto it = runs_.find(std::string(client));
  if (it == runs_.end()) return;
  if (it->second.mixed || !platform::EqualsNoCase(it->second.user, user)) {
    it->second.turn_ms = 0;  // the next log-in may be checked
    return;
  }
  by_age_.erase(it->second.age);
  runs_.erase(it);
}

unsigned RefusedLogins::Count(std::string_view client) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(std::string(client));
  return it == runs_.end() ? 0 : it->second.count;
}

size_t RefusedLogins::size() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

void RefusedLogins::Clear() {
  std::lock_guard lock(mu_);
  runs_.clear();
  by_age_.clear();
}

}  // namespace gw
