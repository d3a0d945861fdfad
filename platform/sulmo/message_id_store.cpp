// The SMSC message-id store: (store name, key) -> the gateway's message id, the
// local account, sender, recipient and the time of submission. Store names are
// link names and compare without regard to case; keys are the SMSC's ids and
// compare exactly.
#include <string>

#include "platform/os/clock.h"
#include "platform/sulmo/sqlite_store.h"
#include "platform/sulmo/sulmo_api.h"

namespace platform::sulmo {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS message_ids("
    "store TEXT NOT NULL COLLATE NOCASE, key TEXT NOT NULL, gateway_id TEXT NOT NULL, "
    "account TEXT NOT NULL, sender TEXT NOT NULL, recipient TEXT NOT NULL, "
    "submitted INTEGER NOT NULL, PRIMARY KEY(store, key)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS message_ids_submitted ON message_ids(submitted);";
constexpr StoreFile kStore{kMessageIdFileName, kSchema};

enum Slot : std::size_t { kAddSlot, kGetSlot, kPurgeSlot };
constexpr const char* kAddSql =
    "INSERT OR REPLACE INTO message_ids"
    "(store, key, gateway_id, account, sender, recipient, submitted) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kGetSql =
    "SELECT gateway_id, account, sender, recipient, submitted FROM message_ids "
    "WHERE store = ?1 AND key = ?2";
constexpr const char* kPurgeSql =
    "DELETE FROM message_ids WHERE (store, key) IN "
    "(SELECT store, key FROM message_ids WHERE submitted < ?1 LIMIT 10000)";
static_assert(kPurgeBatch == 10000);

// Longest text kept per field; longer input is cut (the same way on lookup).
constexpr std::size_t kMaxField = 1024;

bool Usable(const char* text) {
  return text && *text;
}

int Add(const char* store, const char* key, const char* gateway_id, const char* account,
        const char* sender, const char* recipient) {
  if (!Usable(store) || !Usable(key)) return 0;
  Lease conn = Acquire(kStore);
  if (!conn) return 0;
  sqlite3_stmt* s = conn->Statement(kAddSlot, kAddSql);
  if (!s) return 0;
  int rc;
  {
    StatementScope scope(s);
    BindText(s, 1, store, kMaxField);
    BindText(s, 2, key, kMaxField);
    BindText(s, 3, gateway_id, kMaxField);
    BindText(s, 4, account, kMaxField);
    BindText(s, 5, sender, kMaxField);
    BindText(s, 6, recipient, kMaxField);
    sqlite3_bind_int64(s, 7, UnixSeconds(Now()));
    rc = Step(*conn, s);
  }
  if (rc == SQLITE_DONE) PurgeNowAndThen(*conn, kPurgeSlot, kPurgeSql);
  return rc == SQLITE_DONE ? 1 : 0;
}

struct Outputs {
  char* gateway_id = nullptr;
  int gateway_id_size = 0;
  char* account = nullptr;
  int account_size = 0;
  bool account_in_out = false;  // keeps the caller's text when none was stored
  char* sender = nullptr;
  int sender_size = 0;
  char* recipient = nullptr;
  int recipient_size = 0;
  long long* submitted = nullptr;
};

bool ColumnEmpty(sqlite3_stmt* s, int column) {
  return sqlite3_column_bytes(s, column) <= 0;
}

int Get(const char* store, const char* key, const Outputs& out) {
  if (!Usable(store) || !Usable(key)) return 0;
  Lease conn = Acquire(kStore);
  if (!conn) return 0;
  sqlite3_stmt* s = conn->Statement(kGetSlot, kGetSql);
  if (!s) return 0;
  StatementScope scope(s);
  BindText(s, 1, store, kMaxField);
  BindText(s, 2, key, kMaxField);
  if (Step(*conn, s) != SQLITE_ROW) return 0;
  CopyColumn(s, 0, out.gateway_id, out.gateway_id_size);
  if (!out.account_in_out || !ColumnEmpty(s, 1)) {
    CopyColumn(s, 1, out.account, out.account_size);
  }
  if (!ColumnEmpty(s, 2)) CopyColumn(s, 2, out.sender, out.sender_size);
  CopyColumn(s, 3, out.recipient, out.recipient_size);
  if (out.submitted) *out.submitted = sqlite3_column_int64(s, 4);
  return 1;
}

}  // namespace
}  // namespace platform::sulmo

extern "C" {

int SMSCMessageIdAdd(const char* store, const char* key, const char* gateway_id,
                     const char* account, const char* sender, const char* recipient) {
  return platform::sulmo::NoThrow(
      0, [&] { return platform::sulmo::Add(store, key, gateway_id, account, sender, recipient); });
}

int SMSCMessageIdGet(const char* store, const char* key, char* gateway_id, int gateway_id_size,
                     char* account, int account_size, char* sender, int sender_size,
                     char* recipient, int recipient_size) {
  platform::sulmo::Outputs out;
  out.gateway_id = gateway_id;
  out.gateway_id_size = gateway_id_size;
  out.account = account;
  out.account_size = account_size;
  out.sender = sender;
  out.sender_size = sender_size;
  out.recipient = recipient;
  out.recipient_size = recipient_size;
  return platform::sulmo::NoThrow(0, [&] { return platform::sulmo::Get(store, key, out); });
}

int SMSCMessageIdGet2(const char* store, const char* key, char* report_id, int report_id_size,
                      char* local_user, int local_user_size, char* recipient, int recipient_size,
                      char* sender, int sender_size, long long* submit_time_unix) {
  platform::sulmo::Outputs out;
  out.gateway_id = report_id;
  out.gateway_id_size = report_id_size;
  out.account = local_user;
  out.account_size = local_user_size;
  out.account_in_out = true;
  out.sender = sender;
  out.sender_size = sender_size;
  out.recipient = recipient;
  out.recipient_size = recipient_size;
  out.submitted = submit_time_unix;
  return platform::sulmo::NoThrow(0, [&] { return platform::sulmo::Get(store, key, out); });
}

}  // extern "C"
