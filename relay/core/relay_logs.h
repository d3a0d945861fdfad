// The relay's logs:
//   PLENKODEBUG.LOG       debug log in DebugLogDirectory (core DebugLog: the
//                         previous run's and the previous day's file become
//                         PLENKODEBUG.BAK; rolled over past DebugMaxSize)
//   PLENKO-YYYYMMDD.LOG   daily traffic log in LogDirectory, one line per
//                         message event:
//                         "YYYY-MM-DD hh:mm:ss,type,f1,f2,f3,f4,f5[,number]"
//   USERS/<account>/SMS-YYYYMMDD.LOG
//                         the gateway account's own log, for SMS the relay
//                         sends on the account's behalf
// and two small services their writers share: the retrieval-code counter
// NextMmsSmsCode and UnescapeLineBreaksRelay.
//
// Line breaks inside a field are written as \r and \n, so no field can forge
// a line of its own. Logging never fails its caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/debug_log.h"
#include "core/gateway_settings.h"
#include "platform/os/clock.h"

namespace gw {

// The traffic-log line before its number is cut at this many characters.
inline constexpr size_t kRelayTrafficFieldsMax = 1024;

// ---- Debug log ----

// The relay's debug log (PLENKODEBUG.LOG; echo "name: text\n" on stderr).
DebugLog& RelayDebugLog();
// Applies the Debug, DebugLogDirectory and DebugMaxSize settings.
void ConfigureRelayDebugLog(bool enabled, const std::string& directory, uint64_t max_size_bytes);
// One line under the routine's name; returns the characters printed on the
// error stream.
int WriteDebugLogRelay(std::string_view name, std::string_view text);
// With Debug on, traces the bytes in the debug log under name, as
// WritePacketDump (core/mms_content.h) writes them: a long buffer by its
// head and the count of the rest. total, when given, is the length of the
// buffer data is a head of.
void DumpPacketRelay(std::string_view name, std::span<const uint8_t> data,
                     size_t total = std::string::npos);
bool OpenDebugLogRelay();
void CloseDebugLogRelay();

// ---- Traffic log ----

// Opens the day's traffic log when it is closed and sets whether lines are
// echoed on the console; true when the log is open.
bool OpenTrafficLogRelay(bool echo);
void CloseTrafficLogRelay();
// Writes a ready line (with its CR LF), moving to the new day's file first.
void WriteTrafficLineRelay(std::string_view line);
// The traffic line for the local time t.
std::string FormatRelayLogLine(const platform::LocalTime& t, std::string_view type,
                               std::string_view f1, std::string_view f2, std::string_view f3,
                               std::string_view f4, std::string_view f5, uint32_t number);
// Formats and writes one traffic line; number 0 is left out.
void WriteRelayLog(std::string_view type, std::string_view f1, std::string_view f2,
                   std::string_view f3, std::string_view f4, std::string_view f5,
                   uint32_t number = 0);

// ---- Per-account SMS log ----

// The details of one SMS for the account's log.
struct RelaySmsDetails {
  bool binary = false;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string_view udh;   // hexadecimal
  std::string_view data;  // hexadecimal (binary) or the text
};
// The line of the account's log for the local time t; "" for an empty
// account or internalsys (any case).
std::string FormatUserSmsLineRelay(const platform::LocalTime& t, std::string_view account,
                                   std::string_view f1, std::string_view f2, std::string_view f3,
                                   std::string_view f4, std::string_view f5,
                                   const RelaySmsDetails& details);
// Appends that line to USERS/<account>/SMS-YYYYMMDD.LOG (directories made,
// the file opened with retries for up to 120 seconds and closed again).
void WriteUserSmsLogRelay(std::string_view account, std::string_view f1, std::string_view f2,
                          std::string_view f3, std::string_view f4, std::string_view f5,
                          const RelaySmsDetails& details = {});

// ---- Shared small services ----

// The next four-digit retrieval code: a counter started from the clock,
// advanced by 3 (modulo 10000), its decimal digits d3 d2 d1 d0 returned as
// d0 d3 d1 d2. Shares the message-id lock with NextMessageIdRelay.
uint16_t NextMmsSmsCode();
// The counter step alone: the new counter and the code it gives.
uint16_t AdvanceMmsSmsCounter(uint16_t counter);
uint16_t MmsSmsCodeOf(uint16_t counter);

// The two-character texts \r and \n turned into CR and LF.
inline std::string UnescapeLineBreaksRelay(std::string_view text) {
  return UnescapeLineBreaks(text);
}

}  // namespace gw
