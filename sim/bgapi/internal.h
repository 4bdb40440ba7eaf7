// Inside the BGAPI firmware: the commands it knows, the state of one
// dongle, and the payload builders its two halves share (the system, flash
// and security side, and the side that carries commands onto the air).
// Nothing outside sim/bgapi includes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bgapi/bgapi_firmware.h"
#include "sim/firmware_output.h"
#include "sim/link_slots.h"

namespace sim::bgapi {

// Where a command's response carries its result.
enum class ResultPlace {
  None,          // no result (system_hello, system_get_info, ...)
  First,         // result u16
  FirstHandle,   // result u16, connection u8
  AfterHandle,   // connection u8, result u16
};

struct CommandSpec {
  MessageId msg;
  const char* name;
  // The payload's size; with `array`, the size before the byte array that
  // ends it, whose length byte gives the rest.
  std::size_t length;
  bool array;
  ResultPlace result;
};

// The command's entry; nullptr for one the firmware does not take.
const CommandSpec* FindCommand(MessageId msg);

// A payload as BGAPI packs it.
class Writer {
 public:
  Writer& U8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Writer& U16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  Writer& Address(const air::Address& address) {
    const auto lsb = address.Lsb();
    bytes_.insert(bytes_.end(), lsb.begin(), lsb.end());
    return *this;
  }
  // A byte array: its length, then the bytes (at most 255 of them).
  Writer& Array(const Bytes& data) {
    const std::size_t n = std::min<std::size_t>(data.size(), 255);
    bytes_.push_back(static_cast<std::uint8_t>(n));
    bytes_.insert(bytes_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
  }
  Bytes Take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

inline std::uint16_t U16At(const Bytes& payload, std::size_t at) {
  return static_cast<std::uint16_t>(payload[at] | (payload[at + 1] << 8));
}

// A BGAPI result for an immediate status of the air's central or link.
std::uint16_t ResultOf(std::uint8_t status);

std::string Hex16(std::uint16_t v);

struct Knob {
  enum class Kind { Withhold, Delay, Fail };
  Kind kind;
  MessageId msg;
  std::uint32_t value;  // the delay, or the result
  int remaining;        // negative: until cleared
};

// One link, or the attempt that holds its handle.
struct Connection {
  std::shared_ptr<air::Link> link;  // null while the attempt runs
  air::Address peer;
  std::uint16_t interval = 0;
  std::uint16_t timeout = 0;
  std::uint16_t latency = 0;
  bool encrypted = false;
  std::uint8_t bond = 0xFF;  // its slot in the store; 0xFF: none
  bool procedure = false;    // a GATT procedure under way
  bool securing = false;     // an encryption or pairing under way
};

struct Firmware::State {
  State(Firmware& firmware, FirmwareConfig config);

  Firmware& fw;
  const FirmwareConfig config;

  // ---- shared with the test side: under mutex
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<CommandRecord> commands;
  std::size_t handled = 0;  // commands carried out, or dropped by a restart
  std::uint64_t malformed = 0;
  std::uint64_t boots = 0;
  OutputStats stats;  // its blocks and bytes are the output's
  std::vector<std::string> log;
  // The flash, and the address type of each bond key's instrument (the key
  // holds only the address's bytes).
  std::map<std::uint16_t, Bytes> ps;
  std::map<std::uint16_t, std::uint8_t> bondTypes;
  std::vector<Knob> knobs;
  bool dumpEndMarker = true;
  // Packets merged into one block before it is shaped.
  std::size_t merge = 1;
  std::string mergeBuffer;
  std::size_t mergePending = 0;
  std::shared_ptr<air::Central> central;

  // ---- the peer thread's own
  // One per power-up and power-down: what an earlier one posted is dropped.
  std::uint64_t epoch = 0;
  // Runs an action on the peer thread within the current epoch; made at
  // power-up, copied into everything the air calls back.
  std::function<void(std::function<void()>)> post;
  bool restarting = false;

  std::string rx;            // received bytes not yet framed
  std::uint64_t rxMark = 0;  // arrivals: a partial packet's time-out checks it

  struct Queued {
    CommandRecord command;
    bool withhold = false;
    std::optional<std::uint16_t> fail;
    std::optional<std::uint32_t> delay;
  };
  std::deque<Queued> queue;
  bool held = false;  // a delayed command holds the queue
  // The command being carried out: its response is withheld, its id, the
  // connection handle its parameters begin with.
  bool withholding = false;
  MessageId answering;
  std::uint8_t answeringHandle = 0;

  ShapedOutput output{fw, mutex};

  bool bondable = false;
  std::uint16_t scanInterval = 0x4B;
  std::uint16_t scanWindow = 0x32;
  bool activeScan = true;
  enum class Gap { Idle, Discovering, Connecting };
  Gap gap = Gap::Idle;
  std::uint8_t discoverMode = 0;
  // Discovery in modes 0 and 1: whether each advertiser's last advertisement
  // passed, which its scan responses follow.
  std::map<air::Address, bool> shown;
  std::uint8_t attempt = 0;   // the handle the connection attempt holds
  int cancelled = 0;          // cancelled attempts whose end is still to come
  LinkSlots<Connection, 0> slots;

  // ---- bgapi_firmware.cpp
  void Receive(std::string_view bytes);
  void Decode(std::string packet);
  void Reject(const std::string& why);
  void Take(CommandRecord command);
  void Pump();
  void Carry(const Queued& queued);
  void Dispatch(const CommandRecord& command);
  void Handled(std::size_t count);
  // The response to the command being carried out (unless withheld).
  void Answer(Bytes payload);
  void Answer(std::uint16_t code);
  void Event(MessageId msg, Bytes payload);
  void Emit(std::string packet);
  void Later(std::uint32_t ms, std::function<void()> action) {
    sim::Later(fw, epoch, ms, std::move(action));
  }
  // A knob added; `times` 0 removes those of its kind for the command.
  void SetKnob(Knob::Kind kind, MessageId msg, std::uint32_t value, int times);
  void Note(std::string line) { sim::Note(mutex, log, std::move(line)); }

  void PowerUp();
  void PowerDown();
  Bytes SystemInfo() const;
  std::shared_ptr<air::Central> Central() const;
  std::optional<std::uint8_t> BondSlotLocked(const air::Address& instrument) const;
  std::optional<std::uint8_t> FreeBondSlotLocked() const;
  // Keeps a bond made on the air; its slot, nullopt when none is free.
  std::optional<std::uint8_t> StoreBond(const air::Address& instrument);
  // Erases store keys; the central forgets the bonds among them.
  void EraseKeys(const std::function<bool(std::uint16_t key)>& which);
  // The central's bonds made to match the store. The central's bonds are
  // only touched under `mutex`, so they never disagree with the store.
  void SyncBondsLocked();

  void SystemCommand(const CommandRecord& command);
  void FlashCommand(const CommandRecord& command);
  void SmCommand(const CommandRecord& command);

  // ---- bgapi_radio.cpp
  air::CentralListener Listener();
  void GapCommand(const CommandRecord& command);
  void ConnectionCommand(const CommandRecord& command);
  void AttclientCommand(const CommandRecord& command);
  void EncryptStart(const CommandRecord& command);

  void Completed(std::uint8_t handle, const air::AttResult& r, std::uint16_t chrHandle,
                 bool discovery);
  void Secured(std::uint8_t handle, Connection& c, const air::SecurityResult& r);
  void Status(std::uint8_t handle, const Connection& c, std::uint8_t flags);

  void OnReport(const air::ScanReport& report);
  void OnConnected(const air::ConnectResult& result);
  void OnValue(const std::shared_ptr<air::Link>& link, std::uint8_t opcode, std::uint16_t handle,
               const Bytes& value);
  void OnDisconnected(const std::shared_ptr<air::Link>& link, std::uint8_t reason);
};

}  // namespace sim::bgapi
