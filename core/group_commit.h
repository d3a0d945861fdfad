// Group commit of new spool files: a writer that must not answer before its
// file is on stable storage hands the open file to SyncNewFile, which returns
// once a sync that covers the file's data and its directory entry has
// completed. Writers of several threads share syncs: while one batch is being
// synced, the next one gathers, and one thread syncs it for all (data
// write-back of the whole batch is started first, so the batch costs about
// one device flush rather than one per file).
#pragma once

#include <string>
#include <vector>

namespace gw {

// Makes the file (open as fd, named in directory) and its directory entry
// durable. False when a sync failed (the error is in the debug log).
bool SyncNewFile(int fd, const std::string& directory);

// The same for several files at once (descriptor, directory).
struct NewFileToSync {
  int fd = -1;
  std::string directory;
};
bool SyncNewFiles(const std::vector<NewFileToSync>& files);

// Syncs done and files covered so far in this process (for benchmarks and
// tests).
struct GroupCommitCounts {
  unsigned long long syncs = 0;
  unsigned long long files = 0;
};
GroupCommitCounts GetGroupCommitCounts();

}  // namespace gw
