#include "platform/mirrow/library.h"

#include <atomic>
#include <cstdio>

#include "platform/mirrow/ucp_codec.h"
#include "platform/mirrow/ucp_frame.h"

namespace mirrow {
namespace {

gw::DebugLogOptions LogOptions() {
  gw::DebugLogOptions o;
  o.file_name = "UCPDEBUG.LOG";
  o.tag = gw::DebugLineTag::kNone;
  return o;
}

std::atomic<UCPReceiveMessageCallbackFn> g_callback{nullptr};

struct CodeText {
  int code;
  const char* text;
};

// The SMSC's error codes (EC) and the library's own results.
constexpr CodeText kTexts[] = {
    {MIRROW_NO_CONNECTION, "No connection to the UCP server"},
    {MIRROW_SEND_FAILED, "Error sending data to the UCP server"},
    {MIRROW_NO_RESPONSE, "No response from the UCP server"},
    {MIRROW_BAD_MESSAGE, "Message cannot be sent over UCP (invalid address or data)"},
    {MIRROW_BAD_ANSWER, "Unreadable response from the UCP server"},
    {0, "OK"},
    {1, "Checksum error"},
    {2, "Syntax error"},
    {3, "Operation not supported by system"},
    {4, "Operation not allowed"},
    {5, "Call barring active"},
    {6, "AdC invalid"},
    {7, "Authentication failure"},
    {8, "Legitimisation code for all calls, failure"},
    {9, "GA not valid"},
    {10, "Repetition not allowed"},
    {11, "Legitimisation code for repetition, failure"},
    {12, "Priority call not allowed"},
    {13, "Legitimisation code for priority call, failure"},
    {14, "Urgent message not allowed"},
    {15, "Legitimisation code for urgent message, failure"},
    {16, "Reverse charging not allowed"},
    {17, "Legitimisation code for reverse charging, failure"},
    {18, "Deferred delivery not allowed"},
    {19, "New AC not valid"},
    {20, "New legitimisation code not valid"},
    {21, "Standard text not valid"},
    {22, "Time period not valid"},
    {23, "Message type not supported by system"},
    {24, "Message too long"},
    {25, "Requested standard text not valid"},
    {26, "Message type not valid for the pager type"},
    {27, "Message not found in SMSC"},
    {30, "Subscriber hang-up"},
    {31, "Fax group not supported"},
    {32, "Fax message type not supported"},
    {33, "Address already in list"},
    {34, "Address not in list"},
    {35, "List full, cannot add address to list"},
    {36, "RPID already in use"},
    {37, "Delivery in progress"},
    {38, "Message forwarded"},
};

}  // namespace

gw::DebugLog& UcpDebugLog() {
  static gw::DebugLog log(LogOptions());
  return log;
}

void WriteUcpDebugLog(std::string_view routine, std::string_view text) {
  UcpDebugLog().Write(routine, text);
}

void LogFrame(bool sent, int socket, std::string_view frame) {
  if (!DebugOn()) return;
  std::string shown;
  shown.reserve(frame.size());
  for (char c : frame) {
    if (c == kStx) {
      shown += "<STX>";
    } else if (c == kEtx) {
      shown += "<ETX>";
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      shown += '.';
    } else {
      shown += c;
    }
  }
  // "TRN/LEN/O/60/OAdC/OTON/ONPI/STYP/PWD/": hide the password field.
  if (shown.find("/O/60/") != std::string::npos) {
    size_t at = shown.find("/O/60/") + 6;
    for (int i = 0; i < 4 && at != std::string::npos; ++i) {
      at = shown.find('/', at);
      if (at != std::string::npos) ++at;
    }
    if (at != std::string::npos) {
      const size_t end = shown.find('/', at);
      if (end != std::string::npos) shown.replace(at, end - at, "****");
    }
  }
  char head[48];
  std::snprintf(head, sizeof head, "(%08X) %s", static_cast<unsigned>(socket), sent ? "->" : "<-");
  WriteUcpDebugLog(head, shown);
}

UCPReceiveMessageCallbackFn ReceiveCallback() {
  return g_callback.load();
}

void SetReceiveCallback(UCPReceiveMessageCallbackFn callback) {
  g_callback.store(callback);
}

std::string ErrorText(int code) {
  for (const CodeText& t : kTexts) {
    if (t.code == code) return t.text;
  }
  char text[64];
  std::snprintf(text, sizeof text, "Unknown UCP error %d", code);
  return text;
}

}  // namespace mirrow
