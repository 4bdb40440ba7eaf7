// A mutex that works from the program's first instruction to its last: it
// is constant-initialised, so the few objects that code running during
// static construction or unloading still reaches (the console, the thread
// registry) never see it unmade. The standard mutex is that already except
// where the threads library makes it a run-time object (mingw-w64's).
#pragma once

#if defined(_WIN32)
#include "platform/wintypes.h"

namespace qx {

class StaticMutex {
 public:
  constexpr StaticMutex() = default;
  StaticMutex(const StaticMutex&) = delete;
  StaticMutex& operator=(const StaticMutex&) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

}  // namespace qx
#else
#include <mutex>

namespace qx {
using StaticMutex = std::mutex;
}  // namespace qx
#endif
