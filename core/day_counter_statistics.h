// The lines of a day-counter statistics list, shared by the configuration
// pages of the gateway and of the relay.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace gw {

// Lines of a day-counter statistics list: per day with messages
// "%s %u, %d\t%u messages" and per month with messages
// "   TOTAL - %s %d\t%u messages", for every year from 2000 to last_year
// whose file path_of(year) can be read.
std::vector<std::string> DayCounterStatistics(const std::function<std::string(int)>& path_of,
                                              int last_year);

}  // namespace gw
