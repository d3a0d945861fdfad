// A small program that the process and shared-memory tests start as a real
// child. The first argument names what it does:
//   args A B ...        prints each argument as [A] on its own line
//   out TEXT ERRTEXT    prints TEXT on standard output, ERRTEXT on standard error
//   exit CODE           ends with CODE
//   sleep MS            sleeps, then ends with 0
//   signals             prints "blocked=<n> ignored=<n>": how many of SIGINT,
//                       SIGTERM, SIGHUP and SIGPIPE are blocked or ignored
//   fd N                ends with 0 when descriptor N is closed, 1 when open
//   shm-hold NAME SIZE  creates the area, writes 0xAA to byte 1, prints "ready"
//                       and waits to be killed
//   shm-stop NAME SIZE  opens the area and sets byte 0 to 1
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/shared_memory.h"

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (mode == "out" && argc >= 4) {
    std::printf("%s\n", argv[2]);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", argv[3]);
    return 0;
  }
  if (mode == "exit" && argc >= 3) return std::atoi(argv[2]);
  if (mode == "sleep" && argc >= 3) {
    usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
    return 0;
  }
  if (mode == "signals") {
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    int blocked = 0, ignored = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      if (sigismember(&mask, sig)) ++blocked;
      struct sigaction sa {};
      sigaction(sig, nullptr, &sa);
      if (sa.sa_handler == SIG_IGN) ++ignored;
    }
    std::printf("blocked=%d ignored=%d\n", blocked, ignored);
    return 0;
  }
  if (mode == "fd" && argc >= 3) return fcntl(std::atoi(argv[2]), F_GETFD) < 0 ? 0 : 1;
  if ((mode == "shm-hold" || mode == "shm-stop") && argc >= 4) {
    size_t size = static_cast<size_t>(std::atol(argv[3]));
    if (mode == "shm-stop") {
      auto area = platform::SharedMemory::Open(argv[2], size);
      if (!area) return 1;
      area->data()[0] = 1;
      return 0;
    }
    bool exists = false;
    auto area = platform::SharedMemory::Create(argv[2], size, &exists);
    if (!area) {
      std::printf("%s\n", exists ? "exists" : "failed");
      return 1;
    }
    area->data()[1] = 0xAA;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  return 64;
}
