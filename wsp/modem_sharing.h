// Taking turns on one GSM modem between processes. Each modem has a small
// named shared-memory area: whoever creates it owns the modem; a process that
// finds it taken sets the area's request word so that the owner knows to let
// go. The area dies with its owner, so a modem held by a process that ended
// without releasing it is free again at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varsk {

inline constexpr size_t kModemAreaSize = 4096;

// "TirzelSMS_ModemAllocate_<modem>" with ':', '\', '/', '*', '?' and every
// octet above 0x7F replaced by '_'.
std::string ModemAreaName(std::string_view modem);

// A handle (never null) when this process now owns the modem; null when the
// wait ran out or *cancel was non-zero after an attempt. At least one
// attempt is made.
void* ModemAllocate(std::string_view modem, unsigned wait_ms, const volatile int* cancel);
// 1 when another process has asked for the modem, 0 otherwise (and for a
// null or unknown handle).
int ModemRequested(void* handle);
// Gives the modem up; a null or unknown handle is ignored.
void ModemRelease(void* handle);

}  // namespace varsk
