// The record engine: a sorted index of keys (<base>.K2I) over a file of
// fixed-size records in slots (<base>.K2A).
//
// Three programs work on the same files at once, so every operation reads the
// files afresh and writes its changes through before it returns. Changes of
// one index are serialised by a write lock on bytes 4 to 7 of the index file
// (between processes) and by a per-file lock (between threads); readers hold
// the same two locks shared, so they never see an index half moved.
//
// Crash safety:
//   - a record is written into a free or new slot and flushed before the
//     index names it; a replaced or deleted record's slot is freed only after
//     the index no longer names it, so a crash at worst leaves a slot unused;
//   - before the index itself is changed, the header and the part of the
//     index that will move are saved whole in an undo journal (<base>.K2J),
//     which appears only once it is complete and flushed. Whoever takes a lock
//     next and finds a journal puts the saved bytes back, so a crash leaves
//     the index as it was before the change or as it is after it;
//   - a free-list head that names a slot in use, or one beyond the data file,
//     is dropped rather than followed, and one list entry is taken per insert,
//     so damaged or cyclic lists cost slots but never overwrite a record.
//
// Every count, offset and slot read from the files is checked before use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "accounts/index_file_internal.h"
#include "accounts/plenkodll_api.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"

namespace gw::accounts {

int CompareKeysNoCase(std::string_view a, std::string_view b) {
  const int c = platform::CompareNoCase(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareKeyPrefix(const char* a, const char* b, size_t n) {
  return CompareKeysNoCase(std::string_view(a, strnlen(a, n)), std::string_view(b, strnlen(b, n)));
}

std::string_view RecordKey(const void* record, size_t record_length) {
  if (record_length == 0) return {};
  const char* text = static_cast<const char*>(record);
  return std::string_view(text, strnlen(text, record_length - 1));
}

std::string IndexJournalPath(const std::string& base_path) {
  return base_path + ".K2J";
}

namespace {
std::atomic<int> g_crash_point{0};
}  // namespace

void SetCrashPointForTesting(CrashPoint point) {
  g_crash_point = static_cast<int>(point);
}

namespace {
// Ends the process at once when a test chose this point.
void StopAt(CrashPoint point) {
  if (g_crash_point.load(std::memory_order_relaxed) == static_cast<int>(point)) ::_exit(86);
}
}  // namespace

bool ReadFileAt(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFileAt(int fd, const void* data, size_t size, uint64_t offset) {
  const auto* in = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, in + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace gw::accounts

namespace {

using gw::accounts::CompareKeyPrefix;
using gw::accounts::CompareKeysNoCase;
using gw::accounts::CrashPoint;
using gw::accounts::kIndexEntryBytes;
using gw::accounts::kIndexHeaderBytes;
using gw::accounts::kIndexKeyBytes;
using gw::accounts::ReadFileAt;
using gw::accounts::RecordKey;
using gw::accounts::StopAt;
using gw::accounts::WriteFileAt;

// Index files hold passwords of relay users: readable by the owner only.
constexpr mode_t kAccountFileMode = 0600;
constexpr off_t kUpdateLockStart = 4;
constexpr off_t kUpdateLockLength = 4;
constexpr size_t kChunkBytes = 65536;
// A reader waits this long for a region held by an updater, then reads anyway.
constexpr int64_t kReadLockLimitMs = 180000;
constexpr int64_t kReadLockPauseMs = 100;
// Slots stay below this, so that every slot can head the free list.
constexpr uint64_t kMaxSlots = 0x7FFFFFFF;

constexpr char kJournalMagic[8] = {'K', '2', 'J', 'U', 'N', 'D', 'O', '1'};
constexpr uint32_t kMaxJournalRegions = 8;
constexpr uint64_t kMaxIndexBytes = uint64_t{1} << 40;

uint32_t LoadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t LoadU64(const uint8_t* p) {
  return uint64_t{LoadU32(p)} | uint64_t{LoadU32(p + 4)} << 32;
}
void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void StoreU64(uint8_t* p, uint64_t v) {
  StoreU32(p, static_cast<uint32_t>(v));
  StoreU32(p + 4, static_cast<uint32_t>(v >> 32));
}

std::optional<uint64_t> FileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool JournalExists(const std::string& base) {
  struct stat st;
  return ::stat(gw::accounts::IndexJournalPath(base).c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// Open pairs and locks

struct OpenPair {
  OpenPair(platform::ShareFile i, platform::ShareFile d, std::string b, uint16_t length, bool w,
           std::shared_ptr<std::shared_mutex> g)
      : index(std::move(i)),
        data(std::move(d)),
        base(std::move(b)),
        record_length(length),
        writable(w),
        gate(std::move(g)) {}
  platform::ShareFile index;
  platform::ShareFile data;
  std::string base;
  uint16_t record_length = 0;
  bool writable = false;
  // Serialises the threads of this process on one index file.
  std::shared_ptr<std::shared_mutex> gate;
};

struct Registry {
  std::mutex mutex;
  std::map<int, std::shared_ptr<OpenPair>> open;  // by index descriptor
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<std::shared_mutex>> gates;
};

Registry& Reg() {
  static Registry* registry = new Registry;  // lives as long as the process
  return *registry;
}

std::shared_ptr<std::shared_mutex> GateFor(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::make_shared<std::shared_mutex>();
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto& gate = r.gates[{st.st_dev, st.st_ino}];
  if (!gate) gate = std::make_shared<std::shared_mutex>();
  return gate;
}

std::shared_ptr<OpenPair> Lookup(const IndexFile* file) {
  if (file == nullptr) return nullptr;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.open.find(file->index_handle);
  if (it == r.open.end() || it->second->data.fd() != file->data_handle) return nullptr;
  return it->second;
}

void Register(std::shared_ptr<OpenPair> pair, IndexFile* file) {
  file->index_handle = pair->index.fd();
  file->data_handle = pair->data.fd();
  file->record_length = pair->record_length;
  file->reserved = 0;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.open[pair->index.fd()] = std::move(pair);
}

bool RangeLock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kUpdateLockStart;
  fl.l_len = kUpdateLockLength;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void RangeUnlock(int fd) {
  if (!RangeLock(fd, F_UNLCK, false)) RangeLock(fd, F_UNLCK, false);
}

// A shared hold of the update region; after kReadLockLimitMs of waiting the
// read goes ahead without it.
bool SharedRangeLock(int fd) {
  const int64_t start = platform::MonotonicMs();
  for (int attempt = 0;; ++attempt) {
    if (RangeLock(fd, F_RDLCK, false)) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (platform::MonotonicMs() - start >= kReadLockLimitMs) return false;
    platform::SleepFor(platform::Millis(attempt * kReadLockPauseMs));
  }
}

// ---------------------------------------------------------------------------
// Undo journal: magic, original index size, region count, then per region
// its offset, length and saved bytes, and last an FNV-1a sum of all before.

class Fnv {
 public:
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      hash_ ^= p[i];
      hash_ *= 0x100000001B3ull;
    }
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 0xCBF29CE484222325ull;
};

struct Region {
  uint64_t offset;
  uint64_t length;
};

// Puts the saved bytes back when the journal is whole; removes it either way
// (a journal that is not whole was never published, or is damaged beyond use).
// Call with the file's update lock held and index_fd open for writing.
void ApplyJournal(int index_fd, const std::string& base) {
  const std::string path = gw::accounts::IndexJournalPath(base);
  auto journal =
      platform::ShareFile::Open(path, platform::FileAccess::kRead, platform::kShareReadWrite,
                                platform::FileDisposition::kOpenExisting);
  if (!journal) return;
  const int fd = journal->fd();
  bool whole = false;
  uint64_t original_size = 0;
  std::vector<std::pair<Region, uint64_t>> regions;  // region, where its bytes lie
  std::vector<uint8_t> chunk(kChunkBytes);
  if (auto size = FileSize(fd); size && *size >= 8 + 8 + 4 + 8) {
    uint8_t head[20];
    if (ReadFileAt(fd, head, sizeof head, 0) && std::memcmp(head, kJournalMagic, 8) == 0) {
      original_size = LoadU64(head + 8);
      const uint32_t count = LoadU32(head + 16);
      const uint64_t body_end = *size - 8;
      uint64_t at = sizeof head;
      bool ok = original_size <= kMaxIndexBytes && count <= kMaxJournalRegions;
      for (uint32_t i = 0; ok && i < count; ++i) {
        uint8_t r[16];
        ok = at + 16 <= body_end && ReadFileAt(fd, r, 16, at);
        if (!ok) break;
        Region region{LoadU64(r), LoadU64(r + 8)};
        at += 16;
        ok = region.offset <= original_size && region.length <= original_size - region.offset &&
             region.length <= body_end - at;
        if (ok) regions.push_back({region, at});
        at += ok ? region.length : 0;
      }
      ok = ok && at == body_end;
      if (ok) {
        Fnv sum;
        for (uint64_t pos = 0; ok && pos < body_end;) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, body_end - pos));
          ok = ReadFileAt(fd, chunk.data(), n, pos);
          sum.Add(chunk.data(), n);
          pos += n;
        }
        uint8_t stored[8];
        whole = ok && ReadFileAt(fd, stored, 8, body_end) && LoadU64(stored) == sum.value();
      }
    }
  }
  if (whole) {
    for (const auto& [region, from] : regions) {
      for (uint64_t done = 0; done < region.length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, region.length - done));
        if (!ReadFileAt(fd, chunk.data(), n, from + done) ||
            !WriteFileAt(index_fd, chunk.data(), n, region.offset + done)) {
          return;  // the journal stays for the next try
        }
        done += n;
      }
    }
    if (::ftruncate(index_fd, static_cast<off_t>(original_size)) != 0) return;
    if (::fdatasync(index_fd) != 0) return;
  }
  journal->Close();
  platform::DeleteFileShared(path);
}

// A published journal of the index regions, kept open while the change runs.
class Journal {
 public:
  // Saves the regions of the index (with its current size); nullopt when the
  // journal cannot be written whole.
  static std::optional<Journal> Write(int index_fd, const std::string& base, uint64_t index_size,
                                      const std::vector<Region>& regions) {
    auto made = platform::NewFile::Create(DirName(base));
    if (!made) return std::nullopt;
    Journal journal(std::move(*made));
    platform::ShareFile& out = journal.file_.file();
    Fnv sum;
    auto put = [&](const uint8_t* p, size_t n) {
      sum.Add(p, n);
      return out.Write(p, n);
    };
    uint8_t head[20];
    std::memcpy(head, kJournalMagic, 8);
    StoreU64(head + 8, index_size);
    StoreU32(head + 16, static_cast<uint32_t>(regions.size()));
    if (!put(head, sizeof head)) return std::nullopt;
    uint64_t at = sizeof head;
    std::vector<uint8_t> chunk(kChunkBytes);
    for (const Region& region : regions) {
      uint8_t r[16];
      StoreU64(r, region.offset);
      StoreU64(r + 8, region.length);
      if (!put(r, sizeof r)) return std::nullopt;
      at += sizeof r;
      journal.data_at_.push_back(at);
      for (uint64_t done = 0; done < region.length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, region.length - done));
        if (!ReadFileAt(index_fd, chunk.data(), n, region.offset + done) || !put(chunk.data(), n)) {
          return std::nullopt;
        }
        done += n;
      }
      at += region.length;
    }
    uint8_t trailer[8];
    StoreU64(trailer, sum.value());
    if (!out.Write(trailer, sizeof trailer) || !journal.file_.SyncContent()) return std::nullopt;
    if (!journal.file_.Publish(gw::accounts::IndexJournalPath(base))) return std::nullopt;
    SyncDirectory(DirName(base));
    return journal;
  }

  // Copies length saved bytes of region r, from skip on, to offset of the index.
  bool CopyTo(int index_fd, size_t r, uint64_t skip, uint64_t length, uint64_t offset) {
    std::vector<uint8_t> chunk(kChunkBytes);
    for (uint64_t done = 0; done < length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, length - done));
      if (!ReadFileAt(file_.file().fd(), chunk.data(), n, data_at_[r] + skip + done) ||
          !WriteFileAt(index_fd, chunk.data(), n, offset + done)) {
        return false;
      }
      done += n;
      StopAt(CrashPoint::kMidIndexMove);
    }
    return true;
  }

  // The change is complete and flushed: the journal goes.
  void Discard() { file_.file().DeleteAndClose(); }
  // Closes the journal, leaving it in place (to be put back).
  void Close() { file_.file().Close(); }

 private:
  explicit Journal(platform::NewFile file) : file_(std::move(file)) {}
  platform::NewFile file_;
  std::vector<uint64_t> data_at_;
};

// Puts back an index left half changed by a crashed updater: takes the locks
// through an open of its own, for writing.
void RecoverIndex(const std::string& base, std::shared_mutex& gate) {
  auto index = platform::ShareFile::Open(base + ".K2I", platform::FileAccess::kReadWrite,
                                         platform::kShareReadWrite,
                                         platform::FileDisposition::kOpenExisting);
  if (!index) return;
  std::unique_lock<std::shared_mutex> hold(gate);
  const bool locked = RangeLock(index->fd(), F_WRLCK, true);
  if (JournalExists(base)) ApplyJournal(index->fd(), base);
  if (locked) RangeUnlock(index->fd());
}

class ReadSession {
 public:
  explicit ReadSession(OpenPair& pair) : pair_(pair) {
    Take();
    if (JournalExists(pair_.base)) {
      Drop();
      RecoverIndex(pair_.base, *pair_.gate);
      Take();
    }
  }
  ~ReadSession() { Drop(); }
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;

 private:
  void Take() {
    shared_ = std::shared_lock<std::shared_mutex>(*pair_.gate);
    ranged_ = SharedRangeLock(pair_.index.fd());
  }
  void Drop() {
    if (ranged_) RangeUnlock(pair_.index.fd());
    ranged_ = false;
    if (shared_.owns_lock()) shared_.unlock();
  }
  OpenPair& pair_;
  std::shared_lock<std::shared_mutex> shared_;
  bool ranged_ = false;
};

class WriteSession {
 public:
  explicit WriteSession(OpenPair& pair) : pair_(pair), hold_(*pair.gate) {
    // Waited for without limit: updates of one index never overlap.
    ranged_ = RangeLock(pair_.index.fd(), F_WRLCK, true);
    if (JournalExists(pair_.base)) ApplyJournal(pair_.index.fd(), pair_.base);
  }
  ~WriteSession() {
    if (ranged_) RangeUnlock(pair_.index.fd());
  }
  WriteSession(const WriteSession&) = delete;
  WriteSession& operator=(const WriteSession&) = delete;

 private:
  OpenPair& pair_;
  std::unique_lock<std::shared_mutex> hold_;
  bool ranged_ = false;
};

// ---------------------------------------------------------------------------
// Reading and searching one pair

struct Entry {
  uint32_t slot = 0;
  char key[kIndexKeyBytes] = {};
  std::string_view prefix() const { return std::string_view(key, strnlen(key, kIndexKeyBytes)); }
};

class Pair {
 public:
  explicit Pair(OpenPair& p)
      : p_(p), length_(p.record_length), record_(length_), count_(CountEntries()) {}

  uint64_t count() const { return count_; }
  uint16_t length() const { return length_; }
  int index_fd() const { return p_.index.fd(); }
  int data_fd() const { return p_.data.fd(); }
  const uint8_t* record() const { return record_.data(); }
  bool loaded() const { return loaded_; }

  uint64_t CountEntries() const {
    const uint64_t size = FileSize(p_.index.fd()).value_or(0);
    return size < kIndexHeaderBytes ? 0 : (size - kIndexHeaderBytes) / kIndexEntryBytes;
  }

  bool ReadEntry(uint64_t pos, Entry& e) const {
    uint8_t raw[kIndexEntryBytes];
    if (pos >= count_ || !ReadFileAt(p_.index.fd(), raw, sizeof raw, EntryOffset(pos)))
      return false;
    e.slot = LoadU32(raw);
    std::memcpy(e.key, raw + 4, kIndexKeyBytes);
    return true;
  }

  static uint64_t EntryOffset(uint64_t pos) { return kIndexHeaderBytes + pos * kIndexEntryBytes; }

  bool ReadRecord(uint64_t slot, uint8_t* out) const {
    return ReadFileAt(p_.data.fd(), out, length_, slot * length_);
  }

  // Loads the entry's record into record(); false when it cannot be read.
  bool Load(const Entry& e) {
    loaded_ = ReadRecord(e.slot, record_.data());
    return loaded_;
  }

  // key against the entry at pos in the file's order: the stored prefixes
  // first, the whole keys on a tie. On a tie the record is loaded when it can
  // be read; a record beyond the data counts by its stored prefix.
  int Compare(const std::string& key, uint64_t pos) {
    loaded_ = false;
    Entry e;
    if (!ReadEntry(pos, e)) return -1;
    const int c = CompareKeyPrefix(key.c_str(), e.key, kIndexKeyBytes);
    if (c != 0) return c;
    if (Load(e)) return CompareKeysNoCase(key, RecordKey(record_.data(), length_));
    return CompareKeysNoCase(key, e.prefix());
  }

  // The first position whose entry is not below key. When the search's last
  // comparison was with the entry there, at_result gets its result (and the
  // entry's record is still loaded as that comparison left it).
  uint64_t LowerBound(const std::string& key, std::optional<int>* at_result = nullptr) {
    uint64_t lo = 0, hi = count_;
    std::optional<std::pair<uint64_t, int>> last;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      const int c = Compare(key, mid);
      last.emplace(mid, c);
      if (c > 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (at_result) {
      *at_result = last && last->first == lo ? std::optional<int>(last->second) : std::nullopt;
    }
    return lo;
  }

  // The position of the entry with key, its record loaded when readable.
  std::optional<uint64_t> Find(const std::string& key) {
    std::optional<int> compared;
    const uint64_t pos = LowerBound(key, &compared);
    if (pos >= count_ || (compared ? *compared : Compare(key, pos)) != 0) return std::nullopt;
    if (loaded_) return pos;
    // Unreadable record: only a stored prefix that holds the whole key decides.
    Entry e;
    if (ReadEntry(pos, e) && e.prefix().size() < kIndexKeyBytes) return pos;
    return std::nullopt;
  }

  // prefix against the entry at pos, over the prefix's length.
  int ComparePrefix(const std::string& prefix, uint64_t pos) {
    Entry e;
    if (!ReadEntry(pos, e)) return -1;
    const size_t n = prefix.size();
    const int c = CompareKeyPrefix(prefix.c_str(), e.key, std::min(n, kIndexKeyBytes));
    if (c != 0 || n <= kIndexKeyBytes) return c;
    if (!Load(e)) return CompareKeysNoCase(prefix, e.prefix());
    const std::string whole(RecordKey(record_.data(), length_));
    return CompareKeyPrefix(prefix.c_str(), whole.c_str(), n);
  }

  int32_t FreeHead() const {
    uint8_t raw[4];
    if (!ReadFileAt(p_.index.fd(), raw, 4, 0)) return -1;
    return static_cast<int32_t>(LoadU32(raw));
  }

  bool SetFreeHead(int32_t head) const {
    uint8_t raw[4];
    StoreU32(raw, static_cast<uint32_t>(head));
    return WriteFileAt(p_.index.fd(), raw, 4, 0);
  }

 private:
  OpenPair& p_;
  uint16_t length_;
  std::vector<uint8_t> record_;
  uint64_t count_;
  bool loaded_ = false;
};

struct Slot {
  uint64_t slot;
  int32_t next_head;
};

// A freed record holds the next free slot in its first four octets and 0 in
// its last: a shorter record cannot be on the free list.
constexpr size_t kFreeRecordMin = 5;

// The slot for a new record: the head of the free list when it is a freed
// record inside the data file, else a new slot at the end (and the list,
// which cannot be trusted then, is dropped).
std::optional<Slot> TakeSlot(Pair& pair) {
  const uint64_t slots = FileSize(pair.data_fd()).value_or(0) / pair.length();
  const int32_t head = pair.FreeHead();
  if (head >= 0 && static_cast<uint64_t>(head) < slots && pair.length() >= kFreeRecordMin) {
    std::vector<uint8_t> freed(pair.length());
    if (pair.ReadRecord(static_cast<uint64_t>(head), freed.data()) && freed.back() == 0) {
      return Slot{static_cast<uint64_t>(head), static_cast<int32_t>(LoadU32(freed.data()))};
    }
  }
  if (slots >= kMaxSlots) return std::nullopt;
  return Slot{slots, -1};
}

bool WriteRecord(Pair& pair, uint64_t slot, const uint8_t* record) {
  const bool ok = WriteFileAt(pair.data_fd(), record, pair.length(), slot * pair.length()) &&
                  ::fdatasync(pair.data_fd()) == 0;
  StopAt(CrashPoint::kAfterRecordWritten);
  return ok;
}

// Puts a slot that the index no longer names at the head of the free list.
void FreeSlot(Pair& pair, uint64_t slot) {
  // A record too short to be listed stays unused.
  if (pair.length() < kFreeRecordMin) return;
  std::vector<uint8_t> freed(pair.length());
  if (!pair.ReadRecord(slot, freed.data())) return;
  StoreU32(freed.data(), static_cast<uint32_t>(pair.FreeHead()));
  freed.back() = 0;
  if (!WriteRecord(pair, slot, freed.data())) return;
  StopAt(CrashPoint::kMidFreeSlot);
  if (pair.SetFreeHead(static_cast<int32_t>(slot))) ::fdatasync(pair.index_fd());
}

// Inserts (entry set) or removes (entry null) the index entry at pos, with the
// header's free-list head set to head, under the undo journal.
bool ChangeIndex(OpenPair& p, Pair& pair, uint64_t pos, const uint8_t* entry, int32_t head) {
  const int fd = pair.index_fd();
  const auto size = FileSize(fd);
  if (!size) return false;
  const uint64_t start = Pair::EntryOffset(pos);
  const uint64_t end = Pair::EntryOffset(pair.count());
  if (*size < end || start > end || (entry == nullptr && start >= end)) return false;
  auto journal =
      Journal::Write(fd, p.base, *size, {{0, kIndexHeaderBytes}, {start, *size - start}});
  if (!journal) return false;
  StopAt(CrashPoint::kAfterJournal);
  bool ok;
  uint64_t new_end;
  if (entry != nullptr) {
    ok = WriteFileAt(fd, entry, kIndexEntryBytes, start) &&
         journal->CopyTo(fd, 1, 0, end - start, start + kIndexEntryBytes);
    new_end = end + kIndexEntryBytes;
  } else {
    ok = journal->CopyTo(fd, 1, kIndexEntryBytes, end - start - kIndexEntryBytes, start);
    new_end = end - kIndexEntryBytes;
  }
  ok = ok && ::ftruncate(fd, static_cast<off_t>(new_end)) == 0 && pair.SetFreeHead(head) &&
       ::fdatasync(fd) == 0;
  StopAt(CrashPoint::kAfterIndexMove);
  if (!ok) {
    // Back to the state before the change; the journal goes once that holds.
    journal->Close();
    ApplyJournal(fd, p.base);
    return false;
  }
  journal->Discard();
  return true;
}

int Insert(OpenPair& p, uint8_t* record) {
  WriteSession lock(p);
  Pair pair(p);
  const std::string key(RecordKey(record, pair.length()));
  if (auto pos = pair.Find(key)) {
    Entry old;
    if (!pair.ReadEntry(*pos, old)) return 0;
    const bool readable = pair.loaded();
    if (readable && std::memcmp(pair.record(), record, pair.length()) == 0) return 1;
    // The new version goes into another slot; the index switches to it with
    // one aligned write, and only then is the old slot freed.
    const auto slot = TakeSlot(pair);
    if (!slot || !WriteRecord(pair, slot->slot, record)) return 0;
    if (slot->next_head != pair.FreeHead() && !pair.SetFreeHead(slot->next_head)) return 0;
    uint8_t raw[4];
    StoreU32(raw, static_cast<uint32_t>(slot->slot));
    if (!WriteFileAt(pair.index_fd(), raw, 4, Pair::EntryOffset(*pos)) ||
        ::fdatasync(pair.index_fd()) != 0) {
      return 0;
    }
    if (readable && old.slot != slot->slot) FreeSlot(pair, old.slot);
    return 1;
  }
  const uint64_t pos = pair.LowerBound(key);
  const auto slot = TakeSlot(pair);
  if (!slot || !WriteRecord(pair, slot->slot, record)) return 0;
  uint8_t entry[kIndexEntryBytes] = {};
  StoreU32(entry, static_cast<uint32_t>(slot->slot));
  std::memcpy(entry + 4, key.data(), std::min(key.size(), kIndexKeyBytes));
  return ChangeIndex(p, pair, pos, entry, slot->next_head) ? 1 : 0;
}

int Delete(OpenPair& p, const std::string& key) {
  WriteSession lock(p);
  Pair pair(p);
  const auto pos = pair.Find(key);
  if (!pos) return 0;
  Entry e;
  if (!pair.ReadEntry(*pos, e)) return 0;
  const bool readable = pair.loaded();
  if (!ChangeIndex(p, pair, *pos, nullptr, pair.FreeHead())) return 0;
  // A record beyond the data file has nothing to free; its entry goes all the same.
  if (readable) FreeSlot(pair, e.slot);
  return 1;
}

std::shared_ptr<OpenPair> OpenFiles(const std::string& base, bool writable) {
  const platform::FileAccess access =
      writable ? platform::FileAccess::kReadWrite : platform::FileAccess::kRead;
  auto index = platform::ShareFile::Open(base + ".K2I", access, platform::kShareReadWrite,
                                         platform::FileDisposition::kOpenExisting);
  if (!index && errno == ENOENT) {
    gw::accounts::ConvertOlderIndex(base);
    index = platform::ShareFile::Open(base + ".K2I", access, platform::kShareReadWrite,
                                      platform::FileDisposition::kOpenExisting);
  }
  if (!index) return nullptr;
  auto gate = GateFor(index->fd());
  uint8_t header[4];
  bool read;
  {
    std::shared_lock<std::shared_mutex> hold(*gate);
    const bool ranged = SharedRangeLock(index->fd());
    read = ReadFileAt(index->fd(), header, sizeof header, 4);
    if (ranged) RangeUnlock(index->fd());
  }
  const uint16_t length = static_cast<uint16_t>(header[0] | header[1] << 8);
  if (!read || length < 2) return nullptr;
  auto data = platform::ShareFile::Open(base + ".K2A", access, platform::kShareReadWrite,
                                        platform::FileDisposition::kOpenExisting);
  if (!data) return nullptr;
  return std::make_shared<OpenPair>(std::move(*index), std::move(*data), base, length, writable,
                                    std::move(gate));
}

void MarkClosed(IndexFile* file) {
  file->index_handle = -1;
  file->data_handle = -1;
}

}  // namespace

namespace gw::accounts {

void SyncDirectoryOf(const std::string& path) {
  SyncDirectory(DirName(path));
}

}  // namespace gw::accounts

extern "C" {

int IndexFileCreate(const char* base_path, int record_length, int spare_word, IndexFile* file) {
  if (file == nullptr) return 0;
  MarkClosed(file);
  const uint16_t length = static_cast<uint16_t>(record_length & 0xFFFF);
  if (base_path == nullptr || *base_path == '\0' || length < 2) return 0;
  try {
    const std::string base(base_path);
    // The index is written whole before it gets its name; the data file is
    // made first, so a second creator fails on it and finds nothing half made.
    auto index = platform::NewFile::Create(DirName(base));
    if (!index) return 0;
    uint8_t header[kIndexHeaderBytes] = {};
    StoreU32(header, 0xFFFFFFFFu);
    header[4] = static_cast<uint8_t>(length);
    header[5] = static_cast<uint8_t>(length >> 8);
    header[6] = static_cast<uint8_t>(spare_word & 0xFF);
    header[7] = static_cast<uint8_t>((spare_word >> 8) & 0xFF);
    if (!index->file().Write(header, sizeof header) || !index->SyncContent()) {
      return 0;
    }
    auto data =
        platform::ShareFile::Open(base + ".K2A", platform::FileAccess::kReadWrite,
                                  platform::kShareReadWrite, platform::FileDisposition::kCreateNew);
    if (!data) return 0;
    // The records hold the accounts' passwords: the owner's alone.
    if (::fchmod(index->file().fd(), kAccountFileMode) != 0 ||
        ::fchmod(data->fd(), kAccountFileMode) != 0) {
      data->DeleteAndClose();
      return 0;
    }
    if (!index->Publish(base + ".K2I")) {
      data->DeleteAndClose();
      return 0;
    }
    index->file().Close();
    SyncDirectory(DirName(base));
    auto reopened = platform::ShareFile::Open(base + ".K2I", platform::FileAccess::kReadWrite,
                                              platform::kShareReadWrite,
                                              platform::FileDisposition::kOpenExisting);
    if (!reopened) return 0;
    auto gate = GateFor(reopened->fd());
    Register(std::make_shared<OpenPair>(std::move(*reopened), std::move(*data), base, length, true,
                                        std::move(gate)),
             file);
    return 1;
  } catch (...) {
    return 0;
  }
}

int IndexFileOpen(const char* base_path, IndexFile* file, unsigned int access) {
  if (file == nullptr) return 0;
  MarkClosed(file);
  if (base_path == nullptr || *base_path == '\0') return 0;
  try {
    auto pair = OpenFiles(base_path, (access & INDEX_FILE_WRITE) != 0);
    if (!pair) return 0;
    Register(std::move(pair), file);
    return 1;
  } catch (...) {
    return 0;
  }
}

int IndexFileClose(IndexFile* file) {
  if (file == nullptr) return 1;
  std::shared_ptr<OpenPair> closing;  // closed outside the registry lock
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.open.find(file->index_handle);
    if (it != r.open.end() && it->second->data.fd() == file->data_handle) {
      closing = std::move(it->second);
      r.open.erase(it);
    }
  }
  MarkClosed(file);
  return 1;
}

int IndexFileGetRecordCount(IndexFile* file) {
  try {
    auto p = Lookup(file);
    if (!p) return 0;
    ReadSession lock(*p);
    const uint64_t n = Pair(*p).count();
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
  } catch (...) {
    return 0;
  }
}

int IndexFileGetRecord(IndexFile* file, unsigned int position, void* record) {
  try {
    auto p = Lookup(file);
    if (!p || record == nullptr) return 0;
    ReadSession lock(*p);
    Pair pair(*p);
    if (position >= pair.count()) return 0;
    Entry e;
    if (pair.ReadEntry(position, e) && pair.Load(e)) {
      std::memcpy(record, pair.record(), pair.length());
      return 1;
    }
    std::memset(record, 0, pair.length());
    return 0;
  } catch (...) {
    return 0;
  }
}

int IndexFileFindRecord(IndexFile* file, const char* key, void* record) {
  try {
    auto p = Lookup(file);
    if (!p || key == nullptr || record == nullptr || *key == '\0') return 0;
    ReadSession lock(*p);
    Pair pair(*p);
    const auto pos = pair.Find(key);
    if (pos && pair.loaded()) {
      std::memcpy(record, pair.record(), pair.length());
      return 1;
    }
    std::memset(record, 0, pair.length());
    return 0;
  } catch (...) {
    return 0;
  }
}

int IndexFileInsertRecord(IndexFile* file, void* record) {
  try {
    auto p = Lookup(file);
    auto* bytes = static_cast<uint8_t*>(record);
    if (!p || bytes == nullptr || bytes[0] == 0 || !p->writable) return 0;
    bytes[p->record_length - 1] = 1;
    return Insert(*p, bytes);
  } catch (...) {
    return 0;
  }
}

int IndexFileDeleteRecord(IndexFile* file, const char* key) {
  try {
    auto p = Lookup(file);
    if (!p || key == nullptr || *key == '\0' || !p->writable) return 0;
    return Delete(*p, key);
  } catch (...) {
    return 0;
  }
}

int IndexFileFindFirstRecord(IndexFile* file, const char* prefix, void* record) {
  try {
    auto p = Lookup(file);
    if (!p || prefix == nullptr || record == nullptr) return -1;
    if (*prefix == '\0') return 0;
    ReadSession lock(*p);
    Pair pair(*p);
    const std::string wanted(prefix);
    uint64_t lo = 0, hi = pair.count();
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (pair.ComparePrefix(wanted, mid) > 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    Entry e;
    if (lo < pair.count() && lo <= 0x7FFFFFFF && pair.ReadEntry(lo, e) && pair.Load(e)) {
      const std::string whole(RecordKey(pair.record(), pair.length()));
      if (CompareKeyPrefix(wanted.c_str(), whole.c_str(), wanted.size()) == 0) {
        std::memcpy(record, pair.record(), pair.length());
        return static_cast<int>(lo);
      }
    }
    std::memset(record, 0, pair.length());
    return -1;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
