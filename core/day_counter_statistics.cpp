#include "core/day_counter_statistics.h"

#include <array>
#include <cstdint>
#include <fstream>

#include "core/strings.h"

namespace gw {

std::vector<std::string> DayCounterStatistics(const std::function<std::string(int)>& path_of,
                                              int last_year) {
  static const char* kMonths[] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};
  static const int kMonthEnds[] = {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
  std::vector<std::string> lines;
  for (int year = 2000; year <= last_year; ++year) {
    std::ifstream in(path_of(year), std::ios::binary);
    if (!in) continue;
    std::array<unsigned char, 1464> bytes{};
    in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    const bool leap = year % 4 == 0;
    const int days = leap ? 366 : 365;
    int month = 0;
    int month_start = 0;
    uint64_t sum = 0;
    for (int d = 0; d < days; ++d) {
      uint32_t n = static_cast<uint32_t>(bytes[4 * d]) |
                   (static_cast<uint32_t>(bytes[4 * d + 1]) << 8) |
                   (static_cast<uint32_t>(bytes[4 * d + 2]) << 16) |
                   (static_cast<uint32_t>(bytes[4 * d + 3]) << 24);
      if (n) {
        lines.push_back(StringPrintf("%s %u, %d\t%u messages", kMonths[month],
                                     static_cast<unsigned>(d - month_start + 1), year, n));
        sum += n;
      }
      int end = kMonthEnds[month] + (leap && month >= 1 ? 1 : 0);
      if (d + 1 == end) {
        if (sum) {
          lines.push_back(StringPrintf("   TOTAL - %s %d\t%u messages", kMonths[month], year,
                                       static_cast<unsigned>(sum)));
        }
        sum = 0;
        month_start = end;
        if (month < 11) ++month;
      }
    }
  }
  return lines;
}

}  // namespace gw
