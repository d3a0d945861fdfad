#include "bench/smpp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench/bench_support.h"

namespace bench {
namespace {

constexpr uint32_t kBindReceiver = 0x00000001;
constexpr uint32_t kBindTransmitter = 0x00000002;
constexpr uint32_t kSubmitSm = 0x00000004;
constexpr uint32_t kUnbind = 0x00000006;
constexpr uint32_t kBindTransceiver = 0x00000009;
constexpr uint32_t kEnquireLink = 0x00000015;
constexpr uint32_t kDataSm = 0x00000103;
constexpr uint32_t kGenericNack = 0x80000000;
constexpr uint32_t kResponse = 0x80000000;
constexpr uint16_t kMessagePayload = 0x0424;
constexpr size_t kMaxPdu = 64 * 1024;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void AppendResponse(std::vector<uint8_t>& out, uint32_t command, uint32_t status, uint32_t sequence,
                    const char* body, bool with_body) {
  const size_t len = 16 + (with_body ? std::strlen(body) + 1 : 0);
  PutBe32(out, static_cast<uint32_t>(len));
  PutBe32(out, command);
  PutBe32(out, status);
  PutBe32(out, sequence);
  if (with_body) out.insert(out.end(), body, body + std::strlen(body) + 1);
}

// Skips a C string within [p, end); nullptr when it has no NUL there.
const uint8_t* SkipCString(const uint8_t* p, const uint8_t* end) {
  while (p < end && *p != 0) ++p;
  return p < end ? p + 1 : nullptr;
}

}  // namespace

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

SmppSink::~SmppSink() {
  Stop();
}

bool SmppSink::Start(uint16_t port) {
  arrivals_.reset(new std::atomic<int64_t>[kCapacity]);
  for (size_t i = 0; i < kCapacity; ++i) arrivals_[i].store(0, std::memory_order_relaxed);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void SmppSink::Stop() {
  if (stop_.exchange(true)) return;
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : session_fds_) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    sessions.swap(sessions_);
  }
  for (std::thread& t : sessions) t.join();
}

void SmppSink::Reset(size_t n) {
  if (n > kCapacity) n = kCapacity;
  for (size_t i = 0; i < n; ++i) arrivals_[i].store(0, std::memory_order_relaxed);
  expected_ = n;
  distinct_ = 0;
  duplicates_ = 0;
  unknown_ = 0;
  submits_ = 0;
}

int64_t SmppSink::arrival_ns(size_t i) const {
  return i < kCapacity ? arrivals_[i].load(std::memory_order_acquire) : 0;
}

void SmppSink::AcceptLoop() {
  while (!stop_.load()) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_.load()) return;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    session_fds_.push_back(fd);
    sessions_.emplace_back([this, fd] { Serve(fd); });
  }
}

void SmppSink::Record(const uint8_t* text, size_t size) {
  ++submits_;
  for (size_t i = 0; i + 2 < size; ++i) {
    if (text[i] != 'l' || text[i + 1] != 's' || text[i + 2] < '0' || text[i + 2] > '9') continue;
    size_t n = 0;
    for (size_t j = i + 2; j < size && text[j] >= '0' && text[j] <= '9' && n < kCapacity; ++j) {
      n = n * 10 + static_cast<size_t>(text[j] - '0');
    }
    if (n >= expected_) break;
    int64_t expected = 0;
    if (arrivals_[n].compare_exchange_strong(expected, NowNs())) {
      ++distinct_;
    } else {
      ++duplicates_;
    }
    return;
  }
  ++unknown_;
}

void SmppSink::Serve(int fd) {
  std::vector<uint8_t> in(256 * 1024);
  std::vector<uint8_t> out;
  size_t have = 0;
  char id[24];
  for (;;) {
    const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t pos = 0;
    out.clear();
    bool close_after = false;
    while (have - pos >= 16) {
      const uint8_t* p = in.data() + pos;
      const uint32_t len = Be32(p);
      if (len < 16 || len > kMaxPdu) {
        close_after = true;
        break;
      }
      if (have - pos < len) break;
      const uint32_t command = Be32(p + 4);
      const uint32_t sequence = Be32(p + 12);
      const uint8_t* end = p + len;
      switch (command) {
        case kBindReceiver:
        case kBindTransmitter:
        case kBindTransceiver:
          ++binds_;
          AppendResponse(out, command | kResponse, 0, sequence, "sink", true);
          break;
        case kSubmitSm:
        case kDataSm: {
          // service_type, source (ton, npi, addr), destination (ton, npi,
          // addr), then the fixed fields up to sm_length.
          const uint8_t* q = SkipCString(p + 16, end);
          if (q && q + 2 <= end) q = SkipCString(q + 2, end);
          if (q && q + 2 <= end) q = SkipCString(q + 2, end);
          const uint8_t* text = nullptr;
          size_t text_size = 0;
          if (command == kSubmitSm && q && q + 3 <= end) {
            q = SkipCString(q + 3, end);     // esm_class, protocol_id, priority
            if (q) q = SkipCString(q, end);  // validity
            if (q && q + 5 <= end) {
              const size_t sm_length = q[4];
              q += 5;
              if (sm_length > 0 && q + sm_length <= end) {
                text = q;
                text_size = sm_length;
              }
              if (sm_length <= static_cast<size_t>(end - q)) q += sm_length;
            }
          } else if (q && q + 3 <= end) {
            q += 3;  // esm_class, registered_delivery, data_coding
          }
          while (!text && q && q + 4 <= end) {
            const uint16_t tag = static_cast<uint16_t>((q[0] << 8) | q[1]);
            const size_t tlv_len = static_cast<size_t>((q[2] << 8) | q[3]);
            q += 4;
            if (tlv_len > static_cast<size_t>(end - q)) break;
            if (tag == kMessagePayload) {
              text = q;
              text_size = tlv_len;
            }
            q += tlv_len;
          }
          Record(text, text ? text_size : 0);
          std::snprintf(id, sizeof id, "%llx",
                        static_cast<unsigned long long>(next_id_.fetch_add(1)));
          AppendResponse(out, command | kResponse, 0, sequence, id, true);
          break;
        }
        case kEnquireLink:
          AppendResponse(out, command | kResponse, 0, sequence, "", false);
          break;
        case kUnbind:
          AppendResponse(out, command | kResponse, 0, sequence, "", false);
          close_after = true;
          break;
        default:
          if ((command & kResponse) == 0) {
            AppendResponse(out, kGenericNack, 3, sequence, "", false);
          }
          break;
      }
      pos += len;
      if (close_after) break;
    }
    if (!out.empty() && !SendAll(fd, out.data(), out.size())) break;
    if (close_after) break;
    std::memmove(in.data(), in.data() + pos, have - pos);
    have -= pos;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (int& f : session_fds_) {
    if (f == fd) f = -1;
  }
  ::close(fd);
}

}  // namespace bench
