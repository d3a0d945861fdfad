#include "relay/core/relay_user_lookup.h"

#include <algorithm>

#include "platform/os/dir_list.h"

namespace gw {
namespace {

// The key as the store sees it: the text up to a NUL.
std::string_view StoreKey(std::string_view number) {
  return number.substr(0, std::min(number.size(), number.find('\0')));
}

}  // namespace

RelayUserLookup::RelayUserLookup() = default;

RelayUserLookup::~RelayUserLookup() {
  Close();
}

const RelayUserLookup::Record* RelayUserLookup::Find(std::string_view number) {
  const std::string_view key = StoreKey(number);
  if (key.empty()) return nullptr;
  for (auto& [name, record] : found_) {
    if (platform::EqualsNoCase(name, key)) return record ? &*record : nullptr;
  }
  if (!open_) open_ = PlenkoOpenUserFile(&file_, INDEX_FILE_READ) != 0;
  // A store that cannot be opened finds no one, and is tried again by the
  // next look-up, as a look-up of its own would.
  if (!open_) return nullptr;
  Record record{};
  const std::string text(key);
  std::optional<Record> result;
  if (IndexFileFindRecord(&file_, text.c_str(), record.data()) != 0) result = record;
  found_.emplace_back(text, result);
  return found_.back().second ? &*found_.back().second : nullptr;
}

void RelayUserLookup::Forget(std::string_view number) {
  const std::string_view key = StoreKey(number);
  std::erase_if(found_,
                [key](const auto& entry) { return platform::EqualsNoCase(entry.first, key); });
}

void RelayUserLookup::Close() {
  if (open_) PlenkoCloseUserFile(&file_);
  open_ = false;
}

bool FindRelayUserRecord(RelayUserLookup* lookup, std::string_view number,
                         RelayUserLookup::Record& record) {
  if (lookup == nullptr) {
    record.fill(0);
    const std::string key(StoreKey(number));
    return !key.empty() && PlenkoFindUserRecord(key.c_str(), record.data()) != 0;
  }
  const RelayUserLookup::Record* found = lookup->Find(number);
  if (found == nullptr) {
    record.fill(0);
    return false;
  }
  record = *found;
  return true;
}

}  // namespace gw
