// The frame around every thread the gateway starts: a running-thread count that
// shutdown waits on, and a table of thread slots whose numbers appear in the
// debug log. The gateway keeps its table and count in its global state and
// passes them in; the process-default instances serve the free functions.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace gw {

inline constexpr size_t kThreadTableSize = 4096;

// Identifier of the calling thread as kept in a ThreadTable (never 0).
uint32_t CurrentThreadId();

// 4096 thread identifiers; 0 marks a free slot. A slot number is the 1-based
// index of the entry, 0 meaning "not registered".
class ThreadTable {
 public:
  ThreadTable() = default;
  ThreadTable(const ThreadTable&) = delete;
  ThreadTable& operator=(const ThreadTable&) = delete;

  // Claims the first free slot for the calling thread; 0 when the table is full.
  // Two threads never get the same slot.
  uint32_t Register();
  // Frees the calling thread's slot; returns its number, 0 when it had none.
  uint32_t Unregister();
  // The calling thread's slot number, 0 when none.
  uint32_t Slot() const;
  // Marks every slot free (start-up).
  void Clear();

 private:
  uint32_t Find(uint32_t id) const;

  std::array<std::atomic<uint32_t>, kThreadTableSize> ids_{};
};

// The process-default table and running-thread count.
ThreadTable& DefaultThreadTable();
std::atomic<int32_t>& DefaultRunningThreadCount();

// Free functions on the default table.
uint32_t RegisterThreadSlot();
uint32_t UnregisterThreadSlot();
uint32_t GetThreadSlot();

// Counts the thread in and registers it; undoes both, in reverse order, at
// scope end.
class ThreadFrame {
 public:
  ThreadFrame();  // default table and count
  ThreadFrame(ThreadTable& table, std::atomic<int32_t>& running);
  ~ThreadFrame();
  ThreadFrame(const ThreadFrame&) = delete;
  ThreadFrame& operator=(const ThreadFrame&) = delete;

  uint32_t slot() const { return slot_; }

 private:
  ThreadTable& table_;
  std::atomic<int32_t>& running_;
  uint32_t slot_;
};

}  // namespace gw
