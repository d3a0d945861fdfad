// Pieces of the record engine shared by its own sources and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gw::accounts {

// Bytes of a key kept in an index entry.
inline constexpr size_t kIndexKeyBytes = 12;
inline constexpr size_t kIndexHeaderBytes = 16;
inline constexpr size_t kIndexEntryBytes = 16;
// Largest record the conversion of older pairs takes.
inline constexpr size_t kMaxOlderRecordLength = 4096;

// Compares the texts of a and b, each cut at its terminator or after n
// characters, without regard to case: -1, 0 or 1.
int CompareKeyPrefix(const char* a, const char* b, size_t n);
// Whole keys without regard to case: -1, 0 or 1.
int CompareKeysNoCase(std::string_view a, std::string_view b);

// The key of a record: its text up to the terminator, within the bytes before
// the in-use byte.
std::string_view RecordKey(const void* record, size_t record_length);

// Whole reads and writes at an offset; false on an error or a short read.
bool ReadFileAt(int fd, void* buffer, size_t size, uint64_t offset);
bool WriteFileAt(int fd, const void* data, size_t size, uint64_t offset);

// Makes the directory entries of the directory holding path durable.
void SyncDirectoryOf(const std::string& path);

// Converts an older .KTI/.KTA pair of base into a new .K2I/.K2A pair, with its
// progress on the error stream. Nothing happens without a complete older pair
// or when the new pair cannot be created.
void ConvertOlderIndex(const std::string& base_path);
// Base path under which a conversion builds the new pair before it takes the
// store's name.
std::string ConversionBuildPath(const std::string& base_path);

// Name of the undo journal kept beside an index while it is being changed.
std::string IndexJournalPath(const std::string& base_path);

// Points inside a change at which a test process may stop dead, to show what
// a crash there leaves behind. 0 (the default) stops nowhere.
enum class CrashPoint : int {
  kNone = 0,
  kAfterRecordWritten,  // new record flushed, index not yet changed
  kAfterJournal,        // journal published, index untouched
  kMidIndexMove,        // index partly moved
  kAfterIndexMove,      // index moved and cut, journal still there
  kMidFreeSlot,         // freed record written, free-list head not yet
};
void SetCrashPointForTesting(CrashPoint point);

}  // namespace gw::accounts
