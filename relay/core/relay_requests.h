// Reading the relay's requests: form and query values, the UAProf and
// User-Agent headers, the phone number that an operator's WAP gateway puts
// into an MSISDN header, the peer allow-lists, and sending a stored MMS with
// its version field set for the requesting phone.
//
// Header values are looked for only in the header block, at the start of a
// line: nothing in a body can pose as a header. Shared with the gateway and
// used as they stand: GetBasicCredentials, GetHostHeader (core/http_message.h),
// SplitHostPort (core/strings.h), IsDottedAddress (core/dotted_address.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/net_connection.h"

namespace gw {

struct RelaySettings;

// Largest value a form or query value is cut to.
inline constexpr size_t kRelayValueMax = 1000;
// Most characters of a User-Agent or UAProf value.
inline constexpr size_t kRelayHeaderTextMax = 250;
// Most characters of one MSISDN header name.
inline constexpr size_t kMsisdnHeaderNameMax = 500;

// The value of the first "name=" in the body (behind the header block; the
// whole text when there is none), matched without regard to case anywhere,
// also inside a longer name. The value ends at a blank, '?', '&' or the end,
// and is cut to size (at most 1000) characters; "%XX" becomes that byte, '+'
// a blank; trailing white space is dropped. True when it is not empty.
bool ParsePostValue(std::string_view request, std::string_view name, std::string& value,
                    size_t size);
// The same for the n-th match (1 = the first); each search starts behind the
// previous match.
bool ParsePostValueMulti(std::string_view request, std::string_view name, int n, std::string& value,
                         size_t size);

// "name=" first in the request line, where it must start the text or follow
// '/', '\', '?' or '&' (value ends at a blank, '?' or '&'; '+' becomes a
// blank), else anywhere in the body (value ends at '?' or '&'; '+' stays).
// "%XX" is decoded, trailing white space dropped, at most size (at most 1000)
// characters. True when the name was found.
bool GetRequestParameterRelay(std::string_view request, std::string_view name, std::string& value,
                              size_t size);

// The UAProf address: the value of "Profile:" or else "x-wap-profile:",
// up to the first byte of 0x20 or below, at most 250 characters; a leading
// double quote is dropped and the value cut at the next one.
std::string GetUaProfUrl(std::string_view request);
// The "User-Agent:" value up to the first control byte (blanks kept), at most
// 250 characters.
std::string GetUserAgentRelay(std::string_view request);

// The phone number of the first header named in names (comma-separated) that
// the request carries, in the Nokia or Ericsson form when the settings ask for
// it, with the first matching MSISDNHeaderPrefixConvert rule applied; at
// most size characters. Empty when none was found.
std::string ParseMsisdnHeader(std::string_view request, std::string_view names,
                              const RelaySettings& settings, size_t size);
// Puts a number into international form with the default country code
// (nothing without one, or when the number begins with '+').
void NormalizeMsisdn(std::string& number, const RelaySettings& settings);

// Whether the dotted address matches an item of the list (an empty list
// allows every address).
bool IsAddressAllowedRelay(std::string_view address, const std::vector<std::string>& list);
// The four lists of the relay's settings.
bool IsAdminAddressAllowedRelay(std::string_view address);
bool IsSmtpAddressAllowed(std::string_view address);
bool IsWebAddressAllowed(std::string_view address);
// The MSISDN header gateways: an empty MSISDNHeaderGateways trusts no peer
// (and logs it), unlike the other lists.
bool IsMsisdnGatewayAllowed(std::string_view address);

// Sets the X-Mms-MMS-Version value of the MMS header fields at the start of
// pdu to version, when both have their top bit set; the walk ends at the
// Content-Type field. True when it was changed.
bool SetMmsVersionField(char* pdu, size_t size, uint8_t version);
// Sends the header text and the stored message in fd from its start. With a
// header text and a version other than 0, the message's version field is set
// for the phone first. False after a send error.
bool SendMMSFileSetVersion(Connection& connection, int fd, const std::string* header,
                           uint8_t version);

}  // namespace gw
