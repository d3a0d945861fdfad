// Whole numbers typed by a person (a dialog field, an administration form, a
// provisioning request): one checked reading for every place that refuses
// what is no number instead of reading it as 0.
#pragma once

#include <optional>
#include <string_view>

namespace platform {

// The whole number of a text, blanks and tabs around it allowed; nullopt for
// an empty text, a sign, any other character or more than 18 digits (leading
// zeros counted).
std::optional<long> ParseWholeNumber(std::string_view text);

}  // namespace platform
