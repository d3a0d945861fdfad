// The gateway's single global state: the stop flag, the ports in use, the
// settings and tables read at start-up, the thread frame and the bound
// libraries. Apart from the stop flag, counters, caches and log state it does
// not change once start-up is over, so threads read it without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/gateway_settings.h"
#include "core/library_binding.h"
#include "core/thread_frame.h"

namespace gw {

inline constexpr const char* kProductTitle = "Tirzel Messaging Gateway v7.3.1";
inline constexpr const char* kGatewayIniName = "GORVAN.INI";
inline constexpr const char* kRelayIniName = "PLENKO.INI";
inline constexpr const char* kGatewayStatusAreaName = "TIRZEL_GORVAN_ShMem";
inline constexpr size_t kStatusAreaSize = 512;

// Bytes of the status area that the configuration program reads and writes.
enum StatusByte : size_t {
  kStatusStopRequest = 0,
  kStatusWebStarted = 1,
  kStatusWebPortFailed = 2,
  kStatusSmppStarted = 3,
  kStatusSmppPortFailed = 4,
};

struct SslLibrary;

struct GatewayState {
  // Set once to tell every thread to finish.
  std::atomic<bool> stop{false};

  uint16_t web_port = 0;
  uint16_t web_port_ssl = 0;
  uint16_t smpp_port = 0;
  uint16_t smpp_port_ssl = 0;
  bool ssl_redirect = false;
  bool ssl_available = false;
  bool server_cert_present = false;

  GatewaySettings settings;
  GatewayTables tables;

  std::string program_dir;     // no trailing '/'
  std::string ini_path;        // GORVAN.INI
  std::string relay_ini_path;  // PLENKO.INI

  // The status area shared with the configuration program (512 bytes), or
  // nullptr before it exists.
  volatile uint8_t* status_area = nullptr;

  // Message-id counter and concatenation reference, each started from the clock on first use.
  std::atomic<uint32_t> message_id_counter{0};
  std::atomic<bool> message_id_started{false};
  std::atomic<uint32_t> concat_reference{0};
  std::atomic<bool> concat_reference_started{false};

  // Unix time of the standing queue-size alert; 0 when none stands.
  std::atomic<int64_t> last_queue_alert{0};

  const SslLibrary* ssl = nullptr;
  // The SMPP, UCP and CIMD libraries; empty when not bound.
  std::optional<BoundLibrary> smpp_library;
  std::optional<BoundLibrary> ucp_library;
  std::optional<BoundLibrary> cimd_library;

  ThreadTable& threads() { return DefaultThreadTable(); }
  std::atomic<int32_t>& running_threads() { return DefaultRunningThreadCount(); }
  void SetStatus(StatusByte b) {
    if (status_area) status_area[b] = 1;
  }
};

// The process's gateway state.
GatewayState& Gateway();

}  // namespace gw
