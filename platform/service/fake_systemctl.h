// A systemctl stand-in for tests: a script that logs each call's arguments
// as one line and keeps the unit's state in a file ("active" after start,
// "inactive" after stop); FAKE_START_FAIL in the environment makes "start"
// fail with that exit code. Put its directory first on PATH.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace platform {

// Writes dir/systemctl logging to log_path and keeping the state in
// state_path; returns the script's path.
inline std::string WriteFakeSystemctl(const std::string& dir, const std::string& log_path,
                                      const std::string& state_path) {
  const std::string script = dir + "/systemctl";
  std::ofstream(script)
      << "#!/bin/sh\n"
         "echo \"$*\" >> \"" +
             log_path +
             "\"\n"
             "state=\"" +
             state_path +
             "\"\n"
             "case \"$1\" in\n"
             "  is-active) s=$(cat \"$state\" 2>/dev/null || echo inactive); echo \"$s\";"
             " [ \"$s\" = active ];;\n"
             "  start) if [ -n \"$FAKE_START_FAIL\" ]; then exit \"$FAKE_START_FAIL\"; fi;"
             " echo active > \"$state\";;\n"
             "  stop) echo inactive > \"$state\";;\n"
             "  *) exit 0;;\n"
             "esac\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

}  // namespace platform
