// The relay's housekeeping, run by the main loop on its own thread (the
// conversions to SMS, which wait for the gateway, in a thread of their own):
//
// each hour   PurgeOldMessageData  date directories of the store older than
//                                  [PLENKO] DataRetainDays (30)
//             PurgeOldLogs         PLENKO-YYYYMMDD.LOG traffic logs older than
//                                  LogRetainDays (30)
//             PurgeOldMmsSmsData   files of the MMS-to-SMS store created more
//                                  than DataRetainDays (15) ago, and the
//                                  directories left empty that no delivery
//                                  is filling
// each minute ExpireDynamicLinks   retrieval files of messages that every
//                                  recipient has fetched, ExpireDynamicLinks
//                                  minutes after the status file last changed
//             RetryMMSNotifications  notifications sent again as SMS to phones
//                                  that have not fetched their message
//             ConvertUndeliveredMessagesToSMS  messages still undelivered
//                                  after UndeliverableRouteToSMSTimeout minutes
//                                  handed to the SMS route
//
// The store is DataDir/YYYYMMDD/HH/ with XXXXXXXX.MMS, its status file
// XXXXXXXX.INI (relay/core/message_status.h), and the retrieval files
// XXXXXXXX.wml, XXXXXXXX.hdr and a directory XXXXXXXX of adapted parts.
// Only entries of exactly that shape are ever deleted: date directories of
// eight digits, hour directories of two, and the files of a message's own
// name; symbolic links are removed as links, never followed. Settings are
// read at each run. Ages of dated directories and logs are counted in
// calendar days. What cannot be deleted stays for the next run.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/clock.h"

namespace gw {

inline constexpr unsigned kDefaultDataRetainDays = 30;
inline constexpr unsigned kDefaultMmsSmsRetainDays = 15;
inline constexpr unsigned kDefaultRelayLogRetainDays = 30;
inline constexpr unsigned kDefaultNotifyRetryDelay = 15;
inline constexpr unsigned kDefaultUndeliverableTimeout = 120;
// Longest age or delay the jobs count with, in minutes (a hundred years): a
// larger setting means the same, and never wraps round to a short one.
inline constexpr uint64_t kMaxAgeMinutes = uint64_t{100} * 366 * 1440;
// A notification PDU up to this many hexadecimal characters is sent again as
// one message; a longer one in segments of kNotifySegmentHex.
inline constexpr size_t kNotifySingleHexMax = 266;
inline constexpr size_t kNotifySegmentHex = 256;
// Longest [NotifyPDU] value read.
inline constexpr size_t kNotifyPduMax = 2048;

// The settings of the notification retries.
struct NotifyRetrySettings {
  unsigned attempts = 0;    // NotifyRetryAttempts; 0 = off
  unsigned delay = 15;      // NotifyRetryDelay, minutes
  unsigned multiplier = 1;  // NotifyRetryDelayMultiplier
  unsigned max_delay = 0;   // NotifyRetryDelayMax; 0 = no cap
};
// Minutes to wait after a message's n-th retry (0: after storing) before the
// next: delay x multiplier x (n + 1), capped at max_delay and kMaxAgeMinutes.
uint64_t NotifyRetryDelayMinutes(const NotifyRetrySettings& settings, unsigned retries_done);

// The jobs, with the relay's settings, directories and stop flag.
void PurgeOldMessageData();
void PurgeOldLogs();
void PurgeOldMmsSmsData();
// Days the MMS-to-SMS store keeps a message: DataRetainDays, 15 by default.
unsigned MmsSmsRetainDays();
void ExpireDynamicLinks();
// Also queues, every time and before the retries, the notifications held in
// NOTIFYHOLD for want of a free segment name (QueueHeldNotifications).
void RetryMMSNotifications();
void QueueHeldNotifications();
// A conversion whose SMS could not be handed to the gateway is not counted
// as done: it is made again on the next runs, kSmsConversionAttempts in
// all, and the message is marked scanned only once every conversion of it
// was handed over or has spent its tries. Each recipient's state is kept in
// the status file's section kSmsConversionSection: "Converted", or the
// number of tries that failed.
inline constexpr unsigned kSmsConversionAttempts = 5;
inline constexpr const char* kSmsConversionSection = "SMSConversion";
void ConvertUndeliveredMessagesToSMS();

// The same jobs on a given store, for the relay and its tests.
void PurgeOldMessageDataIn(const std::string& data_dir, unsigned retain_days);
void ExpireDynamicLinksIn(const std::string& data_dir, unsigned minutes,
                          const std::atomic<bool>& stop);
void RetryMMSNotificationsIn(const std::string& data_dir, const NotifyRetrySettings& settings,
                             const std::atomic<bool>& stop);
void ConvertUndeliveredMessagesIn(const std::string& data_dir, std::string_view route,
                                  unsigned timeout_minutes, const std::atomic<bool>& stop);

}  // namespace gw
