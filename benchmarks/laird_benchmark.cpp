// Timing of the AT-command Bluetooth module on the bench, each figure beside
// what it cannot beat, measured in the same run:
//  (a) the latency of a notification from the module's instrument in the air
//      to the host's callback, through the module's firmware, its FTDI chip
//      (bytes at once), the library's receive thread and an event thread,
//      readings one at a time, beside the same chain of threads with nothing
//      of the library in it;
//  (b) QX_init to the module's DeviceReady on a timed line (115200 baud,
//      the chip's latency timer), beside the pauses the bench's clock saw on
//      the starting thread and the line time of the exchanges the start-up
//      waits for (the scan stop's answer and the five query answers), with
//      up to one latency period each;
//  (c) 1000 advertisers heard through the module on a timed line at real
//      speed: every one reported, the lag from the last advertisement the
//      module reported to its InstrFound, and the library's CPU time per ADV
//      line beside that of one thread started and joined.
// The exit status is 0 only when every goal holds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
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
#include "sim/ftdi/ftdi_bench.h"
#include "sim/laird/laird_firmware.h"

namespace {

namespace air = sim::air;
namespace ftdi = sim::ftdi;
namespace laird = sim::laird;
using benchmarks::Clock;
using benchmarks::EventThreadHandOff;
using benchmarks::Figures;
using benchmarks::Goal;
using benchmarks::Micros;
using benchmarks::Narrow;
using benchmarks::Of;
using benchmarks::out;
using benchmarks::PrintBeside;

constexpr std::int32_t kDataReceived = 1;
constexpr std::int32_t kDeviceReady = 2;
constexpr std::int32_t kInstrFound = 4;
constexpr std::int32_t kConnectionComplete = 7;
constexpr std::int32_t kScanStarted = 11;
constexpr std::int32_t kScanStopped = 12;
constexpr std::int32_t kDataIndication = 17;

const std::string kModule = "AABBCCDDEEFF";

constexpr int kAdvertisers = 1000;
air::Address AdvertiserAddress(int index) {
  return air::Address{{0xC0, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(index >> 8),
                       static_cast<std::uint8_t>(index)},
                      1};
}
int AdvertiserIndex(const air::Address& address) {
  if (address.bytes[0] != 0xC0 || address.bytes[1] != 0 || address.bytes[2] != 0 || address.bytes[3] != 0) {
    return -1;
  }
  const int index = address.bytes[4] << 8 | address.bytes[5];
  return index < kAdvertisers ? index : -1;
}
int AdvertiserIndex(const std::string& mac) {
  if (mac.size() != 12 || mac.compare(0, 8, "C0000000") != 0) return -1;
  const int index = static_cast<int>(std::strtol(mac.c_str() + 8, nullptr, 16));
  return index < kAdvertisers ? index : -1;
}

// What the host received.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::uint32_t readyTick = 0;
  std::string readyMessage;
  std::set<std::string> found;
  std::set<std::string> connected;
  std::uint64_t readings = 0;
  Clock::time_point lastReading;
  std::uint64_t scanStarts = 0;
  std::uint64_t scanStops = 0;
  // (c): each InstrFound of an advertiser, with when it came.
  std::vector<std::pair<int, Clock::time_point>> advertiserFound;
};
Host host;

void OnEvent(BSTR message, BSTR source, std::int32_t code, std::int32_t /*sequenceNumber*/) {
  const Clock::time_point now = Clock::now();
  const std::uint32_t tick = sim::bench().clock().Now();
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
      host.found.insert(mac);
      const int index = AdvertiserIndex(mac);
      if (index >= 0) host.advertiserFound.emplace_back(index, now);
      break;
    }
    case kDeviceReady: {
      const std::string text = Narrow(message);
      std::lock_guard<std::mutex> lock(host.mutex);
      if (!host.ready) host.readyTick = tick;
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
      ++host.scanStarts;
      break;
    }
    case kScanStopped: {
      std::lock_guard<std::mutex> lock(host.mutex);
      ++host.scanStops;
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
  host.readyTick = 0;
  host.readyMessage.clear();
  host.found.clear();
  host.connected.clear();
  host.readings = 0;
  host.scanStarts = 0;
  host.scanStops = 0;
  host.advertiserFound.clear();
}

template <typename Pred>
bool WaitHost(std::chrono::milliseconds timeout, Pred pred) {
  std::unique_lock<std::mutex> lock(host.mutex);
  return host.changed.wait_for(lock, timeout, pred);
}

// QX_init until the module is Ready, and its hub number.
bool StartLibrary(std::uint32_t& hub) {
  QX_init(&OnEvent, 0);
  if (!WaitHost(std::chrono::seconds(60), [] { return host.ready; }) || QX_getNumberDeviceConnected() != 1) {
    return false;
  }
  DeviceInfo info{};
  QX_getDeviceInfo(0, &info);
  hub = info.deviceNumber;
  SysFreeString(info.identifier);
  SysFreeString(info.description);
  return true;
}

std::uint64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::set<int> ThreadIds() {
  std::set<int> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
    }
    closedir(dir);
  }
  return ids;
}

std::uint64_t ThreadCpuNs(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// ------------------------------------------------------------------ the floor

// The notification's chain of threads with nothing of the library in it:
// the "air" thread woken, which wakes the "firmware" thread through a
// condition variable (the air's callback waking the firmware's peer thread);
// that one signals a platform event, as the chip's arrival signals the
// library's receive thread, which starts a thread with the event threads'
// stack and joins it, as the library sends an event.
class PathFloor {
 public:
  PathFloor() : air_([this] { Air(); }), firmware_([this] { Firmware(); }) {}
  ~PathFloor() {
    {
      std::lock_guard<std::mutex> lock(handOff_.Mutex());
      stop_ = true;
    }
    airCv_.notify_all();
    firmwareCv_.notify_all();
    air_.join();
    firmware_.join();
  }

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
      firmwareDue_ = true;
      firmwareCv_.notify_one();
    }
  }

  void Firmware() {
    std::unique_lock<std::mutex> lock(handOff_.Mutex());
    for (;;) {
      firmwareCv_.wait(lock, [this] { return firmwareDue_ || stop_; });
      if (stop_) return;
      firmwareDue_ = false;
      lock.unlock();
      handOff_.Signal();
      lock.lock();
    }
  }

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

// ------------------------------------------------------------------ (a)

const air::Address kReader{{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}, 1};

bool MeasureNotification() {
  constexpr int kWarmUp = 200;
  constexpr int kReadings = 10000;
  sim::bench().Reset();
  ResetHost();
  // The start-up, the scan and the set-up on a faster clock; the readings
  // at real speed.
  sim::bench().clock().SetScale(20);
  laird::Module module = laird::Plug();
  air::InstrumentConfig config;
  config.address = kReader;
  config.name = "QX-LM3 4004";
  config.intervalMs = 50;
  auto instrument = air::TheAir().Add(config);
  const std::string mac = kReader.Text();

  std::uint32_t hub = 0;
  if (!StartLibrary(hub)) {
    std::fprintf(out, "(a) the module did not come up\n");
    QX_quit();
    return false;
  }
  QX_runAScanForTime(2000, hub);
  bool connected = false;
  if (WaitHost(std::chrono::seconds(10), [&] { return host.found.count(mac) != 0; }) &&
      WaitHost(std::chrono::seconds(10), [] { return host.scanStops > 1; })) {
    const std::uint32_t count = QX_getNumberInstrFound(hub);
    for (std::uint32_t i = 0; i < count && !connected; ++i) {
      InstrumentInfo info{};
      if (!QX_getFoundBTInstr(hub, i, &info)) continue;
      if (Narrow(info.mac) == mac) {
        connected = QX_connectInstr(hub, info.number, 0) &&
                    WaitHost(std::chrono::seconds(20), [&] { return host.connected.count(mac) != 0; });
      }
      SysFreeString(info.adapterId);
      SysFreeString(info.mac);
      SysFreeString(info.name);
    }
  }
  if (!connected) {
    std::fprintf(out, "(a) the instrument was not connected\n");
    QX_quit();
    return false;
  }
  sim::bench().clock().SetScale(1);
  // The set-up's last answer (the new interval's) is over by then.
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
      std::uint64_t before;
      {
        std::lock_guard<std::mutex> lock(host.mutex);
        before = host.readings;
      }
      instrument->Push("12.345\r");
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
  std::fprintf(out, "(a) latency, notification sent by the module's instrument in the air -> host callback,\n");
  std::fprintf(out, "    through the module's firmware, its FTDI chip (bytes at once), the library's receive\n");
  std::fprintf(out, "    thread and an event thread; floor: a parked thread woken, waking a second through a\n");
  std::fprintf(out, "    condition variable, which signals a platform event a third waits on, which starts a\n");
  std::fprintf(out, "    thread and joins it; sampled in turn with the readings, %zu readings\n", latency.size());
  PrintBeside("latency", l, f);
  Goal(l.median <= 2.0 * f.median, "median latency above twice its floor");
  Goal(l.p99 <= 2.0 * f.p99, "p99 latency above twice its floor");
  return true;
}

// ------------------------------------------------------------------ (b)

// One character at 115200 baud, 8N1, in ms.
constexpr double kCharMs = 10 * 1000.0 / 115200;

bool MeasureStartUp() {
  constexpr int kRuns = 3;
  // The exchanges the start-up waits for: the scan stop's answer, then the
  // five query answers, as the firmware gives them.
  const std::vector<std::pair<std::string, std::string>> awaited = {
      {"AT+LSCNX\r", "STOP_SCAN:1\r"}, {"ATI3\r", "I3:1.2.3.4\r"},       {"ATI4\r", "I4:01AABBCCDDEEFF\r"},
      {"ATI2009\r", "I2009:0\r"},     {"ATI2012\r", "I2012:9\r"},        {"AT+BNLP\r", "BNLP:0,16,\r"}};
  std::size_t awaitedBytes = 0;
  for (const auto& [line, reply] : awaited) awaitedBytes += line.size() + reply.size();
  std::fprintf(out, "(b) QX_init -> the module's DeviceReady on a timed line (115200 8N1, RTS/CTS); floor:\n");
  std::fprintf(out, "    the pauses the bench's clock saw on the starting thread (the manager's wait for its\n");
  std::fprintf(out, "    listener and after the open, the module's 5.2 s of paced lines) and the line time\n");
  std::fprintf(out, "    of the %zu exchanges the start-up waits for (%zu characters); each may wait up to\n",
               awaited.size(), awaitedBytes);
  std::fprintf(out, "    one latency period of the chip for its answer to go up\n");
  std::vector<double> ratios;
  for (int run = 0; run < kRuns; ++run) {
    sim::bench().Reset();
    ResetHost();
    sim::bench().clock().SetScale(1);
    ftdi::SetTimedMode(true);
    laird::Module module = laird::Plug();
    sim::bench().clock().StartSleepLog();
    const std::thread::id initThread = std::this_thread::get_id();
    const std::uint32_t start = sim::bench().clock().Now();
    std::uint32_t hub = 0;
    if (!StartLibrary(hub)) {
      std::fprintf(out, "    run %d: no DeviceReady\n", run + 1);
      QX_quit();
      return false;
    }
    std::uint32_t readyTick;
    std::string message;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      readyTick = host.readyTick;
      message = host.readyMessage;
    }
    std::uint32_t pauses = 0;
    for (const sim::SleepRecord& pause : sim::bench().clock().SleepLog()) {
      if (pause.thread == initThread && pause.tick - start < readyTick - start) pauses += pause.ms;
    }
    const std::uint32_t latencyMs = module.chip->Settings().latencyTimer.value_or(16);
    QX_quit();
    const double lineMs = static_cast<double>(awaitedBytes) * kCharMs;
    const double floorMs = pauses + lineMs;
    const double ceilingMs = floorMs + static_cast<double>(awaited.size() * latencyMs);
    const double ms = static_cast<double>(readyTick - start);
    ratios.push_back(ms / floorMs);
    std::fprintf(out, "    run %d %8.1f ms   floor %7.1f ms (pauses %u ms + line %.1f ms), with every latency\n",
                 run + 1, ms, floorMs, pauses, lineMs);
    std::fprintf(out, "          period %7.1f ms   ratio %6.3f\n", ceilingMs, ms / floorMs);
    Goal(message == "Dongle configuration OK! (Version: 1.2, Build: 3.4, MaxConnection: 8)",
         "the module's DeviceReady is not the default firmware's");
    Goal(ms >= floorMs, "faster than its floor: the bench or the floor is wrong");
    Goal(ms <= ceilingMs * 1.05, "more than 5% above the floor with every latency period");
  }
  std::fprintf(out, "    median ratio %6.3f\n", benchmarks::Percentile(ratios, 0.5));
  return true;
}

// ------------------------------------------------------------------ (c)

// CPU time of one thread start and join back to back, in us.
double ThreadStartJoinCpuUs() {
  constexpr int kThreads = 5000;
  for (int i = 0; i < 200; ++i) std::thread([] {}).join();
  const std::uint64_t before = ProcessCpuNs();
  for (int i = 0; i < kThreads; ++i) std::thread([] {}).join();
  return static_cast<double>(ProcessCpuNs() - before) / 1e3 / kThreads;
}

bool MeasureScan() {
  // Each advertiser every 20 s keeps the module's 115200-baud line about
  // half busy with ADV lines of some 95 characters (a line with more to
  // carry than it can would measure the line, not the library); a 21 s scan
  // hears every one.
  constexpr std::uint32_t kIntervalMs = 20000;
  constexpr std::int32_t kScanMs = 21000;
  sim::bench().Reset();
  ResetHost();
  ftdi::SetTimedMode(true);
  sim::bench().clock().SetScale(20);
  laird::Module module = laird::Plug();
  // A byte on the line now, so that the chip's line thread exists before
  // the library starts: every thread alive then is the bench's.
  module.chip->Inject("x");
  for (int i = 0; i < kAdvertisers; ++i) {
    air::InstrumentConfig config;
    config.address = AdvertiserAddress(i);
    config.name = "QX-ZU7 " + std::to_string(1000 + i);
    config.intervalMs = kIntervalMs;
    air::TheAir().Add(config);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::set<int> bench = ThreadIds();
  std::uint32_t hub = 0;
  if (!StartLibrary(hub)) {
    std::fprintf(out, "(c) the module did not come up\n");
    QX_quit();
    return false;
  }
  sim::bench().clock().SetScale(1);

  std::mutex advertisedMutex;
  std::vector<std::pair<int, Clock::time_point>> advertised;
  air::Air::Probes probes;
  probes.advertised = [&](const air::Address& address, double) {
    const int index = AdvertiserIndex(address);
    if (index < 0) return;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(advertisedMutex);
    advertised.emplace_back(index, now);
  };
  air::TheAir().SetProbes(probes);
  const laird::OutputStats statsBefore = module.firmware->Stats();
  std::map<int, std::uint64_t> benchCpu;
  for (const int tid : bench) benchCpu[tid] = ThreadCpuNs(tid);
  const std::uint64_t cpuBefore = ProcessCpuNs();

  QX_runAScanForTime(kScanMs, hub);
  bool ok = WaitHost(std::chrono::seconds(5), [] { return host.scanStarts > 0; }) &&
            WaitHost(std::chrono::seconds(60), [] { return host.scanStops > 1; });
  if (!ok) std::fprintf(out, "(c) the scan did not start or stop\n");
  // What the line still carried is through once the stop's answer is.
  const std::uint64_t cpuAfter = ProcessCpuNs();
  std::uint64_t benchUsed = 0;
  for (const auto& [tid, before] : benchCpu) benchUsed += ThreadCpuNs(tid) - before;
  air::TheAir().SetProbes({});
  const laird::OutputStats statsAfter = module.firmware->Stats();
  QX_quit();
  if (!ok) return false;

  std::vector<std::pair<int, Clock::time_point>> found;
  std::set<std::string> reported;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    found = host.advertiserFound;
    reported = host.found;
  }
  std::set<int> heard;
  for (const auto& [index, at] : found) heard.insert(index);
  // The last advertisement that reached the host, and the report it gave.
  double lagMs = -1;
  if (!found.empty()) {
    const auto& [index, reportedAt] = found.back();
    Clock::time_point advertisedAt{};
    for (const auto& [i, at] : advertised) {
      if (i == index && at <= reportedAt) advertisedAt = std::max(advertisedAt, at);
    }
    lagMs = Micros(reportedAt - advertisedAt) / 1000.0;
  }
  // The ADV lines the module sent: its lines less the scan's two replies.
  const std::uint64_t lines = statsAfter.lines - statsBefore.lines;
  const std::uint64_t advLines = lines > 2 ? lines - 2 : 0;
  const double libraryUs = static_cast<double>(cpuAfter - cpuBefore - benchUsed) / 1e3;
  const double perLine = advLines == 0 ? 0 : libraryUs / static_cast<double>(advLines);
  const double threadUs = ThreadStartJoinCpuUs();

  std::fprintf(out, "(c) %d advertisers, each every %u ms, scanned for %d ms through the module on a timed\n",
               kAdvertisers, kIntervalMs, kScanMs);
  std::fprintf(out, "    line at real speed\n");
  std::fprintf(out, "    advertisers reported: %zu of %d (must be all); ADV lines %llu, InstrFound %zu\n",
               heard.size(), kAdvertisers, static_cast<unsigned long long>(advLines), found.size());
  std::fprintf(out, "    lag, last advertisement reported -> its InstrFound: %.1f ms (the line: %.1f ms a\n",
               lagMs, 95 * kCharMs);
  std::fprintf(out, "    line of about 95 characters, plus up to the chip's latency period)\n");
  std::fprintf(out, "    library CPU per ADV line %.1f us (the process's less the bench's threads), one\n", perLine);
  std::fprintf(out, "    thread started and joined %.1f us\n", threadUs);
  Goal(heard.size() == static_cast<std::size_t>(kAdvertisers), "not every advertiser was reported");
  Goal(found.size() == advLines, "InstrFound events and ADV lines differ");
  Goal(lagMs >= 0 && lagMs < 100, "the last advertisement took 100 ms or more to be reported");
  return true;
}

}  // namespace

// Runs every part, or those named on the command line (a, b, c).
int main(int argc, char** argv) {
  return benchmarks::RunParts(argc, argv,
                              {{"a", MeasureNotification}, {"b", MeasureStartUp}, {"c", MeasureScan}});
}
