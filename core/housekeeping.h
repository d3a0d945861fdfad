// Housekeeping: once an hour the gateway removes what has outlived its use:
// dated traffic and account logs older than [GORVAN] LogRetainDays, week-old
// files of SMPPDATA and MMSINQ, and .ERR copies of unsent messages older than
// three days. Nothing else is ever removed automatically.
//
// Only regular files inside the directories named here are removed; symbolic
// links to directories are never followed, so nothing outside them is
// touched. A file that cannot be removed (held open by a worker, no rights)
// stays and is tried again at the next pass.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/clock.h"

namespace gw {

// LogRetainDays when it is absent or its low 16 bits are 0.
inline constexpr unsigned kDefaultLogRetainDays = 30;
// Age limits of the queue passes, in minutes.
inline constexpr int64_t kSmppDataMaxAgeMinutes = 7 * 1440;
inline constexpr int64_t kMmsInQueueMaxAgeMinutes = 7 * 1440;
inline constexpr int64_t kErrorCopyMaxAgeMinutes = 4320;
// How deep DeleteFilesOlderThan descends below its directory.
inline constexpr int kMaxHousekeepingDepth = 32;

// [GORVAN] LogRetainDays, read at every pass: its low 16 bits (-1 keeps the
// logs 65535 days), kDefaultLogRetainDays when they are 0 or the key is
// absent; a value that is no number is reported and gives the default.
unsigned LogRetainDays();

// The log-retention pass: DeleteOldLogFiles for the program directory, for
// LogDirectory when it is another, and for every account directory of USERS.
void PurgeOldSmsLogs();

// Removes the dated logs of one directory (not its sub-directories) that are
// more than days old by the date in their names: files matching "SMS*.LOG"
// named SMS-, SMSIN-, SMSOUT- or SMSWEB- (ignoring case) and YYYYMMDD. A
// name without eight digits there, or with a month above 12, is never
// touched; month 00 counts as January.
void DeleteOldLogFiles(const std::string& directory, unsigned days);
// The same for the files matching pattern whose names begin with one of the
// prefixes (ignoring case), followed by YYYYMMDD.
void DeleteOldDatedLogs(const std::string& directory, unsigned days, std::string_view pattern,
                        std::span<const std::string_view> prefixes);

// Age in days of a log dated year-month-day on the local date today; negative
// for a date after today.
int64_t LogAgeDays(int year, int month, int day, const platform::LocalTime& today);

// The queue passes: every file of SMPPDATA and "*.K2?" of MMSINQ created more
// than seven days ago, and "*.ERR" of the queue root created more than three
// days ago, each with all their sub-directories.
void PurgeOldQueueFiles();

// Removes a directory that a pass of DeleteFilesOlderThan is done with, when
// it is empty (and the caller lets it go); by default rmdir, which leaves a
// directory that is not empty.
using RemoveEmptyDirectory = std::function<void(const std::string& directory)>;

// Deletes the regular files matching pattern (empty means "*") created before
// limit in directory and all its sub-directories, logging each path. With the
// pattern empty, "*" or "*.*" a directory left empty is removed as well, the
// given one included, through remove when given.
void DeleteFilesOlderThan(const std::string& directory, std::string_view pattern,
                          platform::SystemTime limit, const RemoveEmptyDirectory& remove = {});

}  // namespace gw
