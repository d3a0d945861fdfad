#include "wsp/host/wsp_host.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/library_binding.h"
#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

// A worker waits this long for a modem another program holds.
constexpr unsigned kModemWaitMs = 30000;
// The wait goes in slices, so that a stopping program is seen between them.
constexpr unsigned kModemWaitSliceMs = 1000;
constexpr size_t kRasErrorTextMax = 2048;

}  // namespace

const WspCalls* GetWspCalls() {
  static const std::optional<WspCalls> calls = []() -> std::optional<WspCalls> {
    const BoundLibrary* lib = LoadWspLibrary();
    if (!lib) return std::nullopt;
    WspCalls c;
    c.dial = lib->Function<WSPRasDialFn>("WSPRasDial");
    c.hang_up = lib->Function<WSPRasHangUpFn>("WSPRasHangUp");
    c.connect = lib->Function<WSPConnectFn>("WSPConnect");
    c.disconnect = lib->Function<WSPDisconnectFn>("WSPDisconnect");
    c.request = lib->Function<WSPRequestFn>("WSPRequest");
    c.allocate = lib->Function<ModemAllocateFn>("ModemAllocate");
    c.requested = lib->Function<ModemRequestedFn>("ModemRequested");
    c.release = lib->Function<ModemReleaseFn>("ModemRelease");
    c.load_list = lib->Function<RasLoadListOrComboBoxFn>("RasLoadListOrComboBox");
    c.user_and_password = lib->Function<RasGetUserAndPasswordFn>("RasGetUserAndPassword");
    c.modem_name = lib->Function<RasGetModemNameFn>("RasGetModemName");
    c.cid_for_apn = lib->Function<ModemGetCIDForAPNFn>("ModemGetCIDForAPN");
    c.update_init_strings =
        lib->Function<ModemDriverUpdateInitStringsFn>("ModemDriverUpdateInitStrings");
    c.error_string = lib->Function<WSPRasGetErrorStringFn>("WSPRasGetErrorString");
    return c;  // the binding refused a library without a required entry point
  }();
  return calls ? &*calls : nullptr;
}

WspDialOps WspDialOpsFromLibrary() {
  WspDialOps ops;
  const WspCalls* wsp = GetWspCalls();
  if (!wsp) return ops;
  ops.connections = [f = wsp->load_list] {
    struct Collector : RasListSink {
      std::vector<std::string> items;
    } sink;
    sink.add = [](RasListSink* s, int, unsigned int, const char* item) {
      static_cast<Collector*>(s)->items.emplace_back(item ? item : "");
    };
    f(&sink, 0, 0);
    return sink.items;
  };
  ops.user_password = [f = wsp->user_and_password](const std::string& c) {
    char user[VARSK_CREDENTIAL_SIZE] = {}, password[VARSK_CREDENTIAL_SIZE] = {};
    f(c.c_str(), user, password);
    return std::pair<std::string, std::string>(user, password);
  };
  ops.modem_name = [f = wsp->modem_name](const std::string& c) {
    char modem[VARSK_CREDENTIAL_SIZE] = {};
    f(c.c_str(), modem);
    return std::string(modem);
  };
  ops.allocate = [f = wsp->allocate](const std::string& m, unsigned wait) {
    static const volatile int kNeverCancelled = 0;
    return f(m.c_str(), wait, &kNeverCancelled);
  };
  ops.release = [f = wsp->release](void* h) { f(h); };
  if (wsp->cid_for_apn) {
    ops.cid_for_apn = [f = wsp->cid_for_apn](const std::string& m, const std::string& apn,
                                             int define) {
      return static_cast<int>(f(m.c_str(), apn.c_str(), define));
    };
  }
  if (wsp->update_init_strings) {
    ops.update_init_strings = [f = wsp->update_init_strings](const std::string& m,
                                                             const std::string& apn) {
      return f(m.c_str(), apn.c_str());
    };
  }
  ops.dial = [f = wsp->dial](const std::string& c, const std::string& apn, const std::string& u,
                             const std::string& pw, const std::string& gateway) {
    std::string g = gateway;
    g.resize(std::max(g.size() + 1, kWapGatewayBufferSize), '\0');
    return f(c.c_str(), apn.c_str(), u.c_str(), pw.c_str(), g.data());
  };
  ops.hang_up = [f = wsp->hang_up](const std::string& c) { f(c.c_str()); };
  if (wsp->error_string) {
    ops.error_string = [f = wsp->error_string](unsigned code) {
      char text[kRasErrorTextMax] = {};
      return f(code, text, sizeof text) == 0 ? std::string(text) : std::string();
    };
  }
  return ops;
}

std::string DialFailureText(const WspCalls& wsp, int result) {
  std::string text = "After WSPRasDial - failed";
  if (result >= 600 && result <= 799) {
    text += StringPrintf(" -- RAS Error %d -- ", result);
    if (wsp.error_string) {
      char buffer[kRasErrorTextMax] = {};
      if (wsp.error_string(static_cast<unsigned>(result), buffer, sizeof buffer) == 0) {
        text += buffer;
      }
    }
  }
  return text;
}

void HangUpHeldConnection(const WspCalls& wsp, DialUpHold& hold, const std::string& occasion,
                          const WorkerLog& log) {
  const std::string which = occasion.empty() ? "" : " (" + occasion + ")";
  log("Before WSPRasHangUp" + which + " - " + hold.connection);
  wsp.hang_up(hold.connection.c_str());
  log("After WSPRasHangUp" + which + " - " + hold.connection);
  hold.connection.clear();
}

void ReleaseHeldModem(const WspCalls& wsp, DialUpHold& hold, const WorkerLog& log) {
  log("Before ModemRelease - " + hold.modem_name);
  wsp.release(hold.modem);
  log("After ModemRelease - " + hold.modem_name);
  hold.modem = nullptr;
  hold.modem_name.clear();
}

bool BringDialUpUp(const WspCalls& wsp, DialUpHold& hold, const DialUpRequest& request,
                   char* gateway, const std::atomic<bool>& stop, const WorkerLog& log) {
  if (request.profile.empty()) return true;
  if (!request.use_modem.empty()) {
    if (hold.modem && (!platform::EqualsNoCase(request.profile, hold.connection) ||
                       !platform::EqualsNoCase(request.use_modem, hold.modem_name))) {
      if (!hold.connection.empty()) HangUpHeldConnection(wsp, hold, "#1", log);
      ReleaseHeldModem(wsp, hold, log);
    }
    if (!hold.modem) {
      log("Before ModemAllocate - " + request.use_modem);
      void* handle = nullptr;
      const int64_t end = platform::MonotonicMs() + kModemWaitMs;
      do {
        handle = wsp.allocate(request.use_modem.c_str(), kModemWaitSliceMs, nullptr);
      } while (!handle && !stop.load() && platform::MonotonicMs() < end);
      log("After ModemAllocate - " + request.use_modem + " - " + (handle ? "OK" : "Failed"));
      if (!handle) {
        log("Modem Busy - " + request.use_modem);
        return false;
      }
      hold.modem = handle;
      hold.modem_name = request.use_modem;
    }
  }
  if (!hold.connection.empty() && !platform::EqualsNoCase(hold.connection, request.profile)) {
    HangUpHeldConnection(wsp, hold, "#2", log);
  }
  log("Before WSPRasDial - " + request.profile);
  const int r = wsp.dial(request.profile.c_str(), request.apn.c_str(), request.login.c_str(),
                         request.password.c_str(), gateway);
  if (r == 0) {
    log("After WSPRasDial - OK");
    hold.connection = request.profile;
    return true;
  }
  log(r == 1 ? "After WSPRasDial - failed to connect to WAP gateway" : DialFailureText(wsp, r));
  return false;
}

}  // namespace gw
