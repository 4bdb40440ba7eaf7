// Timing of the wired instruments on the bench, each figure beside the floor
// it cannot beat, the floors measured or computed in the same run:
//  (a) the latency from a reading becoming readable on a virtual FTDI chip
//      to the host's callback, back to back and spaced by the chip's latency
//      period, against what the path needs: a parked thread signalled, then
//      a new thread entered (each event runs the callback on a thread of its
//      own), sampled in turn with the readings;
//  (b) the time from QX_init to DeviceReady for one instrument on a timed
//      line, against the pauses the bench's clock saw and the line time at
//      the settings the chip recorded;
//  (c) 16 instruments streaming at line rate for 10 s on timed lines: the
//      readings lost, the lag when the stream stops, and the library's CPU
//      time per reading beside the CPU time of one thread start and join.
// The exit status is 0 only when every goal holds.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_support.h"
#include "platform/kernel.h"
#include "qxcomm/qxcomm.h"
#include "sim/bench.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/peer.h"

namespace {

namespace ftdi = sim::ftdi;
using benchmarks::Clock;
using benchmarks::Figures;
using benchmarks::Goal;
using benchmarks::Micros;
using benchmarks::Narrow;
using benchmarks::Of;
using benchmarks::out;
using benchmarks::Percentile;
using benchmarks::PortPathFloor;
using benchmarks::PrintBeside;
using benchmarks::ProcessCpuNs;
using benchmarks::QuietLibrary;
using benchmarks::RunOnEventThread;
using benchmarks::ThreadCpuNs;
using benchmarks::ThreadIds;
using benchmarks::ThreadStartJoinCpuUs;
using namespace benchmarks::events;

// What the host received.
struct Host : benchmarks::HostBase {
  std::uint32_t readyTick = 0;
  std::map<std::string, std::vector<std::int64_t>> values;
  bool keepValues = false;
};
Host host;

void OnEvent(BSTR message, BSTR source, int32_t code, int32_t /*sequenceNumber*/) {
  const Clock::time_point now = Clock::now();
  const std::uint32_t tick = sim::bench().clock().Now();
  if (code != kDataReceived && code != kDeviceReady) return;
  std::lock_guard<std::mutex> lock(host.mutex);
  if (code == kDeviceReady) {
    if (!host.ready) host.readyTick = tick;
    host.ready = true;
  } else {
    ++host.readings;
    host.lastReading = now;
    if (host.keepValues) {
      const std::string text = Narrow(message);
      host.values[Narrow(source)].push_back(std::strtoll(text.c_str(), nullptr, 10));
    }
  }
  host.changed.notify_all();
}

void ResetHost() {
  std::lock_guard<std::mutex> lock(host.mutex);
  host.readings = 0;
  host.ready = false;
  host.values.clear();
  host.keepValues = false;
}

bool WaitReady() { return host.Wait(std::chrono::seconds(10), [] { return host.ready; }); }

std::shared_ptr<ftdi::Chip> PlugInstrument(const std::string& serial, int com,
                                           sim::ReadingSource readings,
                                           std::shared_ptr<sim::LineInstrument>* peer = nullptr) {
  ftdi::ChipConfig config;
  config.serialNumber = serial;
  config.comNumber = com;
  auto chip = ftdi::Plug(config);
  auto instrument = std::make_shared<sim::LineInstrument>(std::string("QX-ZU7\r"), std::move(readings));
  chip->Attach(instrument);
  if (peer != nullptr) *peer = instrument;
  return chip;
}

// ------------------------------------------------------------------ (a)

struct LatencyFigures {
  std::vector<double> latency;
  std::vector<double> floor;
};

// readings samples, each followed by one floor sample; spacedMs > 0 leaves
// that many bench milliseconds between readings.
bool SampleLatency(ftdi::Chip& chip, int warmUp, int readings, std::uint32_t spacedMs,
                   LatencyFigures& figures) {
  PortPathFloor floor;
  std::atomic<std::int64_t> readableAt{0};
  chip.SetArrivalHook([&](std::string_view) { readableAt = Clock::now().time_since_epoch().count(); });
  for (int i = 0; i < warmUp + readings; ++i) {
    if (spacedMs > 0) sim::bench().clock().Sleep(spacedMs);
    Clock::time_point delivered;
    if (!host.AwaitReading(i, [&] { chip.Inject("12.345\r"); }, delivered)) {
      chip.SetArrivalHook(nullptr);
      return false;
    }
    // The floor's thread has been parked since its last sample, as long as
    // the receive thread was before this reading.
    const double floorSample = floor.Sample();
    if (i >= warmUp) {
      const Clock::time_point readable{Clock::duration(readableAt.load())};
      figures.latency.push_back(Micros(delivered - readable));
      figures.floor.push_back(floorSample);
    }
  }
  chip.SetArrivalHook(nullptr);
  return true;
}

void PrintLatency(const char* title, const LatencyFigures& f) {
  const Figures latency = Of(f.latency);
  const Figures floor = Of(f.floor);
  std::fprintf(out, "    %s, %zu readings\n", title, f.latency.size());
  PrintBeside("latency", latency, floor);
  // The path adds little to its floor when readings come back to back, so
  // the two are within the noise of each other; a latency well below it
  // means the floor does not measure the path.
  Goal(latency.median >= 0.9 * floor.median,
       "the latency is more than 10% below its floor: the floor does not measure the path");
}

bool MeasureLatency() {
  sim::bench().Reset();
  ResetHost();
  auto chip = PlugInstrument("LAT1", 3, sim::FixedReading("12.345"));
  sim::bench().clock().SetScale(20);
  QX_init(&OnEvent, 0);
  if (!WaitReady()) {
    std::fprintf(out, "(a) the instrument was not identified\n");
    QX_quit();
    return false;
  }
  sim::bench().clock().SetScale(1);
  const std::uint32_t latencyMs = chip->Settings().latencyTimer.value_or(16);
  std::fprintf(out, "(a) latency, reading readable on the chip -> host callback; floor: a parked thread\n");
  std::fprintf(out, "    signalled, then a new thread entered, sampled in turn with the readings\n");
  LatencyFigures backToBack;
  LatencyFigures spaced;
  const bool ok = SampleLatency(*chip, 200, 10000, 0, backToBack) &&
                  SampleLatency(*chip, 20, 1000, latencyMs, spaced);
  QX_quit();
  if (!ok) return false;
  PrintLatency("back to back", backToBack);
  const std::string title = "spaced by the chip's latency period (" + std::to_string(latencyMs) + " ms)";
  PrintLatency(title.c_str(), spaced);
  return true;
}

// ------------------------------------------------------------------ (b)

// One character on the line at the recorded settings, in ms.
double CharMs(const ftdi::LineSettings& s) {
  const double baud = static_cast<double>(s.baudRate.value_or(0));
  if (baud <= 0) return 0;
  const int bits = 1 + s.wordLength.value_or(8) + (s.parity.value_or(0) != 0 ? 1 : 0) +
                   (s.stopBits.value_or(0) == FT_STOP_BITS_2 ? 2 : 1);
  return bits * 1000.0 / baud;
}

bool MeasureStartUp() {
  constexpr int kRuns = 3;
  // What the check dialogue asks for: 4800 baud, 7 data bits, even parity,
  // two stop bits, and fixed pauses before "id?": the start's wait for the
  // hot-plug listener, the wait after the open, three 100 ms after "?" and
  // 500 ms before "id?".
  constexpr std::uint32_t kExpectedPausesMs = 200 + 500 + 3 * 100 + 500;
  const std::string request = "id?\r";
  const std::string reply = "QX-ZU7\r";

  std::fprintf(out, "(b) QX_init -> DeviceReady, one instrument on a timed line; floor: the pauses the\n");
  std::fprintf(out, "    bench's clock saw before \"id?\" and the line time of \"id?\" and its reply at the\n");
  std::fprintf(out, "    settings the chip recorded\n");
  std::vector<double> ratios;
  for (int run = 0; run < kRuns; ++run) {
    sim::bench().Reset();
    ResetHost();
    ftdi::SetTimedMode(true);
    auto chip = PlugInstrument("RDY1", 3, sim::FixedReading("12.345"));
    sim::bench().clock().StartSleepLog();
    const std::thread::id initThread = std::this_thread::get_id();
    const std::uint32_t start = sim::bench().clock().Now();
    QX_init(&OnEvent, 0);
    if (!WaitReady()) {
      std::fprintf(out, "    run %d: no DeviceReady\n", run + 1);
      QX_quit();
      return false;
    }
    std::uint32_t readyTick;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      readyTick = host.readyTick;
    }
    const ftdi::LineSettings settings = chip->Settings();
    std::uint32_t requestTick = readyTick;
    for (const ftdi::WriteRecord& write : chip->Writes()) {
      if (write.bytes == request) requestTick = write.tick;
    }
    const std::uint32_t pauses = benchmarks::PausesBefore(initThread, start, requestTick);
    QX_quit();

    const double charMs = CharMs(settings);
    const double lineMs = static_cast<double>(request.size() + reply.size()) * charMs;
    const double floorMs = pauses + lineMs;
    const double ms = static_cast<double>(readyTick - start);
    ratios.push_back(ms / floorMs);
    std::fprintf(out, "    run %d %8.1f ms   floor %7.1f ms (pauses %u ms + line %.1f ms)   ratio %6.3f\n",
                 run + 1, ms, floorMs, pauses, lineMs, ms / floorMs);
    if (run == 0) {
      std::fprintf(out, "    chip settings: %u baud, %u data bits, parity %u, stop bits code %u, "
                   "latency timer %u ms\n",
                   settings.baudRate.value_or(0), settings.wordLength.value_or(0),
                   settings.parity.value_or(0), settings.stopBits.value_or(0),
                   settings.latencyTimer.value_or(16));
    }
    Goal(settings.baudRate == 4800u && settings.wordLength == FT_BITS_7 &&
             settings.parity == FT_PARITY_EVEN && settings.stopBits == FT_STOP_BITS_2,
         "the chip is not set to 4800 baud 7E2");
    Goal(pauses == kExpectedPausesMs, "the pauses before \"id?\" are not those of the check dialogue");
    Goal(ms >= floorMs, "faster than its floor: the bench or the floor is wrong");
  }
  std::fprintf(out, "    median ratio %6.3f\n", Percentile(ratios, 0.5));
  return true;
}

// ------------------------------------------------------------------ (c)

DWORD EnterNothing(LPVOID) { return 0; }

// The CPU time, in us a reading, of what the readings' path cannot do
// without, run in the stream's own pattern: `lines` parked threads, each
// woken by its own event once every periodMs, start and join threads with
// the event threads' stack, one a reading: readingsPerWake of them a wake on
// average, the wakes spread over the period. The waking thread, the chips'
// part, is not counted.
double PathFloorCpuUs(int lines, std::uint32_t periodMs, double readingsPerWake) {
  constexpr auto kRun = std::chrono::seconds(3);
  std::vector<HANDLE> events;
  for (int i = 0; i < lines; ++i) events.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> started{0};
  std::vector<std::thread> parked;
  for (int i = 0; i < lines; ++i) {
    parked.emplace_back([&, event = events[i]] {
      double due = 0;
      for (;;) {
        WaitForSingleObject(event, INFINITE);
        if (stop) return;
        for (due += readingsPerWake; due >= 1; due -= 1) {
          if (RunOnEventThread(&EnterNothing, nullptr)) ++started;
        }
      }
    });
  }
  std::uint64_t wakerCpu = 0;
  const std::uint64_t before = ProcessCpuNs();
  std::thread waker([&] {
    timespec t0{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    // Spread over the period, as the chips' latency timers are: each runs
    // from its own chip's open.
    const auto step = std::chrono::microseconds(periodMs * 1000 / static_cast<std::uint32_t>(lines));
    Clock::time_point next = Clock::now();
    const Clock::time_point end = next + kRun;
    while (next < end) {
      for (HANDLE event : events) {
        SetEvent(event);
        next += step;
        std::this_thread::sleep_until(next);
      }
    }
    timespec t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    wakerCpu = static_cast<std::uint64_t>((t1.tv_sec - t0.tv_sec) * 1000000000ll + (t1.tv_nsec - t0.tv_nsec));
  });
  waker.join();
  const std::uint64_t used = ProcessCpuNs() - before - wakerCpu;
  const std::uint64_t done = started.load();
  stop = true;
  for (HANDLE event : events) SetEvent(event);
  for (auto& thread : parked) thread.join();
  for (HANDLE event : events) CloseHandle(event);
  return done == 0 ? 0.0 : static_cast<double>(used) / 1e3 / static_cast<double>(done);
}

bool MeasureStreaming() {
  constexpr int kInstruments = 16;
  constexpr std::uint32_t kStreamMs = 10000;
  constexpr std::uint64_t kDialogueReadings = 3;  // the answers to the check's "?"
  constexpr double kCpuGoal = 1.3;
  sim::bench().Reset();
  ResetHost();
  ftdi::SetTimedMode(true);
  // The start-up (about 1.5 s a cable) runs on a faster clock; the stream
  // runs in real time.
  sim::bench().clock().SetScale(20);
  std::vector<std::shared_ptr<ftdi::Chip>> chips;
  std::vector<std::shared_ptr<sim::LineInstrument>> peers;
  // Readings that became readable on each chip: counted by their CR.
  std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> readable;
  for (int i = 0; i < kInstruments; ++i) {
    std::shared_ptr<sim::LineInstrument> peer;
    chips.push_back(PlugInstrument("STR" + std::to_string(i + 10), 10 + i,
                                   [](std::uint64_t index) { return std::to_string(index) + ".0"; },
                                   &peer));
    peers.push_back(peer);
    readable.push_back(std::make_unique<std::atomic<std::uint64_t>>(0));
    // A byte on each line now, so the bench's line threads exist before the
    // library starts: every thread alive at that point is the bench's.
    chips.back()->Inject("x");
  }
  for (const auto& chip : chips) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (chip->Queued() == 0 && Clock::now() < deadline) std::this_thread::yield();
  }
  const std::set<int> benchThreads = ThreadIds();

  {
    std::lock_guard<std::mutex> lock(host.mutex);
    host.keepValues = true;
  }
  QX_init(&OnEvent, 0);
  if (QX_getNumberDeviceConnected() != kInstruments) {
    std::fprintf(out, "(c) only %u instruments started\n", QX_getNumberDeviceConnected());
    QX_quit();
    return false;
  }
  sim::bench().clock().SetScale(1);
  for (int i = 0; i < kInstruments; ++i) {
    std::atomic<std::uint64_t>* count = readable[i].get();
    chips[i]->SetArrivalHook([count](std::string_view bytes) {
      count->fetch_add(static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\r')));
    });
  }

  std::map<int, std::uint64_t> benchCpuBefore;
  for (int tid : benchThreads) benchCpuBefore[tid] = ThreadCpuNs(tid);
  std::uint64_t readsBefore = 0;
  for (const auto& chip : chips) readsBefore += chip->CountCalls("FT_Read");
  const std::uint64_t processBefore = ProcessCpuNs();
  std::uint64_t receivedBefore;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    receivedBefore = host.readings;
  }
  const std::uint32_t began = sim::bench().clock().Now();
  for (const auto& peer : peers) peer->StartStreaming(0);
  sim::bench().clock().Sleep(kStreamMs);
  for (const auto& peer : peers) peer->StopStreaming();
  // The lag: readings readable on the chips that the host has not had yet.
  std::uint64_t readableNow = 0;
  for (const auto& count : readable) readableNow += count->load();
  std::uint64_t receivedNow;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    receivedNow = host.readings - receivedBefore;
  }
  const std::uint64_t lag = readableNow > receivedNow ? readableNow - receivedNow : 0;

  for (const auto& chip : chips) chip->WaitDrained(std::chrono::seconds(5));
  std::uint64_t sent = 0;
  for (const auto& peer : peers) sent += peer->Stats().readingsSent - kDialogueReadings;
  {
    std::unique_lock<std::mutex> lock(host.mutex);
    host.changed.wait_for(lock, std::chrono::seconds(5), [&] { return host.readings >= sent; });
  }
  const std::uint32_t streamed = sim::bench().clock().Now() - began;
  const std::uint64_t processCpu = ProcessCpuNs() - processBefore;
  std::uint64_t benchCpu = 0;
  for (int tid : benchThreads) benchCpu += ThreadCpuNs(tid) - std::min(ThreadCpuNs(tid), benchCpuBefore[tid]);
  for (const auto& chip : chips) chip->SetArrivalHook(nullptr);
  // One read a cycle: the chips send up small packets, so a cycle's queue
  // takes one read.
  std::uint64_t cycles = 0;
  for (const auto& chip : chips) cycles += chip->CountCalls("FT_Read");
  cycles -= std::min(cycles, readsBefore);
  const std::uint32_t latencyMs = chips.front()->Settings().latencyTimer.value_or(16);

  // Each instrument's readings must arrive whole, once each and in order.
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    for (int i = 0; i < kInstruments; ++i) {
      const std::string serial = "STR" + std::to_string(i + 10);
      const std::vector<std::int64_t>& got = host.values[serial];
      const std::uint64_t expected = peers[i]->Stats().readingsSent - kDialogueReadings;
      std::uint64_t inOrder = 0;
      for (std::size_t k = 0; k < got.size(); ++k) {
        if (got[k] == static_cast<std::int64_t>(kDialogueReadings + k)) ++inOrder;
      }
      received += got.size();
      lost += expected > inOrder ? expected - inOrder : 0;
    }
  }
  QX_quit();

  const double threadUs = ThreadStartJoinCpuUs();
  const double readingsPerCycle =
      cycles == 0 ? 1.0 : static_cast<double>(received) / static_cast<double>(cycles);
  const double pathUs = PathFloorCpuUs(kInstruments, latencyMs, readingsPerCycle);
  const std::uint64_t libraryCpu = processCpu > benchCpu ? processCpu - benchCpu : 0;
  const double perReadingUs = received == 0 ? 0.0 : libraryCpu / 1e3 / static_cast<double>(received);
  std::fprintf(out, "(c) %d instruments streaming at line rate on timed lines (4800 baud 7E2), %.1f s\n",
               kInstruments, streamed / 1000.0);
  std::fprintf(out, "    readings sent %llu, received %llu, lost %llu (must be 0)\n",
               static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
               static_cast<unsigned long long>(lost));
  std::fprintf(out, "    lag when the stream stopped: %llu readings readable on the chips, not yet delivered\n",
               static_cast<unsigned long long>(lag));
  std::fprintf(out, "    read cycles %llu, %.2f readings a cycle: each chip sends up a packet every %u ms\n",
               static_cast<unsigned long long>(cycles), readingsPerCycle, latencyMs);
  std::fprintf(out, "    library CPU per reading                           %7.1f us\n", perReadingUs);
  std::fprintf(out, "    one thread start and join, back to back           %7.1f us   ratio %5.2f\n", threadUs,
               perReadingUs / threadUs);
  std::fprintf(out, "    path floor per reading: %d parked threads, each woken every %u ms, start and join\n",
               kInstruments, latencyMs);
  std::fprintf(out, "    %.2f threads a wake                                %7.1f us   ratio %5.2f (goal <= %.1f)\n",
               readingsPerCycle, pathUs, perReadingUs / pathUs, kCpuGoal);
  std::fprintf(out, "    (process CPU %.3f s less the bench's threads %.3f s; the host callback runs on the\n",
               processCpu / 1e9, benchCpu / 1e9);
  std::fprintf(out, "     library's event threads and is counted with it)\n");
  Goal(lost == 0, "readings were lost");
  // One reading a chip may be on its way when the stream stops.
  Goal(lag <= static_cast<std::uint64_t>(kInstruments), "the library does not keep up with the stream");
  Goal(perReadingUs <= kCpuGoal * pathUs, "library CPU per reading above its goal");
  return true;
}

}  // namespace

// Runs every part, or those named on the command line (a, b, c).
int main(int argc, char** argv) {
  return benchmarks::RunParts(argc, argv,
                              {{"a", MeasureLatency}, {"b", MeasureStartUp}, {"c", MeasureStreaming}});
}
