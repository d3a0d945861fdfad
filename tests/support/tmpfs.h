// A small tmpfs mounted on a test's program directory, for the tests of a
// full disk: Fill() takes every byte that is left, Free() gives it back.
// Mounting needs root (as the tests run here and in CI); Mount() says why
// when it cannot.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

class TmpfsMount {
 public:
  explicit TmpfsMount(std::string dir) : dir_(std::move(dir)), filler_(dir_ + "/.filler") {}
  ~TmpfsMount() {
    if (!mounted_) return;
    ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // "" once mounted, else why not. flags: mount flags (MS_RDONLY); more:
  // further tmpfs options (",nr_inodes=8").
  std::string Mount(size_t bytes, unsigned long flags = 0, const std::string& more = "") {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755" + more;
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", flags, options.c_str()) != 0) {
      return "cannot mount a tmpfs on " + dir_ + " (" + std::strerror(errno) +
             "): the full-disk tests need root or CAP_SYS_ADMIN";
    }
    mounted_ = true;
    return "";
  }

  // Appends to the filler file until not one byte more fits; true when the
  // last write failed with ENOSPC. A program on the disk may hold pages only
  // for a moment as the filler takes the last (a database's shared-memory
  // file made and dropped again when it finds no room): what it gives back
  // is taken too, in passes a little apart, until a pass finds nothing left.
  bool Fill() {
    bool full = false;
    for (int pass = 0; pass < 20; ++pass) {
      if (pass > 0) ::usleep(50 * 1000);
      size_t took = 0;
      full = FillOnce(took);
      if (!full || (pass > 0 && took == 0)) break;
    }
    return full;
  }

  // One pass of Fill, for a test that keeps the disk full as a program runs.
  bool TopUp() {
    size_t took = 0;
    return FillOnce(took);
  }

  void Free() { ::unlink(filler_.c_str()); }

  // Mounts it again with the flags (0: writable again); true when done.
  bool Remount(unsigned long flags) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | flags, nullptr) == 0;
  }

 private:
  bool FillOnce(size_t& took) {
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(64 * 1024, 'F');
    int error = 0;
    for (size_t chunk : {block.size(), size_t{4096}, size_t{1}}) {
      for (;;) {
        const ssize_t n = ::write(fd, block.data(), chunk);
        if (n < 0) {
          error = errno;
          break;
        }
        took += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < chunk) break;
      }
    }
    ::close(fd);
    return error == ENOSPC;
  }

  std::string dir_;
  std::string filler_;
  bool mounted_ = false;
};

}  // namespace testing_support
