// The gateway program's own thread and job table, as gorvans builds it: no
// entry is left out.
#include "gateway/gateway_program.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

TEST(GatewayProgram, TableHasEveryEntry) {
  EXPECT_EQ(MissingGatewayThreadProcs(MakeGatewayThreadProcs()), std::vector<std::string>{});
}

}  // namespace
}  // namespace gw
