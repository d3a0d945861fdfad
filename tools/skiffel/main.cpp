// skiffel: composes a binary MMS from the header file named by its last
// argument (tools/skiffel/mms_compose.h).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/skiffel/mms_compose.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string messages;
  const int code = gw::RunComposeProgram(arguments, messages);
  std::fputs(messages.c_str(), stderr);
  return code;
}
