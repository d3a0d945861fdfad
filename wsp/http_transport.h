// Plain HTTP over a TCP socket for proxy mode: sending a request whole and
// reading one complete response, with interim responses dropped and chunked
// framing removed. Log lines go to the library's log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varsk {

// A response is given up after this long without data.
inline constexpr int kResponseIdleSeconds = 120;
// A send is given up when the socket takes no data for this long.
inline constexpr int kSendTimeoutSeconds = 120;
// Largest response read into memory.
inline constexpr size_t kMaxProxyResponse = 16u * 1024 * 1024;
// First size of the response buffer.
inline constexpr size_t kResponseInitialSize = 4096;

// Sends every octet; false (logged "Error on send data %u" with the error
// number under "SendData") when a send fails, returns 0 or the socket takes
// nothing for kSendTimeoutSeconds.
bool SendData(int socket, std::string_view data);

// Poll result for reading on the socket: positive when data or a close is
// pending, 0 on time-out, -1 on error.
int WaitReadable(int socket, int seconds);

// Reads one HTTP response into response: complete when its Content-Length
// body has arrived, when its chunked body has arrived (the framing is then
// removed), at once for 204 and 304, or, without either framing, when the
// peer closes. An interim 1xx response is
// dropped. The length of the response, or 0 with response empty on failure:
// idle_seconds without data, a socket error, a close before the body is
// complete, an invalid chunked framing, or a response beyond
// kMaxProxyResponse. Logged under "HttpResponseWait".
size_t HttpResponseWait(int socket, std::string& response, int idle_seconds = kResponseIdleSeconds);

// Whether the socket still has a peer that has not closed its side.
bool IsConnectionAlive(int socket);

}  // namespace varsk
