// A hub's queue of scan starts and stops. Requests come from host threads,
// connection requests, resets and the scan timers; the hub's radio answers
// them later on another thread. The worker hands the actions to the hub one
// at a time and takes nothing further until the hub has reported the outcome
// of the last one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/threads.h"
#include "platform/wintypes.h"

namespace qx {

enum class ScanAction : std::uint32_t {
  Stop = 0,
  Start = 1,
};

struct ScanElement {
  ScanAction action;
  // For a start, the scan time in milliseconds read as signed: below 2 means
  // no time limit. 0 for a stop.
  std::uint32_t parameter;
};

// Always held by shared pointers: the hub holds one, each scan timer another.
class ScanningObject : public std::enable_shared_from_this<ScanningObject> {
 public:
  using Handler = void (*)(void* receiver);

  // Starts the worker. Fails with a system error when the worker or its wake
  // events cannot be made.
  ScanningObject();
  ScanningObject(const ScanningObject&) = delete;
  ScanningObject& operator=(const ScanningObject&) = delete;
  ~ScanningObject();

  // A new subscription goes to the head of its list; raising calls the
  // subscriptions from the head, so the most recent one first.
  void HookCanStartScanEvent(void* receiver, Handler handler);
  void HookCanStopScanEvent(void* receiver, Handler handler);
  // 0 when the subscription was found and removed, 1 when there was none.
  std::int32_t UnhookCanStartScanEvent(void* receiver, Handler handler);
  std::int32_t UnhookCanStopScanEvent(void* receiver, Handler handler);

  void AddStartAction(std::uint32_t parameter);
  void AddStopAction();

  // The hub reports every outcome of a start or stop it was handed with
  // false; until then the worker takes no further action.
  void SetIsWaitingAnswerFromDongle(bool value);
  bool IsWaitingAnswerFromDongle() const { return isWaitingAnswerFromDongle.load(); }
  void SetScanRunning(bool value);
  bool IsScanRunning() const { return scanRunning.load(); }

  // The parameter of the action last taken from the queue; 0 when none was.
  std::uint32_t CurrentParameter() const;

  // Called by the hub once its radio reports a scan started, after
  // SetScanRunning(true) and before it clears the waiting flag: the scan
  // time is taken now, while the start is still the action in hand. A timed
  // scan gets a timer of its own that queues a stop once the time is up; it
  // ends early when the scan stops, when a newer scan starts, or at
  // shutdown, and ends on its own. False when no timer was started.
  bool StartScanTimer();

  // Ends the worker and every timer and waits for them; then releases the
  // wake events and the actions still queued. Runs once; later calls do
  // nothing. Actions queued afterwards stay queued and are never taken.
  void Shutdown();

  std::size_t QueueSize() const;
  // Timers that have not ended yet.
  std::size_t RunningTimers() const;

 private:
  struct Subscription {
    void* receiver;
    Handler handler;
  };

  void ConsumeQueue();
  void StopScanAfterTime(std::uint32_t parameter, std::uint32_t generation);
  void TimerEnded();
  void Raise(const std::deque<Subscription>& event);
  void Wake();
  static std::int32_t Unhook(std::deque<Subscription>& event, void* receiver, Handler handler);

  HANDLE wakeEvent = nullptr;  // manual reset; guarded by queueMutex once the worker runs
  HANDLE stopEvent = nullptr;  // manual reset; set by the shutdown, waited on by the timers
  mutable std::mutex queueMutex;
  std::mutex waitingMutex;
  mutable std::mutex subscriptionMutex;
  std::deque<std::shared_ptr<ScanElement>> actionQueue;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> scanRunning{false};
  std::atomic<bool> isWaitingAnswerFromDongle{false};
  // Counts the scan starts the hub reported; a timer whose start is no longer
  // the latest leaves the newer scan alone.
  std::atomic<std::uint32_t> scanGeneration{0};
  std::shared_ptr<ScanElement> currentAction;  // guarded by queueMutex
  LibraryThread workerThread;
  std::deque<Subscription> CanStartScanEvent;
  std::deque<Subscription> CanStopScanEvent;

  std::mutex shutdownMutex;
  bool shutdownDone = false;
  mutable std::mutex timersMutex;
  std::condition_variable timersEnded;
  std::size_t runningTimers = 0;
};

}  // namespace qx
