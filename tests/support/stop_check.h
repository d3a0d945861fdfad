// The end of a test's program: stopped as an operator stops it, and
// expected to end cleanly.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/gateway_process.h"

namespace testing_support {

// Sends the program SIGTERM and expects it to exit with 0 (its output shown
// otherwise).
inline void ExpectStopsCleanly(ProgramProcess& program) {
  program.Kill(SIGTERM);
  int code = 1;
  EXPECT_TRUE(program.WaitExit(&code));
  EXPECT_EQ(code, 0) << program.Output();
}

}  // namespace testing_support
