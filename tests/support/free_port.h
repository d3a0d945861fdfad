// The one way a test takes a TCP or UDP port: unit tests beside the code and
// multi-process tests alike.
#pragma once

#include <cstdint>

namespace testing_support {

// A free port (TCP and UDP, every local address) outside the kernel's range
// of ports for outgoing connections, reserved against the other test
// processes of the machine for the life of this one; 0 when none is left.
// Nothing else in the tests takes such a port, so a port that a test keeps
// closed stays closed, and a listener that a test starts on it binds even
// while connections of other programs come and go.
uint16_t FreePort();

}  // namespace testing_support
