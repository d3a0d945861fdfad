// Feeds outside bytes to the HTTP readers' parsers: request framing (whole and
// in two pieces, which must agree), the header block, header values, Basic
// credentials, the status code, chunked decoding with its trailer fields
// (whole and in two pieces) and the accounting answer.
// Every result must stay within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/accounting.h"
#include "core/http_message.h"
#include "core/http_server.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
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

  std::string reason;
  if (gw::EvaluatePreAuthorizeAnswer(input, &reason) != 0) {
    Check(reason.size() <= gw::kRejectReasonMax);
  }
  return 0;
}
