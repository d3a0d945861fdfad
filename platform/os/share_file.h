// Files opened with Windows share modes, and new files published whole.
//
// Spool files are queues between threads and processes: a worker claims a
// file by opening it "for reading and writing, read sharing only", and whoever
// cannot open a file leaves it to its holder. A ShareFile reproduces the share
// rules with open-file-description locks, which conflict between threads and
// between processes alike:
//   - an open is refused while an open already there does not share the
//     access it asks for (read, write), or while it does not share the
//     access of an open already there;
//   - nobody shares delete: DeleteFileShared and RenameFileShared fail while
//     the file is open anywhere, and an open with delete_on_close is only
//     granted while nobody else has the file open and admits nobody after it.
// So a claim (read/write, read sharing) excludes other claims and writers but
// lets readers (read, read and write sharing) in, and a claim succeeds while
// such readers hold the file. Refusals for sharing set errno to EBUSY.
//
// The rules hold among ShareFile opens only; every module opens spool files
// through this class. Descriptors are close-on-exec, so a started program
// never inherits a claim.
//
// New files never show half-made: a file that an open creates is made
// unnamed, locked, and only then linked under its name, so it appears
// already claimed; NewFile lets the content be written first and gives the
// finished file its name (only when the name is free).
//
// Every file these opens create is readable and writable by its owner only
// (mode 0600): spool files carry messages, and the system's programs run as
// one user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// What an open may do with the file.
enum class FileAccess { kRead, kWrite, kReadWrite };

// What other opens of the same file may do while this one lasts.
enum FileShare : unsigned {
  kShareNone = 0,
  kShareRead = 1,
  kShareWrite = 2,
  kShareReadWrite = 3,
};

enum class FileDisposition {
  kOpenExisting,  // the file must exist (ENOENT otherwise)
  kCreateNew,     // the file must not exist (EEXIST otherwise)
  kOpenAlways,    // opened, created when missing
  kCreateAlways,  // created when missing, emptied when it exists (once the open is granted)
};

// Writes data at the end of a file that is open for appending (or positioned
// at its end), whole or not at all: when the file system takes only a part
// (a full disk), that part is cut off again, so a log never keeps half a line
// and the next line starts where it should once there is room. False (errno
// set) when the data was not written.
bool AppendWhole(int fd, std::string_view data);

class ShareFile {
 public:
  // Opens path as the share rules allow. nullopt with errno set on failure
  // (EBUSY: refused by the share rules). A file being created is visible
  // under its name only once this open holds it.
  static std::optional<ShareFile> Open(const std::string& path, FileAccess access, unsigned share,
                                       FileDisposition disposition, bool delete_on_close = false);
  // The claim of an existing spool file: read and write, read sharing only.
  static std::optional<ShareFile> OpenClaim(const std::string& path);
  // Reading an existing file, sharing read and write.
  static std::optional<ShareFile> OpenRead(const std::string& path);
  // A new, empty file, claimed; fails with EEXIST when the name is taken.
  static std::optional<ShareFile> CreateExclusive(const std::string& path);

  ShareFile(ShareFile&& other) noexcept;
  ShareFile& operator=(ShareFile&& other) noexcept;
  ShareFile(const ShareFile&) = delete;
  ShareFile& operator=(const ShareFile&) = delete;
  ~ShareFile();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // The name the file was opened or published under ("" while unnamed).
  const std::string& path() const { return path_; }

  // Reads at the current position; the byte count, 0 at the end, -1 on error.
  ssize_t Read(void* buffer, size_t size);
  // The whole file from its start; nullopt on a read error or when it holds
  // more than max_bytes. The position is left unchanged.
  std::optional<std::string> ReadWhole(size_t max_bytes) const;
  // Writes everything at the current position.
  bool Write(const void* data, size_t size);
  bool Write(std::string_view data) { return Write(data.data(), data.size()); }
  // Writes data at the end of the file whole or not at all (AppendWhole).
  bool Append(std::string_view data) { return AppendWhole(fd_, data); }
  // The new position, nullopt on error.
  std::optional<uint64_t> Seek(int64_t offset, int whence = SEEK_SET);
  // Sets the file's length; the position stays where it was.
  bool Truncate(uint64_t length);
  std::optional<uint64_t> Size() const;

  // Removes the file while still holding it, then closes it. False (and
  // still open) when another open has the file too (EBUSY) or the name no
  // longer leads to this file (ENOENT).
  bool DeleteAndClose();
  // Moves the file to the name to (a new link, then the old name removed)
  // while still holding it; to must not exist. False (the file where it was)
  // when another open has the file too (EBUSY), the name no longer leads to
  // it (ENOENT) or the link fails.
  bool MoveTo(const std::string& to);
  // Gives the file another name in its directory while still holding it,
  // in one step where the file system renames without replacing (the old
  // name goes at the moment the new one comes; else as MoveTo); to must not
  // exist (EEXIST). False (the file where it was) as MoveTo.
  bool RenameTo(const std::string& to);
  // Closes (removing the file for a delete_on_close open). False when the
  // close reports an error.
  bool Close();
  // Gives up this open's share rights (others may claim the file at once)
  // and hands its descriptor to the caller, who closes it; the object is
  // closed afterwards. -1 when it was not open.
  int ReleaseDescriptor();

 private:
  friend class NewFile;
  ShareFile(int fd, std::string path, bool delete_on_close)
      : fd_(fd), path_(std::move(path)), delete_on_close_(delete_on_close) {}

  int fd_ = -1;
  std::string path_;
  bool delete_on_close_ = false;
};

// Deletes the file unless it is open anywhere (EBUSY then), the caller's own
// opens included: a holder removes its file with DeleteAndClose. A directory
// is refused (EISDIR).
bool DeleteFileShared(const std::string& path);
// Renames from to to unless from is open anywhere (EBUSY). An existing to is
// replaced only with replace set, and only while it is not open anywhere;
// without replace an existing to fails the rename (EEXIST). Directories are
// renamed without the open test.
bool RenameFileShared(const std::string& from, const std::string& to, bool replace = false);

// A file written before anyone can see it. It is created unnamed in a
// directory, open for reading and writing and claimed (read sharing only);
// Publish gives it its name once the content is complete, so a scanner sees
// the whole file or none.
class NewFile {
 public:
  // nullopt with errno set when the directory cannot take a new file.
  static std::optional<NewFile> Create(const std::string& dir);
  // A new file of dir holding content, claimed as Create's, its creation
  // time recorded and its data on stable storage (fdatasync). nullopt with
  // errno set when no file could be made, written or synced.
  static std::optional<NewFile> CreateWithContent(const std::string& dir, std::string_view content);

  // A new file made of an existing one that nobody else opens (a spare file
  // of this program's own, at path): readable by its owner only as Create's
  // (a file of another owner is refused), claimed as Create's, written with
  // content from its start and cut there, its data synced unless sync is
  // false (the position is left at the start). Publish gives it its final
  // name (a new link, then the old one removed). nullopt, the file left as
  // it was, when it cannot be opened, written or synced.
  static std::optional<NewFile> Reuse(const std::string& path, std::string_view content,
                                      bool sync = true);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // An unpublished file vanishes.
  ~NewFile();

  ShareFile& file() { return file_; }

  // Links the file under final_path, a name in the directory given to Create,
  // only when that name is free: false with errno EEXIST when it is taken (try
  // another name). The file stays open and claimed until closed. A file with
  // content has its data synced first (unless SyncContent or
  // NoteContentSynced said it is), so that a name, once there after a power
  // loss, never leads to a file emptier than its writer left it; false with
  // errno set, and no name made, when that sync fails.
  bool Publish(const std::string& final_path);
  bool published() const { return published_; }

  // Syncs the file's data now (fdatasync), its content being complete;
  // false with errno set when that fails. Publish does not sync it again.
  bool SyncContent();
  // The caller synced the file's data itself (several files side by side):
  // Publish does not sync it again.
  void NoteContentSynced() { content_synced_ = true; }

 private:
  NewFile(ShareFile file, std::string temp_path)
      : file_(std::move(file)), temp_path_(std::move(temp_path)) {}
  static std::optional<NewFile> CreateFor(const std::string& dir, FileAccess access, unsigned share,
                                          bool delete_on_close);
  friend class ShareFile;

  ShareFile file_;
  // Hidden name of the file where the file system cannot make unnamed files.
  std::string temp_path_;
  bool published_ = false;
  // The data was synced, its content complete.
  bool content_synced_ = false;
};

}  // namespace platform
