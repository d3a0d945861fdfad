// tshark as an independent decoder of what the programs put on the wire.
// Bytes of one TCP conversation go into a capture file (Ethernet, IPv4, TCP
// on 127.0.0.1) and tshark's dissectors read them back: binary MMS as the
// body of an HTTP response (the way a phone fetches a message), and the SMSC
// protocols (ucp, cimd, smpp) on the port they are told to decode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Writes <work_dir>/push.pcap around one datagram sent from UDP port 9200 to
// port 2948 (the connectionless WAP push port) and dissects it: the WSP push
// and, for an MMS content type, the MMS inside.
TsharkMms DecodeWspPushWithTshark(const std::string& datagram, const std::string& work_dir);

// Bytes one side of a connection wrote, in the order written. Each chunk
// becomes one TCP segment; a peer that logs one protocol frame a chunk gives
// tshark one frame a packet.
struct WireChunk {
  int session = 0;           // connections are told apart by this
  bool from_server = false;  // written by the side that listens on the port
  std::string bytes;
};

// The chunks of the peers' event lines "WIRE <session> <in|out> <hex>": "in"
// is what the peer read, "out" what it wrote. peer_listens says whether the
// peer is the listening side of its connections.
std::vector<WireChunk> WireChunksFromLines(const std::vector<std::string>& lines,
                                           bool peer_listens);

struct TsharkStream {
  bool available = false;  // tshark is installed
  std::string pcap;        // the capture file written
  std::string options;     // "-d tcp.port==N,<protocol>" and the caller's
  std::string text;        // detailed dissection of the protocol (-V -O)
  std::string problems;    // malformed and expert warning/error lines
};

// Writes <work_dir>/<protocol>.pcap around the chunks, the listening side on
// port, and dissects it as protocol, with further tshark options (such as
// "-o name:value" preferences) when given.
TsharkStream DissectTcpWithTshark(const std::vector<WireChunk>& chunks, uint16_t port,
                                  const std::string& protocol, const std::string& work_dir,
                                  const std::string& options = "");

// One row a packet of the stream: the values of the fields tshark names
// (-T fields; several occurrences joined by ","; a character field without
// the quotes tshark puts round it).
std::vector<std::vector<std::string>> TsharkFieldRows(const TsharkStream& stream,
                                                      const std::vector<std::string>& fields);

}  // namespace testing_support
