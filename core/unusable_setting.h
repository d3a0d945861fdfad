// Settings that hold a value the program cannot use: how to tell, and how
// the operator learns which value is used instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gw {

// The largest magnitude of a number setting: the 32 bits its value is kept
// in. A number beyond it, either side of 0, is read as no number.
inline constexpr long kMaxSettingMagnitude = 4294967295L;

// The whole number a setting's text holds: blanks around it and a sign
// allowed, at most kMaxSettingMagnitude either side of 0. nullopt for an
// empty text, for text that is no number or more than a number ("12x"), and
// for a number beyond the 32 bits.
std::optional<long> WholeNumber(std::string_view text);

// How a setting uses the whole number its text holds.
struct NumberReading {
  long min = 0;
  long max = 0;
  // Non-zero: the number is kept as a 32-bit word (-1 is all bits set) of
  // which the low bits count, so every number has its use; min and max are
  // not looked at.
  unsigned bits = 0;

  // Taken as it is from min to max; any other number has no use.
  static constexpr NumberReading Range(long min, long max) { return {min, max, 0}; }
  // Any number, as it is.
  static constexpr NumberReading AsItIs() {
    return Range(-kMaxSettingMagnitude, kMaxSettingMagnitude);
  }
  // An unsigned 32-bit number: a negative number wraps (-1 is 4294967295).
  static constexpr NumberReading Unsigned32() { return {0, 0, 32}; }
  // The low bits (1 to 32) of the number as an unsigned 32-bit one: with 8,
  // 257 is 1 and -1 is 255.
  static constexpr NumberReading LowBits(unsigned bits) { return {0, 0, bits}; }

  // The value a whole number gives, or nullopt when the setting has no use
  // for it.
  std::optional<long> Value(long number) const;
};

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

// As WorkerCount; a value that is no count the reading takes (by default
// none beyond kMaxWorkerThreads and none below 0) is reported under key
// (ReportUnusableSetting) with the count used.
long ReportedWorkerCount(std::string_view key, std::string_view text,
                         NumberReading reading = NumberReading::Range(0, kMaxWorkerThreads));

// A directory setting as the path it names: '\' as '/', with a trailing '/'.
std::string DirectorySettingPath(std::string_view setting);

// A number setting's value from its text: empty gives def; a whole number
// gives the value the reading makes of it; anything else (no number, more
// than a number, a number beyond 32 bits or one the reading has no use for)
// gives def and is reported under key with used (or def when used is empty)
// as what is used instead. A key is reported once for each value it is seen
// with, so settings read again at every use do not repeat the report; a key
// that turns usable and then unusable again is reported again.
long CheckedNumberSetting(std::string_view key, std::string_view text, NumberReading reading,
                          long def, std::string_view used = {});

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
long GatewayNumberSetting(std::string_view section, std::string_view key, NumberReading reading,
                          long def, std::string_view used = {});

// Forgets which unusable values were reported (tests).
void ForgetReportedSettingsForTesting();

// Tells the operator, as a warning event, that a setting holds a value that
// cannot be used and what is used instead: "<key>=<value> cannot be used;
// using <used> instead."
void ReportUnusableSetting(std::string_view key, std::string_view value, std::string_view used);

}  // namespace gw
