// An index of the entries of directories whose names begin with one family
// prefix (such as "SAR-"), kept current by inotify, so that asking whether a
// directory holds an entry whose name begins with a longer prefix costs a
// look-up in memory instead of a listing of the whole directory, however many
// files wait in it. Entries that other programs create, delete or rename are
// seen too: the kernel queues their events before their calls return.
//
// Names compare without regard to ASCII case, as directory listings do.
// A directory on a network file system (where inotify misses the writes of
// other machines), a directory the index cannot watch, and a process whose
// inotify cannot start are read afresh for every question instead.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace gw {

class DirectoryNameIndex {
 public:
  explicit DirectoryNameIndex(std::string family);
  ~DirectoryNameIndex();
  DirectoryNameIndex(const DirectoryNameIndex&) = delete;
  DirectoryNameIndex& operator=(const DirectoryNameIndex&) = delete;

  // Calls visit with the name of each entry (file or directory) of
  // directory whose name begins with prefix, which begins with the family
  // prefix, until visit returns false. A missing directory holds none.
  // visit runs under the index's lock: it must not ask the index again.
  void ForEachBeginningWith(const std::string& directory, std::string_view prefix,
                            const std::function<bool(std::string_view name)>& visit);
  // Whether directory holds such an entry.
  bool AnyBeginningWith(const std::string& directory, std::string_view prefix);
  // How many directories are answered from memory (for the tests).
  size_t WatchedDirectories();

 private:
  // Names of a watched directory beginning with the family prefix: the name
  // folded to lower case, and as it stands.
  using Names = std::set<std::pair<std::string, std::string>>;
  struct Watched {
    std::string path;
    Names names;
  };

  void StartLocked();
  void ResetLocked();
  // Applies the events queued so far; after a lost event (a full queue)
  // reads every watched directory again.
  void DrainLocked();
  // The watched directory of the path, watching and reading it when new;
  // nullptr when it is to be listed instead.
  Watched* WatchLocked(const std::string& dir);
  bool ReadLocked(const std::string& dir, Names& names) const;
  static void ListBeginningWith(const std::string& dir, std::string_view prefix,
                                const std::function<bool(std::string_view name)>& visit);
  void ForgetLocked(int wd);
  bool WatchedLocked(const std::string& dir) const;

  std::mutex mu_;
  const std::string family_;  // folded
  int fd_ = -1;
  bool failed_ = false;  // inotify could not start: always list
  std::unordered_map<int, Watched> watched_;
  // The watch of each path asked about; -1: list it every time.
  std::unordered_map<std::string, int> watch_of_path_;
};

// The process's index of segment files ("SAR-" names) in queue directories.
DirectoryNameIndex& QueuedSegmentNames();

}  // namespace gw
