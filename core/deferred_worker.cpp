#include "core/deferred_worker.h"

#include <exception>
#include <string>
#include <system_error>

#include "core/console.h"

namespace qx {

DeferredWorker::~DeferredWorker() { Drain(); }

bool DeferredWorker::IsWorkerThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ && thread_.IsCurrent();
}

bool DeferredWorker::StartLocked() {
  // A finished worker has cleared running_ and takes the mutex no more, so
  // joining it here cannot wait for us.
  thread_.Join();
  try {
    thread_ = LibraryThread::Start("manager worker", [this](ThreadControl&) { Run(); });
  } catch (const std::system_error&) {
    return false;  // the work stays queued; the next Post or Drain runs it
  }
  running_ = true;
  return true;
}

void DeferredWorker::Post(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(work));
  if (!running_) StartLocked();
}

void DeferredWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!queue_.empty()) {
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      PrintLine(std::string("Deferred work failed: ") + e.what());
    } catch (...) {
      PrintLine("Deferred work failed");
    }
    lock.lock();
  }
  running_ = false;
  idle_.notify_all();
}

void DeferredWorker::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_ && thread_.IsCurrent()) return;
  for (;;) {
    idle_.wait(lock, [this] { return !running_; });
    if (queue_.empty()) break;
    if (StartLocked()) continue;
    // No thread to be had: this thread is not inside a callback, so it can
    // run the work itself.
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      PrintLine("Deferred work failed");
    }
    lock.lock();
  }
  thread_.Join();
}

}  // namespace qx
