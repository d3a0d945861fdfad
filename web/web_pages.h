// The closing pages of a request: the result page of a submission and the
// gateway's small web site (the web menu).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// The result page's template, below the program directory.
inline constexpr const char* kSubmitOkTemplate = "HTML/SUBMITOK.HTM";
// The web site's directory, below the program directory and below an
// account's directory.
inline constexpr const char* kWebSiteDirectory = "html";
inline constexpr const char* kDefaultPage = "default.htm";
// Longest template line and request target read.
inline constexpr size_t kTemplateLineMax = 2047;
inline constexpr size_t kMenuTargetMax = 1024;
// Largest web site file served, and most of the result page's template read.
inline constexpr size_t kWebSiteFileMax = 16u * 1024 * 1024;

// The result page: from the template when it exists, else the built-in page;
// "@@ContinueURL@@" becomes the continue URL percent-encoded, a line with
// "@@SubmitInfo@@" is repeated once per answer line with the line
// HTML-escaped.
std::string SubmitResultPage(std::string_view continue_url,
                             const std::vector<std::string>& answers);

// The "Unknown Request" page of a gateway whose menu is off (400, or 200 for a
// browser).
std::string UnknownRequestPage(bool browser);

// The request target as a path below a web site directory: the query cut off,
// percent escapes decoded, and every empty, "." and ".." piece dropped, so
// that the path cannot leave the directory. nullopt when a piece holds a NUL.
std::optional<std::string> WebSiteRelativePath(std::string_view target);

// Who asks for a web site page.
struct MenuViewer {
  std::string account;        // empty for anonymous
  uint8_t web_options = 0;    // 0 counts as 176 (all functions)
  bool credit_shown = false;  // the account has a credit file
  int32_t credits = 0;        // its balance
};

// The menu blocks of a page: shown blocks lose their markers, hidden ones
// their whole text; an AvailableCredits block shows the balance.
std::string ApplyMenuBlocks(std::string page, const MenuViewer& viewer);

// The answer to a web site request (target as in the request line): the file
// of the account's html directory, else of the program's, else the default
// page, with the menu blocks applied; "HTTP/1.0 404 Not Found" when even the
// default page is missing.
std::string WebMenuResponse(std::string_view target, const MenuViewer& viewer);

}  // namespace gw
