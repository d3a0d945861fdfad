// Starting the gateway's threads. A thread is counted in before it is
// created, so that shutdown, which waits for the running-thread count to
// reach zero, never misses a thread that was started but has not run yet.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// Starts body on a new detached thread inside the thread frame of the
// default table and count: counted in now, slot registered when it runs,
// both undone when body returns and what body holds is destroyed. False
// (and nothing counted) when the thread cannot be created.
bool StartGatewayThread(std::function<void()> body);

// One entry of a program's table of threads and jobs: its name and whether
// the program filled it.
struct ThreadTableEntry {
  std::string_view name;
  bool set;
};
// The names of the entries that are not filled, in table order.
std::vector<std::string> MissingThreadTableEntries(std::initializer_list<ThreadTableEntry> entries);
// Whether nothing is missing; otherwise writes "Start-up refused: the
// <table> has no <name>, <name>." on the error stream.
bool ThreadTableComplete(std::string_view table, const std::vector<std::string>& missing);

}  // namespace gw
