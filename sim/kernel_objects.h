// Kernel objects of the bench and the handle table that names them. Events
// and threads live here; other bench modules (COM ports) register their own
// objects so that CloseHandle and WaitForSingleObject treat them alike.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/wintypes.h"

namespace sim {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // WAIT_OBJECT_0 or WAIT_TIMEOUT; objects that cannot be waited on fail.
  virtual DWORD Wait(DWORD ms);
  // Called by CloseHandle once the handle is gone from the table.
  virtual void OnClose() {}
};

class EventObject : public KernelObject {
 public:
  EventObject(bool manualReset, bool initialState);
  void Set();
  void Reset();
  bool IsSet() const;
  DWORD Wait(DWORD ms) override;
  void OnClose() override;

  // Overlapped operations that signal this event when they complete. One
  // still under way when the event is closed is a fault of the caller: the
  // system would signal a dead handle (or a newer object with its number).
  void IoStarted() { pendingIo_.fetch_add(1); }
  void IoCompleted() { pendingIo_.fetch_sub(1); }

 private:
  std::atomic<int> pendingIo_{0};
  const bool manualReset_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;
};

// Handles are never reused during a run, so a stale handle fails cleanly
// instead of reaching a newer object.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
bool ReleaseHandle(HANDLE handle);
// Handles open now: tests check that the library closes what it opens.
std::size_t OpenHandleCount();

// Events closed while an overlapped operation that signals them was still
// under way, since the bench was reset. Tests expect none.
std::uint64_t EventsClosedUnderPendingIo();

// Threads started with CreateThread that have not ended yet.
std::size_t LiveThreadCount();
// Waits (real time) until no such thread is left; false on time-out.
bool WaitNoLiveThreads(std::chrono::milliseconds timeout);

}  // namespace sim
