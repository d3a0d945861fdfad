// Preloaded into a program by a test, as a system out of threads (its
// thread limit reached, no memory for another stack) would make it: while
// the file named by GW_NO_THREADS exists, pthread_create fails with EAGAIN
// and says so on the error stream. Otherwise it is the real one.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  const char* marker = getenv("GW_NO_THREADS");
  struct stat st;
  if (marker && stat(marker, &st) == 0) {
    static const char kRefused[] = "no thread to be had\n";
    (void)!write(STDERR_FILENO, kRefused, sizeof kRefused - 1);
    return EAGAIN;
  }
  return real ? real(thread, attr, start, arg) : EAGAIN;
}
