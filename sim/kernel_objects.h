// Kernel objects of the bench and the handle table that names them. Events
// live here; other bench modules (COM ports, overlapped I/O) register their
// own objects so that CloseHandle and WaitForSingleObject treat them alike.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/wintypes.h"

namespace sim {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // WAIT_OBJECT_0 or WAIT_TIMEOUT; objects that cannot be waited on fail.
  virtual DWORD Wait(DWORD ms);
};

class EventObject : public KernelObject {
 public:
  EventObject(bool manualReset, bool initialState);
  void Set();
  void Reset();
  bool IsSet() const;
  DWORD Wait(DWORD ms) override;

 private:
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

}  // namespace sim
