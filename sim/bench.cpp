/*
 * Keeps the bench's time, its fault injection and its call counts, and the one shared object that
 * holds them. The clock derives its tick from a real time base, a tick base and a scale, and moves
 * both bases together when the scale changes. A call is counted before it is decided whether it
 * fails. A bench reset runs the registered hooks first, then clears faults and counts, and puts
 * the clock back to real speed last.
 */
#include "sim/bench.h"

#include <cmath>
#include <shared_mutex>
#include <thread>

namespace sim {

// ---------------------------------------------------------------- Clock

Clock::Clock() : realBase_(std::chrono::steady_clock::now()) {}

std::uint32_t Clock::Now() const {
  std::shared_lock<std::shared_mutex> lock(timeMutex_);
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - realBase_).count();
  const double tick = tickBase_ + elapsed * scale_;
  // Wraps at 2^32: with tickBase_ at 4294967290, 10 ms at scale 1 give 4294967300, which comes out
  // as 4.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::fmod(tick, 4294967296.0)));
}

void Clock::SetScale(double factor) {
  // Written this way round so that NaN is refused along with zero and negative factors;
  // RealDuration divides by the scale.
  if (!(factor > 0)) return;
  std::unique_lock<std::shared_mutex> lock(timeMutex_);
  const auto now = std::chrono::steady_clock::now();
  // The time so far is banked at the old scale before the new one applies. After 100 real ms at
  // scale 1 a switch to 20 goes on from 100; without this step the tick would jump to 2000.
  tickBase_ += std::chrono::duration<double, std::milli>(now - realBase_).count() * scale_;
  realBase_ = now;
  scale_ = factor;
}

double Clock::Scale() const {
  std::shared_lock<std::shared_mutex> lock(timeMutex_);
  return scale_;
}

void Clock::SetTick(std::uint32_t tick) {
  std::unique_lock<std::shared_mutex> lock(timeMutex_);
  realBase_ = std::chrono::steady_clock::now();
  tickBase_ = tick;
}

std::chrono::nanoseconds Clock::RealDuration(std::uint32_t ms) const {
  const double scale = Scale();
  // Rounded up, with a microsecond to spare, so that a wait of ms never ends
  // before the tick has moved on by ms.
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::ceil(static_cast<double>(ms) * 1e6 / scale)) + 1000);
}

double Clock::BenchMs(std::chrono::nanoseconds real) const {
  return static_cast<double>(real.count()) / 1e6 * Scale();
}

void Clock::Sleep(std::uint32_t ms) const {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(RealDuration(ms));
}

void Clock::StartSleepLog() {
  std::lock_guard<std::mutex> lock(logMutex_);
  sleeps_.clear();
  logSleeps_ = true;
}

void Clock::StopSleepLog() { logSleeps_ = false; }

void Clock::LogSleep(std::uint32_t ms) {
  if (!logSleeps_.load(std::memory_order_relaxed)) return;
  const std::uint32_t tick = Now();
  std::lock_guard<std::mutex> lock(logMutex_);
  // Asked again under the lock: a Reset since the first check has cleared the list, which must
  // then stay empty.
  if (logSleeps_) sleeps_.push_back(SleepRecord{tick, ms, std::this_thread::get_id()});
}

std::vector<SleepRecord> Clock::SleepLog() const {
  std::lock_guard<std::mutex> lock(logMutex_);
  return sleeps_;
}

void Clock::Reset() {
  {
    std::lock_guard<std::mutex> log(logMutex_);
    logSleeps_ = false;
    sleeps_.clear();
  }
  std::unique_lock<std::shared_mutex> lock(timeMutex_);
  const auto now = std::chrono::steady_clock::now();
  tickBase_ += std::chrono::duration<double, std::milli>(now - realBase_).count() * scale_;
  realBase_ = now;
  scale_ = 1.0;
}

// ---------------------------------------------------------------- Faults

void Faults::Fail(const std::string& call, int times, std::uint32_t error, int skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (times == 0) {
    switches_.erase(call);
  } else {
    switches_[call] = Switch{times, error, skip > 0 ? skip : 0};
  }
  armed_ = switches_.size();
}

void Faults::Clear(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  switches_.erase(call);
  armed_ = switches_.size();
}

void Faults::ClearAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  switches_.clear();
  armed_ = 0;
}

// With Fail("X", 2, 5, 1) the first call passes, the second and third return 5, and the fourth
// passes because the switch is gone.
std::optional<std::uint32_t> Faults::Enter(std::string_view call) {
  bool counted = false;
  {
    std::shared_lock<std::shared_mutex> lock(countsMutex_);
    auto count = counts_.find(call);
    if (count != counts_.end()) {
      count->second->fetch_add(1, std::memory_order_relaxed);
      counted = true;
    }
  }
  if (!counted) {
    std::unique_lock<std::shared_mutex> lock(countsMutex_);
    // Another thread may have added the name between the two locks, so the slot is looked up again
    // and filled only when empty.
    auto& slot = counts_[std::string(call)];
    if (!slot) slot = std::make_unique<std::atomic<std::uint64_t>>(0);
    slot->fetch_add(1, std::memory_order_relaxed);
  }
  if (armed_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = switches_.find(call);
  if (it == switches_.end()) return std::nullopt;
  if (it->second.skip > 0) {
    --it->second.skip;
    return std::nullopt;
  }
  const std::uint32_t error = it->second.error;
  if (it->second.remaining > 0 && --it->second.remaining == 0) {
    switches_.erase(it);
    armed_ = switches_.size();
  }
  return error;
}

std::uint64_t Faults::Count(std::string_view call) const {
  std::shared_lock<std::shared_mutex> lock(countsMutex_);
  auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second->load();
}

void Faults::ResetCounts() {
  std::unique_lock<std::shared_mutex> lock(countsMutex_);
  // Counters are zeroed, not removed, so later calls still find theirs under the shared lock.
  for (auto& [name, count] : counts_) count->store(0);
}

// ---------------------------------------------------------------- Bench

Bench& Bench::Get() {
  static Bench* instance = new Bench();  // never destroyed: library threads may outlive main
  return *instance;
}

void Bench::SetDecimalSeparator(std::u16string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  decimalSeparator_ = std::move(text);
}

std::u16string Bench::DecimalSeparator() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decimalSeparator_;
}

void Bench::AddResetHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  resetHooks_.push_back(std::move(hook));
}

void Bench::Reset() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    decimalSeparator_.assign(1, u'.');
    // Hooks run from a copy with the mutex free, so one may call AddResetHook or DecimalSeparator
    // without a deadlock.
    hooks = resetHooks_;
  }
  for (auto& hook : hooks) hook();
  faults_.ClearAll();
  faults_.ResetCounts();
  clock_.Reset();
}

// ---------------------------------------------------------------- line time

double NowMs() {
  static std::mutex mutex;
  static bool started = false;
  static std::uint32_t lastTick = 0;
  static double total = 0;
  // Read before the lock, so a thread that lost the race can bring a tick older than lastTick; the
  // step test below then ignores it.
  const std::uint32_t tick = bench().clock().Now();
  std::lock_guard<std::mutex> lock(mutex);
  if (!started) {
    started = true;
    lastTick = tick;
    return total;
  }
  // Unsigned subtraction carries over the wrap: from 4294967290 to 4 is a step of 10.
  const std::uint32_t step = tick - lastTick;
  // A step of more than half the range is the tick set backwards: time
  // stands still here until the tick catches up.
  if (step < 0x80000000u) {
    total += step;
    lastTick = tick;
  }
  return total;
}

// Waits once at most and may return early on a notify or a spurious wakeup, so callers check their
// condition and the time again. The scale is taken at the start and holds for the whole wait.
void WaitUntilMs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double targetMs) {
  const double left = targetMs - NowMs();
  if (left <= 0) return;
  const double scale = bench().clock().Scale();
  // The tick has millisecond steps: never ask for less than a tenth of one,
  // so that a wait just before the next step does not spin.
  const double realMs = std::max(left, 0.1) / scale;
  cv.wait_for(lock, std::chrono::nanoseconds(static_cast<std::int64_t>(realMs * 1e6)));
}

}  // namespace sim
