#include "platform/trevane/cimd_library.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/os/socket.h"
#include "platform/trevane/cimd_packet.h"

namespace trevane {
namespace {

gw::DebugLogOptions LogOptions() {
  gw::DebugLogOptions o;
  o.file_name = "CIMDDEBUG.LOG";
  o.tag = gw::DebugLineTag::kNone;
  o.roll_at_first_line = true;
  return o;
}

std::atomic<CIMDReceiveMessageCallbackFn> g_callback{nullptr};

struct ErrorEntry {
  int code;
  const char* text;
};

constexpr ErrorEntry kErrors[] = {
    {0, "Ok"},
    {TREVANE_NO_CONNECTION, "ERROR: Unable to connect to server"},
    {TREVANE_SEND_FAILED, "ERROR: TCP/IP Error sending data to server"},
    {TREVANE_NO_RESPONSE, "ERROR: Timeout waiting for response from server or lost connection"},
    {TREVANE_NACK, "ERROR: Packet refused by server (NACK)"},
    {TREVANE_BAD_MESSAGE, "ERROR: Message cannot be coded (invalid UDH or data)"},
    {1, "ERROR: Unexpected operation"},
    {2, "ERROR: Syntax error"},
    {3, "ERROR: Unsupported parameter error"},
    {4, "ERROR: Connection to SMS Center lost"},
    {5, "ERROR: No response from SMS Center"},
    {6, "ERROR: General system error"},
    {7, "ERROR: Cannot find information"},
    {8, "ERROR: Parameter formatting error"},
    {9, "ERROR: Requested operation failed"},
    {10, "ERROR: Temporary congestion error"},
    {100, "ERROR: Invalid login"},
    {101, "ERROR: Incorrect access type"},
    {102, "ERROR: Too many users with this login ID"},
    {103, "ERROR: Login refused by SMS Center"},
    {104, "ERROR: Invalid window size"},
    {105, "ERROR: Windowing disabled"},
    {106, "ERROR: Virtual SMS Center-based barring"},
    {107, "ERROR: Invalid subaddr"},
    {108, "ERROR: Alias account, login refused"},
    {300, "ERROR: Incorrect destination address"},
    {301, "ERROR: Incorrect number of destination addresses"},
    {302, "ERROR: Syntax error in user data parameter"},
    {303, "ERROR: Incorrect bin/head/normal user data parameter combination"},
    {304, "ERROR: Incorrect data coding scheme parameter usage"},
    {305, "ERROR: Incorrect validity period parameters usage"},
    {306, "ERROR: Incorrect originator address usage"},
    {307, "ERROR: Incorrect PID parameter usage"},
    {308, "ERROR: Incorrect first delivery parameter usage"},
    {309, "ERROR: Incorrect reply path usage"},
    {310, "ERROR: Incorrect status report request parameter usage"},
    {311, "ERROR: Incorrect cancel enabled parameter usage"},
    {312, "ERROR: Incorrect priority parameter usage"},
    {313, "ERROR: Incorrect tariff class parameter usage"},
    {314, "ERROR: Incorrect service description parameter usage"},
    {315, "ERROR: Incorrect transport type parameter usage"},
    {316, "ERROR: Incorrect message type parameter usage"},
    {318, "ERROR: Incorrect MMS parameter usage"},
    {319, "ERROR: Incorrect operation timer parameter usage"},
    {320, "ERROR: Incorrect dialogue ID parameter usage"},
    {321, "ERROR: Incorrect alpha originator address usage"},
    {322, "ERROR: Invalid data for alpha numeric originator"},
};

}  // namespace

gw::DebugLog& CimdDebugLog() {
  static gw::DebugLog log(LogOptions());
  static const bool unlimited = [] {
    log.SetMaxSizeBytes(0);  // this log rolls over only by day
    return true;
  }();
  (void)unlimited;
  return log;
}

void WriteCimdDebugLog(std::string_view routine, std::string_view text) {
  CimdDebugLog().Write(routine, text);
}

void DumpCimdPacket(bool sent, int socket, std::string_view packet) {
  if (!DebugOn()) return;
  char head[32];
  std::snprintf(head, sizeof head, "(%08X) ", static_cast<unsigned>(socket));
  std::string name = head;
  name += platform::GetPeerAddress(socket);
  name += sent ? " ->" : " <-";
  std::string line;
  bool at_field = true;  // just after the header or a TAB
  for (size_t i = 0; i < packet.size(); ++i) {
    const char c = packet[i];
    if (at_field && packet.compare(i, 4, "011:") == 0) {
      line += "011:*";  // the password stays out of the log
      while (i + 1 < packet.size() && packet[i + 1] != kTab && packet[i + 1] != kEtx) ++i;
      at_field = false;
      continue;
    }
    at_field = c == kTab;
    if (c == kStx) {
      line += "<STX>";
    } else if (c == kEtx) {
      line += "<ETX>";
    } else if (c == kTab) {
      line += "<TAB>";
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      char cell[8];
      std::snprintf(cell, sizeof cell, "<%02X>", static_cast<unsigned char>(c));
      line += cell;
    } else {
      line.push_back(c);
    }
  }
  WriteCimdDebugLog(name, line);
}

CIMDReceiveMessageCallbackFn ReceiveCallback() {
  return g_callback.load();
}

void SetReceiveCallback(CIMDReceiveMessageCallbackFn callback) {
  g_callback.store(callback);
}

const char* ErrorText(int code) {
  for (const ErrorEntry& e : kErrors) {
    if (e.code == code) return e.text;
  }
  thread_local char unknown[40];
  std::snprintf(unknown, sizeof unknown, "Unknown Error %d", code);
  return unknown;
}

}  // namespace trevane
