#include "wsp/http_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/http_message.h"
#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "wsp/library.h"

namespace varsk {
namespace {

constexpr const char* kWaitLog = "HttpResponseWait";
// Most characters of a failed response written to the log.
constexpr size_t kMaxLoggedResponse = 4096;
// Most characters of a Transfer-encoding value looked at.
constexpr size_t kTransferEncodingSize = 500;

// What the reader knows of the head once it has arrived.
struct Head {
  size_t body_start = 0;  // 0 while the head has not arrived
  bool chunked = false;
  bool has_length = false;  // a Content-Length header is present
  int64_t content_length = 0;
  int status = 0;
};

Head ReadHead(const std::string& buffer) {
  Head head;
  head.body_start = gw::FindBodyStart(buffer);
  if (head.body_start == 0) return head;
  const std::string encoding =
      gw::GetHeaderField(buffer, "Transfer-encoding:", kTransferEncodingSize);
  head.chunked = gw::FindTextNoCase(encoding, "chunked") != std::string::npos;
  if (!head.chunked) {
    head.has_length = !gw::GetHeaderField(buffer, "Content-Length:", 32).empty();
    head.content_length = gw::GetContentLength(buffer);
  }
  head.status = gw::GetHttpStatusCode(buffer);
  return head;
}

}  // namespace

bool SendData(int socket, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = -1;
    const platform::WaitResult ready = platform::WaitWritable(socket, kSendTimeoutSeconds * 1000);
    if (ready == platform::WaitResult::kReady) {
      n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    } else if (ready == platform::WaitResult::kTimeout) {
      errno = ETIMEDOUT;
    }
    if (n <= 0) {
      WriteWspDebugLog("SendData", gw::StringPrintf("Error on send data %d", n == 0 ? 0 : errno));
      return false;
    }
    sent += static_cast<size_t>(n);
    if (sent < data.size()) {
      WriteWspDebugLog("SendData",
                       gw::StringPrintf("Debug:  Sent %zu bytes of %zu total", sent, data.size()));
    }
  }
  return true;
}

int WaitReadable(int socket, int seconds) {
  switch (platform::WaitReadable(socket, std::max(seconds, 0) * 1000)) {
    case platform::WaitResult::kReady:
      return 1;
    case platform::WaitResult::kTimeout:
      return 0;
    case platform::WaitResult::kError:
      break;
  }
  return -1;
}

bool IsConnectionAlive(int socket) {
  if (socket < 0 || !platform::HasPeer(socket)) return false;
  pollfd pfd{socket, POLLIN, 0};
  if (::poll(&pfd, 1, 0) < 0) return false;
  if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  if (pfd.revents & POLLIN) {
    // Readable with nothing to read: the peer has closed.
    const std::optional<size_t> pending = platform::PendingBytes(socket);
    return pending && *pending > 0;
  }
  return true;
}

size_t HttpResponseWait(int socket, std::string& response, int idle_seconds) {
  response.clear();
  std::string buffer;
  buffer.reserve(kResponseInitialSize);
  Head head;
  // How far the chunks were walked: each read walks on from there.
  gw::ChunkedProgress chunk_progress;
  int64_t last_data_ms = platform::MonotonicMs();
  const int64_t idle_ms = int64_t{std::max(idle_seconds, 0)} * 1000;
  bool ok = false;
  const char* why = nullptr;  // reason of a failure that is not a time-out

  while (platform::MonotonicMs() - last_data_ms <= idle_ms) {
    if (head.body_start == 0) {
      head = ReadHead(buffer);
      if (head.body_start != 0 && head.content_length < 0) {
        why = "Invalid Content-Length";
        break;
      }
      if (head.body_start != 0 &&
          static_cast<uint64_t>(head.content_length) > kMaxProxyResponse - head.body_start) {
        why = "Response too large";
        break;
      }
    }
    if (head.body_start != 0) {
      // An interim response has no body: it is dropped before its missing
      // Content-Length could pass for a complete answer.
      if (head.status >= 100 && head.status <= 199) {
        WriteWspDebugLog(kWaitLog, "100 Continue");
        buffer.erase(0, head.body_start);
        head = Head{};
        chunk_progress = {};
        continue;  // the real response may be here already
      }
      if (head.chunked) {
        bool invalid = false;
        if (gw::HttpChunkComplete(buffer, invalid, nullptr, &chunk_progress)) {
          if (invalid) {
            why = "Invalid chunked response";
            break;
          }
          WriteWspDebugLog(kWaitLog, "Chunked response Ok");
          gw::HttpChunkStrip(buffer, invalid);
          ok = true;
          break;
        }
      } else if (head.has_length &&
                 buffer.size() >= head.body_start + static_cast<size_t>(head.content_length)) {
        WriteWspDebugLog(kWaitLog, "Ok");
        ok = true;
        break;
      }
      if (head.status == 204 || head.status == 304) {
        WriteWspDebugLog(kWaitLog, "204 or 304 Response Ok");
        ok = true;
        break;
      }
    }

    const int64_t left_ms = idle_ms - (platform::MonotonicMs() - last_data_ms);
    const int seconds = static_cast<int>(std::max<int64_t>(1, (left_ms + 999) / 1000));
    const int ready = WaitReadable(socket, seconds);
    if (ready == 0) continue;
    if (ready < 0) {
      WriteWspDebugLog(kWaitLog, "error from select");
      why = "";
      break;
    }
    const std::optional<size_t> pending = platform::PendingBytes(socket);
    if (!pending) {
      WriteWspDebugLog(kWaitLog, "error from ioctlsocket");
      why = "";
      break;
    }
    size_t readable = *pending;
    if (readable == 0) {
      // A close (or an error waiting on the socket) leaves nothing to read;
      // a receive tells which.
      char probe;
      const ssize_t n = ::recv(socket, &probe, 1, MSG_DONTWAIT);
      if (n > 0) {
        buffer.push_back(probe);
        last_data_ms = platform::MonotonicMs();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) {
        why = "error from recv";
        break;
      }
      WriteWspDebugLog(kWaitLog, "ioctlsocket indicates end of request");
      // Without Content-Length (and without chunked framing that is still
      // open) the close ends the response.
      ok = head.body_start != 0 && !head.chunked && !head.has_length;
      if (!ok) why = "";
      break;
    }
    if (buffer.size() + readable > kMaxProxyResponse) {
      why = "Response too large";
      break;
    }
    const size_t old_size = buffer.size();
    if (buffer.capacity() < old_size + readable + 1) {
      buffer.reserve(
          std::max(buffer.capacity() / 2 * 3, old_size + readable + kResponseInitialSize));
    }
    buffer.resize(old_size + readable);
    const ssize_t n = ::recv(socket, buffer.data() + old_size, readable, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      buffer.resize(old_size);
      continue;
    }
    if (n <= 0) {
      buffer.resize(old_size);
      why = "";
      break;
    }
    buffer.resize(old_size + static_cast<size_t>(n));
    last_data_ms = platform::MonotonicMs();
  }

  if (ok) {
    response.swap(buffer);
    return response.size();
  }
  if (why && *why) WriteWspDebugLog(kWaitLog, why);
  const uint64_t expected =
      head.body_start + static_cast<uint64_t>(std::max<int64_t>(head.content_length, 0));
  WriteWspDebugLog(kWaitLog,
                   gw::StringPrintf("Expected %llu bytes, got %zu bytes",
                                    static_cast<unsigned long long>(expected), buffer.size()));
  if (!buffer.empty()) {
    WriteWspDebugLog(kWaitLog, std::string_view(buffer).substr(0, kMaxLoggedResponse));
  }
  return 0;
}

}  // namespace varsk
