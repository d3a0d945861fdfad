// Directories of the MMS-to-SMS store (GetMmsSmsDataDirectory) that a
// delivery fills, and the hourly purge that removes the empty ones.
//
// A delivery makes a code directory ("NN/NN/"), then a message's files in it
// (the header file, its part directory, the pages); the handover writes the
// message's record (".INI") there later. The purge removes every directory it
// finds empty, and one that a delivery has just made is empty until its first
// file is written. So a delivery enters the directory here before it makes
// it, and leaves it once its files are written; the purge removes a
// directory only under the same lock, and only when no directory in use lies
// at, above or below it. A directory the purge removes was therefore empty
// with nobody about to fill it, and a delivery that comes for it later makes
// it again. Files are removed by age alone, and a file a delivery writes is
// new, so nothing else of a delivery is in the purge's way. Only this process
// writes the store: the set lives in memory, and a crash leaves nothing
// behind it.
#pragma once

#include <string>
#include <vector>

namespace gw {

// The directories one delivery (or one handover) has in use, until it ends.
class MmsSmsStoreUse {
 public:
  MmsSmsStoreUse() = default;
  ~MmsSmsStoreUse();
  MmsSmsStoreUse(const MmsSmsStoreUse&) = delete;
  MmsSmsStoreUse& operator=(const MmsSmsStoreUse&) = delete;

  // Enters the directory (a path inside the store, with or without a final
  // '/') as in use, then makes it and its missing parents. False (errno set)
  // when it cannot be made; it stays in use until the end all the same.
  bool MakeDirectory(const std::string& directory);

 private:
  std::vector<std::string> held_;
};

// Removes the directory (found empty by the purge) unless a directory in use
// lies at, above or below it; rmdir leaves one that is not empty. Whether it
// was removed.
bool RemoveMmsSmsDirectoryUnlessInUse(const std::string& directory);

}  // namespace gw
