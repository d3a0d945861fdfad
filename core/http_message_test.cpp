#include "core/http_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/http_test_support.h"
#include "core/strings.h"
#include "platform/os/clock.h"

namespace gw {
namespace {

using namespace std::string_literals;
using testing::CapturedLog;
using testing::ConnectedPair;
using testing::WaitUntil;

TEST(HttpMessageTest, FindBodyStart) {
  struct Case {
    std::string text;
    size_t body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 25},
      {"HTTP/1.1 200 OK\nA: b\n\nbody", 22},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", 0},
      {"HTTP/1.1 200 OK\r\n\0\r\n\r\n"s, 0},  // nothing behind a NUL counts
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FindBodyStart(c.text), c.body) << c.text;
}

TEST(HttpMessageTest, HeaderValuesComeFromTheHeaderBlockOnly) {
  const std::string response =
      "HTTP/1.1 200 OK\r\n"
      "content-length:   12\r\n"
      "X-Long: abcdefghij\r\n"
      "Content-Type: text/plain; charset=x\r\n"
      "\r\n"
      "Content-Type: body/not\r\nLocation: x\r\n";
  EXPECT_EQ(GetContentLength(response), 12);
  EXPECT_EQ(GetHeaderField(response, "content-type:", 100), "text/plain; charset=x");
  EXPECT_EQ(GetHeaderField(response, "X-Long:", 5), "abcd");  // size counts a terminator
  EXPECT_EQ(GetHeaderField(response, "Location:", 100), "");
  EXPECT_EQ(GetContentLength("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"), -5);
  EXPECT_EQ(GetContentLength("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"), 0);  // block not ended
  EXPECT_EQ(GetContentLength("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
            INT64_MAX);
}

TEST(HttpMessageTest, RequestHeaderGetters) {
  const std::string request =
      "GET /x HTTP/1.1\r\n"
      "X-User-agent: not this\r\n"
      "User-Agent:  Phone/1.0 (Profile)\r\n"
      "Host: gw.example:8800 extra\r\n"
      "Accept: text/html, */*\r\n"
      "\r\n"
      "Authorization: Basic dXNlcjpwYXNz\r\n";
  EXPECT_EQ(GetUserAgent(request), "Phone/1.0 (Profile)");
  EXPECT_EQ(GetHostHeader(request), "gw.example:8800");
  EXPECT_EQ(GetAcceptHeader(request, 4), "text");
  std::string user = "x", password = "y";
  GetBasicCredentials(request, user, password);  // the body holds it, not the headers
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");
  EXPECT_EQ(FindHeaderAtLineStart("Host: a", "host:"), 5u);
  EXPECT_EQ(FindHeaderAtLineStart("X-Host: a", "Host:"), std::string::npos);
}

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(HttpMessageTest, BasicCredentials) {
  struct Case {
    std::string header;
    std::string user;
    std::string password;
  } cases[] = {
      {"Authorization: Basic dXNlcjpwYXNz", "user", "pass"},
      {"authorization:basic   dXNlcjpwYXNz", "user", "pass"},
      {"Authorization: Basic dXNlcg==", "user", ""},  // no colon
      {"Authorization: Basic dTpwOnE=", "u", "p:q"},  // first colon splits
      {"Authorization: Digest username=\"user\"", "", ""},
      {"Authorization: Basic " + std::string(600, 'Q'), Repeat("A\x04\x10", 125), ""},
  };
  for (const auto& c : cases) {
    std::string user, password;
    GetBasicCredentials("GET / HTTP/1.1\r\n" + c.header + "\r\n\r\n", user, password);
    EXPECT_EQ(user, c.user) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
  }
}

TEST(HttpMessageTest, StatusCode) {
  struct Case {
    std::string text;
    int code;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200}, {"  http/1.0   404 Not Found", 404},
      {"HTTP/1.1 abc", 0},      {"ICY 200 OK", 0},
      {"HTTP/1.1", 0},          {"HTTP/1.1 65537", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(GetHttpStatusCode(c.text), c.code) << c.text;
}

const std::string kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(HttpMessageTest, ChunkedCompleteness) {
  struct Case {
    std::string body;
    bool complete;
    bool invalid;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", true, false},
      {"5;name=v\r\nhello\r\n0\r\n\r\n", true, false},  // chunk extension ignored
      {"5\r\nhello", false, false},                     // data in, its CR LF not yet
      {"5\r\nhello\r", false, false},
      {"5\r\nhel", false, false},
      {"5\r\nhello\r\n0\r\n", false, false},  // last chunk without the final CR LF
      {"5\r\nhello\r\n", false, false},
      {"", false, false},
      {"zz\r\n", true, true},                 // size line not hexadecimal
      {"5\r\nhelloXX0\r\n\r\n", true, true},  // no CR LF behind the data
      {"FFFFFFFFFFFFFFFF\r\n", true, true},   // beyond any size accepted
      // Trailer fields behind the last chunk, up to the empty line.
      {"5\r\nhello\r\n0\r\nX-Trailer: v\r\n\r\n", true, false},
      {"5\r\nhello\r\n0\r\nA: 1\r\nB:\r\n\r\n", true, false},
      {"0\r\nX-Trailer: v\r\n", false, false},  // their empty line still to come
      {"0\r\nX-Trail", false, false},
      {"0\r\nno colon\r\n\r\n", true, true},  // no field
      {"0\r\n: v\r\n\r\n", true, true},       // no name
      {"0\r\n folded: v\r\n\r\n", true, true},
  };
  for (const auto& c : cases) {
    bool invalid = !c.invalid;
    EXPECT_EQ(HttpChunkComplete(kHead + c.body, invalid), c.complete) << c.body;
    EXPECT_EQ(invalid, c.invalid) << c.body;
  }
}

// A fault of a chunked body is logged as what it is: a bad size line as an
// invalid length, a bad trailer field as such and not as a length.
TEST(HttpMessageTest, ChunkedBodyFaultsAreLoggedForWhatTheyAre) {
  const struct {
    std::string body;
    const char* logged;
    const char* not_logged;
  } cases[] = {
      {"zz\r\n", "Invalid length in chunked HTTP response", "trailer"},
      {"0\r\nno colon\r\n\r\n", "Invalid trailer field in chunked HTTP body", "Invalid length"},
      {"5\r\nhello\r\n0\r\nX\r\n\r\n", "Invalid trailer field in chunked HTTP body",
       "Invalid length"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    bool invalid = false;
    HttpChunkComplete(kHead + c.body, invalid);
    EXPECT_TRUE(invalid) << c.body;
    const std::string text = log.Take();
    EXPECT_NE(text.find(c.logged), std::string::npos) << c.body << "\n" << text;
    EXPECT_EQ(text.find(c.not_logged), std::string::npos) << c.body << "\n" << text;
  }
}

// A reader that walks on from where its last walk stopped (resume), as the
// body arrives, finds what a walk of the whole finds, wherever the body was
// cut: the same end of the message, the same fault.
TEST(HttpMessageTest, ChunkedWalkResumedAsTheBodyGrows) {
  const std::string bodies[] = {
      "5;ext=v\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\nNEXT",
      "3\r\nabc\r\n2\r\nxyz\r\n0\r\n\r\n",                // data without its CR LF
      "3\r\nabc\r\nzz\r\n",                               // a size that is no number
      "3\r\nabc\r\n0\r\nX-A: 1\r\nX-Bb: 22\r\n\r\nNEXT",  // trailer fields
      "0\r\nX-A: 1\r\nbroken\r\n\r\n",                    // one that is no field
  };
  for (const std::string& body : bodies) {
    const std::string whole = kHead + body;
    bool invalid = false;
    size_t length = 0;
    const bool complete = HttpChunkComplete(whole, invalid, &length);
    const bool whole_invalid = invalid;
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
      SCOPED_TRACE(body + " cut at " + std::to_string(cut));
      ChunkedProgress progress;
      size_t got = 0;
      if (HttpChunkComplete(std::string_view(whole).substr(0, cut), invalid, &got, &progress)) {
        EXPECT_TRUE(complete);
        EXPECT_EQ(invalid, whole_invalid);
        if (!invalid) {
          EXPECT_EQ(got, length);
        }
        continue;
      }
      EXPECT_EQ(HttpChunkComplete(whole, invalid, &got, &progress), complete);
      EXPECT_EQ(invalid, whole_invalid);
      if (complete && !invalid) {
        EXPECT_EQ(got, length);
      }
    }
  }
}

// What a walk of the whole body finds, and what the decoder fed it in the
// pieces that cuts make finds: the same end, the same fault, the same data.
struct ChunkedOutcome {
  bool complete = false;
  bool invalid = false;
  bool line_too_long = false;
  bool trailer_too_large = false;
  std::string data;
  size_t end = 0;  // of the body, when complete
  bool operator==(const ChunkedOutcome&) const = default;
};

ChunkedOutcome WholeWalk(const std::string& body) {
  ChunkedOutcome o;
  const std::string whole = kHead + body;
  ChunkedProgress progress;
  size_t length = 0;
  o.complete = HttpChunkComplete(whole, o.invalid, &length, &progress);
  o.line_too_long = progress.line_too_long;
  o.trailer_too_large = progress.trailer_too_large;
  if (o.invalid) {
    o.complete = false;
    return o;
  }
  std::string stripped = whole;
  bool invalid = false;
  HttpChunkStrip(stripped, invalid);
  if (o.complete) {
    o.end = length - kHead.size();
    o.data =
        stripped.substr(kHead.size(), stripped.size() - kHead.size() - (whole.size() - length));
  }
  return o;
}

ChunkedOutcome Decoded(const std::string& body, const std::vector<size_t>& cuts) {
  ChunkedOutcome o;
  ChunkedDecoder decoder;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(body.size());
  for (size_t to : ends) {
    if (decoder.state() != ChunkedDecoder::State::kMore || to < from) break;
    const size_t used = decoder.Feed(std::string_view(body).substr(from, to - from),
                                     [&](std::string_view d) { o.data.append(d); });
    from += used;
  }
  o.complete = decoder.state() == ChunkedDecoder::State::kComplete;
  o.invalid = decoder.state() == ChunkedDecoder::State::kInvalid;
  o.line_too_long = decoder.line_too_long();
  o.trailer_too_large = decoder.trailer_too_large();
  if (o.complete) {
    o.end = from;
  } else {
    o.data.clear();
  }
  return o;
}

// The decoder of a body that is still arriving ends where a walk of the
// whole body ends, with the same data and the same fault, wherever the body
// was cut, at the bounds of a size line and of the trailer fields too.
TEST(HttpMessageTest, ChunkedDecoderFindsWhatAWalkOfTheWholeFinds) {
  const std::string line_at_bound = "5" + std::string(kChunkSizeLineMax - 2, ';') + "\n";
  const std::string trailer_at_bound = "0\r\nX: " + std::string(kMaxHeaderBytes - 7, 't') + "\n";
  const std::vector<std::string> bodies = {
      "5;ext=v\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\nNEXT",
      "3\r\nabc\r\n2\r\nxyz\r\n0\r\n\r\n",  // data without its CR LF
      "3\r\nabcX",                          // the same, its end still to come
      "3\r\nabc\r\nzz\r\n",                 // a size that is no number
      "3\r\nabc\r\n0\r\nX-A: 1\r\nX-Bb: 22\r\n\r\nNEXT",
      "0\r\nX-A: 1\r\nbroken\r\n\r\n",
      "ffffffffff\r\n",  // a size beyond any request
      "0000000000000000000000000000001\r\na\r\n0\r\n\r\n",
      line_at_bound + "hello\r\n0\r\n\r\n",
      line_at_bound.substr(0, line_at_bound.size() - 1) + ";\nhello\r\n0\r\n\r\n",
      std::string(kChunkSizeLineMax, '0'),
      trailer_at_bound + "\r\n",
      trailer_at_bound + "X: 1\r\n\r\n",
      trailer_at_bound.substr(0, trailer_at_bound.size() - 1) + "t\n\r\n",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40) + " (" + std::to_string(body.size()) + " bytes)");
    const ChunkedOutcome whole = WholeWalk(body);
    EXPECT_EQ(Decoded(body, {}), whole);
    // Cut once anywhere (every byte of short bodies, a spread of long ones),
    // and byte by byte.
    const size_t step = body.size() < 200 ? 1 : body.size() / 97;
    for (size_t cut = 0; cut <= body.size(); cut += step) {
      EXPECT_EQ(Decoded(body, {cut}), whole) << "cut at " << cut;
    }
    if (body.size() < 200) {
      std::vector<size_t> every;
      for (size_t i = 1; i < body.size(); ++i) every.push_back(i);
      EXPECT_EQ(Decoded(body, every), whole) << "byte by byte";
    }
  }
}

// A chunk-size line (size and extensions) longer than kChunkSizeLineMax,
// whole or still arriving, makes the coding invalid, so that a body of unknown
// size cannot grow without end in one line; one within it is read.
TEST(HttpMessageTest, ChunkSizeLinesHaveABound) {
  const std::string within(kChunkSizeLineMax - 4, 'x');  // "5;" + within + "\r\n"
  struct Case {
    std::string body;
    bool complete;
    bool too_long;
  } cases[] = {
      {"5;" + within + "\r\nhello\r\n0\r\n\r\n", true, false},
      {"5;" + within + "\r", false, false},            // at the bound, its LF still to come
      {"5;" + within + "x\r", true, true},             // past it without an end
      {"5;" + within + "x\r\nhello\r\n", true, true},  // past it, whole
      {std::string(kChunkSizeLineMax + 1, '0'), true, true},
      {"5\r\nhello\r\n0;" + within + "xx", true, true},  // the last chunk's line too
  };
  for (const auto& c : cases) {
    bool invalid = false;
    ChunkedProgress progress;
    progress.line_too_long = !c.too_long;
    EXPECT_EQ(HttpChunkComplete(kHead + c.body, invalid, nullptr, &progress), c.complete)
        << c.body.size();
    EXPECT_EQ(invalid, c.too_long) << c.body.size();
    EXPECT_EQ(progress.line_too_long, c.too_long) << c.body.size();
  }
}

// Trailer fields are bounded as header fields are: within kMaxHeaderBytes
// they are read (and the message ends behind their empty line); beyond it,
// whole or still arriving, the coding is invalid.
TEST(HttpMessageTest, TrailerFieldsHaveABound) {
  // Trailer field lines of n bytes in all (n at least 4).
  const auto trailer = [](size_t n) {
    std::string fields;
    while (fields.size() < n) {
      size_t line = std::min<size_t>(1000, n - fields.size());
      if (n - fields.size() - line < 4 && line < n - fields.size()) line -= 4;
      fields += "X:" + std::string(line - 4, 'v') + "\r\n";
    }
    return fields;
  };
  const std::string at_bound = trailer(kMaxHeaderBytes - 2) + "\r\n";
  ASSERT_EQ(at_bound.size(), kMaxHeaderBytes);
  struct Case {
    std::string body;
    bool complete;
    bool too_large;
  } cases[] = {
      {"0\r\n" + at_bound, true, false},
      {"0\r\n" + at_bound.substr(0, kMaxHeaderBytes - 1), false, false},
      {"0\r\nX:" + std::string(kMaxHeaderBytes, 'v'), true, true},  // one line without end
      {"0\r\n" + trailer(kMaxHeaderBytes) + "\r\n", true, true},    // their end past the bound
  };
  for (const auto& c : cases) {
    bool invalid = false;
    ChunkedProgress progress;
    size_t length = 0;
    const std::string whole = kHead + c.body;
    EXPECT_EQ(HttpChunkComplete(whole, invalid, &length, &progress), c.complete) << c.body.size();
    EXPECT_EQ(invalid, c.too_large) << c.body.size();
    EXPECT_EQ(progress.trailer_too_large, c.too_large) << c.body.size();
    if (c.complete && !c.too_large) {
      EXPECT_EQ(length, whole.size());
    }
  }
}

TEST(HttpMessageTest, ChunkedStrip) {
  std::string buffer = kHead + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  bool invalid = true;
  EXPECT_TRUE(HttpChunkStrip(buffer, invalid));
  EXPECT_FALSE(invalid);
  EXPECT_EQ(buffer, kHead + "hello world");

  // Whole chunks are decoded; what has not fully arrived stays as it was.
  buffer = kHead + "5\r\nhello\r\n6\r\n wo";
  EXPECT_FALSE(HttpChunkStrip(buffer, invalid));
  EXPECT_EQ(buffer, kHead + "hello6\r\n wo");

  // Binary data, NUL bytes included, passes untouched.
  const std::string binary("\0\r\n\xff\0"s);
  buffer = kHead + "5\r\n" + binary + "\r\n0\r\n\r\n";
  EXPECT_TRUE(HttpChunkStrip(buffer, invalid));
  EXPECT_EQ(buffer, kHead + binary);

  // Trailer fields go with the coding.
  buffer = kHead + "5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n";
  EXPECT_TRUE(HttpChunkStrip(buffer, invalid));
  EXPECT_FALSE(invalid);
  EXPECT_EQ(buffer, kHead + "hello");

  // A large body is decoded within its own buffer, never held twice: a
  // server that has read many such bodies to its memory bound takes no more
  // to decode them.
  std::string body;
  buffer = kHead;
  for (int i = 0; i < 4096; ++i) {
    const std::string data(1 + i % 700, static_cast<char>('a' + i % 26));
    body += data;
    buffer += StringPrintf("%zx\r\n", data.size()) + data + "\r\n";
  }
  buffer += "0\r\n\r\n";
  const char* const own = buffer.data();
  EXPECT_TRUE(HttpChunkStrip(buffer, invalid));
  EXPECT_FALSE(invalid);
  EXPECT_EQ(buffer, kHead + body);
  EXPECT_EQ(buffer.data(), own);
}

TEST(HttpMessageTest, InvalidChunkSizeIsLogged) {
  CapturedLog log;
  std::string buffer = kHead + "G\r\n";
  bool invalid = false;
  EXPECT_TRUE(HttpChunkStrip(buffer, invalid));
  EXPECT_TRUE(invalid);
  EXPECT_NE(log.Take().find("Invalid character in chunked length field:  47 0D 0A"),
            std::string::npos);
}

// ReadHttpRequest over a real TCP connection.
class ReadHttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = ConnectedPair();
    ASSERT_TRUE(pair_.client.valid() && pair_.server.valid());
  }
  void Send(std::string_view data) {
    ASSERT_TRUE(platform::SendAll(pair_.client.fd(), data, 5000));
  }
  testing::SocketPair pair_;
  std::atomic<bool> stop_{false};
};

TEST_F(ReadHttpRequestTest, ReadsTheContentLengthBodyAndNoMore) {
  const std::string message = "HTTP/1.1 200 OK\r\nContent-length: 5\r\n\r\nhello";
  Send(message);
  std::string got;
  EXPECT_TRUE(ReadHttpRequest(pair_.server.fd(), got, stop_));
  EXPECT_EQ(got, message);
}

TEST_F(ReadHttpRequestTest, ContentLengthInTheBodyIsNotTheMessageLength) {
  // Without a Content-length header the message runs to the peer's close; a
  // body line that looks like one must not end it early.
  const std::string part1 = "HTTP/1.0 200 OK\r\n\r\nContent-length: 1\r\n";
  const std::string part2 = "the rest";
  Send(part1);
  std::string got;
  bool result = false;
  std::thread reader([&] { result = ReadHttpRequest(pair_.server.fd(), got, stop_); });
  ASSERT_TRUE(WaitUntil([&] { return platform::PendingBytes(pair_.server.fd()) == size_t{0}; }));
  Send(part2);
  platform::ShutdownSend(pair_.client.fd());
  reader.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(got, part1 + part2);
}

TEST_F(ReadHttpRequestTest, EndlessMessageIsCutOffAtTheLimit) {
  std::thread writer([&] {
    const std::string block(64 * 1024, 'x');
    platform::SendAll(pair_.client.fd(), "HTTP/1.0 200 OK\r\n\r\n", 5000);
    while (platform::SendAll(pair_.client.fd(), block, 5000)) {
    }
  });
  CapturedLog log;
  std::string got;
  EXPECT_FALSE(ReadHttpRequest(pair_.server.fd(), got, stop_));
  EXPECT_TRUE(got.empty());
  EXPECT_NE(log.Take().find("Message too large - more than"), std::string::npos);
  pair_.server.Close();
  writer.join();
}

TEST_F(ReadHttpRequestTest, BodyWithBlankLinesDoesNotMoveTheHeaderEnd) {
  const std::string message = "HTTP/1.1 200 OK\r\nContent-length: 7\r\n\r\na\n\nb\n\nc";
  Send(message);  // the connection stays open: only the length can end it
  std::string got;
  EXPECT_TRUE(ReadHttpRequest(pair_.server.fd(), got, stop_));
  EXPECT_EQ(got, message);
}

TEST_F(ReadHttpRequestTest, OversizedMessageFailsAtOnce) {
  Send("HTTP/1.1 200 OK\r\nContent-Length: 4294967296000\r\n\r\nxx");
  CapturedLog log;
  std::string got = "old";
  EXPECT_FALSE(ReadHttpRequest(pair_.server.fd(), got, stop_));
  EXPECT_TRUE(got.empty());
  EXPECT_NE(log.Take().find("Message too large"), std::string::npos);
}

TEST_F(ReadHttpRequestTest, StalledPeerEndsAfterTheTimeOut) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  Send("HTTP/1.1 200 OK\r\nContent-length: 10\r\n\r\nabc");
  std::atomic<bool> done{false};
  std::string got;
  bool result = false;
  std::thread reader([&] {
    result = ReadHttpRequest(pair_.server.fd(), got, stop_);
    done = true;
  });
  // Once the reader has taken what was sent, let the clock run.
  ASSERT_TRUE(WaitUntil([&] { return platform::PendingBytes(pair_.server.fd()) == size_t{0}; }));
  ASSERT_TRUE(WaitUntil([&] {
    clock.Advance(std::chrono::seconds(30));
    return done.load();
  }));
  reader.join();
  EXPECT_TRUE(result);  // the caller judges completeness
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-length: 10\r\n\r\nabc");
}

TEST_F(ReadHttpRequestTest, StopFlagEndsTheWait) {
  Send("HTTP/1.1 200 OK\r\nContent-length: 10\r\n\r\nabc");
  std::atomic<bool> done{false};
  std::string got;
  bool result = true;
  std::thread reader([&] {
    result = ReadHttpRequest(pair_.server.fd(), got, stop_);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return platform::PendingBytes(pair_.server.fd()) == size_t{0}; }));
  stop_ = true;
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  reader.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-length: 10\r\n\r\nabc");
}

// What a debug log may show of a request, an HTTP link's request or a URL:
// no password in any form it was seen in.
TEST(MaskCredentialsTest, PasswordsAndAuthorizationHidden) {
  const std::string request =
      "GET /?User=bob&Password=s3cret&AdminPassword=x HTTP/1.0\r\n"
      "Authorization: Basic Ym9iOnMzY3JldA==\r\nHost: h\r\n\r\nPassword=p2 rest";
  const std::string masked = MaskCredentials(request);
  EXPECT_EQ(masked.find("s3cret"), std::string::npos);
  EXPECT_EQ(masked.find("Ym9iOnMzY3JldA"), std::string::npos);
  EXPECT_EQ(masked.find("p2"), std::string::npos);
  EXPECT_NE(masked.find("User=bob&Password=****&AdminPassword=****"), std::string::npos);
  EXPECT_NE(masked.find("Authorization: ****\r\nHost: h"), std::string::npos);
  EXPECT_NE(masked.find("Password=**** rest"), std::string::npos);

  // A provider's own parameter name, known only by the value; a URL's user
  // information; short secrets would blank half the line and stay.
  EXPECT_EQ(MaskCredentials("GET /send?u=gw&pw=t%26p%201&to=1 HTTP/1.1", {"t&p 1"}),
            "GET /send?u=gw&pw=****&to=1 HTTP/1.1");
  EXPECT_EQ(MaskCredentials("http://internalsys:zulk@127.0.0.1:8800/?x=1"),
            "http://internalsys:****@127.0.0.1:8800/?x=1");
  EXPECT_EQ(MaskCredentials("http://host/a//b@c", {"ab"}), "http://host/a//b@c");
}

// A URL carried as a parameter value, as a browser encodes it (once, or
// twice by a page that encodes what it was given), has its password masked
// as a plain one has; the separators of the value and of the line around it
// stay, and so does what holds no password.
TEST(MaskCredentialsTest, UrlsEncodedInParametersAreMaskedToo) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"/?Phone=1&MMSFile=http%3A%2F%2Fbob%3AHidden789z%40h%3A80%2Fp.jpg&MMSText=Hi",
       "/?Phone=1&MMSFile=http%3A%2F%2Fbob%3A****%40h%3A80%2Fp.jpg&MMSText=Hi"},
      {"u=http%3a%2f%2fbob%3aHidden%40h", "u=http%3a%2f%2fbob%3a****%40h"},
      // '/' left as it stands, ':' and '@' encoded.
      {"u=http%3A//bob%3AHidden%40h/p&x=1", "u=http%3A//bob%3A****%40h/p&x=1"},
      {"u=http%253A%252F%252Fbob%253AHidden%2540h%252Fp",
       "u=http%253A%252F%252Fbob%253A****%2540h%252Fp"},
      // The password's own '@' and '/' are encoded once more than the URL.
      {"u=http%3A%2F%2Fbob%3Ap%2540s%252Fw%40h%2F", "u=http%3A%2F%2Fbob%3A****%40h%2F"},
      {"http://bob:p%40s%2Fw&x@h/", "http://bob:****@h/"},
      {"u=http%3A%2F%2Fh%2Fg%3FUser%3Dbob%26Password%3Ds%2520x%26n%3D1&m=2",
       "u=http%3A%2F%2Fh%2Fg%3FUser%3Dbob%26Password%3D****%26n%3D1&m=2"},
      {"/?Password=a%26b&x=1", "/?Password=****&x=1"},
      // No password: a port, an '@' of the path or of the next parameter.
      {"u=http%3A%2F%2Fh%3A8080%2Fa%40b&to=c%40d", "u=http%3A%2F%2Fh%3A8080%2Fa%40b&to=c%40d"},
      {"u=%2F%2Fh%3A1&v=%40", "u=%2F%2Fh%3A1&v=%40"},
      {"u=http%3A%2F%2Fbob%40h%3A80%2F", "u=http%3A%2F%2Fbob%40h%3A80%2F"},
      {"%2F%2F%", "%2F%2F%"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskCredentials(c.text), c.shown) << c.text;

  // The head of a longer text, cut inside an encoded URL's user information.
  const struct {
    const char* head;
    const char* shown;
  } cut[] = {
      {"/?u=http%3A%2F%2Fbob%3AHid", "/?u=http%3A%2F%2Fbob%3A****"},
      {"/?u=http%3A%2F%2Fbob%3AHidden%4", "/?u=http%3A%2F%2Fbob%3A****"},
      {"/?u=http%3A%2F%2Fbob%3A", "/?u=http%3A%2F%2Fbob%3A"},
      {"/?u=http%3A%2F%2Fh%2Fp%3A", "/?u=http%3A%2F%2Fh%2Fp%3A"},
  };
  for (const auto& c : cut) {
    std::string head = MaskCredentials(c.head);
    MaskCutUserInformation(head);
    EXPECT_EQ(head, c.shown) << c.head;
  }
}

}  // namespace
}  // namespace gw
