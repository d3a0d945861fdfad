#include "core/housekeeping.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/debug_log.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/unusable_setting.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"

namespace gw {
namespace {

enum class EntryKind { kOther, kFile, kDirectory };

// What the name itself is; a symbolic link counts as neither file nor
// directory, so nothing behind one is ever reached.
EntryKind KindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::kOther;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  return EntryKind::kOther;
}

std::string WithoutTrailingSlash(std::string dir) {
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return dir;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar; days
// beyond the end of the month run on into the next.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The digits of a dated log's name after its prefix; nullopt for a name that
// is not one.
std::optional<std::array<int, 3>> LogDate(std::string_view name,
                                          std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (name.size() < prefix.size() ||
        !platform::EqualsNoCase(name.substr(0, prefix.size()), prefix))
      continue;
    std::string_view digits = name.substr(prefix.size());
    if (digits.size() < 8) return std::nullopt;
    int value[8];
    for (size_t i = 0; i < 8; ++i) {
      if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
      value[i] = digits[i] - '0';
    }
    int year = value[0] * 1000 + value[1] * 100 + value[2] * 10 + value[3];
    int month = value[4] * 10 + value[5];
    int day = value[6] * 10 + value[7];
    if (month == 0) month = 1;
    if (month > 12) return std::nullopt;
    return std::array<int, 3>{year, month, day};
  }
  return std::nullopt;
}

bool SameDirectory(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

void DeleteOlder(const std::string& dir, std::string_view pattern, platform::SystemTime limit,
                 const RemoveEmptyDirectory* remove_empty, int depth) {
  // Names and kinds from the directory itself: a queue of many thousand
  // files is not looked at file by file to find its few sub-directories.
  // What the listing takes for a directory is looked at once more, so that
  // a symbolic link to one is never followed.
  const std::vector<platform::DirEntry> entries = platform::ListDirectoryNames(dir, "*");
  for (const platform::DirEntry& e : entries) {
    if (!e.is_directory) continue;
    const std::string path = dir + "/" + e.name;
    if (depth < kMaxHousekeepingDepth && KindOf(path) == EntryKind::kDirectory) {
      DeleteOlder(path, pattern, limit, remove_empty, depth + 1);
    }
  }
  for (const platform::DirEntry& e : entries) {
    if (!platform::WildcardMatch(pattern, e.name)) continue;
    const std::string path = dir + "/" + e.name;
    if (KindOf(path) != EntryKind::kFile) continue;
    const std::optional<platform::SystemTime> created = platform::GetFileCreationTime(path);
    if (!created || *created >= limit) continue;
    WriteDebugLog("DeleteFilesOlderThan", path);
    platform::DeleteFileShared(path);
  }
  if (!remove_empty) return;
  if (*remove_empty) {
    (*remove_empty)(dir);
  } else {
    ::rmdir(dir.c_str());  // fails, as it should, unless empty
  }
}

}  // namespace

unsigned LogRetainDays() {
  // The low 16 bits count (-1 keeps the logs 65535 days); 0 stands for the
  // default.
  const long days = GatewayNumberSetting("GORVAN", "LogRetainDays", NumberReading::LowBits(16),
                                         kDefaultLogRetainDays);
  return days == 0 ? kDefaultLogRetainDays : static_cast<unsigned>(days);
}

int64_t LogAgeDays(int year, int month, int day, const platform::LocalTime& today) {
  return DaysFromCivil(today.year, today.month, today.day) - DaysFromCivil(year, month, day);
}

void DeleteOldLogFiles(const std::string& directory, unsigned days) {
  static constexpr std::string_view kPrefixes[] = {"SMS-", "SMSIN-", "SMSOUT-", "SMSWEB-"};
  DeleteOldDatedLogs(directory, days, "SMS*.LOG", kPrefixes);
}

void DeleteOldDatedLogs(const std::string& directory, unsigned days, std::string_view pattern,
                        std::span<const std::string_view> prefixes) {
  const std::string dir = WithoutTrailingSlash(directory);
  if (dir.empty()) return;
  const platform::LocalTime today = platform::LocalNow();
  for (const platform::DirEntry& e : platform::ListDirectory(dir, pattern)) {
    const std::optional<std::array<int, 3>> date = LogDate(e.name, prefixes);
    if (!date) continue;
    if (LogAgeDays((*date)[0], (*date)[1], (*date)[2], today) <= static_cast<int64_t>(days)) {
      continue;
    }
    const std::string path = dir + "/" + e.name;
    if (KindOf(path) == EntryKind::kFile) platform::DeleteFileShared(path);
  }
}

void PurgeOldSmsLogs() {
  const unsigned days = LogRetainDays();
  const std::string program_dir = platform::GetProgramDirectory();
  DeleteOldLogFiles(program_dir, days);
  // The traffic logs lie in LogDirectory, which may be another directory.
  const std::string log_dir = WithoutTrailingSlash(Gateway().settings.log_directory);
  if (!log_dir.empty() && !SameDirectory(log_dir, program_dir)) DeleteOldLogFiles(log_dir, days);

  const std::string users = platform::ProgramPath("USERS");
  for (const platform::DirEntry& e : platform::ListDirectory(users, "*")) {
    const std::string account_dir = users + "/" + e.name;
    if (KindOf(account_dir) == EntryKind::kDirectory) DeleteOldLogFiles(account_dir, days);
  }
}

void DeleteFilesOlderThan(const std::string& directory, std::string_view pattern,
                          platform::SystemTime limit, const RemoveEmptyDirectory& remove) {
  const std::string dir = WithoutTrailingSlash(directory);
  // The directory itself may be reached through a link (a queue root placed
  // elsewhere); nothing below it is.
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (pattern.empty()) pattern = "*";
  const bool remove_empty = pattern == "*" || pattern == "*.*";
  DeleteOlder(dir, pattern, limit, remove_empty ? &remove : nullptr, 0);
}

void PurgeOldQueueFiles() {
  using std::chrono::minutes;
  const platform::SystemTime now = platform::Now();
  DeleteFilesOlderThan(platform::ProgramPath("SMPPDATA"), "*",
                       now - minutes(kSmppDataMaxAgeMinutes));
  DeleteFilesOlderThan(platform::ProgramPath("MMSINQ"), "*.K2?",
                       now - minutes(kMmsInQueueMaxAgeMinutes));
  DeleteFilesOlderThan(GetQueueDirectory(), "*.ERR", now - minutes(kErrorCopyMaxAgeMinutes));
}

}  // namespace gw
