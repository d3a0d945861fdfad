// The account directories (USERS/<account>/) this process has already found
// or made, so that every message of an account does not look for its
// directory, and make it, again.
//
// A directory counts as known once it was seen to exist; an operator may
// still remove it while the program runs. Whoever creates a file in a known
// directory and gets ENOENT calls ForgetAccountDirectory and asks again, which
// makes the directory anew (WithAccountDirectory does both).
#pragma once

#include <string>
#include <string_view>

#include "core/spool.h"

namespace gw {

// AccountDirectory(account, create), from memory once the directory has been
// seen to exist.
std::string KnownAccountDirectory(std::string_view account, AccountDirCreate create);
// Drops what KnownAccountDirectory remembers of the account's directory.
void ForgetAccountDirectory(std::string_view account);

// Whether the directory exists now.
bool DirectoryExists(const std::string& dir);

// use(directory) with the account's known directory; when that fails and
// the directory is gone (removed, or renamed), once more with the directory
// looked for and made again. use returns something that tests false on
// failure.
template <typename Use>
auto WithAccountDirectory(std::string_view account, AccountDirCreate create, Use&& use)
    -> decltype(use(std::string())) {
  const std::string dir = KnownAccountDirectory(account, create);
  auto result = use(dir);
  if (!result && !DirectoryExists(dir)) {
    ForgetAccountDirectory(account);
    result = use(KnownAccountDirectory(account, create));
  }
  return result;
}

}  // namespace gw
