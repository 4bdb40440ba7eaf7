// Timing of the devices on COM ports on the bench, each figure beside the
// floor it cannot beat, measured in the same run:
//  (c) the latency from a reading the rotary table's encoder sends on its
//      virtual COM port to the host's callback, over 10,000 readings one at
//      a time, against what the path needs: a parked thread signalled, then a
//      new thread entered (each event runs the callback on a thread of its
//      own), sampled in turn with the readings.
// The exit status is 0 only when every goal holds.
#include <chrono>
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
using benchmarks::Figures;
using benchmarks::Goal;
using benchmarks::Micros;
using benchmarks::Narrow;
using benchmarks::Of;
using benchmarks::out;
using benchmarks::PortPathFloor;
using benchmarks::PrintBeside;
using namespace benchmarks::events;

// What the host received.
struct Host : benchmarks::HostBase {
  std::uint64_t outOfOrder = 0;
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

bool MeasureEncoderLatency() {
  constexpr int kWarmUp = 200;
  constexpr int kReadings = 10000;
  sim::bench().Reset();
  sim::rotary::RotaryTableConfig config;
  // The benchmark sends the readings itself, one at a time.
  config.encoder.intervalMs = 0;
  const sim::rotary::RotaryTable table = sim::rotary::Plug(config);
  QX_init(&OnEvent, 0);
  if (!host.Wait(std::chrono::seconds(10), [] { return host.ready; })) {
    std::fprintf(out, "(c) the rotary table did not tell its id\n");
    QX_quit();
    return false;
  }
  std::fprintf(out, "(c) latency, encoder reading sent on its COM port -> host callback, %d readings one\n",
               kReadings);
  std::fprintf(out, "    at a time; floor: a parked thread signalled, then a new thread entered, sampled\n");
  std::fprintf(out, "    in turn with the readings\n");
  PortPathFloor floor;
  std::vector<double> latency;
  std::vector<double> floorSamples;
  bool ok = true;
  for (int i = 0; i < kWarmUp + kReadings; ++i) {
    const std::string reading = std::to_string(i) + "\r";
    Clock::time_point sentAt;
    const auto send = [&] {
      sentAt = Clock::now();
      // The port takes the bytes at once and completes the reader's wait.
      table.encoder->Send(reading);
    };
    Clock::time_point delivered;
    if (!host.AwaitReading(i, send, delivered)) {
      ok = false;
      break;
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
