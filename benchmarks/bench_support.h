// What the benchmark programs share: where their figures go, the goals, the
// statistics they print, what their hosts count, the hand-off to an event
// thread that every floor of theirs is built on and the floors themselves,
// so that the programs' floors are one measure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel.h"
#include "qxcomm/qxcomm.h"
#include "sim/air/air.h"

namespace benchmarks {

using Clock = std::chrono::steady_clock;

// The codes of the events, as the host's callback gets them.
namespace events {
constexpr std::int32_t kDataReceived = 1;
constexpr std::int32_t kDeviceReady = 2;
constexpr std::int32_t kDeviceRemoved = 3;
constexpr std::int32_t kInstrFound = 4;
constexpr std::int32_t kConnectionComplete = 7;
constexpr std::int32_t kScanStarted = 11;
constexpr std::int32_t kScanStopped = 12;
constexpr std::int32_t kDataIndication = 17;
}  // namespace events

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

// What every program's host keeps, beside what it keeps of its own: the
// lock its callback takes, the signal the callback gives after each event it
// kept, whether a device is ready, and the readings.
struct HostBase {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::uint64_t readings = 0;
  Clock::time_point lastReading;

  // Waits under the lock until pred holds; false when timeout passed first.
  template <typename Pred>
  bool Wait(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }

  // Runs send, which makes one reading on its way, and waits until the
  // callback counted it: delivered is when it came. False, said on the
  // figures' output, when it did not come within 5 s. The count is taken
  // before send, so that a reading quicker than the wait is not missed.
  template <typename Send>
  bool AwaitReading(int index, Send send, Clock::time_point& delivered) {
    std::uint64_t before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = readings;
    }
    send();
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return readings > before; })) {
      std::fprintf(out, "    reading %d never reached the host\n", index);
      return false;
    }
    delivered = lastReading;
    return true;
  }
};

// QX_init with onEvent until host is ready within timeout and one device is
// listed; hub: its number. False when it did not come up.
bool StartHub(HostBase& host, HostCallback onEvent, std::chrono::milliseconds timeout, std::uint32_t& hub);

// Hands each instrument of the hub's found list to visit, in order, until
// visit returns false; the list's texts are freed after each.
void VisitFound(std::uint32_t hub, const std::function<bool(const InstrumentInfo&)>& visit);

// Connects the instrument of the found list with this MAC text and waits
// with connected() for the host to hear it; false when it is not listed, or
// when either fails.
bool ConnectFound(std::uint32_t hub, const std::string& mac, const std::function<bool()>& connected);

// ---------------------------------------------------------------- advertisers

// The scans' advertisers: C0 00 00 00 then the index, so that the index
// comes back from an address or a MAC text without a lookup. The address
// type is the program's: the dongles' scans meet random addresses, the
// computer's radio public ones.
constexpr int kAdvertisers = 1000;
sim::air::Address AdvertiserAddress(int index, std::uint8_t type = 1);
// -1 for an address or a MAC text that is none of the advertisers'.
int AdvertiserIndex(const sim::air::Address& address);
int AdvertiserIndex(const std::string& mac);
// Puts every advertiser in the air, each advertising every intervalMs.
void AddAdvertisers(std::uint32_t intervalMs, std::uint8_t type = 1);

// One advertisement of an advertiser, as the air's probe saw it: when it
// went out and how far the air was behind its schedule then.
struct Advertised {
  int index;
  Clock::time_point at;
  double lateMs;
};

// The advertisers' advertisements, noted through the air's probe from its
// construction until Stop, which takes the probes away again. Room is
// reserved for room of them, so that the probe does not grow the log in the
// middle of a scan.
class AdvertisementLog {
 public:
  explicit AdvertisementLog(std::size_t room);
  ~AdvertisementLog();
  AdvertisementLog(const AdvertisementLog&) = delete;
  AdvertisementLog& operator=(const AdvertisementLog&) = delete;

  void Stop();
  // How many so far, while the probe may still add.
  std::size_t Count();
  std::size_t Room() const { return room_; }
  // Once stopped.
  const std::vector<Advertised>& Entries() const { return advertised_; }

 private:
  const std::size_t room_;
  std::mutex mutex_;
  std::vector<Advertised> advertised_;
  bool stopped_ = false;
};

// A scan's latencies from advertisement to InstrFound, in microseconds,
// over the run and over its last second, beside the samples of a floor run
// beside it over the same stretches of time. Each InstrFound is matched
// with its advertiser's oldest advertisement not yet matched: one report
// each way, in order; unmatched counts the InstrFound that had none.
struct ScanLatencies {
  std::vector<double> all;
  std::vector<double> last;
  std::vector<double> floorAll;
  std::vector<double> floorLast;
  std::uint64_t unmatched = 0;
  // The most the air was behind its schedule, in ms.
  double lateMax = 0;
};
// found: each InstrFound's advertiser and when it came; floorSamples: each
// start of the floor and its latency in microseconds.
ScanLatencies MatchScan(const std::vector<Advertised>& advertised,
                        const std::vector<std::pair<int, Clock::time_point>>& found,
                        const std::vector<std::pair<Clock::time_point, double>>& floorSamples);

// ---------------------------------------------------------------- CPU time

std::uint64_t ProcessCpuNs();
// The threads of the process, by their ids.
std::set<int> ThreadIds();
// CPU time a thread has used, in ns; 0 once it is gone.
std::uint64_t ThreadCpuNs(int tid);
// CPU time of one thread start and join back to back, in us: a thread of
// the default stack, as any host or library gets it.
double ThreadStartJoinCpuUs();

// The bench clock's pauses on thread from start until until, in ms, of those
// its sleep log holds.
std::uint32_t PausesBefore(std::thread::id thread, std::uint32_t start, std::uint32_t until);

// ---------------------------------------------------------------- floors

// What the path from a reading on a port or a chip to the callback cannot do
// without: the parked reader woken by the port's or the chip's event, then a
// new event thread entered. Built of the same platform calls the library
// uses.
class PortPathFloor {
 public:
  // One sample, in microseconds.
  double Sample();

 private:
  EventThreadHandOff handOff_;
};

// A notification's chain of threads from the air with nothing of the
// library in it: Sample() wakes the parked "air" thread as Push wakes the
// air's, which notes the start and wakes the parked "firmware" thread through
// a condition variable, as the air's callback wakes the firmware's peer
// thread; that one signals a platform event, as the port or the chip wakes
// the library's reader; the parked "reader" thread wakes on it and starts a
// thread with the event threads' stack and joins it, as the library sends an
// event; the new thread notes the end. Built of the same platform calls the
// library uses.
class AirPathFloor {
 public:
  AirPathFloor();
  ~AirPathFloor();
  AirPathFloor(const AirPathFloor&) = delete;
  AirPathFloor& operator=(const AirPathFloor&) = delete;

  // One sample, in microseconds.
  double Sample();

 private:
  void Air();
  void Firmware();

  // First, so that its lock is there for the air and the firmware from
  // their start and its reader, destroyed last, outlives what signals it.
  EventThreadHandOff handOff_;
  std::condition_variable airCv_;
  std::condition_variable firmwareCv_;
  bool stop_ = false;
  bool airDue_ = false;
  bool firmwareDue_ = false;
  Clock::time_point startedAt_;
  std::thread air_;
  std::thread firmware_;
};

// Readings pushed by the instrument one at a time, each followed by a sample
// of an AirPathFloor, so that both meet the same machine; after the first
// warmUp, the latency from the air's send to the host's callback goes to
// latency and the floor's sample to floor. False when a reading did not
// reach the host.
bool SampleAirLatency(HostBase& host, sim::air::Instrument& instrument, int warmUp, int readings,
                      std::vector<double>& latency, std::vector<double>& floor);

}  // namespace benchmarks
