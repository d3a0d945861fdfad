#include "core/refused_logins.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "core/strings.h"
#include "platform/dravik/hmac.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"

namespace gw {
namespace {

std::string Folded(std::string_view user) {
  user = user.substr(0, kRefusedLoginUserKept);
  std::string folded(user);
  for (char& c : folded) c = CharToLower(c);
  return folded;
}

bool IsLocal(std::string_view address) {
  return platform::IsLocalAddress(address);
}

// The key of an account's turns without a lane in a run.
std::string CheckingKey(std::string_view client, std::string_view folded) {
  std::string key(client);
  key += '\n';
  key += folded;
  return key;
}

unsigned Plus(unsigned a, unsigned b) {
  return a > ~0u - b ? ~0u : a + b;
}

}  // namespace

std::string RefusedLoginLine(std::string_view client, const RefusedLogins::Refusal& refusal) {
  return StringPrintf("Refused log-in %u in a row from %.*s, answered after %u seconds",
                      refusal.count, static_cast<int>(client.size()), client.data(),
                      static_cast<unsigned>(refusal.delay.count() / 1000));
}

std::chrono::seconds RefusalDelay(unsigned refusals) {
  return std::chrono::seconds(std::min(refusals, kMaxRefusalDelaySeconds));
}

bool RefusedLogins::Account::Knows(uint64_t password) const {
  return std::find(passwords.begin(), passwords.begin() + passwords_kept, password) !=
         passwords.begin() + passwords_kept;
}

void RefusedLogins::Account::Keep(uint64_t password) {
  passwords[next_password] = password;
  next_password = static_cast<uint8_t>((next_password + 1) % passwords.size());
  if (passwords_kept < passwords.size()) ++passwords_kept;
}

RefusedLogins::Account* RefusedLogins::Run::Find(std::string_view folded) {
  for (Account& a : accounts) {
    if (a.user == folded) return &a;
  }
  return nullptr;
}

unsigned RefusedLogins::Run::Count() const {
  unsigned n = others_count;
  for (const Account& a : accounts) n = Plus(n, a.count);
  return n;
}

bool RefusedLogins::Run::Over(int64_t now) const {
  return now >= last_ms + kRefusedLoginQuietMs && now >= lane.next_ms;
}

bool RefusedLogins::Run::HeldAsAWhole() const {
  if (this_host) return false;
  if (accounts.size() + others >= kRefusedLoginAnyAccountsHeld) return true;
  return static_cast<size_t>(std::count_if(accounts.begin(), accounts.end(), [](const Account& a) {
           return a.GuessedAt();
         })) >= kRefusedLoginAccountsHeld;
}

RefusedLogins::RefusedLogins(size_t max_clients, IsThisHost is_this_host)
    : max_clients_(std::max<size_t>(max_clients, 1)),
      is_this_host_(is_this_host ? std::move(is_this_host) : IsThisHost(IsLocal)) {
  std::random_device random;
  for (size_t i = 0; i < key_.size(); i += sizeof(unsigned)) {
    const unsigned r = random();
    std::memcpy(key_.data() + i, &r, std::min(sizeof r, key_.size() - i));
  }
}

// The password's HMAC under the process's key, its first 64 bits.
uint64_t RefusedLogins::Digest(std::string_view password) const {
  const auto mac = platform::GenerateHMAC(
      key_, std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
  uint64_t digest = 0;
  for (size_t i = 0; i < 16; ++i) {
    const char c = mac[i];
    digest = digest << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  return digest;
}

RefusedLogins::Run* RefusedLogins::Live(std::string_view client, int64_t now) {
  auto it = runs_.find(std::string(client));
  if (it == runs_.end()) return nullptr;
  if (it->second.Over(now)) {
    Forget(it);
    return nullptr;
  }
  return &it->second;
}

void RefusedLogins::Forget(std::unordered_map<std::string, Run>::iterator it) {
  by_age_.erase(it->second.age);
  runs_.erase(it);
}

std::chrono::milliseconds RefusedLogins::TakeTurn(Lane& lane, uint64_t id, int64_t now) {
  if (now < lane.turn_ms && lane.turn_id != id) {
    return std::chrono::milliseconds(std::min(lane.turn_ms - now, kLoginTurnPollMs));
  }
  lane.turn_ms = now + kLoginTurnLeaseMs;
  lane.turn_id = id;
  return std::chrono::milliseconds(0);
}

RefusedLogins::Lane* RefusedLogins::CheckingLane(std::string_view client, std::string_view folded,
                                                 int64_t now) {
  while (!checking_by_age_.empty()) {
    auto oldest = checking_.find(checking_by_age_.front());
    if (oldest->second.lane.turn_ms > now) break;
    checking_.erase(oldest);
    checking_by_age_.pop_front();
  }
  std::string key = CheckingKey(client, folded);
  auto it = checking_.find(key);
  if (it == checking_.end()) {
    if (checking_.size() >= max_clients_) {
      // The order is by the last look, not quite by lease: a full table is
      // swept whole.
      for (auto c = checking_.begin(); c != checking_.end();) {
        if (c->second.lane.turn_ms > now) {
          ++c;
          continue;
        }
        checking_by_age_.erase(c->second.age);
        c = checking_.erase(c);
      }
      if (checking_.size() >= max_clients_) return nullptr;
    }
    it = checking_.emplace(std::move(key), Checking{}).first;
    it->second.age = checking_by_age_.insert(checking_by_age_.end(), it->first);
  } else {
    // Looked at last: its turn is taken anew, or one waits for it.
    checking_by_age_.splice(checking_by_age_.end(), checking_by_age_, it->second.age);
  }
  return &it->second.lane;
}

void RefusedLogins::EndChecking(std::string_view client, std::string_view folded) {
  auto it = checking_.find(CheckingKey(client, folded));
  if (it == checking_.end()) return;
  checking_by_age_.erase(it->second.age);
  checking_.erase(it);
}

std::chrono::milliseconds RefusedLogins::Wait(std::string_view client, std::string_view user,
                                              std::string_view password) {
  const std::string folded = Folded(user);
  std::string name_and_password = folded;
  name_and_password += '\0';
  name_and_password += password;
  const uint64_t id = Digest(name_and_password);
  const int64_t now = platform::MonotonicMs();
  std::lock_guard lock(mu_);
  Lane* lane = nullptr;
  if (Run* run = Live(client, now)) {
    Account* account = run->Find(folded);
    const bool whole = run->HeldAsAWhole();
    const int64_t until =
        std::max(account ? account->lane.next_ms : 0, whole ? run->lane.next_ms : 0);
    if (now < until) return std::chrono::milliseconds(until - now);
    lane = whole ? &run->lane : account ? &account->lane : nullptr;
  }
  if (!lane) lane = CheckingLane(client, folded, now);
  if (!lane) return std::chrono::milliseconds(0);
  return TakeTurn(*lane, id, now);
}

RefusedLogins::Refusal RefusedLogins::Refuse(std::string_view client, std::string_view user,
                                             std::string_view password, const DelayOf& delay_of) {
  std::string folded = Folded(user);
  const uint64_t digest = Digest(password);
  // Asked before the lock: it may read the interfaces' addresses.
  const bool this_host = is_this_host_(client);
  const int64_t now = platform::MonotonicMs();
  std::lock_guard lock(mu_);
  Run* run = Live(client, now);
  if (!run) {
    if (runs_.size() >= max_clients_) Forget(runs_.find(by_age_.front()));
    auto it = runs_.emplace(std::string(client), Run{}).first;
    it->second.age = by_age_.insert(by_age_.end(), it->first);
    run = &it->second;
  } else {
    by_age_.splice(by_age_.end(), by_age_, run->age);
  }
  run->this_host = this_host;
  run->last_ms = now;
  // The account goes last, as the one refused most recently; the one
  // refused longest ago makes room for it when the run keeps no more.
  Account account;
  if (Account* found = run->Find(folded)) {
    account = std::move(*found);
    run->accounts.erase(run->accounts.begin() + (found - run->accounts.data()));
  } else {
    account.user = std::move(folded);
    if (run->accounts.size() >= kRefusedLoginAccountsKept) {
      ++run->others;
      run->others_count = Plus(run->others_count, run->accounts.front().count);
      run->accounts.erase(run->accounts.begin());
    }
  }
  Refusal r;
  r.repeat = account.Knows(digest);
  if (!r.repeat) {
    account.count = Plus(account.count, 1);
    account.Keep(digest);
    // One password tried at several accounts.
    for (Account& other : run->accounts) {
      if (other.Knows(digest)) other.shared = account.shared = true;
    }
  }
  run->accounts.push_back(std::move(account));
  Account& a = run->accounts.back();
  EndChecking(client, a.user);

  r.count = run->HeldAsAWhole() ? run->Count() : a.count;
  r.delay = delay_of ? delay_of(r.count)
                     : std::chrono::duration_cast<std::chrono::milliseconds>(RefusalDelay(r.count));
  // A repeat waits out its own answer's delay in the account's lane only.
  for (Lane* lane : {&a.lane, &run->lane}) {
    if (!r.repeat || lane == &a.lane) {
      lane->next_ms = std::max(lane->next_ms, now + r.delay.count());
    }
    lane->turn_ms = 0;
  }
  return r;
}

void RefusedLogins::Accept(std::string_view client, std::string_view user) {
  const std::string folded = Folded(user);
  const int64_t now = platform::MonotonicMs();
  std::lock_guard lock(mu_);
  EndChecking(client, folded);
  Run* run = Live(client, now);
  if (!run) return;
  run->lane.turn_ms = 0;  // the next log-in may be checked
  if (Account* a = run->Find(folded)) {
    run->accounts.erase(run->accounts.begin() + (a - run->accounts.data()));
  }
  if (run->accounts.empty() && run->others == 0) Forget(runs_.find(std::string(client)));
}

unsigned RefusedLogins::Count(std::string_view client) const {
  const int64_t now = platform::MonotonicMs();
  std::lock_guard lock(mu_);
  auto it = runs_.find(std::string(client));
  if (it == runs_.end()) return 0;
  return it->second.Over(now) ? 0 : it->second.Count();
}

size_t RefusedLogins::size() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

void RefusedLogins::Clear() {
  std::lock_guard lock(mu_);
  runs_.clear();
  by_age_.clear();
  checking_.clear();
  checking_by_age_.clear();
}

}  // namespace gw
