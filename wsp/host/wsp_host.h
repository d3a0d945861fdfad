// How the programs reach the WSP, dial-up and modem-sharing library
// (libvarsk.so, bound by name once per process): its entry points, the
// operations the configuration dialogs use, and the dial-up connection a
// worker keeps between messages (a modem taken from other users and the
// connection brought up on it).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "wsp/varsk_api.h"

namespace gw {

// The library's entry points; the optional ones may be null.
struct WspCalls {
  WSPRasDialFn dial = nullptr;
  WSPRasHangUpFn hang_up = nullptr;
  WSPConnectFn connect = nullptr;
  WSPDisconnectFn disconnect = nullptr;
  WSPRequestFn request = nullptr;
  ModemAllocateFn allocate = nullptr;
  ModemRequestedFn requested = nullptr;
  ModemReleaseFn release = nullptr;
  RasLoadListOrComboBoxFn load_list = nullptr;
  RasGetUserAndPasswordFn user_and_password = nullptr;
  RasGetModemNameFn modem_name = nullptr;
  ModemGetCIDForAPNFn cid_for_apn = nullptr;                     // optional
  ModemDriverUpdateInitStringsFn update_init_strings = nullptr;  // optional
  WSPRasGetErrorStringFn error_string = nullptr;                 // optional
};

// The entry points when the library is there and complete; nullptr
// otherwise.
const WspCalls* GetWspCalls();

// Room of the WAP gateway address buffer handed to WSPRasDial, which may
// write a redirected address into it.
inline constexpr size_t kWapGatewayBufferSize = 256;

// What the configuration dialogs use of the library, as functions a test may
// set. The library counts as there when dial, hang_up, allocate and release
// are set; the others are optional.
struct WspDialOps {
  std::function<std::vector<std::string>()> connections;  // the connection list
  std::function<std::pair<std::string, std::string>(const std::string& connection)> user_password;
  std::function<std::string(const std::string& connection)> modem_name;
  std::function<void*(const std::string& modem, unsigned wait_ms)> allocate;  // null: in use
  std::function<void(void* allocation)> release;
  std::function<int(const std::string& modem, const std::string& apn, int define)> cid_for_apn;
  std::function<int(const std::string& modem, const std::string& apn)> update_init_strings;
  // 0 up, 1 no answer from the WAP gateway, 600..799 a dial-up error, else failure.
  std::function<int(const std::string& connection, const std::string& apn, const std::string& user,
                    const std::string& password, const std::string& gateway)>
      dial;
  std::function<void(const std::string& connection)> hang_up;
  std::function<std::string(unsigned code)> error_string;  // "" when none
  bool loaded() const { return dial && hang_up && allocate && release; }
};

// The library's operations when it can be loaded; empty otherwise.
WspDialOps WspDialOpsFromLibrary();

// The "Dial failed" text of a worker's log: "After WSPRasDial - failed", for
// a dial error (600-799) followed by " -- RAS Error %u -- " and the error's
// text when the library names it.
std::string DialFailureText(const WspCalls& wsp, int result);

// The modem and the connection a worker holds between messages.
struct DialUpHold {
  void* modem = nullptr;
  std::string modem_name;
  std::string connection;  // "" when none is up
};

// The connection a message asks for.
struct DialUpRequest {
  std::string profile;    // DialUpProfile: "" means no dialling
  std::string use_modem;  // UseModem: "" means no modem to take
  std::string apn;
  std::string login;
  std::string password;
};

using WorkerLog = std::function<void(const std::string& text)>;

// Takes the request's modem (hanging up and giving back another one held)
// and brings its connection up, with the log lines of the retrieval and MM1
// workers. gateway is the caller's WAP gateway buffer (a redirect may
// rewrite it). False when the message is to be tried again later; the modem
// wait ends early when stop is set.
bool BringDialUpUp(const WspCalls& wsp, DialUpHold& hold, const DialUpRequest& request,
                   char* gateway, const std::atomic<bool>& stop, const WorkerLog& log);
// Hangs up the held connection, logged as "Before WSPRasHangUp (<occasion>)
// - <name>" and "After ...", or without the bracket for an empty occasion.
void HangUpHeldConnection(const WspCalls& wsp, DialUpHold& hold, const std::string& occasion,
                          const WorkerLog& log);
// Gives the held modem back ("Before ModemRelease - ..." and "After ...").
void ReleaseHeldModem(const WspCalls& wsp, DialUpHold& hold, const WorkerLog& log);

}  // namespace gw
