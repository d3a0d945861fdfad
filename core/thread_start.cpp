#include "core/thread_start.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "core/thread_frame.h"

namespace gw {

bool StartGatewayThread(std::function<void()> body) {
  auto& running = DefaultRunningThreadCount();
  running.fetch_add(1);
  try {
    std::thread([body = std::move(body), &running]() mutable {
      ThreadTable& table = DefaultThreadTable();
      table.Register();
      body();
      // What the body holds (a listener, a lock file, its arguments) goes
      // before the thread is counted out: once the count is zero the program
      // frees its globals and ends, and what is destroyed after that may use
      // them or be torn down with the process half way.
      body = nullptr;
      table.Unregister();
      running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    running.fetch_sub(1);
    return false;
  }
  return true;
}

std::vector<std::string> MissingThreadTableEntries(
    std::initializer_list<ThreadTableEntry> entries) {
  std::vector<std::string> missing;
  for (const ThreadTableEntry& e : entries) {
    if (!e.set) missing.emplace_back(e.name);
  }
  return missing;
}

bool ThreadTableComplete(std::string_view table, const std::vector<std::string>& missing) {
  if (missing.empty()) return true;
  std::string names;
  for (const std::string& name : missing) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  std::fprintf(stderr, "Start-up refused: the %.*s has no %s.\n", static_cast<int>(table.size()),
               table.data(), names.c_str());
  return false;
}

}  // namespace gw
