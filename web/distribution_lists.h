// Distribution lists and the address book of the web accounts. Each account
// keeps named lists (DLists/<account>/<name>.TXT, one member a line) and one
// address book (DLists/<account>/ADDRESS.LST); without an account the files
// of DLists itself are used. A line is a number, or a number, " - " and a
// name; its key is the text up to its first blank, compared without regard to
// case. Requests under /DLists and /AddrBook create, fill, import, list and
// delete them and show pages built from templates in the HTML directory; the
// submission expands a recipient that names a list into its members.
//
// Names from requests never leave the account's directory: a list name or an
// account name is made a safe file name (no '/', '\' or control characters,
// no name of dots only) before it is joined to a path. Every line written goes
// through SpoolText, so a value cannot add a line of its own, and a file is
// rewritten whole under a temporary name and renamed into place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "web/request_params.h"

namespace gw {

inline constexpr const char* kAddressBookFile = "ADDRESS.LST";
// Most lines read from a list file and most entries taken from an import.
inline constexpr size_t kListTableMax = 100000;
// Longest line read from a list file.
inline constexpr size_t kListLineMax = 1023;
// Longest number and name taken from an import entry or a member value.
inline constexpr size_t kImportFieldMax = 100;
// Width of the short request parameters of both families.
inline constexpr size_t kListParameterMax = 99;
// Longest template line sent with one item in place of its tag.
inline constexpr size_t kListItemLineMax = 2047;

// One entry of an import text.
struct ImportEntry {
  std::string number;  // cleaned: a leading '+' and the digits
  std::string name;
};

// The entries of an import text: leading white space (line ends included) is
// skipped; the number runs to a byte at or below 0x20, ',' or ';' (at most
// 100 characters) and is cleaned; blanks, one '-', ',' or ';' and blanks
// follow; the name is the rest of the line up to a control character (at most
// 100 characters). Entries whose cleaned number is empty are left out; at most
// kListTableMax entries.
std::vector<ImportEntry> ParseImportText(std::string_view text);

// Order of address-book lines by their names (the text behind the first
// blank, blanks, one '-' and blanks), without regard to case; a line without
// a blank has the empty name.
int CompareListEntriesNoCase(std::string_view a, std::string_view b);

// The whole answer to a request under /DLists or /AddrBook for the account
// (empty for an anonymous request). The request counts as served whatever
// the outcome.
std::string DistributionListRequest(const WebRequest& request, std::string_view account);
std::string AddressBookRequest(const WebRequest& request, std::string_view account);

}  // namespace gw
