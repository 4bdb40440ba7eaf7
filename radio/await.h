// The wait of one asynchronous runtime operation: a manual-reset event, the
// result the completion stores and a flag the waiter raises when it stops
// waiting. The state is shared by the waiter and the completion, so a
// completion that comes after its waiter gave up, or after the waiter's
// frame is gone, still finds it, and can tell that nobody reads it any more.
#pragma once

#include <atomic>
#include <memory>

#include "platform/kernel.h"
#include "radio/runtime.h"

namespace qx {

class AwaitState {
 public:
  // Null when no event could be made.
  static std::shared_ptr<AwaitState> Make();
  ~AwaitState();
  AwaitState(const AwaitState&) = delete;
  AwaitState& operator=(const AwaitState&) = delete;

  // Stores the result and wakes the waiter; the first completion counts.
  void Complete(HRESULT result);
  // Waits up to ms of the platform clock (INFINITE: no limit); true when the
  // completion came. A wait that ends without it abandons the state.
  bool Wait(DWORD ms = INFINITE);
  HRESULT Result() const { return result_.load(); }
  bool Abandoned() const { return abandoned_.load(); }
  void Abandon() { abandoned_ = true; }

 private:
  explicit AwaitState(HANDLE event) : event_(event) {}
  HANDLE event_;
  std::atomic<HRESULT> result_{S_OK};
  std::atomic<bool> completed_{false};
  std::atomic<bool> abandoned_{false};
};

using AwaitPtr = std::shared_ptr<AwaitState>;

}  // namespace qx
