// Syncs of new spool files: a writer that must not answer before its file is
// on stable storage hands the open file to SyncNewFile, which returns once the
// file's data and its directory entry are durable.
//
// A sync of one file does not get cheaper by waiting for other files: the
// disk takes many writes at once and merges the cache flushes that arrive
// together, while syncs done one after another each pay a whole round trip.
// So the files of all writers are synced at the same time: each writer syncs
// its own file on its own thread, and a writer with several files or
// directories spreads their syncs over a small pool of sync threads and its
// own, the directories' beside the files'. Directory entries are
// committed in groups: a sync of the directory that starts after an entry was
// made covers it, so a writer whose entry a sync already on its way covers
// waits for that one instead of starting another.
#pragma once

#include <string>
#include <vector>

namespace gw {

// Makes the file (open as fd, named in directory) and its directory entry
// durable. False when a sync failed (the error is in the debug log).
// data_synced: the file's data is on stable storage already (only its
// directory entry waits).
bool SyncNewFile(int fd, const std::string& directory, bool data_synced = false);

// The same for several files at once (descriptor, directory). A file given
// without a directory (one named long before, changed in place) has its
// data synced alone, beside the others.
struct NewFileToSync {
  int fd = -1;
  std::string directory;
  bool data_synced = false;
};
bool SyncNewFiles(const std::vector<NewFileToSync>& files);
// Only the data of each file (the entry of files[i] is ignored), side by
// side: whether each was synced.
std::vector<char> SyncFilesData(const std::vector<NewFileToSync>& files);

// A change the caller made in the directory (a removal) that is not to be
// waited for: a sync of the directory that begins after this call covers it.
// The number to ask DirectoryChangeDurable about.
uint64_t NoteDirectoryChange(const std::string& directory);
// Whether a sync of the directory that covers the change has finished well.
bool DirectoryChangeDurable(const std::string& directory, uint64_t change);

// Files synced and directory syncs done so far in this process (for
// benchmarks and tests): files / directory_syncs is how many entries one
// directory sync covers on average.
struct GroupCommitCounts {
  unsigned long long files = 0;
  unsigned long long directory_syncs = 0;
};
GroupCommitCounts GetGroupCommitCounts();

}  // namespace gw
