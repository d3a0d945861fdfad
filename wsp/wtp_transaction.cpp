#include "wsp/wtp_transaction.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "wsp/connection_route.h"
#include "wsp/library.h"
#include "wsp/wtp_pdu.h"

namespace varsk {
namespace {

constexpr const char* kLog = "WSPRequest";
// A packet that asks for an answer waits this long before it goes again,
// in polls of at most kPollSeconds.
constexpr int64_t kReplyWaitSeconds = 8;
constexpr int64_t kPollSeconds = 5;
constexpr int kMaxSingleSends = 12;
// A segmented Invoke must be through within this time.
constexpr int64_t kSegmentedSendSeconds = 180;
constexpr int kSegmentPauseMs = 100;
constexpr int kNackResendPauseMs = 500;
// Every fifth re-send lowers the window.
constexpr unsigned kResendsPerWindowStep = 5;
// The Result must make progress within this time; after kNackAfterSeconds
// of silence every poll time-out asks for the next packet again.
constexpr int64_t kResultWaitSeconds = 120;
constexpr int64_t kResultPollSeconds = 10;
constexpr int64_t kNackAfterSeconds = 20;

class Transaction {
 public:
  Transaction(WtpLink& link, std::string_view gateway, std::span<const uint8_t> pdu,
              const WtpSarSettings& settings)
      : link_(link),
        gateway_(gateway),
        pdu_(pdu),
        settings_(settings),
        tid_(WtpTid(pdu)),
        window_(settings.window),
        reassembly_(tid_) {}

  std::optional<std::vector<uint8_t>> Run() {
    if (pdu_.size() < 4) return std::nullopt;
    if (pdu_.size() <= kSingleInvokeLimit) {
      SendSingle();
    } else {
      SendSegmented();
    }
    if (!failed_ && !reassembly_.whole() && (acked_ || result_taken_)) WaitForResult();
    if (failed_ || !reassembly_.whole()) return std::nullopt;
    return WspPduOfResult(reassembly_.result());
  }

 private:
  void Send(std::span<const uint8_t> packet, const char* what) {
    WriteWspDebugLog(
        kLog, gw::StringPrintf("Sending %zu %s to %s", packet.size(), what, gateway_.c_str()));
    DumpWspPacket(kLog, packet);
    link_.Send(packet);
  }

  bool Wait(int64_t seconds, int64_t poll_seconds,
            const std::function<bool(std::span<const uint8_t>)>& handler) {
    return WaitForDatagrams(link_, WaitLog{kLog, "bytes", gateway_}, platform::MonotonicMs(),
                            seconds, poll_seconds, handler);
  }

  // A Result, Segmented Result or Abort of ours, in any phase.
  void TakeResultPacket(std::span<const uint8_t> packet) {
    result_taken_ = true;
    WtpReassembly::Step step = reassembly_.Take(packet);
    if (!step.note.empty()) WriteWspDebugLog(kLog, step.note);
    if (!step.reply.empty()) Send(step.reply, "byte packet");
    if (step.outcome == WtpReassembly::Outcome::kAbort) {
      WriteWspDebugLog(kLog, "Transaction aborted by " + gateway_);
      failed_ = true;
    } else if (step.outcome == WtpReassembly::Outcome::kFailed) {
      failed_ = true;
    } else if (step.outcome == WtpReassembly::Outcome::kKept ||
               step.outcome == WtpReassembly::Outcome::kWhole) {
      progress_ = true;
    }
  }

  static bool IsResultKind(uint8_t kind) {
    return kind == kWtpResult || kind == kWtpSegmentedResult || kind == kWtpAbort;
  }

  void SendSingle() {
    std::vector<uint8_t> packet(pdu_.begin(), pdu_.end());
    for (int i = 0; i < kMaxSingleSends && !acked_ && !result_taken_; ++i) {
      if (i > 0) packet[0] |= kWtpRid;
      Send(packet, "bytes");
      Wait(kReplyWaitSeconds, kPollSeconds, [&](std::span<const uint8_t> d) {
        if (!IsResponderPacketOf(d, tid_)) return false;
        const uint8_t kind = WtpKind(d[0]);
        if (kind == kWtpAck) {
          acked_ = true;
          return true;
        }
        if (IsResultKind(kind)) {
          TakeResultPacket(d);
          return true;
        }
        return false;
      });
    }
  }

  void CountResend() {
    ++resends_;
    if (resends_ % kResendsPerWindowStep == 0 && window_ > 1) --window_;
  }

  void SendSegmented() {
    const size_t seg = settings_.segment_size;
    const size_t count = SegmentCount(pdu_.size(), seg);
    if (count > kMaxWtpPackets) {
      WriteWspDebugLog(kLog,
                       gw::StringPrintf("Request of %zu bytes needs %zu packets, more than %zu",
                                        pdu_.size(), count, kMaxWtpPackets));
      failed_ = true;
      return;
    }
    const int64_t start = platform::MonotonicMs();
    size_t n = 0;
    bool retry = false;
    bool complete = false;
    while (!complete && !failed_ && !result_taken_ && n < count &&
           (platform::MonotonicMs() - start) / 1000 < kSegmentedSendSeconds) {
      if (retry) CountResend();
      const std::vector<uint8_t> packet = BuildInvokeSegment(pdu_, n, seg, window_, retry);
      if (retry) WriteWspDebugLog(kLog, "Retry packet send");
      Send(packet, "byte segmented request");
      WriteWspDebugLog(kLog,
                       gw::StringPrintf("Debug:  %s:  requestOffset = %zu, requestLength = %zu",
                                        gateway_.c_str(), n * seg, pdu_.size()));
      if ((packet[0] & (kWtpGtr | kWtpTtr)) == 0) {
        ++n;
        platform::SleepFor(platform::Millis(kSegmentPauseMs));
        continue;
      }
      retry = true;
      const bool last = (packet[0] & kWtpTtr) != 0;
      bool advance = false;
      Wait(kReplyWaitSeconds, kPollSeconds, [&](std::span<const uint8_t> d) {
        if (!IsResponderPacketOf(d, tid_)) return false;
        const uint8_t kind = WtpKind(d[0]);
        if (kind == kWtpNack) {
          for (uint8_t psn : NackedPsns(d)) {
            WriteWspDebugLog(
                kLog, gw::StringPrintf("%s:  Got NACK, missing packet sequence number = %02X",
                                       gateway_.c_str(), psn));
            if (psn >= count) continue;
            Send(BuildInvokeSegment(pdu_, psn, seg, window_, true), "byte segmented request");
            platform::SleepFor(platform::Millis(kNackResendPauseMs));
          }
          CountResend();
          return false;
        }
        if (kind == kWtpAck) {
          std::optional<uint8_t> psn;
          if (d[0] & kWtpCon) {
            const WtpTpis tpis = ReadWtpTpis(d, 3);
            for (bool long_form : tpis.long_form) {
              WriteWspDebugLog(kLog, gw::StringPrintf(long_form ? "%s:  ACK includes long TPI"
                                                                : "%s:  ACK includes short TPI",
                                                      gateway_.c_str()));
            }
            psn = tpis.psn;
          }
          if (!psn) {
            WriteWspDebugLog(kLog,
                             gw::StringPrintf("%s:  ACK doesn't include Packet Sequence Number",
                                              gateway_.c_str()));
            if (last) {
              WriteWspDebugLog(kLog,
                               gw::StringPrintf("%s:  Transaction complete", gateway_.c_str()));
              complete = advance = true;
            }
            return true;
          }
          if (*psn == n) {
            if (last) {
              WriteWspDebugLog(kLog,
                               gw::StringPrintf("%s:  Transaction complete", gateway_.c_str()));
              complete = true;
            }
            advance = true;
            return true;
          }
          WriteWspDebugLog(
              kLog, gw::StringPrintf("%s:  ACK didn't include correct Packet Sequence Number",
                                     gateway_.c_str()));
          return *psn > n;  // an older group's Ack: wait on for ours
        }
        if (IsResultKind(kind)) {
          TakeResultPacket(d);
          return true;
        }
        return false;
      });
      if (advance) {
        ++n;
        retry = false;
      }
    }
    if (complete) acked_ = true;
    if (!complete && !result_taken_ && !failed_) {
      WriteWspDebugLog(kLog, "Segmented request to " + gateway_ + " not acknowledged");
      failed_ = true;
    }
  }

  void WaitForResult() {
    int64_t clock = platform::MonotonicMs();
    std::vector<uint8_t> datagram;
    while (!failed_ && !reassembly_.whole()) {
      const int64_t elapsed = platform::MonotonicMs() - clock;
      if (elapsed / 1000 >= kResultWaitSeconds) break;
      const int64_t wait = std::max<int64_t>(
          1, std::min(kResultPollSeconds * 1000, kResultWaitSeconds * 1000 - elapsed));
      const WtpLink::Wait w = link_.Receive(datagram, static_cast<int>(wait));
      if (w == WtpLink::Wait::kError) {
        failed_ = true;
        break;
      }
      if (w == WtpLink::Wait::kTimeout) {
        if (reassembly_.started() &&
            (platform::MonotonicMs() - clock) / 1000 >= kNackAfterSeconds) {
          WriteWspDebugLog(kLog, "timeout, requesting missing packet");
          Send(reassembly_.NackNextExpected(), "byte packet");
        }
        continue;
      }
      WriteWspDebugLog(
          kLog, gw::StringPrintf("Received %zu bytes from %s", datagram.size(), gateway_.c_str()));
      DumpWspPacket(kLog, datagram);
      if (datagram.empty()) {
        failed_ = true;
        break;
      }
      if (!IsResponderPacketOf(datagram, tid_)) continue;
      progress_ = false;
      TakeResultPacket(datagram);
      if (progress_) clock = platform::MonotonicMs();
    }
    if (!reassembly_.whole() && !failed_) {
      WriteWspDebugLog(kLog, "No complete result from " + gateway_);
    }
  }

  WtpLink& link_;
  std::string gateway_;
  std::span<const uint8_t> pdu_;
  WtpSarSettings settings_;
  uint16_t tid_;
  unsigned window_;
  unsigned resends_ = 0;
  bool acked_ = false;
  bool result_taken_ = false;
  bool failed_ = false;
  bool progress_ = false;
  WtpReassembly reassembly_;
};

}  // namespace

bool WaitForDatagrams(WtpLink& link, const WaitLog& log, int64_t start_ms, int64_t seconds,
                      int64_t slice_seconds,
                      const std::function<bool(std::span<const uint8_t>)>& handler) {
  std::vector<uint8_t> datagram;
  while (true) {
    const int64_t elapsed = platform::MonotonicMs() - start_ms;
    if (elapsed / 1000 >= seconds) return false;
    const int64_t wait =
        std::max<int64_t>(1, std::min(slice_seconds * 1000, seconds * 1000 - elapsed));
    const WtpLink::Wait w = link.Receive(datagram, static_cast<int>(wait));
    if (w == WtpLink::Wait::kError) return false;
    if (w == WtpLink::Wait::kTimeout) continue;
    WriteWspDebugLog(
        log.routine,
        gw::StringPrintf("Received %zu %.*s from %.*s", datagram.size(),
                         static_cast<int>(log.unit.size()), log.unit.data(),
                         static_cast<int>(log.gateway_text.size()), log.gateway_text.data()));
    DumpWspPacket(log.routine, datagram);
    if (handler(std::span<const uint8_t>(datagram))) return true;
  }
}

void UdpWtpLink::Send(std::span<const uint8_t> packet) {
  RouteHold hold(target_.connection.c_str());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(target_.port);
  sa.sin_addr.s_addr = target_.address;
  WriteWspDebugLog("Debug", "Before sendto");
  // A lost datagram is covered by the next try, so the result is not looked at.
  (void)::sendto(target_.socket, packet.data(), packet.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  WriteWspDebugLog("Debug", "After sendto");
}

WtpLink::Wait UdpWtpLink::Receive(std::vector<uint8_t>& datagram, int timeout_ms) {
  if (target_.socket < 0) return Wait::kError;
  const int64_t until = platform::MonotonicMs() + timeout_ms;
  datagram.resize(kMaxWtpDatagram + 1);
  while (true) {
    const int64_t left = until - platform::MonotonicMs();
    if (left <= 0) return Wait::kTimeout;
    const platform::WaitResult r = platform::WaitReadable(target_.socket, static_cast<int>(left));
    if (r == platform::WaitResult::kTimeout) return Wait::kTimeout;
    if (r == platform::WaitResult::kError) return Wait::kError;
    const ssize_t n = ::recv(target_.socket, datagram.data(), datagram.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Wait::kError;
    }
    if (static_cast<size_t>(n) > kMaxWtpDatagram) {
      WriteWspDebugLog(kLog, gw::StringPrintf("Dropped a datagram of %zd bytes", n));
      continue;
    }
    datagram.resize(static_cast<size_t>(n));
    return Wait::kDatagram;
  }
}

void UdpWtpLink::Retarget(uint32_t address, uint16_t port) {
  target_.address = address;
  target_.port = port;
}

WtpSarSettings BoundWtpSarSettings(long segment_size, long window) {
  WtpSarSettings s;
  s.segment_size = segment_size <= 0 ? kDefaultSegmentSize
                                     : std::clamp<size_t>(static_cast<size_t>(segment_size),
                                                          kMinSegmentSize, kMaxSegmentSize);
  s.window = window <= 0 ? kDefaultSarWindow
                         : static_cast<unsigned>(std::min<long>(window, kMaxSarWindow));
  return s;
}

WtpSarSettings ReadWtpSarSettings() {
  return BoundWtpSarSettings(ReadWspSettingNumber("SarSegmentSize"),
                             ReadWspSettingNumber("SarWindowSize"));
}

std::optional<std::vector<uint8_t>> RunWtpTransactionOn(WtpLink& link,
                                                        std::string_view gateway_text,
                                                        std::span<const uint8_t> pdu,
                                                        const WtpSarSettings& settings) {
  return Transaction(link, gateway_text, pdu, settings).Run();
}

std::optional<std::vector<uint8_t>> RunWtpTransaction(const WtpTarget& target,
                                                      const std::vector<uint8_t>& pdu) {
  UdpWtpLink link(target);
  const WtpSarSettings settings =
      pdu.size() > kSingleInvokeLimit ? ReadWtpSarSettings() : WtpSarSettings{};
  return RunWtpTransactionOn(link, target.gateway_text, pdu, settings);
}

}  // namespace varsk
