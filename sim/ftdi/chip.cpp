// Virtual FTDI chips and the bus they sit on.
#include <algorithm>
#include <cmath>

#include "sim/ftdi/internal.h"

namespace sim::ftdi {

// ---------------------------------------------------------------- bus

namespace {

using ObserverCalls = std::vector<std::pair<BusObserver, std::shared_ptr<Chip>>>;

// Call with the bus lock held. The copied list lets Tell run after the lock is released, so an
// observer can itself call bus functions that take it.
ObserverCalls ObserversFor(Bus& bus, const std::shared_ptr<Chip>& chip) {
  ObserverCalls calls;
  for (auto& [id, observer] : bus.observers) calls.emplace_back(observer, chip);
  return calls;
}

void Tell(const ObserverCalls& calls, bool plugged) {
  for (auto& [observer, chip] : calls) {
    try {
      observer(chip, plugged);
    } catch (...) {
    }
  }
}

void ResetBus();

}  // namespace

Bus& TheBus() {
  static Bus* bus = [] {
    auto* created = new Bus();  // outlives every library thread
    bench().AddResetHook(ResetBus);
    return created;
  }();
  return *bus;
}

void ChipAccess::Notify(const std::vector<std::pair<BusObserver, std::shared_ptr<Chip>>>& calls,
                        bool plugged) {
  Tell(calls, plugged);
}

// ---------------------------------------------------------------- chip state

void Chip::State::Log(const char* name, FT_STATUS status) {
  if (calls.size() >= kCallLogLimit) calls.pop_front();
  calls.push_back(CallEntry{name, bench().clock().Now(), status});
}

// Milliseconds one character takes: start bit, data bits, optional parity bit and stop bits. Unset
// values count as 9600 baud, 8 data bits, no parity and 1 stop bit, so 10 bits take 10 * 1000 /
// 9600 = 1.04 ms.
double Chip::State::CharMsLocked() const {
  const double baud = static_cast<double>(settings.baudRate.value_or(9600));
  const int bits = 1 + settings.wordLength.value_or(8) + (settings.parity.value_or(0) != 0 ? 1 : 0) +
                   (settings.stopBits.value_or(0) == FT_STOP_BITS_2 ? 2 : 1);
  return bits * 1000.0 / baud;
}

double Chip::State::LatencyMsLocked() const {
  return static_cast<double>(settings.latencyTimer.value_or(
      static_cast<UCHAR>(TheBus().defaultLatency.load())));
}

// Bytes can wait in five places: the read queue, the packet buffer, the store for after the next
// read, an arrival in progress and the line. The arriving count covers bytes that have left the
// packet buffer while Arrive runs the hook without the lock.
bool Chip::State::DrainedLocked() const {
  if (!rx.empty() || !packet.empty() || !afterRead.empty() || arriving > 0) return false;
  for (const auto& segment : rxLine) {
    if (segment.taken < segment.bytes.size()) return false;
  }
  return true;
}

// Moves bytes into the read queue and signals the host event. The lock is held on entry and on
// return but released around the hook and the event, so callers must re-read the state afterwards.
// With counted true the caller has already added this arrival to s.arriving; either way it is
// taken off here once.
void ChipAccess::Arrive(Chip& chip, std::unique_lock<std::mutex>& lock, std::string bytes, bool counted) {
  Chip::State& s = *chip.s_;
  if (!counted) ++s.arriving;
  const bool deliver = [&] {
    if (bytes.empty() || !s.plugged) return false;
    if (!s.arrivalHook) return true;
    auto hook = s.arrivalHook;
    const std::uint64_t generation = s.generation;
    lock.unlock();
    try {
      hook(bytes);
    } catch (...) {
    }
    lock.lock();
    // An unplug and replug during the hook leaves plugged true, but the generation has moved on,
    // and bytes from the earlier plug are dropped.
    return s.plugged && s.generation == generation;
  }();
  --s.arriving;
  if (!deliver) {
    // Waiters are woken for dropped bytes too, since the lower arriving count may be what
    // WaitDrained waits for.
    s.cv.notify_all();
    return;
  }
  s.rx += bytes;
  s.eventStatus |= FT_EVENT_RXCHAR;
  const HANDLE event = (s.eventMask & FT_EVENT_RXCHAR) != 0 ? s.event : nullptr;
  s.cv.notify_all();
  if (event == nullptr) return;
  lock.unlock();
  const bool set = SignalHostEvent(event);
  lock.lock();
  if (set) ++s.eventsSet;
}

// ---------------------------------------------------------------- timed line

namespace {

// The chip's receive side as time goes: bytes come off the line into the
// packet buffer; the buffer goes up to the library when it is full or when
// the latency timer expires. With apply false nothing is changed and the
// time of the first packet that would go up after nowMs is returned
// (negative: none pending); with apply true every packet due by nowMs is
// moved into flushes.
double StepLineLocked(Chip::State& s, double nowMs, bool apply, std::vector<std::string>* flushes) {
  const double latency = s.LatencyMsLocked();
  std::size_t buffered = s.packet.size();
  double timerBase = s.timerBase;
  std::size_t segmentIndex = 0;
  std::size_t taken = s.rxLine.empty() ? 0 : s.rxLine.front().taken;
  auto nextByte = [&]() -> double {
    while (segmentIndex < s.rxLine.size()) {
      const Segment& segment = s.rxLine[segmentIndex];
      if (taken < segment.bytes.size()) return segment.ArrivalOf(taken);
      ++segmentIndex;
      taken = segmentIndex < s.rxLine.size() ? s.rxLine[segmentIndex].taken : 0;
    }
    return -1;
  };
  auto flush = [&](double at) {
    if (apply) {
      flushes->push_back(std::move(s.packet));
      s.packet.clear();
    }
    buffered = 0;
    timerBase = at;
  };
  for (;;) {
    const double byteAt = nextByte();
    if (buffered == 0) {
      if (byteAt < 0) break;
      // Idle expiries send nothing; the timer keeps its period.
      if (byteAt > timerBase + latency) {
        // The timer keeps its phase: with latency 16, timerBase 0 and a first byte at 40, the base
        // moves to 32, so the packet goes up at 48 unless it fills earlier.
        timerBase += latency * std::floor((byteAt - timerBase) / latency);
      }
    }
    const double expiry = timerBase + latency;
    // The comparison is strict: a byte that arrives exactly at the expiry still joins the packet.
    if (buffered > 0 && (byteAt < 0 || expiry < byteAt)) {
      if (!apply) return expiry;
      if (expiry > nowMs) break;
      flush(expiry);
      continue;
    }
    if (byteAt > nowMs) {
      // A dry run goes on past nowMs through the bytes still to come, until one fills the packet
      // or the timer expires first.
      if (!apply && buffered + 1 >= kPacketBytes) return byteAt;
      if (apply) break;
    }
    // The byte lands in the buffer.
    if (apply) s.packet.push_back(s.rxLine[segmentIndex].bytes[taken]);
    ++taken;
    if (apply) s.rxLine[segmentIndex].taken = taken;
    ++buffered;
    if (buffered >= kPacketBytes) {
      if (!apply) return byteAt;
      flush(byteAt);
    }
  }
  if (apply) {
    s.timerBase = timerBase;
    while (!s.rxLine.empty() && s.rxLine.front().taken >= s.rxLine.front().bytes.size()) {
      s.rxLine.pop_front();
    }
  }
  return -1;
}

// Ends a chip's line thread (unless it is the caller) and its peer.
void StopLineAndPeer(std::thread& line, const std::shared_ptr<Peer>& peer) {
  // Call without the chip's lock: the line thread needs it to leave its wait and see lineStop.
  // Arrival hooks can run on the line thread, so one that unplugs its chip gets here on that very
  // thread, which cannot join itself.
  if (line.joinable()) {
    if (line.get_id() == std::this_thread::get_id()) {
      line.detach();
    } else {
      line.join();
    }
  }
  if (peer) peer->Stop();
}

void RunLine(Chip* chip) {
  NameThisThread("bench line");
  Chip::State& s = ChipAccess::StateOf(*chip);
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.lineStop) {
    std::vector<std::string> flushes;
    StepLineLocked(s, NowMs(), true, &flushes);
    if (!flushes.empty()) {
      // All packets are counted before the first is delivered, as Arrive may release the lock
      // between them and WaitDrained must not see the chip as drained.
      s.arriving += static_cast<int>(flushes.size());
      for (auto& bytes : flushes) ChipAccess::Arrive(*chip, lock, std::move(bytes), true);
      continue;
    }
    const double next = StepLineLocked(s, NowMs(), false, nullptr);
    if (next < 0) {
      // FromPeer, a new latency or an unplug notifies lineCv; the loop then works out a new time
      // to wait for.
      s.lineCv.wait(lock);
    } else {
      WaitUntilMs(s.lineCv, lock, next);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- chip

Chip::Chip(ChipConfig config) : s_(std::make_unique<State>()), config_([&] {
  if (config.serialNumber.size() > 16) config.serialNumber.resize(16);
  if (config.description.size() > 64) config.description.resize(64);
  return std::move(config);
}()) {}

// The thread and the peer are moved out under the lock and ended outside it, since the line thread
// has to take that lock to finish.
Chip::~Chip() {
  std::thread line;
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->plugged = false;
    s_->lineStop = true;
    s_->lineCv.notify_all();
    line = std::move(s_->lineThread);
    peer = std::move(s_->peer);
  }
  StopLineAndPeer(line, peer);
}

bool Chip::Plugged() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->plugged;
}

bool Chip::IsOpen() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->plugged && s_->handle != nullptr;
}

FT_HANDLE Chip::Handle() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->plugged ? s_->handle : nullptr;
}

LineSettings Chip::Settings() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->settings;
}

std::vector<std::string> Chip::ModemLineOps() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->modemOps;
}

std::vector<std::string> Chip::Calls() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  std::vector<std::string> names;
  names.reserve(s_->calls.size());
  for (const auto& call : s_->calls) names.emplace_back(call.name);
  return names;
}

std::vector<CallRecord> Chip::CallRecords() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  std::vector<CallRecord> records;
  records.reserve(s_->calls.size());
  for (const auto& call : s_->calls) records.push_back(CallRecord{call.name, call.tick, call.status});
  return records;
}

std::size_t Chip::CountCalls(std::string_view name) const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return static_cast<std::size_t>(std::count_if(s_->calls.begin(), s_->calls.end(),
                                                [&](const CallEntry& call) { return name == call.name; }));
}

void Chip::ClearCalls() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->calls.clear();
}

std::string Chip::Written() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->written;
}

std::vector<WriteRecord> Chip::Writes() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->writes;
}

void Chip::ClearWritten() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->written.clear();
  s_->writes.clear();
}

// pred runs with the chip's lock held, so it must not call the chip's own locking methods. It is
// tried once at the start and again after each wake-up, with the whole text written since the last
// clear or replug.
bool Chip::WaitWritten(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(s_->mutex);
  return s_->cv.wait_for(lock, timeout, [&] { return pred(s_->written); });
}

bool Chip::WaitWrittenContains(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitWritten([&](const std::string& written) { return written.find(text) != std::string::npos; },
                     timeout);
}

HANDLE Chip::NotificationEvent() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->event;
}

std::uint64_t Chip::EventsSet() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->eventsSet;
}

std::size_t Chip::Queued() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->rx.size();
}

std::uint64_t Chip::BytesRead() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->bytesRead;
}

bool Chip::WaitBytesRead(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(s_->mutex);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->bytesRead >= count; });
}

bool Chip::WaitDrained(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(s_->mutex);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->DrainedLocked(); });
}

void Chip::Inject(std::string bytes) { FromPeer(std::move(bytes)); }

void Chip::InjectChunks(const std::vector<std::string>& chunks) {
  for (const auto& chunk : chunks) FromPeer(chunk);
}

// Held back until the next FT_Read that succeeds, which passes the bytes to Arrive; several calls
// before then add up to one arrival.
void Chip::InjectAfterNextRead(std::string bytes) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->afterRead += bytes;
}

// Signals the event though no byte has come; the queue and the event status stay as they were. The
// signal is sent outside the lock, which is taken again to count it if it succeeded.
void Chip::SignalEvent() {
  HANDLE event = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (!s_->plugged) return;
    if ((s_->eventMask & FT_EVENT_RXCHAR) != 0) event = s_->event;
  }
  if (event == nullptr || !SignalHostEvent(event)) return;
  std::lock_guard<std::mutex> lock(s_->mutex);
  ++s_->eventsSet;
}

void Chip::SetArrivalHook(std::function<void(std::string_view bytes)> hook) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->arrivalHook = std::move(hook);
}

// FT_OK cannot stand for a failure, so it is replaced by FT_IO_ERROR; FT_OpenEx too then fails
// with that and not with its own FT_DEVICE_NOT_OPENED.
void Chip::Fail(const std::string& call, int times, FT_STATUS status) {
  s_->faults.Fail(call, times, status == FT_OK ? FT_IO_ERROR : status);
}

// FT_OpenEx counts a positive number down to zero; a negative one is not counted down and stays in
// force until it is set again or the chip is replugged. ShortWrite and StatusMismatch take times
// the same way.
void Chip::OpenGivesInvalidHandle(int times) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->invalidHandleOpens = times;
}

void Chip::ShortWrite(DWORD written, FT_STATUS status, int times) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->shortWrites = times;
  s_->shortWritten = written;
  s_->shortStatus = status;
}

void Chip::StatusMismatch(DWORD rx, int times) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->mismatchTimes = times;
  s_->mismatchRx = rx;
}

namespace {

// Takes the chip off the bus; the caller tells the observers.
void TakeOff(const std::shared_ptr<Chip>& chip, bool forget) {
  Bus& bus = TheBus();
  Chip::State& s = ChipAccess::StateOf(*chip);
  std::thread line;
  std::shared_ptr<Peer> peer;
  {
    // Locks are taken bus first, then chip, as in PutOn and the D2XX calls that hold both; the
    // other order could deadlock.
    std::lock_guard<std::mutex> busLock(bus.mutex);
    bus.plugged.erase(std::remove(bus.plugged.begin(), bus.plugged.end(), chip), bus.plugged.end());
    for (auto& [value, session] : bus.handles) {
      // A session is marked dead rather than erased, so calls on its handle fail with FT_IO_ERROR
      // until FT_Close releases it.
      if (session.chip == chip) session.dead = true;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.plugged = false;
    s.handle = nullptr;
    s.lineStop = true;
    s.lineCv.notify_all();
    s.cv.notify_all();
    line = std::move(s.lineThread);
    // An unplug keeps the peer for a replug to start again; a bus reset gives it up.
    peer = forget ? std::move(s.peer) : s.peer;
  }
  StopLineAndPeer(line, peer);
}

void PutOn(const std::shared_ptr<Chip>& chip, bool fresh) {
  Bus& bus = TheBus();
  Chip::State& s = ChipAccess::StateOf(*chip);
  std::shared_ptr<Peer> peer;
  ObserverCalls calls;
  {
    std::lock_guard<std::mutex> busLock(bus.mutex);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.plugged) return;
    if (!fresh) {
      // A replugged chip starts with cleared state, but arriving is left alone: each arrival still
      // under way takes its own count off.
      s.settings = LineSettings{};
      s.modemOps.clear();
      s.calls.clear();
      s.written.clear();
      s.writes.clear();
      s.rx.clear();
      s.bytesRead = 0;
      s.event = nullptr;
      s.eventMask = 0;
      s.eventStatus = 0;
      s.eventsSet = 0;
      s.afterRead.clear();
      s.faults.ClearAll();
      s.faults.ResetCounts();
      s.invalidHandleOpens = 0;
      s.shortWrites = 0;
      s.mismatchTimes = 0;
      s.queueReadsZero = false;
      s.rxLine.clear();
      s.rxBusyUntil = 0;
      s.packet.clear();
      s.txBusyUntil = 0;
    }
    s.timerBase = NowMs();
    s.emptySerialReadsLeft = chip->Config().emptySerialReads;
    // The location is given once and kept over replugs; after a bus reset, new chips without one
    // of their own get 0x11, 0x12 and so on.
    if (s.locId == 0) s.locId = chip->Config().locId != 0 ? chip->Config().locId : bus.nextLocId++;
    s.handle = nullptr;
    s.lineStop = false;
    s.plugged = true;
    ++s.generation;
    peer = s.peer;
    bus.plugged.push_back(chip);
    if (std::find(bus.known.begin(), bus.known.end(), chip) == bus.known.end()) bus.known.push_back(chip);
    calls = ObserversFor(bus, chip);
  }
  // Outside both locks: the peer may send through FromPeer and observers may call the bus, and
  // both would block on a lock held here.
  if (peer) peer->Start(chip);
  Tell(calls, true);
}

// Covers unplugged chips as well, through the known list. Handles are erased, not marked dead, so
// an old one now gives FT_INVALID_HANDLE. TakeOff takes the bus lock itself, so it runs after the
// block; observers stay registered and are not told.
void ResetBus() {
  Bus& bus = TheBus();
  std::vector<std::shared_ptr<Chip>> known;
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    known = std::move(bus.known);
    bus.known.clear();
    bus.plugged.clear();
    bus.snapshot.clear();
    bus.handles.clear();
    bus.nextLocId = 0x11;
    bus.timed = false;
    bus.defaultLatency = 16;
  }
  for (auto& chip : known) TakeOff(chip, true);
}

}  // namespace

void Chip::Unplug() {
  auto self = shared_from_this();
  bool was;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    was = s_->plugged;
  }
  if (!was) return;
  TakeOff(self, false);
  ObserverCalls calls;
  {
    Bus& bus = TheBus();
    std::lock_guard<std::mutex> lock(bus.mutex);
    calls = ObserversFor(bus, self);
  }
  Tell(calls, false);
}

void Chip::Replug() { PutOn(shared_from_this(), false); }

void Chip::Attach(std::shared_ptr<Peer> peer) {
  std::shared_ptr<Peer> old;
  bool plugged;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    old = std::move(s_->peer);
    s_->peer = peer;
    plugged = s_->plugged;
  }
  // Attaching the same peer again does not stop it. Off the bus, the new peer is only stored, and
  // PutOn starts it at the replug.
  if (old && old != peer) old->Stop();
  if (peer && plugged) peer->Start(weak_from_this());
}

void Chip::Detach() {
  std::shared_ptr<Peer> old;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    old = std::move(s_->peer);
  }
  if (old) old->Stop();
}

std::shared_ptr<Peer> Chip::AttachedPeer() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->peer;
}

void Chip::FromPeer(std::string bytes) {
  if (bytes.empty()) return;
  std::unique_lock<std::mutex> lock(s_->mutex);
  if (!s_->plugged) return;
  if (!TheBus().timed) {
    ChipAccess::Arrive(*this, lock, std::move(bytes));
    return;
  }
  const double now = NowMs();
  const double charMs = s_->CharMsLocked();
  // A block starts when the line is free: at 1 ms a character, 10 bytes sent at 100 keep it busy
  // until 110, so a block sent at 105 starts at 110.
  const double start = std::max(now, s_->rxBusyUntil);
  s_->rxBusyUntil = start + charMs * static_cast<double>(bytes.size());
  s_->rxLine.push_back(Segment{std::move(bytes), start, charMs});
  if (!s_->lineThread.joinable()) {
    s_->lineStop = false;
    s_->lineThread = std::thread(RunLine, this);
  }
  s_->lineCv.notify_all();
}

double Chip::BacklogMs() const {
  if (!TheBus().timed) return 0;
  std::lock_guard<std::mutex> lock(s_->mutex);
  return std::max(0.0, s_->rxBusyUntil - NowMs());
}

double Chip::CharMs() const {
  if (!TheBus().timed) return 0;
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->CharMsLocked();
}

// ---------------------------------------------------------------- bus API

std::shared_ptr<Chip> Plug(ChipConfig config) { return Plug(std::move(config), nullptr); }

std::shared_ptr<Chip> Plug(ChipConfig config, std::shared_ptr<Peer> peer) {
  std::shared_ptr<Chip> chip(new Chip(std::move(config)));
  chip->s_->peer = std::move(peer);
  PutOn(chip, true);
  return chip;
}

std::shared_ptr<Chip> Find(std::string_view serialNumber) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  for (auto& chip : bus.plugged) {
    if (chip->Serial() == serialNumber) return chip;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Chip>> Chips() {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  return bus.plugged;
}

void UnplugAll() {
  // Chips returns a copy, which this loop needs, as Unplug takes the bus lock and erases from the
  // list.
  for (auto& chip : Chips()) chip->Unplug();
}

void SetTimedMode(bool on) { TheBus().timed = on; }

bool TimedMode() { return TheBus().timed; }

// Zero becomes 1, as StepLineLocked divides by the latency.
void SetDefaultLatency(UCHAR ms) { TheBus().defaultLatency = ms == 0 ? 1 : ms; }

// Sessions of unplugged chips count until FT_Close releases them.
std::size_t OpenHandleCount() {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  return bus.handles.size();
}

int AddBusObserver(BusObserver observer) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  const int id = bus.nextObserver++;
  bus.observers.emplace(id, std::move(observer));
  return id;
}

// Calls already collected for Tell may still reach the observer after this returns.
void RemoveBusObserver(int id) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  bus.observers.erase(id);
}

}  // namespace sim::ftdi
