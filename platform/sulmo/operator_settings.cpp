// Operator presets: the operators table of OPERATORS.DB, imported from
// OPERATORS.TXT in the program directory whenever that file has changed
// (size or modification time) since the last import.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/program_dir.h"
#include "platform/sulmo/sqlite_store.h"
#include "platform/sulmo/sulmo_api.h"

namespace platform::sulmo {
namespace {

constexpr const char* kImportFileName = "OPERATORS.TXT";
// An import file larger than this is not read.
constexpr std::size_t kMaxImportBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxField = SULMO_OPERATOR_FIELD_SIZE - 1;
constexpr std::size_t kFieldCount = 8;
constexpr std::size_t kRequiredFields = 7;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS operators("
    "country TEXT NOT NULL, name TEXT NOT NULL, apn TEXT NOT NULL, user TEXT NOT NULL, "
    "password TEXT NOT NULL, mmsc TEXT NOT NULL, gateway TEXT NOT NULL, port TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS imported("
    "id INTEGER PRIMARY KEY CHECK(id = 1), size INTEGER NOT NULL, mtime INTEGER NOT NULL);";
constexpr StoreFile kStore{kOperatorFileName, kSchema};

enum Slot : std::size_t { kCountSlot, kListSlot, kStateSlot, kDeleteSlot, kInsertSlot, kMarkSlot };
constexpr const char* kCountSql = "SELECT count(*) FROM operators";
constexpr const char* kListSql =
    "SELECT country, name, apn, user, password, mmsc, gateway, port FROM operators "
    "ORDER BY country COLLATE NOCASE, name COLLATE NOCASE, rowid";
constexpr const char* kStateSql = "SELECT size, mtime FROM imported WHERE id = 1";
constexpr const char* kDeleteSql = "DELETE FROM operators";
constexpr const char* kInsertSql =
    "INSERT INTO operators(country, name, apn, user, password, mmsc, gateway, port) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr const char* kMarkSql =
    "INSERT OR REPLACE INTO imported(id, size, mtime) VALUES(1, ?1, ?2)";

using Row = std::vector<std::string>;  // the eight fields in table order

// The fields of one line of the import file; empty when the line is skipped.
Row ParseLine(std::string_view line, const std::string& path, std::size_t number) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return {};
  Row fields;
  std::size_t start = 0;
  while (fields.size() < kFieldCount) {
    const std::size_t tab = line.find('\t', start);
    fields.emplace_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  bool clean = fields.size() >= kRequiredFields;
  for (std::string& f : fields) {
    for (unsigned char c : f) {
      if (c < 0x20 || c == 0x7F) clean = false;
    }
    if (f.size() > kMaxField) f.resize(kMaxField);
  }
  if (!clean) {
    Report(path, "line " + std::to_string(number) +
                     " skipped: it needs seven or eight TAB-separated fields without control "
                     "characters");
    return {};
  }
  fields.resize(kFieldCount);
  return fields;
}

bool Exec(Connection& c, const char* sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(c.db(), sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    Report(c.path(), std::string(sql) + ": " + (error ? error : sqlite3_errstr(rc)));
    sqlite3_free(error);
    return false;
  }
  return true;
}

// Replaces the presets with the import file's when the file changed since
// the last import. Reading and replacing run in one write transaction, so
// two processes never import the same file twice or half.
void ImportIfChanged(Connection& c) {
  const std::string path = ProgramPath(kImportFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int64_t size = static_cast<int64_t>(st.st_size);
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto unchanged = [&] {
    sqlite3_stmt* s = c.Statement(kStateSlot, kStateSql);
    if (!s) return true;
    StatementScope scope(s);
    return Step(c, s) == SQLITE_ROW && sqlite3_column_int64(s, 0) == size &&
           sqlite3_column_int64(s, 1) == mtime;
  };
  if (unchanged()) return;
  if (static_cast<std::size_t>(size) > kMaxImportBytes) {
    Report(path, "too large to import");
    return;
  }
  if (!Exec(c, "BEGIN IMMEDIATE")) return;
  bool ok = true;
  if (!unchanged()) {
    std::ifstream in(path, std::ios::binary);
    std::vector<Row> rows;
    std::string line;
    std::size_t number = 0;
    while (ok && std::getline(in, line)) {
      ++number;
      Row row = ParseLine(line, path, number);
      if (!row.empty()) rows.push_back(std::move(row));
    }
    sqlite3_stmt* del = c.Statement(kDeleteSlot, kDeleteSql);
    ok = del != nullptr;
    if (ok) {
      StatementScope scope(del);
      ok = Step(c, del) == SQLITE_DONE;
    }
    for (const Row& row : rows) {
      sqlite3_stmt* ins = ok ? c.Statement(kInsertSlot, kInsertSql) : nullptr;
      if (!ins) {
        ok = false;
        break;
      }
      StatementScope scope(ins);
      for (std::size_t i = 0; i < kFieldCount; ++i) {
        BindText(ins, static_cast<int>(i + 1), row[i].c_str(), kMaxField);
      }
      ok = Step(c, ins) == SQLITE_DONE;
    }
    sqlite3_stmt* mark = ok ? c.Statement(kMarkSlot, kMarkSql) : nullptr;
    if (mark) {
      StatementScope scope(mark);
      sqlite3_bind_int64(mark, 1, size);
      sqlite3_bind_int64(mark, 2, mtime);
      ok = Step(c, mark) == SQLITE_DONE;
    } else {
      ok = false;
    }
  }
  Exec(c, ok ? "COMMIT" : "ROLLBACK");
}

int Available() {
  Lease conn = Acquire(kStore);
  if (!conn) return 0;
  ImportIfChanged(*conn);
  sqlite3_stmt* s = conn->Statement(kCountSlot, kCountSql);
  if (!s) return 0;
  StatementScope scope(s);
  return Step(*conn, s) == SQLITE_ROW && sqlite3_column_int64(s, 0) > 0 ? 1 : 0;
}

std::vector<Row> List() {
  std::vector<Row> rows;
  Lease conn = Acquire(kStore);
  if (!conn) return rows;
  ImportIfChanged(*conn);
  sqlite3_stmt* s = conn->Statement(kListSlot, kListSql);
  if (!s) return rows;
  StatementScope scope(s);
  while (Step(*conn, s) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < static_cast<int>(kFieldCount); ++i) {
      const unsigned char* text = sqlite3_column_text(s, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int Choose(void* owner_arg, char* apn, char* login, char* password, char* wap_gateway,
           char* server) {
  auto* owner = static_cast<OperatorSettingsOwner*>(owner_arg);
  if (!owner || !owner->choose) return 0;
  const std::vector<Row> rows = List();
  if (rows.empty()) return 0;
  std::vector<std::string> items;
  for (const Row& r : rows) items.push_back(r[0] + "\t" + r[1] + "\t" + r[2]);
  std::vector<const char*> pointers;
  for (const std::string& item : items) pointers.push_back(item.c_str());
  const int picked = owner->choose(owner, pointers.data(), static_cast<int>(pointers.size()));
  if (picked < 0 || static_cast<std::size_t>(picked) >= rows.size()) return 0;
  const Row& r = rows[static_cast<std::size_t>(picked)];
  const std::string gateway = r[6].empty() || r[7].empty() ? r[6] : r[6] + ":" + r[7];
  CopyOut(r[2], apn, SULMO_OPERATOR_FIELD_SIZE);
  CopyOut(r[3], login, SULMO_OPERATOR_FIELD_SIZE);
  CopyOut(r[4], password, SULMO_OPERATOR_FIELD_SIZE);
  CopyOut(gateway, wap_gateway, SULMO_OPERATOR_FIELD_SIZE);
  CopyOut(r[5], server, SULMO_OPERATOR_FIELD_SIZE);
  return 1;
}

}  // namespace
}  // namespace platform::sulmo

extern "C" {

int OperatorSettingsListAvailable(void) {
  return platform::sulmo::NoThrow(0, [] { return platform::sulmo::Available(); });
}

int ChooseOperatorSettings(void* owner, char* apn, char* login, char* password, char* wap_gateway,
                           char* server) {
  return platform::sulmo::NoThrow(
      0, [&] { return platform::sulmo::Choose(owner, apn, login, password, wap_gateway, server); });
}

}  // extern "C"
