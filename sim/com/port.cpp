// Virtual COM ports: their state, the overlapped operations under way on
// them, read time-outs on the bench clock, and the list of plugged ports.
#include <algorithm>
#include <cstring>

#include "sim/com/internal.h"

namespace sim::com {

namespace {

void ResetBus();

}  // namespace

// Builds the bus on first use; the static local makes that happen once even when threads race, so
// the reset hook is registered a single time. Code that needs both locks takes bus.mutex first and
// the port's mutex second, as OnClose, TakeOff, PutOn and CreateFileW do; the reverse order could
// deadlock against them.
Bus& TheBus() {
  static Bus* bus = [] {
    auto* created = new Bus();  // outlives every library thread
    bench().AddResetHook(ResetBus);
    return created;
  }();
  return *bus;
}

bool SameName(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Keeps an injected error a real failure. Stored in an OVERLAPPED, ERROR_SUCCESS would read as a
// completion and ERROR_IO_PENDING as an operation still under way, so both become
// ERROR_GEN_FAILURE.
DWORD FailureCode(DWORD error) {
  return error == ERROR_SUCCESS || error == ERROR_IO_PENDING ? ERROR_GEN_FAILURE : error;
}

// Writes the result before setting the event, so a thread woken by the event finds it there.
// wasPending must be true exactly when StartLocked ran for the operation: IoCompleted then pairs
// with the IoStarted made there.
void Complete(OVERLAPPED* overlapped, EventObject* event, DWORD error, DWORD count, bool wasPending) {
  overlapped->Internal = error;
  overlapped->InternalHigh = count;
  if (event == nullptr) return;
  if (wasPending) event->IoCompleted();
  event->Set();
}

// ---------------------------------------------------------------- operations

void Port::State::Log(const char* name, BOOL result, DWORD error) {
  if (calls.size() >= kCallLogLimit) calls.pop_front();
  calls.push_back(CallEntry{name, bench().clock().Now(), result, error});
}

Operations::iterator Port::State::FindLocked(HANDLE h, const OVERLAPPED* overlapped) {
  return std::find_if(pending.begin(), pending.end(), [&](const Operation& op) {
    return op.handle == h && op.overlapped == overlapped;
  });
}

Operations::iterator Port::State::FirstLocked(Operation::Kind kind) {
  return std::find_if(pending.begin(), pending.end(), [&](const Operation& op) { return op.kind == kind; });
}

// Queues an operation that could not finish at once. The OVERLAPPED, and the buffer or mask the
// operation points to, stay the caller's memory and must live until EndLocked has written to them.
void Port::State::StartLocked(Operation op) {
  op.overlapped->Internal = ERROR_IO_PENDING;
  op.overlapped->InternalHigh = 0;
  if (op.event) {
    op.event->Reset();
    op.event->IoStarted();
  }
  pending.push_back(std::move(op));
  cv.notify_all();
}

// Pending operations leave the list here, whether done, failed or aborted. For a successful read,
// count must not exceed the bytes in rx, as TakeLocked copies that many. A failed read takes
// nothing, so its bytes stay for the next one.
void Port::State::EndLocked(Operations::iterator it, DWORD error, DWORD count) {
  Operation& op = *it;
  switch (op.kind) {
    case Operation::Kind::Read:
      if (error == ERROR_SUCCESS) {
        TakeLocked(op.buffer, count);
      } else {
        count = 0;
      }
      break;
    case Operation::Kind::Write:
      OutcomeLocked(op.record, error);
      if (error != ERROR_SUCCESS) count = 0;
      break;
    case Operation::Kind::Wait:
      *op.mask = error == ERROR_SUCCESS ? op.events : 0;
      count = 0;
      break;
  }
  Complete(op.overlapped, op.event.get(), error, count, true);
  pending.erase(it);
  cv.notify_all();
}

std::size_t Port::State::AbortLocked(const std::function<bool(const Operation&)>& which, DWORD error) {
  std::size_t ended = 0;
  bool reads = false;
  for (auto it = pending.begin(); it != pending.end();) {
    // EndLocked erases the entry, so the way on is fetched beforehand; this needs a container
    // whose other iterators survive an erase.
    auto next = std::next(it);
    if (which(*it)) {
      reads = reads || it->kind == Operation::Kind::Read;
      EndLocked(it, error, 0);
      ++ended;
    }
    it = next;
  }
  // The read behind an aborted one is first in line now.
  if (reads) AdvanceReadsLocked(NowMs());
  return ended;
}

// Moves the first n bytes of rx to the reader; n may be at most rx.size(). A read of no bytes may
// have a null buffer, hence the early return. The wake-up is for WaitDrained.
void Port::State::TakeLocked(char* buffer, DWORD n) {
  if (n == 0) return;
  std::memcpy(buffer, rx.data(), n);
  rx.erase(0, n);
  bytesRead += n;
  cv.notify_all();
}

// ---------------------------------------------------------------- reads

namespace {

// The total time-out of a read, in bench ms (0: none). With the interval at
// MAXDWORD, a multiplier of MAXDWORD means "the constant alone".
double TotalMs(const COMMTIMEOUTS& t, DWORD count) {
  if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD) {
    return t.ReadTotalTimeoutConstant;
  }
  // In double, since a large multiplier times count would overflow a DWORD. A multiplier of 10, a
  // constant of 50 and a count of 16 give 10 * 16 + 50 = 210 ms.
  return static_cast<double>(t.ReadTotalTimeoutMultiplier) * count + t.ReadTotalTimeoutConstant;
}

}  // namespace

// Tells whether a read can end now, and with how many bytes; nullopt means it goes on waiting. A
// full count wins over the time-outs, and a time-out still ends the read as a success, with what
// is there, possibly 0 bytes. With every time-out zero only the full count ends it.
std::optional<DWORD> Port::State::ReadReadyLocked(const Operation& read, double nowMs) const {
  const COMMTIMEOUTS& t = read.timeouts;
  const std::size_t queued = rx.size();
  if (queued >= read.count) return read.count;
  const DWORD have = static_cast<DWORD>(queued);
  if (t.ReadIntervalTimeout == MAXDWORD) {
    // What is there, at once; or, with a total, the first bytes that come.
    if (t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) return have;
    if (queued > 0) return have;
    if (nowMs >= read.startMs + TotalMs(t, read.count)) return have;
    return std::nullopt;
  }
  // Example with no total, an interval of 20 and a count of 10: a read started at 100 has 4 bytes,
  // the last come at 130. It goes on until 130 + 20 = 150 and then ends with 4.
  const double total = TotalMs(t, read.count);
  if (total > 0 && nowMs >= read.startMs + total) return have;
  // The interval runs between bytes: from the start or the last arrival,
  // once a byte is there.
  if (t.ReadIntervalTimeout > 0 && queued > 0 &&
      nowMs >= std::max(read.startMs, lastArrivalMs) + t.ReadIntervalTimeout) {
    return have;
  }
  return std::nullopt;
}

// Gives the bench time at which ReadReadyLocked would next end the read by time-out, or -1 when no
// time-out runs. The two must agree, or RunService would keep looping on a deadline already past.
// Example: start 1000, total 200, last arrival 1100 and interval 50 give min(1200, 1150) = 1150.
double Port::State::ReadDeadlineLocked(const Operation& read) const {
  const COMMTIMEOUTS& t = read.timeouts;
  double next = -1;
  auto consider = [&](double at) {
    if (next < 0 || at < next) next = at;
  };
  const double total = TotalMs(t, read.count);
  if (total > 0) consider(read.startMs + total);
  if (t.ReadIntervalTimeout != MAXDWORD && t.ReadIntervalTimeout > 0 && !rx.empty()) {
    consider(std::max(read.startMs, lastArrivalMs) + t.ReadIntervalTimeout);
  }
  return next;
}

// Ends the reads that can end at nowMs, then sees to the service thread for the one left in line.
// With 5 bytes queued and reads of 3 and 4 without time-outs, the first takes 3; the second finds
// 2 and stays.
void Port::State::AdvanceReadsLocked(double nowMs) {
  // Reads complete in the order they started; only the first in line runs
  // its time-outs.
  for (;;) {
    auto read = FirstLocked(Operation::Kind::Read);
    if (read == pending.end()) break;
    // A negative start marks a read that has waited behind another. Its clock begins when it
    // reaches the front, not when ReadFile was called.
    if (read->startMs < 0) read->startMs = nowMs;
    const std::optional<DWORD> ready = ReadReadyLocked(*read, nowMs);
    if (!ready) break;
    EndLocked(read, ERROR_SUCCESS, *ready);
  }
  WakeServiceLocked();
}

namespace {

// Body of a port's service thread, which ends reads whose time-outs run out while no byte arrives.
// It holds the port's mutex except while waiting. Each wake-up, spurious or not, goes round the
// loop and works out the deadline afresh, so the waits need no predicate.
void RunService(Port::State* s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  while (!s->serviceStop) {
    s->AdvanceReadsLocked(NowMs());
    auto read = s->FirstLocked(Operation::Kind::Read);
    const double next = read == s->pending.end() ? -1 : s->ReadDeadlineLocked(*read);
    if (next < 0) {
      s->serviceCv.wait(lock);
    } else {
      WaitUntilMs(s->serviceCv, lock, next);
    }
  }
}

}  // namespace

// Makes the service thread work out its deadline again, so that it does not sleep past a new one.
// The thread starts with the first read that has a deadline; a port whose reads have none runs
// without it.
void Port::State::WakeServiceLocked() {
  auto read = FirstLocked(Operation::Kind::Read);
  if (read == pending.end() || ReadDeadlineLocked(*read) < 0) return;
  if (!service.joinable()) {
    if (!plugged || serviceStop) return;
    try {
      service = std::thread(RunService, this);
    } catch (...) {
      // Without the thread, reads still complete as bytes arrive.
      return;
    }
  }
  serviceCv.notify_all();
}

// ---------------------------------------------------------------- events and writes

void Port::State::OccurLocked(DWORD events, bool latch) {
  // Events outside the mask are lost. A watched one either ends the waiting operation or, with
  // latch, is kept for the next WaitCommEvent, not both. FromPeer passes EV_RXCHAR without latch,
  // as WaitCommEvent looks for received bytes in rx itself.
  const DWORD hit = events & MaskLocked();
  if (hit == 0) return;
  auto wait = FirstLocked(Operation::Kind::Wait);
  if (wait != pending.end()) {
    wait->events = hit;
    EndLocked(wait, ERROR_SUCCESS, 0);
  } else if (latch) {
    eventHistory |= hit;
  }
}

// Returns a number that keeps its meaning when ClearWritten empties the list, since cleared
// records go on counting. With 3 cleared and 2 in the list after this push, the new one is 3 + 2 -
// 1 = 4, found at index 4 - 3 = 1.
std::uint64_t Port::State::RecordWriteLocked(WriteRecord record) {
  writes.push_back(std::move(record));
  return writesCleared + writes.size() - 1;
}

void Port::State::OutcomeLocked(std::uint64_t record, DWORD outcome) {
  if (record < writesCleared || record - writesCleared >= writes.size()) return;  // cleared since
  writes[static_cast<std::size_t>(record - writesCleared)].outcome = outcome;
}

void Port::State::DeliverLocked(const std::string& bytes, std::uint64_t record) {
  // Under the port's lock, so that concurrent writes reach the peer in the
  // order they are recorded, each in one piece.
  written += bytes;
  // Deliver runs with the port's mutex held, so a peer must not answer through FromPeer from
  // inside it on the same thread: that would lock the mutex a second time.
  if (peer) peer->Deliver(bytes, NowMs(), 0);
  OutcomeLocked(record, ERROR_SUCCESS);
  cv.notify_all();
}

// Delivers and ends the held writes in the order they were started, passing over reads and waits.
// holdWrites is left as it is, so after ReleaseWrites alone new writes are held again.
void Port::State::ReleaseHeldLocked() {
  for (auto it = pending.begin(); it != pending.end();) {
    auto next = std::next(it);
    if (it->kind == Operation::Kind::Write) {
      DeliverLocked(it->bytes, it->record);
      EndLocked(it, ERROR_SUCCESS, static_cast<DWORD>(it->bytes.size()));
    }
    it = next;
  }
  TxEmptyLocked();
}

void Port::State::TxEmptyLocked() {
  if (FirstLocked(Operation::Kind::Write) == pending.end()) OccurLocked(EV_TXEMPTY, true);
}

// ---------------------------------------------------------------- handles

void PortHandle::OnClose() {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> busLock(bus.mutex);
  bus.handles.erase(value);
  Port::State& s = PortAccess::StateOf(*port);
  std::lock_guard<std::mutex> lock(s.mutex);
  if (generation != s.generation) return;  // a handle of an earlier plug
  s.Log("CloseHandle", TRUE, ERROR_SUCCESS);
  if (s.handle != value) return;  // dead since the unplug
  s.AbortLocked([&](const Operation& op) { return op.handle == value; }, ERROR_OPERATION_ABORTED);
  s.handle = nullptr;
  s.eventHistory = 0;
  s.cv.notify_all();
}

// ---------------------------------------------------------------- plugging

namespace {

// Ends a port's service thread (unless it is the caller) and its peer.
void StopServiceAndPeer(std::thread& service, const std::shared_ptr<Peer>& peer) {
  // Must be called without the port's mutex: RunService needs it to wake up and see serviceStop,
  // so joining under the lock would never return. A thread cannot join itself, hence the detach.
  if (service.joinable()) {
    if (service.get_id() == std::this_thread::get_id()) {
      service.detach();
    } else {
      service.join();
    }
  }
  if (peer) peer->Stop();
}

// Unplugs a port: operations under way end with ERROR_BAD_COMMAND, and an open handle goes dead
// but stays counted until it is closed. With forget the port gives up its peer; otherwise it keeps
// it, so that PutOn can start it again.
void TakeOff(const std::shared_ptr<Port>& port, bool forget) {
  Bus& bus = TheBus();
  Port::State& s = PortAccess::StateOf(*port);
  std::thread service;
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard<std::mutex> busLock(bus.mutex);
    bus.plugged.erase(std::remove(bus.plugged.begin(), bus.plugged.end(), port), bus.plugged.end());
    std::lock_guard<std::mutex> lock(s.mutex);
    s.plugged = false;
    s.AbortLocked([](const Operation&) { return true; }, ERROR_BAD_COMMAND);
    s.handle = nullptr;
    s.serviceStop = true;
    s.serviceCv.notify_all();
    s.cv.notify_all();
    service = std::move(s.service);
    peer = forget ? std::move(s.peer) : s.peer;
  }
  StopServiceAndPeer(service, peer);
}

void PutOn(const std::shared_ptr<Port>& port, bool fresh) {
  // A name names one port.
  for (auto& other : Ports()) {
    if (other != port && SameName(other->Name(), port->Name())) other->Unplug();
  }
  Bus& bus = TheBus();
  Port::State& s = PortAccess::StateOf(*port);
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard<std::mutex> busLock(bus.mutex);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.plugged) return;
    if (!fresh) {
      s.settings = PortSettings{};
      s.calls.clear();
      s.written.clear();
      s.writes.clear();
      // Numbering can start again at 0 because TakeOff has ended the held writes that still had a
      // record number.
      s.writesCleared = 0;
      s.rx.clear();
      s.lastArrivalMs = 0;
      s.bytesRead = 0;
      s.eventHistory = 0;
      s.faults.ClearAll();
      s.faults.ResetCounts();
      s.holdWrites = false;
      s.failReads = 0;
    }
    s.handle = nullptr;
    s.serviceStop = false;
    s.plugged = true;
    // Makes handles of the earlier plug recognisable: PortCall refuses them with
    // ERROR_BAD_COMMAND, and OnClose leaves the new state alone.
    ++s.generation;
    peer = s.peer;
    bus.plugged.push_back(port);
    if (std::find(bus.known.begin(), bus.known.end(), port) == bus.known.end()) bus.known.push_back(port);
  }
  // Outside the locks, because a peer that sends from Start comes back through FromPeer, which
  // takes the port's mutex.
  if (peer) peer->Start(port);
}

// Empties the bus for the bench's reset. The lists are moved out under the lock and worked through
// after it, since TakeOff takes bus.mutex again. Unplugged ports are in known too, so their peers
// are dropped as well.
void ResetBus() {
  Bus& bus = TheBus();
  std::vector<std::shared_ptr<Port>> known;
  std::set<HANDLE> handles;
  {
    std::lock_guard<std::mutex> lock(bus.mutex);
    known = std::move(bus.known);
    bus.known.clear();
    bus.plugged.clear();
    handles = std::move(bus.handles);
    bus.handles.clear();
  }
  for (auto& port : known) TakeOff(port, true);
  // Forgotten ports leave no handle behind: a stale one fails as invalid.
  for (HANDLE handle : handles) ReleaseHandle(handle);
}

}  // namespace

// ---------------------------------------------------------------- port

Port::Port(PortConfig config) : s_(std::make_unique<State>()), config_(std::move(config)) {}

Port::~Port() {
  std::thread service;
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->plugged = false;
    s_->serviceStop = true;
    s_->serviceCv.notify_all();
    service = std::move(s_->service);
    peer = std::move(s_->peer);
  }
  StopServiceAndPeer(service, peer);
}

bool Port::Plugged() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->plugged;
}

bool Port::IsOpen() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->plugged && s_->handle != nullptr;
}

HANDLE Port::Handle() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->plugged ? s_->handle : nullptr;
}

PortSettings Port::Settings() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->settings;
}

std::vector<std::string> Port::Calls() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  std::vector<std::string> names;
  names.reserve(s_->calls.size());
  for (const auto& call : s_->calls) names.emplace_back(call.name);
  return names;
}

std::vector<CallRecord> Port::CallRecords() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  std::vector<CallRecord> records;
  records.reserve(s_->calls.size());
  for (const auto& call : s_->calls) {
    records.push_back(CallRecord{call.name, call.tick, call.result, call.error});
  }
  return records;
}

std::size_t Port::CountCalls(std::string_view name) const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return static_cast<std::size_t>(std::count_if(s_->calls.begin(), s_->calls.end(),
                                                [&](const CallEntry& call) { return name == call.name; }));
}

void Port::ClearCalls() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->calls.clear();
}

std::string Port::Written() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->written;
}

std::vector<WriteRecord> Port::Writes() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->writes;
}

// The count of cleared records moves on, so a held write ending later finds its record gone
// instead of marking a newer one.
void Port::ClearWritten() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->written.clear();
  s_->writesCleared += s_->writes.size();
  s_->writes.clear();
}

// pred runs under the port's mutex and must not call the port's own methods, which lock it again.
// False means the time-out passed with pred still unmet.
bool Port::WaitWritten(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(s_->mutex);
  return s_->cv.wait_for(lock, timeout, [&] { return pred(s_->written); });
}

bool Port::WaitWrittenContains(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitWritten([&](const std::string& written) { return written.find(text) != std::string::npos; },
                     timeout);
}

std::size_t Port::Queued() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->rx.size();
}

std::uint64_t Port::BytesRead() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->bytesRead;
}

bool Port::WaitDrained(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(s_->mutex);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->rx.empty(); });
}

std::size_t Port::PendingOperations() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->pending.size();
}

// Waits for exactly count operations; a number passed through between two wake-ups can go unseen.
bool Port::WaitPending(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(s_->mutex);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->pending.size() == count; });
}

void Port::Inject(std::string bytes) { FromPeer(std::move(bytes)); }

void Port::InjectChunks(const std::vector<std::string>& chunks) {
  for (const auto& chunk : chunks) FromPeer(chunk);
}

void Port::RaiseEvents(DWORD events) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  if (!s_->plugged || s_->handle == nullptr) return;
  s_->OccurLocked(events, true);
}

void Port::Fail(const std::string& call, int times, DWORD error) {
  s_->faults.Fail(call, times, FailureCode(error));
}

void Port::HoldWrites(bool hold) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->holdWrites = hold;
  // Nothing stays held once holding is off, and no later write overtakes a held one.
  if (!hold) s_->ReleaseHeldLocked();
}

void Port::ReleaseWrites() {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->ReleaseHeldLocked();
}

bool Port::EndPendingWait(DWORD error) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->AbortLocked([](const Operation& op) { return op.kind == Operation::Kind::Wait; }, error) > 0;
}

void Port::FailHeldWrites(DWORD error) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->AbortLocked([](const Operation& op) { return op.kind == Operation::Kind::Write; }, FailureCode(error));
}

// Makes reads start normally and then end with error, unlike Fail("ReadFile"), which refuses the
// call itself. A negative times goes on until it is set anew or the port is replugged; 0 turns it
// off.
void Port::FailNextReads(int times, DWORD error) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  s_->failReads = times;
  s_->failReadsError = FailureCode(error);
}

void Port::Unplug() {
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (!s_->plugged) return;
  }
  TakeOff(shared_from_this(), false);
}

void Port::Replug() { PutOn(shared_from_this(), false); }

// The exchange is made under the lock, Stop and Start after it, since a peer may need that lock in
// FromPeer. On an unplugged port the peer is only stored, and PutOn starts it later.
void Port::Attach(std::shared_ptr<Peer> peer) {
  std::shared_ptr<Peer> old;
  bool plugged;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    old = std::move(s_->peer);
    s_->peer = peer;
    plugged = s_->plugged;
  }
  if (old && old != peer) old->Stop();
  if (peer && plugged) peer->Start(weak_from_this());
}

void Port::Detach() {
  std::shared_ptr<Peer> old;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    old = std::move(s_->peer);
  }
  if (old) old->Stop();
}

std::shared_ptr<Peer> Port::AttachedPeer() const {
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->peer;
}

// Entry for received bytes, from a peer or from Inject. The arrival time is set before reads are
// advanced, as their interval counts from it. What no read takes stays in rx.
void Port::FromPeer(std::string bytes) {
  if (bytes.empty()) return;
  std::lock_guard<std::mutex> lock(s_->mutex);
  if (!s_->plugged || s_->handle == nullptr) return;  // nobody listens on a closed port
  s_->rx += bytes;
  s_->lastArrivalMs = NowMs();
  s_->cv.notify_all();
  s_->OccurLocked(EV_RXCHAR, false);
  s_->AdvanceReadsLocked(s_->lastArrivalMs);
}

// ---------------------------------------------------------------- ports

std::shared_ptr<Port> Plug(PortConfig config) { return Plug(std::move(config), nullptr); }

std::shared_ptr<Port> Plug(PortConfig config, std::shared_ptr<Peer> peer) {
  std::shared_ptr<Port> port(new Port(std::move(config)));
  port->s_->peer = std::move(peer);
  PutOn(port, true);
  return port;
}

std::shared_ptr<Port> Find(std::string_view name) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  for (auto& port : bus.plugged) {
    if (SameName(port->Name(), name)) return port;
  }
  return nullptr;
}

// Hands out a copy, so UnplugAll and PutOn can unplug ports while they walk it, although that
// changes bus.plugged and takes the lock.
std::vector<std::shared_ptr<Port>> Ports() {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  return bus.plugged;
}

void UnplugAll() {
  for (auto& port : Ports()) port->Unplug();
}

// Also counts handles whose port has been unplugged, until they are closed.
std::size_t OpenHandleCount() {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  return bus.handles.size();
}

}  // namespace sim::com
