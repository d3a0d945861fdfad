// While alive, no new thread can be started in the process, as on a system
// out of threads: the default stack of a new thread is too large to be had,
// so std::thread throws std::system_error and pthread_create fails. For
// tests that run in a process of their own (a death test); threads started
// before go on.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace platform {

class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&usual_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 44);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&usual_);
    pthread_attr_destroy(&usual_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  pthread_attr_t usual_;
};

}  // namespace platform
