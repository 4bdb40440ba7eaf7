// The pool that runs the runtime's handlers, the in-order queues of event
// sources, and the timers on the bench clock.
#include <chrono>

#include "sim/radio/internal.h"

namespace sim::radio {
namespace {
// Each thread has its own copy; Run sets it to true on the threads it runs on, and it stays false
// on the others.
thread_local bool onPoolThread = false;
}  // namespace

Pool& ThePool() {
  static Pool* pool = new Pool();  // its threads outlive every static
  return *pool;
}

bool Pool::OnPoolThread() { return onPoolThread; }

// A woken thread counts as waiting until it has the lock again, so waiting_ is compared with the
// whole queue, not with zero. With one idle thread, two quick posts give 1 < 1, which wakes it,
// then 1 < 2, which starts a second thread.
void Pool::Post(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    // A thread of its own for every task no idle thread can take.
    if (waiting_ < tasks_.size()) {
      ++threads_;
      ++started_;
      start = true;
    }
  }
  if (start) {
    std::thread([this] { Run(); }).detach();
  } else {
    work_.notify_one();
  }
}

void Pool::Run() {
  onPoolThread = true;
  NameThisThread("qx-radio-pool");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++waiting_;
    work_.wait(lock, [this] { return !tasks_.empty(); });
    --waiting_;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Counted under the same hold of the lock that took the task, so WaitIdle cannot see an empty
    // queue and busy_ at zero while a task is in hand.
    ++busy_;
    if (busy_ > peak_) peak_ = busy_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A handler's exception is the handler's; the pool goes on.
    }
    task = nullptr;  // what it held goes before the thread counts as idle
    lock.lock();
    --busy_;
    if (busy_ == 0 && tasks_.empty()) idle_.notify_all();
  }
}

std::size_t Pool::Started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

std::size_t Pool::Busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

std::size_t Pool::Peak() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

// False means the time ran out. A task that calls this is itself counted in busy_, so it can only
// time out. Timers not yet due are not waited for.
bool Pool::WaitIdle(std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [this] { return busy_ == 0 && tasks_.empty(); });
}

// ---------------------------------------------------------------- event queues

void EventQueue::Post(std::function<void()> delivery) {
  if (mayOverlap_ && ConcurrentEvents()) {
    ThePool().Post(std::move(delivery));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(delivery));
    // The Drain under way takes this delivery too; a second one would break the order.
    if (running_) return;
    running_ = true;
  }
  ThePool().Post([self = shared_from_this()] { self->Drain(); });
}

void EventQueue::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!pending_.empty()) {
    auto delivery = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    delivery();
    delivery = nullptr;
    lock.lock();
  }
  // Cleared under the same hold of the lock that found pending_ empty, so a later Post starts a
  // new Drain and no delivery is stranded.
  running_ = false;
}

// ---------------------------------------------------------------- timers

Timers& TheTimers() {
  static Timers* timers = new Timers();
  return *timers;
}

void Timers::After(std::uint32_t ms, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    due_.emplace(NowMs() + ms, std::move(task));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
  }
  // The new task may be due before the one Run waits for, so Run must read the earliest time
  // again.
  cv_.notify_all();
}

void Timers::Run() {
  NameThisThread("qx-radio-timers");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (due_.empty()) {
      cv_.wait(lock, [this] { return !due_.empty(); });
      continue;
    }
    const double first = due_.begin()->first;
    if (NowMs() < first) {
      WaitUntilMs(cv_, lock, first);
      continue;
    }
    auto task = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lock.unlock();
    // The task runs on the pool, so one that blocks does not delay the timers after it.
    ThePool().Post(std::move(task));
    lock.lock();
  }
}

}  // namespace sim::radio
