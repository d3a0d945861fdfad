#include "smpp/session.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/net_connection.h"
#include "core/ssl_library.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "smpp/async_submit.h"
#include "smpp/error_text.h"
#include "smpp/library.h"
#include "smpp/message_decode.h"
#include "smpp/settings.h"

namespace oskelt {
namespace {

constexpr const char* kWaitName = "WaitForResponseSMPP";
constexpr int kPartialPduWaitMs = 15000;
constexpr int kUnbindWaitSeconds = 30;
constexpr int kMaxPdusWithoutWait = 1000;

enum class Ready { kReady, kTimeout, kError };

Ready WaitReadable(int socket, void* ssl, int timeout_ms) {
  if (UseSsl(ssl) && SslPending(ssl) > 0) return Ready::kReady;
  pollfd p{socket, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Ready::kError;
  if (r == 0) return Ready::kTimeout;
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return Ready::kError;
  }
  return Ready::kReady;
}

// Octets waiting on the socket (decrypted octets of the session when the
// socket has none); nullopt when the query fails.
std::optional<size_t> Waiting(int socket, void* ssl) {
  int n = 0;
  if (::ioctl(socket, FIONREAD, &n) < 0) return std::nullopt;
  if (n <= 0 && UseSsl(ssl)) n = SslPending(ssl);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Over SSL what waits on the socket may be part of a record only, or a record
// without data: the rest is waited for until until_ms (the program's clock)
// and then -1 with errno ETIMEDOUT, never longer inside the SSL library. A
// plain socket reads what is waiting.
long Receive(int socket, void* ssl, uint8_t* out, size_t n, int64_t until_ms) {
  if (UseSsl(ssl)) {
    gw::Connection c = gw::Connection::Borrow(socket, ssl, &gw::LoadSslLibrary());
    return c.Receive(out, n, until_ms, nullptr);
  }
  ssize_t r;
  do {
    r = ::recv(socket, out, n, 0);
  } while (r < 0 && errno == EINTR);
  return static_cast<long>(r);
}

void Log(int socket, const std::string& text) {
  WriteSmppSocketLog(socket, kWaitName, text);
}

std::string ErrnoText(const char* format) {
  char line[160];
  std::snprintf(line, sizeof line, format, static_cast<unsigned long>(errno));
  return line;
}

void SetLost(int* lost) {
  if (lost) *lost = 1;
}

// Ends the connection for both directions and throws away what is already
// waiting, so that the socket reads as closed from now on.
void ShutdownBoth(int socket) {
  ::shutdown(socket, SHUT_WR);
  ::shutdown(socket, SHUT_RD);
  uint8_t scrap[4096];
  for (int i = 0; i < 16; ++i) {
    if (::recv(socket, scrap, sizeof scrap, MSG_DONTWAIT) <= 0) break;
  }
}

enum class ReadResult { kPdu, kNothing, kBroken };

// Reads one PDU whole into buf. known_waiting: octets known to wait on a
// plain socket (at least so many), when the caller knows. left_waiting, when
// given: the octets known to wait behind the PDU read (0: not known).
ReadResult ReadPdu(const WaitArgs& a, ReceiveBuffer& buf, int timeout_ms,
                   std::optional<size_t> known_waiting = std::nullopt,
                   size_t* left_waiting = nullptr) {
  buf.size = 0;
  if (left_waiting) *left_waiting = 0;
  const int s = a.socket;
  const bool ssl = UseSsl(a.ssl);
  // Under load the next PDU is mostly waiting already: then there is
  // nothing to wait for.
  std::optional<size_t> waiting =
      ssl ? std::nullopt : (known_waiting ? known_waiting : Waiting(s, a.ssl));
  // Nothing waiting and no time to wait: nothing to read (a peer that
  // closed reads the same; SMPPCheckLinkStatus tells).
  if (waiting && *waiting == 0 && timeout_ms <= 0) return ReadResult::kNothing;
  if (!waiting || *waiting < 4) {
    switch (WaitReadable(s, a.ssl, timeout_ms)) {
      case Ready::kTimeout:
        if (a.seconds > 0) {
          std::optional<size_t> w = Waiting(s, a.ssl);
          if (w && *w > 0) {
            char line[120];
            std::snprintf(line, sizeof line,
                          "SMPP Debug:  ioctlsocket reports %zu bytes to read, but select failed",
                          *w);
            Log(s, line);
          }
        }
        if (a.seconds > 60) Log(s, "SMPP select timeout");
        return ReadResult::kNothing;
      case Ready::kError:
        Log(s, ErrnoText("SMPP Debug:  select failed, WSAGetLastError reports %lu"));
        SetLost(a.lost);
        return ReadResult::kBroken;
      case Ready::kReady:
        break;
    }
    waiting = Waiting(s, a.ssl);
  }
  if (!waiting) {
    Log(s, ErrnoText("SMPP Debug:  ioctlsocket failed, WSAGetLastError reports %lu"));
    SetLost(a.lost);
    return ReadResult::kBroken;
  }
  if (*waiting == 0) {
    // The peer closed: readable without data. SMPPCheckLinkStatus tells.
    Log(s, "SMPP Debug:  ioctlsocket failed, no data");
    return ReadResult::kNothing;
  }
  if (*waiting < 4 && !ssl) {
    Log(s, "SMPP Debug:  ioctlsocket failed, not enough data");
    return ReadResult::kNothing;
  }
  size_t got = 0;
  while (got < 4) {
    // Over SSL what made the socket readable may be no whole record: its
    // rest is waited for as long as the caller waits, or a partial PDU.
    const int64_t until =
        platform::MonotonicMs() + (got == 0 ? std::max(timeout_ms, 0) : kPartialPduWaitMs);
    long n = Receive(s, a.ssl, buf.data.data() + got, 4 - got, until);
    if (n < 0 && errno == ETIMEDOUT) {
      if (got == 0) return ReadResult::kNothing;
      Log(s, "SMPP Timeout A");
      return ReadResult::kNothing;
    }
    if (n < 0) {
      Log(s, ErrnoText("SMPP Debug:  recv failed, WSAGetLastError reports %lu"));
      SetLost(a.lost);
      return ReadResult::kBroken;
    }
    if (n == 0) {
      Log(s, "SMPP Debug:  recv failed, not enough data");
      return ReadResult::kNothing;
    }
    got += static_cast<size_t>(n);
    if (!ssl && got < 4) {
      Log(s, "SMPP Debug:  recv failed, not enough data");
      return ReadResult::kNothing;
    }
  }
  const uint32_t length = ReadBe32(buf.data.data());
  if (length < kHeaderSize || length > buf.data.size()) {
    // Nothing after this length can be trusted to frame the stream.
    char line[120];
    std::snprintf(line, sizeof line,
                  "SMPP Debug:  invalid command_length %u, dropping the connection", length);
    WriteSmppDebugLog(kWaitName, line);
    ShutdownBoth(s);
    SetLost(a.lost);
    return ReadResult::kBroken;
  }
  buf.size = 4;
  // Octets known to wait on the socket behind the header: the rest of the
  // PDU is read at once when they hold it.
  size_t known = ssl ? 0 : *waiting - 4;
  const int64_t arrival = platform::MonotonicMs();
  while (buf.size < length &&
         (platform::MonotonicMs() - arrival) / 1000 <= static_cast<int64_t>(a.seconds)) {
    if (known >= length - buf.size) {
      const long n = Receive(s, a.ssl, buf.data.data() + buf.size, length - buf.size,
                             platform::MonotonicMs() + kPartialPduWaitMs);
      known = 0;
      if (n <= 0) {
        Log(s, ErrnoText("SMPP Debug:  recv 2 failed, WSAGetLastError reports %lu"));
        SetLost(a.lost);
        return ReadResult::kBroken;
      }
      buf.size += static_cast<size_t>(n);
      continue;
    }
    Ready r = WaitReadable(s, a.ssl, kPartialPduWaitMs);
    if (r == Ready::kTimeout) {
      Log(s, "SMPP Timeout A");
      DumpSmppPdu(false, s, buf.pdu());
      return ReadResult::kNothing;
    }
    if (r == Ready::kError) {
      Log(s, ErrnoText("SMPP Debug:  select 2 failed, WSAGetLastError reports %lu"));
      SetLost(a.lost);
      return ReadResult::kBroken;
    }
    size_t missing = length - buf.size;
    size_t want = missing;
    if (!ssl) {
      std::optional<size_t> w = Waiting(s, a.ssl);
      if (!w) {
        Log(s, ErrnoText("SMPP Debug:  ioctlsocket 2 failed, WSAGetLastError reports %lu"));
        SetLost(a.lost);
        return ReadResult::kBroken;
      }
      if (*w == 0) {
        Log(s, "SMPP Debug:  ioctlsocket 2 failed, no data");
        return ReadResult::kNothing;
      }
      want = std::min(*w, missing);
    }
    long n = Receive(s, a.ssl, buf.data.data() + buf.size, want,
                     platform::MonotonicMs() + kPartialPduWaitMs);
    if (n < 0 && errno == ETIMEDOUT) {
      Log(s, "SMPP Timeout A");
      DumpSmppPdu(false, s, buf.pdu());
      return ReadResult::kNothing;
    }
    if (n <= 0) {
      Log(s, ErrnoText("SMPP Debug:  recv 2 failed, WSAGetLastError reports %lu"));
      SetLost(a.lost);
      return ReadResult::kBroken;
    }
    buf.size += static_cast<size_t>(n);
  }
  if (buf.size < length) {
    Log(s, "SMPP Timeout C");
    DumpSmppPdu(false, s, buf.pdu());
    return ReadResult::kNothing;
  }
  if (left_waiting && !ssl && *waiting >= length) *left_waiting = *waiting - length;
  return ReadResult::kPdu;
}

// An answer with the received sequence number, dumped after sending.
void Answer(int socket, void* ssl, uint32_t command_id, uint32_t status, uint32_t sequence,
            std::string_view message_id, bool with_id, bool dump = true) {
  thread_local std::vector<uint8_t> out;
  PduWriter w(out);
  w.Header(command_id, status, sequence);
  if (with_id) w.CString(message_id, kMaxMessageIdChars);
  std::span<const uint8_t> pdu = w.Finish();
  SendSmppPdu(socket, ssl, pdu);
  if (dump) DumpSmppPdu(true, socket, pdu);
}

const char* StatusText(uint32_t status);

// Answers to accepted submissions of a server session that wait for the
// caller's commit (SmppCommitCallback): sent together once nothing more is
// waiting on the socket, after one commit for all of them. A submission whose
// stored message the commit could not make durable is answered with a system
// error instead.
struct DeferredAnswer {
  uint32_t command_id = 0;
  uint32_t sequence = 0;
  std::string message_id;
  bool failed = false;
};

struct DeferredAnswers {
  int socket = -1;
  void* ssl = nullptr;
  std::vector<DeferredAnswer> answers;
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;  // where each answer ends in bytes
};

DeferredAnswers& Deferred() {
  thread_local DeferredAnswers d;
  return d;
}

constexpr int kMaxDeferredAnswers = 256;

void FlushDeferredAnswers() {
  DeferredAnswers& d = Deferred();
  if (d.answers.empty()) return;
  if (SmppCommitCallback commit = CommitCallback()) {
    int failed[kMaxDeferredAnswers];
    const int n = commit(failed, kMaxDeferredAnswers);
    for (int i = 0; i < std::min(n, kMaxDeferredAnswers); ++i) {
      if (failed[i] >= 0 && static_cast<size_t>(failed[i]) < d.answers.size()) {
        d.answers[static_cast<size_t>(failed[i])].failed = true;
      }
    }
  }
  for (const DeferredAnswer& a : d.answers) {
    std::vector<uint8_t> one;
    PduWriter w(one);
    w.Header(a.command_id, a.failed ? kStatusSystemError : 0, a.sequence);
    w.CString(a.failed ? std::string_view() : std::string_view(a.message_id), kMaxMessageIdChars);
    const std::span<const uint8_t> pdu = w.Finish();
    d.bytes.insert(d.bytes.end(), pdu.begin(), pdu.end());
    d.ends.push_back(d.bytes.size());
  }
  SendSmppPdu(d.socket, d.ssl, d.bytes);
  if (DebugOn()) {
    size_t begin = 0;
    for (size_t end : d.ends) {
      DumpSmppPdu(true, d.socket, std::span<const uint8_t>(d.bytes.data() + begin, end - begin));
      begin = end;
    }
  }
  d.answers.clear();
  d.bytes.clear();
  d.ends.clear();
  d.socket = -1;
}

// Answers an accepted submission now, or with the others of its batch when
// the caller commits.
void AnswerAccepted(int socket, void* ssl, uint32_t command_id, uint32_t sequence,
                    std::string_view message_id) {
  if (!CommitCallback()) {
    Answer(socket, ssl, command_id, 0, sequence, message_id, true);
    return;
  }
  DeferredAnswers& d = Deferred();
  if (d.socket != socket) FlushDeferredAnswers();
  d.socket = socket;
  d.ssl = ssl;
  d.answers.push_back(DeferredAnswer{command_id, sequence, std::string(message_id), false});
  if (d.answers.size() >= static_cast<size_t>(kMaxDeferredAnswers)) FlushDeferredAnswers();
}

// Sends what is deferred when the wait ends, whichever way it ends.
class FlushOnReturn {
 public:
  FlushOnReturn() = default;
  ~FlushOnReturn() { FlushDeferredAnswers(); }
  FlushOnReturn(const FlushOnReturn&) = delete;
  FlushOnReturn& operator=(const FlushOnReturn&) = delete;
};

}  // namespace

size_t SendHeaderPdu(int socket, void* ssl, uint32_t command_id, uint32_t status, uint32_t sequence,
                     bool with_empty_id) {
  uint8_t pdu[kHeaderSize + 1] = {};
  const uint32_t len = with_empty_id ? kHeaderSize + 1 : kHeaderSize;
  const uint32_t words[4] = {len, command_id, status, sequence};
  for (int i = 0; i < 4; ++i) {
    pdu[i * 4] = static_cast<uint8_t>(words[i] >> 24);
    pdu[i * 4 + 1] = static_cast<uint8_t>(words[i] >> 16);
    pdu[i * 4 + 2] = static_cast<uint8_t>(words[i] >> 8);
    pdu[i * 4 + 3] = static_cast<uint8_t>(words[i]);
  }
  return SendSmppPdu(socket, ssl, {pdu, len});
}

bool WaitForResponseSMPP(const WaitArgs& a, ReceiveBuffer& buf) {
  const int s = a.socket;
  const int64_t start = platform::MonotonicMs();
  const int64_t wait_ms = static_cast<int64_t>(a.seconds > 0 ? a.seconds : 0) * 1000;
  const int64_t end = start + wait_ms + 5000;
  int64_t last_arrival = start;
  int handled = 0;
  thread_local std::vector<uint8_t> unanswered;
  unanswered.clear();
  // The client's address, asked of the socket at its first submission: it
  // stays the same for the whole connection.
  std::optional<std::string> peer;
  FlushOnReturn flush_deferred;
  // Octets known to wait behind the PDU last read (on a plain socket): the
  // next read needs not ask.
  size_t left = 0;

  while (true) {
    const int64_t now = platform::MonotonicMs();
    const int64_t timeout = std::max<int64_t>(0, std::min(wait_ms, end - now));
    // Deferred answers go out before this thread would wait for more. On a
    // plain socket the octets waiting tell (nothing waiting, or the end of
    // the stream: the answers go), and the read goes on with that count.
    std::optional<size_t> waiting;
    if (left > 0) {
      waiting = left;
    } else if (!Deferred().answers.empty()) {
      if (UseSsl(a.ssl)) {
        if (WaitReadable(s, a.ssl, 0) != Ready::kReady) FlushDeferredAnswers();
      } else {
        waiting = Waiting(s, a.ssl);
        if (!waiting || *waiting == 0) FlushDeferredAnswers();
      }
    }
    ReadResult read = ReadPdu(a, buf, static_cast<int>(timeout), waiting, &left);
    if (read != ReadResult::kPdu) return false;
    last_arrival = platform::MonotonicMs();
    const std::span<const uint8_t> pdu = buf.pdu();
    const PduHeader h = ReadHeader(pdu);
    const uint32_t id = h.command_id;
    const uint32_t seq = h.sequence_number;
    const bool response = (id & kResponseBit) != 0;

    if (a.request && response && (id & ~kResponseBit) == (a.request->command_id & ~kResponseBit) &&
        seq == a.request->sequence_number) {
      return true;
    }
    if (SmppActivityCallback cb = ActivityCallback()) cb(s, OSKELT_ACTIVITY_PDU);

    if ((id == kSubmitSmResp || id == kDataSmResp) && CompleteSmppAsyncSubmit(s, pdu)) {
      Log(s, "SMPP Debug:  received submit or data response");
      DumpSmppPdu(false, s, pdu);
    } else if (id == kEnquireLink) {
      Log(s, "SMPP Debug:  received enquire_link, acknowledging");
      SendHeaderPdu(s, a.ssl, kEnquireLinkResp, 0, seq);
    } else if (id == kGenericNack && a.request && seq == a.request->sequence_number) {
      Log(s, "SMPP Debug:  received generic NACK");
      DumpSmppPdu(false, s, pdu);
      return false;
    } else if (id == kGenericNack && seq != 0 && CompleteSmppAsyncSubmit(s, pdu)) {
      // The refusal of an asynchronous submit: its message goes back to the
      // queue now rather than after CommandTimeout.
      Log(s, "SMPP Debug:  received generic NACK");
      DumpSmppPdu(false, s, pdu);
    } else if (id == kGenericNack && seq == 0) {
      // The peer could not read one of our PDUs; which one it does not say,
      // so nothing pending is completed by it.
      WriteSmppDebugLog(kWaitName, std::string("SMPP Debug:  received generic NACK without "
                                               "sequence number: ") +
                                       StatusText(h.command_status));
      DumpSmppPdu(false, s, pdu);
    } else if (a.mode == WaitMode::kClient && (id == kDeliverSm || id == kDataSm)) {
      Log(s, "SMPP Debug:  received a deliver message");
      DumpSmppPdu(false, s, pdu);
      if (ClientReceiveCallback()) {
        // A message the gateway could not store is refused with a system
        // error, so that the SMSC delivers it again later.
        const bool taken = DecodeClientDeliver(a.link, pdu);
        Answer(s, a.ssl, id | kResponseBit, taken ? 0 : kStatusSystemError, seq, {}, true);
      } else {
        Answer(s, a.ssl, kGenericNack, kStatusInvalidCommandId, seq, {}, false);
      }
    } else if (id == kUnbind && a.mode != WaitMode::kLogin) {
      FlushDeferredAnswers();
      Log(s, "SMPP Debug:  received unbind request");
      DumpSmppPdu(false, s, pdu);
      Answer(s, a.ssl, kUnbindResp, 0, seq, {}, false);
      ShutdownBoth(s);
      if (a.mode == WaitMode::kServer) {
        if (SmppActivityCallback cb = ActivityCallback()) cb(s, OSKELT_ACTIVITY_UNBIND);
      } else {
        // The SMSC ended the session.
        SetLost(a.lost);
      }
      return false;
    } else if (a.mode == WaitMode::kServer && (id == kSubmitSm || id == kDataSm)) {
      if (!peer) peer = platform::GetPeerAddress(s);
      Log(s, "SMPP Debug:  received a submit message");
      DumpSmppPdu(false, s, pdu);
      if (ServerReceiveCallback()) {
        char message_id[OSKELT_MESSAGE_ID_SIZE] = {};
        int status = DecodeServerSubmit(pdu, *peer, a.account, message_id);
        if (status == 0) {
          message_id[sizeof message_id - 1] = '\0';
          AnswerAccepted(s, a.ssl, id | kResponseBit, seq, message_id);
        } else {
          FlushDeferredAnswers();
          platform::SleepFor(platform::Millis(1000));
          Answer(s, a.ssl, id | kResponseBit, static_cast<uint32_t>(status), seq, {}, true);
        }
      } else {
        Answer(s, a.ssl, kGenericNack, kStatusInvalidCommandId, seq, {}, false);
      }
    } else if (a.mode == WaitMode::kLogin && (id == kSubmitSm || id == kDeliverSm)) {
      Log(s, "SMPP Debug:  received a submit message from a client that has not logged in");
      DumpSmppPdu(false, s, pdu);
      Answer(s, a.ssl, kGenericNack, kStatusIncorrectBindStatus, seq, {}, false);
    } else if (a.mode == WaitMode::kLogin && IsBindCommand(id)) {
      Log(s, "SMPP Debug:  received bind request");
      DumpSmppPdu(false, s, pdu);
      return true;
    } else if (response) {
      // A response that answers nothing pending, whatever its sequence
      // number, completes nothing.
      Log(s, "Invalid Packet");
      DumpSmppPdu(false, s, pdu);
      if (seq == 0) Log(s, "Invalid SMPP sequence number, ignored");
      unanswered.assign(pdu.begin(), pdu.end());
    } else {
      char line[80];
      std::snprintf(line, sizeof line, "SMPP Debug:  received unknown command %08X", id);
      Log(s, line);
      DumpSmppPdu(false, s, pdu);
      Answer(s, a.ssl, kGenericNack, kStatusInvalidCommandId, seq, {}, false);
    }

    const int64_t after = platform::MonotonicMs();
    if (after - last_arrival < wait_ms && after - start < wait_ms + 5000) continue;
    // A wait of no time handles what has already arrived, a bounded number
    // of PDUs at a time.
    if (wait_ms == 0 && ++handled < kMaxPdusWithoutWait) continue;
    if (!unanswered.empty() && a.seconds > 60) {
      Log(s, "SMPP Timeout B");
      DumpSmppPdu(false, s, unanswered);
    }
    buf.size = 0;
    return false;
  }
}

namespace {

const char* StatusText(uint32_t status) {
  return ErrorTextFor(static_cast<int>(status));
}

// Sends a request PDU and waits for its response: the response's
// command_status, -2 or -3.
int Request(int socket, void* ssl, std::string_view link, std::span<const uint8_t> pdu, int seconds,
            const char* routine, const char* send_error, bool dump, const char* success,
            const char* failure, ReceiveBuffer& buf) {
  if (dump) DumpSmppPdu(true, socket, pdu);
  if (SendSmppPdu(socket, ssl, pdu) != pdu.size()) {
    WriteSmppDebugLog(routine, send_error);
    return OSKELT_SEND_FAILED;
  }
  const PduHeader request = ReadHeader(pdu);
  WaitArgs a;
  a.socket = socket;
  a.ssl = ssl;
  a.link = link;
  a.request = &request;
  a.seconds = seconds;
  a.mode = WaitMode::kClient;
  if (!WaitForResponseSMPP(a, buf)) {
    WriteSmppDebugLog(routine, failure);
    return OSKELT_NO_RESPONSE;
  }
  WriteSmppDebugLog(routine, success);
  if (dump) DumpSmppPdu(false, socket, buf.pdu());
  return static_cast<int>(ReadHeader(buf.pdu()).command_status);
}

}  // namespace

void Yield(int socket, void* ssl, std::string_view link, int seconds, int* lost) {
  ReceiveBuffer buf;
  WaitArgs a;
  a.socket = socket;
  a.ssl = ssl;
  a.link = link;
  a.seconds = seconds;
  a.mode = WaitMode::kClient;
  a.lost = lost;
  WaitForResponseSMPP(a, buf);
  CompleteSmppAsyncSubmit(socket, {});
  if (seconds > 0) platform::SleepFor(platform::Millis(1));
}

int Bind(int socket, void* ssl, std::string_view link, int interface_version,
         uint32_t bind_command_id, std::string_view system_id, std::string_view password,
         std::string_view system_type) {
  uint8_t ton = TonNpiSetting(link, "BindTON");
  uint8_t npi = TonNpiSetting(link, "BindNPI");
  if (ton == kTonNpiNotSet) ton = 0;
  if (npi == kTonNpiNotSet) npi = 0;
  const std::string range = LinkElseSmpp(link, "AddressRange");
  const int timeout = CommandTimeout(link);
  Yield(socket, ssl, link, 0, nullptr);
  thread_local std::vector<uint8_t> out;
  PduWriter w(out);
  w.Header(bind_command_id, 0, NextSequenceNumber());
  w.CString(system_id);
  w.CString(password);
  w.CString(system_type);
  w.U8(static_cast<uint8_t>(interface_version));
  w.U8(ton);
  w.U8(npi);
  w.CString(range);
  ReceiveBuffer buf;
  return Request(socket, ssl, link, w.Finish(), timeout, "SMPPBind",
                 "Error sending data during SMPPBind", true, "Got an SMPP response",
                 "SMPP response failed", buf);
}

int EnquireLink(int socket, void* ssl, std::string_view link) {
  Yield(socket, ssl, link, 0, nullptr);
  WriteSmppDebugLog("SMPPEnquireLink", "Sending enquire_link");
  uint8_t pdu[kHeaderSize];
  const uint32_t seq = NextSequenceNumber();
  const uint32_t words[4] = {kHeaderSize, kEnquireLink, 0, seq};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 4; ++b) pdu[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
  }
  ReceiveBuffer buf;
  return Request(socket, ssl, link, pdu, CommandTimeout(link), "SMPPEnquireLink",
                 "Error sending data during SMPPEnquireLink", false,
                 "Response received for enquire_link", "SMPP response failed on SMPPEnquireLink",
                 buf);
}

int Unbind(int socket, void* ssl, std::string_view link) {
  Yield(socket, ssl, link, 0, nullptr);
  uint8_t pdu[kHeaderSize];
  const uint32_t seq = NextSequenceNumber();
  const uint32_t words[4] = {kHeaderSize, kUnbind, 0, seq};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 4; ++b) pdu[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
  }
  ReceiveBuffer buf;
  return Request(socket, ssl, link, pdu, kUnbindWaitSeconds, "SMPPUnbind",
                 "Error sending data during SMPPUnbind", true, "Got an SMPP response",
                 "SMPP response failed", buf);
}

int CheckLinkStatus(int socket) {
  pollfd p{socket, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || (r > 0 && (p.revents & POLLNVAL))) {
    if (r > 0) errno = EBADF;
    WriteSmppSocketLog(socket, "SMPPCheckLinkStatus",
                       ErrnoText("SMPP Debug:  select failed, WSAGetLastError reports %lu"));
    return 0;
  }
  if (r == 0) return 1;
  int n = 0;
  if (::ioctl(socket, FIONREAD, &n) < 0) {
    WriteSmppSocketLog(socket, "SMPPCheckLinkStatus",
                       ErrnoText("SMPP Debug:  ioctlsocket failed, WSAGetLastError reports %lu"));
    return 0;
  }
  if (n <= 0) {
    WriteSmppSocketLog(socket, "SMPPCheckLinkStatus", "SMPP Debug:  ioctlsocket failed, no data");
    return 0;
  }
  return 1;
}

}  // namespace oskelt
