// One worker thread that runs, in order, the manager work that must not run
// on the thread asking for it: a deletion or a shut-down asked for from
// inside the host's callback (the sender waits for that callback, and the
// deletion would wait for the sender), or a device removing itself from one
// of its own threads. The thread lives while work is queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "core/threads.h"

namespace qx {

class DeferredWorker {
 public:
  DeferredWorker() = default;
  ~DeferredWorker();
  DeferredWorker(const DeferredWorker&) = delete;
  DeferredWorker& operator=(const DeferredWorker&) = delete;

  void Post(std::function<void()> work);

  // Waits until everything posted so far has run. Called on host threads that
  // are not inside a callback; on the worker itself it returns at once.
  void Drain();

  bool IsWorkerThread() const;

 private:
  void Run();
  bool StartLocked();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  LibraryThread thread_;
  bool running_ = false;
};

}  // namespace qx
