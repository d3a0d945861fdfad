#include "wsp/modem_control.h"

#include <cctype>
#include <cerrno>
#include <optional>

#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/serial/serial_port.h"
#include "wsp/library.h"

namespace varsk {
namespace {

constexpr const char* kCidLog = "GetCIDForAPN";
constexpr size_t kReplySize = 4096;
constexpr int kReplySeconds = 30;
constexpr unsigned kSpeeds[] = {57600, 38400, 19200, 9600, 2400};
// Context ids are 16-bit on the wire of the callers.
constexpr unsigned kMaxCid = 0xFFFF;

bool HasOk(std::string_view reply) {
  return reply.find("\nOK") != std::string_view::npos ||
         reply.find("\rOK") != std::string_view::npos;
}

// Reads a decimal number at p (bounded), moving p past it.
std::optional<unsigned> ReadNumber(std::string_view s, size_t& p) {
  if (p >= s.size() || !std::isdigit(static_cast<unsigned char>(s[p]))) return std::nullopt;
  unsigned long value = 0;
  while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
    value = std::min<unsigned long>(value * 10 + static_cast<unsigned>(s[p] - '0'), kMaxCid + 1);
    ++p;
  }
  return static_cast<unsigned>(value);
}

std::string Printable(std::string_view text) {
  std::string out(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return out;
}

class SerialModem final : public ModemChannel {
 public:
  explicit SerialModem(platform::SerialPort port) : port_(std::move(port)) {}
  bool WriteModemString(std::string_view text) override { return port_.Write(text, 60000); }
  std::string ReadModemReply(size_t size, int seconds) override {
    std::string reply;
    const int64_t start = platform::MonotonicMs();
    while (true) {
      const int64_t elapsed = platform::MonotonicMs() - start;
      if (elapsed / 1000 > seconds || reply.size() >= size) break;
      const int64_t left = std::max<int64_t>(1, seconds * 1000 + 999 - elapsed);
      const long n =
          port_.Read(reply, size - reply.size(), static_cast<int>(std::min<int64_t>(left, 250)));
      if (n < 0) {
        WriteWspDebugLog("ReceiveModemCommand",
                         gw::StringPrintf("Error - %X", static_cast<unsigned>(errno)));
        break;
      }
      if (HasOk(reply) || reply.find("ERROR") != std::string::npos) break;
      if (reply.find("+CGDCONT:") != std::string::npos &&
          (platform::MonotonicMs() - start) / 1000 >= seconds / 10) {
        break;
      }
    }
    return reply;
  }
  platform::SerialPort& port() { return port_; }

 private:
  platform::SerialPort port_;
};

bool TestModemSpeed(SerialModem& modem, unsigned speed) {
  if (!modem.port().SetLine(speed)) return false;
  modem.WriteModemString("\r");
  modem.ReadModemReply(500, 1);
  modem.WriteModemString("ATZ\r");
  const std::string reply = modem.ReadModemReply(500, 5);
  if (reply.empty() || !HasOk(reply)) return false;
  WriteWspDebugLog("TestModemSpeed", gw::StringPrintf("Initialised modem at %u bps", speed));
  return true;
}

std::optional<SerialModem> OpenDevice(std::string_view name) {
  const std::string device = platform::ModemDevicePathFromSettings(name);
  if (device.empty()) {
    WriteWspDebugLog("OpenDevice", "No device for modem " + std::string(name));
    return std::nullopt;
  }
  std::optional<platform::SerialPort> port = platform::SerialPort::Open(device);
  if (!port) {
    WriteWspDebugLog("OpenDevice", "Unable to open " + device);
    return std::nullopt;
  }
  SerialModem modem(std::move(*port));
  for (unsigned speed : kSpeeds) {
    if (TestModemSpeed(modem, speed)) return modem;
  }
  return std::nullopt;
}

}  // namespace

CidRange ParseCidRange(std::string_view reply) {
  CidRange range;
  size_t p = gw::FindTextEndNoCase(reply, "+CGDCONT:");
  if (p == std::string_view::npos) return range;
  while (p < reply.size() && (reply[p] == ' ' || reply[p] == '(')) ++p;
  const std::optional<unsigned> low = ReadNumber(reply, p);
  if (!low) return range;
  unsigned high = *low;
  if (p < reply.size() && (reply[p] == '-' || reply[p] == ',')) {
    ++p;
    if (std::optional<unsigned> h = ReadNumber(reply, p)) high = *h;
  }
  if (*low == 0 || high == 0 || *low > kMaxCid || high > kMaxCid) return range;
  range.low = *low;
  range.high = high;
  return range;
}

unsigned FindCidForApn(std::string_view reply, std::string_view apn, unsigned& highest_in_use) {
  unsigned found = 0;
  size_t from = 0;
  while (true) {
    const size_t at = gw::FindTextEndNoCase(reply.substr(from), "+CGDCONT:");
    if (at == std::string_view::npos) break;
    size_t p = from + at;
    from = p;
    while (p < reply.size() && reply[p] == ' ') ++p;
    const std::optional<unsigned> id = ReadNumber(reply, p);
    if (!id || *id > kMaxCid) continue;
    highest_in_use = std::max(highest_in_use, *id);
    if (found != 0 || p >= reply.size() || reply[p] != ',') continue;
    ++p;
    if (p < reply.size() && reply[p] == '"') ++p;
    if (reply.size() - p < 2 || !platform::EqualsNoCase(reply.substr(p, 2), "IP")) continue;
    const size_t comma = reply.find(',', p);
    if (comma == std::string_view::npos) continue;
    p = comma + 1;
    if (p < reply.size() && reply[p] == '"') ++p;
    if (apn.empty() || reply.size() - p < apn.size() ||
        !platform::EqualsNoCase(reply.substr(p, apn.size()), apn)) {
      continue;
    }
    p += apn.size();
    const char after = p < reply.size() ? reply[p] : '\0';
    if (after == '"' || (!std::isalnum(static_cast<unsigned char>(after)) && after != '.')) {
      found = *id;
    }
  }
  return found;
}

uint16_t GetCIDForAPN(ModemChannel& modem, std::string_view modem_name, std::string_view apn,
                      bool define) {
  WriteWspDebugLog(kCidLog, "Modem " + std::string(modem_name) + ", APN " + std::string(apn));
  WriteWspDebugLog(kCidLog, "AT+CGDCONT=?");
  modem.WriteModemString("AT+CGDCONT=?\r");
  std::string reply = modem.ReadModemReply(kReplySize, kReplySeconds);
  WriteWspDebugLog(kCidLog, Printable(reply));
  CidRange range;
  if (HasOk(reply) && reply.find("+CGDCONT:") != std::string::npos) {
    range = ParseCidRange(reply);
    if (range.high != 0) {
      WriteWspDebugLog(kCidLog,
                       gw::StringPrintf("minCID = %u, maxCID = %u", range.low, range.high));
    }
  }
  WriteWspDebugLog(kCidLog, "AT+CGDCONT?");
  modem.WriteModemString("AT+CGDCONT?\r");
  reply = modem.ReadModemReply(kReplySize, kReplySeconds);
  WriteWspDebugLog(kCidLog, Printable(reply));
  unsigned highest = 0;
  unsigned cid = 0;
  // Only a listing that came whole (up to its OK) tells which contexts are
  // in use; a cut one may lack the very context a new id would overwrite.
  const bool listed = HasOk(reply);
  if (listed) {
    cid = FindCidForApn(reply, apn, highest);
    if (cid != 0) {
      WriteWspDebugLog(kCidLog,
                       gw::StringPrintf("Found CID=%u for APN %s", cid, std::string(apn).c_str()));
    }
  }
  if (cid == 0 && define && range.high != 0) {
    if (!listed) {
      WriteWspDebugLog(kCidLog, "Context list incomplete, no context defined");
      return 0;
    }
    const unsigned id = std::min(highest + 1, range.high);
    // The APN goes inside quotes: a quote or line break of its own would
    // end the command early, so such an APN is not defined.
    if (apn.find_first_of("\"\r\n") != std::string_view::npos) {
      WriteWspDebugLog(kCidLog, "APN not usable in a command: " + std::string(apn));
      return 0;
    }
    const std::string command =
        gw::StringPrintf("AT+CGDCONT=%u,\"IP\",\"%s\"", id, std::string(apn).c_str());
    WriteWspDebugLog(kCidLog, command);
    modem.WriteModemString(command + "\r");
    reply = modem.ReadModemReply(kReplySize, kReplySeconds);
    WriteWspDebugLog(kCidLog, Printable(reply));
    if (HasOk(reply)) {
      cid = id;
      modem.WriteModemString("AT&W\r");
      modem.ReadModemReply(kReplySize, kReplySeconds);
    }
  }
  return static_cast<uint16_t>(cid);
}

uint16_t ModemGetCidForApn(std::string_view modem_name, std::string_view apn, bool define) {
  std::optional<SerialModem> modem = OpenDevice(modem_name);
  if (!modem) return 0;
  modem->WriteModemString("\r");
  modem->ReadModemReply(kReplySize, 1);
  return GetCIDForAPN(*modem, modem_name, apn, define);
}

}  // namespace varsk
