// Feeds outside bytes to the HTTP readers' parsers: request framing (whole and
// in two pieces, which must agree), the header block, header values, Basic
// credentials, the status code, chunked decoding with its trailer fields
// (whole and in two pieces; the decoder that follows a body as it arrives,
// fed in pieces, must find what a walk of the whole finds), the request
// reader itself (the input arriving in two pieces on a socket: it hands on
// the header block and the body its framing says, nothing behind them) and
// the accounting answer. Every result must stay within its bound.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/accounting.h"
#include "core/body_spool.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/strings.h"
#include "platform/os/socket.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The decoder fed body cut at cut1 and cut2 ends where the walk of the whole
// ends, with the same data and the same fault.
void CheckDecoder(const std::string& body, size_t cut1, size_t cut2) {
  const std::string whole = kChunkedHead + body;
  bool invalid = false;
  size_t length = 0;
  gw::ChunkedProgress walk;
  const bool complete = gw::HttpChunkComplete(whole, invalid, &length, &walk) && !invalid;
  std::string data;
  gw::ChunkedDecoder decoder;
  size_t from = 0;
  for (size_t to : {std::min(cut1, cut2), std::max(cut1, cut2), body.size()}) {
    if (decoder.state() != gw::ChunkedDecoder::State::kMore) break;
    from += decoder.Feed(std::string_view(body).substr(from, to - from),
                         [&](std::string_view d) { data.append(d); });
    Check(from <= to);
  }
  Check((decoder.state() == gw::ChunkedDecoder::State::kComplete) == complete);
  Check((decoder.state() == gw::ChunkedDecoder::State::kInvalid) == invalid);
  Check(decoder.line_too_long() == walk.line_too_long);
  Check(decoder.trailer_too_large() == walk.trailer_too_large);
  if (!complete) return;
  Check(from == length - kChunkedHead.size());
  std::string stripped = whole.substr(0, length);
  gw::HttpChunkStrip(stripped, invalid);
  Check(data == stripped.substr(kChunkedHead.size()));
}

// The request reader, the input arriving on a socket in two pieces, hands on
// what its framing says: the (normalised) header block and the body its
// Content-length or chunks give, decoded; a request it cannot end fails.
void CheckReader(const std::string& input, size_t split) {
  // The body files' directory, removed when the run ends.
  static const struct Spool {
    Spool() {
      std::filesystem::create_directories(dir);
      gw::SetBodySpoolPlace(dir, "fuzz");
    }
    ~Spool() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("httpfuzz" + std::to_string(::getpid())))
            .string();
  } spool;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  platform::Socket client(fds[0]);
  platform::Socket server(fds[1]);
  gw::Connection connection = gw::Connection::Borrow(server.fd());
  gw::ProcessReadOptions options;
  options.chunked = true;
  gw::RequestReader reader(options);
  auto run = [&] {
    gw::RequestReader::State state = gw::RequestReader::State::kMore;
    while (state == gw::RequestReader::State::kMore &&
           platform::WaitReadable(server.fd(), 0) == platform::WaitResult::kReady) {
      state = reader.Step(connection);
    }
    return state;
  };
  if (::send(client.fd(), input.data(), split, MSG_NOSIGNAL) != static_cast<ssize_t>(split)) return;
  run();
  const size_t rest = input.size() - split;
  if (::send(client.fd(), input.data() + split, rest, MSG_NOSIGNAL) != static_cast<ssize_t>(rest)) {
    return;
  }
  ::shutdown(client.fd(), SHUT_WR);
  const gw::RequestReader::State state = run();

  std::string normalised = input;
  gw::RequestFramer framer;
  const gw::RequestFraming f = framer.Update(normalised);
  std::string expected;
  bool whole = false;
  if (f.header_complete) {
    const std::string block = normalised.substr(0, f.header_length);
    const std::string body = input.substr(f.header_length);
    if (gw::FindTextNoCase(gw::GetHeaderField(block, "Transfer-encoding:", 501), "chunked") !=
        std::string::npos) {
      const std::string walked = kChunkedHead + body;
      bool invalid = false;
      size_t length = 0;
      if (gw::HttpChunkComplete(walked, invalid, &length) && !invalid &&
          f.header_length + length - kChunkedHead.size() < gw::kMaxHttpMessageSize) {
        std::string stripped = walked.substr(0, length);
        gw::HttpChunkStrip(stripped, invalid);
        expected = block + stripped.substr(kChunkedHead.size());
        whole = true;
      }
    } else if (f.content_length <= gw::kMaxHttpMessageSize - f.header_length &&
               body.size() >= f.content_length) {
      expected = block + body.substr(0, f.content_length);
      whole = true;
    }
  }
  Check((state == gw::RequestReader::State::kComplete) == whole);
  if (whole) Check(reader.request() == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = data[0] % (input.size() + 1);

  // Framing: arrival in two pieces gives what arrival at once gives.
  std::string whole = input;
  gw::RequestFramer at_once;
  const gw::RequestFraming expected = at_once.Update(whole);
  Check(whole.size() == input.size());
  Check(!expected.header_complete || expected.header_length <= whole.size());
  std::string growing = input.substr(0, split);
  gw::RequestFramer pieces;
  pieces.Update(growing);
  growing += input.substr(split);
  const gw::RequestFraming& f = pieces.Update(growing);
  Check(f.header_complete == expected.header_complete);
  Check(f.header_length == expected.header_length);
  Check(f.content_length == expected.content_length);
  Check(f.complete == expected.complete);
  Check(growing == whole);

  Check(gw::FindBodyStart(input) <= input.size());
  gw::GetContentLength(input);
  Check(gw::GetHeaderField(input, "Content-Type:", 100).size() <= 99);
  Check(gw::GetUserAgent(input).size() <= gw::kHeaderValueMax);
  Check(gw::GetHostHeader(input).size() <= gw::kHeaderValueMax);
  Check(gw::GetAcceptHeader(input, 20).size() <= 20);
  std::string user, password;
  gw::GetBasicCredentials(input, user, password);
  Check(user.size() <= gw::kBasicCredentialMax && password.size() <= gw::kBasicCredentialMax);
  gw::GetHttpStatusCode(input);

  bool invalid = false;
  size_t length = 0;
  gw::ChunkedProgress whole_walk;
  const bool complete = gw::HttpChunkComplete(input, invalid, &length, &whole_walk);
  const bool complete_invalid = invalid;
  std::string stripped = input;
  const bool strip_done = gw::HttpChunkStrip(stripped, invalid);
  Check(invalid == complete_invalid);
  Check(stripped.size() <= input.size());
  if (complete) Check(strip_done);
  if (complete && !complete_invalid) Check(length <= input.size());

  // A chunked body arriving in two pieces, as the request reader follows it
  // (the second walk goes on where the first stopped), gives what arrival at
  // once gives; a reader stops at a first piece that is complete or invalid,
  // and the whole is then so too.
  gw::ChunkedProgress progress;
  bool piece_invalid = false;
  size_t piece_length = 0;
  const bool first = gw::HttpChunkComplete(std::string_view(input).substr(0, split), piece_invalid,
                                           &piece_length, &progress);
  if (first) {
    Check(complete);
    Check(piece_invalid == complete_invalid);
    if (!piece_invalid) Check(piece_length == length);
  } else {
    Check(progress.resume <= split);
    const bool second = gw::HttpChunkComplete(input, piece_invalid, &piece_length, &progress);
    Check(second == complete);
    Check(piece_invalid == complete_invalid);
    Check(progress.line_too_long == whole_walk.line_too_long);
    Check(progress.trailer_too_large == whole_walk.trailer_too_large);
    if (second && !piece_invalid) Check(piece_length == length);
  }

  CheckDecoder(input, split, data[0] * 7 % (input.size() + 1));
  CheckReader(input, split);

  std::string reason;
  if (gw::EvaluatePreAuthorizeAnswer(input, &reason) != 0) {
    Check(reason.size() <= gw::kRejectReasonMax);
  }
  return 0;
}
