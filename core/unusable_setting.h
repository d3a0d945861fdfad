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

// A number setting's value from its text: empty gives def; a whole number
// from min to max is taken as it is; anything else (no number, more than a
// number, out of the range) gives def and is reported under key with used (or
// def when used is empty) as what is used instead. A key is reported once for
// each value it is seen with, so settings read again at every use do not
// repeat the report; a key that turns usable and then unusable again is
// reported again.
long CheckedNumberSetting(std::string_view key, std::string_view text, long min, long max, long def,
                          std::string_view used = {});

// The report of CheckedNumberSetting for settings of another form (a pair of
// numbers, a rate): when usable is false, value is reported under key with
// used as what is used instead, once for each value the key is seen with;
// when true, the key's last report is forgotten.
void ReportUnusableSettingOnce(std::string_view key, std::string_view value, bool usable,
                               std::string_view used);

// The name a setting of GORVAN.INI is reported under: the key alone for
// [GORVAN], "[<section>] <key>" for any other section.
std::string GatewaySettingName(std::string_view section, std::string_view key);

// CheckedNumberSetting of [section] key of GORVAN.INI.
long GatewayNumberSetting(std::string_view section, std::string_view key, long min, long max,
                          long def, std::string_view used = {});

// Forgets which unusable values were reported (tests).
void ForgetReportedSettingsForTesting();

// Tells the operator, as a warning event, that a setting holds a value that
// cannot be used and what is used instead: "<key>=<value> cannot be used;
// using <used> instead."
void ReportUnusableSetting(std::string_view key, std::string_view value, std::string_view used);

}  // namespace gw
