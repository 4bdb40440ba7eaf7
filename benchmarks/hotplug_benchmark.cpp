// Timing of the hot-plug listener on the bench, each figure beside the floor
// it cannot beat, the floors measured in the same run:
//  (a) the time from unplugging an instrument's cable to the host's
//      DeviceRemoved, over 1000 unplugs, against what the path needs: a
//      message posted to a thread that waits for it, then two events
//      delivered on threads of their own ("Delete device" and the removal);
//  (b) the time from plugging an instrument on a timed line while the
//      library runs to its DeviceReady, against the pauses the bench's clock
//      saw before "id?" and the line time of "id?" and its reply;
//  (d) 1000 plug and unplug cycles of mixed kinds in random order: wall and
//      CPU time per cycle, removals lost, and handles, threads, windows and
//      devices left once the library has stopped (all 0).
// The exit status is 0 only when every goal holds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_support.h"
#include "core/threads.h"
#include "platform/kernel.h"
#include "platform/user32.h"
#include "qxcomm/qxcomm.h"
#include "sim/bench.h"
#include "sim/com/com_bench.h"
#include "sim/ftdi/ftdi_bench.h"
#include "sim/kernel_objects.h"
#include "sim/plug.h"
#include "sim/pnp/pnp_bench.h"
#include "sim/user32/user32_bench.h"

namespace {

namespace ftdi = sim::ftdi;
namespace plug = sim::plug;
using benchmarks::Clock;
using benchmarks::Figures;
using benchmarks::Goal;
using benchmarks::Micros;
using benchmarks::Narrow;
using benchmarks::Of;
using benchmarks::out;
using benchmarks::Percentile;
using benchmarks::PrintBeside;
using benchmarks::ProcessCpuNs;
using benchmarks::RunOnEventThread;
using benchmarks::events::kDeviceReady;
using benchmarks::events::kDeviceRemoved;

// What the host received, by source.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Clock::time_point> removedAt;
  std::map<std::string, std::uint32_t> readyTick;
  std::map<std::string, int> removals;
};
Host host;

void OnEvent(BSTR message, BSTR source, int32_t code, int32_t /*sequenceNumber*/) {
  const Clock::time_point now = Clock::now();
  if (code != kDeviceReady && code != kDeviceRemoved) return;
  const std::uint32_t tick = sim::bench().clock().Now();
  const std::string from = Narrow(source);
  std::lock_guard<std::mutex> lock(host.mutex);
  if (code == kDeviceReady) {
    host.readyTick.emplace(from, tick);
  } else {
    host.removedAt[from] = now;
    ++host.removals[from];
  }
  host.changed.notify_all();
}

void ResetHost() {
  std::lock_guard<std::mutex> lock(host.mutex);
  host.removedAt.clear();
  host.readyTick.clear();
  host.removals.clear();
}

bool WaitReady(const std::string& source, std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::unique_lock<std::mutex> lock(host.mutex);
  return host.changed.wait_for(lock, limit, [&] { return host.readyTick.count(source) != 0; });
}

std::optional<Clock::time_point> WaitRemoved(const std::string& source) {
  std::unique_lock<std::mutex> lock(host.mutex);
  if (!host.changed.wait_for(lock, std::chrono::seconds(30), [&] { return host.removedAt.count(source) != 0; })) {
    return std::nullopt;
  }
  return host.removedAt[source];
}

// ------------------------------------------------------------------ (a)

DWORD EnterNothing(LPVOID) { return 0; }

// What the removal's path cannot do without: a thread waiting in GetMessageW
// gets a posted message, then delivers two events, each on a thread of its
// own that it joins. Built of the same platform calls the library uses.
class RemovalFloor {
 public:
  RemovalFloor() : thread_([this] { Run(); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return threadId_ != 0; });
  }
  ~RemovalFloor() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  // One sample, in microseconds.
  double Sample() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_ = false;
    const Clock::time_point postedAt = Clock::now();
    PostThreadMessageW(threadId_, WM_NULL, 0, 0);
    changed_.wait(lock, [this] { return done_; });
    return Micros(doneAt_ - postedAt);
  }

 private:
  void Run() {
    MSG message{};
    // The queue exists once the thread has asked for a message.
    const UINT_PTR timer = SetTimer(nullptr, 0, 1000000, nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threadId_ = GetCurrentThreadId();
    }
    changed_.notify_all();
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.message == WM_TIMER) continue;
      RunOnEventThread(&EnterNothing, nullptr);
      RunOnEventThread(&EnterNothing, nullptr);
      const Clock::time_point now = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        doneAt_ = now;
        done_ = true;
      }
      changed_.notify_all();
    }
    KillTimer(nullptr, timer);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  DWORD threadId_ = 0;
  bool done_ = false;
  Clock::time_point doneAt_;
  std::thread thread_;
};

bool MeasureUnplug() {
  constexpr int kUnplugs = 1000;
  std::fprintf(out, "(a) unplug -> DeviceRemoved of a ready instrument, %d unplugs, another chip plugged;\n", kUnplugs);
  std::fprintf(out, "    floor: a message posted to a waiting thread, then two events each on a thread of\n");
  std::fprintf(out, "    its own, sampled in turn with the unplugs\n");
  sim::bench().Reset();
  ResetHost();
  // The pauses of each arrival's walk and dialogue are not what is measured.
  sim::bench().clock().SetScale(100);
  const plug::Plugged keep = plug::UsbInstrument("KEEP", 3);
  QX_init(&OnEvent, 0);
  RemovalFloor floor;
  std::vector<double> latency, floors;
  bool ok = true;
  for (int i = 0; i < kUnplugs && ok; ++i) {
    const std::string serial = "U" + std::to_string(i);
    const plug::Plugged chip = plug::UsbInstrument(serial, 4, std::string("QX-ZU7\r"), {}, true);
    if (!WaitReady(serial)) {
      std::fprintf(out, "    %s never ready\n", serial.c_str());
      ok = false;
      break;
    }
    sim::user32::WaitListenersIdle();
    const Clock::time_point before = Clock::now();
    chip.Unplug();
    const std::optional<Clock::time_point> removed = WaitRemoved(serial);
    if (!removed) {
      std::fprintf(out, "    %s never reported removed\n", serial.c_str());
      ok = false;
      break;
    }
    latency.push_back(Micros(*removed - before));
    // Once the removal's own threads are done, so that they and the floor
    // do not share the machine.
    sim::user32::WaitListenersIdle();
    floors.push_back(floor.Sample());
  }
  QX_quit();
  if (!ok) return false;
  const Figures l = Of(latency);
  const Figures f = Of(floors);
  PrintBeside("unplug->removed", l, f);
  Goal(l.median >= f.median, "faster than its floor: the bench or the floor is wrong");
  return true;
}

// ------------------------------------------------------------------ (b)

double CharMs(const ftdi::LineSettings& settings) {
  const double baud = settings.baudRate.value_or(9600);
  const double bits = 1 + settings.wordLength.value_or(8) + (settings.parity.value_or(0) != 0 ? 1 : 0) +
                      (settings.stopBits.value_or(0) == FT_STOP_BITS_2 ? 2 : 1);
  return bits * 1000.0 / baud;
}

bool MeasurePlug() {
  constexpr int kRuns = 3;
  // The arrival's walk waits 500 ms after the open; the dialogue pauses
  // 100 ms after each of three "?" and 500 ms before "id?".
  constexpr std::uint32_t kExpectedPausesMs = 500 + 3 * 100 + 500;
  const std::string request = "id?\r";
  const std::string reply = "QX-ZU7\r";
  std::fprintf(out, "(b) plug -> DeviceReady while the library runs, one instrument on a timed line; floor:\n");
  std::fprintf(out, "    the pauses the bench's clock saw before \"id?\" and the line time of \"id?\" and its\n");
  std::fprintf(out, "    reply at the settings the chip recorded\n");
  std::vector<double> ratios;
  for (int run = 0; run < kRuns; ++run) {
    sim::bench().Reset();
    ResetHost();
    ftdi::SetTimedMode(true);
    QX_init(&OnEvent, 0);
    sim::user32::WaitListenersIdle();
    const std::string serial = "HOT" + std::to_string(run);
    sim::bench().clock().StartSleepLog();
    const std::uint32_t start = sim::bench().clock().Now();
    const plug::Plugged chip = plug::UsbInstrument(serial, 3, reply);
    if (!WaitReady(serial)) {
      std::fprintf(out, "    run %d: no DeviceReady\n", run + 1);
      QX_quit();
      return false;
    }
    std::uint32_t readyTick;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      readyTick = host.readyTick[serial];
    }
    const ftdi::LineSettings settings = chip.chip->Settings();
    std::uint32_t requestTick = readyTick;
    for (const ftdi::WriteRecord& write : chip.chip->Writes()) {
      if (write.bytes == request) requestTick = write.tick;
    }
    // The listener's pauses: the thread whose first pause is the wait after
    // the open.
    std::optional<std::thread::id> listener;
    std::uint32_t pauses = 0;
    for (const sim::SleepRecord& pause : sim::bench().clock().SleepLog()) {
      if (!listener && pause.ms == 500) listener = pause.thread;
      if (listener && pause.thread == *listener && pause.tick - start < requestTick - start) pauses += pause.ms;
    }
    QX_quit();
    const double lineMs = static_cast<double>(request.size() + reply.size()) * CharMs(settings);
    const double floorMs = pauses + lineMs;
    const double ms = static_cast<double>(readyTick - start);
    ratios.push_back(ms / floorMs);
    std::fprintf(out, "    run %d %8.1f ms   floor %7.1f ms (pauses %u ms + line %.1f ms)   ratio %6.3f\n", run + 1,
                 ms, floorMs, pauses, lineMs, ms / floorMs);
    Goal(pauses == kExpectedPausesMs, "the pauses before \"id?\" are not those of the walk and the dialogue");
    Goal(ms >= floorMs, "faster than its floor: the bench or the floor is wrong");
  }
  std::fprintf(out, "    median ratio %6.3f\n", Percentile(ratios, 0.5));
  return true;
}

// ------------------------------------------------------------------ (d)

bool MeasureCycles() {
  constexpr int kCycles = 1000;
  std::fprintf(out, "(d) %d plug and unplug cycles of mixed kinds (instruments, modules, dongles, plain\n", kCycles);
  std::fprintf(out, "    ports, chips of another product, foreign devices), several plugged at once, each\n");
  std::fprintf(out, "    handled before it is unplugged\n");
  sim::bench().Reset();
  ResetHost();
  sim::bench().clock().SetScale(1000);
  const std::size_t handlesBefore = sim::OpenHandleCount();
  enum class Kind { Instrument, Module, Dongle, Port, OtherChip, Foreign };
  struct Slot {
    Kind kind;
    int com;
    std::optional<plug::Plugged> plugged;
    std::string source;
  };
  std::vector<Slot> slots = {{Kind::Instrument, 3}, {Kind::Instrument, 4}, {Kind::Module, 5}, {Kind::Dongle, 6},
                             {Kind::Port, 7},       {Kind::OtherChip, 8},  {Kind::Foreign, 9}};
  std::mt19937 random(77);
  std::set<std::string> readyWhenUnplugged;
  QX_init(&OnEvent, 0);
  const std::uint64_t cpuBefore = ProcessCpuNs();
  const Clock::time_point before = Clock::now();
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Slot& slot = slots[random() % slots.size()];
    if (slot.plugged) {
      // Handled first (ready, refused or left alone): a removal has
      // something to find.
      sim::user32::WaitListenersIdle();
      {
        std::lock_guard<std::mutex> lock(host.mutex);
        if (host.readyTick.count(slot.source) != 0) readyWhenUnplugged.insert(slot.source);
      }
      slot.plugged->Unplug();
      slot.plugged.reset();
      continue;
    }
    const std::string id = std::to_string(cycle);
    switch (slot.kind) {
      case Kind::Instrument:
        slot.source = "I" + id;
        slot.plugged = plug::UsbInstrument(slot.source, slot.com, std::string("QX-ZU7\r"), {}, true);
        break;
      case Kind::Module:
        slot.source = "M" + id;
        slot.plugged = plug::TqldModule(slot.source, slot.com);
        break;
      case Kind::Dongle: {
        char address[13];
        std::snprintf(address, sizeof address, "B0B1B2%06X", cycle);
        slot.source = address;
        slot.plugged = plug::Dongle("COM" + std::to_string(slot.com), slot.source);
        break;
      }
      case Kind::Port:
        slot.source = "P" + id;
        slot.plugged = plug::PlainPort("COM" + std::to_string(slot.com), slot.source, nullptr);
        break;
      case Kind::OtherChip:
        slot.source = "D" + id;
        slot.plugged = plug::FtdiChip(slot.source);
        break;
      case Kind::Foreign:
        slot.source = "F" + id;
        slot.plugged = plug::Foreign(slot.source);
        break;
    }
  }
  const bool idle = sim::user32::WaitListenersIdle(std::chrono::seconds(120));
  const double wallUs = Micros(Clock::now() - before);
  const double cpuUs = static_cast<double>(ProcessCpuNs() - cpuBefore) / 1e3;
  int lost = 0;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    for (const std::string& source : readyWhenUnplugged) lost += host.removals[source] != 1;
  }
  for (Slot& slot : slots) {
    if (slot.plugged) slot.plugged->Unplug();
  }
  QX_quit();
  const long handles = static_cast<long>(sim::OpenHandleCount()) - static_cast<long>(handlesBefore) +
                       static_cast<long>(ftdi::OpenHandleCount() + sim::com::OpenHandleCount() + sim::pnp::OpenSetCount());
  const std::size_t threads = qx::LiveThreadCount();
  const std::size_t windows =
      sim::user32::WindowCount() + sim::user32::RegistrationCount() + sim::user32::TimerCount();
  std::fprintf(out, "    per cycle: %8.1f us wall   %8.1f us CPU (bench clock x1000)\n", wallUs / kCycles,
               cpuUs / kCycles);
  std::fprintf(out, "    ready devices unplugged %zu, removals lost %d\n", readyWhenUnplugged.size(), lost);
  std::fprintf(out, "    left after QX_quit: handles %ld, threads %zu, windows/registrations/timers %zu\n", handles,
               threads, windows);
  Goal(idle, "the listener did not catch up");
  Goal(lost == 0, "a removal was lost");
  Goal(handles == 0 && threads == 0 && windows == 0, "something was left behind");
  return true;
}

}  // namespace

// Runs every part, or those named on the command line (a, b, d).
int main(int argc, char** argv) {
  return benchmarks::RunParts(argc, argv, {{"a", MeasureUnplug}, {"b", MeasurePlug}, {"d", MeasureCycles}});
}
