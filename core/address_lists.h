// Phone-number cleaning and the address and list checks that the web
// interface, the SMPP server and the link workers share.
#pragma once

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

// True when the dotted IPv4 address matches one pattern of the list, or when
// the list holds no pattern at all. The list is split at ',' and ';' after all
// blanks are removed, and only its first 499 characters count. A pattern has
// four dot-separated parts, each a number or '*'. Malformed patterns and
// addresses never match.
bool IsAddressInPatternList(std::string_view address, std::string_view list);

// Whether a peer may use the web interface: 127.0.0.1 always may; a peer on the
// block list may not; with a non-empty allow list the peer must be on it.
// Entries of both lists are address patterns as above.
bool IsPeerAllowed(std::string_view peer, const std::vector<std::string>& allow,
                   const std::vector<std::string>& block);

}  // namespace gw
