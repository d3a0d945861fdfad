#include "wsp/modem_sharing.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/os/clock.h"
#include "platform/os/shared_memory.h"

namespace varsk {
namespace {

// The handles handed out: numbers standing for the owned areas, so that a
// stale or foreign handle is recognised and never dereferenced.
std::mutex g_lock;
std::map<uintptr_t, std::unique_ptr<platform::SharedMemory>> g_areas;
uintptr_t g_next_handle = 1;

// Sets the request word of an area owned by someone else.
void MarkRequested(uint8_t* data) {
  std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(data));
  uint32_t expected = 0;
  word.compare_exchange_strong(expected, 1);
}

}  // namespace

std::string ModemAreaName(std::string_view modem) {
  std::string name = "TirzelSMS_ModemAllocate_" + std::string(modem);
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ':' || c == '\\' || c == '/' || c == '*' || c == '?' || u > 0x7F) c = '_';
  }
  return name;
}

void* ModemAllocate(std::string_view modem, unsigned wait_ms, const volatile int* cancel) {
  const std::string name = ModemAreaName(modem);
  const int64_t start = platform::MonotonicMs();
  for (unsigned attempt = 1;; ++attempt) {
    if (attempt >= 2) platform::SleepFor(platform::Millis(((attempt % 10) + 1) * 100));
    bool exists = false;
    std::optional<platform::SharedMemory> area =
        platform::SharedMemory::Create(name, kModemAreaSize, &exists);
    if (area) {
      auto owned = std::make_unique<platform::SharedMemory>(std::move(*area));
      std::lock_guard<std::mutex> lock(g_lock);
      const uintptr_t handle = g_next_handle++;
      g_areas.emplace(handle, std::move(owned));
      return reinterpret_cast<void*>(handle);
    }
    if (exists) {
      std::optional<platform::SharedMemory> other =
          platform::SharedMemory::Open(name, kModemAreaSize);
      if (other) MarkRequested(other->data());
    }
    // Elapsed time in whole seconds, as the wait is counted.
    const int64_t elapsed_s = (platform::MonotonicMs() - start) / 1000;
    if (elapsed_s * 1000 >= static_cast<int64_t>(wait_ms)) return nullptr;
    if (cancel && *cancel != 0) return nullptr;
  }
}

int ModemRequested(void* handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_areas.find(reinterpret_cast<uintptr_t>(handle));
  if (it == g_areas.end()) return 0;
  std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(it->second->data()));
  return word.load() != 0 ? 1 : 0;
}

void ModemRelease(void* handle) {
  std::unique_ptr<platform::SharedMemory> area;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_areas.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_areas.end()) return;
    area = std::move(it->second);
    g_areas.erase(it);
  }
}

}  // namespace varsk
