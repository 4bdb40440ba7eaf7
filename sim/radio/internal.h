// Inside the radio bench: the state the classic radio calls, the pairing
// store and the runtime objects share, the pool that runs every handler, and
// the timers on the bench clock. Nothing outside sim/radio includes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/air/air.h"
#include "sim/bench.h"
#include "sim/radio/radio_bench.h"

namespace sim::radio {

// ---------------------------------------------------------------- the pool

// Runs tasks on threads of its own; a task that finds every thread busy
// gets a new one, so handlers that block never starve the others.
class Pool {
 public:
  void Post(std::function<void()> task);
  std::size_t Started() const;
  std::size_t Busy() const;
  std::size_t Peak() const;
  bool WaitIdle(std::uint32_t timeoutMs);
  // Whether the calling thread is one of the pool's.
  static bool OnPoolThread();

 private:
  void Run();
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t waiting_ = 0;  // threads waiting for a task
  std::size_t busy_ = 0;
  std::size_t peak_ = 0;
  std::size_t started_ = 0;
};

Pool& ThePool();

// One source's deliveries in order, one at a time on the pool (or all at
// once when the bench lets events overlap).
// Held by shared ownership: a drain under way keeps it.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  // mayOverlap false: always in order, whatever the bench's knob says (the
  // runtime keeps a characteristic's writes in the order they were asked).
  explicit EventQueue(bool mayOverlap = true) : mayOverlap_(mayOverlap) {}
  void Post(std::function<void()> delivery);

 private:
  void Drain();
  const bool mayOverlap_;
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool running_ = false;
};

// Calls due at a bench time, handed to the pool when due.
class Timers {
 public:
  // Runs task on the pool once `ms` bench milliseconds have passed.
  void After(std::uint32_t ms, std::function<void()> task);

 private:
  void Run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<double, std::function<void()>> due_;
  bool started_ = false;
};

Timers& TheTimers();

// ---------------------------------------------------------------- the world

class Connection;
class Watcher;

struct Radio {
  RadioConfig config;
};

struct OutcomeSwitch {
  Outcome outcome;
  int remaining = -1;
};

struct World {
  std::mutex mutex;
  std::vector<Radio> radios;
  bool on = true;
  std::size_t openRadioHandles = 0;
  std::set<void*> searches;

  std::vector<Pairing> store;
  std::vector<std::string> storeLog;
  std::vector<KnownInterface> extraInterfaces;

  std::map<std::string, OutcomeSwitch> outcomes;
  std::map<air::Address, PairingProfile> profiles;
  std::uint32_t operationLimitMs = 30000;
  bool concurrentEvents = false;
  std::vector<std::pair<std::string, ABI::Windows::Devices::Bluetooth::BluetoothCacheMode>> cacheModes;
  std::vector<std::pair<std::uint16_t, std::int32_t>> cccdWrites;

  // The adapter's central, made when first needed; reset with the air.
  std::shared_ptr<air::Central> central;
  std::vector<std::weak_ptr<Watcher>> watchers;
  std::map<air::Address, std::shared_ptr<Connection>> connections;
  // Bumped by each reset: objects of an earlier generation are cut off.
  std::uint64_t generation = 1;
};

World& TheWorld();

// The outcome the next operation of this key takes (consumed); nullopt: its
// own.
std::optional<Outcome> TakeOutcome(const std::string& key);
bool ConcurrentEvents();
std::uint32_t OperationLimit();

// The store knows a device by its 48 bits, as every call into it carries
// them (BluetoothRemoveDevice, the interface paths, the runtime's u64): its
// address type is not part of the key.
bool SameDevice(const air::Address& a, const air::Address& b);

// Store changes, under the world's lock.
void StoreLocked(World& world, const air::Address& address, ProtectionLevel level, const char* verb);
bool UnstoreLocked(World& world, const air::Address& address, const char* verb);

// The address as the runtime carries it (48 bits in a u64) and back.
std::uint64_t ToU64(const air::Address& address);
air::Address FromU64(std::uint64_t value);

// What a reset of the runtime side does (the objects' bench state).
void ResetRuntime();

}  // namespace sim::radio
