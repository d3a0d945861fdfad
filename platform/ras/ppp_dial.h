// Dial-up over pppd: the phone book of dial-up entries, the chat script and
// the pppd options made from an entry and the dial parameters, and what the
// exit codes of pppd and chat mean as dial error codes.
//
// The phone book is the INI file RASPHONE.PBK in the program directory, one
// section per entry:
//   [Entry name]
//   Device=COM3:           modem name ([Modem Devices] of GORVAN.INI), "COMn:"
//                          or a device path such as /dev/ttyUSB0
//   PhoneNumber=*99#       the number dialled
//   Speed=115200           line speed in bits per second (default 115200)
//   ModemControl=Yes       No: ignore the modem's control lines (pppd local)
//   HardwareFlowControl=Yes No: no RTS/CTS flow control
//   UserName=, Password=   saved credentials the configuration dialogs offer
// A GPRS modem's own entry ("TirzelSMS - " and the modem name) is written by
// the library when first dialled; the other entries are the operator's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr const char* kPhoneBookFile = "RASPHONE.PBK";

// Dial error codes, in the numbering the callers know (600 to 799).
inline constexpr int kRasErrorNotEstablished = 619;
inline constexpr int kRasErrorEntryNotFound = 623;
inline constexpr int kRasErrorRemoteHungUp = 628;
inline constexpr int kRasErrorUserDisconnected = 631;
inline constexpr int kRasErrorPortNotAvailable = 633;
inline constexpr int kRasErrorFromDevice = 651;
inline constexpr int kRasErrorLineBusy = 676;
inline constexpr int kRasErrorNoAnswer = 678;
inline constexpr int kRasErrorNoDialTone = 680;
inline constexpr int kRasErrorAuthentication = 691;
inline constexpr int kRasErrorHardware = 692;
inline constexpr int kRasErrorPppTimeout = 718;
inline constexpr int kRasErrorPppNegotiation = 720;
inline constexpr int kRasErrorBadSettings = 770;
inline constexpr int kRasErrorCannotDial = 797;

// The text of a dial error code; a general text for codes not listed.
std::string RasErrorText(int code);

struct PhoneBookEntry {
  std::string name;
  std::string device;
  std::string number;
  unsigned speed = 115200;
  bool modem_control = true;
  bool hardware_flow_control = true;
  std::string user;
  std::string password;
};

// The entry of that name (compared without regard to case); nullopt when the
// book has none.
std::optional<PhoneBookEntry> ReadPhoneBookEntry(const std::string& book, std::string_view name);
// Entry names in file order.
std::vector<std::string> PhoneBookEntryNames(const std::string& book);
// Creates or changes an entry's device and number, keeping its other keys.
bool WritePhoneBookModemEntry(const std::string& book, std::string_view name,
                              std::string_view device, std::string_view number);

// The chat script that dials number: the modem is woken and set to verbose
// replies, a GPRS context is defined for the APN when the number is the
// plain "*99#" (a number "*99***<n>#" selects a context already defined),
// the number is dialled and CONNECT awaited. Busy, no carrier, no dial tone,
// no answer and modem errors abort it (see DialErrorFromExit). nullopt when
// the number or the APN holds characters a modem command cannot carry.
std::optional<std::string> BuildChatScript(std::string_view number, std::string_view apn);

struct PppdOptionsInput {
  std::string device;  // device path
  unsigned speed = 115200;
  bool modem_control = true;
  bool hardware_flow_control = true;
  std::string link_name;  // PppLinkName of the entry
  std::string connect;    // the connect command (runs chat)
  std::string log_file;
  std::string user;
  std::string password;
};
// The options file handed to pppd: the link runs under the link name, pppd
// goes to the background once IP is up (exit 0), asks no authentication of
// the peer, takes the addresses the peer assigns and changes no default
// route. The credentials live only in this file (the caller keeps it private).
// nullopt when a value holds a control character.
std::optional<std::string> BuildPppdOptions(const PppdOptionsInput& in);

// The pppd link name of an entry: a file-name-safe form of the name with a
// hash of the whole name, the same in every process.
std::string PppLinkName(std::string_view entry);

// The dial error of a failed pppd run: pppd's exit code, and chat's exit
// code when the connect script failed (-1 when unknown).
int DialErrorFromExit(int pppd_exit, int chat_exit);

}  // namespace platform
