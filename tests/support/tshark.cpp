#include "tests/support/tshark.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>

#include "tests/support/gateway_process.h"

namespace testing_support {
namespace {

void Put16(std::string& out, uint16_t v, bool big_endian) {
  if (big_endian) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
  } else {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
}

void Put32(std::string& out, uint32_t v, bool big_endian) {
  if (big_endian) {
    Put16(out, static_cast<uint16_t>(v >> 16), true);
    Put16(out, static_cast<uint16_t>(v & 0xFFFF), true);
  } else {
    Put16(out, static_cast<uint16_t>(v & 0xFFFF), false);
    Put16(out, static_cast<uint16_t>(v >> 16), false);
  }
}

// One Ethernet frame of IPv4 and TCP carrying the payload at sequence
// number seq. Checksums are left 0 (tshark does not check them).
std::string Frame(const std::string& payload, uint16_t from_port, uint16_t to_port, uint32_t seq,
                  uint32_t ack) {
  std::string tcp;
  Put16(tcp, from_port, true);
  Put16(tcp, to_port, true);
  Put32(tcp, seq, true);
  Put32(tcp, ack, true);
  tcp += '\x50';  // header of 5 words
  tcp += '\x18';  // PSH, ACK
  Put16(tcp, 65535, true);
  Put32(tcp, 0, true);  // checksum and urgent pointer
  std::string ip = "\x45";
  ip += '\0';
  Put16(ip, static_cast<uint16_t>(20 + tcp.size() + payload.size()), true);
  Put32(ip, 0, true);
  ip += '\x40';  // TTL
  ip += '\x06';  // TCP
  Put16(ip, 0, true);
  ip += std::string("\x7F\x00\x00\x01\x7F\x00\x00\x01", 8);
  return std::string(12, '\0') + "\x08" + std::string(1, '\0') + ip + tcp + payload;
}

// One Ethernet frame of IPv4 and UDP carrying the payload; checksums 0.
std::string UdpFrame(const std::string& payload, uint16_t from_port, uint16_t to_port) {
  std::string udp;
  Put16(udp, from_port, true);
  Put16(udp, to_port, true);
  Put16(udp, static_cast<uint16_t>(8 + payload.size()), true);
  Put16(udp, 0, true);
  std::string ip = "\x45";
  ip += '\0';
  Put16(ip, static_cast<uint16_t>(20 + udp.size() + payload.size()), true);
  Put32(ip, 0, true);
  ip += '\x40';  // TTL
  ip += '\x11';  // UDP
  Put16(ip, 0, true);
  ip += std::string("\x7F\x00\x00\x01\x7F\x00\x00\x01", 8);
  return std::string(12, '\0') + "\x08" + std::string(1, '\0') + ip + udp + payload;
}

std::string FileHeader() {
  std::string file;
  Put32(file, 0xA1B2C3D4, false);
  Put16(file, 2, false);
  Put16(file, 4, false);
  Put32(file, 0, false);
  Put32(file, 0, false);
  Put32(file, 65535, false);
  Put32(file, 1, false);  // Ethernet
  return file;
}

// The capture file of the chunks; sessions become client ports 40000 and up.
std::string Capture(const std::vector<WireChunk>& chunks, uint16_t port) {
  std::string file = FileHeader();
  struct Sequences {
    uint32_t client = 1;
    uint32_t server = 1;
  };
  std::map<int, Sequences> next;
  uint32_t packet = 0;
  for (const WireChunk& c : chunks) {
    Sequences& s = next[c.session];
    const auto client_port = static_cast<uint16_t>(40000 + (c.session & 0x3FFF));
    const std::string frame = c.from_server ? Frame(c.bytes, port, client_port, s.server, s.client)
                                            : Frame(c.bytes, client_port, port, s.client, s.server);
    (c.from_server ? s.server : s.client) += static_cast<uint32_t>(c.bytes.size());
    Put32(file, packet++, false);  // seconds
    Put32(file, 0, false);
    Put32(file, static_cast<uint32_t>(frame.size()), false);
    Put32(file, static_cast<uint32_t>(frame.size()), false);
    file += frame;
  }
  return file;
}

std::string Problems(const std::string& text) {
  std::string problems;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Malformed") != std::string::npos ||
        line.find("Expert Info (Warning") != std::string::npos ||
        line.find("Expert Info (Error") != std::string::npos) {
      problems += line + "\n";
    }
  }
  return problems;
}

bool TsharkInstalled() {
  return RunCommand("command -v tshark").find("tshark") != std::string::npos;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// 'x' -> x, in each ","-separated value.
std::string Unquoted(const std::string& values) {
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t comma = values.find(',', at);
    std::string v = values.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (v.size() == 3 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, 1);
    out += v;
    if (comma == std::string::npos) break;
    out += ',';
    at = comma + 1;
  }
  return out;
}

}  // namespace

TsharkMms DecodeMmsWithTshark(const std::string& pdu, const std::string& work_dir) {
  TsharkMms out;
  out.available = TsharkInstalled();
  if (!out.available) return out;
  const std::string http =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n"
      "Content-Length: " +
      std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
  std::vector<WireChunk> chunks;
  constexpr size_t kSegment = 1400;
  for (size_t at = 0; at < http.size(); at += kSegment) {
    chunks.push_back({0, true, http.substr(at, kSegment)});
  }
  const std::string path = work_dir + "/mms.pcap";
  WriteFile(path, Capture(chunks, 80));
  out.text = RunCommand("tshark -r '" + path + "' -V -O mmse 2>/dev/null");
  out.problems = Problems(out.text);
  if (out.text.find("MMS Message Encapsulation") == std::string::npos) {
    out.problems += "no MMS dissected\n";
  }
  return out;
}

TsharkMms DecodeWspPushWithTshark(const std::string& datagram, const std::string& work_dir) {
  TsharkMms out;
  out.available = TsharkInstalled();
  if (!out.available) return out;
  const std::string frame = UdpFrame(datagram, 9200, 2948);
  std::string file = FileHeader();
  Put32(file, 0, false);
  Put32(file, 0, false);
  Put32(file, static_cast<uint32_t>(frame.size()), false);
  Put32(file, static_cast<uint32_t>(frame.size()), false);
  file += frame;
  const std::string path = work_dir + "/push.pcap";
  WriteFile(path, file);
  out.text = RunCommand("tshark -r '" + path + "' -V -O wsp,mmse 2>/dev/null");
  out.problems = Problems(out.text);
  if (out.text.find("Wireless Session Protocol") == std::string::npos) {
    out.problems += "no WSP push dissected\n";
  }
  return out;
}

std::vector<WireChunk> WireChunksFromLines(const std::vector<std::string>& lines,
                                           bool peer_listens) {
  std::vector<WireChunk> chunks;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string tag, direction, hex;
    WireChunk c;
    if (!(in >> tag >> c.session >> direction >> hex) || tag != "WIRE") continue;
    c.bytes = FromHex(hex);
    c.from_server = (direction == "out") == peer_listens;
    chunks.push_back(std::move(c));
  }
  return chunks;
}

TsharkStream DissectTcpWithTshark(const std::vector<WireChunk>& chunks, uint16_t port,
                                  const std::string& protocol, const std::string& work_dir,
                                  const std::string& options) {
  TsharkStream out;
  out.available = TsharkInstalled();
  if (!out.available) return out;
  out.pcap = work_dir + "/" + protocol + ".pcap";
  out.options = "-d tcp.port==" + std::to_string(port) + "," + protocol;
  if (!options.empty()) out.options += " " + options;
  WriteFile(out.pcap, Capture(chunks, port));
  out.text = RunCommand("tshark -r '" + out.pcap + "' " + out.options + " -V -O " + protocol +
                        " 2>/dev/null");
  out.problems = Problems(out.text);
  return out;
}

std::vector<std::vector<std::string>> TsharkFieldRows(const TsharkStream& stream,
                                                      const std::vector<std::string>& fields) {
  std::vector<std::vector<std::string>> rows;
  if (!stream.available) return rows;
  std::string command = "tshark -r '" + stream.pcap + "' " + stream.options +
                        " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const std::string& f : fields) command += " -e " + f;
  std::istringstream lines(RunCommand(command + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> row;
    size_t at = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      const size_t tab = line.find('\t', at);
      row.push_back(
          Unquoted(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at)));
      at = tab == std::string::npos ? line.size() : tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace testing_support
