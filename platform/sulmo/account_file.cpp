// The gateway account file: one row per account, the name (case ignored) as key
// and the whole SmsAccountRecord as it was stored.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/os/dir_list.h"
#include "platform/sulmo/sqlite_store.h"
#include "platform/sulmo/sulmo_api.h"

namespace platform::sulmo {
namespace {

// NOCASE folds ASCII letters exactly as CompareNoCase does, so the file's
// order and the binary search below agree.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS accounts("
    "name TEXT NOT NULL COLLATE NOCASE PRIMARY KEY, record BLOB NOT NULL) WITHOUT ROWID;";
constexpr StoreFile kStore{kAccountFileName, kSchema};

enum Slot : std::size_t { kFindSlot, kListSlot, kUpsertSlot, kDeleteSlot, kVersionSlot };
constexpr const char* kFindSql = "SELECT record FROM accounts WHERE name = ?1";
constexpr const char* kListSql = "SELECT record FROM accounts ORDER BY name";
constexpr const char* kUpsertSql = "INSERT OR REPLACE INTO accounts(name, record) VALUES(?1, ?2)";
constexpr const char* kDeleteSql = "DELETE FROM accounts WHERE name = ?1";
constexpr const char* kVersionSql = "PRAGMA data_version";

constexpr std::size_t kMaxNameLength = sizeof(SmsAccountRecord::name) - 1;
constexpr unsigned int kGenericWrite = 0x40000000u;

struct AccountFile {
  Lease conn;
  bool writable = false;
  // The accounts in name order, read once and again only when the file changed
  // (another connection's commit moves data_version; our own writes clear it).
  bool list_valid = false;
  int64_t list_version = 0;
  std::vector<SmsAccountRecord> list;
};

// Handles given out and not yet closed: a stale or foreign pointer is refused
// instead of followed.
struct Handles {
  std::mutex mu;
  std::unordered_set<const void*> open;
};
Handles& OpenHandles();
void LockHandles() {
  OpenHandles().mu.lock();
}
void UnlockHandles() {
  OpenHandles().mu.unlock();
}
Handles& OpenHandles() {
  static Handles handles;
  static const bool hooked = [] {
    pthread_atfork(LockHandles, UnlockHandles, UnlockHandles);
    return true;
  }();
  (void)hooked;
  return handles;
}

AccountFile* Find(void* handle) {
  if (!handle) return nullptr;
  Handles& h = OpenHandles();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.open.count(handle) ? static_cast<AccountFile*>(handle) : nullptr;
}

// Every text field ends inside its own width, whatever the caller or the file
// handed us, so that no reader of a record runs past it.
void TerminateTexts(SmsAccountRecord& r) {
  r.name[sizeof r.name - 1] = '\0';
  r.password[sizeof r.password - 1] = '\0';
  r.full_name[sizeof r.full_name - 1] = '\0';
  r.RestrictIPAddress[sizeof r.RestrictIPAddress - 1] = '\0';
  r.ForcedSenderAddress[sizeof r.ForcedSenderAddress - 1] = '\0';
  r.ThrottleSpeed[sizeof r.ThrottleSpeed - 1] = '\0';
}

std::string_view NameOf(const SmsAccountRecord& r) {
  return std::string_view(r.name, strnlen(r.name, sizeof r.name));
}

// A name given by a caller: at most one byte past the longest name is looked
// at, so a record pointer or a short buffer is never overread.
bool CallerName(const char* name, std::string_view* out) {
  if (!name) return false;
  std::size_t n = strnlen(name, kMaxNameLength + 1);
  if (n == 0 || n > kMaxNameLength) return false;
  *out = std::string_view(name, n);
  return true;
}

bool RecordFromColumn(Connection& c, sqlite3_stmt* s, SmsAccountRecord* out) {
  const void* blob = sqlite3_column_blob(s, 0);
  int bytes = sqlite3_column_bytes(s, 0);
  if (!blob || bytes != static_cast<int>(sizeof(SmsAccountRecord))) {
    Report(c.path(), "account record of " + std::to_string(bytes) + " bytes ignored");
    return false;
  }
  std::memcpy(out, blob, sizeof(SmsAccountRecord));
  TerminateTexts(*out);
  return true;
}

bool LoadList(AccountFile& f) {
  Connection& c = *f.conn;
  sqlite3_stmt* version = c.Statement(kVersionSlot, kVersionSql);
  if (!version) return false;
  int64_t data_version = 0;
  {
    StatementScope scope(version);
    if (Step(c, version) != SQLITE_ROW) return false;
    data_version = sqlite3_column_int64(version, 0);
  }
  if (f.list_valid && f.list_version == data_version) return true;

  sqlite3_stmt* s = c.Statement(kListSlot, kListSql);
  if (!s) return false;
  StatementScope scope(s);
  std::vector<SmsAccountRecord> list;
  int rc;
  while ((rc = Step(c, s)) == SQLITE_ROW) {
    SmsAccountRecord r{};
    if (RecordFromColumn(c, s, &r)) list.push_back(r);
  }
  if (rc != SQLITE_DONE) return false;
  f.list = std::move(list);
  f.list_version = data_version;
  f.list_valid = true;
  return true;
}

int OpenUserFile(void** handle, unsigned int access) {
  if (!handle) return 0;
  *handle = nullptr;
  auto f = std::make_unique<AccountFile>();
  f->conn = Acquire(kStore);
  if (!f->conn) return 0;
  f->writable = (access & kGenericWrite) != 0;
  Handles& h = OpenHandles();
  std::lock_guard<std::mutex> lock(h.mu);
  h.open.insert(f.get());
  *handle = f.release();
  return 1;
}

void CloseUserFile(void* handle) {
  if (!handle) return;
  Handles& h = OpenHandles();
  std::unique_ptr<AccountFile> f;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    if (!h.open.erase(handle)) return;
    f.reset(static_cast<AccountFile*>(handle));
  }
  // f gives its connection back here.
}

int FindUserRecord(void* handle, const char* name, SmsAccountRecord* out) {
  AccountFile* f = Find(handle);
  std::string_view key;
  if (!f || !CallerName(name, &key)) return 0;
  Connection& c = *f->conn;
  sqlite3_stmt* s = c.Statement(kFindSlot, kFindSql);
  if (!s) return 0;
  StatementScope scope(s);
  sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  if (Step(c, s) != SQLITE_ROW) return 0;
  SmsAccountRecord r{};
  if (!RecordFromColumn(c, s, &r)) return 0;
  if (out) *out = r;
  return 1;
}

int GetRecordCount(void* handle) {
  AccountFile* f = Find(handle);
  if (!f || !LoadList(*f)) return 0;
  return static_cast<int>(f->list.size());
}

int GetUserRecord(void* handle, int index, SmsAccountRecord* out) {
  AccountFile* f = Find(handle);
  if (!f || index < 0 || !LoadList(*f)) return 0;
  if (static_cast<std::size_t>(index) >= f->list.size()) return 0;
  if (out) *out = f->list[static_cast<std::size_t>(index)];
  return 1;
}

int FindFirstUserRecord(void* handle, const char* prefix, SmsAccountRecord* out) {
  AccountFile* f = Find(handle);
  if (!f || !prefix || !LoadList(*f)) return -1;
  std::size_t n = strnlen(prefix, kMaxNameLength + 1);
  if (n > kMaxNameLength) return -1;
  std::string_view p(prefix, n);
  // Every name that begins with p sorts at or after p itself.
  auto it = std::lower_bound(f->list.begin(), f->list.end(), p,
                             [](const SmsAccountRecord& r, std::string_view v) {
                               return CompareNoCase(NameOf(r), v) < 0;
                             });
  if (it == f->list.end()) return -1;
  std::string_view name = NameOf(*it);
  if (name.size() < p.size() || !EqualsNoCase(name.substr(0, p.size()), p)) return -1;
  if (out) *out = *it;
  return static_cast<int>(it - f->list.begin());
}

int AddUser(void* handle, const SmsAccountRecord* record) {
  AccountFile* f = Find(handle);
  if (!f || !record || !f->writable) return 0;
  SmsAccountRecord r = *record;
  TerminateTexts(r);
  std::string_view name = NameOf(r);
  if (name.empty()) return 0;
  Connection& c = *f->conn;
  sqlite3_stmt* s = c.Statement(kUpsertSlot, kUpsertSql);
  if (!s) return 0;
  StatementScope scope(s);
  sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  sqlite3_bind_blob(s, 2, &r, sizeof r, SQLITE_STATIC);
  f->list_valid = false;
  return Step(c, s) == SQLITE_DONE ? 1 : 0;
}

int DeleteUser(void* handle, const char* name) {
  AccountFile* f = Find(handle);
  std::string_view key;
  if (!f || !f->writable || !CallerName(name, &key)) return 0;
  Connection& c = *f->conn;
  sqlite3_stmt* s = c.Statement(kDeleteSlot, kDeleteSql);
  if (!s) return 0;
  StatementScope scope(s);
  sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  f->list_valid = false;
  if (Step(c, s) != SQLITE_DONE) return 0;
  return sqlite3_changes(c.db()) > 0 ? 1 : 0;
}

}  // namespace
}  // namespace platform::sulmo

using platform::sulmo::NoThrow;

extern "C" {

int SMSOpenUserFile(void** handle, unsigned int access) {
  return NoThrow(0, [&] { return platform::sulmo::OpenUserFile(handle, access); });
}

void SMSCloseUserFile(void* handle) {
  NoThrow(0, [&] {
    platform::sulmo::CloseUserFile(handle);
    return 0;
  });
}

int SMSFindUserRecord(void* handle, const char* name, SmsAccountRecord* out) {
  return NoThrow(0, [&] { return platform::sulmo::FindUserRecord(handle, name, out); });
}

int SMSGetRecordCount(void* handle) {
  return NoThrow(0, [&] { return platform::sulmo::GetRecordCount(handle); });
}

int SMSGetUserRecord(void* handle, int index, SmsAccountRecord* out) {
  return NoThrow(0, [&] { return platform::sulmo::GetUserRecord(handle, index, out); });
}

int SMSFindFirstUserRecord(void* handle, const char* prefix, SmsAccountRecord* out) {
  return NoThrow(-1, [&] { return platform::sulmo::FindFirstUserRecord(handle, prefix, out); });
}

int SMSAddUser(void* handle, const SmsAccountRecord* record) {
  return NoThrow(0, [&] { return platform::sulmo::AddUser(handle, record); });
}

int SMSDeleteUser(void* handle, const char* name) {
  return NoThrow(0, [&] { return platform::sulmo::DeleteUser(handle, name); });
}

}  // extern "C"
