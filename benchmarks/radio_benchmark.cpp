// Timing of the computer's radio on the bench, each figure beside the floor
// it cannot beat, measured in the same run:
//  (a) the latency of a notification from an instrument in the air to the
//      host's callback, through the runtime's value-changed handler on a
//      pool thread, the library's framing and an event thread, readings one
//      at a time;
//  (b) 1000 advertisers, each advertising every second, scanned for 10 s at
//      real speed: every one listed, the latency from advertisement to
//      InstrFound over the run and over its last second.
// The floor of both is the path's own chain of threads with nothing of the
// library in between: a parked thread woken (the air's), which signals a
// platform event that a second one waits on (the runtime's pool thread),
// which starts a thread and joins it (the event thread that runs the
// callback). In (b) the chain is started as the advertisements come, with a
// queue where the runtime holds what waits for the pool thread.
// The exit status is 0 only when every goal holds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_support.h"
#include "platform/kernel.h"
#include "qxcomm/qxcomm.h"
#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/radio/radio_bench.h"

namespace {

namespace air = sim::air;
namespace radio = sim::radio;
using benchmarks::AdvertiserIndex;
using benchmarks::Clock;
using benchmarks::EventThreadHandOff;
using benchmarks::Figures;
using benchmarks::Goal;
using benchmarks::Micros;
using benchmarks::Narrow;
using benchmarks::Of;
using benchmarks::out;
using benchmarks::PrintBeside;
using benchmarks::RunOnEventThread;
using benchmarks::kAdvertisers;
namespace events = benchmarks::events;

const air::Address kRadio{{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}, 0};

// What the host received.
struct Host : benchmarks::HostBase {
  std::set<std::string> found;      // MACs of InstrFound
  std::set<std::string> connected;  // MACs of ConnectionComplete
  std::uint64_t scanStarts = 0;
  std::uint64_t scanStops = 0;
  Clock::time_point scanStartedAt;
  Clock::time_point scanStoppedAt;
  // (b): each InstrFound of an advertiser, with when it came.
  bool keepFound = false;
  std::vector<std::pair<int, Clock::time_point>> advertiserFound;
  std::uint64_t instrFound = 0;
};
Host host;

void OnEvent(BSTR message, BSTR source, std::int32_t code, std::int32_t /*sequenceNumber*/) {
  const Clock::time_point now = Clock::now();
  switch (code) {
    case events::kDataReceived:
    case events::kDataIndication: {
      std::lock_guard<std::mutex> lock(host.mutex);
      ++host.readings;
      host.lastReading = now;
      break;
    }
    case events::kInstrFound: {
      const std::string mac = Narrow(source);
      std::lock_guard<std::mutex> lock(host.mutex);
      ++host.instrFound;
      if (host.keepFound) {
        const int index = AdvertiserIndex(mac);
        if (index >= 0) host.advertiserFound.emplace_back(index, now);
      } else {
        host.found.insert(mac);
      }
      break;
    }
    case events::kDeviceReady: {
      if (Narrow(message) != "Found a BT cards") return;
      std::lock_guard<std::mutex> lock(host.mutex);
      host.ready = true;
      break;
    }
    case events::kConnectionComplete: {
      const std::string mac = Narrow(source);
      std::lock_guard<std::mutex> lock(host.mutex);
      host.connected.insert(mac);
      break;
    }
    case events::kScanStarted: {
      std::lock_guard<std::mutex> lock(host.mutex);
      if (host.scanStarts++ == 0) host.scanStartedAt = now;
      break;
    }
    case events::kScanStopped: {
      std::lock_guard<std::mutex> lock(host.mutex);
      if (host.scanStops++ == 0) host.scanStoppedAt = now;
      break;
    }
    default:
      return;
  }
  host.changed.notify_all();
}

void ResetHost() {
  std::lock_guard<std::mutex> lock(host.mutex);
  host.ready = false;
  host.found.clear();
  host.connected.clear();
  host.readings = 0;
  host.scanStarts = 0;
  host.scanStops = 0;
  host.keepFound = false;
  host.advertiserFound.clear();
  host.instrFound = 0;
}

// The computer's radio, QX_init until its hub is listed, and the hub's
// number; false if it did not come up.
bool StartLibrary(std::uint32_t& hub) {
  radio::RadioConfig config;
  config.address = kRadio;
  radio::AddRadio(config);
  return benchmarks::StartHub(host, &OnEvent, std::chrono::seconds(20), hub);
}

// ------------------------------------------------------------------ the floor

// The notification's chain of threads with nothing of the library in it:
// Sample() wakes the parked "air" thread as Push wakes the air's, which
// notes the start and signals a platform event, as the runtime hands the
// value to a pool thread; the parked thread woken by it starts a thread with
// the event threads' stack and joins it, as the library sends an event; the
// new thread notes the end.
class PathFloor {
 public:
  PathFloor() : air_([this] { Air(); }) {}
  ~PathFloor() {
    {
      std::lock_guard<std::mutex> lock(handOff_.Mutex());
      stop_ = true;
    }
    airCv_.notify_all();
    air_.join();
  }

  // One sample, in microseconds.
  double Sample() {
    std::unique_lock<std::mutex> lock(handOff_.Mutex());
    airDue_ = true;
    airCv_.notify_one();
    const Clock::time_point enteredAt = handOff_.WaitEntered(lock);
    return Micros(enteredAt - startedAt_);
  }

 private:
  void Air() {
    std::unique_lock<std::mutex> lock(handOff_.Mutex());
    for (;;) {
      airCv_.wait(lock, [this] { return airDue_ || stop_; });
      if (stop_) return;
      airDue_ = false;
      startedAt_ = Clock::now();
      lock.unlock();
      handOff_.Signal();
      lock.lock();
    }
  }

  // First, so that its lock is there for the air from its start and its
  // parked thread, destroyed last, outlives what signals it.
  EventThreadHandOff handOff_;
  std::condition_variable airCv_;
  bool stop_ = false;
  bool airDue_ = false;
  Clock::time_point startedAt_;
  std::thread air_;
};

// The same chain fed as the advertisements feed the path: the "air" thread
// wakes on a grid of its own (one start each period), and what comes while
// the pool thread is busy waits for it in a queue, as the runtime keeps a
// watcher's events for its one delivery at a time.
class PacedFloor {
 public:
  explicit PacedFloor(std::chrono::microseconds period)
      : period_(period),
        event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        air_([this] { Air(); }),
        pool_([this] { Pool(); }) {}
  ~PacedFloor() { Stop(); }

  // Ends the starts; what is on its way still goes through.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    air_.join();
    SetEvent(event_);
    pool_.join();
    CloseHandle(event_);
  }

  // Each start and its latency in microseconds, in order.
  std::vector<std::pair<Clock::time_point, double>> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  void Air() {
    Clock::time_point next = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      next += period_;
      cv_.wait_until(lock, next, [this] { return stop_; });
      if (stop_) return;
      queued_.push_back(Clock::now());
      lock.unlock();
      SetEvent(event_);
      lock.lock();
    }
  }

  static DWORD Enter(LPVOID raw) {
    auto* self = static_cast<PacedFloor*>(raw);
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->samples_.emplace_back(self->start_, Micros(now - self->start_));
    return 0;
  }

  void Pool() {
    for (;;) {
      WaitForSingleObject(event_, INFINITE);
      for (;;) {
        bool last;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (queued_.empty()) {
            last = stop_;
            if (last) return;
            break;
          }
          start_ = queued_.front();
          queued_.pop_front();
        }
        RunOnEventThread(&Enter, this);
      }
    }
  }

  const std::chrono::microseconds period_;
  HANDLE event_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<Clock::time_point> queued_;
  Clock::time_point start_;  // of the one entering
  std::vector<std::pair<Clock::time_point, double>> samples_;
  std::thread air_;
  std::thread pool_;
};

// ------------------------------------------------------------------ (a)

const air::Address kReader{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0};

bool MeasureNotification() {
  constexpr int kWarmUp = 200;
  constexpr int kReadings = 10000;
  sim::bench().Reset();
  ResetHost();
  // The start-up, the scan and the connection's set-up run on a faster
  // clock; the readings at real speed.
  sim::bench().clock().SetScale(20);
  air::InstrumentConfig config;
  config.address = kReader;
  config.name = "QX-ZU7 1001";
  config.flags = 0x06;
  config.intervalMs = 50;
  air::TheAir().Add(config);
  auto instrument = air::TheAir().Find(kReader);
  const std::string mac = kReader.Text();

  std::uint32_t hub = 0;
  if (!StartLibrary(hub)) {
    std::fprintf(out, "(a) the radio did not come up\n");
    QX_quit();
    return false;
  }
  QX_runAScanForTime(3000, hub);
  bool connected = false;
  if (host.Wait(std::chrono::seconds(10), [&] { return host.found.count(mac) != 0; })) {
    connected = benchmarks::ConnectFound(hub, mac, [&] {
      return host.Wait(std::chrono::seconds(20), [&] { return host.connected.count(mac) != 0; });
    });
  }
  if (!connected) {
    std::fprintf(out, "(a) the instrument was not connected\n");
    QX_quit();
    return false;
  }
  sim::bench().clock().SetScale(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::atomic<std::int64_t> sentAt{0};
  air::Air::Probes probes;
  probes.sent = [&sentAt](const air::Address&, const air::Bytes&) {
    sentAt = Clock::now().time_since_epoch().count();
  };
  air::TheAir().SetProbes(probes);

  std::vector<double> latency;
  std::vector<double> floor;
  bool ok = true;
  {
    PathFloor path;
    for (int i = 0; i < kWarmUp + kReadings; ++i) {
      Clock::time_point delivered;
      if (!host.AwaitReading(i, [&] { instrument->Push("12.345\r"); }, delivered)) {
        ok = false;
        break;
      }
      // Taken in turn with the readings, so both meet the same machine.
      const double floorSample = path.Sample();
      if (i >= kWarmUp) {
        const Clock::time_point sent{Clock::duration(sentAt.load())};
        latency.push_back(Micros(delivered - sent));
        floor.push_back(floorSample);
      }
    }
  }
  air::TheAir().SetProbes({});
  QX_quit();
  if (!ok) return false;

  const Figures l = Of(latency);
  const Figures f = Of(floor);
  std::fprintf(out, "(a) latency, notification sent by an instrument in the air -> host callback, through\n");
  std::fprintf(out, "    the runtime's value-changed handler on a pool thread, the library's framing and an\n");
  std::fprintf(out, "    event thread; floor: a parked thread woken, which signals a platform event a\n");
  std::fprintf(out, "    second waits on, which starts a thread and joins it; sampled in turn with the\n");
  std::fprintf(out, "    readings, one at a time, %zu readings\n", latency.size());
  PrintBeside("latency", l, f);
  Goal(l.median <= 2.0 * f.median, "median latency above twice its floor");
  Goal(l.p99 <= 2.0 * f.p99, "p99 latency above twice its floor");
  return true;
}

// ------------------------------------------------------------------ (b)

bool MeasureScan() {
  constexpr std::uint32_t kScanMs = 10000;
  constexpr std::uint32_t kIntervalMs = 1000;
  sim::bench().Reset();
  ResetHost();
  sim::bench().clock().SetScale(20);
  // Public addresses, as the computer's radio reports what it hears.
  benchmarks::AddAdvertisers(kIntervalMs, 0);
  std::uint32_t hub = 0;
  if (!StartLibrary(hub)) {
    std::fprintf(out, "(b) the radio did not come up\n");
    QX_quit();
    return false;
  }
  sim::bench().clock().SetScale(1);

  benchmarks::AdvertisementLog advertised(static_cast<std::size_t>(kAdvertisers) * (kScanMs / kIntervalMs + 4));
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    host.keepFound = true;
    host.advertiserFound.reserve(advertised.Room());
  }

  // The floor runs beside the scan, on the same machine, at the rate the
  // advertisements come.
  auto floor = std::make_unique<PacedFloor>(std::chrono::microseconds(kIntervalMs * 1000 / kAdvertisers));

  QX_runAScanForTime(static_cast<std::int32_t>(kScanMs), hub);
  bool ok = host.Wait(std::chrono::seconds(5), [] { return host.scanStarts > 0; });
  if (ok) {
    ok = host.Wait(std::chrono::seconds(60), [] { return host.scanStops > 0; });
    if (!ok) std::fprintf(out, "(b) the scan did not stop\n");
  } else {
    std::fprintf(out, "(b) the scan did not start\n");
  }
  floor->Stop();
  advertised.Stop();
  radio::WaitPoolIdle(60000);

  // The found list.
  std::set<std::string> listed;
  benchmarks::VisitFound(hub, [&listed](const InstrumentInfo& info) {
    const std::string mac = Narrow(info.mac);
    if (AdvertiserIndex(mac) >= 0) listed.insert(mac);
    return true;
  });
  QX_quit();
  if (!ok) return false;

  std::vector<std::pair<int, Clock::time_point>> found;
  std::uint64_t instrFound;
  Clock::time_point stoppedAt;
  Clock::time_point startedAt;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    found = host.advertiserFound;
    instrFound = host.instrFound;
    stoppedAt = host.scanStoppedAt;
    startedAt = host.scanStartedAt;
  }
  const benchmarks::ScanLatencies scan = benchmarks::MatchScan(advertised.Entries(), found, floor->Samples());
  const double scanned = std::chrono::duration<double>(stoppedAt - startedAt).count();

  std::fprintf(out, "(b) %d advertisers, each every %u ms, scanned for %.1f s (start to stop reported) at\n",
               kAdvertisers, kIntervalMs, scanned);
  std::fprintf(out, "    real speed; latency: advertisement in the air -> InstrFound at the host; floor: the\n");
  std::fprintf(out, "    chain of threads of (a) beside the scan, started every %u us as the advertisements\n",
               kIntervalMs * 1000 / kAdvertisers);
  std::fprintf(out, "    come, with a queue where the runtime holds what waits for the pool thread\n");
  std::fprintf(out, "    listed in the found list after the scan: %zu of %d (must be all)\n", listed.size(),
               kAdvertisers);
  std::fprintf(out, "    advertising events heard %zu, InstrFound received %llu; the air at most %.1f ms\n",
               advertised.Entries().size(), static_cast<unsigned long long>(instrFound), scan.lateMax);
  std::fprintf(out, "    behind its schedule\n");
  std::fprintf(out, "    over the run, %zu advertisements, %zu floor starts\n", scan.all.size(),
               scan.floorAll.size());
  PrintBeside("latency", Of(scan.all), Of(scan.floorAll));
  std::fprintf(out, "    over its last second, %zu advertisements, %zu floor starts\n", scan.last.size(),
               scan.floorLast.size());
  PrintBeside("latency", Of(scan.last), Of(scan.floorLast));
  Goal(listed.size() == static_cast<std::size_t>(kAdvertisers), "not every advertiser is in the found list");
  Goal(scan.unmatched == 0, "an InstrFound came without an advertisement before it");
  return true;
}

}  // namespace

// Runs every part, or those named on the command line (a, b).
int main(int argc, char** argv) {
  return benchmarks::RunParts(argc, argv, {{"a", MeasureNotification}, {"b", MeasureScan}});
}
