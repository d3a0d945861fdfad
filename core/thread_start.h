// Starting the gateway's threads. A thread is counted in before it is
// created, so that shutdown, which waits for the running-thread count to
// reach zero, never misses a thread that was started but has not run yet.
#pragma once

#include <functional>

namespace gw {

// Starts body on a new detached thread inside the thread frame of the
// default table and count: counted in now, slot registered when it runs,
// both undone when body returns. False (and nothing counted) when the thread
// cannot be created.
bool StartGatewayThread(std::function<void()> body);

}  // namespace gw
