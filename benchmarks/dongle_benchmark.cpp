// Timing of the BGAPI dongle on the bench, each figure beside the floor it
// cannot beat, measured in the same run:
//  (a) the latency of a notification from an instrument in the air to the
//      host's callback, through the dongle's firmware, its COM port, the
//      library's reader and an event thread, readings one at a time;
//  (b) 1000 advertisers, each advertising every second, scanned for 10 s at
//      real speed: every one listed, one InstrFound per scan response the
//      firmware sent, the latency from advertisement to InstrFound over the
//      run and over its last second, and the port's backlog at the end.
// The floor of both is the path's own chain of threads with nothing of the
// library in between: a parked thread woken (the air's), which wakes a
// second one (the firmware's), which signals a platform event that a third
// one waits on (the library's reader), which starts a thread and joins it
// (the event thread that runs the callback). In (b) the chain is started as
// the advertisements come, with queues where the firmware and the port hold
// what waits, so that it falls behind where the path would.
// The exit status is 0 only when every goal holds.
#include <algorithm>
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
#include "sim/bgapi/bgapi_firmware.h"
#include "sim/com/com_bench.h"

namespace {

namespace air = sim::air;
namespace bgapi = sim::bgapi;
using benchmarks::AdvertiserIndex;
using benchmarks::Clock;
using benchmarks::Figures;
using benchmarks::Goal;
using benchmarks::kAdvertisers;
using benchmarks::Micros;
using benchmarks::Narrow;
using benchmarks::Of;
using benchmarks::out;
using benchmarks::PrintBeside;
using benchmarks::QuietLibrary;
using benchmarks::RunOnEventThread;
using namespace benchmarks::events;

// What the host received.
struct Host : benchmarks::HostBase {
  std::string readyMessage;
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
    case kDataReceived:
    case kDataIndication: {
      std::lock_guard<std::mutex> lock(host.mutex);
      ++host.readings;
      host.lastReading = now;
      break;
    }
    case kInstrFound: {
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
    case kDeviceReady: {
      const std::string text = Narrow(message);
      std::lock_guard<std::mutex> lock(host.mutex);
      host.ready = true;
      host.readyMessage = text;
      break;
    }
    case kConnectionComplete: {
      const std::string mac = Narrow(source);
      std::lock_guard<std::mutex> lock(host.mutex);
      host.connected.insert(mac);
      break;
    }
    case kScanStarted: {
      std::lock_guard<std::mutex> lock(host.mutex);
      if (host.scanStarts++ == 0) host.scanStartedAt = now;
      break;
    }
    case kScanStopped: {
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
  host.readyMessage.clear();
  host.found.clear();
  host.connected.clear();
  host.readings = 0;
  host.scanStarts = 0;
  host.scanStops = 0;
  host.keepFound = false;
  host.advertiserFound.clear();
  host.instrFound = 0;
}

// QX_init until the dongle is Ready, and its hub number; false if it did not
// come up.
bool StartLibrary(std::uint32_t& hub) { return benchmarks::StartHub(host, &OnEvent, std::chrono::seconds(20), hub); }

// ------------------------------------------------------------------ the floor

// The chain of threads of benchmarks::AirPathFloor, fed as the
// advertisements feed the path: the "air" thread wakes on a grid of its own
// (one start each period), and what comes while a thread further on is busy
// waits for it in a queue, as reports wait in the firmware's queue and bytes
// in the port. A chain that falls behind its starts shows it as the path
// would.
class PacedFloor {
 public:
  explicit PacedFloor(std::chrono::microseconds period)
      : period_(period),
        event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        air_([this] { Air(); }),
        firmware_([this] { Firmware(); }),
        reader_([this] { Reader(); }) {}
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
    firmware_.join();
    SetEvent(event_);
    reader_.join();
    CloseHandle(event_);
  }

  // Starts made and not yet through the chain.
  std::size_t Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return toFirmware_.size() + toReader_.size() + entering_;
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
      toFirmware_.push_back(Clock::now());
      cv_.notify_all();
    }
  }

  void Firmware() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !toFirmware_.empty(); });
      if (toFirmware_.empty()) return;
      const Clock::time_point start = toFirmware_.front();
      toFirmware_.pop_front();
      toReader_.push_back(start);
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

  void Reader() {
    for (;;) {
      WaitForSingleObject(event_, INFINITE);
      std::deque<Clock::time_point> taken;
      bool last;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(toReader_);
        last = stop_ && toFirmware_.empty();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        entering_ = taken.size();
      }
      for (const Clock::time_point start : taken) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          start_ = start;
        }
        RunOnEventThread(&Enter, this);
        std::lock_guard<std::mutex> lock(mutex_);
        --entering_;
      }
      if (last) return;
    }
  }

  const std::chrono::microseconds period_;
  HANDLE event_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<Clock::time_point> toFirmware_;
  std::deque<Clock::time_point> toReader_;
  std::size_t entering_ = 0;  // taken by the reader, not yet through
  Clock::time_point start_;   // of the one entering
  std::vector<std::pair<Clock::time_point, double>> samples_;
  std::thread air_;
  std::thread firmware_;
  std::thread reader_;
};

// ------------------------------------------------------------------ (a)

const air::Address kReader{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 1};

bool MeasureNotification() {
  constexpr int kWarmUp = 200;
  constexpr int kReadings = 10000;
  sim::bench().Reset();
  ResetHost();
  // The start-up, the scan and the connection's set-up run on a faster
  // clock; the readings at real speed.
  sim::bench().clock().SetScale(20);
  bgapi::Dongle dongle = bgapi::Plug();
  air::InstrumentConfig config;
  config.address = kReader;
  config.name = "QX-ZU7 1001";
  config.intervalMs = 50;
  air::TheAir().Add(config);
  auto instrument = air::TheAir().Find(kReader);
  const std::string mac = kReader.Text();

  std::uint32_t hub = 0;
  if (!StartLibrary(hub)) {
    std::fprintf(out, "(a) the dongle did not come up\n");
    QX_quit();
    return false;
  }
  QX_runAScanForTime(3000, hub);
  const bool connected =
      host.Wait(std::chrono::seconds(10), [&] { return host.found.count(mac) != 0; }) &&
      benchmarks::ConnectFound(hub, mac, [&] {
        return host.Wait(std::chrono::seconds(20), [&] { return host.connected.count(mac) != 0; });
      });
  if (!connected) {
    std::fprintf(out, "(a) the instrument was not connected\n");
    QX_quit();
    return false;
  }
  sim::bench().clock().SetScale(1);
  // What the set-up left on its way (the new connection parameters' status)
  // is over by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<double> latency;
  std::vector<double> floor;
  const bool ok = benchmarks::SampleAirLatency(host, *instrument, kWarmUp, kReadings, latency, floor);
  QX_quit();
  if (!ok) return false;

  const Figures l = Of(latency);
  const Figures f = Of(floor);
  std::fprintf(out, "(a) latency, notification sent by an instrument in the air -> host callback, through\n");
  std::fprintf(out, "    the dongle's firmware, its COM port, the library's reader and an event thread;\n");
  std::fprintf(out, "    floor: a parked thread woken, waking a second through a condition variable, which\n");
  std::fprintf(out, "    signals a platform event a third waits on, which starts a thread and joins it;\n");
  std::fprintf(out, "    sampled in turn with the readings, one at a time, %zu readings\n", latency.size());
  PrintBeside("latency", l, f);
  Goal(l.median <= 2.0 * f.median, "median latency above twice its floor");
  Goal(l.p99 <= 2.0 * f.p99, "p99 latency above twice its floor");
  Goal(l.median >= 0.9 * f.median, "the latency is more than 10% below its floor: the floor does not measure the path");
  return true;
}

// ------------------------------------------------------------------ (b)

bool MeasureScan() {
  constexpr std::uint32_t kScanMs = 10000;
  constexpr std::uint32_t kIntervalMs = 1000;
  sim::bench().Reset();
  ResetHost();
  sim::bench().clock().SetScale(20);
  bgapi::Dongle dongle = bgapi::Plug();
  benchmarks::AddAdvertisers(kIntervalMs);
  std::uint32_t hub = 0;
  if (!StartLibrary(hub)) {
    std::fprintf(out, "(b) the dongle did not come up\n");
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
  const bgapi::OutputStats statsBefore = dongle.firmware->Stats();

  // The floor runs beside the scan, on the same machine, at the rate the
  // advertisements come.
  auto floor = std::make_unique<PacedFloor>(std::chrono::microseconds(kIntervalMs * 1000 / kAdvertisers));

  QX_runAScanForTime(static_cast<std::int32_t>(kScanMs), hub);
  bool ok = host.Wait(std::chrono::seconds(5), [] { return host.scanStarts > 0; });
  std::size_t backlogMax = 0;
  std::size_t backlogEnd = 0;
  std::uint64_t advertisedEnd = 0, sentEnd = 0, gotEnd = 0;
  std::size_t floorWaitingEnd = 0;
  if (ok) {
    Clock::time_point started;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      started = host.scanStartedAt;
    }
    const Clock::time_point end = started + std::chrono::milliseconds(kScanMs);
    for (Clock::time_point next = started; next < end;) {
      backlogMax = std::max(backlogMax, dongle.port->Queued());
      next = std::min(end, next + std::chrono::milliseconds(100));
      std::this_thread::sleep_until(next);
    }
    // At the scan's 10 s: what the port holds, and how far each stage is.
    backlogEnd = dongle.port->Queued();
    backlogMax = std::max(backlogMax, backlogEnd);
    sentEnd = dongle.firmware->Stats().scanResponses - statsBefore.scanResponses;
    floorWaitingEnd = floor->Waiting();
    advertisedEnd = advertised.Count();
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      gotEnd = host.advertiserFound.size();
    }
    // A library that fell behind reads the stop's answer after what it has
    // not read yet: the stop waits for that.
    ok = host.Wait(std::chrono::seconds(60), [] { return host.scanStops > 0; });
    if (!ok) std::fprintf(out, "(b) the scan did not stop\n");
  } else {
    std::fprintf(out, "(b) the scan did not start\n");
  }
  // Every report before the stop's answer was handled by then; the firmware
  // sends no more.
  dongle.port->WaitDrained(std::chrono::seconds(60));
  floor->Stop();
  advertised.Stop();
  const bgapi::OutputStats statsAfter = dongle.firmware->Stats();
  const std::uint64_t sent = statsAfter.scanResponses - statsBefore.scanResponses;
  const std::uint64_t packets = statsAfter.packets - statsBefore.packets;
  const double packetBytes =
      packets == 0 ? 0 : static_cast<double>(statsAfter.bytes - statsBefore.bytes) / static_cast<double>(packets);
  host.Wait(std::chrono::seconds(60), [&] { return host.advertiserFound.size() >= sent; });

  // The found list.
  std::set<std::string> listed;
  benchmarks::VisitFound(hub, [&](const InstrumentInfo& info) {
    const std::string mac = Narrow(info.mac);
    if (AdvertiserIndex(mac) >= 0) listed.insert(mac);
    return true;
  });
  QX_quit();
  if (!ok) return false;

  std::vector<std::pair<int, Clock::time_point>> found;
  std::uint64_t instrFound;
  Clock::time_point stoppedAt;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    found = host.advertiserFound;
    instrFound = host.instrFound;
    stoppedAt = host.scanStoppedAt;
  }
  const benchmarks::ScanLatencies scan = benchmarks::MatchScan(advertised.Entries(), found, floor->Samples());
  Clock::time_point startedAt;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    startedAt = host.scanStartedAt;
  }
  const double scanned = std::chrono::duration<double>(stoppedAt - startedAt).count();

  std::fprintf(out, "(b) %d advertisers, each every %u ms, scanned for %.1f s (start to stop reported) at\n",
               kAdvertisers, kIntervalMs, scanned);
  std::fprintf(out, "    real speed; latency: advertisement in the air -> InstrFound at the host; floor: the\n");
  std::fprintf(out, "    chain of threads of (a) beside the scan, started every %u us as the advertisements\n",
               kIntervalMs * 1000 / kAdvertisers);
  std::fprintf(out, "    come, with queues where the firmware and the port hold what waits\n");
  std::fprintf(out, "    listed in the found list after the scan: %zu of %d (must be all)\n", listed.size(),
               kAdvertisers);
  std::fprintf(out, "    scan responses sent by the firmware %llu, InstrFound received %llu (must be equal)\n",
               static_cast<unsigned long long>(sent), static_cast<unsigned long long>(instrFound));
  std::fprintf(out, "    advertising events heard %zu; the air at most %.1f ms behind its schedule\n",
               advertised.Entries().size(), scan.lateMax);
  std::fprintf(out, "    over the run, %zu advertisements, %zu floor starts\n", scan.all.size(),
               scan.floorAll.size());
  PrintBeside("latency", Of(scan.all), Of(scan.floorAll));
  std::fprintf(out, "    over its last second, %zu advertisements, %zu floor starts\n", scan.last.size(),
               scan.floorLast.size());
  PrintBeside("latency", Of(scan.last), Of(scan.floorLast));
  std::fprintf(out, "    at the scan's 10 s: port backlog %zu bytes (%.0f-byte packets; at most %zu during the\n",
               backlogEnd, packetBytes, backlogMax);
  std::fprintf(out, "    scan); advertising events heard %llu,", static_cast<unsigned long long>(advertisedEnd));
  std::fprintf(out, " scan responses sent %llu, InstrFound received %llu;\n",
               static_cast<unsigned long long>(sentEnd), static_cast<unsigned long long>(gotEnd));
  std::fprintf(out, "    floor starts not yet through %zu\n", floorWaitingEnd);
  Goal(listed.size() == static_cast<std::size_t>(kAdvertisers), "not every advertiser is in the found list");
  Goal(instrFound == sent, "InstrFound events and scan responses sent differ");
  Goal(scan.unmatched == 0, "an InstrFound came without an advertisement before it");
  // A few packets are the ones being read; more is a library that does not
  // keep up.
  Goal(static_cast<double>(backlogEnd) <= 10 * packetBytes,
       "the port's backlog at the end is more than ten packets");
  return true;
}

}  // namespace

// Runs every part, or those named on the command line (a, b).
int main(int argc, char** argv) {
  return benchmarks::RunParts(argc, argv, {{"a", MeasureNotification}, {"b", MeasureScan}});
}
