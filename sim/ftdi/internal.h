// Inside the FTDI bench: the chip's state, the bus (chip list, snapshot,
// handle table) and the bench time the line model runs on. Shared by the
// chip code and the D2XX calls; nothing outside sim/ftdi includes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/ftdi/ftdi_bench.h"

namespace sim::ftdi {

constexpr std::size_t kPacketBytes = 62;  // data bytes of one USB packet
constexpr std::size_t kCallLogLimit = 1u << 20;

struct CallEntry {
  const char* name;  // a literal
  std::uint32_t tick;
  FT_STATUS status;
};

// Bytes on a serial line: byte j of a segment is off the wire at
// startMs + (j + 1) * charMs.
struct Segment {
  std::string bytes;
  double startMs;
  double charMs;
  std::size_t taken = 0;
  double ArrivalOf(std::size_t j) const { return startMs + static_cast<double>(j + 1) * charMs; }
};

struct Chip::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;  // reads, writes, drains, unplug

  bool plugged = false;
  std::uint64_t generation = 0;  // one per plug
  FT_HANDLE handle = nullptr;    // the open handle
  std::uint32_t locId = 0;
  int emptySerialReadsLeft = 0;

  LineSettings settings;
  std::vector<std::string> modemOps;
  std::deque<CallEntry> calls;
  std::string written;
  std::vector<WriteRecord> writes;

  std::string rx;  // what the library can read
  std::uint64_t bytesRead = 0;
  HANDLE event = nullptr;
  std::uint64_t eventsSet = 0;
  DWORD eventMask = 0;
  DWORD eventStatus = 0;
  std::string afterRead;
  std::function<void(std::string_view)> arrivalHook;
  int arriving = 0;  // arrivals taken from the line or the hook but not yet queued

  Faults faults;
  int invalidHandleOpens = 0;
  int shortWrites = 0;
  DWORD shortWritten = 0;
  FT_STATUS shortStatus = FT_IO_ERROR;
  int mismatchTimes = 0;
  DWORD mismatchRx = 0;
  bool queueReadsZero = false;

  std::shared_ptr<Peer> peer;
  std::mutex writeMutex;  // keeps the order of concurrent writes up to the peer

  // Timed mode, towards the library: the line, the chip's packet buffer and
  // the thread that moves bytes into rx when the latency timer or a full
  // packet says so. The latency timer runs all the time: it expires every
  // latency period after it was last restarted (by the open, a change of
  // the latency or a packet sent), and each expiry sends what the buffer
  // holds; a full packet goes at once and restarts it.
  std::deque<Segment> rxLine;
  double rxBusyUntil = 0;
  std::string packet;
  double timerBase = 0;
  std::condition_variable lineCv;
  std::thread lineThread;
  bool lineStop = false;
  // Timed mode, towards the peer.
  double txBusyUntil = 0;

  void Log(const char* name, FT_STATUS status);
  double CharMsLocked() const;
  double LatencyMsLocked() const;
  bool DrainedLocked() const;
};

struct Session {
  std::shared_ptr<Chip> chip;
  bool dead = false;  // the chip left the bus while this handle was open
};

struct Snap {
  std::shared_ptr<Chip> chip;
  FT_DEVICE_LIST_INFO_NODE node;
};

struct Bus {
  std::mutex mutex;
  std::vector<std::shared_ptr<Chip>> plugged;  // on the bus, in plug order
  std::vector<std::shared_ptr<Chip>> known;    // every chip of this run
  std::vector<Snap> snapshot;
  std::map<std::uintptr_t, Session> handles;
  std::uintptr_t nextHandle = 0;  // never reset: handles are not reused
  std::uint32_t nextLocId = 0x11;
  std::atomic<bool> timed{false};
  std::atomic<int> defaultLatency{16};
  std::map<int, BusObserver> observers;
  int nextObserver = 1;
};

Bus& TheBus();

// What the D2XX calls need beyond the public chip interface.
struct ChipAccess {
  static Chip::State& StateOf(Chip& chip) { return *chip.s_; }
  // A bytes arrival at the library's end: the hook, the queue, the event.
  // Called and returns with lock held (released while signalling). counted:
  // the caller has already added this arrival to `arriving`.
  static void Arrive(Chip& chip, std::unique_lock<std::mutex>& lock, std::string bytes,
                     bool counted = false);
  static void Notify(const std::vector<std::pair<BusObserver, std::shared_ptr<Chip>>>& calls,
                     bool plugged);
};

}  // namespace sim::ftdi
