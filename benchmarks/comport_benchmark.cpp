// Timing of the devices on COM ports on the bench, each figure beside the
// floor it cannot beat, measured in the same run:
//  (c) the latency from a reading the rotary table's encoder sends on its
//      virtual COM port to the host's callback, over 10,000 readings one at
//      a time, against what the path needs: a parked thread signalled, then a
//      new thread entered (each event runs the callback on a thread of its
//      own), sampled in turn with the readings.
// The exit status is 0 only when every goal holds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "benchmarks/bench_support.h"
#include "qxcomm/qxcomm.h"
#include "sim/bench.h"
#include "sim/rotary/rotary_encoder.h"

namespace {

using benchmarks::Clock;
using benchmarks::EventThreadHandOff;
using benchmarks::Figures;
using benchmarks::Goal;
using benchmarks::Micros;
using benchmarks::Narrow;
using benchmarks::Of;
using benchmarks::out;
using benchmarks::PrintBeside;

constexpr int32_t kDataReceived = 1;
constexpr int32_t kDeviceReady = 2;

// What the host received.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::uint64_t readings = 0;
  std::uint64_t outOfOrder = 0;
  Clock::time_point lastReading;
};
Host host;

void OnEvent(BSTR message, BSTR /*source*/, int32_t code, int32_t /*sequenceNumber*/) {
  const Clock::time_point now = Clock::now();
  if (code != kDataReceived && code != kDeviceReady) return;
  std::lock_guard<std::mutex> lock(host.mutex);
  if (code == kDeviceReady) {
    host.ready = true;
  } else {
    // Each reading carries its number: it must be the next one.
    if (std::strtoull(Narrow(message).c_str(), nullptr, 10) != host.readings) ++host.outOfOrder;
    ++host.readings;
    host.lastReading = now;
  }
  host.changed.notify_all();
}

// What the path from a reading on the port to the callback cannot do
// without: the parked reader woken by the port's event, then a new event
// thread entered. Built of the same platform calls the library uses.
class PathFloor {
 public:
  double Sample() {
    std::unique_lock<std::mutex> lock(handOff_.Mutex());
    const Clock::time_point signalledAt = Clock::now();
    handOff_.Signal();
    return Micros(handOff_.WaitEntered(lock) - signalledAt);
  }

 private:
  EventThreadHandOff handOff_;
};

bool MeasureEncoderLatency() {
  constexpr int kWarmUp = 200;
  constexpr int kReadings = 10000;
  sim::bench().Reset();
  sim::rotary::RotaryTableConfig config;
  // The benchmark sends the readings itself, one at a time.
  config.encoder.intervalMs = 0;
  const sim::rotary::RotaryTable table = sim::rotary::Plug(config);
  QX_init(&OnEvent, 0);
  {
    std::unique_lock<std::mutex> lock(host.mutex);
    if (!host.changed.wait_for(lock, std::chrono::seconds(10), [] { return host.ready; })) {
      std::fprintf(out, "(c) the rotary table did not tell its id\n");
      QX_quit();
      return false;
    }
  }
  std::fprintf(out, "(c) latency, encoder reading sent on its COM port -> host callback, %d readings one\n",
               kReadings);
  std::fprintf(out, "    at a time; floor: a parked thread signalled, then a new thread entered, sampled\n");
  std::fprintf(out, "    in turn with the readings\n");
  PathFloor floor;
  std::vector<double> latency;
  std::vector<double> floorSamples;
  bool ok = true;
  for (int i = 0; i < kWarmUp + kReadings; ++i) {
    std::uint64_t before;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      before = host.readings;
    }
    const std::string reading = std::to_string(i) + "\r";
    const Clock::time_point sentAt = Clock::now();
    // The port takes the bytes at once and completes the reader's wait.
    table.encoder->Send(reading);
    Clock::time_point delivered;
    {
      std::unique_lock<std::mutex> lock(host.mutex);
      if (!host.changed.wait_for(lock, std::chrono::seconds(5), [&] { return host.readings > before; })) {
        std::fprintf(out, "    reading %d never reached the host\n", i);
        ok = false;
        break;
      }
      delivered = host.lastReading;
    }
    // The floor's thread has been parked since its last sample, as long as
    // the reader was before this reading.
    const double floorSample = floor.Sample();
    if (i >= kWarmUp) {
      latency.push_back(Micros(delivered - sentAt));
      floorSamples.push_back(floorSample);
    }
  }
  QX_quit();
  std::uint64_t outOfOrder;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    outOfOrder = host.outOfOrder;
  }
  if (!ok) return false;
  const Figures figures = Of(latency);
  const Figures floorFigures = Of(floorSamples);
  std::fprintf(out, "    %zu readings, %llu out of order (must be 0)\n", latency.size(),
               static_cast<unsigned long long>(outOfOrder));
  PrintBeside("latency", figures, floorFigures);
  Goal(outOfOrder == 0, "readings reached the host out of order");
  // The path adds little to its floor, so the two are within the noise of
  // each other; a latency well below it means the floor does not measure the
  // path.
  Goal(figures.median >= 0.9 * floorFigures.median,
       "the latency is more than 10% below its floor: the floor does not measure the path");
  return true;
}

}  // namespace

// Runs every part, or those named on the command line (c).
int main(int argc, char** argv) { return benchmarks::RunParts(argc, argv, {{"c", MeasureEncoderLatency}}); }
