// Every thread the library starts goes through LibraryThread: it starts the
// thread through the platform with an explicit stack, gives the body a stop
// flag and a wake event on the platform clock, joins it, or lets it end on its
// own, and counts it. The count is what lets QX_quit promise that once it
// returns no library thread runs library code any more, so that a host may
// unload the library at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/kernel.h"

namespace qx {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented code has larger frames.
inline constexpr std::size_t kStackScale = 4;
#else
inline constexpr std::size_t kStackScale = 1;
#endif

// Receive loops, watchdogs, timers, workers: library code only, shallow.
inline constexpr std::size_t kThreadStack = 256 * 1024 * kStackScale;
// Event threads run the host's callback, whose depth the library cannot
// know: a quarter of a Windows default reservation leaves host code a wide
// margin. Small stacks come from the system's cache: many event threads at
// once (a burst of readings) then cost no more than one, where the default
// size makes them miss it and cost about twice as much.
inline constexpr std::size_t kEventThreadStack = 256 * 1024 * kStackScale;

struct ThreadState;

// What a running thread sees of itself.
class ThreadControl {
 public:
  explicit ThreadControl(ThreadState& state) : state_(state) {}
  bool StopRequested() const;
  // Waits until woken, asked to stop or ms milliseconds of the platform
  // clock passed; true when the thread is asked to stop.
  bool Wait(DWORD ms);

 private:
  ThreadState& state_;
};

class LibraryThread {
 public:
  using Body = std::function<void(ThreadControl&)>;

  struct Options {
    std::size_t stackSize = kThreadStack;
    // Gives the thread a wake event, so that Wait ends at once on Wake or
    // RequestStop. Without one Wait polls the stop flag.
    bool wakeable = false;
  };

  LibraryThread() = default;
  LibraryThread(LibraryThread&& other) noexcept;
  LibraryThread& operator=(LibraryThread&& other) noexcept;
  LibraryThread(const LibraryThread&) = delete;
  LibraryThread& operator=(const LibraryThread&) = delete;
  // Asks the thread to stop and joins it (on the thread itself: releases it).
  ~LibraryThread();

  // Runs body on a new thread. An exception that leaves the body is written
  // on standard output, never out of the thread. Raises std::system_error
  // (resource unavailable) when no thread can be had.
  static LibraryThread Start(const char* name, Body body, Options options);
  static LibraryThread Start(const char* name, Body body) {
    return Start(name, std::move(body), Options{});
  }

  bool Joinable() const { return state_ != nullptr; }
  // True on the thread itself.
  bool IsCurrent() const;
  void Wake();
  void RequestStop();
  // Waits until the body has returned. On the thread itself it cannot wait:
  // it releases the thread instead.
  void Join();
  // The thread ends on its own; the count still holds it until it has.
  void Release();

 private:
  explicit LibraryThread(std::shared_ptr<ThreadState> state) : state_(std::move(state)) {}
  std::shared_ptr<ThreadState> state_;
};

// Library threads that have not ended.
std::size_t LiveThreadCount();

// Waits until every library thread has ended, those that end on their own
// included. Called on a host thread that no library thread waits for.
void WaitForLibraryThreads();

// True on a thread the library started.
bool OnLibraryThread();

}  // namespace qx
