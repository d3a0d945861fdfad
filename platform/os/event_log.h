// The event log: service-level events go to syslog under the program's event
// source and, one line each, to the append-only file EVENTLOG.LOG in the
// program directory, where the configuration program reads them.
//
// A line holds, separated by tabs: the local time ("YYYY-MM-DD hh:mm:ss" and
// the offset from UTC as "+hhmm"), the type ("Information", "Error" or
// "Warning"), the source, the event id in decimal, and the text. Backslash,
// tab, CR, LF and the other control characters in the source and the text are
// written as \\, \t, \r, \n and \xHH, so a text can never start a line of its
// own; a text too long for a line of 64 KB is cut. Appends are single writes
// to a file opened for appending, so lines of concurrent threads and processes
// never mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/clock.h"

namespace platform {

inline constexpr const char* kEventLogFileName = "EVENTLOG.LOG";

// The types numbered as the system's alert types; any other number counts as
// information.
enum class EventType : int { kInformation = 0, kError = 1, kWarning = 2 };

// Writes the event to syslog and appends its line to EVENTLOG.LOG. False when
// the line could not be written to the file (errno tells why).
bool ReportEvent(std::string_view source, EventType type, uint32_t id, std::string_view text);

// For a fault signal's handler, which may make async-signal-safe calls only:
// PrepareSignalEvents notes the file's path in the program directory, the
// source and the local zone's offset from UTC as they stand now;
// ReportEventFromSignalHandler then appends the line of an event with id 0
// by open, write and close alone (no syslog, no lock, no allocation), its
// text escaped as ReportEvent escapes it and cut to 1000 bytes. False when
// nothing was prepared or the line could not be written.
void PrepareSignalEvents(std::string_view source);
bool ReportEventFromSignalHandler(EventType type, const char* text);

struct EventLogEntry {
  uint64_t record = 0;  // byte offset of the line in the file
  LocalTime time;       // fields down to the second, and utc_offset_seconds
  EventType type = EventType::kInformation;
  std::string source;
  uint32_t id = 0;
  std::string text;
};

// One line of the file (without its line end) back into an entry.
std::optional<EventLogEntry> ParseEventLogLine(std::string_view line);

// Reads up to max_entries entries from the record from_record on (0: the
// start). *next_record receives the record to read from next time. A record
// beyond the end of the file (the file was cleared) starts again at 0; lines
// that do not parse are skipped.
std::vector<EventLogEntry> ReadEventLog(uint64_t from_record, size_t max_entries,
                                        uint64_t* next_record);

// Empties the file. False when it exists but cannot be emptied.
bool ClearEventLog();

}  // namespace platform
