// What the benchmark programs that run the gateway and the relay themselves
// share: the builds they compare (--bin LABEL=DIR), a stop through a
// program's status area, and lists of numbers given on the command line.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/shared_memory.h"
#include "tests/support/gateway_process.h"

namespace bench {

// A build whose programs run: its label in the tables and its output
// directory ("" for this build's).
struct Bin {
  std::string label;
  std::string dir;
};

// The program as ProgramProcess names it (relative to the output directory).
inline std::string ProgramPath(const Bin& bin, const std::string& name) {
  if (bin.dir.empty()) return name;
  return std::filesystem::relative(std::filesystem::path(bin.dir) / name,
                                   testing_support::OutputDirectory())
      .string();
}

// Asks the program to stop through its status area (area_name, under the
// shared-memory prefix given) and waits for it; kills it after two minutes.
inline void StopByStatusArea(testing_support::ProgramProcess& p, const std::string& prefix,
                             const char* area_name) {
  setenv("TIRZEL_SHM_PREFIX", prefix.c_str(), 1);
  if (auto area = platform::SharedMemory::Open(area_name, 512)) area->data()[0] = 1;
  unsetenv("TIRZEL_SHM_PREFIX");
  int code = 0;
  if (!p.WaitExit(&code, std::chrono::seconds(120))) p.Kill(SIGKILL);
}

// "LABEL=DIR" (or "DIR", its own label) as a build.
inline Bin ParseBin(const std::string& text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return {text, text};
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// "1,16,32" as numbers.
inline std::vector<size_t> ParseList(const std::string& text) {
  std::vector<size_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::strtoul(item.c_str(), nullptr, 10));
  return out;
}

}  // namespace bench
