// Recognises a host text that is a dotted IPv4 address (or a pattern of one
// with "*" parts) and normalises it.
#pragma once

#include <string>

namespace gw {

// Accepts host when, after an optional ":port" is split off, trailing white
// space and leading blanks are dropped, it holds only decimal digits, '*' and
// at most three dots, every part is a number from 0 to 256 or '*' (counted as
// 256) and the first part is not 0. On acceptance host is rewritten as the
// four parts joined by '.' (missing parts as 0, parts above 255 as '*'),
// followed by ":" and the port when the port is not 0, and the result is true.
// Otherwise host is left unchanged and the result is false.
bool IsDottedAddress(std::string& host);

}  // namespace gw
