// Named shared memory between processes (status areas, modem allocation).
//
// An area is a file in /dev/shm mapped shared, with a companion lock file that
// its owner holds locked for as long as it lives. "Already exists" means that a
// live process owns the name; the lock dies with its process, so an owner that
// crashed never blocks the next creation. The environment variable
// TIRZEL_SHM_PREFIX, when set, is put in front of every name so that test
// instances keep apart.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* kShmPrefixEnv = "TIRZEL_SHM_PREFIX";

class SharedMemory {
 public:
  // Creates and owns the area; it starts zero-filled. When a live owner holds
  // the name, fails with *already_exists set to true; any other failure leaves
  // it false, with errno telling why.
  static std::optional<SharedMemory> Create(std::string_view name, size_t size,
                                            bool* already_exists = nullptr);
  // Opens the area of a live owner (not owned: the name stays when this ends).
  // Fails (errno ENOENT) when no live process owns the name, and when the area
  // is smaller than size.
  static std::optional<SharedMemory> Open(std::string_view name, size_t size);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  // Unmaps; the owner also removes the name.
  ~SharedMemory();

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool owner() const { return lock_fd_ >= 0; }

  // The file that holds the area of name (prefix applied, unsafe characters
  // replaced); for tests and diagnostics.
  static std::string PathFor(std::string_view name);
  // The process that owns the area of name (it holds the owner's lock
  // file open); nullopt when no live process owns it or the owner cannot be
  // seen (another user's process). hint, a process that owned it before, is
  // looked at first.
  static std::optional<pid_t> OwnerProcess(std::string_view name, pid_t hint = 0);

 private:
  SharedMemory() = default;
  void Release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int lock_fd_ = -1;  // held by the owner only
  std::string data_path_;
  std::string lock_path_;
};

}  // namespace platform
