// The MMS PDUs of the retrieval tests: the message an MMS server holds and
// the notification that announces it, as an SMSC delivers it.
#pragma once

#include <string>

namespace dialup_test {

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string Text(const std::string& s) {
  return s + std::string(1, '\0');
}

// The m-retrieve-conf the MMS server holds: one text part.
inline std::string RetrieveConf() {
  const std::string from = "+447700900001/TYPE=PLMN";
  const std::string part = "hello through the WAP gateway";
  std::string pdu = "\x8C\x84\x98" + Text("TK1") + "\x8D\x90";
  pdu += "\x89" + std::string(1, static_cast<char>(from.size() + 2)) + "\x80" + Text(from);
  pdu += "\x97" + Text("+447700900002/TYPE=PLMN");
  pdu += "\x96" + Text("Kannel road");
  pdu += "\x84\xA3";  // multipart/mixed
  pdu += "\x01";      // one part
  pdu += "\x01";      // its headers: one octet
  pdu += static_cast<char>(part.size());
  pdu += "\x83";  // text/plain
  pdu += part;
  return pdu;
}

// The m-notification-ind announcing it, in a WAP push with the push UDH.
inline std::string NotificationPush(const std::string& location) {
  std::string ind = "\x8C\x82\x98" + Text("TK1") + "\x8D\x90";
  ind += "\x8A\x80";                                      // class personal
  ind += "\x8E\x01\x40";                                  // size
  ind += std::string("\x88\x05\x81\x03\x01\x51\x80", 7);  // expiry in a day
  ind += "\x83" + Text(location);
  std::string push = std::string("\x06\x05\x04\x0B\x84\x23\xF0", 7);
  push += std::string("\x01\x06\x03\xBE\xAF\x84", 6);  // tid, Push, MMS, application id
  return push + ind;
}

}  // namespace dialup_test
