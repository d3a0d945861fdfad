#include "core/thread_start.h"

#include <system_error>
#include <thread>

#include "core/thread_frame.h"

namespace gw {

bool StartGatewayThread(std::function<void()> body) {
  auto& running = DefaultRunningThreadCount();
  running.fetch_add(1);
  try {
    std::thread([body = std::move(body), &running] {
      ThreadTable& table = DefaultThreadTable();
      table.Register();
      body();
      table.Unregister();
      running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    running.fetch_sub(1);
    return false;
  }
  return true;
}

}  // namespace gw
