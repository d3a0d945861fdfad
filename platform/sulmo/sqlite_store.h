// The SQLite files behind libsulmo: one pool of connections per file, each
// connection keeping its prepared statements, WAL mode so that many threads and
// several processes read and write at once.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::sulmo {

// File names in the program directory.
inline constexpr const char* kAccountFileName = "SMSUSERS.DB";
inline constexpr const char* kMessageIdFileName = "SMSCMSGID.DB";
inline constexpr const char* kNotificationFileName = "MMSNOTIFY.DB";
inline constexpr const char* kOperatorFileName = "OPERATORS.DB";

// A store: its file name in the program directory and the statements that
// create its tables when they are missing.
struct StoreFile {
  const char* file_name;
  const char* schema;
};

// One open connection and its prepared statements.
class Connection {
 public:
  static constexpr std::size_t kMaxStatements = 8;

  Connection(sqlite3* db, std::string path, uint64_t generation);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  const std::string& path() const { return path_; }
  uint64_t generation() const { return generation_; }
  bool broken() const { return broken_; }
  // The statement of this slot, prepared from sql on first use; nullptr when it
  // cannot be prepared (reported, and the connection is marked broken).
  sqlite3_stmt* Statement(std::size_t slot, const char* sql);
  // A connection that met a corrupt file or an I/O error is closed, not reused.
  void MarkBroken() { broken_ = true; }

 private:
  sqlite3* db_;
  std::string path_;
  uint64_t generation_;
  bool broken_ = false;
  std::array<sqlite3_stmt*, kMaxStatements> statements_{};
};

// A connection borrowed from its file's pool; given back when the lease ends.
class Lease {
 public:
  Lease() = default;
  explicit Lease(std::unique_ptr<Connection> c) : conn_(std::move(c)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();
  explicit operator bool() const { return conn_ != nullptr; }
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

 private:
  void GiveBack();
  std::unique_ptr<Connection> conn_;
};

// Borrows a connection to the store's file in the program directory; the file
// and its tables are created when missing. An empty lease when the file cannot
// be used (the reason went to the error stream).
Lease Acquire(const StoreFile& store);

// sqlite3_step with failures reported; a failure other than a busy file marks
// the connection broken. Returns the result code.
int Step(Connection& c, sqlite3_stmt* s);

// Reports a failure of the file at path on the error stream; a text repeated
// for the same file is written at most once a minute.
void Report(const std::string& path, std::string_view what);

// Resets a statement and clears its parameters at the end of a scope.
class StatementScope {
 public:
  explicit StatementScope(sqlite3_stmt* s) : s_(s) {}
  ~StatementScope() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

 private:
  sqlite3_stmt* s_;
};

// Binds text of at most max_bytes bytes (null binds ""). The text must outlive
// the statement's use.
void BindText(sqlite3_stmt* s, int index, const char* text, std::size_t max_bytes);

// Copies a text column into a caller's buffer, zero-terminated and cut to
// size - 1 bytes. Nothing happens without a buffer.
void CopyColumn(sqlite3_stmt* s, int column, char* buffer, int size);
// Copies text into a caller's buffer the same way.
void CopyOut(std::string_view text, char* buffer, int size);

// Store retention: entries older than this are purged.
inline constexpr int64_t kRetentionSeconds = 7 * 24 * 3600;

// Deletes entries older than the retention now and then: at the first call for
// a file and then once an hour (sooner while a backlog remains). purge_sql
// takes the cut-off time (seconds since 1970) as ?1 and deletes at most
// kPurgeBatch rows.
inline constexpr int kPurgeBatch = 10000;
void PurgeNowAndThen(Connection& c, std::size_t slot, const char* purge_sql);

// Runs fn and turns any exception into on_failure: nothing throws across the
// library's C entry points.
template <typename R, typename Fn>
R NoThrow(R on_failure, Fn&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return on_failure;
  }
}

}  // namespace platform::sulmo
