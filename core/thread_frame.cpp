#include "core/thread_frame.h"

#include <unistd.h>

namespace gw {
namespace {

// The last answer for the calling thread, so that the debug log's slot lookup
// does not scan 4096 entries on every line. It is checked against the table
// before use, so a cleared or re-used slot is never reported wrongly.
struct SlotCache {
  const ThreadTable* table = nullptr;
  uint32_t slot = 0;
};
thread_local SlotCache t_cache;

}  // namespace

uint32_t CurrentThreadId() {
  static thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

uint32_t ThreadTable::Register() {
  const uint32_t id = CurrentThreadId();
  for (size_t i = 0; i < ids_.size(); ++i) {
    uint32_t expected = 0;
    if (ids_[i].load(std::memory_order_relaxed) == 0 &&
        ids_[i].compare_exchange_strong(expected, id, std::memory_order_acq_rel)) {
      t_cache = {this, static_cast<uint32_t>(i + 1)};
      return static_cast<uint32_t>(i + 1);
    }
  }
  return 0;
}

uint32_t ThreadTable::Find(uint32_t id) const {
  // Only the thread itself puts its id into a table (and then updates the
  // cache), so a cached answer for this table is definitive once re-checked.
  if (t_cache.table == this) {
    uint32_t slot = t_cache.slot;
    if (slot != 0 && ids_[slot - 1].load(std::memory_order_acquire) == id) return slot;
    return 0;
  }
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i].load(std::memory_order_acquire) == id) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

uint32_t ThreadTable::Unregister() {
  const uint32_t id = CurrentThreadId();
  uint32_t slot = Find(id);
  if (slot != 0) {
    uint32_t expected = id;
    ids_[slot - 1].compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }
  // Forget the answer: a thread that registered twice still holds a slot.
  if (t_cache.table == this) t_cache = {};
  return slot;
}

uint32_t ThreadTable::Slot() const {
  uint32_t slot = Find(CurrentThreadId());
  t_cache = {this, slot};
  return slot;
}

void ThreadTable::Clear() {
  for (auto& id : ids_) id.store(0, std::memory_order_release);
}

ThreadTable& DefaultThreadTable() {
  static ThreadTable table;
  return table;
}

std::atomic<int32_t>& DefaultRunningThreadCount() {
  static std::atomic<int32_t> count{0};
  return count;
}

uint32_t RegisterThreadSlot() {
  return DefaultThreadTable().Register();
}
uint32_t UnregisterThreadSlot() {
  return DefaultThreadTable().Unregister();
}
uint32_t GetThreadSlot() {
  return DefaultThreadTable().Slot();
}

ThreadFrame::ThreadFrame() : ThreadFrame(DefaultThreadTable(), DefaultRunningThreadCount()) {}

ThreadFrame::ThreadFrame(ThreadTable& table, std::atomic<int32_t>& running)
    : table_(table), running_(running) {
  running_.fetch_add(1);
  slot_ = table_.Register();
}

ThreadFrame::~ThreadFrame() {
  table_.Unregister();
  running_.fetch_sub(1);
}

}  // namespace gw
