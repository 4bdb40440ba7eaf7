#include "ble/scanning_object.h"

#include <string>
#include <system_error>

#include "core/console.h"
#include "platform/kernel.h"

namespace qx {

namespace {

constexpr DWORD kWorkerWaitMs = 500;
constexpr DWORD kTimerRoundMs = 300;

// One more try when the first creation fails; a second failure makes the
// scan queue, and so the hub, fail to build.
HANDLE CreateManualEvent(bool initiallySet) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    HANDLE event = CreateEventW(nullptr, TRUE, initiallySet ? TRUE : FALSE, nullptr);
    if (event != nullptr) return event;
  }
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "scan queue event");
}

bool TickReached(DWORD now, DWORD deadline) {
  return static_cast<std::int32_t>(now - deadline) >= 0;
}

}  // namespace

ScanningObject::ScanningObject() {
  wakeEvent = CreateManualEvent(true);
  try {
    stopEvent = CreateManualEvent(false);
    workerThread = LibraryThread::Start("scan queue", [this](ThreadControl&) { ConsumeQueue(); });
  } catch (...) {
    if (stopEvent != nullptr) CloseHandle(stopEvent);
    CloseHandle(wakeEvent);
    throw;
  }
}

ScanningObject::~ScanningObject() { Shutdown(); }

void ScanningObject::HookCanStartScanEvent(void* receiver, Handler handler) {
  std::lock_guard<std::mutex> lock(subscriptionMutex);
  CanStartScanEvent.push_front({receiver, handler});
}

void ScanningObject::HookCanStopScanEvent(void* receiver, Handler handler) {
  std::lock_guard<std::mutex> lock(subscriptionMutex);
  CanStopScanEvent.push_front({receiver, handler});
}

std::int32_t ScanningObject::Unhook(std::deque<Subscription>& event, void* receiver,
                                    Handler handler) {
  for (auto it = event.begin(); it != event.end(); ++it) {
    if (it->receiver == receiver && it->handler == handler) {
      event.erase(it);
      return 0;
    }
  }
  return 1;
}

std::int32_t ScanningObject::UnhookCanStartScanEvent(void* receiver, Handler handler) {
  std::lock_guard<std::mutex> lock(subscriptionMutex);
  return Unhook(CanStartScanEvent, receiver, handler);
}

std::int32_t ScanningObject::UnhookCanStopScanEvent(void* receiver, Handler handler) {
  std::lock_guard<std::mutex> lock(subscriptionMutex);
  return Unhook(CanStopScanEvent, receiver, handler);
}

void ScanningObject::AddStartAction(std::uint32_t parameter) {
  std::lock_guard<std::mutex> lock(queueMutex);
  auto element = std::make_shared<ScanElement>(ScanElement{ScanAction::Start, parameter});
  PrintLine("Add startAction: " + std::to_string(static_cast<std::uint32_t>(element->action)));
  actionQueue.push_back(std::move(element));
  if (wakeEvent != nullptr) SetEvent(wakeEvent);
}

void ScanningObject::AddStopAction() {
  std::lock_guard<std::mutex> lock(queueMutex);
  PrintLine("Add stopAction");
  actionQueue.push_back(std::make_shared<ScanElement>(ScanElement{ScanAction::Stop, 0}));
  if (wakeEvent != nullptr) SetEvent(wakeEvent);
}

void ScanningObject::Wake() {
  std::lock_guard<std::mutex> lock(queueMutex);
  if (wakeEvent != nullptr) SetEvent(wakeEvent);
}

void ScanningObject::SetIsWaitingAnswerFromDongle(bool value) {
  {
    std::lock_guard<std::mutex> lock(waitingMutex);
    // Printed first, so that whoever sees the new value finds the line written.
    PrintLine(std::string("SetIsWaitingAnswerFromDongle: ") + (value ? "1" : "0"));
    isWaitingAnswerFromDongle.store(value);
  }
  // The answer frees the worker for the next queued action at once.
  if (!value) Wake();
}

void ScanningObject::SetScanRunning(bool value) {
  PrintLine(std::string("SetScanRunning: ") + (value ? "1" : "0"));
  if (value) scanGeneration.fetch_add(1);
  scanRunning.store(value);
}

std::uint32_t ScanningObject::CurrentParameter() const {
  std::lock_guard<std::mutex> lock(queueMutex);
  return currentAction ? currentAction->parameter : 0;
}

std::size_t ScanningObject::QueueSize() const {
  std::lock_guard<std::mutex> lock(queueMutex);
  return actionQueue.size();
}

std::size_t ScanningObject::RunningTimers() const {
  std::lock_guard<std::mutex> lock(timersMutex);
  return runningTimers;
}

void ScanningObject::Raise(const std::deque<Subscription>& event) {
  std::deque<Subscription> subscriptions;
  {
    std::lock_guard<std::mutex> lock(subscriptionMutex);
    subscriptions = event;
  }
  for (const Subscription& s : subscriptions) s.handler(s.receiver);
}

void ScanningObject::ConsumeQueue() {
  for (;;) {
    if (stopRequested.load()) return;
    // Reset before looking, so a wake that comes after the look is kept for
    // the wait below.
    ResetEvent(wakeEvent);
    std::shared_ptr<ScanElement> taken;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      if (!isWaitingAnswerFromDongle.load() && !actionQueue.empty()) {
        currentAction = actionQueue.front();
        actionQueue.pop_front();
        taken = currentAction;
        PrintLine("Consume queue " + std::to_string(static_cast<std::uint32_t>(taken->action)) +
                  " QueueSize: " + std::to_string(actionQueue.size()));
      }
    }
    if (!taken) {
      // Nothing to take, or the hub has not answered yet: sleep until an
      // action is queued, the hub answers or the shutdown comes.
      if (WaitForSingleObject(wakeEvent, kWorkerWaitMs) == WAIT_FAILED) Sleep(50);
      continue;
    }
    try {
      if (taken->action == ScanAction::Start) {
        if (!scanRunning.load()) {
          PrintLine("StartScan in ScanningObject");
          SetIsWaitingAnswerFromDongle(true);
          Raise(CanStartScanEvent);
        }
      } else if (scanRunning.load()) {
        PrintLine("StopScan in ScanningObject");
        SetIsWaitingAnswerFromDongle(true);
        Raise(CanStopScanEvent);
      }
    } catch (...) {
      // A handler that failed this way will never answer; waiting for it
      // would stop the queue for good.
      if (isWaitingAnswerFromDongle.load()) SetIsWaitingAnswerFromDongle(false);
    }
  }
}

bool ScanningObject::StartScanTimer() {
  const std::uint32_t parameter = CurrentParameter();
  if (static_cast<std::int32_t>(parameter) < 2) return false;
  const std::uint32_t generation = scanGeneration.load();
  std::shared_ptr<ScanningObject> self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(timersMutex);
    if (stopRequested.load()) return false;
    ++runningTimers;
  }
  try {
    LibraryThread::Start("scan timer", [self, parameter, generation](ThreadControl&) mutable {
      try {
        self->StopScanAfterTime(parameter, generation);
      } catch (...) {
      }
      // Counted out before the share goes: when this share is the last one,
      // the destructor runs here and must not wait for this very timer.
      self->TimerEnded();
      self.reset();
    }).Release();
  } catch (const std::system_error&) {
    TimerEnded();
    return false;
  }
  return true;
}

void ScanningObject::TimerEnded() {
  std::lock_guard<std::mutex> lock(timersMutex);
  --runningTimers;
  timersEnded.notify_all();
}

void ScanningObject::StopScanAfterTime(std::uint32_t parameter, std::uint32_t generation) {
  const DWORD start = timeGetTime();
  if (!scanRunning.load()) return;
  const DWORD deadline = start + parameter;
  for (;;) {
    if (stopRequested.load()) return;
    const DWORD waited = WaitForSingleObject(stopEvent, kTimerRoundMs);
    if (waited == WAIT_OBJECT_0) return;
    if (waited == WAIT_FAILED) Sleep(kTimerRoundMs);
    if (scanGeneration.load() != generation) return;
    if (TickReached(timeGetTime(), deadline)) {
      AddStopAction();
      return;
    }
    if (!scanRunning.load()) return;
  }
}

void ScanningObject::Shutdown() {
  std::lock_guard<std::mutex> lock(shutdownMutex);
  if (shutdownDone) return;
  {
    std::lock_guard<std::mutex> timersLock(timersMutex);
    stopRequested.store(true);
  }
  SetEvent(stopEvent);
  Wake();
  // On the worker itself this releases it: it sees the stop as soon as its
  // handler returns.
  workerThread.Join();
  {
    std::unique_lock<std::mutex> timersLock(timersMutex);
    timersEnded.wait(timersLock, [this] { return runningTimers == 0; });
  }
  std::deque<std::shared_ptr<ScanElement>> released;
  std::shared_ptr<ScanElement> releasedAction;
  {
    std::lock_guard<std::mutex> queueLock(queueMutex);
    CloseHandle(wakeEvent);
    wakeEvent = nullptr;
    released.swap(actionQueue);
    releasedAction = std::move(currentAction);
  }
  CloseHandle(stopEvent);
  stopEvent = nullptr;
  shutdownDone = true;
}

}  // namespace qx
