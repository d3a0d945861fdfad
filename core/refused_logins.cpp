#include "core/refused_logins.h"

#include <algorithm>

#include "platform/os/dir_list.h"

namespace gw {

std::chrono::seconds RefusalDelay(unsigned refusals) {
  return std::chrono::seconds(std::min(refusals, kMaxRefusalDelaySeconds));
}

RefusedLogins::RefusedLogins(size_t max_clients) : max_clients_(std::max<size_t>(max_clients, 1)) {}

unsigned RefusedLogins::Refuse(std::string_view client, std::string_view user) {
  user = user.substr(0, kRefusedLoginUserKept);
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
  return run.count;
}

void RefusedLogins::Accept(std::string_view client, std::string_view user) {
  user = user.substr(0, kRefusedLoginUserKept);
  std::lock_guard lock(mu_);
  auto it = runs_.find(std::string(client));
  if (it == runs_.end() || it->second.mixed || !platform::EqualsNoCase(it->second.user, user)) {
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
