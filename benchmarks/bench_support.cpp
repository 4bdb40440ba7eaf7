#include "benchmarks/bench_support.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "core/threads.h"
#include "sim/bench.h"

namespace benchmarks {

FILE* out = stdout;

void QuietLibrary() {
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (saved < 0 || null < 0) return;
  std::fflush(stdout);
  dup2(null, STDOUT_FILENO);
  close(null);
  out = fdopen(saved, "w");
  if (out == nullptr) out = stderr;
  std::setvbuf(out, nullptr, _IOLBF, 0);
}

bool allGoalsMet = true;

void Goal(bool met, const char* what) {
  if (met) return;
  allGoalsMet = false;
  std::fprintf(out, "    GOAL MISSED: %s\n", what);
}

int RunParts(int argc, char** argv, const std::vector<Part>& parts) {
  std::set<std::string> named;
  for (int i = 1; i < argc; ++i) named.insert(argv[i]);
  QuietLibrary();
  bool ok = true;
  const char* gap = "";
  for (const Part& part : parts) {
    if (!named.empty() && named.count(part.name) == 0) continue;
    std::fprintf(out, "%s", gap);
    ok = part.run() && ok;
    gap = "\n";
  }
  sim::bench().Reset();
  if (!allGoalsMet) std::fprintf(out, "\nsome goals were missed\n");
  return ok && allGoalsMet ? 0 : 1;
}

std::string Narrow(BSTR text) {
  std::string s;
  if (text == nullptr) return s;
  const std::uint32_t length = SysStringLen(text);
  for (std::uint32_t i = 0; i < length; ++i) s.push_back(static_cast<char>(text[i] & 0xFF));
  return s;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[at];
}

Figures Of(const std::vector<double>& samples) { return {Percentile(samples, 0.5), Percentile(samples, 0.99)}; }

void PrintBeside(const char* what, const Figures& latency, const Figures& floor) {
  std::fprintf(out, "      %-19s median %8.1f us   p99 %8.1f us\n", what, latency.median, latency.p99);
  std::fprintf(out, "      %-19s median %8.1f us   p99 %8.1f us\n", "floor", floor.median, floor.p99);
  std::fprintf(out, "      %-19s median %8.2f      p99 %8.2f\n", "ratio latency/floor",
               latency.median / floor.median, latency.p99 / floor.p99);
}

bool RunOnEventThread(LPTHREAD_START_ROUTINE enter, LPVOID argument) {
  HANDLE thread = CreateThread(nullptr, qx::kEventThreadStack, enter, argument,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

EventThreadHandOff::EventThreadHandOff()
    : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)), parked_([this] { Park(); }) {}

EventThreadHandOff::~EventThreadHandOff() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  SetEvent(event_);
  parked_.join();
  CloseHandle(event_);
}

void EventThreadHandOff::Signal() { SetEvent(event_); }

Clock::time_point EventThreadHandOff::WaitEntered(std::unique_lock<std::mutex>& lock) {
  done_.wait(lock, [this] { return entered_; });
  entered_ = false;
  return enteredAt_;
}

DWORD EventThreadHandOff::Enter(LPVOID raw) {
  auto* self = static_cast<EventThreadHandOff*>(raw);
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->enteredAt_ = now;
  self->entered_ = true;
  self->done_.notify_all();
  return 0;
}

void EventThreadHandOff::Park() {
  for (;;) {
    WaitForSingleObject(event_, INFINITE);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    RunOnEventThread(&Enter, this);
  }
}

}  // namespace benchmarks
