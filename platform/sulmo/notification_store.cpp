// MMS notifications already seen: (link name, content location) with the time
// it was recorded. Link names compare without regard to case, locations exactly.
#include "platform/os/clock.h"
#include "platform/sulmo/sqlite_store.h"
#include "platform/sulmo/sulmo_api.h"

namespace platform::sulmo {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS notifications("
    "link TEXT NOT NULL COLLATE NOCASE, location TEXT NOT NULL, added INTEGER NOT NULL, "
    "PRIMARY KEY(link, location)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS notifications_added ON notifications(added);";
constexpr StoreFile kStore{kNotificationFileName, kSchema};

enum Slot : std::size_t { kAddSlot, kExistSlot, kPurgeSlot };
constexpr const char* kAddSql =
    "INSERT OR REPLACE INTO notifications(link, location, added) VALUES(?1, ?2, ?3)";
constexpr const char* kExistSql = "SELECT 1 FROM notifications WHERE link = ?1 AND location = ?2";
constexpr const char* kPurgeSql =
    "DELETE FROM notifications WHERE (link, location) IN "
    "(SELECT link, location FROM notifications WHERE added < ?1 LIMIT 10000)";
static_assert(kPurgeBatch == 10000);

constexpr std::size_t kMaxLink = 1024;
constexpr std::size_t kMaxLocation = 4096;

int Exist(const char* link, const char* location) {
  if (!link || !location || !*location) return 0;
  Lease conn = Acquire(kStore);
  if (!conn) return 0;
  sqlite3_stmt* s = conn->Statement(kExistSlot, kExistSql);
  if (!s) return 0;
  StatementScope scope(s);
  BindText(s, 1, link, kMaxLink);
  BindText(s, 2, location, kMaxLocation);
  return Step(*conn, s) == SQLITE_ROW ? 1 : 0;
}

int Add(const char* link, const char* location) {
  if (!link || !location || !*location) return 0;
  Lease conn = Acquire(kStore);
  if (!conn) return 0;
  sqlite3_stmt* s = conn->Statement(kAddSlot, kAddSql);
  if (!s) return 0;
  int rc;
  {
    StatementScope scope(s);
    BindText(s, 1, link, kMaxLink);
    BindText(s, 2, location, kMaxLocation);
    sqlite3_bind_int64(s, 3, UnixSeconds(Now()));
    rc = Step(*conn, s);
  }
  if (rc == SQLITE_DONE) PurgeNowAndThen(*conn, kPurgeSlot, kPurgeSql);
  return rc == SQLITE_DONE ? 1 : 0;
}

}  // namespace
}  // namespace platform::sulmo

extern "C" {

int MMSNotificationExist(const char* link, const char* location) {
  return platform::sulmo::NoThrow(0, [&] { return platform::sulmo::Exist(link, location); });
}

void MMSNotificationAdd(const char* link, const char* location) {
  platform::sulmo::NoThrow(0, [&] { return platform::sulmo::Add(link, location); });
}

}  // extern "C"
