// Mutual exclusion for the process-wide caches (the version memo and the
// traceback code objects), which the threads of a free-threaded interpreter
// use at the same time.  It is held only around code that runs no host
// code, takes no other lock and cannot release the GIL, so a holder never
// waits on anything and no lock order arises.  With the GIL such code
// already runs alone, and the lock is left out.
#pragma once

#include <Python.h>

namespace orvelle::freeze {

#ifdef Py_GIL_DISABLED
// Threads of this interpreter run at the same time.
inline constexpr bool kThreadsRunAtOnce = true;
#else
inline constexpr bool kThreadsRunAtOnce = false;
#endif

class Locked {
 public:
  explicit Locked(PyMutex& mutex) noexcept : mutex_(mutex) {
    if constexpr (kThreadsRunAtOnce) {
      PyMutex_Lock(&mutex_);
    }
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() {
    if constexpr (kThreadsRunAtOnce) {
      PyMutex_Unlock(&mutex_);
    }
  }

 private:
  PyMutex& mutex_;
};

}  // namespace orvelle::freeze
