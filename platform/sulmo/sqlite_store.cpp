#include "platform/sulmo/sqlite_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/program_dir.h"

namespace platform::sulmo {
namespace {

constexpr int kBusyTimeoutMs = 15000;
constexpr std::size_t kMaxIdlePerFile = 32;
constexpr int64_t kPurgeIntervalMs = 3600 * 1000;
constexpr int64_t kReportRepeatMs = 60 * 1000;
// A file that two processes set up at the same moment can be busy for longer
// than the busy handler covers while its journal mode changes.
constexpr int kSetupAttempts = 40;

struct Pool {
  std::vector<std::unique_ptr<Connection>> idle;
  bool purge_scheduled = false;
  int64_t next_purge_ms = 0;
};

struct LastReport {
  std::string text;
  int64_t at_ms = 0;
};

struct Registry {
  std::mutex mu;
  uint64_t generation = 0;  // the fork generation the pools belong to
  std::map<std::string, Pool, std::less<>> pools;
  std::map<std::string, LastReport, std::less<>> reports;
};

// Counts the forks this process came out of: a child must neither use nor
// close the connections it inherited from its parent.
std::atomic<uint64_t> g_fork_generation{0};

Registry& Reg();

void BeforeFork() {
  Reg().mu.lock();
}
void AfterForkParent() {
  Reg().mu.unlock();
}
void AfterForkChild() {
  g_fork_generation.fetch_add(1);
  Reg().mu.unlock();
}

Registry& Reg() {
  static Registry registry;
  static const bool hooked = [] {
    pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
    return true;
  }();
  (void)hooked;
  return registry;
}

uint64_t ForkGeneration() {
  return g_fork_generation.load(std::memory_order_relaxed);
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsBusy(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::unique_ptr<Connection> OpenConnection(const std::string& path, const char* schema,
                                           uint64_t generation) {
  // The stores hold account passwords: a new file is the owner's alone (the
  // store's journal files take the same mode).
  const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (made >= 0) ::close(made);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Report(path,
           std::string("cannot be opened: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return nullptr;
  }
  auto conn = std::make_unique<Connection>(db, path, generation);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The files hold only our own tables: refuse anything a foreign or damaged
  // schema could smuggle in.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);

  std::string setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; ";
  setup += schema;
  for (int attempt = 1;; ++attempt) {
    char* err = nullptr;
    rc = sqlite3_exec(db, setup.c_str(), nullptr, nullptr, &err);
    std::string text = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    if (rc == SQLITE_OK) break;
    if (IsBusy(rc) && attempt < kSetupAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      continue;
    }
    Report(path, "cannot be used: " + text);
    return nullptr;
  }
  return conn;
}

}  // namespace

Connection::Connection(sqlite3* db, std::string path, uint64_t generation)
    : db_(db), path_(std::move(path)), generation_(generation) {}

Connection::~Connection() {
  // Inherited across fork: the parent still uses this connection.
  if (generation_ != ForkGeneration()) return;
  for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

sqlite3_stmt* Connection::Statement(std::size_t slot, const char* sql) {
  if (slot >= statements_.size()) return nullptr;
  if (!statements_[slot]) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK || !s) {
      Report(path_, std::string("cannot be used: ") + sqlite3_errmsg(db_));
      sqlite3_finalize(s);
      broken_ = true;
      return nullptr;
    }
    statements_[slot] = s;
  }
  return statements_[slot];
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    GiveBack();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() {
  GiveBack();
}

void Lease::GiveBack() {
  if (!conn_) return;
  std::unique_ptr<Connection> c = std::move(conn_);
  if (c->broken() || c->generation() != ForkGeneration()) return;
  Registry& reg = Reg();
  {
    std::lock_guard<std::mutex> lock(reg.mu);
    if (reg.generation == c->generation()) {
      Pool& pool = reg.pools[c->path()];
      if (pool.idle.size() < kMaxIdlePerFile) {
        pool.idle.push_back(std::move(c));
        return;
      }
    }
  }
  // c is closed here, outside the lock.
}

Lease Acquire(const StoreFile& store) {
  std::string path = ProgramPath(store.file_name);
  uint64_t generation = ForkGeneration();
  Registry& reg = Reg();
  {
    std::lock_guard<std::mutex> lock(reg.mu);
    if (reg.generation != generation) {
      // First use after a fork: forget (without closing) what the parent had.
      for (auto& entry : reg.pools) entry.second.idle.clear();
      reg.generation = generation;
    }
    auto it = reg.pools.find(path);
    if (it != reg.pools.end() && !it->second.idle.empty()) {
      Lease lease(std::move(it->second.idle.back()));
      it->second.idle.pop_back();
      return lease;
    }
  }
  return Lease(OpenConnection(path, store.schema, generation));
}

int Step(Connection& c, sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  Report(c.path(), sqlite3_errmsg(c.db()));
  int primary = rc & 0xff;
  if (!IsBusy(rc) && primary != SQLITE_CONSTRAINT && primary != SQLITE_INTERRUPT) c.MarkBroken();
  return rc;
}

void Report(const std::string& path, std::string_view what) {
  int64_t now = SteadyMs();
  Registry& reg = Reg();
  {
    std::lock_guard<std::mutex> lock(reg.mu);
    LastReport& last = reg.reports[path];
    if (last.text == what && last.at_ms != 0 && now - last.at_ms < kReportRepeatMs) return;
    last.text.assign(what);
    last.at_ms = now;
  }
  std::fprintf(stderr, "sulmo: %s: %.*s\n", path.c_str(), static_cast<int>(what.size()),
               what.data());
}

void BindText(sqlite3_stmt* s, int index, const char* text, std::size_t max_bytes) {
  std::size_t n = text ? strnlen(text, max_bytes) : 0;
  sqlite3_bind_text(s, index, text ? text : "", static_cast<int>(n), SQLITE_STATIC);
}

void CopyOut(std::string_view text, char* buffer, int size) {
  if (!buffer || size <= 0) return;
  std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

void CopyColumn(sqlite3_stmt* s, int column, char* buffer, int size) {
  const unsigned char* text = sqlite3_column_text(s, column);
  int bytes = sqlite3_column_bytes(s, column);
  if (!text || bytes < 0) bytes = 0;
  CopyOut(std::string_view(text ? reinterpret_cast<const char*>(text) : "",
                           static_cast<std::size_t>(bytes)),
          buffer, size);
}

void PurgeNowAndThen(Connection& c, std::size_t slot, const char* purge_sql) {
  int64_t mono = MonotonicMs();
  Registry& reg = Reg();
  {
    std::lock_guard<std::mutex> lock(reg.mu);
    Pool& pool = reg.pools[c.path()];
    if (pool.purge_scheduled && mono < pool.next_purge_ms) return;
    pool.purge_scheduled = true;
    pool.next_purge_ms = mono + kPurgeIntervalMs;
  }
  sqlite3_stmt* s = c.Statement(slot, purge_sql);
  if (!s) return;
  StatementScope scope(s);
  sqlite3_bind_int64(s, 1, UnixSeconds(Now()) - kRetentionSeconds);
  if (Step(c, s) != SQLITE_DONE) return;
  if (sqlite3_changes(c.db()) >= kPurgeBatch) {
    // A backlog remains: the next call takes the next batch.
    std::lock_guard<std::mutex> lock(reg.mu);
    reg.pools[c.path()].next_purge_ms = mono;
  }
}

}  // namespace platform::sulmo
