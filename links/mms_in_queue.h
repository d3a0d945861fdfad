// The MMS retrieval queue: records of announced MMS waiting to be fetched,
// one directory per receiving link.
#pragma once

#include <string>
#include <string_view>

namespace gw {

// MMSINQ/ in the program directory, or MMSINQ/<link>/ for a link (its ':',
// '/', '\', '*' and '?' turned into '-'); created when missing. A link
// directory that cannot be made falls back to MMSINQ/. Ends in '/'.
std::string GetMMSInQueueDir(std::string_view link_name = {});

}  // namespace gw
