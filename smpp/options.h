// The [SMPPOptions] table of GORVAN.INI: free-form option names mapped to TLV
// tags, one entry a line as
//   Name=<tag in hex>[,String|Integer[,<length>]]
// Options travel in the extra-parameter text as "SMPPOption_<Name>=<value>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "smpp/pdu.h"

namespace oskelt {

inline constexpr size_t kMaxOptionText = 99;
inline constexpr std::string_view kOptionPrefix = "SMPPOption_";
inline constexpr std::string_view kOptionsSection = "SMPPOptions";

struct SmppOptionInfo {
  std::string name;  // at most kMaxOptionText characters
  std::string type;  // the word after the tag ("String", "Integer" or other)
  int length = 0;    // the number after the type, 0 when none
};

// The entry whose tag equals tag (the first one wins). The table is read
// from the file at most once every 15 seconds, and only again when the
// file's last-write time changed.
bool LookupSmppOptionByTag(uint16_t tag, SmppOptionInfo& out);

// Reads the [SMPPOptions] entry of an option name; the default reads through
// the settings library. Tests and benchmarks pass their own.
using OptionEntryReader = std::string (*)(std::string_view name);
std::string ReadOptionEntry(std::string_view name);

// Appends a TLV for every "SMPPOption_" parameter of the extra text whose
// name has an entry with a non-zero tag.
void AppendOptionTlvs(std::string_view extra, PduWriter& w,
                      OptionEntryReader reader = &ReadOptionEntry);

// Appends the TLVs of a link's DefaultSMPPOptions ("Name=value;..."),
// skipping every name that the message sets itself: with prefixed_only, when
// "SMPPOption_<Name>=" occurs in the extra text; otherwise when "<Name>="
// occurs anywhere in it.
void AppendDefaultOptionTlvs(std::string_view defaults, std::string_view extra, bool prefixed_only,
                             PduWriter& w, OptionEntryReader reader = &ReadOptionEntry);

// Encodes one option value by its entry. False when the entry gives no tag.
bool AppendOptionTlv(std::string_view entry, std::string_view value, PduWriter& w);

// Appends a received TLV known to the table to the extra text as
// "SMPPOption_<Name>=<value>" ("; " between parameters, the whole text kept
// within max_len). Characters that could open a parameter of their own
// (';', '=' and controls) are replaced by ',', ':' and blanks.
void AppendReceivedOption(const SmppOptionInfo& info, std::span<const uint8_t> value,
                          std::string& extra, size_t max_len);

// Drops the cached table, so that the next lookup reads the file (tests).
void ResetOptionsTableForTesting();

}  // namespace oskelt
