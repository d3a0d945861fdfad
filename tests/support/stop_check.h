// The end of a test's program: stopped as an operator stops it, and
// expected to end cleanly.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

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

// Asks the gateway to stop through its status area (shm_prefix) and
// expects it to exit with 0 within a minute (its output shown otherwise).
inline void ExpectGatewayStopsCleanly(ProgramProcess& gateway, const std::string& shm_prefix) {
  ASSERT_TRUE(RequestGatewayStop(shm_prefix));
  int code = 1;
  ASSERT_TRUE(gateway.WaitExit(&code, std::chrono::seconds(60))) << gateway.Output();
  EXPECT_EQ(code, 0);
}

}  // namespace testing_support
