// Reading HTTP messages and looking inside them: the end of the header block,
// header values, Basic credentials, the status code, and chunked transfer
// coding. Every parser works on explicit lengths and never reads past the text
// it is given; every reader of a socket is bounded in size and time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/gateway_state.h"

namespace gw {

// Largest HTTP message (request or response, header block included) that the
// gateway reads into memory. It leaves room for the largest MMS the system
// handles (a mail message of the relay is kept up to 10,502,144 bytes) in its
// Base64 or SOAP wrapping.
inline constexpr size_t kMaxHttpMessageSize = 16u * 1024 * 1024;
// ReadHttpRequest and HttpResponseWait give up after this long without data.
inline constexpr int kHttpReadTimeoutSeconds = 120;
// Most characters kept of a User-agent or Host value.
inline constexpr size_t kHeaderValueMax = 100;
// Most characters kept of a user name or password from Basic credentials.
inline constexpr size_t kBasicCredentialMax = 375;
// Most characters of the encoded credentials that are decoded.
inline constexpr size_t kBasicCredentialsTextMax = 500;

// Offset of the body: the header block ends at the first LF followed by CR LF
// (the body starts 3 bytes on) or by LF (2 bytes on), looking no further than
// a NUL. 0 while the header block is incomplete.
size_t FindBodyStart(std::string_view text);

// Value of the Content-Length header of the header block (an optional sign,
// then decimal digits); 0 when absent or no header block yet.
int64_t GetContentLength(std::string_view text);

// Content-length of a header block: the name (without regard to case) at the
// start of the block or behind a byte below 0x20, blanks, then decimal digits.
// 0 when absent; a value beyond kMaxHttpMessageSize may read as any larger
// number.
uint64_t HeaderBlockContentLength(std::string_view header_block);

// Value of the first header of the header block whose line begins with name
// (given with its colon, compared without regard to case): blanks after the
// name skipped, up to the first NUL or control byte, at most size - 1
// characters. Empty when absent.
std::string GetHeaderField(std::string_view text, std::string_view name, size_t size);

// Offset just behind name (with its colon) where it starts a line of the
// header block (or of the whole text while the block has not ended):
// compared without regard to case, at the start of the text or behind a byte
// below 0x20. npos when absent.
size_t FindHeaderAtLineStart(std::string_view text, std::string_view name);

// "User-agent:" value up to the first control byte, at most 100 characters.
std::string GetUserAgent(std::string_view request);
// "Host:" value up to the first blank or control byte, at most 100 characters
// (a port stays).
std::string GetHostHeader(std::string_view request);
// "Accept:" value up to the first blank or control byte, at most max_length
// characters.
std::string GetAcceptHeader(std::string_view request, size_t max_length);
// User name and password of "Authorization: Basic" credentials, split at the
// first ':' of the decoded text (no ':' gives an empty password); at most 375
// characters each. Both empty without Basic credentials.
void GetBasicCredentials(std::string_view request, std::string& user, std::string& password);

// Longest chunk-size line (a hexadecimal size, chunk extensions, its LF):
// one longer, whole or still arriving, makes the coding invalid.
inline constexpr size_t kChunkSizeLineMax = 4096;

// Header fields (the header block after the request line) longer than this
// are refused with a "431" answer, and so are trailer fields (those behind a
// chunked body's last chunk). The request line itself may be as long as a
// whole request (kMaxHttpMessageSize): a GET carries its parameters, a list
// of thousands of recipients among them, in its request line; a longer one is
// refused with a "414" answer.
inline constexpr size_t kMaxHeaderBytes = size_t{64} << 10;

// What a walk of a chunked body that is still arriving found so far, for a
// reader that looks at the same message again once it has grown: the walk
// then goes on from where the chunks (or trailer lines) not received whole
// began rather than from the body's start, so that each byte of a body of
// many small chunks is looked at about once, not once a read. Starts zeroed.
struct ChunkedProgress {
  size_t resume = 0;         // where the next walk begins; 0: the body's start
  bool in_trailer = false;   // resume is a trailer line: the last chunk was read
  size_t trailer_start = 0;  // where the trailer fields begin, when in_trailer
  // Why the coding is invalid, when it is: a chunk-size line longer than
  // kChunkSizeLineMax, or trailer fields beyond kMaxHeaderBytes.
  bool line_too_long = false;
  bool trailer_too_large = false;
};

// Whether the chunked body behind the header block has been received whole:
// true when the last chunk, the trailer fields behind it (if any; each a
// "name: value" line) and the empty line that ends them are in, and also when
// the coding is invalid (invalid is then set, and the reason logged), so that
// reading stops. False while more data is needed. With length given, a
// complete message's length (header block, chunks, last chunk, trailer fields
// and the empty line) is stored there; bytes behind it belong to what
// follows. With progress given (zeroed at first), a reader that calls it
// again for the same message, grown since, walks on from where the last walk
// stopped, and learns why a coding is invalid.
bool HttpChunkComplete(std::string_view buffer, bool& invalid, size_t* length = nullptr,
                       ChunkedProgress* progress = nullptr);

// Undoes the chunked coding in place, for every chunk received whole: the
// buffer then holds the header block followed by the plain body (trailer
// fields are dropped). True when the last chunk was reached or the coding is
// invalid (invalid set).
bool HttpChunkStrip(std::string& buffer, bool& invalid);

// Undoes the chunked coding of a body as its bytes arrive, by the rules of
// HttpChunkComplete and HttpChunkStrip: fed the body in pieces cut anywhere,
// it hands out the same data and ends (complete or invalid) at the same byte
// as they do for the whole body. It keeps no more than the trailer line
// under way (bounded by kMaxHeaderBytes) and a few counters.
class ChunkedDecoder {
 public:
  enum class State { kMore, kComplete, kInvalid };
  using Sink = std::function<void(std::string_view)>;
  // Takes the bytes that follow those of the last call: the data of the
  // chunks goes to data as it is read. Returns how many bytes of in belong
  // to the body; once complete, the rest is what follows it.
  size_t Feed(std::string_view in, const Sink& data);
  State state() const { return state_; }
  // Why the coding is invalid, when it is.
  bool line_too_long() const { return line_too_long_; }
  bool trailer_too_large() const { return trailer_too_large_; }
  // Bytes of the body taken so far (coding included).
  uint64_t taken() const { return taken_; }

 private:
  enum class Step { kSize, kExtension, kData, kDataEnd, kTrailer };
  void Invalid(const char* why);
  State state_ = State::kMore;
  Step step_ = Step::kSize;
  bool line_too_long_ = false;
  bool trailer_too_large_ = false;
  uint64_t taken_ = 0;
  uint64_t size_ = 0;      // the chunk's size (kSize, kExtension); data left (kData)
  size_t line_bytes_ = 0;  // of the size line under way
  char data_end_[2] = {};  // the bytes behind a chunk's data (kDataEnd)
  size_t data_end_bytes_ = 0;
  size_t trailer_bytes_ = 0;  // of the trailer fields so far
  std::string trailer_line_;  // the trailer line under way
};

// Status code of a response text beginning (after spaces) with "HTTP/"; 0
// when there is none.
int GetHttpStatusCode(std::string_view text);

// Longest request target taken from a request line.
inline constexpr size_t kRequestTargetMax = 1024;

// The request target: after the method word and the blanks behind it, up to
// the first byte at or below 0x20, at most kRequestTargetMax characters.
std::string_view RequestTarget(std::string_view request);

// Reads one HTTP message from a plain socket: until the header block has
// ended and the body that a Content-length line of the header block announces
// has arrived. One without Content-length is read until the peer closes or 120
// seconds pass without data. Whatever was read is returned in message; only
// the caller can tell a complete message from a partial one. False when the
// stop flag was set, and false with an empty message when the message would be
// larger than kMaxHttpMessageSize (logged).
bool ReadHttpRequest(int fd, std::string& message, const std::atomic<bool>& stop = Gateway().stop);

// The text as a debug log may show it: "****" in place of the values of
// parameters whose name ends in "password" (any case), of Authorization
// headers, of the password in a URL's user information ("//user:password@"),
// and of every secret given (as it stands and URL-encoded). Parameters and
// URLs are found also inside a parameter value that carries a URL encoded
// once or twice, as a browser sends it ("%2F%2Fuser%3Apassword%40",
// "Password%3D", hexadecimal digits of either case); the rest of the text
// stays as it was.
std::string MaskCredentials(std::string_view text,
                            std::initializer_list<std::string_view> secrets = {});
// For the head of a longer text, masked by MaskCredentials and then cut:
// a URL's user information that the cut ended before its '@' ("//user:pass"
// at the end, as it stands or encoded, with no '@' and nothing that ends the
// host behind the "//") has "****" in place of everything behind its ':'.
void MaskCutUserInformation(std::string& head);

}  // namespace gw
