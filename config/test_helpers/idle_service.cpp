// Stands in for a service program in tests: runs until it is signalled.
#include <unistd.h>

int main() {
  for (;;) pause();
}
