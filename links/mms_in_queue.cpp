#include "links/mms_in_queue.h"

#include "core/spool.h"
#include "platform/os/dir_list.h"

namespace gw {

std::string GetMMSInQueueDir(std::string_view link_name) {
  const std::string root = ProgramDirectory() + "MMSINQ/";
  platform::EnsureDirectory(root);
  if (link_name.empty()) return root;
  std::string name;
  for (char c : link_name) {
    name += (c == ':' || c == '/' || c == '\\' || c == '*' || c == '?') ? '-' : c;
  }
  const std::string dir = root + SafeFileName(name, '-') + "/";
  return platform::EnsureDirectory(dir) ? dir : root;
}

}  // namespace gw
