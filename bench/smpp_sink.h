// A fast SMSC sink for end-to-end benchmarks: accepts SMPP binds on
// 127.0.0.1, answers every submit_sm and data_sm at once with a message id,
// answers enquire_link and unbind, and records, per message number, when its
// first copy arrived. A message's number is the decimal number after the
// marker "ls" in its text (short_message, or message_payload when
// sm_length is 0), so the sink counts distinct messages and duplicates
// without keeping the texts.
//
// One thread per connection reads large chunks and answers a whole chunk's
// PDUs with one send, so one connection takes well over 100,000 submits a
// second on this kind of machine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

class SmppSink {
 public:
  SmppSink() = default;
  ~SmppSink();
  SmppSink(const SmppSink&) = delete;
  SmppSink& operator=(const SmppSink&) = delete;

  // Listens on 127.0.0.1 (port 0: any free one). False when it cannot.
  bool Start(uint16_t port = 0);
  void Stop();
  uint16_t port() const { return port_; }

  // Largest number of distinct messages one run may expect.
  static constexpr size_t kCapacity = 2'000'000;

  // Forgets what arrived and expects message numbers below n (at most
  // kCapacity). Call between runs, while nothing is submitted.
  void Reset(size_t n);
  // Distinct message numbers seen, copies beyond the first, and submits
  // whose text carried no number below n.
  size_t distinct() const { return distinct_.load(); }
  size_t duplicates() const { return duplicates_.load(); }
  size_t unknown() const { return unknown_.load(); }
  size_t submits() const { return submits_.load(); }
  size_t binds() const { return binds_.load(); }
  // Steady-clock nanoseconds of the first arrival of message i; 0 when it
  // has not arrived.
  int64_t arrival_ns(size_t i) const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  void Record(const uint8_t* text, size_t size);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> sessions_;
  std::vector<int> session_fds_;
  std::unique_ptr<std::atomic<int64_t>[]> arrivals_;
  size_t expected_ = 0;
  std::atomic<size_t> distinct_{0}, duplicates_{0}, unknown_{0}, submits_{0}, binds_{0};
  std::atomic<uint64_t> next_id_{1};
};

// Steady-clock nanoseconds.
int64_t NowNs();

}  // namespace bench
