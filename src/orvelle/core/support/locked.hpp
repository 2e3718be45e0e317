// Mutual exclusion for the process-wide caches (the version memo and the
// traceback code objects), which the threads of a free-threaded interpreter
// use at the same time.  It is held only around code that runs no host
// code, takes no other lock and cannot release the GIL, so a holder never
// waits on anything and no lock order arises.  With the GIL such code
// already runs alone, and the lock is left out.
//
// A cache read on every call (the version memo) is read without the lock,
// as a sequence lock: its writers, holding the lock, make a counter odd
// while they change the fields and even again after; a reader copies the
// fields between two readings of the counter and keeps the copy only when
// both readings are the same even number.  Readers then write nothing, so
// threads reading at once do not take turns for the lock's cache line.
// The fields are stored with release and loaded with acquire ordering,
// which needs no fence (ThreadSanitizer does not model fences): a reader
// that loads a field a writer changed then sees that writer's odd count
// when it reads the counter again.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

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

// A field of a cache read without its lock: an atomic where threads run
// at once, loaded with acquire and stored with release ordering (plain
// moves on x86-64); a plain field with the GIL.
template <typename T>
T load_field(T& field) noexcept {
  if constexpr (kThreadsRunAtOnce) {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
  } else {
    return field;
  }
}

template <typename T>
void store_field(T& field, T value) noexcept {
  if constexpr (kThreadsRunAtOnce) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
  } else {
    field = value;
  }
}

// Marks a change of the fields that `sequence` guards, from construction to
// destruction; made while holding the cache's lock.
class SequenceWrite {
 public:
  explicit SequenceWrite(uint32_t& sequence) noexcept : sequence_(sequence) {
    if constexpr (kThreadsRunAtOnce) {
      std::atomic_ref<uint32_t> counter(sequence_);
      // Before any changed field, each stored with release ordering.
      counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  }
  SequenceWrite(const SequenceWrite&) = delete;
  SequenceWrite& operator=(const SequenceWrite&) = delete;
  ~SequenceWrite() {
    if constexpr (kThreadsRunAtOnce) {
      std::atomic_ref<uint32_t> counter(sequence_);
      // Every changed field is seen before the even count.
      counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
  }

 private:
  uint32_t& sequence_;
};

// The count a reader starts from; odd while a writer is at work.
inline uint32_t sequence_read_begin(uint32_t& sequence) noexcept {
  if constexpr (kThreadsRunAtOnce) {
    return std::atomic_ref<uint32_t>(sequence).load(std::memory_order_acquire);
  } else {
    return 0;
  }
}

// Whether the fields read since sequence_read_begin gave `begun` are one
// writer's whole change: no writer was at work then and none has been since.
inline bool sequence_read_valid(uint32_t& sequence, uint32_t begun) noexcept {
  if constexpr (kThreadsRunAtOnce) {
    // After the fields' acquire loads, so read after them.
    return (begun & 1U) == 0 &&
           std::atomic_ref<uint32_t>(sequence).load(std::memory_order_acquire) == begun;
  } else {
    return true;
  }
}

}  // namespace orvelle::freeze
