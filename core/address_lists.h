// Phone-number cleaning and the address and list checks that the web
// interface, the SMPP server and the link workers share.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// Keeps a leading '+' and every decimal digit; drops everything else.
void CleanPhoneNumber(std::string& number);

// Whether a number can be sent to by an SMSC link or modem: it holds at least
// one decimal digit, so CleanPhoneNumber leaves more than an empty text or a
// lone '+'.
bool HasDialableDigits(std::string_view number);

// True when value equals one entry of the comma-separated list, ignoring case;
// blanks after each comma are skipped.
bool IsInCommaList(std::string_view value, std::string_view list);

// An IPv4 address pattern as the web interface reads it: up to four
// dot-separated fields, each a number 0-255 or '*' (-1 here); fields left out
// count as 0, so "10.1" is 10.1.0.0. At most 249 characters are read,
// trailing bytes up to 0x20 and leading blanks dropped. nullopt for any other
// text (a fifth field, another character, a number above 255).
std::optional<std::array<int, 4>> ParseAddressPattern(std::string_view text);

// Whether the address (parsed the same way) matches the pattern: every field
// of the pattern is '*' or equal. An unparsable text on either side never
// matches.
bool AddressMatchesPattern(std::string_view pattern, std::string_view address);

// How a list of address patterns is read.
enum class PatternListRules {
  // The gateway's SMPP server and the relay: every pattern has four parts,
  // each a number or '*'; empty entries are skipped; a list without any
  // pattern allows every address.
  kFourParts,
  // The web interface's account RestrictIPAddress: patterns as
  // ParseAddressPattern reads them; the list ends at its first empty entry,
  // and one that ends before any pattern (empty, or a separator first)
  // allows every address.
  kWeb,
};

// True when the dotted IPv4 address matches one pattern of the list, or when
// the list holds no pattern (as the rules say). The list is split at ',' and
// ';' after all blanks are removed, and only its first 499 characters count.
// Malformed patterns and addresses never match.
bool IsAddressInPatternList(std::string_view address, std::string_view list,
                            PatternListRules rules = PatternListRules::kFourParts);

// Whether a peer may use the web interface: 127.0.0.1 always may; a peer that
// matches a pattern of the block list may not; with a non-empty allow list the
// peer must match one of its patterns (AddressMatchesPattern, one pattern an
// entry).
bool IsPeerAllowed(std::string_view peer, const std::vector<std::string>& allow,
                   const std::vector<std::string>& block);

}  // namespace gw
