// The settings section of a configured SMSC link.
#pragma once

#include <string>
#include <string_view>

namespace gw {

// The section that holds a link's shared settings (RouteName, send limit,
// restrictions): the name itself for "SMPP - ", "HTTP - ", "UCP - " and
// "CIMD - " links (prefixes compared without regard to case), otherwise
// "Modem - " followed by the name; every '[' is written "\x5B" and every ']'
// "\x5D" (SectionNameToLinkName in core/gateway_settings.h reverses that).
std::string LinkNameToSectionName(std::string_view link);

}  // namespace gw
