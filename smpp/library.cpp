#include "smpp/library.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ssl_library.h"
#include "platform/os/socket.h"
#include "smpp/pdu.h"

namespace oskelt {
namespace {

gw::DebugLogOptions LogOptions() {
  gw::DebugLogOptions o;
  o.file_name = "SMPPDEBUG.LOG";
  o.tag = gw::DebugLineTag::kNone;
  o.roll_at_first_line = true;
  o.date_from_modification_time = false;
  o.echo_when_off = false;
  return o;
}

std::atomic<uint32_t> g_sequence{0};
std::atomic<SmppReceiveMessageCallback> g_client_cb{nullptr};
std::atomic<SmppServerReceiveMessageCallback> g_server_cb{nullptr};
std::atomic<SmppActivityCallback> g_activity_cb{nullptr};
std::atomic<SmppCommitCallback> g_commit_cb{nullptr};

std::string SocketTag(int socket, std::string_view what) {
  char head[16];
  std::snprintf(head, sizeof head, "(%08X) ", static_cast<unsigned>(socket));
  std::string name = head;
  name += platform::GetPeerAddress(socket);
  name += ' ';
  name += what;
  return name;
}

}  // namespace

gw::DebugLog& SmppDebugLog() {
  static gw::DebugLog log(LogOptions());
  static const bool unlimited = [] {
    log.SetMaxSizeBytes(0);  // this log rolls over only by day
    return true;
  }();
  (void)unlimited;
  return log;
}

void WriteSmppDebugLog(std::string_view routine, std::string_view text) {
  SmppDebugLog().Write(routine, text);
}

void WriteSmppSocketLog(int socket, std::string_view routine, std::string_view text) {
  if (!DebugOn()) return;
  std::string name = SocketTag(socket, "--:  ");
  name += routine;
  WriteSmppDebugLog(name, text);
}

std::vector<uint8_t> PduWithoutPassword(std::span<const uint8_t> pdu) {
  std::vector<uint8_t> out(pdu.begin(), pdu.end());
  constexpr size_t kHeader = 16;
  if (out.size() <= kHeader) return out;
  const uint32_t command = static_cast<uint32_t>(out[4]) << 24 |
                           static_cast<uint32_t>(out[5]) << 16 |
                           static_cast<uint32_t>(out[6]) << 8 | out[7];
  if (command != kBindReceiver && command != kBindTransmitter && command != kBindTransceiver &&
      command != kOutbind) {
    return out;
  }
  // system_id, then the password: both zero-terminated.
  size_t at = kHeader;
  while (at < out.size() && out[at] != 0) ++at;
  for (++at; at < out.size() && out[at] != 0; ++at) out[at] = '*';
  return out;
}

void DumpSmppPdu(bool sent, int socket, std::span<const uint8_t> raw) {
  if (!DebugOn()) return;
  // Passwords never reach the log, neither the link's nor those clients try.
  const std::vector<uint8_t> masked = PduWithoutPassword(raw);
  const std::span<const uint8_t> pdu(masked);
  const std::string name = SocketTag(socket, sent ? "->" : "<-");
  WriteSmppDebugLog(name, std::to_string(pdu.size()) + " byte packet");
  constexpr size_t kTextColumn = 60;
  for (size_t at = 0; at < pdu.size(); at += 16) {
    std::string line;
    size_t n = pdu.size() - at < 16 ? pdu.size() - at : 16;
    char cell[4];
    for (size_t i = 0; i < n; ++i) {
      if (i == 8) line += "  ";
      std::snprintf(cell, sizeof cell, "%02X ", pdu[at + i]);
      line += cell;
    }
    if (line.size() < kTextColumn) line.append(kTextColumn - line.size(), ' ');
    for (size_t i = 0; i < n; ++i) {
      uint8_t c = pdu[at + i];
      line.push_back(c < 0x20 || c > 0x7E ? ' ' : static_cast<char>(c));
    }
    WriteSmppDebugLog(name, line);
  }
}

uint32_t NextSequenceNumber() {
  return g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

SmppReceiveMessageCallback ClientReceiveCallback() {
  return g_client_cb.load();
}
SmppReceiveMessageCallback SetClientReceiveCallback(SmppReceiveMessageCallback cb) {
  return g_client_cb.exchange(cb);
}
SmppServerReceiveMessageCallback ServerReceiveCallback() {
  return g_server_cb.load();
}
SmppServerReceiveMessageCallback SetServerReceiveCallback(SmppServerReceiveMessageCallback cb) {
  return g_server_cb.exchange(cb);
}
SmppActivityCallback ActivityCallback() {
  return g_activity_cb.load();
}
SmppActivityCallback SetActivityCallback(SmppActivityCallback cb) {
  return g_activity_cb.exchange(cb);
}
SmppCommitCallback CommitCallback() {
  return g_commit_cb.load();
}
SmppCommitCallback SetCommitCallback(SmppCommitCallback cb) {
  return g_commit_cb.exchange(cb);
}

bool UseSsl(void* ssl) {
  return ssl != nullptr && gw::LoadSslLibrary().available;
}

int SslSend(void* ssl, const uint8_t* data, int length) {
  return gw::LoadSslLibrary().sslSend(ssl, reinterpret_cast<const char*>(data), length);
}

int SslPending(void* ssl) {
  int n = gw::LoadSslLibrary().sslDataPending(ssl);
  return n > 0 ? n : 0;
}

size_t SendSmppPdu(int socket, void* ssl, std::span<const uint8_t> pdu) {
  if (UseSsl(ssl)) {
    int n = SslSend(ssl, pdu.data(), static_cast<int>(pdu.size()));
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  size_t done = 0;
  while (done < pdu.size()) {
    ssize_t n = ::send(socket, pdu.data() + done, pdu.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace oskelt
