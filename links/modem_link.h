// GSM modem links: every link whose name carries none of the other kinds'
// prefixes is a modem, and its name is the modem's: "COMn:", a device path,
// or a modem name, mapped to a device by the [Modem Devices] section of
// GORVAN.INI (key: the name, value: the device path).
//
// Open takes the modem from other users (through the WSP library's modem
// sharing, when that library is bound), opens the port, finds a speed at
// which it answers, and takes it through the AT initialisation: PIN,
// configured commands, ATZ, ATE0V1, full functionality, message service
// (phase 2+ when allowed), PDU or text mode, and when receiving the storage
// and indication settings. Each message goes out with one AT+CMGS, in PDU
// mode as an SMS-SUBMIT PDU; the message reference of one that asked for a
// receipt is stored so that its status report finds it again. Between
// messages and at the end of each pass the modem's storage is polled for
// received messages, the modem is checked, and it is given back when another
// user asks for it.
//
// Keys of the "Modem - <name>" section: PhoneNumber, PIN, SMSC, ExcludeSMSC,
// ModemTextMode, AllowPhase2Plus, DelayAfterSend, DelayAfterError,
// ReceiveTo, ReceiveSMS (else [GORVAN] ReceiveSMS), SMSAccess,
// CommandPreInit<n>, CommandPostInit<n>, CommandPreSend<n>,
// CommandPostSend<n>; [GORVAN] MMSModeSwitchTimeout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "links/link_kinds.h"

namespace gw {

inline constexpr size_t kModemPhoneNumberMax = 249;
inline constexpr size_t kModemPinMax = 19;
inline constexpr size_t kModemSmscMax = 249;
inline constexpr size_t kModemReceiveToMax = 19;
inline constexpr size_t kModemCommandMax = 2047;
inline constexpr size_t kModemFailureTextMax = 498;
// Seconds between two checks that the modem still answers.
inline constexpr int64_t kModemHealthCheckSeconds = 180;
// Seconds between two storage polls during a queue scan.
inline constexpr int64_t kModemPollSeconds = 10;
// Consecutive failed messages after which the modem is initialised again.
inline constexpr uint32_t kModemFailuresBeforeReinit = 5;
// Line speeds tried, fastest first.
inline constexpr unsigned kModemSpeeds[] = {115200, 57600, 38400, 19200, 9600, 2400};

struct ModemLinkConfig {
  std::string phone_number;
  std::string pin;
  std::string smsc;  // cleaned: an optional '+' and digits
  bool exclude_smsc = false;
  bool text_mode = false;
  bool allow_phase2_plus = true;
  long delay_after_send_ms = 0;
  long delay_after_error_ms = 0;
  std::string receive_to;  // "" for none or Direct
  bool direct = false;     // ReceiveTo Direct
  std::vector<std::string> pre_init, post_init, pre_send, post_send;
  long mms_mode_switch_timeout = 15;  // seconds
};

// The link's settings as read when its thread starts.
ModemLinkConfig ReadModemLinkConfig(std::string_view link_name);
// The configured commands <key>1, <key>2, ... up to the first missing or
// empty one.
std::vector<std::string> ReadModemCommands(std::string_view section, std::string_view key);

// The device of a modem link's name ("" when it names none).
std::string ModemDeviceOfLink(std::string_view link_name);

// The SMSC number in an AT+CSCA? answer: '+' and digits after "+CSCA:", its
// blanks and an optional quote, when they make more than 5 characters and
// are followed by a quote, a comma, a blank or the end; else "".
std::string ParseCscaNumber(std::string_view reply);

// The TE character set in an AT+CSCS? answer: the name after "+CSCS:", its
// blanks and an optional quote, up to a quote, a comma or a byte at or below
// 0x20 (at most 20 characters); "" when the answer names none.
std::string ParseCscsCharset(std::string_view reply);

// The storage to select for ReceiveTo "ME" given the answer to AT+CPMS=?:
// "ME" when listed, else "SM" when listed, else "". Other names stand.
std::string ChooseModemStorage(std::string_view wanted, std::string_view cpms_answer);

// Taking turns on a modem with other users. Empty functions: no sharing.
struct ModemSharing {
  // Waits for the modem (until stop); a handle, or 0 when stopped.
  std::function<intptr_t(const std::string& modem)> allocate;
  std::function<bool(intptr_t handle)> requested;
  std::function<void(intptr_t handle)> release;
  bool enabled() const { return allocate && requested && release; }
};
// The sharing of the WSP library when it is bound, else none.
ModemSharing WspModemSharing();

std::unique_ptr<LinkSender> CreateModemLinkSender(const LinkSettings& settings,
                                                  ModemSharing sharing);
// The sender the gateway uses.
std::unique_ptr<LinkSender> CreateModemLinkSender(const LinkSettings& settings);
// Makes modem links available; the gateway calls this once at start-up.
void RegisterModemLinks();

}  // namespace gw
