#include "core/threads.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "core/console.h"
#include "platform/static_mutex.h"

namespace qx {

// Shared by the owner's LibraryThread, the registry and the running thread.
struct ThreadState {
  const char* name = "";
  LibraryThread::Body body;
  std::atomic<bool> stop{false};
  HANDLE wake = nullptr;    // auto-reset; null: Wait polls
  // Signalled by the platform once the thread has ended; null until the
  // start has returned it, while the thread is already counted.
  std::atomic<HANDLE> handle{nullptr};

  // Set by the thread once its body has returned: a join that cannot wait on
  // the handle waits on this instead.
  std::mutex endMutex;
  std::condition_variable endCv;
  bool ended = false;
  std::atomic<bool> bodyDone{false};

  // The registry's, under its lock.
  std::size_t slot = static_cast<std::size_t>(-1);
  bool released = false;

  ~ThreadState() {
    if (HANDLE h = handle.load(); h != nullptr) CloseHandle(h);
    if (wake != nullptr) CloseHandle(wake);
  }
};

namespace {

constexpr DWORD kPollSliceMs = 10;

thread_local ThreadState* currentThread = nullptr;

// Every started thread stays here until its handle says it has ended, so the
// registry can tell when no thread runs library code. A joined thread leaves
// as its owner joins it; one that ends on its own is reaped later, once its
// body has returned and its handle confirms it.
class Registry {
 public:
  void Add(const std::shared_ptr<ThreadState>& state) {
    std::lock_guard<StaticMutex> lock(mutex_);
    state->slot = threads_.size();
    threads_.push_back(state);
  }
  void Remove(ThreadState* state) {
    std::shared_ptr<ThreadState> removed;  // released outside the lock
    std::lock_guard<StaticMutex> lock(mutex_);
    const std::size_t slot = state->slot;
    if (slot >= threads_.size() || threads_[slot].get() != state) return;
    removed = std::move(threads_[slot]);
    if (removed->released) --released_;
    if (slot + 1 != threads_.size()) {
      threads_[slot] = std::move(threads_.back());
      threads_[slot]->slot = slot;
    }
    threads_.pop_back();
    state->slot = kNoSlot;
  }
  void MarkReleased(ThreadState* state) {
    std::lock_guard<StaticMutex> lock(mutex_);
    if (state->slot >= threads_.size() || threads_[state->slot].get() != state) return;
    if (!state->released) ++released_;
    state->released = true;
  }
  // Takes out the released threads that have ended.
  void Reap() {
    std::vector<std::shared_ptr<ThreadState>> ended;
    {
      std::lock_guard<StaticMutex> lock(mutex_);
      if (released_ == 0) return;
      for (const auto& state : threads_) {
        if (state->released && state->bodyDone.load(std::memory_order_acquire)) ended.push_back(state);
      }
    }
    for (auto& state : ended) {
      const HANDLE handle = state->handle.load();
      if (handle != nullptr && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) Remove(state.get());
    }
  }
  std::vector<std::shared_ptr<ThreadState>> Snapshot() {
    std::lock_guard<StaticMutex> lock(mutex_);
    return threads_;
  }
  std::size_t Size() {
    std::lock_guard<StaticMutex> lock(mutex_);
    return threads_.size();
  }

  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

 private:
  StaticMutex mutex_;
  std::vector<std::shared_ptr<ThreadState>> threads_;
  std::size_t released_ = 0;
};

// Constant-initialised, so it exists before any thread can start and is
// destroyed only after the unload guard has waited for every thread.
constinit Registry registry;

Registry& TheRegistry() { return registry; }

void MarkEnded(ThreadState& state) {
  {
    std::lock_guard<std::mutex> lock(state.endMutex);
    state.ended = true;
  }
  state.endCv.notify_all();
  state.bodyDone.store(true, std::memory_order_release);
}

DWORD Trampoline(LPVOID raw) {
  std::shared_ptr<ThreadState> state = std::move(*static_cast<std::shared_ptr<ThreadState>*>(raw));
  delete static_cast<std::shared_ptr<ThreadState>*>(raw);
  currentThread = state.get();
  try {
    ThreadControl control(*state);
    state->body(control);
  } catch (const std::exception& e) {
    PrintLine(std::string("Thread ") + state->name + " ended: " + e.what());
  } catch (...) {
    PrintLine(std::string("Thread ") + state->name + " ended");
  }
  // What the body holds goes now, on this thread and in library code, so
  // nothing of it is left once the thread has ended.
  try {
    state->body = nullptr;
  } catch (...) {
    PrintLine(std::string("Thread ") + state->name + " failed to release its work");
  }
  currentThread = nullptr;
  MarkEnded(*state);
  return 0;
}

// A join whose handle cannot be waited on relies on the body's end.
void WaitEnded(ThreadState& state) {
  std::unique_lock<std::mutex> lock(state.endMutex);
  state.endCv.wait(lock, [&] { return state.ended; });
}

}  // namespace

bool ThreadControl::StopRequested() const { return state_.stop.load(std::memory_order_acquire); }

bool ThreadControl::Wait(DWORD ms) {
  if (StopRequested()) return true;
  if (state_.wake != nullptr && WaitForSingleObject(state_.wake, ms) != WAIT_FAILED) {
    return StopRequested();
  }
  const DWORD start = timeGetTime();
  while (!StopRequested()) {
    const DWORD waited = timeGetTime() - start;
    if (waited >= ms) break;
    Sleep(std::min(kPollSliceMs, ms - waited));
  }
  return StopRequested();
}

LibraryThread::LibraryThread(LibraryThread&& other) noexcept : state_(std::move(other.state_)) {}

LibraryThread& LibraryThread::operator=(LibraryThread&& other) noexcept {
  if (this != &other) {
    if (state_) {
      RequestStop();
      Join();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

LibraryThread::~LibraryThread() {
  if (!state_) return;
  RequestStop();
  Join();
}

LibraryThread LibraryThread::Start(const char* name, Body body, Options options) {
  // Threads that ended on their own leave the registry here, so it never
  // grows with them.
  TheRegistry().Reap();
  auto state = std::make_shared<ThreadState>();
  state->name = name;
  state->body = std::move(body);
  if (options.wakeable) state->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto* handoff = new std::shared_ptr<ThreadState>(state);
  // Counted before it starts, so that no thread is ever running uncounted.
  TheRegistry().Add(state);
  const SIZE_T stack = static_cast<SIZE_T>(options.stackSize);
  const HANDLE handle = CreateThread(nullptr, stack, &Trampoline, handoff,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  state->handle.store(handle);
  if (handle == nullptr) {
    delete handoff;
    TheRegistry().Remove(state.get());
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            std::string("cannot start thread ") + name);
  }
  return LibraryThread(std::move(state));
}

bool LibraryThread::IsCurrent() const { return state_ && currentThread == state_.get(); }

void LibraryThread::Wake() {
  if (state_ && state_->wake != nullptr) SetEvent(state_->wake);
}

void LibraryThread::RequestStop() {
  if (!state_) return;
  state_->stop.store(true, std::memory_order_release);
  Wake();
}

void LibraryThread::Join() {
  if (!state_) return;
  if (IsCurrent()) {
    Release();
    return;
  }
  std::shared_ptr<ThreadState> state = std::move(state_);
  if (WaitForSingleObject(state->handle.load(), INFINITE) == WAIT_OBJECT_0) {
    TheRegistry().Remove(state.get());
  } else {
    // The registry keeps it until its handle tells it has ended.
    TheRegistry().MarkReleased(state.get());
    WaitEnded(*state);
  }
}

void LibraryThread::Release() {
  if (!state_) return;
  TheRegistry().MarkReleased(state_.get());
  state_.reset();
}

std::size_t LiveThreadCount() {
  TheRegistry().Reap();
  return TheRegistry().Size();
}

void WaitForLibraryThreads() {
  for (;;) {
    std::vector<std::shared_ptr<ThreadState>> live = TheRegistry().Snapshot();
    // A library thread that asks (a host exiting from inside its callback)
    // cannot wait for itself.
    live.erase(std::remove_if(live.begin(), live.end(),
                              [](const auto& state) { return state.get() == currentThread; }),
               live.end());
    if (live.empty()) return;
    for (const auto& state : live) {
      const HANDLE handle = state->handle.load();
      if (handle == nullptr) {
        // Being started on another thread: it is looked at again next round.
        Sleep(1);
        continue;
      }
      if (WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) {
        WaitEnded(*state);
        // The body has returned; what is left of the thread is its return
        // into the platform.
        Sleep(1);
      }
      TheRegistry().Remove(state.get());
    }
  }
}

bool OnLibraryThread() { return currentThread != nullptr; }

}  // namespace qx
