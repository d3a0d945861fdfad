#include "platform/mirrow/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/connect_to_host.h"
#include "platform/mirrow/library.h"
#include "platform/mirrow/mirrow_api.h"
#include "platform/mirrow/ucp_codec.h"
#include "platform/mirrow/ucp_frame.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "platform/sulmo/sulmo_api.h"

namespace mirrow {
namespace {

constexpr int kSendTimeoutMs = MIRROW_RESPONSE_SECONDS * 1000;
constexpr int kResponseTimeoutMs = MIRROW_RESPONSE_SECONDS * 1000;
constexpr size_t kReadChunk = 4096;
// Frames handled by one Yield at most, so that a flooding peer cannot keep
// the caller inside the library.
constexpr int kMaxFramesPerYield = 200;
constexpr size_t kStoreTextSize = 250;

struct SocketState {
  std::mutex mu;
  ino_t inode = 0;
  std::string buffer;
  int next_trn = 0;
  bool broken = false;
};

std::mutex g_states_mu;
std::map<int, std::shared_ptr<SocketState>> g_states;

ino_t InodeOf(int socket) {
  struct stat st {};
  if (::fstat(socket, &st) != 0) return 0;
  return st.st_ino;
}

// The state of the socket; a new one when the descriptor now stands for
// another socket than before (numbers are reused after close) or reset is set.
std::shared_ptr<SocketState> StateOf(int socket, bool reset = false) {
  const ino_t inode = InodeOf(socket);
  std::lock_guard<std::mutex> lock(g_states_mu);
  std::shared_ptr<SocketState>& s = g_states[socket];
  if (!s || reset || s->inode != inode) {
    s = std::make_shared<SocketState>();
    s->inode = inode;
    if (inode == 0) s->broken = true;
  }
  return s;
}

// An operation on one socket, holding its lock.
class Session {
 public:
  Session(int socket, std::string_view link)
      : socket_(socket), link_(link), state_(StateOf(socket)), lock_(state_->mu) {}

  bool broken() const { return state_->broken; }

  bool Send(const Frame& frame) {
    const std::string bytes = BuildFrame(frame);
    if (bytes.empty()) return false;
    LogFrame(true, socket_, bytes);
    if (!platform::SendAll(socket_, bytes, kSendTimeoutMs)) {
      state_->broken = true;
      WriteUcpDebugLog("UCPSend", "Error sending data");
      return false;
    }
    return true;
  }

  // Sends an operation and waits for its answer: 0 for an ACK (system
  // message in *sm), the error code of a NAck, or a library result.
  int Request(int ot, std::vector<std::string> fields, std::string* sm = nullptr) {
    if (state_->broken) return MIRROW_NO_CONNECTION;
    Frame f;
    f.trn = state_->next_trn;
    state_->next_trn = (state_->next_trn + 1) % 100;
    f.kind = 'O';
    f.ot = ot;
    f.fields = std::move(fields);
    if (!Send(f)) return state_->broken ? MIRROW_SEND_FAILED : MIRROW_BAD_MESSAGE;
    Answer answer;
    if (!WaitAnswer(f.trn, ot, answer)) return MIRROW_NO_RESPONSE;
    if (sm) *sm = answer.sm;
    if (answer.ack) return 0;
    return answer.ec > 0 ? answer.ec : MIRROW_BAD_ANSWER;
  }

  // Reads and handles frames until the answer (trn, ot) has come, the
  // connection broke or the time is up.
  bool WaitAnswer(int trn, int ot, Answer& answer) {
    const int64_t deadline = platform::MonotonicMs() + kResponseTimeoutMs;
    Awaited awaited{trn, ot, &answer, false};
    for (;;) {
      HandleBuffered(&awaited, kMaxFramesPerYield);
      if (awaited.found) return true;
      if (state_->broken) return false;
      const int64_t left = deadline - platform::MonotonicMs();
      if (left <= 0) {
        WriteUcpDebugLog("UCPWaitResponse", "No response from the UCP server");
        return false;
      }
      ReadSome(static_cast<int>(left));
    }
  }

  // Waits up to wait_ms for data, then handles what has come.
  void Pump(int wait_ms) {
    HandleBuffered(nullptr, kMaxFramesPerYield);
    if (state_->broken) return;
    if (ReadSome(wait_ms)) {
      // Take what else is already waiting, within bounds.
      for (int i = 0; i < 16 && !state_->broken && ReadSome(0); ++i) {
      }
    }
    HandleBuffered(nullptr, kMaxFramesPerYield);
  }

  bool CheckAlive() {
    if (state_->broken) return false;
    pollfd p{socket_, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    if (p.revents & (POLLERR | POLLNVAL)) {
      state_->broken = true;
    } else if (p.revents & (POLLIN | POLLHUP)) {
      char c;
      const ssize_t n = ::recv(socket_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        state_->broken = true;
      }
    }
    return !state_->broken;
  }

 private:
  struct Awaited {
    int trn;
    int ot;
    Answer* answer;
    bool found;
  };

  // Waits up to wait_ms and appends what arrives; false when nothing came.
  bool ReadSome(int wait_ms) {
    const platform::WaitResult w = platform::WaitReadable(socket_, wait_ms);
    if (w == platform::WaitResult::kTimeout) return false;
    if (w == platform::WaitResult::kError) {
      state_->broken = true;
      return false;
    }
    char chunk[kReadChunk];
    const ssize_t n = ::recv(socket_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      state_->buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      state_->broken = true;
      WriteUcpDebugLog("UCPRead", "Connection closed by the UCP server");
    }
    return false;
  }

  void HandleBuffered(Awaited* awaited, int max_frames) {
    std::string body;
    for (int i = 0; i < max_frames; ++i) {
      const ExtractResult r = ExtractFrame(state_->buffer, body);
      if (r == ExtractResult::kNeedMore) return;
      if (r == ExtractResult::kOversize) {
        WriteUcpDebugLog("UCPRead", "Frame longer than the UCP maximum refused");
        continue;
      }
      LogFrame(false, socket_, body);
      Frame frame;
      const FrameError e = ParseFrame(body, frame);
      if (e != FrameError::kNone) {
        WriteUcpDebugLog("UCPRead", "Malformed frame received");
        // An operation gets a NAck when its header could be read.
        if (frame.kind == 'O' && e != FrameError::kSyntax) {
          Reply(frame, NackFields(frame.ot, e == FrameError::kChecksum ? kEcChecksum : kEcSyntax));
        }
        continue;
      }
      if (frame.kind == 'R') {
        if (awaited && !awaited->found && frame.trn == awaited->trn && frame.ot == awaited->ot &&
            ParseAnswer(frame, *awaited->answer)) {
          awaited->found = true;
          return;  // later frames wait for the next call
        }
        WriteUcpDebugLog("UCPRead", "Unexpected response ignored");
        continue;
      }
      HandleOperation(frame);
      if (state_->broken) return;
    }
  }

  void Reply(const Frame& request, std::vector<std::string> fields) {
    Frame r;
    r.trn = request.trn;
    r.kind = 'R';
    r.ot = request.ot;
    r.fields = std::move(fields);
    Send(r);
  }

  void HandleOperation(const Frame& frame) {
    if (frame.ot == kOtAlert) {
      Reply(frame, AckFields(frame.ot));
      return;
    }
    if (frame.ot != kOtDeliver && frame.ot != kOtNotification) {
      Reply(frame, NackFields(frame.ot, kEcNotSupported));
      return;
    }
    ReceivedMessage m;
    std::string why;
    if (!ParseDelivery(frame, m, why)) {
      WriteUcpDebugLog("UCPReceive", "Malformed message refused: " + why);
      Reply(frame, NackFields(frame.ot, kEcSyntax));
      return;
    }
    std::string message_id;
    std::string extra;
    if (m.flags & 0x04) MapReceipt(m, message_id, extra);
    if (UCPReceiveMessageCallbackFn cb = ReceiveCallback()) {
      if (cb(link_.c_str(), m.sender.c_str(), m.recipient.c_str(), m.pid, m.dcs,
             m.udh_hex.c_str(), m.message.c_str(), m.flags, m.binary ? 1 : 0,
             message_id.c_str(), extra.c_str()) == 0) {
        WriteUcpDebugLog("UCPReceive", "Message not stored by the host, refused");
        Reply(frame, NackFields(frame.ot, kEcNotAllowed));
        return;
      }
    }
    Reply(frame, AckFields(frame.ot));
  }

  // Puts the gateway's id of the submitted message in place of the SMSC's.
  static void MapReceipt(ReceivedMessage& m, std::string& message_id, std::string& extra) {
    for (const std::string& key : m.receipt_keys) {
      char id[kStoreTextSize] = {};
      char user[kStoreTextSize] = {};
      char recipient[kStoreTextSize] = {};
      char sender[kStoreTextSize] = {};
      long long submitted = 0;
      if (!SMSCMessageIdGet2(kReceiptStore, key.c_str(), id, sizeof id, user, sizeof user,
                             recipient, sizeof recipient, sender, sizeof sender, &submitted)) {
        continue;
      }
      message_id = id;
      // The receipt goes back to whoever sent the message.
      if (sender[0] != '\0') m.recipient = sender;
      if (user[0] != '\0') extra = std::string("RouteToLocalUser=") + user;
      return;
    }
    if (!m.receipt_keys.empty()) {
      message_id = m.receipt_keys.front();
      WriteUcpDebugLog("UCPReceive", "Receipt reference " + message_id + " not in database");
    }
  }

  const int socket_;
  const std::string link_;
  std::shared_ptr<SocketState> state_;
  std::lock_guard<std::mutex> lock_;
};

}  // namespace

std::string_view ExtraValue(std::string_view extra, std::string_view name) {
  while (!extra.empty()) {
    const size_t semi = extra.find(';');
    std::string_view item = extra.substr(0, semi);
    extra = semi == std::string_view::npos ? std::string_view() : extra.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < eq && same; ++i) {
      same = (item[i] | 0x20) == (name[i] | 0x20);
    }
    if (!same) continue;
    std::string_view value = item.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return value;
  }
  return {};
}

int Connect(int socket, std::string_view link, std::string_view host, int port) {
  (void)link;
  StateOf(socket, true);
  const int r = gw::ConnectToHost(socket, host, port);
  WriteUcpDebugLog("UCPConnect", std::string(r == 0 ? "Connected to " : "Unable to connect to ") +
                                     std::string(host) + ":" + std::to_string(port));
  if (r != 0) {
    std::lock_guard<std::mutex> lock(g_states_mu);
    g_states.erase(socket);
  }
  return r == 0 ? 0 : 1;
}

int Bind(int socket, std::string_view link, std::string_view user, std::string_view password) {
  std::vector<std::string> fields;
  if (!BuildLoginFields(user, password, fields)) {
    WriteUcpDebugLog("UCPBind", "User name cannot be sent");
    return MIRROW_BAD_MESSAGE;
  }
  Session s(socket, link);
  const int r = s.Request(kOtLogin, std::move(fields));
  WriteUcpDebugLog("UCPBind", r == 0 ? "Logged in" : "Login failed: " + ErrorText(r));
  return r;
}

int Submit(int socket, std::string_view link, std::string_view sender,
           std::string_view recipient, int pid, int dcs, std::string_view udh_hex,
           std::string_view data, int flags, bool binary, std::string_view extra) {
  SubmitRequest request;
  request.sender = sender;
  request.recipient = recipient;
  request.pid = pid;
  request.dcs = dcs;
  request.udh_hex = udh_hex;
  request.data = data;
  request.flags = flags;
  request.binary = binary;
  std::vector<std::string> fields;
  std::string why;
  if (!BuildSubmitFields(request, fields, why)) {
    WriteUcpDebugLog("UCPSubmitMessage", "Message not sent: " + why);
    return MIRROW_BAD_MESSAGE;
  }
  const std::string adc = fields[kAdC];
  Session s(socket, link);
  std::string sm;
  const int r = s.Request(kOtSubmit, std::move(fields), &sm);
  if (r != 0) {
    WriteUcpDebugLog("UCPSubmitMessage", "Message refused: " + ErrorText(r));
    return r;
  }
  const std::string our_id(ExtraValue(extra, "OurMsgId"));
  if ((flags & 0x42) != 0 && !our_id.empty()) {
    const std::string key = ReceiptKey(adc, sm);
    if (key.empty()) {
      WriteUcpDebugLog("UCPSubmitMessage", "No time stamp in the acknowledgement: " + sm);
    } else {
      const std::string user(ExtraValue(extra, "LocalUser"));
      const std::string from(sender);
      SMSCMessageIdAdd(kReceiptStore, key.c_str(), our_id.c_str(), user.c_str(), from.c_str(),
                       adc.c_str());
    }
  }
  return 0;
}

int CheckLinkStatus(int socket) {
  Session s(socket, {});
  return s.CheckAlive() ? 1 : 0;
}

int EnquireLink(int socket, std::string_view link, std::string_view user) {
  Session s(socket, link);
  const int r = s.Request(kOtAlert, BuildAlertFields(user));
  // Any answer, even a NAck, shows the link alive.
  return r >= 0 || r == MIRROW_BAD_ANSWER ? 0 : r;
}

void Yield(int socket, std::string_view link, int wait_seconds) {
  Session s(socket, link);
  const int ms = wait_seconds <= 0 ? 0 : (wait_seconds > 3600 ? 3600 : wait_seconds) * 1000;
  s.Pump(ms);
}

}  // namespace mirrow
