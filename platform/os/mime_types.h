// Content types and file extensions of the system's MIME database: the
// Debian media-types list /etc/mime.types ("type ext ext ..." per line,
// '#' starts a comment). Extensions and types compare without regard to case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The largest database file read; the rest of a bigger file is ignored.
inline constexpr size_t kMaxMimeTypesFileBytes = 4 * 1024 * 1024;

// The content type listed for a file extension (with or without its leading
// dot), in lower case as listed; nullopt when none is.
std::optional<std::string> ContentTypeForExtension(std::string_view extension);

// The first extension (without a dot) listed for a content type; parameters
// after ';' are ignored. nullopt when none is.
std::optional<std::string> ExtensionForContentType(std::string_view content_type);

// Reads the database from another file from now on (tests); empty restores
// /etc/mime.types.
void SetMimeTypesFileForTesting(const std::string& path);

}  // namespace platform
