#include "relay/core/relay_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "core/ini.h"
#include "core/name_index.h"
#include "core/spool.h"
#include "core/thread_frame.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"

namespace gw {
namespace {

std::string Padded(std::string_view text, size_t width) {
  std::string out(text.substr(0, std::min(text.size(), width)));
  out.resize(width, 'X');
  return out;
}

// The existing entry of dir named like name without regard to case, else
// name; created when missing.
std::string EnsureLevel(const std::string& dir, const std::string& name) {
  const std::string found = platform::FindNameNoCase(dir, name).value_or(name);
  const std::string path = platform::JoinPath(dir, found);
  platform::EnsureDirectory(path);
  return path;
}

std::string UsersRoot(bool create) {
  const std::string program = platform::GetProgramDirectory();
  if (!create) {
    return platform::JoinPath(
        program, platform::FindNameNoCase(program, kRelayUsersDirectory).value_or(kRelayUsersDirectory));
  }
  return EnsureLevel(program, kRelayUsersDirectory);
}

struct Levels {
  std::string first, second, third;
};

Levels UserLevels(std::string_view user) {
  Levels l;
  l.first = SafeFileName(Padded(user, 6));
  l.second = SafeFileName(Padded(user.size() > 6 ? user.substr(6) : std::string_view(), 3));
  l.third = user.empty() ? std::string("X") : SafeFileName(user);
  return l;
}

uint32_t LoadCounter(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreCounter(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The first kQuotaFileBytes of the file into buffer (shorter files leave zeros).
void ReadQuotaBytes(platform::ShareFile& file, uint8_t* buffer) {
  std::memset(buffer, 0, kQuotaFileBytes);
  if (!file.Seek(0)) return;
  size_t got = 0;
  while (got < kQuotaFileBytes) {
    const ssize_t n = file.Read(buffer + got, kQuotaFileBytes - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
}

// The user of an old statistics or marker file: the name up to its first '-'.
std::optional<std::string> UserOfOldFile(const std::string& name) {
  const size_t dash = name.find('-');
  if (dash == std::string::npos) return std::nullopt;
  return name.substr(0, dash);
}

constexpr const char* kMoveUsersFilesLog = "MovePlenkoUsersFiles";

void MergeQuotaFile(const std::string& old_path, const std::string& target_path) {
  auto target = CreateFileRetry(target_path, platform::FileAccess::kReadWrite, platform::kShareRead,
                                platform::FileDisposition::kOpenAlways, kMigrationOpenDeadlineMs);
  if (!target) return;  // the old file stays for the next start
  auto old = CreateFileRetry(old_path, platform::FileAccess::kReadWrite,
                             platform::kShareRead | platform::kShareWrite,
                             platform::FileDisposition::kOpenExisting, kMigrationOpenDeadlineMs);
  if (!old) {
    // Its counters are not merged yet: it stays for the next start.
    target->Close();
    WriteDebugLogRelay(kMoveUsersFilesLog,
                       "Unable to open " + old_path + ", kept for the next start");
    return;
  }
  uint8_t merged[kQuotaFileBytes];
  uint8_t old_data[kQuotaFileBytes];
  ReadQuotaBytes(*target, merged);
  ReadQuotaBytes(*old, old_data);
  MergeQuotaCounters(merged, old_data);
  const bool written = target->Seek(0) && target->Write(merged, kQuotaFileBytes);
  target->Close();
  old->Close();
  if (!written) {
    WriteDebugLogRelay(kMoveUsersFilesLog, "Unable to write " + target_path + ", " + old_path +
                                               " kept for the next start");
    return;
  }
  std::remove(old_path.c_str());
}

}  // namespace

void AppendBoundedRelay(std::string& buffer, std::string_view text, size_t size) {
  if (buffer.size() >= size) return;
  const size_t room = size - buffer.size() - 1;
  buffer.append(text.substr(0, std::min(room, text.size())));
}

size_t FindBytesRelay(std::string_view data, std::string_view text) {
  if (text.empty()) return std::string_view::npos;
  return data.find(text);
}

char Base62Digit(unsigned value) {
  if (value < 10) return static_cast<char>('0' + value);
  if (value < 36) return static_cast<char>('A' + (value - 10));
  if (value < 62) return static_cast<char>('a' + (value - 36));
  return '0';
}

unsigned Base62DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 36;
  return 0;
}

std::string UserDirectoryRelayLevels(std::string_view user) {
  const Levels l = UserLevels(user);
  return std::string(kRelayUsersDirectory) + "/" + l.first + "/" + l.second + "/" + l.third + "/";
}

std::string GetUserDirectoryRelay(std::string_view user) {
  const Levels l = UserLevels(user);
  // A directory that exists as written is what every level would resolve
  // to: one look-up instead of two per level, for every message.
  const std::string written = platform::JoinPath(
      platform::GetProgramDirectory(),
      std::string(kRelayUsersDirectory) + "/" + l.first + "/" + l.second + "/" + l.third);
  struct stat st {};
  if (::stat(written.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return written + "/";
  std::string dir = UsersRoot(true);
  dir = EnsureLevel(dir, l.first);
  dir = EnsureLevel(dir, l.second);
  dir = EnsureLevel(dir, l.third);
  return dir + "/";
}

std::string GetMmsSmsDataDirectory() {
  std::string dir = RelayIniString("PLENKO", "MmsSmsDataDir", "", 260);
  if (!dir.empty()) {
    if (dir.back() != '/' && dir.back() != '\\') dir.push_back('/');
    return dir;
  }
  dir = platform::ProgramPath(kMmsSmsDirectory);
  platform::EnsureDirectory(dir);
  return dir + "/";
}

uint32_t NextMessageIdRelay() {
  RelayState& r = Relay();
  std::lock_guard<std::mutex> lock(r.message_id_lock);
  if (!r.message_id_started) {
    r.message_id_started = true;
    r.message_id = static_cast<uint32_t>(platform::UnixSeconds(platform::Now()));
  }
  r.message_id = AdvanceMessageIdRelay(r.message_id);
  return r.message_id;
}

StoreMessageName NextStoreMessageName() {
  // As many tries as CreateUniqueFile makes.
  constexpr int kTries = 1000;
  const platform::LocalTime now = platform::LocalNow();
  const std::string day = StringPrintf("%04d%02d%02d", now.year, now.month, now.day);
  const std::string hour = day + StringPrintf("/%02d", now.hour);
  const std::string data = GetRelayDataDirectory();
  platform::EnsureDirectory(data + day);
  platform::EnsureDirectory(data + hour);
  auto taken = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
  };
  StoreMessageName name;
  for (int i = 0; i < kTries; ++i) {
    name.number = NextMessageIdRelay();
    name.path = hour + StringPrintf("/%08X", name.number);
    if (!taken(data + name.path + ".MMS") && !taken(data + name.path + ".INI")) break;
  }
  return name;
}

std::optional<std::string> CreateSegmentQueueFileRelay(const std::string& directory,
                                                       std::string_view recipient,
                                                       uint32_t reference, uint32_t total,
                                                       uint32_t sequence,
                                                       std::string_view content) {
  return CreateSegmentQueueFile(directory, recipient, reference & 0xFF, total, sequence, content);
}

namespace {

// The references that writers of this process hold, by queue directory and
// recipient (as the segment names carry it, without regard to case).
struct HeldSegmentReferences {
  std::mutex mu;
  std::map<std::string, std::array<bool, 256>> held;
};

HeldSegmentReferences& HeldReferences() {
  static auto* held = new HeldSegmentReferences;  // used until the process ends
  return *held;
}

std::string HeldReferenceKey(std::string dir, std::string_view recipient) {
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string key = dir + "/SAR-" + SafeFileName(recipient);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

std::optional<uint8_t> FreeSegmentReferenceRelay(const std::string& directory,
                                                 std::string_view recipient, uint8_t preferred) {
  std::string dir = directory;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  const std::string prefix = "SAR-" + SafeFileName(recipient) + "-";
  std::array<bool, 256> used{};
  // Held while the names are read: a writer gives its reference back only
  // once its names are there, so one or the other is seen.
  HeldSegmentReferences& h = HeldReferences();
  std::lock_guard<std::mutex> lock(h.mu);
  // The recipient's names come from an index kept by inotify: listing the
  // whole queue for every notification cost more than anything else the
  // relay did for a message.
  QueuedSegmentNames().ForEachBeginningWith(dir, prefix, [&](std::string_view name) {
    if (name.size() <= prefix.size()) return true;
    const std::string_view rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 2) return true;
    uint32_t value = 0;
    bool hex = true;
    for (char c : rest.substr(0, dash)) {
      const int digit = HexDigitValue(c);
      if (digit < 0) hex = false;
      value = value * 16 + static_cast<uint32_t>(digit < 0 ? 0 : digit);
    }
    if (hex) used[value & 0xFF] = true;
    return true;
  });
  std::array<bool, 256>& held = h.held[HeldReferenceKey(dir, recipient)];
  for (unsigned i = 0; i < 256; ++i) {
    const uint8_t reference = static_cast<uint8_t>(preferred + i);
    if (!used[reference] && !held[reference]) {
      held[reference] = true;
      return reference;
    }
  }
  if (std::none_of(held.begin(), held.end(), [](bool b) { return b; })) {
    h.held.erase(HeldReferenceKey(dir, recipient));
  }
  return std::nullopt;
}

void ReleaseSegmentReferenceRelay(const std::string& directory, std::string_view recipient,
                                  uint8_t reference) {
  HeldSegmentReferences& h = HeldReferences();
  std::lock_guard<std::mutex> lock(h.mu);
  const auto it = h.held.find(HeldReferenceKey(directory, recipient));
  if (it == h.held.end()) return;
  it->second[reference] = false;
  if (std::none_of(it->second.begin(), it->second.end(), [](bool b) { return b; })) {
    h.held.erase(it);
  }
}

bool HoldNotificationRelay(std::string_view store_path, std::string_view phone_number) {
  const std::string dir = ProgramDirectory() + kHeldNotificationsDirectory + "/";
  if (!platform::EnsureDirectory(dir)) return false;
  SpoolText t;
  t.Section("Notify").Key("StorePath", store_path).Key("PhoneNumber", phone_number);
  return CreateUniqueFile(dir, "HLD", t.str()).has_value();
}

void SendAlertEMailRelay(int level, std::string_view text) {
  SendAlertEMail(level, text, kRelayAlertMailFormat);
}

void MergeQuotaCounters(uint8_t* target, const uint8_t* old_data) {
  for (size_t day = 0; day < kQuotaDays; ++day) {
    const uint32_t a = LoadCounter(target + day * 4);
    const uint32_t b = LoadCounter(old_data + day * 4);
    if (b > a) StoreCounter(target + day * 4, b);
  }
}

void MovePlenkoUsersFilesIn(const std::atomic<bool>& stop) {
  const std::string old_dir = UsersRoot(false);
  for (const platform::DirEntry& e : platform::ListDirectory(old_dir, "*.QTA")) {
    if (stop.load()) return;
    if (e.is_directory) continue;
    const auto user = UserOfOldFile(e.name);
    if (!user) continue;
    const std::string old_path = platform::JoinPath(old_dir, e.name);
    const std::string target = GetUserDirectoryRelay(*user) + e.name;
    if (::access(target.c_str(), F_OK) != 0) {
      std::rename(old_path.c_str(), target.c_str());
    } else {
      MergeQuotaFile(old_path, target);
    }
  }
  for (const platform::DirEntry& e : platform::ListDirectory(old_dir, "*.ERR")) {
    if (stop.load()) return;
    if (e.is_directory) continue;
    const auto user = UserOfOldFile(e.name);
    if (!user) continue;
    const std::string old_path = platform::JoinPath(old_dir, e.name);
    const std::string target = GetUserDirectoryRelay(*user) + e.name;
    if (::access(target.c_str(), F_OK) == 0) {
      std::remove(old_path.c_str());
    } else {
      std::rename(old_path.c_str(), target.c_str());
    }
  }
}

void MovePlenkoUsersFiles() {
  WriteDebugLogRelay(kMoveUsersFilesLog, "Thread started");
  MovePlenkoUsersFilesIn(Relay().stop);
  WriteDebugLogRelay(kMoveUsersFilesLog, "Thread ended");
}

}  // namespace gw
