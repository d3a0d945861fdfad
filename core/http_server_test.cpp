#include "core/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/base64.h"
#include "core/http_message.h"
#include "core/http_test_support.h"
#include "core/ssl_library.h"
#include "core/strings.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

using namespace std::string_literals;
using testing::CapturedLog;
using testing::ConnectedPair;
using testing::WaitUntil;

// ---- framing of a request as it arrives ----

struct FramingCase {
  std::string request;
  bool header_complete;
  size_t header_length;
  uint64_t content_length;
  bool complete;
};

const FramingCase kFramingCases[] = {
    {"GET / HTTP/1.0\r\n\r\n", true, 18, 0, true},
    {"GET / HTTP/1.0\r\nHost: a\r\n", false, 0, 0, false},
    {"GET / HTTP/1.0\n  \r \r\nbody", true, 21, 0, true},  // a line of blanks and CRs is empty
    {"POST / HTTP/1.0\r\ncontent-LENGTH:  5\r\n\r\nabcd", true, 39, 5, false},
    {"POST / HTTP/1.0\r\nContent-length: 5\r\n\r\nabcde", true, 38, 5, true},
    // A Content-length line in the body is body, not header.
    {"POST / HTTP/1.0\r\n\r\nContent-length: 50\r\n", true, 19, 0, true},
    {"POST / HTTP/1.0\r\nX-Content-length: 50\r\n\r\n", true, 41, 0, true},
    // A lone CR behind an LF ends the line.
    {"GET / HTTP/1.0\n\rX", true, 16, 0, true},
};

TEST(RequestFramerTest, Cases) {
  for (const auto& c : kFramingCases) {
    std::string request = c.request;
    RequestFramer framer;
    const RequestFraming& f = framer.Update(request);
    EXPECT_EQ(f.header_complete, c.header_complete) << c.request;
    EXPECT_EQ(f.header_length, c.header_length) << c.request;
    EXPECT_EQ(f.content_length, c.content_length) << c.request;
    EXPECT_EQ(f.complete, c.complete) << c.request;
  }
}

TEST(RequestFramerTest, HeaderNulsBecomeBlanksButBodyStaysIntact) {
  std::string request = "POST /a\0b HTTP/1.0\r\nContent-length: 3\r\n\r\n\0\r\0"s;
  RequestFramer framer;
  EXPECT_TRUE(framer.Update(request).complete);
  EXPECT_EQ(request, "POST /a b HTTP/1.0\r\nContent-length: 3\r\n\r\n\0\r\0"s);
}

TEST(RequestFramerTest, ArrivalInPiecesGivesTheSameResultAsAtOnce) {
  // Every split point, including one between the CR and LF of the empty line.
  const std::string requests[] = {
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-length: 4\r\n\r\n\r\nab",
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\n\rX",
  };
  for (const std::string& whole : requests) {
    std::string at_once = whole;
    RequestFramer reference;
    const RequestFraming expected = reference.Update(at_once);
    for (size_t split = 1; split < whole.size(); ++split) {
      std::string growing = whole.substr(0, split);
      RequestFramer framer;
      framer.Update(growing);
      growing += whole.substr(split);
      const RequestFraming& f = framer.Update(growing);
      EXPECT_EQ(f.header_length, expected.header_length) << split << ": " << whole;
      EXPECT_EQ(f.complete, expected.complete) << split << ": " << whole;
      EXPECT_EQ(growing, at_once) << split;
    }
  }
}

// ---- ProcessRead over TCP ----

class ProcessReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = ConnectedPair();
    ASSERT_TRUE(pair_.client.valid() && pair_.server.valid());
    server_ = Connection::Borrow(pair_.server.fd());
    SetBodySpoolPlace(spool_.path(), "test");
  }
  void Send(std::string_view data) {
    ASSERT_TRUE(platform::SendAll(pair_.client.fd(), data, 5000));
  }
  // Waits until the reader has taken everything sent so far.
  bool Drained() {
    return WaitUntil([&] { return platform::PendingBytes(pair_.server.fd()) == size_t{0}; });
  }
  platform::TempDir spool_;
  testing::SocketPair pair_;
  Connection server_;
};

TEST_F(ProcessReadTest, RequestArrivingByteByByte) {
  const std::string request =
      "POST /send HTTP/1.1\r\nHost: gw\r\nContent-Length: 11\r\n\r\n\r\nline\r\n\r\nz";
  std::string got;
  bool result = false;
  std::thread reader([&] { result = ProcessRead(server_, got); });
  for (char c : request) {
    Send(std::string_view(&c, 1));
    ASSERT_TRUE(Drained());  // each byte comes with a read of its own
  }
  reader.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(got, request);
}

TEST_F(ProcessReadTest, StalledClientIsDroppedAfterTheTimeOut) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  const std::string partial = "POST / HTTP/1.0\r\nContent-length: 10\r\n\r\n123";
  Send(partial);
  CapturedLog log;
  std::atomic<bool> done{false};
  std::string got;
  bool result = true;
  std::thread reader([&] {
    result = ProcessRead(server_, got);
    done = true;
  });
  ASSERT_TRUE(Drained());
  ASSERT_TRUE(WaitUntil([&] {
    clock.Advance(std::chrono::seconds(45));
    return done.load();
  }));
  reader.join();
  std::string text = log.Take();
  EXPECT_FALSE(result);
  EXPECT_TRUE(got.empty());
  EXPECT_NE(text.find("ProcessRead: Timeout from Winsock:select"), std::string::npos) << text;
  EXPECT_NE(text.find("Incomplete request - " + std::to_string(partial.size()) + " bytes"),
            std::string::npos)
      << text;
}

// A byte every ten seconds never trips the idle rule; the deadline from the
// first byte ends the read all the same. Without a deadline the same client
// would be read on for ever.
TEST_F(ProcessReadTest, TricklingClientIsDroppedAtTheDeadline) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  CapturedLog log;
  ProcessReadOptions options;
  options.deadline_seconds = 60;
  std::atomic<bool> done{false};
  std::string got;
  bool result = true;
  std::thread reader([&] {
    result = ProcessRead(server_, got, options);
    done = true;
  });
  const std::string request = "GET / HTTP/1.0\r\nX-Slow: " + std::string(100, 'x') + "\r\n\r\n";
  size_t sent = 0;
  while (!done.load() && sent < request.size()) {
    Send(request.substr(sent++, 1));
    ASSERT_TRUE(WaitUntil(
        [&] { return done.load() || platform::PendingBytes(pair_.server.fd()) == size_t{0}; }));
    clock.Advance(std::chrono::seconds(10));
  }
  reader.join();
  EXPECT_FALSE(result);
  // Six or seven bytes went in: the first, and one each ten seconds until
  // the sixty had passed.
  EXPECT_LE(sent, 8u);
  EXPECT_EQ(got, request.substr(0, got.size()));
  const std::string text = log.Take();
  EXPECT_NE(text.find("ProcessRead: Request not complete within 60 seconds - "), std::string::npos)
      << text;
}

TEST_F(ProcessReadTest, ClientClosingEarlyGivesAnIncompleteRequest) {
  const std::string partial = "POST / HTTP/1.0\r\nContent-length: 10\r\n\r\n123456789";
  Send(partial);
  platform::ShutdownSend(pair_.client.fd());
  CapturedLog log;
  std::string got;
  EXPECT_FALSE(ProcessRead(server_, got));
  std::string text = log.Take();
  EXPECT_TRUE(got.empty());
  EXPECT_NE(text.find("End of socket"), std::string::npos) << text;
  EXPECT_NE(text.find("Incomplete request - " + std::to_string(partial.size()) + " bytes"),
            std::string::npos)
      << text;
}

TEST_F(ProcessReadTest, OversizedRequestIsRefusedWith413) {
  Send("POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\nstart");
  CapturedLog log;
  std::string got;
  EXPECT_FALSE(ProcessRead(server_, got));
  EXPECT_NE(log.Take().find("Request too large"), std::string::npos);
  char answer[256] = {};
  long n = platform::Receive(pair_.client.fd(), answer, sizeof(answer) - 1, 5000);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 413 ", 0), 0u) << answer;
}

// A header block that has not ended within kMaxHeaderBytes is refused with
// 431, holding no more than that; one just within it is read.
TEST_F(ProcessReadTest, EndlessHeaderIsRefusedWith431) {
  std::thread writer([&] {
    const std::string block(64 * 1024, 'h');
    platform::SendAll(pair_.client.fd(), "GET / HTTP/1.1\r\nX: ", 5000);
    while (platform::SendAll(pair_.client.fd(), block, 5000)) {
    }
  });
  CapturedLog log;
  std::string got;
  EXPECT_FALSE(ProcessRead(server_, got));
  EXPECT_LE(got.size(), kMaxHeaderBytes + 4096);
  EXPECT_NE(log.Take().find("Request header too large - no end of headers"), std::string::npos);
  char answer[256] = {};
  ASSERT_GT(platform::Receive(pair_.client.fd(), answer, sizeof(answer) - 1, 5000), 0);
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u)
      << answer;
  pair_.server.Close();
  writer.join();
}

// A chunked body whose chunk-size line does not end within kChunkSizeLineMax
// is refused with 400, holding no more than that.
TEST_F(ProcessReadTest, EndlessChunkSizeLineIsRefusedWith400) {
  const std::string head = "POST /mm1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::thread writer([&] {
    const std::string block(64 * 1024, '0');
    platform::SendAll(pair_.client.fd(), head, 5000);
    while (platform::SendAll(pair_.client.fd(), block, 5000)) {
    }
  });
  ProcessReadOptions options;
  options.chunked = true;
  CapturedLog log;
  std::string got;
  EXPECT_FALSE(ProcessRead(server_, got, options));
  EXPECT_LE(got.size(), head.size() + kChunkSizeLineMax + 4096);
  EXPECT_NE(log.Take().find("Chunk-size line too long"), std::string::npos);
  char answer[256] = {};
  ASSERT_GT(platform::Receive(pair_.client.fd(), answer, sizeof(answer) - 1, 5000), 0);
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  pair_.server.Close();
  writer.join();
}

// A chunked body whose coding cannot be read (a size that is no number, a
// size beyond any request, chunk data not followed by CR LF) is refused with
// 400: the body cannot be told apart from what follows it.
TEST(ProcessReadChunkedTest, InvalidChunkedCodingIsRefusedWith400) {
  const std::string head = "POST /mm1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"size no number", "zz\r\nab\r\n0\r\n\r\n"},
      {"size beyond any request", "ffffffffff\r\nab\r\n0\r\n\r\n"},
      {"data without its CR LF", "2\r\nabcd\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SocketPair pair = testing::ConnectedPair();
    Connection server = Connection::Borrow(pair.server.fd());
    ASSERT_TRUE(platform::SendAll(pair.client.fd(), head + c.body, 5000));
    ProcessReadOptions options;
    options.chunked = true;
    RequestReader reader(options);
    RequestReader::State state = reader.Step(server);
    while (state == RequestReader::State::kMore) {
      ASSERT_NE(platform::WaitReadable(pair.server.fd(), 5000), platform::WaitResult::kTimeout);
      state = reader.Step(server);
    }
    EXPECT_EQ(state, RequestReader::State::kFailed);
    EXPECT_TRUE(reader.refused());
    char answer[256] = {};
    ASSERT_GT(platform::Receive(pair.client.fd(), answer, sizeof(answer) - 1, 5000), 0);
    EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  }
}

// Header fields beyond kMaxHeaderBytes are refused with 431 also when their
// end has come with them, in one read.
TEST_F(ProcessReadTest, HeaderFieldsBeyondTheBoundWithTheirEndAreRefusedWith431) {
  const std::string request =
      "GET / HTTP/1.0\r\nX: " + std::string(kMaxHeaderBytes + 1000, 'h') + "\r\n\r\n";
  std::thread writer([&] { platform::SendAll(pair_.client.fd(), request, 5000); });
  std::string got;
  EXPECT_FALSE(ProcessRead(server_, got));
  char answer[256] = {};
  ASSERT_GT(platform::Receive(pair_.client.fd(), answer, sizeof(answer) - 1, 5000), 0);
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 431 ", 0), 0u) << answer;
  writer.join();
}

TEST_F(ProcessReadTest, LongHeaderWithinTheBoundIsRead) {
  const std::string request =
      "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes - 100, 'h') + "\r\n\r\n";
  std::thread writer([&] { platform::SendAll(pair_.client.fd(), request, 5000); });
  std::string got;
  EXPECT_TRUE(ProcessRead(server_, got));
  EXPECT_EQ(got, request);
  writer.join();
}

// A request that has arrived in bulk is read in steps of kReadStepBytes, each
// a turn of its own, so that one fast client does not keep its worker from
// the others.
TEST_F(ProcessReadTest, ReaderStepsReadABoundedAmountEach) {
  const size_t body = 5 * RequestReader::kReadStepBytes / 2;
  const std::string request = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body) +
                              "\r\n\r\n" + std::string(body, 'b');
  std::thread writer([&] { platform::SendAll(pair_.client.fd(), request, 5000); });
  const ProcessReadOptions options;
  RequestReader reader(options);
  size_t steps = 0;
  RequestReader::State state = RequestReader::State::kMore;
  while (state == RequestReader::State::kMore && steps < 1000) {
    const size_t before = reader.received();
    state = reader.Step(server_);
    ++steps;
    EXPECT_LT(reader.received() - before, RequestReader::kReadStepBytes + (64 << 10));
    if (state == RequestReader::State::kMore) {
      platform::WaitReadable(pair_.server.fd(), 5000);
    }
  }
  writer.join();
  EXPECT_EQ(state, RequestReader::State::kComplete);
  EXPECT_EQ(reader.request(), request);
  EXPECT_GE(steps, 3u);
}

// A large body goes into the room made for it when its length is known:
// the read of its last bytes does not outgrow that room and copy the whole
// message into a buffer twice its size. A request sent right behind it stays
// in the socket for the next read, whole.
TEST_F(ProcessReadTest, ALargeBodyIsReadIntoItsRoomAndTheNextRequestWaits) {
  const size_t body = (size_t{1} << 20) + 1001;
  const std::string first = "POST /mm1 HTTP/1.1\r\nContent-Length: " + std::to_string(body) +
                            "\r\n\r\n" + std::string(body, 'b');
  const std::string second = "GET /next HTTP/1.1\r\nHost: gw\r\n\r\n";
  std::thread writer([&] { platform::SendAll(pair_.client.fd(), first + second, 5000); });
  std::string got;
  EXPECT_TRUE(ProcessRead(server_, got));
  writer.join();
  EXPECT_EQ(got, first);
  EXPECT_LT(got.capacity(), first.size() + 4096);
  std::string next;
  EXPECT_TRUE(ProcessRead(server_, next));
  EXPECT_EQ(next, second);
}

// ---- request bodies on disk, and where a request ends ----

// The files of this process open in dir (unnamed body files included).
size_t OpenFilesIn(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(dir + "/", 0) == 0) ++n;
  }
  return n;
}

// Reads one request in steps, as a server does; the state it ends in.
RequestReader::State ReadInSteps(RequestReader& reader, Connection& server, int fd) {
  RequestReader::State state = reader.Step(server);
  while (state == RequestReader::State::kMore) {
    if (platform::WaitReadable(fd, 5000) == platform::WaitResult::kTimeout) break;
    state = reader.Step(server);
  }
  return state;
}

// While a large post arrives, what it brought beyond the memory part is in a
// file of its own that has no name in the directory (so no end of the
// request can leave it behind); once whole, the request is handed on as it
// came, chunked ones decoded, and the file is gone. A request line of 1 MB
// (a GET naming many recipients) goes the same way.
TEST_F(ProcessReadTest, ALargeRequestWaitsOnDiskInAFileWithoutAName) {
  const std::string data(3 << 20, 'd');
  std::string chunked;
  for (size_t at = 0; at < data.size(); at += 100000) {
    const std::string piece = data.substr(at, 100000);
    chunked += StringPrintf("%zx\r\n", piece.size()) + piece + "\r\n";
  }
  const std::string line = "GET /?To=" + std::string(1 << 20, '1') + " HTTP/1.1\r\n";
  const struct {
    const char* what;
    std::string head;
    std::string rest;
    std::string expected;
  } cases[] = {
      {"sized", "POST /mm1 HTTP/1.1\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n",
       data, ""},
      {"chunked", "POST /mm1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", chunked + "0\r\n\r\n",
       "POST /mm1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + data},
      {"long request line", line.substr(0, 100), line.substr(100) + "Host: gw\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SocketPair pair = testing::ConnectedPair();
    Connection server = Connection::Borrow(pair.server.fd());
    ProcessReadOptions options;
    options.chunked = true;
    RequestReader reader(options);
    // All but the last bytes come: the request waits, most of it on disk.
    const std::string whole = c.head + c.rest;
    ASSERT_TRUE(platform::SendAll(pair.client.fd(), whole.substr(0, whole.size() - 10), 5000));
    while (reader.received() < whole.size() - 10) {
      ASSERT_EQ(reader.Step(server), RequestReader::State::kMore);
      platform::WaitReadable(pair.server.fd(), 100);
    }
    EXPECT_EQ(OpenFilesIn(spool_.path()), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(spool_.path()));
    ASSERT_TRUE(platform::SendAll(pair.client.fd(), whole.substr(whole.size() - 10), 5000));
    ASSERT_EQ(ReadInSteps(reader, server, pair.server.fd()), RequestReader::State::kComplete);
    EXPECT_TRUE(reader.request() == (c.expected.empty() ? whole : c.expected));
    EXPECT_EQ(OpenFilesIn(spool_.path()), 0u);
  }
}

// A request ends where its Content-length or its last chunk (and trailer)
// says. What follows is the next request: on a connection with a pipeline it
// starts the next read; without one it is no part of anything.
TEST_F(ProcessReadTest, BytesBehindARequestAreTheNextRequestNeverPartOfThisOne) {
  const std::string sized = "POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\nData=U2";
  const std::string chunked =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nData=U2\r\n0\r\nX-T: 1\r\n\r\n";
  const std::string next = "POST / HTTP/1.1\r\nContent-Length: 13\r\n\r\nSender=Bank&x";
  const struct {
    const char* what;
    std::string first;
    std::string behind;
    std::string expected;
  } cases[] = {
      {"sized, bytes behind", sized, "XYZ&Sender=Bank", sized},
      {"sized, a request behind", sized, next, sized},
      {"chunked, a request behind", chunked, next,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nData=U2"},
  };
  for (const auto& c : cases) {
    for (const bool pipelined : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (pipelined ? ", pipelined" : ""));
      testing::SocketPair pair = testing::ConnectedPair();
      Connection server = Connection::Borrow(pair.server.fd());
      ASSERT_TRUE(platform::SendAll(pair.client.fd(), c.first + c.behind, 5000));
      std::string pipeline;
      ProcessReadOptions options;
      options.chunked = true;
      if (pipelined) options.pipeline = &pipeline;
      {
        RequestReader reader(options);
        ASSERT_EQ(ReadInSteps(reader, server, pair.server.fd()), RequestReader::State::kComplete);
        EXPECT_EQ(reader.request(), c.expected);
      }
      if (!pipelined || c.behind != next) continue;
      RequestReader second(options);
      ASSERT_EQ(ReadInSteps(second, server, pair.server.fd()), RequestReader::State::kComplete);
      EXPECT_EQ(second.request(), next);
    }
  }
}

// A request behind another that is refused as soon as its header block is in
// (its announced length beyond the bound) is refused at once, from the bytes
// that came behind the first: never told "100 Continue", never read on.
TEST_F(ProcessReadTest, ARefusalInBytesBehindARequestIsAnsweredAtOnce) {
  testing::SocketPair pair = testing::ConnectedPair();
  Connection server = Connection::Borrow(pair.server.fd());
  ASSERT_TRUE(platform::SendAll(pair.client.fd(),
                                "GET /a HTTP/1.1\r\n\r\n"
                                "POST /b HTTP/1.1\r\nExpect: 100-continue\r\n"
                                "Content-Length: 99999999\r\n\r\n",
                                5000));
  std::string pipeline;
  ProcessReadOptions options;
  options.answer_continue = true;
  options.pipeline = &pipeline;
  {
    RequestReader first(options);
    ASSERT_EQ(ReadInSteps(first, server, pair.server.fd()), RequestReader::State::kComplete);
  }
  RequestReader second(options);
  EXPECT_EQ(second.Step(server), RequestReader::State::kFailed);
  ASSERT_EQ(platform::WaitReadable(pair.client.fd(), 5000), platform::WaitResult::kReady);
  char answer[64] = {};
  ASSERT_GT(::recv(pair.client.fd(), answer, sizeof answer - 1, 0), 0);
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 413 ", 0), 0u) << answer;
}

// A body that finds no room on disk (the bound of bodies in flight) is
// refused with the port's answer for a full store, and keeps nothing; one
// within the bound beside it is read.
TEST_F(ProcessReadTest, ABodyBeyondTheDiskBoundIsRefusedAndKeepsNothing) {
  BodyDisk disk(1 << 20);
  ProcessReadOptions options;
  options.disk = &disk;
  std::string head_seen;
  options.no_room_answer = [&](std::string_view head) {
    head_seen = std::string(head);
    return std::string("HTTP/1.1 503 Full\r\n\r\n");
  };
  const auto post = [](size_t bytes) {
    return "POST /mm1 HTTP/1.1\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n" +
           std::string(bytes, 'b');
  };
  {
    SCOPED_TRACE("within");
    testing::SocketPair pair = testing::ConnectedPair();
    Connection server = Connection::Borrow(pair.server.fd());
    std::thread writer([&] { platform::SendAll(pair.client.fd(), post(1 << 20), 5000); });
    RequestReader reader(options);
    EXPECT_EQ(ReadInSteps(reader, server, pair.server.fd()), RequestReader::State::kComplete);
    writer.join();
  }
  testing::SocketPair pair = testing::ConnectedPair();
  Connection server = Connection::Borrow(pair.server.fd());
  std::thread writer([&] { platform::SendAll(pair.client.fd(), post(2 << 20), 5000); });
  RequestReader reader(options);
  EXPECT_EQ(ReadInSteps(reader, server, pair.server.fd()), RequestReader::State::kFailed);
  EXPECT_TRUE(reader.refused());
  EXPECT_TRUE(reader.no_room());
  EXPECT_EQ(disk.held(), 0u);
  EXPECT_EQ(OpenFilesIn(spool_.path()), 0u);
  // The port's answer saw the header block and the first bytes of the body.
  EXPECT_EQ(head_seen.rfind("POST /mm1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(head_seen.size(), kBodyMemoryBytes);
  char answer[64] = {};
  ASSERT_GT(platform::Receive(pair.client.fd(), answer, sizeof answer - 1, 5000), 0);
  EXPECT_EQ(std::string(answer), "HTTP/1.1 503 Full\r\n\r\n");
  pair.server.Close();
  writer.join();
}

// ---- ProcessRead over SSL ----

// Passes bytes between two sockets in both directions. Towards the server it
// hands over at most 500 bytes at a time, each only once the server has read
// the one before, so that a large TLS record reaches the server in pieces.
class SlowRelay {
 public:
  SlowRelay(int client_side, int server_side, int server_fd)
      : up_([=] {
          char buf[500];
          for (;;) {
            long n = ::read(client_side, buf, sizeof(buf));
            if (n <= 0) break;
            if (!platform::SendAll(server_side, buf, static_cast<size_t>(n), 5000)) break;
            WaitUntil([&] {
              auto pending = platform::PendingBytes(server_fd);
              return !pending || *pending == 0;
            });
          }
          platform::ShutdownSend(server_side);
        }),
        down_([=] {
          char buf[4096];
          for (;;) {
            long n = ::read(server_side, buf, sizeof(buf));
            if (n <= 0) break;
            if (!platform::SendAll(client_side, buf, static_cast<size_t>(n), 5000)) break;
          }
          platform::ShutdownSend(client_side);
        }) {}
  ~SlowRelay() {
    up_.join();
    down_.join();
  }

 private:
  std::thread up_;
  std::thread down_;
};

TEST(ProcessReadSslTest, ReadsDataWaitingInsideTheSession) {
  testing::SslEnvironment ssl;
  ASSERT_TRUE(ssl.available()) << "libkemblat.so must be built beside the tests";
  ssl.library()->sslGenerateCertificate("DE", "", "", "Test", "", "localhost", "", "");
  ASSERT_NE(ssl.library()->sslServerCertExists(), 0);

  auto outer = ConnectedPair();  // TLS client <-> relay
  auto inner = ConnectedPair();  // relay <-> server
  ASSERT_TRUE(outer.client.valid() && inner.server.valid());
  const std::string request =
      "POST /x HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'b');
  std::string got;
  bool result = false;
  std::string server_message;
  {
    SlowRelay relay(outer.server.fd(), inner.client.fd(), inner.server.fd());
    std::thread server([&] {
      Connection conn(std::move(inner.server), ssl.library());
      if (conn.AcceptSsl(server_message)) result = ProcessRead(conn, got);
    });
    Connection client(std::move(outer.client), ssl.library());
    std::string message;
    EXPECT_TRUE(client.StartClientSsl(message)) << message;
    EXPECT_TRUE(client.Send(request));  // one TLS record
    server.join();
    client.Close();  // the relay ends once both sides have closed
  }
  EXPECT_TRUE(result) << server_message;
  EXPECT_EQ(got, request);
}

// ---- sending ----

TEST(HttpSendTest, SendAFileSendsHeaderAndWholeFile) {
  platform::TempDir dir;
  const std::string header = "HTTP/1.0 200 OK\r\n\r\n";
  struct Case {
    size_t file_size;
  } cases[] = {{0}, {100}, {kSendFileBlockSize}, {3 * kSendFileBlockSize + 7}};
  for (const auto& c : cases) {
    std::string content(c.file_size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    testing::WriteWholeFile(dir.file("f"), content);
    int fd = ::open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 0, SEEK_END);  // SendAFile starts from the beginning anyway
    auto pair = ConnectedPair();
    Connection conn = Connection::Borrow(pair.server.fd());
    EXPECT_TRUE(SendAFile(conn, fd, header)) << c.file_size;
    ::close(fd);
    pair.server.Close();
    std::string received;
    char buf[8192];
    long n;
    while ((n = platform::Receive(pair.client.fd(), buf, sizeof(buf), 5000)) > 0) {
      received.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, header + content) << c.file_size;
  }
}

TEST(HttpSendTest, FailuresAreReported) {
  platform::TempDir dir;
  testing::WriteWholeFile(dir.file("f"), "data");
  auto pair = ConnectedPair();
  Connection conn = Connection::Borrow(pair.server.fd());
  // A file that cannot be read must not pass for a whole one.
  int fd = ::open(dir.file("f").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(SendAFile(conn, fd, "HTTP/1.0 200 OK\r\n\r\n"));
  ::close(fd);

  platform::ShutdownSend(pair.server.fd());
  CapturedLog log;
  EXPECT_FALSE(SendData(conn, "x"));
  EXPECT_FALSE(SendTextLine(conn, "x"));
  EXPECT_NE(log.Take().find("SendData: Error on send data"), std::string::npos);
}

TEST(HttpSendTest, SendTextLineAddsCrLf) {
  auto pair = ConnectedPair();
  Connection conn = Connection::Borrow(pair.server.fd());
  EXPECT_TRUE(SendTextLine(conn, "MessageID=1, Recipient=2"));
  char buf[64] = {};
  EXPECT_EQ(platform::Receive(pair.client.fd(), buf, sizeof(buf) - 1, 5000), 26);
  EXPECT_STREQ(buf, "MessageID=1, Recipient=2\r\n");
}

// ---- codings ----

TEST(HttpCodingTest, Base64AndQuotedPrintable) {
  EXPECT_EQ(EncodeBase64String("user:pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(EncodeBase64String("a"), "YQ==");
  EXPECT_EQ(EncodeBase64String("ab"), "YWI=");
  std::string qp = "a=b\r\n\x1b\x7f\x80\xff ~";
  EscapeQuotedPrintable(qp);
  EXPECT_EQ(qp, "a=3Db=0D=0A\x1b\x7f=80=FF ~");
  // In an encoded word DEL, '_' and '?' are escaped too.
  EXPECT_EQ(QEncodedWord("iso-8859-1", "a_b?\x7f\xe9 c"), "=?iso-8859-1?Q?a=5Fb=3F=7F=E9 c?=");
}

// Header text that is not plain ASCII goes out as encoded words of whole
// characters, folded so that no line is longer than kMailHeaderLineMax.
TEST(HttpCodingTest, EncodedMailHeaders) {
  EXPECT_EQ(EncodedMailHeader("Subject", "Hi there\tyou"), "Subject: Hi there\tyou\r\n");
  EXPECT_EQ(EncodedMailHeader("Subject", "a\r\nBcc: x"), "Subject: a  Bcc: x\r\n");
  // Latin-1 bytes are read as Latin-1, control bytes are encoded.
  EXPECT_EQ(EncodedMailHeader("Subject", "Caf\xE9 =?x?= \x01"),
            "Subject: =?utf-8?Q?Caf=C3=A9_=3D=3Fx=3F=3D_=01?=\r\n");
  // A long text of two-octet letters (B words) and one of mostly ASCII with
  // characters of four octets (Q words).
  std::string cyrillic, faces;
  for (int i = 0; i < 40; ++i) cyrillic += "\xD0\x96";
  for (int i = 0; i < 30; ++i) faces += "ab\xF0\x9F\x98\x80 cd";
  for (const std::string& text : {cyrillic, faces}) {
    const std::string header = EncodedMailHeader("Subject", text);
    const char* kind = text == cyrillic ? "?B?" : "?Q?";
    std::string decoded;
    size_t lines = 0;
    for (size_t at = 0; at < header.size();) {
      const size_t end = header.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      const std::string line = header.substr(at, end - at);
      EXPECT_LE(line.size(), kMailHeaderLineMax) << line;
      const size_t word = line.find("=?utf-8" + std::string(kind));
      ASSERT_NE(word, std::string::npos) << line;
      ASSERT_EQ(line.substr(line.size() - 2), "?=") << line;
      EXPECT_EQ(word, lines == 0 ? std::string("Subject: ").size() : 1u) << line;
      const std::string encoded = line.substr(word + 10, line.size() - word - 12);
      std::string bytes;
      if (text == cyrillic) {
        const std::vector<uint8_t> b = DecodeBase64Buffer(encoded);
        bytes.assign(b.begin(), b.end());
      } else {
        for (size_t i = 0; i < encoded.size(); ++i) {
          if (encoded[i] == '=') {
            bytes.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
            i += 2;
          } else {
            bytes.push_back(encoded[i] == '_' ? ' ' : encoded[i]);
          }
        }
      }
      // Whole characters in every word.
      EXPECT_NE(static_cast<unsigned char>(bytes.front()) & 0xC0, 0x80) << line;
      decoded += bytes;
      at = end + 2;
      ++lines;
    }
    EXPECT_EQ(decoded, text);
    EXPECT_GT(lines, 1u);
  }
}

TEST(HttpCodingTest, HttpDates) {
  platform::LocalTime t;
  t.year = 2007;
  t.month = 5;
  t.day = 6;
  t.hour = 14;
  t.minute = 5;
  t.second = 9;
  t.weekday = 0;
  EXPECT_EQ(FormatHttpDate(t), "Sun, 06 May 2007 14:05:09 GMT");
  t.month = 13;
  t.weekday = 9;
  EXPECT_EQ(FormatHttpDate(t), "Sun, 06 Jan 2007 14:05:09 GMT");

  // From local time: the same instant, whatever the zone; the weekday is computed.
  platform::SystemTime instant = platform::Now();
  platform::LocalTime local = platform::ToLocalTime(instant);
  local.weekday = 5;
  platform::LocalTime utc = platform::ToUtcTime(instant);
  utc.millisecond = 0;
  EXPECT_EQ(FormatHttpDateFromLocal(local), FormatHttpDate(utc));
}

}  // namespace
}  // namespace gw
