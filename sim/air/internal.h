// Inside the air: the state of instruments, centrals and links, the world
// that holds them with its thread, and the attribute server that answers one
// ATT request from a table. Nothing outside sim/air includes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/air/air.h"

namespace sim::air {

// ---------------------------------------------------------------- the server

// One ATT request's answer as its response PDU would carry it at MTU 23.
struct AttAnswer {
  std::uint8_t error = 0;
  std::uint16_t errorHandle = 0;
  std::vector<Group> groups;
  std::vector<Info> infos;
  std::vector<HandleValue> values;
  Bytes value;
};

// What the server needs of the instrument behind the table: an attribute's
// value as it stands, and whether the link may read or write it (0, or the
// ATT error).
struct AttServer {
  const GattTable& table;
  std::function<Bytes(const Attribute&)> valueOf;
  std::function<std::uint8_t(const Attribute&, bool write)> access;
};

AttAnswer ReadByGroupTypeRequest(const AttServer& server, std::uint16_t start, std::uint16_t end,
                                 const Uuid& type);
AttAnswer FindInformationRequest(const AttServer& server, std::uint16_t start, std::uint16_t end);
AttAnswer ReadByTypeRequest(const AttServer& server, std::uint16_t start, std::uint16_t end,
                            const Uuid& type);
AttAnswer ReadRequest(const AttServer& server, std::uint16_t handle, std::size_t offset);
// The checks of a write (the effect is the instrument's).
AttAnswer WriteRequest(const AttServer& server, std::uint16_t handle, const Bytes& value);

// Advertising data: Flags, the name (shortened to what fits), the 0x5000
// service data.
Bytes BuildAdvData(std::uint8_t flags, const std::string& name,
                   std::optional<std::uint32_t> serviceValue);
Bytes BuildScanResponse();

// ---------------------------------------------------------------- states

struct AttFault {
  std::uint8_t opcode;
  std::uint8_t error;
  std::uint16_t handle;
  int remaining;
};

struct Instrument::State {
  InstrumentConfig config;
  bool inRange = true;
  double nextAdvMs = 0;
  std::set<Address> bonds;
  // Subscriptions per central: CCCD handle -> value.
  std::map<Address, std::map<std::uint16_t, std::uint16_t>> cccds;
  // Values written to writable characteristics (others read from the table).
  std::map<std::uint16_t, Bytes> values;
  std::vector<std::shared_ptr<Link>> links;

  // line behaviour
  std::uint64_t readingIndex = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> replies;
  bool streaming = false;
  std::uint64_t streamGeneration = 0;

  // knobs
  bool silent = false;
  std::uint32_t replyDelayMs = 0;
  std::uint32_t attDelayMs = 0;
  std::vector<AttFault> attFaults;
  std::optional<std::uint8_t> refusePairing;
  std::uint8_t connectFailure = 0;
  int connectFailures = 0;

  // what it saw
  std::vector<ReceivedCommand> commands;
  std::vector<WriteRecord> writes;
  std::vector<SentValue> sent;
  std::vector<std::string> log;
};

struct Central::State {
  Address address;
  CentralListener listener;
  bool closed = false;
  bool scanning = false;
  bool active = false;
  std::optional<Address> target;
  ConnectParams params;
  std::vector<std::shared_ptr<Link>> links;
};

struct Link::State {
  Address central;
  std::weak_ptr<Central::State> owner;
  std::weak_ptr<Instrument> instrument;
  bool up = true;
  bool lost = false;  // the instrument is out of range: nothing gets through
  bool encrypted = false;
  std::uint32_t supervisionMs = 500;
  // Requests run one after the other: the bench time the last one is due.
  double lastDueMs = 0;
  // Requests accepted and not yet completed: how to end each if the link
  // goes down first.
  std::map<std::uint64_t, std::function<void(std::uint8_t reason)>> pending;
  std::uint64_t nextRequest = 0;
  std::string line;  // the command being joined, on the instrument's side
};

using CentralPtr = std::shared_ptr<Central::State>;

struct Access {
  static Instrument::State& Of(Instrument& i) { return *i.s_; }
  static Central::State& Of(Central& c) { return *c.s_; }
  static const CentralPtr& StateOf(Central& c) { return c.s_; }
  static Link::State& Of(Link& l) { return *l.s_; }
  static std::shared_ptr<Instrument> NewInstrument(InstrumentConfig config) {
    return std::shared_ptr<Instrument>(new Instrument(std::move(config)));
  }
  static std::shared_ptr<Central> NewCentral(Address address, CentralListener listener) {
    return std::shared_ptr<Central>(new Central(address, std::move(listener)));
  }
  static std::shared_ptr<Link> NewLink(std::uint64_t id, Address peer) {
    return std::shared_ptr<Link>(new Link(id, peer));
  }
};

// ---------------------------------------------------------------- the world

// Calls to make once the air's lock is released, in order.
struct Batch {
  std::vector<std::function<void()>> calls;
  bool Empty() const { return calls.empty(); }
  void Run() {
    for (auto& call : calls) call();
  }
};

struct World {
  World();

  std::mutex mutex;
  std::condition_variable cv;      // wakes the air thread
  bool poked = false;              // something changed that it must look at
  std::condition_variable seenCv;  // an instrument took a command
  std::condition_variable callCv;  // a central's call ended
  std::thread::id airThread;

  struct Action {
    double dueMs;
    std::uint64_t order;
    std::uint64_t generation;
    std::function<void()> run;
    bool operator>(const Action& other) const {
      return dueMs != other.dueMs ? dueMs > other.dueMs : order > other.order;
    }
  };
  std::priority_queue<Action, std::vector<Action>, std::greater<Action>> actions;
  std::uint64_t nextOrder = 0;
  std::uint64_t generation = 0;  // one per reset: actions of an earlier one are dropped

  std::vector<std::shared_ptr<Instrument>> instruments;
  std::vector<CentralPtr> centrals;  // the open ones
  // Each central address's side of its bonds.
  std::map<Address, std::set<Address>> centralBonds;
  std::uint64_t nextLinkId = 0;
  const Central::State* calling = nullptr;  // whose call runs on the air thread
  Air::Probes probes;
  // The instruments whose advertising event the air thread's last walk found
  // next; they go first at its next turn.
  std::vector<std::shared_ptr<Instrument>> nextDue;

  // Wakes the air thread to look again at what is due.
  void PokeLocked() {
    poked = true;
    cv.notify_all();
  }
  // Runs `run` on the air thread at bench time dueMs.
  void PostLocked(double dueMs, std::function<void()> run);
  // Runs a batch on the air thread as soon as it can.
  void PostLocked(Batch batch);
  // A call into a central (its listener or a completion), unless it is
  // closed or, for reports, no longer scanning.
  void CallLocked(Batch& batch, const CentralPtr& central, std::function<void(const CentralListener&)> call,
                  bool report = false);
  void Call(const CentralPtr& central, const std::function<void(const CentralListener&)>& call, bool report);
  // Waits until no call of this central (or, with null, of any) runs,
  // unless on the air thread.
  void AwaitCallsLocked(std::unique_lock<std::mutex>& lock, const Central::State* central);

  void Run();
};

World& TheWorld();

}  // namespace sim::air
