// Inside the COM bench: a port's state, the overlapped operations under way
// on it, the port handle that the kernel's handle table holds, and the list
// of plugged ports. Shared by the port code and the serial calls; nothing
// outside sim/com includes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/com/com_bench.h"
#include "sim/kernel_objects.h"

namespace sim::com {

constexpr std::size_t kCallLogLimit = 1u << 20;

struct CallEntry {
  const char* name;  // a literal
  std::uint32_t tick;
  BOOL result;
  DWORD error;
};

// An overlapped operation under way. Until it ends, the caller's OVERLAPPED
// says so (Internal is ERROR_IO_PENDING); its results go into the caller's
// memory only when it ends.
struct Operation {
  enum class Kind { Read, Write, Wait };
  Kind kind = Kind::Read;
  HANDLE handle = nullptr;
  OVERLAPPED* overlapped = nullptr;
  // Held until the end, so that an event the caller closes too early is still
  // there to count and to signal; null when the caller gave none.
  std::shared_ptr<EventObject> event;
  // Reads: the caller's buffer and count, the time-outs in force when the
  // read started, and when it became the first read in line (-1: not yet;
  // its time-outs run from then).
  char* buffer = nullptr;
  DWORD count = 0;
  COMMTIMEOUTS timeouts{};
  double startMs = -1;
  // Writes: the bytes waiting and the serial number of their WriteRecord.
  std::string bytes;
  std::uint64_t record = 0;
  // Waits: the caller's mask and the events the wait ends with.
  DWORD* mask = nullptr;
  DWORD events = 0;
};

using Operations = std::list<Operation>;

// Error codes the bench reports for a failure asked for without one (or with
// a code that is not a failure).
DWORD FailureCode(DWORD error);

// Writes an outcome into the caller's OVERLAPPED and signals its event. An
// operation that went pending is counted out of its event first.
void Complete(OVERLAPPED* overlapped, EventObject* event, DWORD error, DWORD count, bool wasPending);

struct Port::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;  // operations, queue, writes, unplug

  bool plugged = false;
  std::uint64_t generation = 0;  // one per plug
  HANDLE handle = nullptr;       // the open handle

  PortSettings settings;
  std::deque<CallEntry> calls;
  std::string written;
  std::vector<WriteRecord> writes;
  std::uint64_t writesCleared = 0;  // serial number of writes[0]

  std::string rx;  // what the library can read
  double lastArrivalMs = 0;
  std::uint64_t bytesRead = 0;
  DWORD eventHistory = 0;  // masked events that came while no wait was pending

  Operations pending;  // in start order

  Faults faults;
  bool holdWrites = false;
  int failReads = 0;
  DWORD failReadsError = ERROR_GEN_FAILURE;

  std::shared_ptr<Peer> peer;

  // The thread that ends reads whose time-outs expire; started when a read
  // first needs it, ended by unplug.
  std::thread service;
  std::condition_variable serviceCv;
  bool serviceStop = false;

  void Log(const char* name, BOOL result, DWORD error);
  DWORD MaskLocked() const { return settings.eventMask.value_or(0); }

  Operations::iterator FindLocked(HANDLE handle, const OVERLAPPED* overlapped);
  Operations::iterator FirstLocked(Operation::Kind kind);

  // Marks the caller's OVERLAPPED under way, resets and counts its event and
  // puts the operation in line.
  void StartLocked(Operation op);
  // Ends an operation: a successful read takes its count from the queue into
  // the caller's buffer, a wait writes its events through the caller's mask,
  // a write's record gets its outcome; then the OVERLAPPED and the event.
  void EndLocked(Operations::iterator op, DWORD error, DWORD count);
  // Ends the matching operations with `error`; how many there were.
  std::size_t AbortLocked(const std::function<bool(const Operation&)>& which, DWORD error);

  // Reads: how many bytes a read completes with now (nullopt: it goes on
  // waiting), the bench time its time-outs next end it (-1: none), and the
  // reads in line completed as far as they can be.
  std::optional<DWORD> ReadReadyLocked(const Operation& read, double nowMs) const;
  double ReadDeadlineLocked(const Operation& read) const;
  void AdvanceReadsLocked(double nowMs);
  void WakeServiceLocked();
  // Moves n queued bytes into the caller's buffer.
  void TakeLocked(char* buffer, DWORD n);

  // Comm events: completes a pending wait with those in the mask; latched
  // ones wait for the next WaitCommEvent when none is pending.
  void OccurLocked(DWORD events, bool latch);

  // Writes: the record of a write taken, its outcome, the hand-over to the
  // far end, and EV_TXEMPTY once no write is left.
  std::uint64_t RecordWriteLocked(WriteRecord record);
  void OutcomeLocked(std::uint64_t record, DWORD outcome);
  void DeliverLocked(const std::string& bytes, std::uint64_t record);
  void ReleaseHeldLocked();
  void TxEmptyLocked();
};

// A port handle in the kernel's handle table. CloseHandle ends its pending
// operations through OnClose.
class PortHandle : public KernelObject {
 public:
  PortHandle(std::shared_ptr<Port> port, std::uint64_t generation, DWORD access)
      : port(std::move(port)), generation(generation), access(access) {}
  void OnClose() override;

  const std::shared_ptr<Port> port;
  const std::uint64_t generation;  // the plug it was opened on
  const DWORD access;              // GENERIC_READ, GENERIC_WRITE
  HANDLE value = nullptr;          // set once registered, under the bus's and port's locks
};

struct Bus {
  std::mutex mutex;
  std::vector<std::shared_ptr<Port>> plugged;  // in plug order
  std::vector<std::shared_ptr<Port>> known;    // every port of this run
  std::set<HANDLE> handles;                    // port handles not yet closed
};

Bus& TheBus();

// Port names compare without regard to ASCII letter case.
bool SameName(std::string_view a, std::string_view b);

struct PortAccess {
  static Port::State& StateOf(Port& port) { return *port.s_; }
};

}  // namespace sim::com
