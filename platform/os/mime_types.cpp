#include "platform/os/mime_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

constexpr const char* kSystemMimeTypes = "/etc/mime.types";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

struct Database {
  std::unordered_map<std::string, std::string> type_of_extension;  // first listing wins
  std::unordered_map<std::string, std::string> extension_of_type;
};

std::string ReadAtMost(const std::string& path, size_t limit) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof(buf), limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Database Parse(std::string_view text) {
  Database db;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    std::string type;
    bool first = true;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      if (i == start) break;
      std::string word = Lower(line.substr(start, i - start));
      if (first) {
        if (word.find('/') == std::string::npos) break;  // not a type line
        type = std::move(word);
        first = false;
        continue;
      }
      db.type_of_extension.emplace(word, type);
      db.extension_of_type.emplace(type, word);
    }
  }
  return db;
}

std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}
std::string& FilePath() {
  static std::string path = kSystemMimeTypes;
  return path;
}
std::optional<Database>& Cache() {
  static std::optional<Database> db;
  return db;
}

// The parsed database, read on first use. Called with the lock held.
const Database& Loaded() {
  std::optional<Database>& db = Cache();
  if (!db) db = Parse(ReadAtMost(FilePath(), kMaxMimeTypesFileBytes));
  return *db;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> ContentTypeForExtension(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  if (extension.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(Mutex());
  const Database& db = Loaded();
  auto it = db.type_of_extension.find(Lower(extension));
  if (it == db.type_of_extension.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ExtensionForContentType(std::string_view content_type) {
  content_type = TrimBlanks(content_type.substr(0, content_type.find(';')));
  if (content_type.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(Mutex());
  const Database& db = Loaded();
  auto it = db.extension_of_type.find(Lower(content_type));
  if (it == db.extension_of_type.end()) return std::nullopt;
  return it->second;
}

void SetMimeTypesFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(Mutex());
  FilePath() = path.empty() ? kSystemMimeTypes : path;
  Cache().reset();
}

}  // namespace platform
