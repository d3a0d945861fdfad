#include "core/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "core/base64.h"
#include "core/debug_log.h"
#include "core/http_message.h"
#include "core/strings.h"
#include "core/text_encoding.h"

namespace gw {
namespace {

// Bytes a read asks for at most.
constexpr size_t kReadChunk = size_t{64} << 10;
// Bytes of a long request line's start and end that its parsers see.
constexpr size_t kKeptLineEnds = 1024;

constexpr std::string_view kHeaderTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 33\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Request header fields too large\r\n";

constexpr std::string_view kUriTooLongAnswer =
    "HTTP/1.1 414 Request-URI Too Long\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 22\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Request-URI too long\r\n";

constexpr std::string_view kTooLargeAnswer =
    "HTTP/1.1 413 Request Entity Too Large\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 19\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Request too large\r\n";

constexpr std::string_view kBadChunkLineAnswer =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 26\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Chunk-size line too long\r\n";

constexpr std::string_view kBadChunkedAnswer =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 24\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Invalid chunked coding\r\n";

bool IsChunked(std::string_view header_block) {
  return FindTextNoCase(GetHeaderField(header_block, "Transfer-encoding:", 501), "chunked") !=
         std::string::npos;
}

}  // namespace

const RequestFraming& RequestFramer::Update(std::string& r) {
  RequestFraming& f = framing_;
  if (!f.header_complete) {
    const size_t n = r.size();
    size_t i = scanned_;
    for (; i < n; ++i) {
      if (r[i] == '\0') r[i] = ' ';
      if (r[i] != '\n') continue;
      // A CR alone behind an LF ends the line as an LF would; whether it is
      // alone shows only once the next byte has arrived.
      if (i + 1 < n && r[i + 1] == '\r') {
        if (i + 2 >= n) break;
        if (r[i + 2] != '\n') r[i + 1] = '\n';
      }
      size_t j = i + 1;
      for (; j < n; ++j) {
        if (r[j] == '\0') r[j] = ' ';
        if (r[j] != ' ' && r[j] != '\r') break;
      }
      if (j >= n) break;  // the rest of this line has not arrived yet
      if (r[j] == '\n') {
        f.header_complete = true;
        f.header_length = j + 1;
        break;
      }
    }
    scanned_ = i;
    if (f.header_complete) {
      f.content_length = HeaderBlockContentLength(std::string_view(r).substr(0, f.header_length));
    }
  }
  f.complete = f.header_complete && r.size() >= f.header_length &&
               r.size() - f.header_length >= f.content_length;
  return f;
}

ProcessReadOptions WebPortReadOptions(int deadline_seconds) {
  ProcessReadOptions options;
  options.chunked = true;
  options.answer_continue = true;
  options.deadline_seconds = deadline_seconds;
  return options;
}

bool ProcessRead(Connection& connection, std::string& request) {
  return ProcessRead(connection, request, ProcessReadOptions{});
}

bool ProcessRead(Connection& connection, std::string& request, const ProcessReadOptions& options) {
  RequestReader reader(options);
  RequestReader::State state = reader.Step(connection);
  while (state == RequestReader::State::kMore) {
    const platform::WaitResult w =
        WaitReadableUntil(connection, reader.deadline_ms() + 1, options.stop);
    // Readable or out of time: the next step reads, or tells the time-out.
    state = w == platform::WaitResult::kError
                ? reader.Fail(StringPrintf("Error %lu from Winsock:select",
                                           static_cast<unsigned long>(errno)))
                : reader.Step(connection);
  }
  request = std::move(reader.request());
  return state == RequestReader::State::kComplete;
}

namespace {
constexpr const char* kReadLog = "ProcessRead";
}  // namespace

RequestReader::RequestReader(const ProcessReadOptions& options)
    : options_(options), message_(options.disk ? *options.disk : ProcessBodyDisk()) {
  last_data_ = platform::MonotonicMs();
  if (options.pipeline && !options.pipeline->empty()) {
    WriteDebugLog(kReadLog, StringPrintf("%zu bytes read from HTTP proxy socket pipeline",
                                         options.pipeline->size()));
    std::string bytes;
    bytes.swap(*options.pipeline);
    Take(bytes);
  }
}

// Keeps bytes of the request as it is handed on; false once they find no
// room on disk.
bool RequestReader::Keep(std::string_view bytes) {
  if (message_.Append(bytes)) return true;
  no_room_ = true;
  return false;
}

// Takes the bytes of a read: false when the request is refused (too large,
// no room), true otherwise (done_ once whole, with what follows in rest_).
bool RequestReader::Take(std::string_view data) {
  if (taken_ == 0) {
    // Blank lines that a client sends between kept-alive requests.
    if (options_.pipeline) {
      size_t i = 0;
      while (i < data.size() && static_cast<unsigned char>(data[i]) <= 0x20) ++i;
      data.remove_prefix(i);
    }
    if (data.empty()) return true;
    first_byte_ = last_data_;
  }
  taken_ += data.size();
  return header_done_ ? TakeBody(data) : TakeHead(data);
}

// Bytes of the header region: the header block is framed as it arrives.
bool RequestReader::TakeHead(std::string_view data) {
  if (long_line_ && line_end_ == std::string::npos) {
    // The rest of a long request line goes where its start went.
    const size_t lf = data.find('\n');
    std::string line(data.substr(0, lf));
    std::replace(line.begin(), line.end(), '\0', ' ');
    line_bytes_ += line.size();
    if (!Keep(line)) return false;
    // The line's first bytes and its last ones stay for the parsers.
    line_keep_.append(line, line.size() > kKeptLineEnds ? line.size() - kKeptLineEnds : 0);
    if (line_keep_.size() > 2 * kKeptLineEnds) {
      line_keep_.erase(kKeptLineEnds, line_keep_.size() - 2 * kKeptLineEnds);
    }
    if (lf == std::string_view::npos) {
      if (line_bytes_ >= kMaxHttpMessageSize) line_too_long_ = true;
      return !line_too_long_;
    }
    line_end_ = 0;
    line_scanned_ = 0;
    data.remove_prefix(lf);
  }
  head_.append(data);
  const RequestFraming& f = framer_.Update(head_);
  if (f.header_complete) {
    // The header fields are bounded, however much of them came at once.
    if (line_end_ == std::string::npos) line_end_ = head_.find('\n', line_scanned_);
    if (f.header_length - line_end_ - 1 > kMaxHeaderBytes) {
      header_too_large_ = true;
      return false;
    }
    return HeaderEnded(f.header_length);
  }
  // The header fields are bounded; the request line may be as long as a
  // request.
  if (line_end_ == std::string::npos) {
    const size_t lf = head_.find('\n', line_scanned_);
    if (lf == std::string::npos) {
      line_scanned_ = head_.size();
      if (head_.size() >= kMaxHttpMessageSize) {
        line_too_long_ = true;
      } else if (head_.size() > kBodyMemoryBytes) {
        // A long request line: what memory keeps of it goes to the spool,
        // and so do its further bytes as they come (the framer has made
        // its NULs blanks).
        long_line_ = true;
        line_bytes_ = head_.size();
        line_keep_ = head_.substr(0, kKeptLineEnds) + head_.substr(head_.size() - kKeptLineEnds);
        if (!Keep(head_)) return false;
        std::string().swap(head_);
        framer_ = RequestFramer();
      }
    } else {
      line_end_ = lf;
    }
  }
  if (line_end_ != std::string::npos && head_.size() - line_end_ - 1 > kMaxHeaderBytes) {
    header_too_large_ = true;
  }
  const size_t received = long_line_ ? line_bytes_ + head_.size() : head_.size();
  if (received >= kMaxHttpMessageSize) too_large_ = true;
  return !too_large_ && !header_too_large_ && !line_too_long_;
}

// The header block is in (header_length bytes of head_): it is kept, and
// what followed it is the body's.
bool RequestReader::HeaderEnded(size_t header_length) {
  header_done_ = true;
  header_length_ = (long_line_ ? line_bytes_ : 0) + header_length;
  const std::string_view block = std::string_view(head_).substr(0, header_length);
  // The parsers see the request line's ends in place of a long one.
  block_ = long_line_ ? line_keep_ + std::string(block) : std::string(block);
  content_length_ = HeaderBlockContentLength(block_);
  chunked_body_ = options_.chunked && IsChunked(block_);
  if (!Keep(block)) return false;
  std::string body = head_.substr(header_length);
  std::string().swap(head_);
  if (!chunked_body_ && content_length_ > kMaxHttpMessageSize - header_length_) {
    too_large_ = true;
    return false;
  }
  if (!chunked_body_ && content_length_ == 0) {
    done_ = true;
    rest_ = std::move(body);
    return true;
  }
  return body.empty() || TakeBody(body);
}

// Bytes of the body: a chunked one decoded as it comes.
bool RequestReader::TakeBody(std::string_view data) {
  if (chunked_body_) {
    bool kept = true;
    const size_t used = decoder_.Feed(data, [&](std::string_view bytes) {
      if (kept) kept = Keep(bytes);
    });
    body_taken_ += used;
    if (!kept) return false;
    switch (decoder_.state()) {
      case ChunkedDecoder::State::kComplete:
        done_ = true;
        rest_.assign(data.substr(used));
        return true;
      case ChunkedDecoder::State::kInvalid:
        done_ = true;
        invalid_ = true;
        return true;
      case ChunkedDecoder::State::kMore:
        break;
    }
    if (header_length_ + body_taken_ >= kMaxHttpMessageSize) too_large_ = true;
    return !too_large_;
  }
  const uint64_t left = content_length_ - body_taken_;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(left, data.size()));
  body_taken_ += n;
  if (!Keep(data.substr(0, n))) return false;
  if (body_taken_ == content_length_) {
    done_ = true;
    rest_.assign(data.substr(n));
  }
  return true;
}

int64_t RequestReader::deadline_ms() const {
  int64_t end = last_data_ + int64_t{kProcessReadTimeoutSeconds} * 1000;
  const int64_t deadline = int64_t{std::max(options_.deadline_seconds, 0)} * 1000;
  if (deadline > 0 && first_byte_ >= 0) end = std::min(end, first_byte_ + deadline);
  return end;
}

void RequestReader::LogTimeOut() {
  const int64_t deadline = int64_t{std::max(options_.deadline_seconds, 0)} * 1000;
  if (deadline > 0 && first_byte_ >= 0 &&
      first_byte_ + deadline < last_data_ + int64_t{kProcessReadTimeoutSeconds} * 1000) {
    WriteDebugLog(kReadLog, StringPrintf("Request not complete within %d seconds - %zu bytes",
                                         options_.deadline_seconds, taken_));
  } else {
    WriteDebugLog(kReadLog, "Timeout from Winsock:select");
  }
}

RequestReader::State RequestReader::Step(Connection& connection) {
  if (state_ != State::kMore) return state_;
  // Refused already by the bytes that came behind the request before it.
  if (too_large_ || header_too_large_ || line_too_long_ || no_room_) return End(&connection);
  const size_t start = taken_;
  const bool may_pause = connection.ReadsWithoutWait();
  while (!done_) {
    if (options_.stop && options_.stop->load()) return End(&connection);
    if (platform::MonotonicMs() > deadline_ms()) {
      LogTimeOut();
      return End(&connection);
    }
    // The socket tells a waiting server that the rest is there (none of it
    // may wait inside the SSL session, where no wait would see it).
    if (may_pause && taken_ - start >= kReadStepBytes && connection.SslPending() == 0) {
      return State::kMore;
    }
    if (std::optional<State> ended = Read(connection)) {
      // All that has come is read: a client may wait for leave to send on.
      if (*ended == State::kMore) AnswerContinue(connection);
      return *ended;
    }
  }
  return End(&connection);
}

// Answers "100 Continue" to a request whose client waits for it before it
// sends the body: HTTP/1.1, "Expect: 100-continue", a body announced and none
// of it come yet. Decided once, when its header block is in.
void RequestReader::AnswerContinue(Connection& connection) {
  if (!options_.answer_continue || continue_looked_at_ || !header_done_) return;
  continue_looked_at_ = true;
  if (done_ || body_taken_ > 0) return;
  if (!chunked_body_ && content_length_ == 0) return;
  const std::string_view block = block_;
  // The version ends the request line: "HTTP/1.1", blanks and a CR may follow.
  std::string_view line = block.substr(0, block.find('\n'));
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20) line.remove_suffix(1);
  constexpr std::string_view kVersion = "HTTP/1.1";
  if (line.size() < kVersion.size() ||
      FindTextNoCase(line.substr(line.size() - kVersion.size()), kVersion) != 0) {
    return;
  }
  std::string expect = GetHeaderField(block, "Expect:", 64);
  while (!expect.empty() && (expect.back() == ' ' || expect.back() == '\t')) expect.pop_back();
  if (expect.size() != 12 || FindTextNoCase(expect, "100-continue") != 0) return;
  WriteDebugLog(kReadLog, "100 Continue");
  SendData(connection, "HTTP/1.1 100 Continue\r\n\r\n");
}

// One read of what has arrived: nullopt when bytes were taken, kMore when
// nothing has come, or the end of the read.
std::optional<RequestReader::State> RequestReader::Read(Connection& connection) {
  thread_local std::vector<char> buffer(kReadChunk);
  size_t room = kMaxHttpMessageSize - std::min(taken_, kMaxHttpMessageSize);
  if (room == 0) {
    too_large_ = true;
    return End(&connection);
  }
  room = std::min(room, buffer.size());
  // Without SSL, a message of known length is read up to its end and no
  // further: what follows stays in the socket, where the wait for the next
  // request sees it (over SSL it could stay inside the session, unseen).
  if (!connection.UsesSsl() && header_done_ && !chunked_body_ && content_length_ > body_taken_) {
    room = static_cast<size_t>(std::min<uint64_t>(room, content_length_ - body_taken_));
  }
  long n = 0;
  if (connection.ReadsWithoutWait()) {
    // What has come in already is read without a wait: most requests are
    // whole by the time their connection is served.
    n = connection.ReceiveWaiting(buffer.data(), room);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return State::kMore;
      WriteDebugLog(kReadLog,
                    StringPrintf("Error %lu from Winsock:recv", static_cast<unsigned long>(errno)));
      return End(&connection);
    }
  } else {
    // An SSL library without reads that never wait: once the session or the
    // socket has something, it is read as it comes.
    if (connection.SslPending() == 0) {
      const platform::WaitResult w = connection.WaitReadable(0);
      if (w == platform::WaitResult::kTimeout) return State::kMore;
      if (w == platform::WaitResult::kError) {
        return Fail(
            StringPrintf("Error %lu from Winsock:select", static_cast<unsigned long>(errno)));
      }
    }
    std::optional<size_t> waiting = connection.SocketPending();
    if (!waiting) {
      WriteDebugLog(kReadLog, StringPrintf("Error %lu from Winsock:ioctlsocket",
                                           static_cast<unsigned long>(errno)));
      return End(&connection);
    }
    size_t want = *waiting;
    if (want == 0) want = connection.SslPending();
    if (want == 0) {
      WriteDebugLog(kReadLog, "End of socket");
      return End(&connection);
    }
    want = std::min(std::max(want, kSslMinimumRead), room);
    n = connection.Receive(buffer.data(), want, deadline_ms() + 1, options_.stop);
    if (n < 0) {
      WriteDebugLog(kReadLog,
                    StringPrintf("Error %lu from Winsock:recv", static_cast<unsigned long>(errno)));
      return End(&connection);
    }
  }
  if (n == 0) {
    WriteDebugLog(kReadLog, "End of socket");
    return End(&connection);
  }
  last_data_ = platform::MonotonicMs();
  if (!Take(std::string_view(buffer.data(), static_cast<size_t>(n)))) return End(&connection);
  return std::nullopt;
}

RequestReader::State RequestReader::Fail(std::string_view log_text) {
  if (state_ != State::kMore) return state_;
  WriteDebugLog(kReadLog, log_text);
  return End(nullptr);
}

// Ends the read: complete, or failed with what that says in the log (and to
// the peer, when the request is refused).
RequestReader::State RequestReader::End(Connection* connection) {
  auto refuse = [&](std::string_view answer) {
    if (connection) SendData(*connection, answer);
    refused_ = true;
    message_.Clear();
    return state_ = State::kFailed;
  };
  if (line_too_long_) {
    WriteDebugLog(kReadLog,
                  StringPrintf("Request line too long - no end of line in %zu bytes", taken_));
    return refuse(kUriTooLongAnswer);
  }
  if (header_too_large_) {
    WriteDebugLog(
        kReadLog,
        StringPrintf("Request header too large - no end of headers in %zu bytes", taken_));
    return refuse(kHeaderTooLargeAnswer);
  }
  if (too_large_) {
    WriteDebugLog(kReadLog,
                  header_done_
                      ? StringPrintf("Request too large - Content-length %llu",
                                     static_cast<unsigned long long>(content_length_))
                      : StringPrintf("Request too large - no end of headers in %zu bytes", taken_));
    return refuse(kTooLargeAnswer);
  }
  if (decoder_.line_too_long()) {
    WriteDebugLog(kReadLog, StringPrintf("Chunk-size line too long - no end of line in %zu bytes",
                                         kChunkSizeLineMax));
    return refuse(kBadChunkLineAnswer);
  }
  if (decoder_.trailer_too_large()) {
    WriteDebugLog(kReadLog, StringPrintf("Trailer fields too large - no end of them in %zu bytes",
                                         kMaxHeaderBytes));
    return refuse(kHeaderTooLargeAnswer);
  }
  if (invalid_) {
    // The body cannot be told apart from what follows it.
    WriteDebugLog(kReadLog, "Invalid chunked coding");
    return refuse(kBadChunkedAnswer);
  }
  if (!no_room_ && done_ && !options_.judge_first) {
    // The whole request is read back for its handler once its turn at the
    // gate comes: a body of a few KB held in memory needs none.
    if (message_.on_disk()) ticket_ = ProcessBodyGate().Enter(message_.size());
    ReadAllBack();
  }
  if (no_room_) return NoRoom(connection);
  if (!done_) {
    if (taken_ > 0) WriteDebugLog(kReadLog, StringPrintf("Incomplete request - %zu bytes", taken_));
    message_.Clear();
    return state_ = State::kFailed;
  }
  // Kept as it came until its caller reads it back.
  if (options_.judge_first) state_ = State::kWhole;
  if (!options_.judge_first) message_.Clear();
  if (!rest_.empty()) {
    if (options_.pipeline) {
      options_.pipeline->swap(rest_);
      WriteDebugLog(kReadLog, StringPrintf("%zu bytes written to HTTP proxy socket pipeline",
                                           options_.pipeline->size()));
    }
    // Without a pipeline what came behind the request is no part of it,
    // nor read as anything: the connection ends after its answer.
    std::string().swap(rest_);
  }
  if (state_ == State::kWhole) return state_;
  return state_ = State::kComplete;
}

void RequestReader::ReadAllBack() {
  if (!message_.ReadAll(request_)) {
    ticket_.Release();
    request_.clear();
    no_room_ = true;
  }
}

// The request found no room on disk, or could not be read back: refused.
RequestReader::State RequestReader::NoRoom(Connection* connection) {
  WriteDebugLog(kReadLog, StringPrintf("No room to keep the request - %zu bytes", taken_));
  const std::string head = block_.empty() ? std::string() : message_.head();
  if (connection) {
    SendData(*connection,
             options_.no_room_answer ? options_.no_room_answer(head) : NoRoomHttpAnswer(head));
  }
  refused_ = true;
  message_.Clear();
  return state_ = State::kFailed;
}

RequestReader::State RequestReader::ReadBack(Connection& connection,
                                             const std::function<void()>& wake) {
  if (state_ != State::kWhole && state_ != State::kAtGate) return state_;
  // A body of a few KB held in memory needs no turn at the gate.
  if (message_.on_disk()) {
    if (!wake) {
      ticket_ = ProcessBodyGate().Enter(message_.size());
    } else if (!ProcessBodyGate().TryEnter(message_.size(), gate_place_, wake, ticket_)) {
      return state_ = State::kAtGate;
    }
  }
  ReadAllBack();
  if (no_room_) return NoRoom(&connection);
  message_.Clear();
  return state_ = State::kComplete;
}

std::string BusyHttpAnswer(std::chrono::milliseconds retry_after) {
  static constexpr char kPage[] =
      "<HTML><HEAD><TITLE>Server busy</TITLE></HEAD><BODY>The server is busy: please try again "
      "later.</BODY></HTML>\r\n";
  const long long seconds = std::max<long long>(1, (retry_after.count() + 999) / 1000);
  return StringPrintf(
             "HTTP/1.1 503 Service Unavailable\r\nRetry-After: %lld\r\nContent-Type: "
             "text/html\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
             seconds, sizeof kPage - 1) +
         kPage;
}

std::string NoRoomHttpAnswer(std::string_view /*head*/) {
  return BusyHttpAnswer(std::chrono::seconds(kNoRoomRetrySeconds));
}

bool SendData(Connection& connection, std::string_view data) {
  if (connection.Send(data)) return true;
  WriteDebugLog("SendData", "Error on send data");
  return false;
}

bool SendTextLine(Connection& connection, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  return SendData(connection, line);
}

bool SendAFile(Connection& connection, int fd, std::string_view header,
               const std::function<void(std::span<char>)>& edit_first) {
  constexpr const char* kLog = "SendAFile";
  auto send = [&](std::string_view block) {
    if (SendData(connection, block)) return true;
    unsigned code = static_cast<unsigned>(errno);
    WriteDebugLog(kLog, StringPrintf("Error %08X (%u) sending response", code, code));
    return false;
  };
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    WriteDebugLog(kLog, StringPrintf("Error %d reading file", errno));
    return false;
  }
  std::vector<char> block(kSendFileBlockSize);
  // The first block carries the header and as much of the file as fits.
  std::string first(header);
  bool at_end = false;
  size_t fill = first.size() < kSendFileBlockSize ? kSendFileBlockSize - first.size() : 0;
  while (fill > 0) {
    ssize_t n = ::read(fd, block.data(), fill);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      WriteDebugLog(kLog, StringPrintf("Error %d reading file", errno));
      return false;
    }
    if (n == 0) at_end = true;
    first.append(block.data(), static_cast<size_t>(n));
    fill -= static_cast<size_t>(n);
    if (at_end) break;
  }
  if (edit_first && first.size() > header.size()) {
    edit_first(std::span<char>(first.data() + header.size(), first.size() - header.size()));
  }
  if (!first.empty() && !send(first)) return false;
  while (!at_end) {
    size_t got = 0;
    while (got < block.size()) {
      ssize_t n = ::read(fd, block.data() + got, block.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The peer would take a cut file for the whole one.
        WriteDebugLog(kLog, StringPrintf("Error %d reading file", errno));
        return false;
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (got > 0 && !send(std::string_view(block.data(), got))) return false;
  }
  return true;
}

std::string EncodeBase64String(std::string_view text) {
  return EncodeBase64Buffer(text);
}

void EscapeQuotedPrintable(std::string& text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '=' || (c < 0x20 && c != 0x1B) || c >= 0x80) {
      out.push_back('=');
      out.push_back(NibbleToHex(c >> 4));
      out.push_back(NibbleToHex(c & 0x0F));
    } else {
      out.push_back(ch);
    }
  }
  text.swap(out);
}

std::string QEncodedWord(std::string_view charset, std::string text) {
  EscapeQuotedPrintable(text);
  std::string out = "=?" + std::string(charset) + "?Q?";
  for (char c : text) {
    if (c == 0x7F) {
      out += "=7F";
    } else if (c == '_') {
      out += "=5F";
    } else if (c == '?') {
      out += "=3F";
    } else {
      out += c;
    }
  }
  return out + "?=";
}

namespace {

// Bytes a Q word writes as they are (a blank is written '_'); any other
// byte is written "=XX".
bool IsQWordPlain(unsigned char c) {
  return std::isalnum(c) != 0 || c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
}

size_t QWordLength(std::string_view bytes) {
  size_t n = 0;
  for (char c : bytes) n += (c == ' ' || IsQWordPlain(static_cast<unsigned char>(c))) ? 1 : 3;
  return n;
}

size_t BWordLength(std::string_view bytes) {
  return (bytes.size() + 2) / 3 * 4;
}

std::string EncodedUtf8Word(std::string_view bytes, bool base64) {
  std::string out = base64 ? "=?utf-8?B?" : "=?utf-8?Q?";
  if (base64) {
    out += EncodeBase64String(bytes);
  } else {
    for (char ch : bytes) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c == ' ') {
        out.push_back('_');
      } else if (IsQWordPlain(c)) {
        out.push_back(ch);
      } else {
        out.push_back('=');
        out.push_back(NibbleToHex(c >> 4));
        out.push_back(NibbleToHex(c & 0x0F));
      }
    }
  }
  return out + "?=";
}

}  // namespace

std::string EncodedMailHeader(std::string_view name, std::string_view value) {
  std::string text(value);
  bool plain = true;
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x7F || (u < 0x20 && c != '\t')) plain = false;
  }
  std::string out = std::string(name) + ":";
  if (plain) return out + " " + text + "\r\n";
  std::string utf8;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = c >= 0x80 ? WellFormedUtf8Length(text, i) : 1;
    if (n == 0) {
      AppendUtf8(utf8, c);  // read as Latin-1
      ++i;
    } else {
      utf8.append(text, i, n);
      i += n;
    }
  }
  // Q keeps mostly ASCII text readable; B is shorter for the rest.
  const size_t ascii = static_cast<size_t>(std::count_if(
      utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  const bool base64 = ascii * 2 < utf8.size();
  const auto length = base64 ? BWordLength : QWordLength;
  constexpr size_t kWordFrame = 12;  // "=?utf-8?Q?" and "?="
  constexpr size_t kWordMax = 75;
  size_t line = out.size();
  for (size_t i = 0; i < utf8.size();) {
    // The word goes behind a blank on this line.
    const size_t room =
        std::min(kWordMax, kMailHeaderLineMax - std::min(kMailHeaderLineMax, line + 1));
    size_t end = i;
    while (end < utf8.size()) {
      const unsigned char c = static_cast<unsigned char>(utf8[end]);
      const size_t n = c >= 0x80 ? std::max<size_t>(WellFormedUtf8Length(utf8, end), 1) : 1;
      const size_t next = std::min(end + n, utf8.size());
      // One character at least, whatever the room.
      if (end > i && length(std::string_view(utf8).substr(i, next - i)) + kWordFrame > room) break;
      end = next;
    }
    const std::string word = EncodedUtf8Word(std::string_view(utf8).substr(i, end - i), base64);
    out += " " + word;
    line += 1 + word.size();
    i = end;
    if (i < utf8.size()) {
      out += "\r\n";
      line = 0;
    }
  }
  return out + "\r\n";
}

std::string FormatHttpDate(const platform::LocalTime& utc) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* day = (utc.weekday >= 0 && utc.weekday <= 6) ? kDays[utc.weekday] : kDays[0];
  const char* month = (utc.month >= 1 && utc.month <= 12) ? kMonths[utc.month - 1] : kMonths[0];
  return StringPrintf("%s, %02d %s %d %02d:%02d:%02d GMT", day, utc.day, month, utc.year, utc.hour,
                      utc.minute, utc.second);
}

std::string FormatHttpDateFromLocal(const platform::LocalTime& local) {
  return FormatHttpDate(platform::ToUtcTime(platform::FromLocalTime(local)));
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// One word of a date: letters, or digits (with ':' of a time), or a sign and
// digits; blanks, commas and a '-' that does not lead digits separate words.
std::string_view NextDateWord(std::string_view& text) {
  auto digit_at = [&](size_t i) {
    return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0;
  };
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',' ||
                             (text[i] == '-' && !digit_at(i + 1)))) {
    ++i;
  }
  text.remove_prefix(i);
  if (!text.empty() && text[0] == '(') {  // a comment, such as "(CET)"
    const size_t close = text.find(')');
    text.remove_prefix(close == std::string_view::npos ? text.size() : close + 1);
    return NextDateWord(text);
  }
  size_t n = 0;
  if (n < text.size() && (text[n] == '+' || text[n] == '-')) ++n;
  const bool digits = digit_at(n);
  while (n < text.size() && (digits ? digit_at(n) || text[n] == ':'
                                    : std::isalpha(static_cast<unsigned char>(text[n])) != 0)) {
    ++n;
  }
  if (n == 0 && !text.empty()) n = 1;  // a stray character is a word of its own
  const std::string_view word = text.substr(0, n);
  text.remove_prefix(n);
  return word;
}

bool ParseDateNumber(std::string_view text, int& value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<int64_t> ParseInternetDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  struct Zone {
    std::string_view name;
    int hours;
  };
  static constexpr Zone kZones[] = {{"gmt", 0},  {"ut", 0},   {"utc", 0},  {"z", 0},
                                    {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                                    {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  int day = -1;
  int month = -1;
  int year = -1;
  int hour = -1;
  int minute = 0;
  int second = 0;
  int64_t offset = 0;
  bool zone = false;
  for (std::string_view rest = text;;) {
    std::string_view word = NextDateWord(rest);
    if (word.empty()) break;
    const unsigned char first = static_cast<unsigned char>(word[0]);
    if (std::isalpha(first)) {
      std::string lower(word);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bool known = false;
      for (size_t m = 0; m < std::size(kMonths); ++m) {
        if (lower.size() >= 3 && lower.compare(0, 3, kMonths[m]) == 0 && month < 0) {
          month = static_cast<int>(m) + 1;
          known = true;
        }
      }
      for (const Zone& z : kZones) {
        if (lower == z.name && !zone) {
          offset = int64_t{z.hours} * 3600;
          zone = known = true;
        }
      }
      if (!known && lower.size() < 3) return std::nullopt;  // not a day name
      continue;
    }
    if (word[0] == '+' || word[0] == '-') {
      // A zone behind the time; any other '-' only separated ("06-Nov-94").
      if (word.size() == 5 && hour >= 0 && !zone) {
        int hhmm = 0;
        if (!ParseDateNumber(word.substr(1), hhmm) || hhmm % 100 > 59) return std::nullopt;
        offset =
            (int64_t{hhmm / 100} * 3600 + int64_t{hhmm % 100} * 60) * (word[0] == '-' ? -1 : 1);
        zone = true;
        continue;
      }
      if (word[0] == '+') return std::nullopt;
      word.remove_prefix(1);
    }
    if (word.find(':') != std::string_view::npos) {
      if (hour >= 0) return std::nullopt;
      const size_t c1 = word.find(':');
      const size_t c2 = word.find(':', c1 + 1);
      if (!ParseDateNumber(word.substr(0, c1), hour)) return std::nullopt;
      if (!ParseDateNumber(word.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos
                                                                            : c2 - c1 - 1),
                           minute)) {
        return std::nullopt;
      }
      if (c2 != std::string_view::npos && !ParseDateNumber(word.substr(c2 + 1), second)) {
        return std::nullopt;
      }
      continue;
    }
    int number = 0;
    if (!ParseDateNumber(word, number)) return std::nullopt;
    if (day < 0 && month < 0 && word.size() <= 2) {
      day = number;
    } else if (day < 0 && month >= 0 && word.size() <= 2) {
      day = number;  // "Nov 6" as asctime writes it
    } else if (year < 0) {
      year = word.size() <= 2 ? (number < 50 ? 2000 + number : 1900 + number)
                              : (word.size() == 3 ? 1900 + number : number);
    } else {
      return std::nullopt;
    }
  }
  if (day < 1 || month < 1 || year < 1970 || hour < 0 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDaysIn[month - 1]) return std::nullopt;
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second - offset;
}

}  // namespace gw
