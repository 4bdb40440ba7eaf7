// The hot-plug listener thread. It follows device arrivals and removals once
// the hot-plug handling is in; until then it only keeps to its run flag.
#include <mutex>

#include "core/manager.h"
#include "platform/kernel.h"

namespace qx {

namespace {
std::mutex wakeMutex;
HANDLE wakeEvent = nullptr;
}  // namespace

void listenOnUsb() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    wakeEvent = event;
  }
  while (IsListening()) {
    if (event == nullptr) {
      Sleep(100);
    } else {
      WaitForSingleObject(event, 1000);
    }
  }
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    wakeEvent = nullptr;
  }
  if (event != nullptr) CloseHandle(event);
}

void WakeListener() {
  std::lock_guard<std::mutex> lock(wakeMutex);
  if (wakeEvent != nullptr) SetEvent(wakeEvent);
}

}  // namespace qx
