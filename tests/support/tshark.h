// tshark as an independent decoder of binary MMS: the PDU goes into a
// capture file as the body of an HTTP response (the way a phone fetches a
// message), and tshark's MMS dissector reads it back.
#pragma once

#include <string>

namespace testing_support {

struct TsharkMms {
  bool available = false;  // tshark is installed
  std::string text;        // tshark's detailed dissection (-V)
  // Lines that report malformed data or expert warnings and errors; empty
  // when the dissection is clean.
  std::string problems;
};

// Writes <work_dir>/mms.pcap around the PDU and dissects it.
TsharkMms DecodeMmsWithTshark(const std::string& pdu, const std::string& work_dir);

}  // namespace testing_support
