#include "platform/ras/ppp_dial.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "platform/os/dir_list.h"
#include "platform/os/profile.h"

namespace platform {
namespace {

constexpr size_t kMaxNumber = 64;
constexpr size_t kMaxApn = 100;
constexpr size_t kMaxLinkNameStem = 32;
constexpr unsigned kMinSpeed = 300;
constexpr unsigned kMaxSpeed = 4000000;
// The modem's answer to the wake-up and the set-up commands, and to the dial.
constexpr int kCommandTimeoutSeconds = 10;
constexpr int kConnectTimeoutSeconds = 60;

// chat's exit codes: 3 a time-out, 4 and up the ABORT strings in the order
// the script declares them.
struct AbortString {
  const char* text;
  int error;
};
constexpr AbortString kAborts[] = {
    {"BUSY", kRasErrorLineBusy},          {"NO CARRIER", kRasErrorNoAnswer},
    {"NO DIALTONE", kRasErrorNoDialTone}, {"NO DIAL TONE", kRasErrorNoDialTone},
    {"NO ANSWER", kRasErrorNoAnswer},     {"ERROR", kRasErrorFromDevice},
    {"DELAYED", kRasErrorLineBusy},
};
constexpr int kChatTimeout = 3;
constexpr int kChatFirstAbort = 4;

bool IsTrue(std::string_view v) {
  if (v.empty()) return false;
  return v[0] == 'Y' || v[0] == 'y' || v[0] == '1' || EqualsNoCase(v, "TRUE") ||
         EqualsNoCase(v, "On");
}

bool ValidNumber(std::string_view number) {
  if (number.empty() || number.size() > kMaxNumber) return false;
  for (char c : number) {
    if (!std::isdigit(static_cast<unsigned char>(c)) &&
        std::string_view("*#+,WPTwpt").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool ValidApn(std::string_view apn) {
  if (apn.size() > kMaxApn) return false;
  for (char c : apn) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// One word of a pppd options file, quoted with its quotes and backslashes
// escaped.
std::string PppdWord(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string RasErrorText(int code) {
  switch (code) {
    case kRasErrorNotEstablished:
      return "The connection could not be established.";
    case kRasErrorEntryNotFound:
      return "The phone book has no entry for this connection.";
    case kRasErrorRemoteHungUp:
      return "The line was hung up before the connection was complete.";
    case kRasErrorUserDisconnected:
      return "The connection was ended on this side.";
    case kRasErrorPortNotAvailable:
      return "The modem is in use by another program.";
    case kRasErrorFromDevice:
      return "The modem reported an error.";
    case kRasErrorLineBusy:
      return "The line is busy.";
    case kRasErrorNoAnswer:
      return "The remote side did not answer.";
    case kRasErrorNoDialTone:
      return "The modem hears no dial tone.";
    case kRasErrorAuthentication:
      return "The user name or password was refused.";
    case kRasErrorHardware:
      return "The modem stopped working during the call.";
    case kRasErrorPppTimeout:
      return "The remote side stopped answering.";
    case kRasErrorPppNegotiation:
      return "The link could not agree on IP with the remote side.";
    case kRasErrorBadSettings:
      return "The connection's settings cannot be dialled (device, number or APN).";
    case kRasErrorCannotDial:
      return "The modem was not found.";
    default:
      return "Dial-up error " + std::to_string(code) + ".";
  }
}

std::optional<PhoneBookEntry> ReadPhoneBookEntry(const std::string& book, std::string_view name) {
  for (const std::string& section : GetProfileSectionNames(book)) {
    if (!EqualsNoCase(section, name)) continue;
    auto key = [&](const char* k, const char* def = "") {
      return GetProfileString(book, section, k, def);
    };
    PhoneBookEntry e;
    e.name = section;
    e.device = key("Device");
    e.number = key("PhoneNumber");
    const long speed = GetProfileInt(book, section, "Speed", 0);
    if (speed > 0) e.speed = static_cast<unsigned>(speed);
    e.modem_control = IsTrue(key("ModemControl", "Yes"));
    e.hardware_flow_control = IsTrue(key("HardwareFlowControl", "Yes"));
    e.user = key("UserName");
    e.password = key("Password");
    return e;
  }
  return std::nullopt;
}

std::vector<std::string> PhoneBookEntryNames(const std::string& book) {
  return GetProfileSectionNames(book);
}

bool WritePhoneBookModemEntry(const std::string& book, std::string_view name,
                              std::string_view device, std::string_view number) {
  return WriteProfileString(book, name, "Device", device) &&
         WriteProfileString(book, name, "PhoneNumber", number);
}

std::optional<std::string> BuildChatScript(std::string_view number, std::string_view apn) {
  if (!ValidNumber(number) || !ValidApn(apn)) return std::nullopt;
  std::string s;
  for (const AbortString& a : kAborts) s += "ABORT '" + std::string(a.text) + "'\n";
  s += "TIMEOUT " + std::to_string(kCommandTimeoutSeconds) + "\n";
  s += "'' AT\n";
  s += "OK ATE0V1\n";
  if (!apn.empty() && number == "*99#") {
    s += "OK 'AT+CGDCONT=1,\"IP\",\"" + std::string(apn) + "\"'\n";
  }
  s += "OK ATD" + std::string(number) + "\n";
  s += "TIMEOUT " + std::to_string(kConnectTimeoutSeconds) + "\n";
  s += "CONNECT \\c\n";
  return s;
}

std::optional<std::string> BuildPppdOptions(const PppdOptionsInput& in) {
  for (const std::string* v :
       {&in.device, &in.link_name, &in.connect, &in.log_file, &in.user, &in.password}) {
    if (HasControl(*v)) return std::nullopt;
  }
  if (in.device.empty() || in.link_name.empty() || in.speed < kMinSpeed || in.speed > kMaxSpeed) {
    return std::nullopt;
  }
  std::string o;
  auto line = [&o](std::string_view text) {
    o += text;
    o += '\n';
  };
  line(PppdWord(in.device));
  line(std::to_string(in.speed));
  line("linkname " + PppdWord(in.link_name));
  line("updetach");
  line("noauth");
  line("nodefaultroute");
  line("noproxyarp");
  line("noipdefault");
  line("ipcp-accept-local");
  line("ipcp-accept-remote");
  line("nopersist");
  line("maxfail 1");
  line(in.modem_control ? "modem" : "local");
  line(in.hardware_flow_control ? "crtscts" : "nocrtscts");
  line("lcp-echo-interval 10");
  line("lcp-echo-failure 6");
  if (!in.log_file.empty()) line("logfile " + PppdWord(in.log_file));
  line("connect " + PppdWord(in.connect));
  if (!in.user.empty()) line("user " + PppdWord(in.user));
  if (!in.password.empty()) line("password " + PppdWord(in.password));
  line("hide-password");
  return o;
}

std::string PppLinkName(std::string_view entry) {
  uint32_t hash = 2166136261u;  // FNV-1a of the name folded to lower case
  std::string stem;
  for (char c : entry) {
    const unsigned char lower =
        static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    hash = (hash ^ lower) * 16777619u;
    if (stem.size() < kMaxLinkNameStem)
      stem += std::isalnum(lower) ? static_cast<char>(lower) : '_';
  }
  char tail[16];
  std::snprintf(tail, sizeof tail, "-%08x", static_cast<unsigned>(hash));
  return "tirzel-" + stem + tail;
}

int DialErrorFromExit(int pppd_exit, int chat_exit) {
  switch (pppd_exit) {
    case 4:  // no kernel support for PPP
    case 7:  // the device could not be opened
      return kRasErrorCannotDial;
    case 5:  // ended by a signal
      return kRasErrorUserDisconnected;
    case 6:  // the device is locked by another program
      return kRasErrorPortNotAvailable;
    case 8:  // the connect script (chat) failed
      if (chat_exit == kChatTimeout) return kRasErrorNoAnswer;
      if (chat_exit == 2) return kRasErrorHardware;
      if (chat_exit >= kChatFirstAbort &&
          chat_exit < kChatFirstAbort + static_cast<int>(std::size(kAborts))) {
        return kAborts[chat_exit - kChatFirstAbort].error;
      }
      return kRasErrorFromDevice;
    case 10:  // negotiation failed
      return kRasErrorPppNegotiation;
    case 11:  // the peer failed to authenticate
    case 19:  // we failed to authenticate to the peer
      return kRasErrorAuthentication;
    case 15:  // the peer stopped answering echo requests
      return kRasErrorPppTimeout;
    case 16:  // the modem hung up
      return kRasErrorRemoteHungUp;
    case 18:  // the init script failed
      return kRasErrorFromDevice;
    default:
      return kRasErrorNotEstablished;
  }
}

}  // namespace platform
