// Settings that hold a value the program cannot use: how to tell, and how
// the operator learns which value is used instead.
#pragma once

#include <string>
#include <string_view>

namespace gw {

// Whether a number setting can be used as a value from min to max: empty
// (its default applies) or a whole number, blanks around it and a sign
// allowed, within the range.
bool NumberSettingUsable(std::string_view text, long min, long max);

// Most worker threads one count setting starts: far beyond what a link, a
// route or the inbound workers can use, and well within the thread table.
inline constexpr long kMaxWorkerThreads = 256;

// A count of worker threads from its setting's text: 0, empty or no number
// means 1; more than kMaxWorkerThreads gives kMaxWorkerThreads.
long WorkerCount(std::string_view text);

// As WorkerCount; a value that is no count, or more than kMaxWorkerThreads,
// is reported under key (ReportUnusableSetting) with the count used.
long ReportedWorkerCount(std::string_view key, std::string_view text);

// A directory setting as the path it names: '\' as '/', with a trailing '/'.
std::string DirectorySettingPath(std::string_view setting);

// Tells the operator, as a warning event, that a setting holds a value that
// cannot be used and what is used instead: "<key>=<value> cannot be used;
// using <used> instead."
void ReportUnusableSetting(std::string_view key, std::string_view value, std::string_view used);

}  // namespace gw
