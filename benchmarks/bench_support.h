// What the benchmark programs share: where their figures go, the goals, the
// statistics they print, and the hand-off to an event thread that every
// floor of theirs is built on, so that the programs' floors are one measure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "qxcomm/qxcomm.h"

namespace benchmarks {

using Clock = std::chrono::steady_clock;

// The figures; the library's own standard-output lines go to /dev/null once
// QuietLibrary has run, so that they do not break up the figures.
extern FILE* out;
void QuietLibrary();

// A goal that did not hold: printed where it is found, and in the status.
extern bool allGoalsMet;
void Goal(bool met, const char* what);

// One part of a benchmark program, named for the command line.
struct Part {
  const char* name;
  std::function<bool()> run;
};
// Runs every part, or only those named on the command line, a blank line
// between them, then resets the bench; the program's exit status (0: every
// part ran and every goal held).
int RunParts(int argc, char** argv, const std::vector<Part>& parts);

std::string Narrow(BSTR text);

double Micros(Clock::duration d);

// 0 for no samples, so that a part that got none still prints.
double Percentile(std::vector<double> samples, double p);

struct Figures {
  double median = 0;
  double p99 = 0;
};
Figures Of(const std::vector<double>& samples);

// A latency, its floor and their ratio, in microseconds, in the programs'
// common layout.
void PrintBeside(const char* what, const Figures& latency, const Figures& floor);

// Starts a thread as the library starts an event thread, with its stack, and
// joins it; false if it could not be started.
bool RunOnEventThread(LPTHREAD_START_ROUTINE enter, LPVOID argument);

// A parked thread that each Signal wakes through a platform event, as the
// port wakes the library's reader, and that then runs a thread on the event
// threads' stack, as the library sends an event. Its mutex is lent to the
// floor built on it, so that the floor's own threads and the hand-off take
// one lock, as one chain.
class EventThreadHandOff {
 public:
  EventThreadHandOff();
  ~EventThreadHandOff();
  EventThreadHandOff(const EventThreadHandOff&) = delete;
  EventThreadHandOff& operator=(const EventThreadHandOff&) = delete;

  std::mutex& Mutex() { return mutex_; }

  void Signal();

  // Under the lock on Mutex(): when the thread started after the last
  // Signal began. The lock is what keeps an entry from being missed, so it
  // must be taken before the Signal that leads to it.
  Clock::time_point WaitEntered(std::unique_lock<std::mutex>& lock);

 private:
  static DWORD Enter(LPVOID raw);
  void Park();

  HANDLE event_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool stop_ = false;
  bool entered_ = false;
  Clock::time_point enteredAt_;
  std::thread parked_;
};

}  // namespace benchmarks
