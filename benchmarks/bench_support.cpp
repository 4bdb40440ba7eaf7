/*
 * Carries out what the benchmark programs share: running their parts, driving the library through
 * a bench device, and turning clock readings into latencies with a floor beside them. RunParts
 * moves the figures to a private stream before the first part runs, and folds the parts' results
 * and the missed goals into one exit status. Floors pass a wake-up from thread to thread under the
 * mutex lent by EventThreadHandOff, which the sampler holds from before the first signal until it
 * waits. Scan figures come from two logs, advertisements and InstrFound events, that are joined
 * only afterwards.
 */
#include "benchmarks/bench_support.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/threads.h"
#include "sim/bench.h"

namespace benchmarks {

FILE* out = stdout;

// Keeps a duplicate of the real standard output for out, then points descriptor 1 at /dev/null. If
// either descriptor cannot be had, nothing is redirected and out stays stdout.
void QuietLibrary() {
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (saved < 0 || null < 0) return;
  // Text still buffered in stdout must leave before dup2, or it would be flushed to /dev/null
  // later.
  std::fflush(stdout);
  dup2(null, STDOUT_FILENO);
  close(null);
  out = fdopen(saved, "w");
  if (out == nullptr) out = stderr;
  // Line buffering lets each figure show as soon as its line ends, even when the output is a file
  // or a pipe.
  std::setvbuf(out, nullptr, _IOLBF, 0);
}

bool allGoalsMet = true;

void Goal(bool met, const char* what) {
  if (met) return;
  allGoalsMet = false;
  std::fprintf(out, "    GOAL MISSED: %s\n", what);
}

int RunParts(int argc, char** argv, const std::vector<Part>& parts) {
  std::set<std::string> named;
  for (int i = 1; i < argc; ++i) named.insert(argv[i]);
  QuietLibrary();
  bool ok = true;
  const char* gap = "";
  for (const Part& part : parts) {
    if (!named.empty() && named.count(part.name) == 0) continue;
    std::fprintf(out, "%s", gap);
    // run() stands first so that a part still runs after an earlier one failed; with ok in front,
    // the && would skip it.
    ok = part.run() && ok;
    gap = "\n";
  }
  sim::bench().Reset();
  if (!allGoalsMet) std::fprintf(out, "\nsome goals were missed\n");
  return ok && allGoalsMet ? 0 : 1;
}

// Keeps the low byte of each UTF-16 unit, so U+0141 becomes 0x41, "A". The length comes from the
// BSTR itself, so embedded nulls are kept; a null text gives an empty string. The caller still
// owns the text.
std::string Narrow(BSTR text) {
  std::string s;
  if (text == nullptr) return s;
  const std::uint32_t length = SysStringLen(text);
  for (std::uint32_t i = 0; i < length; ++i) s.push_back(static_cast<char>(text[i] & 0xFF));
  return s;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Nearest rank, rounded by the added 0.5: for 10 samples the median is at 0.5 * 9 + 0.5 = 5, the
  // sixth smallest. With p from 0 to 1 the index stays within the samples.
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[at];
}

Figures Of(const std::vector<double>& samples) { return {Percentile(samples, 0.5), Percentile(samples, 0.99)}; }

void PrintBeside(const char* what, const Figures& latency, const Figures& floor) {
  std::fprintf(out, "      %-19s median %8.1f us   p99 %8.1f us\n", what, latency.median, latency.p99);
  std::fprintf(out, "      %-19s median %8.1f us   p99 %8.1f us\n", "floor", floor.median, floor.p99);
  std::fprintf(out, "      %-19s median %8.2f      p99 %8.2f\n", "ratio latency/floor",
               latency.median / floor.median, latency.p99 / floor.p99);
}

// Returns only after the thread has ended, so argument may point to something the caller owns. The
// flag makes the stack size the reserved size rather than the committed one.
bool RunOnEventThread(LPTHREAD_START_ROUTINE enter, LPVOID argument) {
  HANDLE thread = CreateThread(nullptr, qx::kEventThreadStack, enter, argument,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

// The event resets itself when a wait takes it, and signals given before that wait merge into one.
// So a sampler waits for each entry before it signals again.
EventThreadHandOff::EventThreadHandOff()
    : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)), parked_([this] { Park(); }) {}

EventThreadHandOff::~EventThreadHandOff() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // The parked thread sees stop_ only after waking, so the event follows the flag; the handle is
  // closed after the join because that thread waits on it.
  SetEvent(event_);
  parked_.join();
  CloseHandle(event_);
}

void EventThreadHandOff::Signal() { SetEvent(event_); }

Clock::time_point EventThreadHandOff::WaitEntered(std::unique_lock<std::mutex>& lock) {
  done_.wait(lock, [this] { return entered_; });
  // Cleared here so that the next wait needs a fresh entry and cannot return on this one.
  entered_ = false;
  return enteredAt_;
}

DWORD EventThreadHandOff::Enter(LPVOID raw) {
  auto* self = static_cast<EventThreadHandOff*>(raw);
  // Read before the lock is taken, so that time spent waiting for the sampler to release the mutex
  // is not counted as latency.
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->enteredAt_ = now;
  self->entered_ = true;
  self->done_.notify_all();
  return 0;
}

void EventThreadHandOff::Park() {
  for (;;) {
    WaitForSingleObject(event_, INFINITE);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    RunOnEventThread(&Enter, this);
  }
}

bool StartHub(HostBase& host, HostCallback onEvent, std::chrono::milliseconds timeout, std::uint32_t& hub) {
  QX_init(onEvent, 0);
  // The count is asked for only once the host is ready. On failure hub is left untouched, and
  // QX_quit is the caller's to call.
  if (!host.Wait(timeout, [&host] { return host.ready; }) || QX_getNumberDeviceConnected() != 1) return false;
  DeviceInfo info{};
  QX_getDeviceInfo(0, &info);
  hub = info.deviceNumber;
  SysFreeString(info.identifier);
  SysFreeString(info.description);
  return true;
}

// An entry that cannot be read is skipped without ending the walk. The texts live only during the
// call to visit, so it must copy what it wants to keep, as Narrow does.
void VisitFound(std::uint32_t hub, const std::function<bool(const InstrumentInfo&)>& visit) {
  const std::uint32_t count = QX_getNumberInstrFound(hub);
  bool more = true;
  for (std::uint32_t i = 0; i < count && more; ++i) {
    InstrumentInfo info{};
    if (!QX_getFoundBTInstr(hub, i, &info)) continue;
    more = visit(info);
    SysFreeString(info.adapterId);
    SysFreeString(info.mac);
    SysFreeString(info.name);
  }
}

bool ConnectFound(std::uint32_t hub, const std::string& mac, const std::function<bool()>& connected) {
  bool done = false;
  VisitFound(hub, [&](const InstrumentInfo& info) {
    // connected() is called only if QX_connectInstr succeeded. After a failure the walk goes on,
    // so a later entry with the same MAC would be tried too.
    if (Narrow(info.mac) == mac) done = QX_connectInstr(hub, info.number, 0) && connected();
    return !done;
  });
  return done;
}

sim::air::Address AdvertiserAddress(int index, std::uint8_t type) {
  return sim::air::Address{{0xC0, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(index >> 8),
                            static_cast<std::uint8_t>(index)},
                           type};
}

int AdvertiserIndex(const sim::air::Address& address) {
  if (address.bytes[0] != 0xC0 || address.bytes[1] != 0 || address.bytes[2] != 0 || address.bytes[3] != 0) {
    return -1;
  }
  // The last two bytes are the index, high byte first: 0x01 0x2C gives 256 + 44 = 300. An index of
  // 1000 or more is refused, so callers can use the result as a position among the advertisers.
  const int index = address.bytes[4] << 8 | address.bytes[5];
  return index < kAdvertisers ? index : -1;
}

int AdvertiserIndex(const std::string& mac) {
  if (mac.size() != 12 || mac.compare(0, 8, "C0000000") != 0) return -1;
  // Reads the four digits after the prefix as hexadecimal: "C0000000012C" gives 300, as the
  // address form does.
  const int index = static_cast<int>(std::strtol(mac.c_str() + 8, nullptr, 16));
  return index < kAdvertisers ? index : -1;
}

void AddAdvertisers(std::uint32_t intervalMs, std::uint8_t type) {
  for (int i = 0; i < kAdvertisers; ++i) {
    sim::air::InstrumentConfig config;
    config.address = AdvertiserAddress(i, type);
    config.name = "QX-ZU7 " + std::to_string(1000 + i);
    config.intervalMs = intervalMs;
    sim::air::TheAir().Add(config);
  }
}

AdvertisementLog::AdvertisementLog(std::size_t room) : room_(room) {
  advertised_.reserve(room);
  sim::air::Air::Probes probes;
  // The probe captures this, so the log must not move and must take the probe away before it dies.
  // The time is read before the lock, so waiting for the mutex does not shift it.
  probes.advertised = [this](const sim::air::Address& address, double lateMs) {
    const int index = AdvertiserIndex(address);
    if (index < 0) return;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    advertised_.push_back(Advertised{index, now, lateMs});
  };
  sim::air::TheAir().SetProbes(probes);
}

AdvertisementLog::~AdvertisementLog() { Stop(); }

void AdvertisementLog::Stop() {
  // A second call does nothing, so the destructor does not clear probes that someone set after an
  // explicit Stop.
  if (stopped_) return;
  stopped_ = true;
  sim::air::TheAir().SetProbes({});
}

std::size_t AdvertisementLog::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return advertised_.size();
}

ScanLatencies MatchScan(const std::vector<Advertised>& advertised,
                        const std::vector<std::pair<int, Clock::time_point>>& found,
                        const std::vector<std::pair<Clock::time_point, double>>& floorSamples) {
  ScanLatencies result;
  // One queue per advertiser holds positions in advertised, oldest first, which relies on that log
  // being in time order. Advertisements of one advertiser at 0 and 1000 ms with finds at 3 and
  // 1004 ms give 3000 and 4000 us. Indexes must lie in 0 to kAdvertisers - 1, as AdvertiserIndex
  // ensures once -1 is dropped.
  std::vector<std::deque<std::size_t>> pending(kAdvertisers);
  for (std::size_t k = 0; k < advertised.size(); ++k) {
    pending[static_cast<std::size_t>(advertised[k].index)].push_back(k);
    result.lateMax = std::max(result.lateMax, advertised[k].lateMs);
  }
  std::vector<std::pair<Clock::time_point, double>> matched;  // advertisement time, latency us
  matched.reserve(found.size());
  for (const auto& [index, at] : found) {
    auto& queue = pending[static_cast<std::size_t>(index)];
    if (queue.empty()) {
      ++result.unmatched;
      continue;
    }
    const Advertised& a = advertised[queue.front()];
    queue.pop_front();
    matched.emplace_back(a.at, Micros(at - a.at));
  }
  Clock::time_point firstAdvertisement = Clock::time_point::max();
  Clock::time_point lastAdvertisement{};
  for (const auto& m : matched) {
    firstAdvertisement = std::min(firstAdvertisement, m.first);
    lastAdvertisement = std::max(lastAdvertisement, m.first);
  }
  // The last second is counted back from the last matched advertisement, not from the end of the
  // scan.
  const Clock::time_point lastSecond = lastAdvertisement - std::chrono::seconds(1);
  for (const auto& m : matched) {
    result.all.push_back(m.second);
    if (m.first >= lastSecond) result.last.push_back(m.second);
  }
  for (const auto& [at, us] : floorSamples) {
    // Keeps floor samples to the stretch the matched advertisements cover. With no match the first
    // time stays at its maximum, so every earlier sample is dropped and the floor lists stay
    // empty.
    if (at < firstAdvertisement || at > lastAdvertisement) continue;
    result.floorAll.push_back(us);
    if (at >= lastSecond) result.floorLast.push_back(us);
  }
  return result;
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

// The first number in schedstat is the time spent on the CPU. If the file cannot be opened, the
// read fails and ns keeps its 0.
std::uint64_t ThreadCpuNs(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

double ThreadStartJoinCpuUs() {
  constexpr int kThreads = 5000;
  // Unmeasured starts first, so that one-time costs of starting threads stay out of the figure.
  // The clock covers the whole process, so other threads busy meanwhile would add to it.
  for (int i = 0; i < 200; ++i) std::thread([] {}).join();
  const std::uint64_t before = ProcessCpuNs();
  for (int i = 0; i < kThreads; ++i) std::thread([] {}).join();
  return static_cast<double>(ProcessCpuNs() - before) / 1e3 / kThreads;
}

std::uint32_t PausesBefore(std::thread::id thread, std::uint32_t start, std::uint32_t until) {
  std::uint32_t pauses = 0;
  for (const sim::SleepRecord& pause : sim::bench().clock().SleepLog()) {
    // One unsigned comparison tests both ends: from 100 until 150, a tick of 120 gives 20 < 50 and
    // counts, 90 wraps to a huge number and does not, and 150 is already outside.
    if (pause.thread == thread && pause.tick - start < until - start) pauses += pause.ms;
  }
  return pauses;
}

double PortPathFloor::Sample() {
  std::unique_lock<std::mutex> lock(handOff_.Mutex());
  const Clock::time_point signalledAt = Clock::now();
  handOff_.Signal();
  return Micros(handOff_.WaitEntered(lock) - signalledAt);
}

AirPathFloor::AirPathFloor() : air_([this] { Air(); }), firmware_([this] { Firmware(); }) {}

AirPathFloor::~AirPathFloor() {
  {
    std::lock_guard<std::mutex> lock(handOff_.Mutex());
    stop_ = true;
  }
  airCv_.notify_all();
  firmwareCv_.notify_all();
  // Both threads are joined here, before the members go, since Firmware signals through handOff_
  // and both use its mutex.
  air_.join();
  firmware_.join();
}

double AirPathFloor::Sample() {
  std::unique_lock<std::mutex> lock(handOff_.Mutex());
  // The flag keeps the request even if Air is not waiting yet; a bare notification would be lost.
  airDue_ = true;
  airCv_.notify_one();
  const Clock::time_point enteredAt = handOff_.WaitEntered(lock);
  // WaitEntered returns with the lock held again, so startedAt_ is read under it. Air set it after
  // waking, so waking Air itself is not part of the sample.
  return Micros(enteredAt - startedAt_);
}

void AirPathFloor::Air() {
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

void AirPathFloor::Firmware() {
  std::unique_lock<std::mutex> lock(handOff_.Mutex());
  for (;;) {
    firmwareCv_.wait(lock, [this] { return firmwareDue_ || stop_; });
    if (stop_) return;
    firmwareDue_ = false;
    // The event is signalled outside the lock, so that the entering thread, which needs the mutex
    // to note its time, does not contend with this one.
    lock.unlock();
    handOff_.Signal();
    lock.lock();
  }
}

bool SampleAirLatency(HostBase& host, sim::air::Instrument& instrument, int warmUp, int readings,
                      std::vector<double>& latency, std::vector<double>& floor) {
  std::atomic<std::int64_t> sentAt{0};
  sim::air::Air::Probes probes;
  // Holds a reference to the local sentAt, so the probes must be cleared before this function
  // returns, including after a failed reading. The time is stored as a tick count so that it fits
  // an atomic.
  probes.sent = [&sentAt](const sim::air::Address&, const sim::air::Bytes&) {
    sentAt = Clock::now().time_since_epoch().count();
  };
  sim::air::TheAir().SetProbes(probes);
  bool ok = true;
  {
    AirPathFloor path;
    for (int i = 0; i < warmUp + readings; ++i) {
      Clock::time_point delivered;
      if (!host.AwaitReading(i, [&] { instrument.Push("12.345\r"); }, delivered)) {
        ok = false;
        break;
      }
      // Sampled during the warm-up too, so the floor's threads are warmed up like the path.
      // Latency and floor grow together and stay paired by position.
      const double floorSample = path.Sample();
      if (i >= warmUp) {
        const Clock::time_point sent{Clock::duration(sentAt.load())};
        latency.push_back(Micros(delivered - sent));
        floor.push_back(floorSample);
      }
    }
  }
  sim::air::TheAir().SetProbes({});
  return ok;
}

}  // namespace benchmarks
