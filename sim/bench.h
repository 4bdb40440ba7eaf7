// The bench: the virtual machine the library runs on in tests and in the demo
// host. It owns the clock every platform wait runs on, the fault switches that
// make a named platform call fail, the count of every call, and the user's
// locale. Hardware (FTDI chips, ports, radios) registers with it so that one
// Reset() brings the whole bench back to a fresh state between tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim {

// One pause of the library (Sleep): when it began, how long, on which thread.
struct SleepRecord {
  std::uint32_t tick = 0;
  std::uint32_t ms = 0;
  std::thread::id thread;
};

// Scalable system clock. At scale 1 it runs at real speed; at scale 20 a 10 s
// watchdog passes in half a second of real time. Every platform pause, tick
// and timed wait goes through it so that all of them agree.
class Clock {
 public:
  Clock();

  // The millisecond tick (timeGetTime); wraps at 2^32.
  std::uint32_t Now() const;

  // Speeds time up (factor > 1) or slows it down (factor < 1). The tick goes
  // on from where it is.
  void SetScale(double factor);
  double Scale() const;

  // Moves the tick to a chosen value, for tests of tick wrap-around.
  void SetTick(std::uint32_t tick);

  // Real time that ms milliseconds of bench time take at the current scale.
  std::chrono::nanoseconds RealDuration(std::uint32_t ms) const;
  // Bench milliseconds that a real duration amounts to at the current scale.
  double BenchMs(std::chrono::nanoseconds real) const;

  void Sleep(std::uint32_t ms) const;

  // The library's pauses, logged from StartSleepLog until StopSleepLog (or a
  // reset), so that what a path waited for can be read back.
  void StartSleepLog();
  void StopSleepLog();
  void LogSleep(std::uint32_t ms);
  std::vector<SleepRecord> SleepLog() const;

  // Waits on cv until pred holds or ms bench milliseconds pass; returns pred().
  // ms == 0xFFFFFFFF waits without a limit.
  template <typename Pred>
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint32_t ms,
               Pred pred) const {
    if (ms == 0xFFFFFFFFu) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_for(lock, RealDuration(ms), pred);
  }

  void Reset();

 private:
  // Read on every platform call that tells the time: readers share it.
  mutable std::shared_mutex timeMutex_;
  std::chrono::steady_clock::time_point realBase_;
  double tickBase_ = 0;  // bench ms at realBase_
  double scale_ = 1.0;
  mutable std::mutex logMutex_;
  std::atomic<bool> logSleeps_{false};
  std::vector<SleepRecord> sleeps_;
};

// Named fault switches and call counters. Every virtual platform call enters
// here with its own name ("FT_Write", "CreateEventW", ...).
class Faults {
 public:
  // The next `times` calls of `call` fail (a negative count: every call until
  // cleared), each with `error` as the call's failure code; with `skip`, only
  // after that many more calls have gone through.
  void Fail(const std::string& call, int times = -1, std::uint32_t error = 0, int skip = 0);
  void Clear(const std::string& call);
  void ClearAll();

  // Counts the call and tells whether it must fail, with the failure code.
  std::optional<std::uint32_t> Enter(std::string_view call);

  std::uint64_t Count(std::string_view call) const;
  void ResetCounts();

 private:
  struct Switch {
    int remaining;  // negative: for ever
    std::uint32_t error;
    int skip;  // calls still to let through first
  };
  mutable std::mutex mutex_;
  std::map<std::string, Switch, std::less<>> switches_;
  // Switches set: a call skips the switch table while there are none.
  std::atomic<std::size_t> armed_{0};
  // Every call counts here; the names are few and fixed, so calls mostly
  // find theirs under the shared lock.
  mutable std::shared_mutex countsMutex_;
  std::map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>, std::less<>> counts_;
};

class Bench {
 public:
  static Bench& Get();

  Clock& clock() { return clock_; }
  Faults& faults() { return faults_; }

  // The user's default locale's decimal separator, as GetLocaleInfoW reports it.
  void SetDecimalSeparator(std::u16string text);
  std::u16string DecimalSeparator() const;

  // Hardware modules of the bench register what a reset must do.
  void AddResetHook(std::function<void()> hook);

  // Back to a fresh bench: real-speed clock, no faults, counts at zero, locale
  // ".", and every registered module reset.
  void Reset();

 private:
  Bench() = default;
  Clock clock_;
  Faults faults_;
  mutable std::mutex mutex_;
  std::u16string decimalSeparator_ = u".";
  std::vector<std::function<void()>> resetHooks_;
};

inline Bench& bench() { return Bench::Get(); }

// What the bench needs of the system it runs on, answered by the Linux bench
// itself and, in the bench built as the Windows FTDI driver, by the system.
// Sets the event a host gave a virtual device to signal its news with
// (FT_SetEventNotification's): on Linux an event of the bench's handle
// table, looked up at each signal since the host may have closed it; on
// Windows a system event. False when the event was not set (no such event).
bool SignalHostEvent(void* event);
// Names the calling thread for debuggers and profilers, where threads have
// names to give.
void NameThisThread(const char* name);

// Bench milliseconds, never wrapping (the tick's wrap and a backward SetTick
// are absorbed), for the line model.
double NowMs();
// Waits on cv until notified or the bench time reaches targetMs.
void WaitUntilMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double targetMs);

}  // namespace sim
