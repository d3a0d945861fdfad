// Primitives of the gateway's HTTP servers: reading one request from a plain
// or SSL connection, sending text, buffers and files, and the small codings
// that answers need (Base64, quoted-printable, HTTP dates).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/body_spool.h"
#include "core/http_message.h"
#include "core/net_connection.h"
#include "platform/os/clock.h"

namespace gw {

// ProcessRead gives up after this long without data.
inline constexpr int kProcessReadTimeoutSeconds = 180;
// Default of the servers' deadline for a whole request from its first byte.
inline constexpr int kDefaultRequestDeadlineSeconds = 300;
// SendAFile sends the file in blocks of this size.
inline constexpr size_t kSendFileBlockSize = 16384;
// After such a refusal the connection is closed within this many seconds
// (what its client still sends is read and dropped meanwhile, so that the
// answer reaches it), rather than kGracefulCloseSeconds.
inline constexpr int kRefusalCloseSeconds = 2;

// What ProcessRead knows about the bytes received so far.
struct RequestFraming {
  bool header_complete = false;
  size_t header_length = 0;     // up to and including the empty line's LF
  uint64_t content_length = 0;  // of the header block; 0 when absent
  bool complete = false;        // header block and whole body received
};

// Follows a request as it arrives, as ProcessRead does after every read. The
// header block ends at the first LF that is followed, after any run of blanks
// and CRs, by another LF. While looking for it, NUL bytes in the header region
// become blanks, and a CR that follows an LF and is followed by a byte other
// than LF becomes an LF (a CR at the end of what has arrived waits for the
// next byte). Content-length counts only within the header block, where it
// begins the block or follows a line break (any byte below 0x20).
class RequestFramer {
 public:
  // Examines request, which holds every byte received so far (the bytes of an
  // earlier call and more); the header region is normalised in place.
  const RequestFraming& Update(std::string& request);
  const RequestFraming& framing() const { return framing_; }

 private:
  RequestFraming framing_;
  size_t scanned_ = 0;  // the header end lies at or behind this offset
};

// Reads one HTTP request: the header block and, when the header block has a
// Content-length, that many body bytes. Gives up after 180 seconds without
// data, at the end of the stream or on an error, each logged under
// "ProcessRead". True with a complete request; false otherwise, with request
// empty. A request larger than kMaxHttpMessageSize is refused
// with a "413" answer on the connection (logged) and false, one whose header
// fields have not ended within kMaxHeaderBytes with a "431" answer, and one
// whose request line has not ended within kMaxHttpMessageSize with a "414"
// answer. The request handed back is outside the bound of finished bodies
// (BodyGate), whose turn ends as it returns: for servers of one request at a
// time, such as the configuration program's; listeners of many clients use
// RequestReader.
bool ProcessRead(Connection& connection, std::string& request);

// What a server asks of ProcessRead beyond its defaults.
struct ProcessReadOptions {
  // Bytes of the connection that arrived behind the previous request. They
  // start this request (bytes of 0x20 and below in front of it are dropped,
  // so blank lines between requests vanish), and afterwards the pipeline
  // holds what arrived behind this one. nullptr: one request per connection.
  std::string* pipeline = nullptr;
  // Reading ends, unsuccessfully, once this is set.
  const std::atomic<bool>* stop = nullptr;
  // A body of "Transfer-encoding: chunked" counts as complete once its last
  // chunk has arrived, and is handed over with the coding removed. An
  // invalid coding fails the read with a "400" answer.
  bool chunked = false;
  // The whole request must arrive within this many seconds of its first
  // byte, however steadily it trickles in (logged under "ProcessRead"); 0:
  // no limit beyond the 180 seconds without data.
  int deadline_seconds = 0;
  // An HTTP/1.1 request with "Expect: 100-continue" whose body is still to
  // come is answered "HTTP/1.1 100 Continue" once its header block has been
  // read, so that its client sends the body without waiting; never twice,
  // and not to one refused at once (too large).
  bool answer_continue = false;
  // The answer to a request whose bytes find no room on disk, given what
  // of it is in memory (its header block and the first bytes of its body):
  // the port's temporary refusal. Empty: NoRoomHttpAnswer.
  std::function<std::string(std::string_view head)> no_room_answer;
  // The bound its body files count in; nullptr: the process's
  // (ProcessBodyDisk).
  BodyDisk* disk = nullptr;
  // A request reader (RequestReader) keeps the whole request as it came,
  // its bytes beyond memory on disk, until its caller has judged it by its
  // header block and reads it back (RequestReader::ReadBack).
  bool judge_first = false;
};

// What the programs' web ports ask of ProcessRead: a chunked body read to
// its last chunk and handed on decoded, an expected "100 Continue" answered,
// and the whole request within deadline_seconds of its first byte.
ProcessReadOptions WebPortReadOptions(int deadline_seconds);

// ProcessRead with the options; with a pipeline the request is cut at the end
// of the message and the surplus kept.
bool ProcessRead(Connection& connection, std::string& request, const ProcessReadOptions& options);

// ProcessRead in steps that never wait, for a server that waits on its
// connections itself: each step reads what has arrived, and the caller
// waits for more until deadline_ms() before the next. The rules, the log
// lines and the result are ProcessRead's.
//
// A request is read as it arrives, never whole in memory while it does: its
// header fields (bounded by kMaxHeaderBytes) and the first kBodyMemoryBytes
// of the request stay in memory, and the rest of it (a long request line,
// the body; a chunked body decoded as it comes) goes to a file of its own
// (BodySpool, core/body_spool.h). A request's end is where its
// Content-length or its last chunk and trailer say: what follows is the next
// request's (the pipeline, when there is one), never part of this one. Once
// whole, the request is read back for its handler after its turn at the
// process's gate for finished bodies (ProcessBodyGate; take_ticket() holds
// it until the handler is done). A request whose bytes find no room on disk
// (the bound of bodies in flight, a full disk) is refused with the answer
// of ProcessReadOptions::no_room_answer.
class RequestReader {
 public:
  // A step reads about this many bytes at most, so that one fast client
  // does not keep its worker from the others.
  static constexpr size_t kReadStepBytes = size_t{1} << 20;
  enum class State {
    kMore,      // not whole yet: step again when readable, or at deadline_ms()
    kComplete,  // request() holds the whole request
    kFailed,    // ended without a request (logged; a "413", "414" or "431" answer sent
                // when too large, "400" when a chunk-size line is or the chunked
                // coding is invalid, the no-room answer without room on disk:
                // refused())
    kWhole,     // judge_first: the request is whole, kept as it came
                // (header_block()), and not read back yet (ReadBack)
    kAtGate,    // ReadBack waits for its turn at the gate without a thread
  };
  // Takes the bytes waiting in options.pipeline; the pipeline and the stop
  // flag the options point to must outlive the reader.
  explicit RequestReader(const ProcessReadOptions& options = {});

  // Reads what has arrived, without a wait. On a connection that cannot read
  // without a wait (ReadsWithoutWait) it reads once something is there, as
  // ProcessRead always did, which may wait for the rest of an SSL record.
  // On a connection that reads without a wait, a step reads about
  // kReadStepBytes at most and leaves the rest in the socket for the next
  // (kMore). Once the request is whole, the step waits for its turn at the
  // gate for finished bodies, which never waits on a peer.
  State Step(Connection& connection);
  // Ends the read after a wait failed with that log text.
  State Fail(std::string_view log_text);
  // When the wait for more ends (program's clock): 180 seconds after the
  // last data, or the request deadline from the first byte; a step after it
  // ends the read (logged).
  int64_t deadline_ms() const;

  State state() const { return state_; }
  // The read failed with a refusal sent to the client (too large, a
  // chunk-size line too long, an invalid chunked coding, no room on disk):
  // the connection is closed within kRefusalCloseSeconds.
  bool refused() const { return refused_; }
  // The request found no room on disk (refused).
  bool no_room() const { return no_room_; }
  // The whole request once complete: its header block and its plain body.
  std::string& request() { return request_; }
  // Whether any byte of the request has come, and how many.
  bool begun() const { return taken_ > 0; }
  size_t received() const { return taken_; }
  // The request's place at the gate for finished bodies: the caller keeps
  // it while its handler holds the request.
  BodyGate::Ticket take_ticket() { return std::move(ticket_); }
  // Once whole: its header block as the parsers see it (a request line
  // longer than memory keeps stands there by its first and last bytes:
  // whole_request_line() is false then).
  const std::string& header_block() const { return block_; }
  bool whole_request_line() const { return !long_line_; }
  // Once whole: what of the request memory keeps (its first
  // kBodyMemoryBytes: the header block and the first bytes of the body).
  const std::string& kept_head() const { return message_.head(); }
  // Once whole: whether its header block announced a body (a Content-length
  // above 0, or a chunked coding, however short).
  bool body_announced() const { return chunked_body_ || content_length_ > 0; }
  // A request kept whole (kWhole) read back for its handler after its turn
  // at the gate (kComplete; take_ticket()). Without wake the call waits for
  // that turn; with wake it waits for none: kAtGate keeps its place in line
  // and wake is called, on any thread, once its turn has come, when the
  // caller calls again. kFailed when it could not be read back (the no-room
  // answer sent).
  State ReadBack(Connection& connection, const std::function<void()>& wake = {});

 private:
  bool Take(std::string_view data);
  bool TakeHead(std::string_view data);
  bool HeaderEnded(size_t header_length);
  bool TakeBody(std::string_view data);
  bool Keep(std::string_view bytes);
  std::optional<State> Read(Connection& connection);
  void AnswerContinue(Connection& connection);
  State End(Connection* connection);
  void ReadAllBack();
  State NoRoom(Connection* connection);
  void LogTimeOut();

  const ProcessReadOptions options_;  // a copy: a default argument is a temporary
  BodySpool message_;                 // the request as it is handed on
  std::string head_;                  // the header region under way
  RequestFramer framer_;
  std::string block_;    // the header block as its parsers see it, once whole
  std::string request_;  // the whole request, once complete
  std::string rest_;     // what came behind the request's end
  BodyGate::Ticket ticket_;
  BodyGate::Place gate_place_;  // in line at the gate (ReadBack)
  State state_ = State::kMore;
  bool done_ = false;
  bool invalid_ = false;
  bool too_large_ = false;
  bool header_too_large_ = false;
  bool line_too_long_ = false;
  bool refused_ = false;
  bool no_room_ = false;
  // Where the request line ends in head_ (its LF), once it has; the bytes
  // before line_scanned_ hold none.
  size_t line_end_ = std::string::npos;
  size_t line_scanned_ = 0;
  // The request line went beyond what memory keeps: its bytes went to
  // message_ as they came, and head_ holds what follows its end. line_keep_
  // holds its first and last bytes for the parsers.
  bool long_line_ = false;
  size_t line_bytes_ = 0;
  std::string line_keep_;
  bool header_done_ = false;
  size_t header_length_ = 0;  // of the header block as received
  uint64_t content_length_ = 0;
  bool chunked_body_ = false;  // the header block asks for chunked coding
  ChunkedDecoder decoder_;
  uint64_t body_taken_ = 0;          // bytes of the body received (coding included)
  size_t taken_ = 0;                 // bytes of the request received
  bool continue_looked_at_ = false;  // whether to answer "100 Continue" was decided
  int64_t last_data_ = 0;
  int64_t first_byte_ = -1;
};

// The answer of a server too busy to serve a request now: "503 Service
// Unavailable" with Retry-After of the seconds in retry_after (at least one),
// a short page, and the connection to be closed after it.
std::string BusyHttpAnswer(std::chrono::milliseconds retry_after);
// Seconds a client is asked to wait before it sends again a request that
// found no room (NoRoomHttpAnswer).
inline constexpr int kNoRoomRetrySeconds = 10;
// The answer to a request that found no room to be kept (its body on a full
// disk, or past the bound of bodies in flight): "503 Service Unavailable"
// with Retry-After (kNoRoomRetrySeconds); the connection is to be closed
// then, within kRefusalCloseSeconds. head: what of the request is in memory.
std::string NoRoomHttpAnswer(std::string_view head);

// Sends the bytes; false (logged as "Error on send data" under "SendData")
// when not everything was sent.
bool SendData(Connection& connection, std::string_view data);
// Sends the text followed by CR LF, in one piece.
bool SendTextLine(Connection& connection, std::string_view text);
// Sends the header text (may be empty) and then the whole file from its start
// in blocks of 16384 bytes. The header goes out even when the file is empty.
// False after a failed send (logged under "SendAFile") or a failed read.
// edit_first, when given, may change the file's bytes of the first block
// (those that follow the header) before they go out.
bool SendAFile(Connection& connection, int fd, std::string_view header,
               const std::function<void(std::span<char>)>& edit_first = {});

// Base64 form of the text (standard alphabet, "=" padding).
std::string EncodeBase64String(std::string_view text);

// Replaces every byte that is '=', below 0x20 (except ESC, 0x1B) or 0x80 and
// above by '=' and two upper-case hexadecimal digits; no soft line breaks.
void EscapeQuotedPrintable(std::string& text);
// The RFC 2047 encoded word "=?<charset>?Q?...?=" of the text: escaped as
// EscapeQuotedPrintable does, and DEL, '_' and '?' as well, which in a word
// would read as a control byte, a blank and the word's end.
std::string QEncodedWord(std::string_view charset, std::string text);

// Longest line of a mail header written by EncodedMailHeader, CR LF not
// counted.
inline constexpr size_t kMailHeaderLineMax = 76;
// The mail header line "name: value" ended by CR LF, CR and LF of the value
// written as blanks. A value of printable ASCII (and tabs) stands as it is.
// Any other value is read as UTF-8 (a byte that is no part of well-formed
// UTF-8 as Latin-1) and written as RFC 2047 encoded words of utf-8 (Q when
// at least half its octets are ASCII, else B), each holding whole
// characters and each on a line of
// its own after the first, so that no line is longer than kMailHeaderLineMax
// (unless the name alone leaves no room).
std::string EncodedMailHeader(std::string_view name, std::string_view value);

// "Sun, 06 May 2007 14:05:09 GMT" from a time taken as UTC. The weekday is
// taken from the time as given; a month outside 1..12 is written as "Jan" and
// a weekday outside 0..6 as "Sun".
std::string FormatHttpDate(const platform::LocalTime& utc);
// The same from a local time, converted to UTC first (the weekday is then
// computed).
std::string FormatHttpDateFromLocal(const platform::LocalTime& local);
// The Unix time of a date as HTTP ("Sun, 06 Nov 1994 08:49:37 GMT") and mail
// ("6 Nov 94 08:49 +0100 (CET)") write it: an optional day name, day, month
// name, year of two or four digits, time with or without seconds, and a zone
// (GMT, UT, UTC, Z, the North American zones or +hhmm/-hhmm; none is UTC).
// nullopt when the text is no such date or lies before 1970.
std::optional<int64_t> ParseInternetDate(std::string_view text);

}  // namespace gw
