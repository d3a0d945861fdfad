#include "accounts/relay_accounts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "accounts/index_file_internal.h"
#include "core/spool.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_mode.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"

namespace gw::accounts {
namespace {

constexpr uint16_t kStoreSpareWord = 255;
// A store with only one of its files may be in the middle of its creation by
// another program: it is looked at again a few times before giving up.
constexpr int kHalfPairAttempts = 25;
constexpr int64_t kHalfPairPauseMs = 20;
constexpr size_t kMaxNameLength = 50;
constexpr const char* kUsersDirectory = "PLENKOUSERS";
constexpr const char* kUserChangeLog = "USERDEF.LOG";
// Beside the user store: the lock of RelayUserChange.
constexpr const char* kUserChangeLock = ".LCK";

thread_local int t_change_depth = 0;
thread_local int t_change_fd = -1;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string Padded(std::string_view text, size_t width) {
  std::string out(text.substr(0, std::min(text.size(), width)));
  out.resize(width, 'X');
  return out;
}

// The existing entry of dir named like name without regard to case, else name.
std::string Level(const std::string& dir, const std::string& name, bool create) {
  const std::string path =
      platform::JoinPath(dir, platform::FindNameNoCase(dir, name).value_or(name));
  if (create) platform::EnsureDirectory(path);
  return path;
}

// The directory of the relay's settings file; the programs keep it beside them.
std::string RelaySettingsDirectory() {
  return platform::GetProgramDirectory();
}

// Opens store and runs fn on it; 0 when it cannot be opened.
template <typename Fn>
int WithStore(Store store, unsigned int access, Fn fn) {
  IndexFile file;
  if (!OpenStore(store, &file, access)) return 0;
  const int result = fn(file);
  IndexFileClose(&file);
  return result;
}

int FindIn(Store store, const char* key, void* record) {
  if (key == nullptr || record == nullptr) return 0;
  return WithStore(store, INDEX_FILE_READ,
                   [&](IndexFile& f) { return IndexFileFindRecord(&f, key, record); });
}

int CountOf(Store store) {
  return WithStore(store, INDEX_FILE_READ,
                   [](IndexFile& f) { return IndexFileGetRecordCount(&f); });
}

int AddTo(Store store, void* record) {
  if (record == nullptr) return 0;
  return WithStore(store, INDEX_FILE_READ_WRITE,
                   [&](IndexFile& f) { return IndexFileInsertRecord(&f, record); });
}

int DeleteFrom(Store store, const char* key) {
  if (key == nullptr) return 0;
  return WithStore(store, INDEX_FILE_READ_WRITE,
                   [&](IndexFile& f) { return IndexFileDeleteRecord(&f, key); });
}

// A record of a caller's handle, only when the handle's records are the
// store's size (the caller's buffer holds no more).
int GetFrom(Store store, IndexFile* file, unsigned int position, void* record) {
  if (file == nullptr || record == nullptr || file->record_length != StoreRecordLength(store)) {
    return 0;
  }
  return IndexFileGetRecord(file, position, record);
}

}  // namespace

std::string GetTextField(const void* record, Field field) {
  const char* text = static_cast<const char*>(record) + field.offset;
  return std::string(text, strnlen(text, field.size));
}

void SetTextField(void* record, Field field, std::string_view text) {
  char* out = static_cast<char*>(record) + field.offset;
  std::memset(out, 0, field.size);
  std::memcpy(out, text.data(), std::min(text.size(), field.size - 1));
}

uint32_t GetU32Field(const void* record, Field field) {
  const auto* p = static_cast<const uint8_t*>(record) + field.offset;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void SetU32Field(void* record, Field field, uint32_t value) {
  auto* p = static_cast<uint8_t*>(record) + field.offset;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string StoreBasePath(Store store) {
  switch (store) {
    case Store::kRelayUsers:
      return platform::ProgramPath("PlenkoUsers");
    case Store::kRelayAliases:
      return platform::ProgramPath("PlenkoAlias");
    case Store::kVaspAccounts:
      return platform::ProgramPath("VASPIN");
    case Store::kVaspRoutes:
      return platform::ProgramPath("VASPOUT");
  }
  return {};
}

size_t StoreRecordLength(Store store) {
  switch (store) {
    case Store::kRelayUsers:
      return RELAY_USER_RECORD_SIZE;
    case Store::kRelayAliases:
      return RELAY_ALIAS_RECORD_SIZE;
    case Store::kVaspAccounts:
      return VASP_ACCOUNT_RECORD_SIZE;
    case Store::kVaspRoutes:
      return VASP_ROUTE_RECORD_SIZE;
  }
  return 0;
}

bool OpenStore(Store store, IndexFile* file, unsigned int access) {
  if (file == nullptr) return false;
  const std::string base = StoreBasePath(store);
  const size_t length = StoreRecordLength(store);
  for (int attempt = 0; attempt < kHalfPairAttempts; ++attempt) {
    if (IndexFileOpen(base.c_str(), file, access)) {
      if (file->record_length == length) return true;
      IndexFileClose(file);  // not this store's records: the caller's buffers would not hold them
      return false;
    }
    const bool has_data = Exists(base + ".K2A");
    const bool has_index = Exists(base + ".K2I");
    if (!has_data && !has_index) {
      // Accounts of an earlier release that could not be converted this time
      // are tried again on the next open, not hidden behind an empty store.
      if (Exists(base + ".KTI") && Exists(base + ".KTA")) return false;
      IndexFile created;
      if (IndexFileCreate(base.c_str(), static_cast<int>(length), kStoreSpareWord, &created)) {
        IndexFileClose(&created);
      }
      continue;  // ours or another program's: open it now
    }
    if (has_data && has_index) return false;  // there, but not to be opened
    platform::SleepFor(platform::Millis(kHalfPairPauseMs));
  }
  return false;
}

RelayUserChange::RelayUserChange() {
  if (t_change_depth++ > 0) return;
  const std::string path = StoreBasePath(Store::kRelayUsers) + kUserChangeLock;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Without the lock file the change goes ahead alone, as before.
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) break;
  }
  t_change_fd = fd;
}

RelayUserChange::~RelayUserChange() {
  if (--t_change_depth > 0 || t_change_fd < 0) return;
  ::close(t_change_fd);  // lets the lock go
  t_change_fd = -1;
}

std::string RelayUserDirectory(const std::string& root, std::string_view phone_number,
                               bool create) {
  const std::string first = SafeFileName(Padded(phone_number, 6));
  const std::string second =
      SafeFileName(Padded(phone_number.size() > 6 ? phone_number.substr(6) : "", 3));
  const std::string third = phone_number.empty() ? std::string("X") : SafeFileName(phone_number);
  std::string dir = Level(root, kUsersDirectory, create);
  dir = Level(dir, first, create);
  dir = Level(dir, second, create);
  dir = Level(dir, third, create);
  return dir + "/";
}

std::string BuildRelayUserPath(std::string_view phone_number) {
  return RelayUserDirectory(RelaySettingsDirectory(), phone_number, true);
}

void WriteUserChangeLog(int change, const void* record) {
  if (record == nullptr) return;
  const char* action = change == kUserAdded      ? "Add"
                       : change == kUserModified ? "Modify"
                       : change == kUserDeleted  ? "Delete"
                                                 : "Unknown";
  const platform::LocalTime t = platform::LocalNow();
  char line[200];
  std::snprintf(line, sizeof line,
                "--------------------\r\nTimeStamp=%04u/%02u/%02u %02u:%02u:%02u\r\nAction=%s\r\n",
                static_cast<unsigned>(t.year), static_cast<unsigned>(t.month),
                static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second), action);
  std::string block = line;
  block += "PhoneNumber=" + GetTextField(record, relay_user::kPhoneNumber) + "\r\n";
  if (const std::string alias = GetTextField(record, relay_user::kAlias); !alias.empty()) {
    block += "Name=" + alias + "\r\n";
  }
  if (const std::string name = GetTextField(record, relay_user::kFullName); !name.empty()) {
    block += "FullName=" + name + "\r\n";
  }
  auto log = platform::ShareFile::Open(platform::JoinPath(RelaySettingsDirectory(), kUserChangeLog),
                                       platform::FileAccess::kWrite, platform::kShareReadWrite,
                                       platform::FileDisposition::kOpenAlways);
  if (!log) return;
  // It names the relay's users and their numbers: its owner's alone.
  platform::MakeFilePrivate(log->fd());
  // Appenders of all programs take turns on the first byte, so that no block
  // lands on another.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  while ((rc = ::fcntl(log->fd(), F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
  }
  if (log->Seek(0, SEEK_END)) log->Append(block);
  if (rc == 0) {
    fl.l_type = F_UNLCK;
    ::fcntl(log->fd(), F_OFD_SETLK, &fl);
  }
  log->Close();
}

}  // namespace gw::accounts

using gw::accounts::Store;

extern "C" {

int PlenkoOpenUserFile(IndexFile* file, unsigned int access) {
  try {
    return gw::accounts::OpenStore(Store::kRelayUsers, file, access) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int PlenkoCloseUserFile(IndexFile* file) {
  return IndexFileClose(file);
}

int PlenkoGetUserCount(void) {
  try {
    return gw::accounts::CountOf(Store::kRelayUsers);
  } catch (...) {
    return 0;
  }
}

int PlenkoGetUserRecord(IndexFile* file, unsigned int position, void* record) {
  return gw::accounts::GetFrom(Store::kRelayUsers, file, position, record);
}

int PlenkoFindUserRecord(const char* phone_number, void* record) {
  try {
    return gw::accounts::FindIn(Store::kRelayUsers, phone_number, record);
  } catch (...) {
    return 0;
  }
}

int PlenkoAddUser(void* record) {
  try {
    if (record == nullptr) return 0;
    const std::string phone =
        gw::accounts::GetTextField(record, gw::accounts::relay_user::kPhoneNumber);
    bool existed = false;
    const int added =
        gw::accounts::WithStore(Store::kRelayUsers, INDEX_FILE_READ_WRITE, [&](IndexFile& f) {
          std::vector<uint8_t> old(RELAY_USER_RECORD_SIZE);
          existed = !phone.empty() && IndexFileFindRecord(&f, phone.c_str(), old.data()) == 1;
          return IndexFileInsertRecord(&f, record);
        });
    if (added) {
      gw::accounts::WriteUserChangeLog(
          existed ? gw::accounts::kUserModified : gw::accounts::kUserAdded, record);
    }
    return added;
  } catch (...) {
    return 0;
  }
}

int PlenkoDeleteUser(const char* phone_number) {
  try {
    const int deleted = gw::accounts::DeleteFrom(Store::kRelayUsers, phone_number);
    if (deleted) {
      std::vector<uint8_t> logged(RELAY_USER_RECORD_SIZE, 0);
      gw::accounts::SetTextField(logged.data(), gw::accounts::relay_user::kPhoneNumber,
                                 phone_number);
      gw::accounts::WriteUserChangeLog(gw::accounts::kUserDeleted, logged.data());
    }
    return deleted;
  } catch (...) {
    return 0;
  }
}

int PlenkoFindAlias(const char* alias, char* phone_number) {
  try {
    if (phone_number == nullptr) return 0;
    std::vector<uint8_t> record(RELAY_ALIAS_RECORD_SIZE);
    if (!gw::accounts::FindIn(Store::kRelayAliases, alias, record.data())) return 0;
    const std::string phone =
        gw::accounts::GetTextField(record.data(), gw::accounts::relay_alias::kPhoneNumber);
    std::memcpy(phone_number, phone.c_str(), phone.size() + 1);
    return 1;
  } catch (...) {
    return 0;
  }
}

int PlenkoAddAlias(const char* alias, const char* phone_number) {
  try {
    if (alias == nullptr || phone_number == nullptr) return 0;
    std::vector<uint8_t> record(RELAY_ALIAS_RECORD_SIZE, 0);
    gw::accounts::SetTextField(record.data(), gw::accounts::relay_alias::kAlias,
                               std::string_view(alias).substr(0, gw::accounts::kMaxNameLength));
    gw::accounts::SetTextField(
        record.data(), gw::accounts::relay_alias::kPhoneNumber,
        std::string_view(phone_number).substr(0, gw::accounts::kMaxNameLength));
    return gw::accounts::AddTo(Store::kRelayAliases, record.data());
  } catch (...) {
    return 0;
  }
}

int PlenkoDeleteAlias(const char* alias) {
  try {
    return gw::accounts::DeleteFrom(Store::kRelayAliases, alias);
  } catch (...) {
    return 0;
  }
}

int VASPFindUserRecord(const char* name, void* record) {
  try {
    return gw::accounts::FindIn(Store::kVaspAccounts, name, record);
  } catch (...) {
    return 0;
  }
}

int VASPGetUserCount(void) {
  try {
    return gw::accounts::CountOf(Store::kVaspAccounts);
  } catch (...) {
    return 0;
  }
}

int VASPGetUserRecord(IndexFile* file, unsigned int position, void* record) {
  return gw::accounts::GetFrom(Store::kVaspAccounts, file, position, record);
}

int VASPAddUser(void* record) {
  try {
    return gw::accounts::AddTo(Store::kVaspAccounts, record);
  } catch (...) {
    return 0;
  }
}

int VASPDeleteUser(const char* name) {
  try {
    return gw::accounts::DeleteFrom(Store::kVaspAccounts, name);
  } catch (...) {
    return 0;
  }
}

int VASPOutFindUserRecord(const char* name, void* record) {
  try {
    return gw::accounts::FindIn(Store::kVaspRoutes, name, record);
  } catch (...) {
    return 0;
  }
}

int VASPOutGetUserCount(void) {
  try {
    return gw::accounts::CountOf(Store::kVaspRoutes);
  } catch (...) {
    return 0;
  }
}

int VASPOutGetUserRecord(IndexFile* file, unsigned int position, void* record) {
  return gw::accounts::GetFrom(Store::kVaspRoutes, file, position, record);
}

int VASPOutAddUser(void* record) {
  try {
    return gw::accounts::AddTo(Store::kVaspRoutes, record);
  } catch (...) {
    return 0;
  }
}

int VASPOutDeleteUser(const char* name) {
  try {
    return gw::accounts::DeleteFrom(Store::kVaspRoutes, name);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
