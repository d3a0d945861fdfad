// For process tests of the roads that end in the MMS compose program: a
// compose program that keeps what it is given (the compose file and every
// file beside it) in <program dir>/composed/ and makes no message, and the
// marks by which the gateway sees a relay program started by the test as the
// installed, running relay service.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "tests/support/gateway_process.h"

namespace testing_support {

// Installs the keeping compose program as skiffel in program_dir.
inline bool InstallComposeCapture(const std::string& program_dir) {
  WriteFile(program_dir + "/skiffel",
            "#!/bin/sh\n"
            "# Keeps the compose file (the last argument) and the files beside it.\n"
            "for last in \"$@\"; do :; done\n"
            "kept=\"$(dirname \"$0\")/composed\"\n"
            "mkdir -p \"$kept\" && cp -r \"$(dirname \"$last\")/.\" \"$kept/\"\n"
            "echo \"$last\" > \"$kept/compose-file\"\n"
            "exit 1\n");
  return ::chmod((program_dir + "/skiffel").c_str(), 0755) == 0;
}

// Writes the service unit and pid file of the relay service into
// program_dir, as an installation under the detached service manager leaves
// them, for the relay program of OutputDirectory() running as pid. Programs
// asking about the relay service need TIRZEL_SERVICE_MANAGER=detached.
inline void MarkRelayServiceRunning(const std::string& program_dir, pid_t pid) {
  WriteFile(program_dir + "/TirzelPlenko.service",
            "[Unit]\nDescription=Relay\n\n[Service]\nType=simple\nExecStart=" + OutputDirectory() +
                "/plenko\n");
  WriteFile(program_dir + "/TirzelPlenko.pid", std::to_string(pid) + "\n");
}

}  // namespace testing_support
