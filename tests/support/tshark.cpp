#include "tests/support/tshark.h"

#include <cstdint>
#include <cstdio>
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

// One Ethernet frame of IPv4 and TCP from port 80 carrying the payload at
// sequence number seq. Checksums are left 0 (tshark does not check them).
std::string Frame(const std::string& payload, uint32_t seq) {
  std::string tcp;
  Put16(tcp, 80, true);
  Put16(tcp, 40000, true);
  Put32(tcp, seq, true);
  Put32(tcp, 1, true);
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

}  // namespace

TsharkMms DecodeMmsWithTshark(const std::string& pdu, const std::string& work_dir) {
  TsharkMms out;
  out.available = RunCommand("command -v tshark").find("tshark") != std::string::npos;
  if (!out.available) return out;
  const std::string http =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n"
      "Content-Length: " +
      std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
  std::string file;
  Put32(file, 0xA1B2C3D4, false);
  Put16(file, 2, false);
  Put16(file, 4, false);
  Put32(file, 0, false);
  Put32(file, 0, false);
  Put32(file, 65535, false);
  Put32(file, 1, false);  // Ethernet
  constexpr size_t kSegment = 1400;
  for (size_t at = 0; at < http.size(); at += kSegment) {
    const std::string frame = Frame(http.substr(at, kSegment), static_cast<uint32_t>(1 + at));
    Put32(file, static_cast<uint32_t>(at / kSegment), false);  // seconds
    Put32(file, 0, false);
    Put32(file, static_cast<uint32_t>(frame.size()), false);
    Put32(file, static_cast<uint32_t>(frame.size()), false);
    file += frame;
  }
  const std::string path = work_dir + "/mms.pcap";
  WriteFile(path, file);
  out.text = RunCommand("tshark -r '" + path + "' -V -O mmse 2>/dev/null");
  std::istringstream lines(out.text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Malformed") != std::string::npos ||
        line.find("Expert Info (Warning") != std::string::npos ||
        line.find("Expert Info (Error") != std::string::npos) {
      out.problems += line + "\n";
    }
  }
  if (out.text.find("MMS Message Encapsulation") == std::string::npos) {
    out.problems += "no MMS dissected\n";
  }
  return out;
}

}  // namespace testing_support
