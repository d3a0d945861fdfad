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

  // Removes the file while still holding it, then closes (CloseInBackground).
  // False (and still open) when another open has the file too (EBUSY) or the
  // name no longer leads to this file (ENOENT).
  bool DeleteAndClose();
  // The same, with the last close of a removed file on the caller's thread:
  // for a thread that deletes files on others' behalf and may wait.
  bool DeleteAndCloseHere();
  // Closes (removing the file for a delete_on_close open). False when the
  // close reports an error.
  bool Close();
  // Gives up this open's share rights (others may claim the file at once)
  // and hands its descriptor to the caller, who closes it; the object is
  // closed afterwards. -1 when it was not open.
  int ReleaseDescriptor();

 private:
  friend class NewFile;
  bool RemoveAndClose(bool close_in_background);
  ShareFile(int fd, std::string path, bool delete_on_close, bool claim = false)
      : fd_(fd), path_(std::move(path)), delete_on_close_(delete_on_close), claim_(claim) {}

  int fd_ = -1;
  std::string path_;
  bool delete_on_close_ = false;
  bool claim_ = false;  // opened as a claim (read and write, read sharing only)
};

// Closes fd on a thread of a small pool, so the caller does not wait: the last
// close of a deleted file frees its blocks, which on a file system that
// discards freed blocks waits for the disk. When too many closes wait
// already, or the file still has a name, fd is closed at once.
void CloseInBackground(int fd);

// Deletes the file unless it is open anywhere (EBUSY then), the caller's own
// opens included: a holder removes its file with DeleteAndClose. A directory
// is refused (EISDIR).
bool DeleteFileShared(const std::string& path);
// As DeleteFileShared, for a spool file that nothing opens but a ShareFile
// (a segment lock file): it is kept as a spare file (see KeepSpareFiles), as
// DeleteAndClose keeps its own. Other files are removed, for a descriptor
// that is no ShareFile (another program's, or a plain read) would go on to
// see a spare file's next content.
bool DeleteSpoolFileShared(const std::string& path);
// Renames from to to unless from is open anywhere (EBUSY). An existing to is
// replaced only with replace set, and only while it is not open anywhere;
// without replace an existing to fails the rename (EEXIST). Directories are
// renamed without the open test.
bool RenameFileShared(const std::string& from, const std::string& to, bool replace = false);

// Spare files. A program that deletes many small spool files and makes as
// many new ones keeps the deleted files for its next new ones: on a busy file
// system, freeing an inode and finding a free one again cost far more than
// two renames (a file system without a journal passes over every inode freed
// in the last minutes before it reuses one). From this call on,
// DeleteAndClose and DeleteSpoolFileShared move a file of at most
// kMaxSpareFileSize bytes on dir's file system into dir (made when missing)
// instead of removing it, until dir holds max_files of this process;
// NewFile::CreateFromSpare takes them back. Spare files left in dir by a
// program that ended are taken up too. A spare file that more than one name
// leads to (a file system repaired after a crash) is removed, never reused.
// An empty dir ends the keeping.
inline constexpr uint64_t kMaxSpareFileSize = 16 * 1024;
void KeepSpareFiles(const std::string& dir, size_t max_files);

// New files made ahead, off the writers' way: on a busy file system the
// search for a free inode is the dearest part of making a file. From this
// call on, a thread of this process keeps unnamed new files open on dir's
// mount (dir's file system makes them where it places dir's files): when
// fewer than low are ready it makes them up to high (at most a sixteenth of
// the descriptors the process may open). NewFile::
// CreateWithContent takes them for new files of directories on that mount;
// they are empty and never had a name, so they hold nothing but what the
// writer puts in. A low of 0 (or an empty dir) ends it and closes the ones
// ready.
void MakeNewFilesAhead(const std::string& dir, size_t low, size_t high);
// How many are ready now (for tests and benchmarks).
size_t NewFilesReadyAhead();

// A file written before anyone can see it. It is created unnamed in a
// directory, open for reading and writing and claimed (read sharing only);
// Publish gives it its name once the content is complete, so a scanner sees
// the whole file or none.
class NewFile {
 public:
  // nullopt with errno set when the directory cannot take a new file.
  static std::optional<NewFile> Create(const std::string& dir);
  // A new file of dir holding content, made from a spare file (KeepSpareFiles)
  // and claimed as Create's. The content is on stable storage when this
  // returns, so the name Publish gives can never lead to what the spare held
  // before, a crash of the machine included. nullopt when no spare file could
  // be taken (errno ENOENT) or the content could not be written and synced.
  static std::optional<NewFile> CreateFromSpare(const std::string& dir, std::string_view content);
  // The same without the sync: the content is written but not yet durable.
  // The caller syncs the file's data before it publishes it, so that the
  // name still never leads to what the spare held before.
  static std::optional<NewFile> CreateFromSpareUnsynced(const std::string& dir,
                                                        std::string_view content);
  // A new file of dir holding content, claimed as Create's: a file made
  // ahead (MakeNewFilesAhead) when one is ready, its creation time set to
  // now, else one created now. nullopt with errno set when no file could be
  // made or written.
  static std::optional<NewFile> CreateWithContent(const std::string& dir, std::string_view content);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // An unpublished file vanishes.
  ~NewFile();

  ShareFile& file() { return file_; }

  // Links the file under final_path, a name in the directory given to Create,
  // only when that name is free: false with errno EEXIST when it is taken (try
  // another name). The file stays open and claimed until closed.
  bool Publish(const std::string& final_path);
  bool published() const { return published_; }

 private:
  NewFile(ShareFile file, std::string temp_path)
      : file_(std::move(file)), temp_path_(std::move(temp_path)) {}
  static std::optional<NewFile> CreateFor(const std::string& dir, FileAccess access, unsigned share,
                                          bool delete_on_close, bool made_ahead = false);
  static std::optional<NewFile> FromSpare(const std::string& dir, std::string_view content,
                                          bool sync);
  // made_ahead: only from a file made ahead (ENOENT when none is ready).
  friend class ShareFile;

  ShareFile file_;
  // Hidden name of the file where the file system cannot make unnamed files.
  std::string temp_path_;
  bool published_ = false;
};

}  // namespace platform
