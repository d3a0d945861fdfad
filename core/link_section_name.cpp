#include "core/link_section_name.h"

#include "platform/os/dir_list.h"

namespace gw {

std::string LinkNameToSectionName(std::string_view link) {
  std::string section;
  bool own_section = false;
  for (std::string_view prefix : {"SMPP - ", "HTTP - ", "UCP - ", "CIMD - "}) {
    if (link.size() >= prefix.size() &&
        platform::EqualsNoCase(link.substr(0, prefix.size()), prefix)) {
      own_section = true;
      break;
    }
  }
  if (!own_section) section = "Modem - ";
  for (char c : link) {
    if (c == '[') {
      section += "\\x5B";
    } else if (c == ']') {
      section += "\\x5D";
    } else {
      section.push_back(c);
    }
  }
  return section;
}

}  // namespace gw
