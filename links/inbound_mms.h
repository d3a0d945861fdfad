// Retrieval of announced MMS: a worker per MMSINQ directory takes each
// retrieval record (*.Q, written by the inbound workers for an MMS
// notification), fetches the message from the operator's MMS server named in
// it, over plain HTTP or, when the link names a WAP gateway, as WSP through
// that gateway (over the link's dial-up or GPRS connection when it names
// one), acknowledges it when the link has an MMSURL, and hands it over
// (stored for applications, or routed on to the relay). Failed fetches are retried
// with a delay of one more minute per failure (at most 15) for a day; then the
// record is set aside as *.BAD with an alert. Whoever sent the notification
// named its location: one at the web port of this host's gateway or relay
// (on any of this host's addresses, redirects included; through a WAP
// gateway on this host, as the location reads) is never fetched, and its
// record is set aside at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "links/mms_in_queue.h"
#include "platform/os/clock.h"
#include "wsp/host/wsp_host.h"

namespace gw {

// Widths kept of the record's keys.
inline constexpr size_t kMmsInToMax = 149;
inline constexpr size_t kMmsInModemMax = 249;
inline constexpr size_t kMmsInLocationMax = 249;
inline constexpr size_t kMmsInNotificationHexMax = 1010;
// Longest MMSURL and MMSRouting settings.
inline constexpr size_t kMmsUrlMax = 249;
// Retry delay: the failure count in minutes, at most this many.
inline constexpr uint32_t kMmsRetryDelayMaxMinutes = 15;
// A record whose first failure is older than this is set aside.
inline constexpr uint32_t kMmsRetryLifetimeMinutes = 1440;
// Largest record read; a larger one is set aside.
inline constexpr size_t kMmsInRecordMax = 64 * 1024;
inline constexpr const char* kMmsInLockName = "MMSINQ.LCK";
inline constexpr const char* kMmsContentTypeName = "application/vnd.wap.mms-message";

// One retrieval record. Times are local; one that is not 14 digits reads as
// 2000-01-01 00:00:00.
struct MmsInQueueRecord {
  std::string to;
  std::string modem_name;
  std::string content_location;
  std::vector<uint8_t> notification;
  uint32_t retry_count = 0;
  platform::LocalTime last_retry_time;
  platform::LocalTime first_attempt_time;
};

// Reads the keys after the "[MMSINQ]" line, up to the next section.
MmsInQueueRecord ParseMmsInQueueRecord(std::string_view text);

enum class RetryGate {
  kDue,      // attempt now
  kNotDue,   // the delay since the last failure has not passed
  kExpired,  // first failure more than a day ago: set aside
};
RetryGate CheckRetryGate(const MmsInQueueRecord& record, const platform::LocalTime& now);

// The record text with the retry keys rewritten for one more failure at now:
// FirstAttemptTime added at the first failure, RetryCount and LastRetryTime
// replaced, the text after them cut.
std::string RecordWithRetry(std::string_view text, uint32_t retry_count,
                            const platform::LocalTime& now);

// The m-notifyresp-ind for the notification: its Transaction-Id (or
// "unknown"), MMS version 1.0, status Retrieved or Rejected, report allowed.
std::vector<uint8_t> BuildNotifyRespInd(std::span<const uint8_t> notification, bool rejected);

// What a fetch through the WAP gateway answered (HTTP text made from the WSP
// reply): the first character of the status code ('\0' when there is
// none), the Content-type of the header block (has_type false when the block
// has none) and where the body starts.
struct WapAnswer {
  char status = '\0';
  bool has_type = false;
  std::string content_type;
  size_t body_offset = 0;
};
WapAnswer ParseWapAnswer(std::string_view answer);

// What a worker keeps from record to record: the modem it holds and the
// dial-up connection brought up on it.
struct InboundMmsWorker {
  DialUpHold dial_up;
};

// One scan of the worker's directory: every due record is attempted. The
// number of messages handled.
unsigned ScanMMSInQueue(InboundMmsWorker& worker, std::string_view modem_name);
// The same for a worker that holds nothing between scans.
unsigned ScanMMSInQueue(std::string_view modem_name);

// Starts a worker for the link's directory unless one runs there.
void StartInboundMMSThread(std::string_view modem_name);

// The worker: scans its directory until the gateway stops. Ends at once when
// another worker holds the directory's lock.
void ThreadProcessInboundMMS(std::string_view modem_name);

}  // namespace gw
