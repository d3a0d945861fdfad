// Conversion of record files of earlier releases: .KTI/.KTA pairs whose index
// entries keep only four characters of each key become .K2I/.K2A pairs. The
// older pair is only read; once a .K2I exists it is never looked at again.
//
// The new pair is built whole under a name of its own and renamed into place
// at the end, data file first: a store that other programs can open is always
// complete, and a conversion stopped at any point is done again (or, stopped
// between the two renames, finished) by the next program that opens the
// store. Converters of one older pair take turns on its index file's lock.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "accounts/index_file_internal.h"
#include "accounts/plenkodll_api.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"

namespace gw::accounts {
namespace {

constexpr size_t kOlderHeaderBytes = 8;
constexpr size_t kOlderEntryBytes = 8;
constexpr size_t kOlderKeyBytes = 4;
constexpr unsigned kProgressEvery = 100;

std::optional<platform::ShareFile> OpenOlder(const std::string& path) {
  return platform::ShareFile::Open(path, platform::FileAccess::kRead, platform::kShareReadWrite,
                                   platform::FileDisposition::kOpenExisting);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An exclusive hold of a file's lock, waited for.
class Turn {
 public:
  explicit Turn(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    held_ = true;
  }
  ~Turn() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  int fd_;
  bool held_ = false;
};

// Gives the built index the store's name, after the data file got its own.
bool PublishIndex(const std::string& building, const std::string& base) {
  if (!platform::RenameFileShared(building + ".K2I", base + ".K2I")) return false;
  SyncDirectoryOf(base);
  return true;
}

void RemoveBuilding(const std::string& building) {
  for (const char* ext : {".K2I", ".K2A", ".K2J"}) platform::DeleteFileShared(building + ext);
}

}  // namespace

std::string ConversionBuildPath(const std::string& base) {
  return base + ".CNV";
}

void ConvertOlderIndex(const std::string& base) {
  auto older_index = OpenOlder(base + ".KTI");
  if (!older_index) return;
  // Waits out a conversion of another program or thread, which may have made
  // the store meanwhile.
  const Turn turn(older_index->fd());
  if (Exists(base + ".K2I")) return;
  const std::string building = ConversionBuildPath(base);
  if (Exists(base + ".K2A")) {
    // Only a conversion stopped between its renames leaves its index behind
    // without its data file; any other data file is a store's own, never
    // made again.
    if (Exists(building + ".K2I") && !Exists(building + ".K2A")) PublishIndex(building, base);
    return;
  }
  uint8_t header[kOlderHeaderBytes];
  if (!ReadFileAt(older_index->fd(), header, sizeof header, 0)) return;
  auto older_data = OpenOlder(base + ".KTA");
  if (!older_data) return;
  const size_t length = header[4] | header[5] << 8;
  const int spare = header[6] | header[7] << 8;
  // A record needs its key and its in-use byte; longer records than the
  // conversion takes are left alone.
  if (length < 2 || length > kMaxOlderRecordLength) return;

  // What a stopped conversion left is of no use.
  RemoveBuilding(building);
  IndexFile fresh;
  if (!IndexFileCreate(building.c_str(), static_cast<int>(length), spare, &fresh)) return;
  std::fprintf(stderr, "Updating index file %s\r\n", base.c_str());

  unsigned converted = 0;
  bool written = true;
  bool out_of_order = false;
  std::string previous;
  std::vector<uint8_t> record(length);
  uint8_t raw[kOlderEntryBytes];
  for (uint64_t at = kOlderHeaderBytes; ReadFileAt(older_index->fd(), raw, sizeof raw, at);
       at += kOlderEntryBytes) {
    const uint32_t slot =
        uint32_t{raw[0]} | uint32_t{raw[1]} << 8 | uint32_t{raw[2]} << 16 | uint32_t{raw[3]} << 24;
    if (!ReadFileAt(older_data->fd(), record.data(), length, uint64_t{slot} * length)) continue;
    const std::string key(RecordKey(record.data(), length));
    const char* stored = reinterpret_cast<const char*>(raw + 4);
    const std::string entry_key(stored, strnlen(stored, kOlderKeyBytes));
    if (!platform::EqualsNoCase(entry_key, std::string_view(key).substr(0, kOlderKeyBytes))) {
      std::fprintf(stderr, "Encountered invalid record at offset %u (%s - %s)\r\n", converted,
                   entry_key.c_str(), key.c_str());
      continue;
    }
    if (CompareKeysNoCase(previous, key) > 0) {
      std::fprintf(stderr, "Encountered invalid sequence at offset %u (%s follows %s)\r\n",
                   converted, key.c_str(), previous.c_str());
      out_of_order = true;
    }
    previous = key;
    if (!out_of_order) {
      // In order so far: records and entries go on at the ends.
      uint8_t entry[kIndexEntryBytes];
      entry[0] = static_cast<uint8_t>(converted);
      entry[1] = static_cast<uint8_t>(converted >> 8);
      entry[2] = static_cast<uint8_t>(converted >> 16);
      entry[3] = static_cast<uint8_t>(converted >> 24);
      std::memcpy(entry + 4, record.data(), std::min(length, kIndexKeyBytes));
      if (length < kIndexKeyBytes) std::memset(entry + 4 + length, 0, kIndexKeyBytes - length);
      written =
          written &&
          WriteFileAt(fresh.data_handle, record.data(), length, uint64_t{converted} * length) &&
          WriteFileAt(fresh.index_handle, entry, sizeof entry,
                      kIndexHeaderBytes + uint64_t{converted} * kIndexEntryBytes);
    } else {
      // A record without a key cannot be placed by key; it is dropped.
      written = written && (key.empty() || IndexFileInsertRecord(&fresh, record.data()) == 1);
    }
    if (!written) break;
    ++converted;
    if (converted % kProgressEvery == 0) std::fprintf(stderr, "Processed %u records\r", converted);
  }
  written = written && ::fdatasync(fresh.data_handle) == 0 && ::fdatasync(fresh.index_handle) == 0;
  IndexFileClose(&fresh);
  // A pair that could not be written whole is not given the store's name:
  // the next open converts again.
  if (!written) {
    RemoveBuilding(building);
    return;
  }
  if (!platform::RenameFileShared(building + ".K2A", base + ".K2A")) {
    RemoveBuilding(building);
    return;
  }
  SyncDirectoryOf(base);
  if (!PublishIndex(building, base)) return;
  std::fprintf(stderr, "Updated index file %s -- %u records\r\n", base.c_str(), converted);
}

}  // namespace gw::accounts
