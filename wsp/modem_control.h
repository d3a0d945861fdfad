// Asking a GPRS modem which packet-data context (CID) carries an APN, and
// defining one when none does, with AT+CGDCONT. The dial string
// "*99***<cid>#" then selects it.
//
// A modem name is mapped to its serial device as the gateway maps it: a
// device path stands as it is; "COMn:" and modem names go through the
// [Modem Devices] table of the gateway's settings, where "COMn:" without an
// entry is the n-th standard serial port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varsk {

// The modem side of the dialogue: writes a command, reads a reply.
class ModemChannel {
 public:
  virtual ~ModemChannel() = default;
  // False when the write failed.
  virtual bool WriteModemString(std::string_view text) = 0;
  // Reads up to size octets for at most seconds; returns early once the
  // reply holds "\nOK", "\rOK" or "ERROR", or holds "+CGDCONT:" and a tenth
  // of the time has passed.
  virtual std::string ReadModemReply(size_t size, int seconds) = 0;
};

// The context-id range of an "AT+CGDCONT=?" reply: lowest and highest; both
// 0 when the reply holds none or either number is 0.
struct CidRange {
  unsigned low = 0;
  unsigned high = 0;
};
CidRange ParseCidRange(std::string_view reply);

// The first context of an "AT+CGDCONT?" reply whose PDP type begins "IP" and
// whose APN is the wanted one (a longer APN matches only when the wanted one
// is followed by a closing quote or by a character that is neither a
// letter, a digit nor '.'); 0 when none. highest_in_use gets the highest
// context id listed.
unsigned FindCidForApn(std::string_view reply, std::string_view apn, unsigned& highest_in_use);

// The dialogue on an open modem: the context id of the APN, defining one
// (and storing the profile with AT&W) when define is set, none matches and
// the modem listed its contexts whole; 0 when none was found or defined.
uint16_t GetCIDForAPN(ModemChannel& modem, std::string_view modem_name, std::string_view apn,
                      bool define);

// Opens the modem, runs the dialogue and closes it; 0 when the modem cannot
// be opened.
uint16_t ModemGetCidForApn(std::string_view modem, std::string_view apn, bool define);

}  // namespace varsk
