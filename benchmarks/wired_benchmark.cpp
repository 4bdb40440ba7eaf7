// Timing of the wired instruments on the bench, each figure beside the floor
// it cannot beat:
//  (a) the latency from a reading queued on a virtual FTDI chip to the host's
//      callback, against the cost of starting and joining one thread (event
//      delivery starts and joins one per event);
//  (b) the time from QX_init to DeviceReady for one instrument on a timed
//      line, against the check dialogue's fixed pauses plus the line time;
//  (c) 16 instruments streaming at line rate for 10 s on timed lines: the
//      readings lost and the library's CPU time per reading.
// Exits with 1 when a reading was lost.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "qxcomm/qxcomm.h"
#include "sim/bench.h"
#include "sim/ftdi/ftdi_bench.h"

namespace {

namespace ftdi = sim::ftdi;
using Clock = std::chrono::steady_clock;

// The figures; the library's own standard-output lines go to /dev/null.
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

constexpr int32_t kDataReceived = 1;
constexpr int32_t kDeviceReady = 2;

std::string Narrow(BSTR text) {
  std::string out;
  if (text == nullptr) return out;
  const uint32_t length = SysStringLen(text);
  for (uint32_t i = 0; i < length; ++i) out.push_back(static_cast<char>(text[i] & 0xFF));
  return out;
}

// What the host received.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t readings = 0;
  Clock::time_point lastReading;
  std::uint32_t readyTick = 0;
  bool ready = false;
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

double Percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[at];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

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

bool MeasureLatency() {
  constexpr int kReadings = 10000;
  constexpr int kWarmUp = 200;
  sim::bench().Reset();
  ResetHost();
  sim::bench().clock().SetScale(20);
  auto chip = PlugInstrument("LAT1", 3, sim::FixedReading("12.345"));
  QX_init(&OnEvent, 0);
  {
    std::unique_lock<std::mutex> lock(host.mutex);
    if (!host.changed.wait_for(lock, std::chrono::seconds(10), [] { return host.ready; })) {
      std::fprintf(out, "(a) the instrument was not identified\n");
      QX_quit();
      return false;
    }
  }
  std::atomic<std::int64_t> queuedAt{0};
  chip->SetArrivalHook([&](std::string_view) {
    queuedAt = Clock::now().time_since_epoch().count();
  });
  std::vector<double> latency;
  latency.reserve(kReadings);
  for (int i = 0; i < kWarmUp + kReadings; ++i) {
    std::uint64_t before;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      before = host.readings;
    }
    chip->Inject("12.345\r");
    std::unique_lock<std::mutex> lock(host.mutex);
    if (!host.changed.wait_for(lock, std::chrono::seconds(5), [&] { return host.readings > before; })) {
      std::fprintf(out, "(a) reading %d never reached the host\n", i);
      lock.unlock();
      QX_quit();
      return false;
    }
    if (i >= kWarmUp) {
      const Clock::time_point queued{Clock::duration(queuedAt.load())};
      latency.push_back(Micros(host.lastReading - queued));
    }
  }
  chip->SetArrivalHook(nullptr);
  QX_quit();

  std::vector<double> floor;
  floor.reserve(kReadings);
  for (int i = 0; i < kWarmUp + kReadings; ++i) {
    const Clock::time_point start = Clock::now();
    std::thread([] {}).join();
    if (i >= kWarmUp) floor.push_back(Micros(Clock::now() - start));
  }

  const double median = Percentile(latency, 0.5);
  const double p99 = Percentile(latency, 0.99);
  const double floorMedian = Percentile(floor, 0.5);
  const double floorP99 = Percentile(floor, 0.99);
  std::fprintf(out, "(a) latency, reading queued on the chip -> host callback, %d readings\n", kReadings);
  std::fprintf(out, "    latency               median %9.1f us   p99 %9.1f us\n", median, p99);
  std::fprintf(out, "    floor (start + join   median %9.1f us   p99 %9.1f us\n", floorMedian, floorP99);
  std::fprintf(out, "     of one thread)\n");
  std::fprintf(out, "    ratio latency/floor   median %9.2f      p99 %9.2f\n", median / floorMedian,
              p99 / floorP99);
  return true;
}

// ------------------------------------------------------------------ (b)

bool MeasureStartUp() {
  constexpr int kRuns = 3;
  // The fixed pauses before DeviceReady: the start's wait for the hot-plug
  // listener, the wait after the open, three 100 ms pauses after "?" and the
  // 500 ms before "id?".
  constexpr double kPausesMs = 200 + 500 + 3 * 100 + 500;
  // 4800 baud, 7 data bits, even parity, 2 stop bits, one start bit.
  constexpr double kCharMs = 11.0 * 1000.0 / 4800.0;
  const std::string request = "id?\r";
  const std::string reply = "QX-ZU7\r";
  constexpr double kLatencyTimerMs = 16;
  const double lineMs = static_cast<double>(request.size() + reply.size()) * kCharMs + kLatencyTimerMs;
  const double floorMs = kPausesMs + lineMs;

  std::fprintf(out, "(b) QX_init -> DeviceReady, one instrument on a timed line (4800 baud 7E2)\n");
  std::vector<double> runs;
  for (int run = 0; run < kRuns; ++run) {
    sim::bench().Reset();
    ResetHost();
    ftdi::SetTimedMode(true);
    PlugInstrument("RDY1", 3, sim::FixedReading("12.345"));
    const std::uint32_t start = sim::bench().clock().Now();
    QX_init(&OnEvent, 0);
    std::uint32_t readyTick = 0;
    {
      std::unique_lock<std::mutex> lock(host.mutex);
      if (!host.changed.wait_for(lock, std::chrono::seconds(10), [] { return host.ready; })) {
        std::fprintf(out, "    run %d: no DeviceReady\n", run + 1);
        lock.unlock();
        QX_quit();
        return false;
      }
      readyTick = host.readyTick;
    }
    QX_quit();
    const double ms = static_cast<double>(readyTick - start);
    runs.push_back(ms);
    std::fprintf(out, "    run %d                %9.1f ms   ratio to floor %6.3f\n", run + 1, ms, ms / floorMs);
  }
  std::fprintf(out, "    floor                 %9.1f ms   (pauses %.0f ms + line %.1f ms, of which the\n",
              floorMs, kPausesMs, lineMs);
  std::fprintf(out, "                                        chip's latency timer %.0f ms)\n",
              kLatencyTimerMs);
  std::fprintf(out, "    median                %9.1f ms   ratio to floor %6.3f\n", Percentile(runs, 0.5),
              Percentile(runs, 0.5) / floorMs);
  return true;
}

// ------------------------------------------------------------------ (c)

std::set<int> ThreadIds() {
  std::set<int> out;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') out.insert(std::atoi(entry->d_name));
    }
    closedir(dir);
  }
  return out;
}

// CPU time a thread has used, in ns; 0 once it is gone.
std::uint64_t ThreadCpuNs(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

std::uint64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool MeasureStreaming() {
  constexpr int kInstruments = 16;
  constexpr std::uint32_t kStreamMs = 10000;
  constexpr std::uint64_t kDialogueReadings = 3;  // the answers to the check's "?"
  sim::bench().Reset();
  ResetHost();
  ftdi::SetTimedMode(true);
  // The start-up (about 1.5 s a cable) runs on a faster clock; the stream
  // runs in real time.
  sim::bench().clock().SetScale(20);
  std::vector<std::shared_ptr<ftdi::Chip>> chips;
  std::vector<std::shared_ptr<sim::LineInstrument>> peers;
  for (int i = 0; i < kInstruments; ++i) {
    std::shared_ptr<sim::LineInstrument> peer;
    chips.push_back(PlugInstrument("STR" + std::to_string(i + 10), 10 + i,
                                   [](std::uint64_t index) { return std::to_string(index) + ".0"; },
                                   &peer));
    peers.push_back(peer);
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

  std::map<int, std::uint64_t> benchCpuBefore;
  for (int tid : benchThreads) benchCpuBefore[tid] = ThreadCpuNs(tid);
  const std::uint64_t processBefore = ProcessCpuNs();
  const std::uint32_t began = sim::bench().clock().Now();
  for (const auto& peer : peers) peer->StartStreaming(0);
  sim::bench().clock().Sleep(kStreamMs);
  for (const auto& peer : peers) peer->StopStreaming();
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

  const std::uint64_t libraryCpu = processCpu > benchCpu ? processCpu - benchCpu : 0;
  std::fprintf(out, "(c) %d instruments streaming at line rate on timed lines (4800 baud 7E2), %.1f s\n",
              kInstruments, streamed / 1000.0);
  std::fprintf(out, "    readings sent %llu, received %llu, lost %llu (must be 0)\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(lost));
  std::fprintf(out, "    library CPU %.3f s over the stream = %.1f us per reading\n", libraryCpu / 1e9,
              received == 0 ? 0.0 : libraryCpu / 1e3 / static_cast<double>(received));
  std::fprintf(out, "    (process CPU %.3f s less the bench's threads %.3f s; the host callback runs\n",
              processCpu / 1e9, benchCpu / 1e9);
  std::fprintf(out, "     on the library's event threads and is counted with it)\n");
  return lost == 0;
}

}  // namespace

int main() {
  QuietLibrary();
  bool ok = MeasureLatency();
  std::fprintf(out, "\n");
  ok = MeasureStartUp() && ok;
  std::fprintf(out, "\n");
  ok = MeasureStreaming() && ok;
  sim::bench().Reset();
  return ok ? 0 : 1;
}
