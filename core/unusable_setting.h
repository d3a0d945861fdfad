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

// A directory setting as the path it names: '\' as '/', with a trailing '/'.
std::string DirectorySettingPath(std::string_view setting);

// Tells the operator, as a warning event, that a setting holds a value that
// cannot be used and what is used instead: "<key>=<value> cannot be used;
// using <used> instead."
void ReportUnusableSetting(std::string_view key, std::string_view value, std::string_view used);

}  // namespace gw
