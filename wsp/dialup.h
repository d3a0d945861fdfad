// Bringing up the link to a WAP gateway and proving it: a GPRS modem's own
// dial-up entry, an existing dial-up entry, or a network adapter (always up;
// only the host route is set). Connection names: "Modem: <modem>",
// "Dial-up: <entry>", "Network: <adapter>", or an entry name as it stands.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varsk {

inline constexpr std::string_view kOwnEntryPrefix = "TirzelSMS - ";

// "Standard [GPRS] Modem" -> "Standard \x5BGPRS\x5D Modem".
std::string EscapeEntryName(std::string_view name);
// The dial-up entry of a connection name ("" for a "Network: " adapter).
std::string EntryNameOf(std::string_view connection);
// The text after a connection name's prefix (after the first ':' and its
// blanks).
std::string_view ConnectionTarget(std::string_view connection);
// Whether the name begins with the prefix, ignoring case.
bool HasPrefixNoCase(std::string_view name, std::string_view prefix);

// WSPRasDial: 0 up and the gateway answered; 1 the gateway did not answer;
// a dial error code; -1 when dial-up is not available or the dial reported
// success without a connection. gateway (VARSK_GATEWAY_TEXT_SIZE octets) may
// be rewritten by a redirect.
int RasDial(const char* connection, const char* apn, const char* user, const char* password,
            char* gateway);
// 1 when the entry is connected.
int RasIsConnected(std::string_view entry);
void RasHangUp(std::string_view connection);
// The modem behind a connection; "" when none.
std::string RasModemName(std::string_view connection);
// The saved user name and password of a "Modem: " or "Dial-up: "
// connection's entry; empty when none.
std::pair<std::string, std::string> RasUserAndPassword(std::string_view connection);
// The connections a configuration dialog offers: "Modem: " and each modem
// of [Modem Devices], "Dial-up: " and each phone-book entry that is not a
// modem's own, "Network: " and each network adapter.
std::vector<std::string> RasConnectionList();
// The adapter address for a "Network: " connection: its gateway, else its
// own address; "" when no adapter matches.
std::string GetLanGatewayAddress(std::string_view connection);

}  // namespace varsk
