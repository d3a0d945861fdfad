#pragma once

#include <pthread.h>

#include <atomic>

namespace platform {

// The one instance of T of this process: made on first use and never
// destroyed (threads it starts may run as long as the process). A child made
// by fork starts a fresh one on its first use: the parent's threads do not
// exist there, and its locks and condition variables may have been copied in
// the middle of a wait.
template <typename T>
T& ProcessInstance() {
  static std::atomic<T*> instance{nullptr};
  // The parent's instance stays reachable in the child, never used.
  static std::atomic<T*> left_by_parent{nullptr};
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] {
    left_by_parent.store(instance.load(std::memory_order_relaxed), std::memory_order_relaxed);
    instance.store(nullptr, std::memory_order_relaxed);
  });
  (void)registered;
  T* current = instance.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  T* fresh = new T;
  if (instance.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *current;
}

}  // namespace platform
